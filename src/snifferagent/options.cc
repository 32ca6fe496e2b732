/*
 * Binds the capture agent's command-line and configuration options to the fields of one
 * process-wide AgentOptions object. Registration hands the config layer pointers into that object,
 * so parsed values land directly in the fields that the run loop later reads. The object has to
 * exist first, and its fields must already hold their defaults when they are registered. Marks for
 * hidden, sensitive and masked options are kept by name, separately from the registrations.
 */
#include "snifferagent/options.h"

#include "rt/text.h"

namespace zr::snifferagent {

// The object is created on first use, which C++ makes thread-safe, and is never deleted. Tasks
// that run until the process ends can therefore keep the reference without meeting a destructor
// during exit.
AgentOptions& Opts() {
  static auto* o = new AgentOptions();
  return *o;
}

// Stores addresses of members of `o`, so `o` must stay in place for as long as `cfg` can read or
// write its values. A new option needs a field with a default, a registration here and, if it
// should not be advertised, an entry in the hidden list.
void RegisterOptions(config::Config& cfg, AgentOptions& o) {
  // These strings must match the names registered below exactly; renaming an option means changing
  // both places.
  cfg.AddHidden({"robust-rate",
                 "robust-timeout",
                 "dump-file",
                 "fetch-config",
                 "profiling",
                 "query-log",
                 "query-log-buffer-size",
                 "pid-dir",
                 "mysql-metrics-uri",
                 "sample-batch-size",
                 "max-sample-length",
                 "query-comment-pattern",
                 "samples-per-interval",
                 "sample-distribution-factor",
                 "capture-mode",
                 "capture-subsampling",
                 "subsample-scaling",
                 "tag-with-conn-id-level",
                 "block-fanout",
                 "override-os-certs",
                 "skip-certs",
                 "digest-stopwords",
                 "query-audit-pattern",
                 "enable-audit-first-filter",
                 "autolimit-digest-rate",
                 "binding-add-interfaces",
                 "metrics-agent-name"});

  auto& fs = cfg.Flags();
  // The shared_ptr owns just the small adapter, not the field it points to. The pointer types are
  // strict: `i` takes int64_t, so unsigned, floating-point and duration fields spell out their own
  // adapter.
  auto b = [](bool* p) { return std::make_shared<config::BoolValue>(p); };
  auto i = [](int64_t* p) { return std::make_shared<config::IntValue>(p); };
  auto s = [](std::string* p) { return std::make_shared<config::StringValue>(p); };

  fs.Var(s(&o.metrics_agent_name), "metrics-agent-name",
         "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  fs.Var(std::make_shared<config::UintValue>(&o.tag_with_conn_id_level), "tag-with-conn-id-level",
         "Tag each query with its connection id");
  fs.Var(std::make_shared<config::FloatValue>(&o.robust_rate), "robust-rate",
         "Maximum permitted panics per second");
  // The field counts nanoseconds, so the default of 5 s is held as 5,000,000,000.
  fs.Var(std::make_shared<config::DurationValue>(&o.robust_timeout), "robust-timeout",
         "Maximum permitted time for exceeding --robust-rate");
  // A StringSlice is itself a config value, so its address is passed without an adapter. The
  // default lists a Unix socket path and a TCP address, and the whole list goes to the aggregator
  // sender.
  fs.Var(&o.aggr_uri, "aggr-uri", "The URI of the Brindlemoor bm-aggregator agent");
  fs.Var(s(&o.proxy_uri), "proxy-uri", "The URI for a http, https or socks5 proxy");
  fs.Var(s(&o.api_uri), "api-uri", "The URI of the Brindlemoor API");
  fs.Var(b(&o.override_os_certs), "override-os-certs",
         "Use embedded CA certificates instead of the ones supplied by the OS");
  fs.Var(b(&o.skip_certs), "skip-certs",
         "Make TLS accept any certificate presented by the server and any host name in that "
         "certificate");
  fs.Var(b(&o.aggr_bin_proto), "aggr-bin-proto",
         "Use the binary protocol when sending to bm-aggregator");
  fs.Var(i(&o.sample_batch_size), "sample-batch-size", "DEPRECATED");
  fs.Var(s(&o.api_token), "api-token", "The token to use for API communications");
  // The help text renders as "0=raw, 1=digest, 2=checksum"; the field's default is 0, raw.
  fs.Var(i(&o.query_obfuscation), "query-obfuscation",
         rt::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  // A non-empty value takes precedence over both the pcap helper and live capture: Agent::Capture
  // tests it first, reads the file to its end and then shuts the agent down.
  fs.Var(s(&o.dump_file), "dump-file", "Read from this tcpdump file");
  fs.Var(s(&o.pcap_helper), "pcap-helper",
         "Fully qualified filename of the pcap helper binary for unprivileged operation");
  fs.Var(s(&o.capture_device), "capture-device",
         "device to listen on; 'any' will listen on all in Linux");
  fs.Var(s(&o.capture_mode), "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  // The default is 8388608 bytes, which is 8 * 1024 * 1024, or 8 MiB.
  fs.Var(i(&o.capture_buflen), "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  fs.Var(i(&o.capture_snaplen), "capture-snaplen", "Maximum snapshot length to capture");
  fs.Var(i(&o.capture_timeout), "capture-timeout",
         "Maximum time to wait before emptying capture buffer");
  // Three-way choice rather than a bool: "auto" is the default beside "false" and "true". The
  // outcome is kept apart in the derived settings, where live capture may turn IPv6 off after a
  // failure on the first device without altering this option.
  fs.Var(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  fs.Var(i(&o.vlan_level), "vlan-level", "Support this many VLAN tags in a packet");
  fs.Var(i(&o.vlan_id), "vlan-id", "The first VLAN header should match this id");
  fs.Var(s(&o.binding_add_interfaces), "binding-add-interfaces",
         "Comma separated additional bind strings formatted as interfaceRegex:port");
  // The limit is handed to each sniffer's Run, so with several capture devices it applies per
  // device, not to their sum.
  fs.Var(i(&o.max_conn), "max-conn", "Track at most this many connections");
  fs.Var(s(&o.binding), "binding",
         "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent: 3 captures one connection in 8, and 0 captures them all.
  fs.Var(std::make_shared<config::UintValue>(&o.capture_subsampling), "capture-subsampling",
         "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  fs.Var(b(&o.subsample_scaling), "subsample-scaling", "Adjust stats to subsampling frequency");
  fs.Var(s(&o.log_dir), "log-dir",
         "Directory where this program will write its log (for --log-type=file)");
  fs.Var(s(&o.log_type), "log-type", "Output type for logging (file|syslog|stderr)");
  fs.Var(i(&o.log_max_size), "log-max-size",
         "Max. size (in MB) for the log; zero to disable rotation");
  fs.Var(i(&o.log_max_backups), "log-max-backups", "Max. number of logs to keep (0=infinite)");
  // Empty, the default, means that no profiler task is started.
  fs.Var(s(&o.profiling), "profiling", "Process profiling: <type>/<interval>, e.g. cpu/30s");
  // The effective configuration is reported at start-up only if this is set and an API client
  // exists.
  fs.Var(b(&o.fetch_config), "fetch-config", "Fetch configuration from, and report it to, the API");
  fs.Var(i(&o.query_log_buffer_size), "query-log-buffer-size",
         "Buffer size, in bytes, for the query log.");
  // The lock file's name joins the agent name and the host id, so different agents can share this
  // directory. Under a supervisor the lock is not taken.
  fs.Var(s(&o.lock_dir), "lock-dir", "Directory where this program will write its lock file");
  fs.Var(s(&o.pid_dir), "pid-dir", "Directory where this program will write its PID file");
  fs.Var(i(&o.stream_length_limit), "stream-length-limit",
         "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  fs.Var(b(&o.disable_sampling), "disable-sampling", "Do not take full-text samples of queries");
  fs.Var(b(&o.dyn_sample_text), "dyn-sample-text",
         "Allow dynamically enabling full query sampling when instructed by supervisor");
  fs.Var(s(&o.query_comment_pattern), "query-comment-pattern", "DEPRECATED");
  fs.Var(i(&o.max_digest_length), "max-digest-length",
         "Max length of query text to be digested (-1=infinite)");
  fs.Var(s(&o.mysql_metrics_uri), "mysql-metrics-uri",
         "The URI of the Brindlemoor bm-mysql-metrics agent (DEPRECATED)");
  fs.Var(s(&o.run_dir), "run-dir", "Base run directory for Brindlemoor's agents");
  fs.Var(i(&o.max_query_slots), "max-query-slots", "Max number of query digests to remember");
  // The two digest lists register through cfg.Add instead of the flag set, with the same argument
  // order; like aggr-uri they are their own config values.
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  fs.Var(s(&o.query_whitelist_pattern), "query-whitelist-pattern",
         "Regular expression describing the queries that should be sampled. If not specified "
         "defaults to all queries. Operates independently of query-blacklist-pattern.");
  fs.Var(s(&o.query_blacklist_pattern), "query-blacklist-pattern",
         "Regular expression describing the queries that should not be sampled. If not specified "
         "defaults to no queries. Operates independently of query-whitelist-pattern.");
  fs.Var(s(&o.query_audit_pattern), "query-audit-pattern",
         "Regular expression describing the queries that should be audited. Queries that match "
         "this pattern will be sampled at the first occurrence.");
  fs.Var(b(&o.enable_audit_first_filter), "enable-audit-first-filter",
         "Enable the audit-first query sample filter");
  fs.Var(i(&o.num_procs), "num-procs",
         "Maximum number of processors that run the agent's tasks at once");
  fs.Var(i(&o.digest_queue_size), "digest-queue-size",
         "The number of query digests to queue for sending to the api at a time. If more queries "
         "than this are seen in a second they will be discarded, and we will try to send the "
         "digest the next time we see the query.");
  // Concerns the output that feeds sample selection: dropping loses events when that queue is
  // full, while blocking keeps them at the price of making the fan-out wait.
  fs.Var(b(&o.block_fanout), "block-fanout",
         "If set, don't let the fanout task drop query events when the downstream channel is "
         "full.");
  fs.Var(s(&o.debug_queries), "debug-queries", "csv list of query ids to debug");
  fs.Var(b(&o.autolimit_digest_rate), "autolimit-digest-rate",
         "Automatically set digest levels to limit digest rate");

  // The mark travels with the option: the start-up report copies each entry's Sensitive flag
  // beside its value.
  cfg.AddSensitive({"api-token"});
  // Covers just the credentials part of the URI, the text before the "@", rather than marking the
  // whole option sensitive.
  cfg.AddMaskedUserinfo({"proxy-uri"});
}

}  // namespace zr::snifferagent
