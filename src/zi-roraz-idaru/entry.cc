#include "zi-roraz-idaru/entry.h"

#include "bm-dump/client/client.h"
#include "config/paramstore/paramstore.h"
#include "core/digest/digest.h"
#include "core/digest/redis/digester.h"
#include "log/log.h"
#include "proto/pcap/netdev/netdev.h"
#include "proto/redis/decoder.h"
#include "snifferagent/run.h"
#include "sys/privileges.h"
#include "sys/ps/addr.h"
#include "sys/ps/bindings.h"
#include "sys/ps/netns.h"
#include "xnet/net.h"

namespace zr::zi_roraz_idaru {

Targets GlobalTargets() {
  static auto* entry = new EntryOptions();
  return Targets{config::Global(), snifferagent::Opts(), dbagent::Opts(), snifferagent::Values(),
                 *entry};
}

void configInit(const Targets& t, const std::string& build_version,
                const snifferagent::StartupHooks& hooks) {
  t.entry.digest_mode =
      config::NewStringChooseMap({{"default", core::digest::redis::kDigestDefault},
                                  {"aggressive", core::digest::redis::kDigestDefault},
                                  {"hexterminator", core::digest::redis::kDigestHexterminator},
                                  {"cmdonly", core::digest::redis::kDigestCmdonly}},
                                 "default");
  t.agent.metrics_agent_name = kMetricsAgentName;
  t.derived.agent_metric_name = kAgentMetricName;
  t.derived.db_kind = kDbKind;

  t.cfg.Name = kName;
  t.cfg.Synopsis = kSynopsis;
  t.cfg.ConfigFile = kConfigFiles;
  t.cfg.EnvPrefix = kEnvPrefix;
  t.cfg.ParameterStorePrefix.clear();
  t.cfg.Version = kVersion;
  t.cfg.BuildVersion = build_version;

  t.derived.report_incomplete_payload = true;
  t.agent.digest_pfx_collapse.Assign({});
  t.cfg.Init();
  t.cfg.Add(&t.entry.rtime_warn, "rtime-warn",
            "If response time is higher than rtime-warn, log extra debug");
  t.cfg.Add(&t.entry.digest_mode, "digest-mode",
            "Digest mode: aggressive (default): strips after first non alpha; hexterminator: "
            "tries to preserve structure stripping hex suffixes/parts; cmdonly: preserves only "
            "the command");
  t.agent.stream_length_limit = 100;
  t.agent.capture_mode = "auto";

  snifferagent::ConfigInit(t.cfg, t.agent, t.db, t.derived, hooks);

  // Set after the parse: a configuration fetched from the service may have chosen them.
  core::digest::redis::SwapDigestFlags(core::digest::redis::DigestFlags(t.entry.digest_mode.Int()));
  core::digest::redis::ProcessCollapsibleSubpartPrefixes();
  t.derived.capture_query_text = !(t.agent.disable_sampling && t.db.query_log.empty());
  t.derived.duration_threshold = -1;
  // Redis has no comment tags, databases or users to break metrics down by.
  t.db.disable_tagging = true;
  t.db.disable_db_metrics = true;
  t.db.disable_user_metrics = true;
}

void InstallParameterStore(config::Config& cfg) {
  cfg.parameter_store = []() -> Result<config::ParameterStoreReader> {
    auto made = config::paramstore::Client::New(config::paramstore::Settings{});
    if (!made) return tl::unexpected(made.error());
    std::shared_ptr<config::paramstore::Client> client(std::move(*made));
    return config::ParameterStoreReader([client](const std::string& prefixes) {
      return config::paramstore::ReadParameterStore(*client, prefixes);
    });
  };
}

snifferagent::StartupHooks DefaultHooks() {
  snifferagent::StartupHooks h;
  h.has_capture_privilege = [] {
    return sys::CurrentProcessHasPrivileges(sys::Privilege::kRawCapture);
  };
  h.check_pcap_helper = [](const std::string& path) {
    return bm_dump::client::CheckExePermissions(path, false);
  };
  h.make_api_client = [](const std::string& api_uri, const std::string& api_token) {
    api_client::SetBaseURI(api_uri);
    snifferagent::ApiClient() = api_client::NewClient(api_token);
  };
  h.net_setup = [](const std::string& proxy_uri, bool override_os_certs, bool skip_certs) {
    return xnet::NetSetup(proxy_uri, override_os_certs, skip_certs);
  };
  h.get_config = [](uint64_t host_id,
                    const std::string& name) -> Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> fetched;
    auto r = snifferagent::ApiClient()->Agents.GetConfig(host_id, name, &fetched);
    if (!r.ok()) return tl::unexpected(*r.error);
    return fetched;
  };
  h.set_api_read_only = [](bool read_only) { snifferagent::ApiClient()->SetReadOnly(read_only); };
  h.set_api_logger = [] {
    struct Adapter : api_client::Logger {
      void Warnf(const std::string& message) override { log::Warnln(message); }
    };
    snifferagent::ApiClient()->SetLog(std::make_shared<Adapter>());
  };
  h.sniffable_device_ips = [](const std::string& pattern, bool include_ipv6) {
    std::vector<std::string> out;
    for (const auto& ip : proto::pcap::netdev::SniffableDeviceIPs(pattern, include_ipv6)) {
      out.push_back(sys::ps::IPText(ip));
    }
    return out;
  };
  h.parse_bindings =
      [](const std::string& binding) -> std::optional<snifferagent::ResolvedBindings> {
    auto b = sys::ps::ParseBindings(binding, true);
    if (!b) return std::nullopt;
    snifferagent::ResolvedBindings r;
    r.binds = b->GetRawBinds();
    r.requires_ipv6 = b->RequiresIPv6();
    r.join_namespace = [b = *b]() -> Status {
      if (!sys::ps::SetupNetNamespace(b)) return Err("cannot join the network namespace");
      return Ok();
    };
    return r;
  };
  h.set_digest_options = [](const std::vector<std::string>& prefixes,
                            const std::vector<std::string>& stopwords,
                            const std::vector<std::string>& blacklisted_tags) {
    core::digest::SetCollapsibleIdPrefix(prefixes);
    core::digest::SetStopwords(stopwords);
    core::digest::SetBlacklistedTags(blacklisted_tags);
  };
  return h;
}

proto::tcp::TcpConnectionHandlerFactory HandlerFactory() {
  return proto::redis::NewHandlerFactory(&snifferagent::queryEventBatcher(),
                                         snifferagent::Values().capture_query_text);
}

}  // namespace zr::zi_roraz_idaru
