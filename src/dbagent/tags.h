// Query tags: name and value pairs attached to a query id by the metrics task. New ones are kept
// (a set sketch drops the ones already reported) and uploaded to the service about once a
// minute, at most one upload at a time; the task's counters go out as gauges every second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::dbagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};
using QueryTagChannel = rt::Channel<QueryTag>;

// Told of every payload an upload carries.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& payload) = 0;
};
// DEBUG "Sent tags for %d queries".
class ResultLogger : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& payload) override;
};

// The service call of an upload: PUT /queries with the payload.
class TagService {
 public:
  virtual ~TagService() = default;
  virtual api_client::ApiResult PutQueries(const std::vector<api_client::Query>& payload) = 0;
};
std::shared_ptr<TagService> ClientTags(std::shared_ptr<api_client::Client> client);

// The pending tags, by query id in the order the ids first came.
using PendingTags = std::vector<std::pair<uint64_t, std::vector<QueryTag>>>;

// One Query per id but 0: its tags by name, each name's values in arrival order.
std::vector<api_client::Query> buildPayload(const PendingTags& pending);

struct TagSettings {
  uint64_t host_id = 0;
  std::string agent_name;  // the registry's program name
  bool dry_run = false;
  int64_t max_tag_slots = 1000000;
  const rt::Clock* clock = &rt::RealClock();
  // Uniform in [0, 1): the jitter of the upload schedule. Empty: the process's source.
  std::function<double()> uniform;
};

// Reads tags and ticks until either queue is closed. `client` absent: nothing is uploaded;
// `stats` absent: no sample is made.
void ProcessTags(QueryTagChannel& tags, core::polytick::TickChannel& ticks,
                 std::shared_ptr<TagService> client, ResultReporter& reporter,
                 core::telemetry::SampleChannel* stats, const TagSettings& s);

}  // namespace zr::dbagent
