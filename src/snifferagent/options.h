// The capture agent's options: registered in a fixed order, each bound to a field whose value at
// registration is the option's default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/value.h"

namespace zr::snifferagent {

struct AgentOptions {
  std::string metrics_agent_name;  // the program entry sets the agent's own name
  uint64_t tag_with_conn_id_level = 0;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{"/var/run/brindlemoor/bm-aggregator/ipc.sock", "127.0.0.1:8034"}};
  std::string proxy_uri;
  std::string api_uri = "https://api.brindlemoor.com/api";
  bool override_os_certs = false;
  bool skip_certs = false;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  std::string api_token;
  int64_t query_obfuscation = 0;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  config::StringChoose support_ipv6 = config::NewStringChoose("auto", {"false", "true"});
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  std::string binding_add_interfaces;
  int64_t max_conn = 8000;
  std::string binding;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  std::string log_dir = "/var/log/brindlemoor/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  int64_t query_log_buffer_size = 4096;
  std::string lock_dir = "/var/lock/brindlemoor";
  std::string pid_dir = "/var/run";
  int64_t stream_length_limit = 400;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  int64_t max_digest_length = 2048;
  std::string mysql_metrics_uri;
  std::string run_dir = "/var/run/brindlemoor";
  int64_t max_query_slots = 20000;
  config::StringSlice digest_pfx_collapse{{"temp_", "tmp_"}};
  config::StringSlice digest_stopwords;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  int64_t num_procs = 1;
  int64_t digest_queue_size = 500;
  bool block_fanout = false;
  std::string debug_queries;
  bool autolimit_digest_rate = true;
};

// The process's values.
AgentOptions& Opts();

// Marks the hidden names and registers the 56 options into `cfg` in their fixed order; api-token
// is sensitive and the userinfo of proxy-uri is masked.
void RegisterOptions(config::Config& cfg, AgentOptions& o);

}  // namespace zr::snifferagent
