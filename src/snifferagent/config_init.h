// The agent's option start-up: registration, the parse (through the query-metrics options),
// then the checks and derivations in their fixed order, each fatal condition ending the process
// with its own status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dbagent/options.h"
#include "proto/query/batcher.h"
#include "proto/query/query.h"
#include "queryagent/filter/filter.h"
#include "robustly/robustly.h"
#include "rt/result.h"
#include "snifferagent/options.h"

namespace zr::snifferagent {

// The server bindings after parsing and resolution.
struct ResolvedBindings {
  std::vector<std::string> binds;  // normalised, sorted
  bool requires_ipv6 = false;
  // Joins the network namespace the binds name; none: nothing to join.
  std::function<Status()> join_namespace;
};

// The steps of the ladder that other packages provide. An unset hook is a step not joined yet:
// the ladder passes over it, except where a safe default is named.
struct StartupHooks {
  // B1: may this process open a live capture (root or the raw-capture capability)?
  // Unset: the effective user is root.
  std::function<bool()> has_capture_privilege;
  // B1: the capture helper's permission check (strict off), made once every configuration
  // source, the fetched one included, has been read. Unset: every helper is refused, since an
  // unchecked executable is never run.
  std::function<Status(const std::string& path)> check_pcap_helper;
  // B3: the client package's base URI and the one API client made with the token.
  std::function<void(const std::string& api_uri, const std::string& api_token)> make_api_client;
  // B4: proxies and TLS roots.
  std::function<Status(const std::string& proxy_uri, bool override_os_certs, bool skip_certs)>
      net_setup;
  // B5: the agent's configuration from the service (host id, program name).
  std::function<Result<std::map<std::string, std::string>>(uint64_t host_id,
                                                           const std::string& name)>
      get_config;
  // B8: the API client's read-only mode.
  std::function<void(bool read_only)> set_api_read_only;
  // B10: the size-rotated log file, with standard output and error redirected into it.
  // Unset: the logger's own file target.
  std::function<Status(const std::string& path, int64_t max_bytes, int64_t max_backups)>
      use_logfile;
  // B12: the levelled logger as the API client's logger.
  std::function<void()> set_api_logger;
  // B14: the addresses of the interfaces whose names match a pattern, as texts.
  std::function<std::vector<std::string>(const std::string& pattern, bool include_ipv6)>
      sniffable_device_ips;
  // B15: parses the binding text with name resolution; nullopt: it does not parse or resolve.
  // Unset: the text is taken as written.
  std::function<std::optional<ResolvedBindings>(const std::string& binding)> parse_bindings;
  // B20: the digest option stores (collapsible prefixes, stop words, blacklisted tags).
  std::function<void(const std::vector<std::string>& prefixes,
                     const std::vector<std::string>& stopwords,
                     const std::vector<std::string>& blacklisted_tags)>
      set_digest_options;
  // How a fatal condition ends the process.
  dbagent::FatalFn fatal = dbagent::DefaultFatal;
};

// Capture modes of the sniffer.
enum class CaptureSyncMode : int { kSync = 0, kAsync = 1, kAuto = 2 };

// What the start-up leaves for the run loop and the capture.
struct Derived {
  // Identity values the program entry fixes before the option start-up.
  std::string agent_metric_name;           // the agent's name inside metric names
  std::string db_kind;                     // the database kind of the error metrics
  bool report_incomplete_payload = false;  // every sniffer reports incomplete payloads
  // Values the entry sets after the option start-up.
  bool capture_query_text = true;  // decoders keep query texts
  int64_t duration_threshold = 0;  // nanoseconds; -1: none

  std::string configured_binding;  // the binding text before normalisation
  std::atomic<bool> ipv6_capture{false};
  CaptureSyncMode capture_sync_mode = CaptureSyncMode::kSync;
  int64_t subsample_scale = 1;
  int64_t stream_length_limit = 0;
  std::set<uint64_t> debug_query_ids;
  // The optional sample filters, in chain order: audit, audit-first, debug-queries.
  std::vector<std::shared_ptr<queryagent::filter::Filter>> extra_sample_filters;
  // The last filter of the chain: the pattern filter when a pattern is set, else pass-through.
  std::shared_ptr<queryagent::filter::Filter> final_sample_filter =
      queryagent::filter::NewDummyFilter();
  robustly::RunOptions robust_options;
  int64_t num_procs = 1;  // the limit on processors running tasks at once
};
Derived& Values();

// The query-event queue: every Redis decoder writes to it (blocking), the fan-out reads it. It
// exists from start-up until the run loop closes it.
inline constexpr size_t kQueryEventsCapacity = 1024;
proto::query::QueryEventChannel& queryEvents();
// The decoders' way onto queryEvents(): events go over in batches (see EventBatcher).
proto::query::EventBatcher& queryEventBatcher();

// Registers, parses, validates and derives. A fatal condition does not return.
void ConfigInit(config::Config& cfg, AgentOptions& o, dbagent::Options& db, Derived& d,
                const StartupHooks& hooks);
void ConfigInit(const StartupHooks& hooks);

// Binds from "interfaceRegex:port" entries: one "addr:port" (or "[addr]:port") per address of
// each matching interface, without repeats; invalid entries are logged and skipped.
std::vector<std::string> parseIfaceBinding(
    const std::string& list, bool include_ipv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& device_ips);

// The query ids of the debug-queries text: blank-separated decimal ids, or 16-digit hexadecimal.
std::set<uint64_t> ParseDebugQueries(const std::string& text);

// Starts `fn` as a task under the robust task runner with the options the start-up derived.
[[nodiscard]] std::jthread GoRobust(std::string name, std::function<void()> fn);

}  // namespace zr::snifferagent
