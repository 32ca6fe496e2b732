// Digest settings shared by the digesters: collapsible identifier prefixes, stop words,
// blacklisted tag names, the query-comment tag record and the SQL digest flag names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace zr::core::digest {

// One query-comment tag.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Collapsible identifier prefixes (option digest-pfx-collapse). Set once during option start-up,
// before any reader runs; readers take no lock.
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
// A fresh copy of the stored prefixes, in order.
std::vector<std::string> GetCollapsibleIdPrefix();

// Stop words (option digest-stopwords); stored only.
void SetStopwords(const std::vector<std::string>& words);
std::vector<std::string> GetStopwords();

// Blacklisted tag names (option tag-blacklist): every non-empty name; with none the set stays
// absent.
void SetBlacklistedTags(const std::vector<std::string>& names);
// False when the set is absent.
bool HasBlacklistedTags();
bool IsBlacklistedTag(std::string_view name);

// The knob with which the distinct-digest watcher makes digesting coarser.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // One step coarser; false when already at the coarsest level.
  virtual bool Increase() = 0;
  // Back to the finest level.
  virtual void Reset() = 0;
};

// Option bits of an SQL digester.
enum SqlDigestFlags : uint32_t {
  kMysql = 0x2,
  kPgsql = 0x4,
  kMssql = 0x8,
  kAnsiQuotes = 0x10,
  kStripSelectColumns = 0x20,
  kStripSelectColumnsOnTruncate = 0x40,
  kStripUpdateColumns = 0x80,
  kStripUpdateColumnsOnTruncate = 0x100,
  kStripInsertColumns = 0x200,
  kSpareHex = 0x8000,
  kTruncateMultiStmt = 0x20000,
  kStripSelectTablesAlways = 0x40000,
  kStripSelectTablesOnTruncate = 0x80000,
  kStripCaseAlways = 0x400000,
};
// The names of the set bits joined by " | ", in the fixed documented order.
std::string SqlDigestFlagsString(uint32_t flags);

// Option value of the tag delimiters: the name/value separator, then the separator between tags.
class DelimitersFlag {
 public:
  DelimitersFlag() = default;
  explicit DelimitersFlag(std::string v) : value_(std::move(v)) {}
  // More than two bytes fails and leaves the value unchanged; fewer are padded with spaces.
  [[nodiscard]] Status Set(std::string_view text);
  const std::string& String() const { return value_; }

 private:
  std::string value_;
};

}  // namespace zr::core::digest
