// What a redis-server says it ran, from its INFO commandstats text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace zr::proto::redis::testing {

// cmdstat_<name>[|<sub>]:calls=N,usec=..,rejected_calls=R,...: calls + rejected_calls per
// command, subcommands folded into their command.
inline std::map<std::string, int64_t> CommandStats(const std::string& info) {
  std::map<std::string, int64_t> out;
  std::istringstream in(info);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cmdstat_", 0) != 0) continue;
    const size_t colon = line.find(':');
    std::string name = line.substr(8, colon - 8);
    name = name.substr(0, name.find('|'));
    auto field = [&](const std::string& key) -> int64_t {
      size_t p = line.find("," + key + "=", colon);
      if (p == std::string::npos) p = line.find(":" + key + "=", colon);
      return p == std::string::npos ? 0 : std::atoll(line.c_str() + p + key.size() + 2);
    };
    out[name] += field("calls") + field("rejected_calls");
  }
  return out;
}

}  // namespace zr::proto::redis::testing
