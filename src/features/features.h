// The state of each user-visible capability of the agent (a feature), published to the service
// whenever something changed, after a short wait so that related changes leave together.
//
//   auto qm = features::Register("Query Metrics", "On-host query metrics");
//   qm->MirrorCheckin(pcap_state);           // follows the capture task's check-in state
//   features::SendLoop(name, host, publisher, sub->C());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "rt/clock.h"

namespace zr::features {

using ServiceState = uint8_t;
inline constexpr ServiceState kUninitialized = 1, kUnsupported = 2, kDisabled = 3,
                              kInitializing = 4, kCancelled = 5, kOk = 6, kSetupRequired = 7,
                              kTemporaryFailure = 8, kFailed = 9;
// "Uninitialized" .. "Failed"; "?" for any other value.
std::string_view StateText(ServiceState s);

using ServiceStateSeverity = uint8_t;
inline constexpr ServiceStateSeverity kDefaultSeverity = 0, kInfo = 1, kWarn = 2, kError = 3;
// "info", "warn", "error"; "?" for any other value.
std::string_view SeverityText(ServiceStateSeverity s);
// The severity a state reports with when the caller gives 0.
ServiceStateSeverity DefaultSeverity(ServiceState s);

class Feature {
 public:
  virtual ~Feature() = default;
  // Mirrors every later status of the check-in task into this feature.
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& task) = 0;
  // Reports of Ok use this state instead; state 1 removes the replacement.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               std::string_view extra) = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetState(ServiceState state) = 0;
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
  virtual void SetStateIf(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  virtual void SetStateIfNot(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
};

// Where the list goes; PublisherFor adapts the API client's agents service.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::ApiResult PublishFeatures(
      uint64_t host_id, std::string_view agent,
      const std::vector<api_client::AgentFeature>& features) = 0;
};
std::shared_ptr<ApiClient> PublisherFor(std::shared_ptr<api_client::Client> client);

// What a feature holds, for tests and diagnostics.
struct View {
  ServiceState state = 0;
  ServiceStateSeverity severity = 0;
  std::string extra;
  std::map<std::string, std::string> attributes;
  uint32_t state_starting_ts = 0;
  uint32_t state_last_ts = 0;
  uint32_t total_reports = 0;
};

// The package state: registry, changed flag, clock and publish timing. The agent uses Default().
class Registry {
 public:
  explicit Registry(const rt::Clock& clock = rt::RealClock()) : clock_(clock) {}

  std::shared_ptr<Feature> Register(std::string name, std::string description);
  // The publish loop; returns when `ticks` is closed. `client` may be null (nothing is sent).
  void SendLoop(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
                core::polytick::TickChannel& ticks);

  std::optional<View> Get(std::string_view name) const;
  bool Changed() const;
  const rt::Clock& clock() const { return clock_; }

  // Publish timing, seconds.
  uint32_t period = 15, first_check = 15, retry = 37, debounce = 3;

  class Loop;

 private:
  friend class FeatureImpl;
  friend class Loop;
  struct Entry;
  uint32_t Now() const;

  const rt::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> features_;
  bool changed_ = false;
};

// One publish loop's own state; SendLoop feeds it the ticks.
class Registry::Loop {
 public:
  Loop(Registry& r, std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client);
  void OnTick(uint32_t now);
  uint32_t next() const { return next_; }

 private:
  Registry& r_;
  std::string agent_;
  uint64_t host_;
  std::shared_ptr<ApiClient> client_;
  uint32_t next_;
  bool debounce_armed_ = false;
  std::map<std::string, api_client::AgentFeature> last_;
};

Registry& Default();
std::shared_ptr<Feature> Register(std::string name, std::string description);
void SendLoop(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
              core::polytick::TickChannel& ticks);

// Records with their field names, for the publish log lines.
std::string DescribeFeatures(const std::vector<api_client::AgentFeature>& list);

}  // namespace zr::features
