// The query pipeline's options (metrics families, sampling, tags, the query log, dry-run, the
// host identifier, the log level) and the second half of the option start-up, which parses
// every configuration source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/value.h"
#include "rt/result.h"
#include "rt/source_location.h"

namespace zr::dbagent {

// The two delimiters of query tags: between a name and its value, and between tags. At most two
// characters; a shorter text is padded with blanks.
class TagDelimiters : public config::Value {
 public:
  explicit TagDelimiters(std::string text = "= ") : text_(std::move(text)) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

struct Options {
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  int64_t max_sample_slots = 7500;
  TagDelimiters tag_delimiters;
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_blacklist{{"uuid"}};
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;  // accepted and listed; nothing reads it
  int64_t max_cardinality_slots = 0;        // accepted and listed; nothing reads it
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process's values, read by the pipeline's tasks once they start.
Options& Opts();

// How start-up ends the process on a fatal condition: status 1 through the logger's FATAL line,
// the other codes through the fatal-exit helper; the line names the check's source position.
// Tests pass one that throws.
using FatalFn =
    std::function<void(int code, const std::string& text, const rt::SourceLocation& loc)>;
[[noreturn]] void DefaultFatal(int code, const std::string& text, const rt::SourceLocation& loc);

// The notices printed by --license (the program's terms and its libraries' notices).
void SetNotices(std::string text);

// Registers the options into `cfg`, parses every source, serves --help-secret and --license,
// sets the log level and requires host-id. Every failure ends the process through `fatal`.
void ConfigInit(config::Config& cfg, Options& opts, const FatalFn& fatal);
inline void ConfigInit() { ConfigInit(config::Global(), Opts(), DefaultFatal); }

}  // namespace zr::dbagent
