#include "snifferagent/config_init.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>

#include "common/fatal.h"
#include "core/stats/sketch/lastseen/primes.h"
#include "log/log.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/pattern/pattern.h"
#include "rt/panic.h"
#include "rt/random.h"
#include "rt/task.h"
#include "rt/text.h"
#include "snifferagent/capture.h"
#include "xnet/url/url.h"

namespace zr::snifferagent {
namespace {

constexpr int64_t kMaxSampleLength = 63488;
constexpr int64_t kMaxDigestLength = 65000;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Reads all of `s` as an unsigned number in `base`; the error says why not.
Result<uint64_t> ParseUnsigned(std::string_view s, int base) {
  uint64_t v = 0;
  if (s.empty()) return Err(rt::Sprintf("parsing %q: invalid syntax", s));
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    return Err(rt::Sprintf("parsing %q: value out of range", s));
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Err(rt::Sprintf("parsing %q: invalid syntax", s));
  }
  return v;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string LogFilePath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

// Ranges of the settings that the parse accepts but that the agent cannot run with. Where a
// value is only passed on, the range is what its reader can hold; where it sizes memory up front
// (the connection and digest LRUs, queues), what a host can hold.
constexpr int64_t kMaxLruSlots = 1 << 24;         // LRU nodes are allocated up front
constexpr int64_t kMaxDigestQueue = 1 << 20;      // queue slots are allocated up front
constexpr int64_t kMaxSketchSlots = 1048588;      // the largest sketch the prime table sizes
constexpr int64_t kMaxSnaplen = 262144;           // libpcap's largest snapshot length
constexpr int64_t kMaxSubsampling = 8;            // the filter tests 8 bits of the client port
constexpr int64_t kMaxQueryObfuscation = 2;       // raw, digest, checksum
constexpr int64_t kMaxStreamLength = UINT32_MAX;  // the reassembly's counter

// The start-up's refusal of a value: the option, the value, who set it and what is accepted.
std::string Refusal(const config::Config& cfg, std::string_view name, std::string_view value,
                    std::string_view why) {
  const std::string source = cfg.SourceOf(name);
  return rt::Sprintf("invalid value %q for --%s%s: %s", value, name,
                     source.empty() ? std::string() : " (from " + source + ")", why);
}

std::string RangeText(int64_t min, int64_t max) {
  if (max == INT64_MAX) return rt::Sprintf("accepted %d or more", min);
  if (min == INT64_MIN) return rt::Sprintf("accepted at most %d", max);
  return rt::Sprintf("accepted %d to %d", min, max);
}

// A decimal port from 1 to 65535.
std::optional<std::string> PortProblem(std::string_view port) {
  if (port.empty()) return "no port";
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc::invalid_argument || p != port.data() + port.size()) {
    return rt::Sprintf("port %q is not a decimal number", port);
  }
  if (ec == std::errc::result_out_of_range || v < 1 || v > 65535) {
    return rt::Sprintf("port %s out of range, accepted 1 to 65535", port);
  }
  return std::nullopt;
}

// One aggregator address: a unix socket path, made absolute when it is relative (a host:port
// never holds "/"), or a UDP host:port.
Result<std::string> AggregatorAddress(const std::string& entry) {
  if (entry.find('/') != std::string::npos) {
    if (entry.front() == '/') return entry;
    std::error_code ec;
    auto abs = std::filesystem::absolute(entry, ec);
    if (ec) return Err("cannot make the socket path absolute: " + ec.message());
    return abs.lexically_normal().string();
  }
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) {
    return Err("neither a unix socket path (one holds \"/\", as in ./agg.sock) nor host:port");
  }
  std::string_view host(entry.data(), colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Err("an IPv6 address in brackets lacks its \"]\"");
  } else if (host.find(':') != std::string_view::npos) {
    return Err("an IPv6 address needs brackets, as in [::1]:8034");
  }
  if (auto why = PortProblem(std::string_view(entry).substr(colon + 1))) return Err(*why);
  return entry;
}

// The service's base URI: http or https, with a host.
std::optional<std::string> ApiUriProblem(const std::string& uri) {
  auto u = xnet::url::Parse(uri);
  if (!u) return u.error().Text();
  if (u->scheme != "http" && u->scheme != "https") return "not an http or https URL";
  if (u->Hostname().empty()) return "no host";
  if (std::string port = u->Port(); !port.empty()) return PortProblem(port);
  return std::nullopt;
}

}  // namespace

Derived& Values() {
  static auto* d = new Derived();
  return *d;
}

proto::query::QueryEventChannel& queryEvents() {
  // Made when the package starts, so it exists before the entry runs; it lives until _exit.
  static auto* q = new proto::query::QueryEventChannel(kQueryEventsCapacity);
  return *q;
}

proto::query::EventBatcher& queryEventBatcher() {
  static auto* b = new proto::query::EventBatcher(&queryEvents());
  return *b;
}

namespace {
[[maybe_unused]] const bool kQueueMade = (queryEvents(), true);
}  // namespace

std::vector<std::string> parseIfaceBinding(
    const std::string& list, bool include_ipv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& device_ips) {
  std::vector<std::string> result;
  bool invalid = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string_view entry(list.data() + start, comma - start);
    start = comma + 1;

    size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      invalid = true;
      continue;
    }
    std::string pattern = Trim(entry.substr(0, colon));
    std::string port_text = Trim(entry.substr(colon + 1));
    auto port = ParseUnsigned(port_text, 10);
    if (pattern.empty() || port_text.empty() || !port || *port < 1 || *port > 65534) {
      invalid = true;
      continue;
    }
    if (!device_ips) continue;
    for (const auto& addr : device_ips(pattern, include_ipv6)) {
      std::string bind = addr.find(':') == std::string::npos ? rt::Sprintf("%s:%d", addr, *port)
                                                             : rt::Sprintf("[%s]:%d", addr, *port);
      if (std::find(result.begin(), result.end(), bind) == result.end()) result.push_back(bind);
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", list, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", list, result);
  }
  return result;
}

std::set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<uint64_t> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    std::string piece = Trim(std::string_view(text).substr(start, blank - start));
    start = blank + 1;
    if (piece.empty()) continue;
    if (auto dec = ParseUnsigned(piece, 10); dec && *dec != 0) {
      ids.insert(*dec);
      continue;
    }
    auto hex = ParseUnsigned(piece, 16);
    if (hex && piece.size() == 16 && *hex != 0) {
      ids.insert(*hex);
      continue;
    }
    std::optional<Error> why;
    if (!hex) why = hex.error();
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece, why);
  }
  return ids;
}

std::jthread GoRobust(std::string name, std::function<void()> fn) {
  robustly::RunOptions opts = Values().robust_options;
  return rt::Go(std::move(name), [fn = std::move(fn), opts] { robustly::Run(fn, opts); });
}

void ConfigInit(const StartupHooks& hooks) {
  ConfigInit(config::Global(), Opts(), dbagent::Opts(), Values(), hooks);
}

void ConfigInit(config::Config& cfg, AgentOptions& o, dbagent::Options& db, Derived& d,
                const StartupHooks& hooks) {
  auto die = [&](int code, const std::string& text,
                 rt::SourceLocation loc = rt::SourceLocation::current()) {
    hooks.fatal(code, text, loc);
    rt::ThrowPanic("start-up fatal exit returned: " + text);
  };
  auto check_range = [&](std::string_view name, int64_t value, int64_t min, int64_t max,
                         std::string_view note = {},
                         rt::SourceLocation loc = rt::SourceLocation::current()) {
    if (value >= min && value <= max) return;
    die(common::kExitFatal,
        Refusal(cfg, name, std::to_string(value), RangeText(min, max) + std::string(note)), loc);
  };

  // A. The pseudo-random source of the sample filters, then registration and the parse through
  // the query-metrics options.
  rt::SeedRandom(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));
  cfg.Init();
  RegisterOptions(cfg, o);
  dbagent::ConfigInit(cfg, db, hooks.fatal);

  // B1. Capture privilege, or a capture helper that passes its permission check. Every source
  // can name the helper, the service's configuration too: with a configuration fetch the check
  // waits for it.
  auto check_capture = [&] {
    if (!o.dump_file.empty()) {
      o.pcap_helper.clear();
    } else if (hooks.has_capture_privilege ? hooks.has_capture_privilege() : geteuid() == 0) {
      o.pcap_helper.clear();
    } else if (o.pcap_helper.empty()) {
      die(common::kExitCapturePermission, "need to run as root / elevated admin");
    } else {
      Status ok = hooks.check_pcap_helper ? hooks.check_pcap_helper(o.pcap_helper)
                                          : Status(Err("permission check not available"));
      if (!ok) {
        die(common::kExitCapturePermission,
            rt::Sprintf("pcap-helper %q invalid: %s", o.pcap_helper, ok.error()));
      }
    }
  };
  const bool fetch = o.fetch_config && hooks.get_config;
  if (!fetch) check_capture();

  // B2-B5. The service: token, client, network set-up, fetched configuration.
  if (o.api_token.empty()) die(common::kExitNoAPIToken, "api-token flag required.");
  // Every later call to the service goes to this URI, the configuration fetch first.
  if (auto why = ApiUriProblem(o.api_uri)) {
    die(common::kExitFatal, Refusal(cfg, "api-uri", o.api_uri, *why));
  }
  if (hooks.make_api_client) hooks.make_api_client(o.api_uri, o.api_token);
  if (hooks.net_setup) {
    if (auto s = hooks.net_setup(o.proxy_uri, o.override_os_certs, o.skip_certs); !s) {
      die(common::kExitBadProxy, "bad proxy: " + s.error().Text());
    }
  }
  if (fetch) {
    auto fetched = hooks.get_config(db.host_id, cfg.Name);
    if (!fetched) {
      die(common::kExitConfigFetch, "failed to get config from the API: " + fetched.error().Text());
    }
    // The service may not turn full-text sampling on by itself.
    bool dyn = o.dyn_sample_text;
    cfg.SetMultipleWithSource(config::kSourceAPI, *fetched);
    o.dyn_sample_text = dyn;
    check_capture();
  }

  // Settings the parse accepted that can only fail, crash or capture the wrong traffic later,
  // from every source including the service. Checked before the log target is chosen, so the
  // refusal reaches standard error.
  {
    std::vector<std::string> aggr;
    for (const auto& entry : o.aggr_uri.Items()) {
      auto addr = AggregatorAddress(entry);
      if (!addr) die(common::kExitFatal, Refusal(cfg, "aggr-uri", entry, addr.error().Text()));
      aggr.push_back(*addr);
    }
    o.aggr_uri.Assign(std::move(aggr));
  }
  check_range("query-obfuscation", o.query_obfuscation, 0, kMaxQueryObfuscation,
              " (0=raw, 1=digest, 2=checksum)");
  // A negative buffer size is the capture's to refuse; a size that does not fit its 32 bits is
  // not.
  check_range("capture-buflen", o.capture_buflen, INT64_MIN, INT32_MAX);
  check_range("capture-snaplen", o.capture_snaplen, 0, kMaxSnaplen, " (0: the largest)");
  check_range("capture-timeout", o.capture_timeout, INT64_MIN, INT32_MAX);
  // vlan-level and vlan-id go to the capture filter as given: libpcap refuses what it cannot use.
  check_range("max-conn", o.max_conn, 1, kMaxLruSlots);
  // Above 8 the filter still samples one connection in 256 while the metrics would be scaled
  // by 2**n (by 0 from 64 on).
  if (o.capture_subsampling > uint64_t(kMaxSubsampling)) {
    die(common::kExitFatal,
        Refusal(cfg, "capture-subsampling", std::to_string(o.capture_subsampling),
                RangeText(0, kMaxSubsampling)));
  }
  check_range("stream-length-limit", o.stream_length_limit, 0, kMaxStreamLength, " (0: no limit)");
  check_range("max-query-slots", o.max_query_slots, 1, kMaxLruSlots);
  check_range("digest-queue-size", o.digest_queue_size, 1, kMaxDigestQueue);
  check_range("max-sample-slots", db.max_sample_slots, INT64_MIN, kMaxSketchSlots,
              " (0 or less: no probability sampling)");
  check_range("num-procs", o.num_procs, 1, INT64_MAX);

  // B6-B9.
  for (int64_t* len : {&db.max_sample_length, &db.max_important_sample_length}) {
    if (*len < 1 || *len > kMaxSampleLength) *len = kMaxSampleLength;
  }
  if (db.max_important_sample_length < db.max_sample_length) {
    db.max_important_sample_length = db.max_sample_length;
  }
  if (o.dyn_sample_text) o.disable_sampling = false;
  if (hooks.set_api_read_only) hooks.set_api_read_only(db.dry_run);
  d.robust_options = robustly::RunOptions{
      .RateLimit = o.robust_rate,
      .Timeout = o.robust_timeout,
      .RetryDelay = std::chrono::nanoseconds(0),
      .PrintStack = true,
      .Logger = [](const std::string& line) { log::Warnln(line); },
  };

  // B10-B12. The log target.
  if (o.log_type == "file") {
    std::string path = LogFilePath(o.log_dir, rt::Sprintf("%s_%d.log", cfg.Name, db.host_id));
    constexpr int64_t kMB = 1000000;
    int64_t max_bytes = o.log_max_size > INT64_MAX / kMB ? INT64_MAX : o.log_max_size * kMB;
    Status s = hooks.use_logfile
                   ? hooks.use_logfile(path, max_bytes, o.log_max_backups)
                   : log::UseLogfile(path, log::logfile::Options{
                                               .MaxSize = max_bytes,
                                               .MaxBackups = int(std::clamp<int64_t>(
                                                   o.log_max_backups, INT32_MIN, INT32_MAX)),
                                               .CaptureStderr = true,
                                               .CaptureStdout = true,
                                           });
    if (!s) die(common::kExitFatal, s.error().Text());
  } else if (o.log_type == "syslog") {
    if (auto s = log::UseSyslog(rt::Sprintf("%s_%d", cfg.Name, db.host_id)); !s) {
      die(common::kExitFatal, s.error().Text());
    }
  } else if (o.log_type != "stderr") {
    die(common::kExitFatal, "illegal value for --log-type:" + o.log_type);
  }
  log::SetLevel(int(std::clamp<int64_t>(db.log_level, 0, 7)));
  if (hooks.set_api_logger) hooks.set_api_logger();

  // B13-B16. The server bindings.
  if (o.binding.empty()) die(common::kExitFatal, "binding flag required.");
  if (!o.binding_add_interfaces.empty()) {
    auto extra = parseIfaceBinding(o.binding_add_interfaces, o.support_ipv6.String() != "false",
                                   hooks.sniffable_device_ips);
    if (!extra.empty()) o.binding += "," + Join(extra, ",");
  }
  bool requires_ipv6;
  if (hooks.parse_bindings) {
    auto parsed = hooks.parse_bindings(o.binding);
    if (!parsed || parsed->binds.empty()) {
      die(common::kExitFatal, "invalid binding " + o.binding);
    }
    if (parsed->join_namespace) {
      if (auto s = parsed->join_namespace(); !s) {
        die(common::kExitFatal, "invalid binding namespace " + o.binding);
      }
    }
    d.configured_binding = o.binding;
    o.binding = Join(parsed->binds, ",");
    requires_ipv6 = parsed->requires_ipv6;
  } else {
    d.configured_binding = o.binding;
    requires_ipv6 = o.binding.find('[') != std::string::npos;
  }
  const std::string ipv6 = o.support_ipv6.String();
  d.ipv6_capture = ipv6 == "true" || (ipv6 == "auto" && requires_ipv6);

  // B17-B19.
  std::string mode = o.capture_mode;
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  o.capture_mode = mode;
  if (mode == "sync") {
    d.capture_sync_mode = CaptureSyncMode::kSync;
  } else if (mode == "async") {
    d.capture_sync_mode = CaptureSyncMode::kAsync;
  } else if (mode == "auto") {
    d.capture_sync_mode = CaptureSyncMode::kAuto;
  } else {
    die(common::kExitFatal, "Unknown capture mode");
  }
  if (!o.subsample_scaling) {
    d.subsample_scale = 1;
  } else {
    d.subsample_scale =
        o.capture_subsampling < 64 ? int64_t(uint64_t(1) << o.capture_subsampling) : 0;
  }
  d.stream_length_limit = o.stream_length_limit;
  // Capture values reach libpcap as given, which refuses what it cannot use when the capture
  // opens; one that does not even fit the parameter it is passed in is refused now.
  if (auto c = CaptureSettingsFrom(o, d); !c) die(common::kExitFatal, c.error().Text());
  if (o.max_digest_length < 1 || o.max_digest_length > kMaxDigestLength) {
    o.max_digest_length = kMaxDigestLength;
  }

  // B20-B24. Digest option stores and sample filters.
  if (hooks.set_digest_options) {
    hooks.set_digest_options(o.digest_pfx_collapse.Items(), o.digest_stopwords.Items(),
                             db.tag_blacklist.Items());
  }
  // Every sketch a sample filter or the query tags size by these options must be one that can be
  // built.
  for (auto [name, value] :
       {std::pair<const char*, int64_t>{"max-sample-slots", db.max_sample_slots},
        {"sample-rate-limit", db.sample_rate_limit},
        {"max-tag-slots", db.max_tag_slots}}) {
    if (value > core::stats::sketch::lastseen::kMaxSlots) {
      die(common::kExitFatal,
          rt::Sprintf("invalid value %d for %s: the largest accepted value is %d", value, name,
                      core::stats::sketch::lastseen::kMaxSlots));
    }
  }
  d.extra_sample_filters.clear();
  if (!o.query_audit_pattern.empty()) {
    auto audit = queryagent::filter::audit::New(o.query_audit_pattern, o.max_query_slots);
    if (!audit) die(common::kExitFatal, audit.error().Text());
    d.extra_sample_filters.push_back(*audit);
  }
  if (o.enable_audit_first_filter) {
    d.extra_sample_filters.push_back(queryagent::filter::auditfirst::New(db.max_sample_slots));
  }
  d.final_sample_filter = queryagent::filter::NewDummyFilter();
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    auto pattern =
        queryagent::filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!pattern) die(common::kExitFatal, pattern.error().Text());
    d.final_sample_filter = *pattern;
  }
  d.debug_query_ids = ParseDebugQueries(o.debug_queries);
  d.extra_sample_filters.push_back(queryagent::filter::debug_queries::New(d.debug_query_ids));

  // B25. There is no scheduler-wide processor limit to set in this runtime: the value is kept
  // for the pools that size themselves by it.
  d.num_procs = o.num_procs;
}

}  // namespace zr::snifferagent
