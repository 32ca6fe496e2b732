// Digest settings shared by the digesters: collapsible identifier prefixes, stop words,
// blacklisted tag names, the query-comment tag record and the SQL digest flag names.
#pragma once

#include <cstdint>
#include <mutex>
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

// The digest level of an SQL dialect: level 1 strips the columns of selects, updates and inserts
// from its digests. Nothing in this agent digests SQL; the levels exist for the distinct-digest
// watcher of an agent that does.
class SqlColumnsLevel final : public DigestLevel {
 public:
  // The digest flags of each level.
  static constexpr uint32_t kLevelFlags[2] = {
      0, kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns};

  // At level 1: false, nothing changes. Otherwise level 1 and its flags.
  bool Increase() override;
  // Level 0 and its flags.
  void Reset() override;
  int Get() const;
  // The dialect's digest-flags word.
  uint32_t Flags() const;

 private:
  mutable std::mutex mu_;
  int level_ = 0;
  uint32_t flags_ = kLevelFlags[0];
};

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
