// Counting what became of every digest and sample that sample selection handled, and watching
// the rate of new digests: when it stays high the digest level is raised, so a workload of ever
// new query texts cannot flood the service with digests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "core/digest/digest.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::queryagent {

// The outcome of one digest or sample, in the order sample selection reports them.
enum SampleDigestState : uint8_t {
  SampleSent = 0,         // put on the samples queue
  SampleFailedSend = 1,   // the samples queue was full
  SampleAudit = 2,        // marked IMPORTANT and AUDIT
  SampleImportant = 3,    // marked IMPORTANT
  SampleRateLimited = 4,  // marked RATELIMITED
  SampleDropped = 5,      // marked DROP
  DigestSent = 6,         // a new digest queued for the service
  DigestDiscarded = 7,    // a new digest that found the digest queue full
};
using OutcomeChannel = rt::Channel<SampleDigestState>;

// The service call the tracker makes.
class EventService {
 public:
  virtual ~EventService() = default;
  virtual api_client::ApiResult Create(api_client::Event& event) = 0;
};
// The API client's events service behind that interface.
std::shared_ptr<EventService> ClientEvents(std::shared_ptr<api_client::Client> client);

// The digest level that the tracker raises for an agent, by its metric name: the Redis level for
// this agent, the MongoDB, MySQL or PostgreSQL level for those agents, none for any other name.
core::digest::DigestLevel* DigestLevelFor(std::string_view agent_metric_name);

// The eight counters since start, one per outcome code.
class OutcomeCounters {
 public:
  // False (nothing counted) for a code above 7.
  bool Add(uint8_t code);
  uint64_t Get(uint8_t code) const { return code < n_.size() ? n_[code] : 0; }
  // "agents.<agent>.samples_sent.tput" … "agents.<agent>.digests_discarded.tput", type 'd'.
  void Write(core::telemetry::Sample& s, const std::string& agent_metric_name) const;

 private:
  std::array<uint64_t, 8> n_{};
};

struct TrackSettings {
  uint64_t host_id = 0;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool autolimit_digest_rate = true;
  std::string agent_metric_name = "zi_roraz_idaru";
  // None: the level is never raised.
  core::digest::DigestLevel* level = nullptr;
  const rt::Clock* clock = &rt::RealClock();
};

// Counts the codes on `outcomes`, writes one sample per tick to `stats` (none in a dry run) and
// raises the digest level when the rate of new digests stays high. Returns when either queue is
// closed.
void TrackSamplesDigests(EventService& api, OutcomeChannel& outcomes,
                         core::polytick::TickChannel& ticks, core::telemetry::SampleChannel& stats,
                         const TrackSettings& settings);

}  // namespace zr::queryagent
