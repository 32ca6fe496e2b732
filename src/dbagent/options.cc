/*
 * Holds the pipeline's option values and fills them at start-up. ConfigInit ties each flag to a
 * field of Options, has the config object parse its sources into those fields, and then deals with
 * the two printing flags, the log level and the required host ID, in that order. Failures go to
 * the caller's fatal function. The licence text sits in a separate store, so SetNotices has to run
 * before ConfigInit for --license to print it.
 */
#include "dbagent/options.h"

#include <algorithm>
#include <limits>

#include "common/fatal.h"
#include "log/log.h"
#include "rt/panic.h"

namespace zr::dbagent {
namespace {

// Created on first use and never deleted, so it can be used while other statics are being set up
// or destroyed.
std::string& Notices() {
  static auto* text = new std::string();
  return *text;
}

}  // namespace

Status TagDelimiters::Set(std::string_view text) {
  // Refusing before the assignment keeps the old delimiters. The resize fills up a shorter text:
  // ":" becomes a colon and a blank, and an empty text two blanks.
  if (text.size() > 2) return Err("too many delimiters provided");
  text_.assign(text);
  text_.resize(2, ' ');
  return Ok();
}

Options& Opts() {
  static auto* o = new Options();
  return *o;
}

void DefaultFatal(int code, const std::string& text, const rt::SourceLocation& loc) {
  // This call ends the process, so the helper below serves the other codes.
  if (code == common::kExitFatal) log::Fatalf(log::Fmt("%s", loc), text);
  common::Fatalf(code, log::Fmt("%s", loc), text);
}

void SetNotices(std::string text) { Notices() = std::move(text); }

void ConfigInit(config::Config& cfg, Options& o, const FatalFn& fatal) {
  // As a default argument, the source position is taken where die is called, so the message names
  // the failed check. If fatal returns, the panic still stops start-up from going on with bad
  // options.
  auto die = [&](int code, const std::string& text,
                 rt::SourceLocation loc = rt::SourceLocation::current()) {
    fatal(code, text, loc);
    rt::ThrowPanic("start-up fatal exit returned: " + text);
  };
  cfg.AddHidden({"license", "help-secret", "disable-tagging", "disable-db-metrics",
                 "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
                 "max-cardinality-slots", "dry-run"});

  auto& fs = cfg.Flags();
  using config::BoolValue;
  using config::FloatValue;
  using config::IntValue;
  using config::StringValue;
  using config::UintValue;
  // These wrap a pointer to a field, so o must stay in place until parsing is done.
  auto b = [](bool* p) { return std::make_shared<BoolValue>(p); };
  auto i = [](int64_t* p) { return std::make_shared<IntValue>(p); };
  auto f = [](double* p) { return std::make_shared<FloatValue>(p); };

  fs.Var(b(&o.license), "license", "Print the usage terms of this program");
  fs.Var(b(&o.help_secret), "help-secret", "Print all configuration options");
  fs.Var(i(&o.log_level), "log-level",
         rt::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED),
                     log::LevelName(log::FATAL), log::LevelName(log::DEBUG)));
  fs.Var(b(&o.disable_tagging), "disable-tagging", "Disable query comment tagging feature");
  fs.Var(b(&o.disable_db_metrics), "disable-db-metrics", "Disable per-DB metrics for queries");
  fs.Var(b(&o.disable_user_metrics), "disable-user-metrics",
         "Disable per-user metrics for queries");
  fs.Var(b(&o.disable_caller_metrics), "disable-caller-metrics",
         "Disable per-host metrics for queries");
  // Zero stands for a missing ID in the check at the end, so a value left in o from before cannot
  // satisfy it; an explicit 0 is refused as well.
  o.host_id = 0;
  fs.Var(std::make_shared<UintValue>(&o.host_id), "host-id",
         "Perform work related to this host ID");
  fs.Var(b(&o.digest_metrics), "digest-metrics",
         "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  fs.Var(b(&o.digest_hex_in_object_names), "digest-hex-in-object-names",
         "Digest hex values in object names (disabling only supported in SQL dbs)");
  fs.Var(i(&o.max_sample_slots), "max-sample-slots",
         "Max number of families to simultaneously keep sample data for");
  // TagDelimiters is itself a config value, so its address is registered directly and its own Set
  // judges the text.
  cfg.Add(&o.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  fs.Var(i(&o.max_tag_slots), "max-tag-slots",
         "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_blacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  fs.Var(b(&o.enable_query_tags), "enable-query-tags",
         "Enable collecting and sending query tags to the API");
  fs.Var(b(&o.dry_run), "dry-run", "If enabled, writes to the API are muted");
  fs.Var(f(&o.max_avg_digest_rate), "max-avg-digest-rate",
         "Maximum number of digests to send on average");
  fs.Var(b(&o.enable_cardinality_metrics), "enable-cardinality-metrics", "DEPRECATED");
  fs.Var(i(&o.max_cardinality_slots), "max-cardinality-slots", "DEPRECATED");
  fs.Var(f(&o.sample_interval), "sample-interval",
         "Number of seconds between mandatory sampling (per family)");
  fs.Var(f(&o.sample_min_family_time), "sample-min-family-time",
         "Minimum total family time in seconds to consider for sampling");
  fs.Var(i(&o.sample_rate_limit), "sample-rate-limit",
         "Maximum number of query samples taken per minute (the budget of the rate limit filter)");
  fs.Var(i(&o.max_sample_length), "max-sample-length",
         "Max length [truncation] for queries to be sampled");
  fs.Var(i(&o.max_important_sample_length), "max-important-sample-length",
         "Max length [truncation] for important queries to be sampled");
  fs.Var(std::make_shared<StringValue>(&o.query_log), "query-log",
         "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
         "is empty.");

  if (auto s = cfg.Parse(); !s) die(common::kExitFatal, s.error().Text());

  // Both printing flags are served before the host ID check, so they work without an ID; with both
  // given, this one wins.
  if (o.help_secret) {
    cfg.Usage(true);
    cfg.io.exit(0);
    // Needed when the exit hook returns, as the steps below must not run after the usage text.
    return;
  }
  if (o.license) {
    cfg.io.out(Notices() + "\n");
    cfg.io.exit(0);
    return;
  }
  // Clamping in 64 bits comes before the narrowing to int: 12 becomes 7 and -3 becomes 0.
  log::SetLevel(int(std::clamp<int64_t>(o.log_level, 0, 7)));
  if (o.host_id == 0) die(common::kExitFatal, "host-id flag required.");
}

}  // namespace zr::dbagent
