// The program entry of the Redis query agent: its names, version and default overrides, its two
// own options, the option start-up, and the Redis settings that depend on the parsed options.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/value.h"
#include "dbagent/options.h"
#include "proto/tcp/handler.h"
#include "snifferagent/config_init.h"
#include "snifferagent/options.h"

namespace zr::zi_roraz_idaru {

inline constexpr char kName[] = "zi-roraz-idaru";
inline constexpr char kSynopsis[] = "the Redis query traffic agent";
inline constexpr char kVersion[] = "1.8.283";
inline constexpr char kConfigFiles[] =
    "/etc/brindlemoor/zi-roraz-idaru.conf,/etc/brindlemoor/global.conf";
inline constexpr char kEnvPrefix[] = "BM";
inline constexpr char kMetricsAgentName[] = "bm-redis-metrics";
inline constexpr char kAgentMetricName[] = "zi_roraz_idaru";
inline constexpr char kDbKind[] = "redis";

// The notices printed by --license: the program's terms and the copyright files of the libraries
// it links, embedded at build time.
std::string_view Notices();

// The entry's own options.
struct EntryOptions {
  std::chrono::nanoseconds rtime_warn = std::chrono::hours(1);  // accepted and listed only
  config::StringChoose digest_mode;
};

// Everything the configuration step writes; the process uses the globals.
struct Targets {
  config::Config& cfg;
  snifferagent::AgentOptions& agent;
  dbagent::Options& db;
  snifferagent::Derived& derived;
  EntryOptions& entry;
};
Targets GlobalTargets();

// The configuration step of main: identity, default overrides, the entry's options, the option
// start-up with its checks, then the digest mode, the collapsible prefixes, the query-text flag,
// the duration threshold and the per-DB, per-user and tagging switches (always off here).
void configInit(const Targets& t, const std::string& build_version,
                const snifferagent::StartupHooks& hooks);

// Makes the cloud parameter store the registry's source for parameter-store-prefix.
void InstallParameterStore(config::Config& cfg);

// The start-up steps this binary can join from the packages it links.
snifferagent::StartupHooks DefaultHooks();

// One Redis decoder per new client connection, writing to the query-event queue.
proto::tcp::TcpConnectionHandlerFactory HandlerFactory();

}  // namespace zr::zi_roraz_idaru
