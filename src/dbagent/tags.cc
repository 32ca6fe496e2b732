/*
 * One task takes tags and ticks from two queues, so its pending list, index and counters need no
 * lock. A tag passes the limit and then the sketch before it joins the pending list; a tick past
 * the due time turns that list into a payload and hands it to a detached task. The two tasks share
 * a one-slot token channel: the loop takes the token to start an upload, and the upload puts it
 * back when it ends.
 */
#include "dbagent/tags.h"

#include <unordered_map>
#include <utility>

#include "core/stats/sketch/set/set.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "rt/random.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::dbagent {
namespace {

namespace sketch = core::stats::sketch;
using namespace std::chrono_literals;

constexpr int64_t kFirstLimit = 300;
constexpr int64_t kLastLimit = 3000;
// The limit reaches its last value after 60 uploads.
constexpr int64_t kLimitStep = (kLastLimit - kFirstLimit) / 60;
constexpr auto kUploadPeriod = 60s;

class ClientTagService : public TagService {
 public:
  explicit ClientTagService(std::shared_ptr<api_client::Client> c) : client_(std::move(c)) {}
  api_client::ApiResult PutQueries(const std::vector<api_client::Query>& payload) override {
    return client_->MakeRequest("PUT", "/queries", {}, api_client::ToJson(payload), nullptr);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

void SendTags(const std::shared_ptr<rt::Channel<int>>& token,
              const std::vector<api_client::Query>& payload, TagService& client) {
  api_client::ApiResult r = client.PutQueries(payload);
  if (r.error) {
    log::Warnln("can't update tags:", r.error->Text());
  } else if (r.response && r.response->status_code != 200) {
    log::Warnln("can't update tags: HTTP", r.response->status_code);
  }
  // Reached after a failure too: without the token no later upload could start. The slot is free
  // because the loop took the token first.
  token->Send(1);
}

}  // namespace

void ResultLogger::Report(const std::vector<api_client::Query>& payload) {
  log::Debugf("Sent tags for %d queries", payload.size());
}

// `client` must not be null: the wrapper returned here never is, so the test for an absent client
// in ProcessTags would not notice.
std::shared_ptr<TagService> ClientTags(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientTagService>(std::move(client));
}

// Expects each id once in `pending`; a repeated id would give two queries, not a merged one.
std::vector<api_client::Query> buildPayload(const PendingTags& pending) {
  std::vector<api_client::Query> out;
  for (const auto& [id, tags] : pending) {
    if (id == 0) continue;
    api_client::Query q;
    q.id = id;
    q.tags.emplace();
    // Tags app=web, app=cron and route=/a become {app: [web, cron], route: [/a]}.
    for (const QueryTag& t : tags) (*q.tags)[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

void ProcessTags(QueryTagChannel& tags, core::polytick::TickChannel& ticks,
                 std::shared_ptr<TagService> client, ResultReporter& reporter,
                 core::telemetry::SampleChannel* stats, const TagSettings& s) {
  const rt::Clock& clock = *s.clock;
  const std::function<double()> uniform =
      s.uniform ? s.uniform : std::function<double()>([] { return rt::RandomFloat(); });
  const std::string prefix =
      "agents." + core::telemetry::ScrubMetricNameComponent(s.agent_name) + ".querytag.";
  // Made with the first tag: it is large, and an agent whose metrics make no tags never needs it.
  std::unique_ptr<sketch::set::Sketch> seen;
  // Shared, since a detached upload may still hold it after ProcessTags has returned.
  auto token = std::make_shared<rt::Channel<int>>(1);
  token->Send(1);

  PendingTags pending;
  // Positions stay valid when `pending` reallocates; both must be cleared together.
  std::unordered_map<uint64_t, size_t> index;  // id -> position in pending
  int64_t n = 0;
  int64_t limit = kFirstLimit;
  auto next_upload = clock.Now() + kUploadPeriod;
  uint64_t definitely = 0, perhaps = 0, never = 0, discarded = 0;
  core::telemetry::Sample sample;

  QueryTag tag;
  core::polytick::TimePoint tick;
  for (;;) {
    auto r = rt::Select({rt::RecvCase(tags, tag), rt::RecvCase(ticks, tick)});
    if (!r.ok) return;
    if (r.index == 0) {
      // Tested before the sketch, so a discarded tag is not marked as seen and can be kept if it
      // comes again after an upload. Repeats arriving at the limit count as discarded too.
      if (n >= limit) {
        discarded++;
        continue;
      }
      if (!seen) seen = sketch::set::NewSketch(s.max_tag_slots);
      const std::string key = rt::Sprintf("%d:%s:%s", tag.Query, tag.Key, tag.Value);
      // Only a definite repeat is dropped; a doubtful one is kept, as sending a tag twice costs
      // less than losing it.
      switch (sketch::setbyte::Update(*seen, key)) {
        case sketch::set::kDefinitely:
          definitely++;
          continue;
        case sketch::set::kPerhaps:
          perhaps++;
          break;
        case sketch::set::kNever:
          never++;
          break;
      }
      // For a known id emplace changes nothing and yields the old position: after ids 7, 100, 7
      // the third tag joins entry 0.
      auto [it, added] = index.emplace(tag.Query, pending.size());
      if (added) pending.emplace_back(tag.Query, std::vector<QueryTag>{});
      pending[it->second].second.push_back(std::move(tag));
      n++;
      continue;
    }

    const auto now = clock.Now();
    if (now > next_upload && n > 0) {
      int got = 0;
      if (token->TryRecv(got) == rt::RecvStatus::kOk) {
        // A draw of 0 gives 54 s, 0.5 gives 60 s, and the top stays below 66 s. If the token is
        // out, the due time stands and the next tick tries again.
        next_upload = now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                kUploadPeriod * (0.9 + 0.2 * uniform()));
        // Steps of 45 go 300, 345 and so on to exactly 3000, so the limit cannot overshoot.
        if (limit < kLastLimit) limit += kLimitStep;
        std::vector<api_client::Query> payload = buildPayload(pending);
        pending.clear();
        index.clear();
        reporter.Report(payload);
        // Counts tags, not queries, and includes those of id 0 that the payload leaves out.
        if (stats) sample.Set(prefix + "new.tput", double(n), 'g');
        if (!client || s.dry_run || payload.empty()) {
          // No upload task will return the token here, so the loop does it itself.
          token->Send(1);
        } else {
          rt::Go("sendTags", [token, client, payload = std::move(payload)] {
            SendTags(token, payload, *client);
          }).detach();
        }
        n = 0;
      } else if (stats) {
        sample.Set(prefix + "send_wait.tput", 1, 'g');
      }
    }
    if (!stats) continue;
    for (auto [name, count] : {std::pair<const char*, uint64_t*>{"sketch.definitely_seen.tput",
                                                                 &definitely},
                               {"sketch.perhaps_seen.tput", &perhaps},
                               {"sketch.never_seen.tput", &never},
                               {"discarded.tput", &discarded}}) {
      // Zero counts are left out, so an idle tick leaves the sample empty and nothing is sent.
      if (*count == 0) continue;
      sample.Set(prefix + name, double(*count), 'g');
      *count = 0;
    }
    if (!sample.Points.empty()) {
      sample.Host = s.host_id;
      sample.Timestamp = core::ts::FromTime(tick);
      stats->Send(std::move(sample));
      sample = core::telemetry::Sample();
    }
  }
}

}  // namespace zr::dbagent
