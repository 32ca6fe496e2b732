#include "snifferagent/run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api-client/traffic/traffic.h"
#include "checkin/checkin.h"
#include "common/aggregator/select.h"
#include "common/fatal.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/telemetry/telemetry.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "dbagent/querylog.h"
#include "dbagent/samplestats.h"
#include "dbagent/tags.h"
#include "features/features.h"
#include "log/log.h"
#include "options/options.h"
#include "prof/prof.h"
#include "proto/pcap/netdev/netdev.h"
#include "proto/tcp/sniffer/helper.h"
#include "proto/tcp/sniffer/setup.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/watchdog.h"
#include "queryagent/fanout.h"
#include "queries/queries.h"
#include "queryagent/metrics.h"
#include "queryagent/metricslink.h"
#include "queryagent/outcomes.h"
#include "queryagent/stats.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt/text.h"
#include "rt/waitgroup.h"
#include "signals/signals.h"
#include "snifferagent/capture.h"
#include "snifferagent/config_init.h"
#include "snifferagent/options.h"
#include "snifferagent/samples_feature.h"
#include "snifferagent/sampling.h"
#include "sys/locking/locking.h"
#include "sys/ps/probes.h"

namespace zr::snifferagent {
namespace {

namespace sniffer = proto::tcp::sniffer;
namespace polytick = core::polytick;
using namespace std::chrono_literals;

constexpr size_t kStatsCapacity = 400;
constexpr size_t kLruCapacity = 64;
constexpr size_t kSynCapacity = 64;
constexpr size_t kLoginCapacity = 64;
constexpr size_t kQueryTagsCapacity = 4096;

// Without an API client (tests of the run loop) the service answers every write with success.
class NoQueries : public queries::ApiClient {
 public:
  api_client::ApiResult BulkCreate(const std::vector<queries::Query>&) override { return {}; }
};
class NoEvents : public queryagent::EventService {
 public:
  api_client::ApiResult Create(api_client::Event&) override { return {}; }
};

// Tasks live until the process ends: the signal handler never returns, and a jthread that went
// out of scope would join it.
void Keep(std::jthread t) {
  static auto* tasks = new std::vector<std::jthread>();
  static auto* mu = new std::mutex();
  std::lock_guard g(*mu);
  tasks->push_back(std::move(t));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

sniffer::Netdevice ToNetdevice(const proto::pcap::netdev::DeviceBinds& d) {
  sniffer::Netdevice n;
  n.Name = d.Name;
  n.IsLoopback = d.IsLoopback;
  for (const auto& b : d.Binds) n.Binds.push_back(sniffer::Endpoint{b.ip, b.port});
  return n;
}

class Agent {
 public:
  Agent(bool track_syn, proto::tcp::TcpConnectionHandlerFactory factory, const RunEnv& env)
      : track_syn_(track_syn),
        factory_(std::move(factory)),
        env_(env),
        clock_(env.clock ? *env.clock : rt::RealClock()),
        o_(Opts()),
        db_(dbagent::Opts()),
        d_(Values()),
        api_(ApiClient()),
        sampling_(SamplingSettingsFrom(o_, db_, d_, env.name)) {}

  void Run() {
    StartUp();
    Capture();
    Shutdown();
  }

 private:
  void Exit(int code) {
    if (env_.exit) env_.exit(code);
    rt::Exit(code);
  }

  std::shared_ptr<checkin::Service> CheckinService() {
    return api_ ? checkin::ClientService(api_) : nullptr;
  }

  void StartUp() {
    const uint64_t host = db_.host_id;
    // 1. One agent per host identifier, unless a supervisor manages the instances.
    if (!options::IsSupervisorChild()) {
      const std::string lock_name = rt::Sprintf("%s_%d", env_.name, host);
      if (auto s = sys::locking::LockProcess(o_.lock_dir, lock_name); !s) {
        // Anything but a lock held elsewhere (a symbolic link at the lock path, a directory
        // that cannot be written) would read as a second instance: the cause goes beside it.
        if (!s.error().Is(ErrorKind::kBusy)) {
          log::Writef(log::ERROR, "cannot take the process lock in %s: %s", o_.lock_dir,
                      s.error().Text());
        }
        rt::WriteAll(2, "another instance appears to be running\n");
        Exit(common::kExitAlreadyRunning);
      }
    }
    // 2-3.
    one_sec_ = polytick::New(1s, 1s, clock_);
    // Whether this host's /proc serves the process probes; nothing reads the answer yet.
    (void)sys::ps::RunStartupProbes();
    const std::string ipv6 = o_.support_ipv6.String();
    std::string ipv6_text = (ipv6 == "auto" ? "auto->" : "");
    ipv6_text += d_.ipv6_capture ? "enabled" : "disabled";
    std::string subsampling =
        o_.capture_subsampling ? rt::Sprintf("subsampling 2**%d, ", o_.capture_subsampling) : "";
    log::Printf(
        "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
        "maxDigestSlots=%d, %ssending to %v and %s",
        env_.name, env_.version, Lower(o_.capture_mode), o_.num_procs, host, d_.configured_binding,
        ipv6_text, o_.max_conn, o_.max_query_slots, subsampling, ListText(o_.aggr_uri.Items()),
        o_.api_uri);

    // 4. The signal handler.
    {
      signals::Params p;
      p.service = CheckinService();
      p.host_id = host;
      p.name = env_.name;
      p.version = env_.version;
      // Digests still waiting for their tick and the query log's last rows go out before the
      // process ends.
      p.cleanup = [this](int, signals::Progress& progress) {
        progress.Set("digests");
        if (auto digests = CurrentDigestQueue()) digests->Close();
        progress.Set("query log");
        if (auto qlog = CurrentQueryLog()) qlog->Flush();
        return true;
      };
      Keep(rt::Go("HandleStandardSignals",
                  [p = std::move(p)] { signals::HandleStandardSignals(p); }));
    }

    // 5. The effective configuration, as the service should see it.
    if (o_.fetch_config && api_) {
      api_client::ConfigData data;
      for (const auto& [name, opt] : config::Global().CurrentConfig()) {
        data.Elems[name] = api_client::ConfigElem{opt.Value, opt.Source, opt.Sensitive};
      }
      auto r = api_->Agents.ReportConfig(host, env_.name, data);
      if (!r.ok()) log::Warnf("can't report config to API: %s", *r.error);
    }
    // 6. The query log: it holds query text, so it is the owner's alone and never written
    // through a symbolic link.
    if (!sampling_.query_log.empty()) {
      auto opened = dbagent::OpenQueryLog(sampling_.query_log, sampling_.query_log_buffer_size);
      if (!opened) {
        log::Debugf("couldn't open %s to log queries", sampling_.query_log);
      } else {
        std::lock_guard g(cleanup_mu_);
        query_log_ = std::move(*opened);
        auto sub = one_sec_->Subscribe("CsvWriter");
        Keep(rt::Go("CsvWriter", [sub, qlog = query_log_] {
          while (sub->C().Recv()) qlog->Flush();
          sub->Unsubscribe();
        }));
      }
    }
    // 7. The profiler, for the life of the process; a bad option value only ends it.
    if (!o_.profiling.empty()) {
      Keep(rt::Go("Profile", [api = api_, host, name = env_.name, spec = o_.profiling] {
        if (auto st = prof::Profile(api, host, name, spec); !st) log::Printf("%s", st.error());
      }));
    }

    // 8-9. Check-in.
    checkin::Setup(env_.name, env_.version, env_.build, CheckinService());
    if (!db_.dry_run) {
      checkin::Send(host);
      if (auto svc = CheckinService()) {
        checkin::SendStartupEvent(*svc, host, env_.name, env_.version, clock_);
      }
    }

    // 10-13. The metrics queue, the samples queue and the link that forwards the samples to the
    // metrics agent, or in a dry run the drain that discards them.
    stats_ = std::make_shared<core::aggregator::SampleChannel>(kStatsCapacity);
    if (sampling_.sampling) {
      samples_ = std::make_shared<dbagent::QuerySampleChannel>(sampling_.samples_capacity);
      if (db_.dry_run) {
        quit_send_samples_ = std::make_shared<rt::Channel<bool>>(1);
        Keep(rt::Go("DrainSamples", [s = samples_, q = quit_send_samples_] {
          while (s->Recv()) {
          }
          (void)q->Send(true);
        }));
      }
    }
    if (!db_.dry_run) {
      quit_send_samples_ = std::make_shared<rt::Channel<bool>>(1);
      // Started also without a samples queue: the metrics agent's records are still read.
      Keep(GoRobust("ConnectToMetrics", [this, host] {
        queryagent::MetricsLinkEnv env;
        env.metrics_agent_name = o_.metrics_agent_name;
        env.link.clock = &clock_;
        env.link.on_status = [f = samples_feature_](std::string_view s) { f->OnLink(s); };
        queryagent::ConnectToMetrics(samples_, quit_send_samples_, o_.run_dir, host, nullptr,
                                     metrics_exit_request_, env);
      }));
    }
    quit_sample_stats_ = std::make_shared<polytick::Signal>(1);

    // 14.
    if (!db_.dry_run) {
      Keep(GoRobust("SendLoop", [this, host] {
        auto sub = one_sec_->Subscribe("SendLoop");
        checkin::SendLoop(o_.api_token, host, sub->C());
        sub->Unsubscribe();
      }));
      Keep(GoRobust("GetApiTraffic", [this, host] {
        auto sub = one_sec_->Subscribe("GetApiTraffic");
        auto st = checkin::Start("GetApiTraffic");
        checkin::ExitGuard guard(st);
        api_client::traffic::GetApiTraffic(*stats_, host, d_.agent_metric_name, sub->C(), *st);
        sub->Unsubscribe();
      }));
    }
    // 15.
    InitFeatures();

    // 16. Output 0 for the metrics, output 1 for the sample selection (dropping unless
    // block-fanout).
    auto input = std::shared_ptr<proto::query::QueryEventChannel>(
        &queryEvents(), [](proto::query::QueryEventChannel*) {});
    fan_ = queryagent::FanOut(input, kQueryEventsCapacity, sampling_.fanout_blocking,
                              sampling_.fanout_dropping);

    // 17. The outcome queue, and the query tags (the metrics offer none: tagging is off).
    dropped_samples_ =
        std::make_shared<queryagent::OutcomeChannel>(size_t(sampling_.digest_queue_size));
    if (sampling_.enable_query_tags) {
      query_tags_ = std::make_shared<dbagent::QueryTagChannel>(kQueryTagsCapacity);
      Keep(GoRobust("ProcessTags", [this] {
        auto sub = one_sec_->Subscribe("ProcessTags");
        auto st = checkin::Start("ProcessTags");
        checkin::ExitGuard guard(st);
        dbagent::TagSettings ts = sampling_.tags;
        ts.clock = &clock_;
        dbagent::ResultLogger reporter;
        dbagent::ProcessTags(*query_tags_, sub->C(), api_ ? dbagent::ClientTags(api_) : nullptr,
                             reporter, stats_.get(), ts);
        sub->Unsubscribe();
      }));
      log::Printf("Query Tags enabled");
    }

    // 18. Per-second metrics and the statistics tasks.
    queryagent::MetricsSettings ms;
    ms.host_id = host;
    ms.dry_run = db_.dry_run;
    ms.disable_caller_metrics = db_.disable_caller_metrics;
    ms.disable_db_metrics = db_.disable_db_metrics;
    ms.disable_user_metrics = db_.disable_user_metrics;
    ms.digest_metrics = db_.digest_metrics;
    ms.subsample_scale = uint64_t(d_.subsample_scale);
    ms.agent_metric_name = d_.agent_metric_name;
    ms.db_kind = d_.db_kind;
    ms.duration_threshold = std::chrono::nanoseconds(d_.duration_threshold);
    Keep(GoRobust("SampleMetrics", [this, ms] {
      auto sub = one_sec_->Subscribe("SampleMetrics");
      auto st = checkin::Start("SampleMetrics");
      checkin::ExitGuard guard(st);
      // The once-a-minute pruning has a timer of its own, not a subscription of the shared one.
      auto minute = polytick::New(60s, -1ns, clock_);
      auto prune = minute->Subscribe("prune");
      struct Stop {
        std::shared_ptr<polytick::Ticker> t;
        ~Stop() { t->Stop(); }
      } stop{minute};
      queryagent::SampleMetrics(*fan_[0], *stats_, sub->C(), prune->C(), ms, queryagent::DbStatus(),
                                [st] { st->Ok(); });
      prune->Unsubscribe();
      sub->Unsubscribe();
    }));
    Keep(GoRobust("TrackSamplesDigests", [this] {
      checkin::Update("TrackSamplesDigests", checkin::kStarted);
      auto sub = one_sec_->Subscribe("TrackSamplesDigests");
      std::shared_ptr<queryagent::EventService> events =
          api_ ? queryagent::ClientEvents(api_) : std::make_shared<NoEvents>();
      queryagent::TrackSettings ts = sampling_.track;
      ts.clock = &clock_;
      queryagent::TrackSamplesDigests(*events, *dropped_samples_, sub->C(), *stats_, ts);
      sub->Unsubscribe();
      checkin::Update("TrackSamplesDigests", checkin::kExited);
    }));
    Keep(GoRobust("SampleStats", [this] {
      checkin::Update("SampleStats", checkin::kStarted);
      RunSampleStats();
      quit_sample_stats_->Send({});
      checkin::Update("SampleStats", checkin::kExited);
    }));

    lru_ = std::make_shared<sniffer::EventQueue>(kLruCapacity);
    Keep(GoRobust("SampleSnifferEvents", [this, host] {
      auto sub = one_sec_->Subscribe("SampleSnifferEvents");
      checkin::Update("SampleSnifferEvents", checkin::kStarted);
      queryagent::SampleSnifferEvents(*lru_, sub->C(), *stats_, host, db_.dry_run,
                                      d_.agent_metric_name);
      sub->Unsubscribe();
      checkin::Update("SampleSnifferEvents", checkin::kExited);
    }));
    if (track_syn_) {
      syn_ = std::make_shared<rt::Channel<std::chrono::nanoseconds>>(kSynCapacity);
      Keep(GoRobust("SampleSynResponseEvents", [this, host] {
        auto sub = one_sec_->Subscribe("SampleSynResponseEvents");
        checkin::Update("SampleSynResponseEvents", checkin::kStarted);
        queryagent::SampleSynResponseEvents(*syn_, sub->C(), *stats_, host, db_.dry_run);
        sub->Unsubscribe();
        checkin::Update("SampleSynResponseEvents", checkin::kExited);
      }));
    }
    login_done_ = std::make_shared<polytick::Signal>(1);
    login_events_ = std::make_shared<queryagent::LoginEventChannel>(kLoginCapacity);
    queryagent::SetLoginEvents(login_events_);
    Keep(GoRobust("SampleLoginFailureEvents", [this, host] {
      auto sub = one_sec_->Subscribe("SampleLoginFailureEvents");
      checkin::Update("SampleLoginFailureEvents", checkin::kStarted);
      queryagent::SampleLoginFailureEvents(sub->C(), *stats_, host, db_.dry_run, login_done_.get());
      sub->Unsubscribe();
      checkin::Update("SampleLoginFailureEvents", checkin::kExited);
    }));

    // 19. Delivery to the aggregator, or a drain in a dry run.
    quit_send_agg_ = std::make_shared<core::aggregator::DoneChannel>(1);
    if (!db_.dry_run) {
      Keep(GoRobust("SendToAggregator", [this] {
        common::aggregator::SelectEnv env;
        env.clock = &clock_;
        env.sender.clock = &clock_;
        env.start_task = [](std::string_view name) -> std::function<void()> {
          auto st = checkin::Start(std::string(name));
          return [st] { st->Exit(); };
        };
        common::aggregator::SendToAggregator(o_.aggr_uri.Items(), o_.aggr_bin_proto, env_.name,
                                             *stats_, quit_send_agg_.get(), env);
      }));
    } else {
      Keep(rt::Go("DrainStats", [stats = stats_] {
        while (stats->Recv()) {
        }
      }));
    }
  }

  // Sample selection with a digest queue of its own. The queue is closed, so that its sender
  // passes on what it holds, before the tick subscription that the sender reads is given up: in
  // the other order the sender could see its ticks end first and drop the pending digests.
  void RunSampleStats() {
    auto sub = one_sec_->Subscribe("DigestQueue");
    std::shared_ptr<queries::ApiClient> service =
        api_ ? queries::ClientQueries(api_) : std::make_shared<NoQueries>();
    std::shared_ptr<queries::DigestQueue> digests =
        queries::NewDigestQueue(sampling_.digest_queue_size, sampling_.max_query_slots,
                                sampling_.query_obfuscation, service, sub->C(), nullptr);
    {
      std::lock_guard g(cleanup_mu_);
      digests_ = digests;
    }
    struct Release {
      Agent* agent;
      std::shared_ptr<queries::DigestQueue>& digests;
      std::shared_ptr<polytick::Subscriber>& sub;
      ~Release() {
        digests->Close();
        sub->Unsubscribe();
        std::lock_guard g(agent->cleanup_mu_);
        agent->digests_.reset();
      }
    } release{this, digests, sub};
    dbagent::SampleStatsSettings ss = sampling_.sample;
    ss.query_log = query_log_.get();
    ss.clock = &clock_;
    dbagent::SampleStats(*fan_[1], *digests, samples_.get(), *dropped_samples_, ss);
  }

  std::shared_ptr<dbagent::QueryLog> CurrentQueryLog() {
    std::lock_guard g(cleanup_mu_);
    return query_log_;
  }
  std::shared_ptr<queries::DigestQueue> CurrentDigestQueue() {
    std::lock_guard g(cleanup_mu_);
    return digests_;
  }

  // Feature states, and their publish loop.
  void InitFeatures() {
    query_metrics_ = features::Register("Query Metrics", "On-host query metrics");
    query_metrics_->SetState(features::kInitializing);
    // Ok once the link reaches the metrics agent, not before.
    samples_feature_->Attach(features::Register("Query Samples", "Query samples"),
                             !sampling_.sampling);
    auto sub = one_sec_->Subscribe("FeatureSendLoop");
    auto publisher = api_ ? features::PublisherFor(api_) : nullptr;
    Keep(GoRobust("FeatureSendLoop", [this, sub, publisher, host = db_.host_id]() mutable {
      // A restart takes the subscription anew.
      if (!sub) sub = one_sec_->Subscribe("FeatureSendLoop");
      features::SendLoop(env_.name, host, publisher, sub->C());
      sub->Unsubscribe();
      sub.reset();
    }));
  }

  sniffer::SnifferSettings Settings() const {
    sniffer::SnifferSettings s = capture_.sniffer;
    s.supportIPv6 = d_.ipv6_capture;
    s.factory = factory_;
    s.clock = &clock_;
    return s;
  }

  void Configure(sniffer::TcpConnectionSniffer& s) {
    s.SetSyncMode(capture_.sync_mode);
    s.SetConnectionEventQueue(lru_);
  }

  int MaxConn() const { return capture_.max_conn; }

  void Capture() {
    // Start-up refused the values that do not fit; this only takes them over.
    auto settings = CaptureSettingsFrom(o_, d_);
    if (!settings) log::Fatalf("%s", settings.error());
    capture_ = std::move(*settings);
    ApplyPackageSettings(capture_);
    if (!o_.dump_file.empty()) {
      log::Printf("creating %s sniffer agent for file: %s", env_.name, o_.dump_file);
      auto made = sniffer::NewTcpDumpSniffer(o_.dump_file, o_.binding, Settings());
      if (made.err) log::Fatalf("error creating sniffer: %s", *made.err);
      RunToEnd(std::move(made.sniffer));
      return;
    }
    if (!capture_.pcap_helper.empty()) {
      HelperCapture();
      return;
    }
    LiveCapture();
  }

  // Without the capture privilege: the helper captures and the sniffer reads its stream until the
  // helper ends. No watchdog, "Pcap" state or packet statistics: the stream has no live counters.
  void HelperCapture() {
    log::Printf("creating %s sniffer agent with pcap helper: %s", env_.name, capture_.pcap_helper);
    sniffer::HelperEnv henv;
    // The helper's end, or its kill when the sniffer ends, ends the agent through its signal
    // handler; a signal already queued does the same.
    henv.interrupt = [] { (void)core::signals::SelfInterrupt(); };
    auto made = sniffer::NewTcpDumpHelper(capture_.pcap_helper, capture_.binding, Settings(), henv);
    if (made.err) log::Fatalf("error running helper: %s", *made.err);
    RunToEnd(std::move(made.sniffer));
  }

  // A capture stream read to its end: the file, or the helper's stream until the helper ends.
  void RunToEnd(std::unique_ptr<sniffer::TcpConnectionSniffer> s) {
    Configure(*s);
    checkin::Update("sniffer.Run", checkin::kStarted);
    s->Run(MaxConn());
    checkin::Update("sniffer.Run", checkin::kExited);
    s.reset();
    // The last second's events reach their flush tick before the queues close.
    clock_.SleepFor(1s);
  }

  void LiveCapture() {
    std::optional<Error> ipv6_error;
    for (;;) {
      auto listed = proto::pcap::netdev::GetCaptureDevices(o_.capture_device, o_.binding,
                                                           d_.ipv6_capture, false);
      std::vector<sniffer::Netdevice> all;
      for (const auto& d : listed) all.push_back(ToNetdevice(d));
      log::Printf("Capture devices (%d) can be: %v", all.size(), all);
      std::vector<sniffer::Netdevice> kept;
      for (const auto& d : all) {
        if (!d.Err && !d.Binds.empty()) kept.push_back(d);
      }
      if (kept.size() != all.size()) {
        if (!kept.empty()) {
          log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
        } else {
          log::Printf("No capture device matched binding=%s", o_.binding);
          if (!db_.dry_run) clock_.SleepFor(60s);
        }
      }
      if (kept.empty()) return;

      const size_t n = kept.size();
      // Shared with nobody: the statistics tasks only observe them (PacketStatsSourceFor).
      std::vector<std::shared_ptr<sniffer::TcpConnectionSniffer>> made;
      bool retry = false;
      for (size_t k = 0; k < n; k++) {
        log::Printf("creating %s sniffer agent for device %d of %d: %v", env_.name, k + 1, n,
                    kept[k]);
        auto r = sniffer::NewTcpConnectionSniffer(kept[k], Settings());
        if (r.err) {
          if (r.ipv6issue && d_.ipv6_capture && k == 0) {
            log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s",
                       *r.err);
            d_.ipv6_capture = false;
            ipv6_error = r.err;
            retry = true;
            break;
          }
          log::Fatalf("error creating sniffer: %s", *r.err);
        }
        if (k == 0) {
          pcap_state_ = checkin::StartWithTimeout("Pcap", 0ns);
          query_metrics_->MirrorCheckin(pcap_state_);
          StartWatchdog();
          if (ipv6_error) SendIPv6Event(*ipv6_error);
        }
        std::shared_ptr<sniffer::TcpConnectionSniffer> s = std::move(r.sniffer);
        Configure(*s);
        StartPacketStats(s, k == 0);
        if (k == 0) checkin::Update("sniffer.Run", checkin::kStarted);
        made.push_back(std::move(s));
      }
      if (retry) continue;

      for (size_t k = 0; k + 1 < n; k++) {
        others_.Add();
        Keep(rt::Go("sniffer." + made[k]->Device(), [this, s = made[k]] {
          auto sub = one_sec_->DrySubscribe("sniffer.Run." + s->Device());
          s->Run(MaxConn());
          sub->Unsubscribe();
          const std::string device = s->Device();
          others_.Done();
          clock_.SleepFor(10s);
          log::Println("Forcing exit from", device, "sniffer");
          Exit(0);
        }));
      }
      auto& last = made[n - 1];
      auto sub = one_sec_->DrySubscribe("sniffer.Run." + last->Device());
      last->Run(MaxConn());
      checkin::Update("sniffer.Run", checkin::kExited);
      sub->Unsubscribe();
      return;
    }
  }

  void StartWatchdog() {
    std::vector<std::string> devices;
    if (!capture_.capture_device.empty()) devices.push_back(capture_.capture_device);
    sniffer::PcapState st;
    st.Ok = [s = pcap_state_] { s->Ok(); };
    st.Error = [s = pcap_state_](const std::string& text) { s->Error(text); };
    sniffer::WatchdogEnv env;
    env.clock = &clock_;
    env.exit = [this](int code) { Exit(code); };
    Keep(rt::Go("Watchdog", [this, devices, st, env] {
      sniffer::Watchdog(devices, d_.configured_binding, d_.ipv6_capture, *watchdog_quit_, st,
                        [this] { OnCaptureInactivity(); }, env);
    }));
  }

  // The watchdog saw no traffic for its limit and arranges the restart itself.
  void OnCaptureInactivity() {
    if (db_.dry_run) return;
    api_client::Event ev;
    ev.start = uint32_t(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    ev.uuid = core::uuid::Rand();
    ev.host = db_.host_id;
    ev.type = "No TCP Captured";
    ev.level = "info";
    ev.message = rt::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting",
                             env_.name, sniffer::kInactiveChecks);
    const bool sent = api_ && api_->Events.Create(ev).ok();
    pcap_state_->Error(sent ? ev.uuid : "");
    checkin::Send(db_.host_id);
  }

  void SendIPv6Event(const Error& err) {
    if (!api_) return;
    api_client::Event ev;
    ev.start = uint32_t(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    ev.uuid = core::uuid::Rand();
    ev.host = db_.host_id;
    ev.type = "IPv6 capture failed";
    ev.level = "warn";
    ev.message = rt::Sprintf("could not sniff IPv6 traffic on %s: %s", env_.name, err);
    Keep(rt::Go("IPv6Event", [api = api_, ev]() mutable { (void)api->Events.Create(ev); }));
  }

  void StartPacketStats(const std::shared_ptr<sniffer::TcpConnectionSniffer>& s, bool global) {
    const std::string name =
        "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(s->Device());
    queryagent::PacketStatsSettings ps;
    ps.host_id = db_.host_id;
    ps.send_global_stats = global;
    ps.dry_run = db_.dry_run;
    ps.subsample_scale = uint64_t(d_.subsample_scale);
    queryagent::PacketStatsSource src = PacketStatsSourceFor(s);
    const std::string device = s->Device();
    Keep(GoRobust(name, [this, name, device, src, ps] {
      auto sub = one_sec_->Subscribe(name);
      checkin::Update(name, checkin::kStarted);
      queryagent::SamplePacketStats(device, src, sub->C(), *stats_, ps);
      sub->Unsubscribe();
      checkin::Update(name, checkin::kExited);
    }));
  }

  void Shutdown() {
    // 0. Every other sniffer's Run has returned, so no capture thread writes to the queues.
    others_.Wait();
    // 1. What the decoders still hold in their batches goes on the queue; the fan-out passes on
    // what is queued, then closes its outputs.
    queryEventBatcher().Flush();
    queryEvents().Close();
    // 2. With live capture the watchdog arms its forced exit and breaks every capture loop.
    watchdog_quit_->Close();
    // 3.
    lru_->Close();
    // 4. Sample selection has ended and closed its digest queue; its last query-log rows go out.
    quit_sample_stats_->Recv();
    if (query_log_) query_log_->Flush();
    // 5-6. The link's forwarder sees the samples queue closed and ends the link.
    dropped_samples_->Close();
    if (samples_) samples_->Close();
    // 7-8. The exit request ends the link also while it dials (or the drain ends).
    if (quit_send_samples_) {
      // The link task leaves its exit request when it has started the link: looked for again
      // until the link has ended, so a shutdown right after start-up cannot miss it.
      bool done;
      do {
        if (auto req = metrics_exit_request_.Get()) req->Close();
      } while (quit_send_samples_->RecvFor(done, 100ms) == rt::RecvStatus::kTimeout);
    }
    // 9-10.
    login_events_->Close();
    login_done_->Recv();
    // 11.
    one_sec_->Stop();
    // 12. The tasks that never leave their subscription cannot hold the process.
    Keep(rt::Go("ExitWatchdog", [this] {
      clock_.SleepFor(4s);
      std::vector<std::string> names;
      for (const auto& [name, n] : one_sec_->DroppedDetails()) {
        if (name != "ticker") names.push_back(name);
      }
      if (!names.empty()) {
        log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", env_.name,
                    env_.version, names);
      } else {
        log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", env_.name,
                    env_.version);
      }
      Exit(0);
    }));
    // 13-15.
    one_sec_->FinishCh().Recv();
    stats_->Close();
    if (!db_.dry_run) quit_send_agg_->Recv();
    // 16-17.
    log::Printf("%s version %s exiting main", env_.name, env_.version);
    if (syn_) syn_->Close();
    if (query_log_) query_log_->Flush();
  }

  const bool track_syn_;
  proto::tcp::TcpConnectionHandlerFactory factory_;
  const RunEnv env_;
  const rt::Clock& clock_;
  AgentOptions& o_;
  dbagent::Options& db_;
  Derived& d_;
  std::shared_ptr<api_client::Client> api_;
  const SamplingSettings sampling_;

  std::shared_ptr<polytick::Ticker> one_sec_;
  std::shared_ptr<core::aggregator::SampleChannel> stats_;
  std::vector<queryagent::QueryEventQueue> fan_;
  std::shared_ptr<sniffer::EventQueue> lru_;
  std::shared_ptr<rt::Channel<std::chrono::nanoseconds>> syn_;
  std::shared_ptr<queryagent::LoginEventChannel> login_events_;
  std::shared_ptr<polytick::Signal> login_done_;
  std::shared_ptr<core::aggregator::DoneChannel> quit_send_agg_;
  std::shared_ptr<dbagent::QuerySampleChannel> samples_;
  std::shared_ptr<rt::Channel<bool>> quit_send_samples_;
  queryagent::LinkExitRequest metrics_exit_request_;
  std::shared_ptr<SamplesFeature> samples_feature_ = std::make_shared<SamplesFeature>();
  std::shared_ptr<features::Feature> query_metrics_;
  std::shared_ptr<dbagent::QueryLog> query_log_;
  // What the signal handler's clean-up reads: the query log (opened after the handler started)
  // and the sample selection's digest queue while it runs.
  std::mutex cleanup_mu_;
  std::shared_ptr<queries::DigestQueue> digests_;
  std::shared_ptr<polytick::Signal> quit_sample_stats_;
  std::shared_ptr<queryagent::OutcomeChannel> dropped_samples_;
  std::shared_ptr<dbagent::QueryTagChannel> query_tags_;
  std::shared_ptr<checkin::State> pcap_state_;
  // The running sniffers of other devices; the shutdown waits until none is left.
  rt::WaitGroup others_;
  CaptureSettings capture_;
  std::shared_ptr<rt::Channel<int>> watchdog_quit_ = std::make_shared<rt::Channel<int>>(1);
};

}  // namespace

std::shared_ptr<api_client::Client>& ApiClient() {
  static auto* c = new std::shared_ptr<api_client::Client>();
  return *c;
}

void RunSnifferAgent(bool trackSynLatency, proto::tcp::TcpConnectionHandlerFactory factory,
                     const RunEnv& env) {
  // Its tasks hold it until the process ends.
  auto* agent = new Agent(trackSynLatency, std::move(factory), env);
  agent->Run();
}

}  // namespace zr::snifferagent
