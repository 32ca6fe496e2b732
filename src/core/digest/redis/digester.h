// The Redis digester: turns one command into its verb and its digest, a normalised text that keeps
// the command, its subcommand and selected arguments and replaces variable parts with "?", so that
// commands differing only in numeric or hexadecimal key parts and in values share one digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zr::core::digest::redis {

// The digest mode word. Bit 2 wins (cmdonly), then bit 0 (default, also called aggressive); any
// other word is hexterminator.
using DigestFlags = uint32_t;
inline constexpr DigestFlags kDigestDefault = 1;
inline constexpr DigestFlags kDigestHexterminator = 2;
inline constexpr DigestFlags kDigestCmdonly = 4;

// Atomic access to the process-wide mode word (1 at start).
DigestFlags GetDigestFlags();
void SetDigestFlags(DigestFlags f);
// Atomic exchange; returns the previous word.
DigestFlags SwapDigestFlags(DigestFlags f);

// (verb, digest). `cmd` is the command string as decoded (a whole inline line, or an array's first
// element); `args` the remaining elements as text. An empty verb: the command is not recognised.
std::pair<std::string, std::string> Digest(std::string_view cmd, std::span<const std::string> args);
// The same over argument views (the decoder's form: no copies of the arguments).
std::pair<std::string, std::string> Digest(std::string_view cmd,
                                           std::span<const std::string_view> args = {});
// The same into existing strings, whose storage is reused; false (both emptied) when the command
// is not recognised.
bool DigestTo(std::string_view cmd, std::span<const std::string_view> args, std::string* verb,
              std::string* digest);

// Rebuilds the collapsible-prefix table (hexterminator mode) from the digest settings. Called once
// after the options are parsed, before capture starts.
void ProcessCollapsibleSubpartPrefixes();

// Word scan of the hexterminator form: the run of digits and a-z at the start of s, its first
// digit (-1: none) and the start of its trailing stretch of 0-9a-f (-1: the run ends with g-z).
struct WordInfo {
  int n;
  int first_digit;
  int hex_tail;
  bool operator==(const WordInfo&) const = default;
};
WordInfo skipWord(std::string_view s);

inline bool isDigitByte(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool isDiscardByte(uint8_t c) { return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')); }

}  // namespace zr::core::digest::redis
