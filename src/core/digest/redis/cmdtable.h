// The Redis command table: which commands the digester recognises, how many arguments each takes,
// its subcommands and the argument positions its digest keeps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zr::core::digest::redis {

inline constexpr uint32_t kUnlimited = 4294967295u;

struct CmdRow {
  // The command name, lower case.
  std::string_view name;
  // Subcommand names, lower case; the empty name means an unrecognised second word is an ordinary
  // argument. Meaningful only when has_subcmds.
  bool has_subcmds = false;
  std::vector<std::string_view> subcmds;
  uint32_t min_args = 0;
  uint32_t max_args = 0;
  // Kept argument positions, ascending; {-1} keeps every argument. Meaningful only when
  // has_digest.
  bool has_digest = false;
  std::vector<int> digest;

  bool HasSubcmd(std::string_view s) const;
  bool KeepsAll() const { return digest.size() == 1 && digest[0] == -1; }
};

// The row of a lower-case command name, or nullptr.
const CmdRow* LookupCommand(std::string_view name);
// The row of a command name in any letter case, or nullptr; nothing is copied.
const CmdRow* LookupCommandFold(std::string_view name);
// Number of commands in the table.
size_t CommandCount();

}  // namespace zr::core::digest::redis
