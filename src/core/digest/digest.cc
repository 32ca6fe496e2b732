/*
 * Keeps process-wide digest settings and turns an SQL flag word into text. Prefixes and stop words
 * sit in plain vectors without a lock, so their setters must finish before another thread reads
 * them. Blacklisted tags are guarded by tags_mu, and a null set stands for "no usable names".
 * SqlColumnsLevel guards its level and flags with a mutex of its own.
 */
#include "core/digest/digest.h"

#include <memory>
#include <mutex>
#include <set>

namespace zr::core::digest {
namespace {

std::vector<std::string>& Prefixes() {
  static std::vector<std::string> v;
  return v;
}
std::vector<std::string>& Stopwords() {
  static std::vector<std::string> v;
  return v;
}

std::mutex tags_mu;
std::unique_ptr<std::set<std::string, std::less<>>> blacklisted_tags;

}  // namespace

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) { Prefixes() = prefixes; }
std::vector<std::string> GetCollapsibleIdPrefix() { return Prefixes(); }

void SetStopwords(const std::vector<std::string>& words) { Stopwords() = words; }
std::vector<std::string> GetStopwords() { return Stopwords(); }

void SetBlacklistedTags(const std::vector<std::string>& names) {
  std::lock_guard g(tags_mu);
  // Dropping the old set first makes a call replace the list, not extend it; holding the lock
  // throughout keeps readers from seeing it half filled.
  blacklisted_tags.reset();
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (!blacklisted_tags)
      blacklisted_tags = std::make_unique<std::set<std::string, std::less<>>>();
    blacklisted_tags->insert(n);
  }
}

bool HasBlacklistedTags() {
  std::lock_guard g(tags_mu);
  return blacklisted_tags != nullptr;
}

bool IsBlacklistedTag(std::string_view name) {
  std::lock_guard g(tags_mu);
  // The null test must come first. std::less<> lets find compare the string_view without building
  // a std::string.
  return blacklisted_tags && blacklisted_tags->find(name) != blacklisted_tags->end();
}

std::string SqlDigestFlagsString(uint32_t flags) {
  // Output follows the order of this array, not the bit values: 0xa gives "mssql | mysql".
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {kMssql, "mssql"},
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kStripCaseAlways, "strip_case_always"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
      {kSpareHex, "spare_hex"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

Status DelimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return Err("too many delimiters provided");
  value_.assign(text);
  // Runs only after the length check, so ":" becomes ": " and an empty text becomes two spaces.
  value_.resize(2, ' ');
  return Ok();
}

bool SqlColumnsLevel::Increase() {
  std::lock_guard g(mu_);
  if (level_ >= 1) return false;
  level_ = 1;
  // Level 1 gives 0x20 | 0x80 | 0x200 = 0x2a0, set under the same lock as level_ so the two stay
  // in step.
  flags_ = kLevelFlags[1];
  return true;
}

void SqlColumnsLevel::Reset() {
  std::lock_guard g(mu_);
  level_ = 0;
  flags_ = kLevelFlags[0];
}

int SqlColumnsLevel::Get() const {
  std::lock_guard g(mu_);
  return level_;
}

uint32_t SqlColumnsLevel::Flags() const {
  std::lock_guard g(mu_);
  return flags_;
}

}  // namespace zr::core::digest
