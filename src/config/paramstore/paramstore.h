// The cloud parameter store as a configuration source: every parameter directly under a prefix
// path becomes an option name and value.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paramstore/credentials.h"
#include "config/paramstore/sigv4.h"
#include "rt/clock.h"
#include "rt/result.h"

namespace zr::config::paramstore {

struct Settings {
  SourceSettings sources;
  // The parameter store's URL; empty: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, or the regional
  // endpoint https://ssm.<region>.amazonaws.com.
  std::string endpoint;
  // Fixed region and credentials (tests); empty: the standard sources.
  std::string region;
  std::optional<Credentials> credentials;
  const rt::Clock* clock = nullptr;  // signing time; null: the real clock
};

struct Parameter {
  std::string name;
  std::string value;
};

struct Page {
  std::vector<Parameter> parameters;
  std::string next_token;
};

// A bound on the pages read for one prefix, against a service that never stops paging.
inline constexpr int kMaxPages = 10000;

class Client {
 public:
  // Fails with "Failed to create ssm client" when the endpoint override or the region is not
  // usable. Credentials are looked up at the first request.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(Settings settings);

  // One GetParametersByPath request (not recursive, with decryption).
  [[nodiscard]] Result<Page> GetParametersByPath(const std::string& path,
                                                 const std::string& next_token);

 private:
  explicit Client(Settings s) : s_(std::move(s)) {}
  [[nodiscard]] Status Prepare();

  Settings s_;
  std::string endpoint_;  // resolved
  std::optional<Credentials> creds_;
};

// Option name -> value from every prefix of the comma-separated `prefixes`, earlier prefixes and
// pages winning. An empty text gives an empty map.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadParameterStore(
    Client& client, std::string_view prefixes);

// The option registry's source hook (config::ParameterStoreFactory): makes the client when a
// prefix is set, and gives the reader of the prefixes.
using Reader = std::function<Result<std::map<std::string, std::string>>(const std::string&)>;
std::function<Result<Reader>()> MakeFactory(Settings settings = {});

// New and ReadParameterStore in one step.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadParameterStore(
    std::string_view prefixes, const Settings& settings);

}  // namespace zr::config::paramstore
