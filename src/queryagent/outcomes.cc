#include "queryagent/outcomes.h"

#include <algorithm>
#include <utility>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "queryagent/ratedetector/ratedetector.h"
#include "rt/text.h"

namespace zr::queryagent {

namespace {

constexpr const char* kCounterNames[8] = {
    ".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
    ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
    ".digests_sent.tput",      ".digests_discarded.tput",
};

class ClientEventsAdapter : public EventService {
 public:
  explicit ClientEventsAdapter(std::shared_ptr<api_client::Client> c) : client_(std::move(c)) {}
  api_client::ApiResult Create(api_client::Event& event) override {
    return client_->Events.Create(event);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace

std::shared_ptr<EventService> ClientEvents(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientEventsAdapter>(std::move(client));
}

core::digest::DigestLevel* DigestLevelFor(std::string_view agent_metric_name) {
  if (agent_metric_name == "bm_mongo_query") return &proto::mongo::digestlevel::MongoLevel();
  if (agent_metric_name == "bm_mysql_query") return &proto::mysql::digestlevel::MysqlLevel();
  if (agent_metric_name == "bm_pgsql_query") return &proto::pgsql::digestlevel::PgsqlLevel();
  if (agent_metric_name == "zi_roraz_idaru") return &proto::redis::digestlevel::RedisLevel();
  return nullptr;
}

bool OutcomeCounters::Add(uint8_t code) {
  if (code >= n_.size()) return false;
  n_[code]++;
  return true;
}

void OutcomeCounters::Write(core::telemetry::Sample& s,
                            const std::string& agent_metric_name) const {
  const std::string prefix = "agents." + agent_metric_name;
  for (size_t i = 0; i < n_.size(); i++) s.Set(prefix + kCounterNames[i], double(n_[i]), 'd');
}

void TrackSamplesDigests(EventService& api, OutcomeChannel& outcomes,
                         core::polytick::TickChannel& ticks, core::telemetry::SampleChannel& stats,
                         const TrackSettings& settings) {
  const rt::Clock& clock = *settings.clock;
  const std::string prefix = "agents." + settings.agent_metric_name;
  OutcomeCounters counters;
  auto detector = ratedetector::New(settings.max_avg_digest_rate, clock);
  SampleDigestState code{};
  constexpr size_t kRun = 1024;
  std::vector<SampleDigestState> run;
  run.reserve(kRun + 1);
  // Codes come in bursts, a few for each event: what is already waiting is taken in one go,
  // and counted at one reading of the clock (the detector counts by the second).
  auto count_run = [&] {
    const auto now = clock.Now();
    for (const SampleDigestState c : run) {
      if (!counters.Add(c)) {
        log::Warnln("Unknown Sample status sent to TrackSamplesDigests", int(c));
      }
      detector.Inc(c == DigestSent ? 1 : 0, now);
    }
  };
  core::polytick::TimePoint tick;
  for (;;) {
    auto r = rt::Select({rt::RecvCase(outcomes, code), rt::RecvCase(ticks, tick)});
    if (!r.ok) return;
    if (r.index == 0) {
      run.clear();
      run.push_back(code);
      outcomes.TryRecvMany(run, kRun);
      count_run();
      // A run as long as the queue holds (or the longest run) means a backlog: the select
      // above prefers codes, so a tick that came meanwhile is taken now, or a tracker that
      // falls behind would never report again.
      if (run.size() < std::min(kRun + 1, outcomes.Capacity())) continue;
      const rt::RecvStatus st = ticks.TryRecv(tick);
      if (st == rt::RecvStatus::kClosed) return;
      if (st != rt::RecvStatus::kOk) continue;
    } else {
      // The select found no code and then the tick, but codes sent before the tick may have
      // come in between: they belong to the second the tick ends, so they are counted first.
      run.clear();
      if (outcomes.TryRecvMany(run, kRun) > 0) count_run();
    }

    core::telemetry::Sample s;
    s.Host = settings.host_id;
    s.Timestamp = core::ts::FromTime(tick);
    counters.Write(s, settings.agent_metric_name);
    const double rate = detector.Rate();
    s.Set(prefix + ".digests.avg_tput", rate, 'g');
    if (detector.HighRate()) {
      s.Set(prefix + ".digests.high_rate", 1, 'g');
      if (settings.autolimit_digest_rate && settings.level && settings.level->Increase()) {
        api_client::Event ev;
        ev.start = core::ts::Now(clock);
        ev.uuid = core::uuid::Rand();
        ev.host = settings.host_id;
        ev.type = "High Distinct Query Rate";
        ev.metric = prefix + ".digests.avg_tput";
        ev.level = "warn";
        ev.message = rt::Sprintf(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has "
            "been increased in the agent to limit the number of distinct queries. Please contact "
            "Brindlemoor for support.",
            rate);
        api_client::ApiResult res = api.Create(ev);
        if (res.error) {
          log::Warnf("Failed to send high distinct query rate event:%s", res.error->Text());
          log::Printf("%s", ev.message);
        }
        detector = ratedetector::New(settings.max_avg_digest_rate, clock);
      }
    }
    if (!settings.dry_run) stats.Send(std::move(s));
  }
}

}  // namespace zr::queryagent
