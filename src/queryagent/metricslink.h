// The link to the sibling metrics agent on this host: this agent dials the socket
// "<run-dir>/<metrics-agent-name>_<host-id>/ipc" and runs two link functions on every connection:
// collectServerVars reads the records the metrics agent streams here, forwardSamples writes every
// query sample of the samples queue there. Each direction is one link stream, new on every
// connection (so the descriptions go out again after a reconnect). No handshake, no
// acknowledgement: a sample whose write fails is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api-client/client.h"
#include "common/gob/gob.h"
#include "common/link/link.h"
#include "common/link/records.h"
#include "rt/channel.h"

namespace zr::queryagent {

using SampleQueue = rt::Channel<api_client::QuerySample>;
using MetricStateQueue = rt::Channel<common::link::MetricAgentData>;

// The query sample's form on the link stream, and back (the back way serves the tests' metrics
// agent).
common::gob::TypeRef QuerySampleRecord();
common::gob::Value ToValue(const api_client::QuerySample& s);
api_client::QuerySample QuerySampleFrom(const common::gob::Value& v);

// "<run_dir>/<metrics_agent_name>_<host_id>/ipc", cleaned as a file path.
std::string MetricsSocketPath(const std::string& run_dir, const std::string& metrics_agent_name,
                              uint64_t host_id);

// Where the link task leaves the link's exit request for the run loop's shutdown.
class LinkExitRequest {
 public:
  void Set(std::shared_ptr<rt::Channel<bool>> ch) {
    std::lock_guard g(mu_);
    ch_ = std::move(ch);
  }
  std::shared_ptr<rt::Channel<bool>> Get() const {
    std::lock_guard g(mu_);
    return ch_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<rt::Channel<bool>> ch_;
};

struct MetricsLinkEnv {
  std::string metrics_agent_name;
  // Dial pacing, clock and the status observer of the link.
  common::link::Options link;
  // Starts the link's body; the robust task runner with its default options when empty.
  common::link::Runner runner;
};

// The link functions, one connection each.
common::link::CommFuncExitcode collectServerVars(const std::shared_ptr<common::link::Conn>& conn,
                                                 common::link::MulticloseChan& restart,
                                                 MetricStateQueue* metricState);
common::link::CommFuncExitcode forwardSamples(const std::shared_ptr<common::link::Conn>& conn,
                                              common::link::MulticloseChan& restart,
                                              SampleQueue& samples);

// Runs the link until it ends (the samples queue closed, or the exit request it stores in
// `exitRequest` closed), then sends one value on quitSendSamples. `samples` absent (sampling
// disabled): only collectServerVars runs. `metricState` absent: records are read and dropped.
void ConnectToMetrics(std::shared_ptr<SampleQueue> samples,
                      std::shared_ptr<rt::Channel<bool>> quitSendSamples, const std::string& runDir,
                      uint64_t hostId, std::shared_ptr<MetricStateQueue> metricState,
                      LinkExitRequest& exitRequest, const MetricsLinkEnv& env);

}  // namespace zr::queryagent
