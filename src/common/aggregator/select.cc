/*
 * Probes the configured addresses in order and hands the sample channel to the binary or text
 * sender on the first one that answers. Control stays in that sender until it returns, and the
 * task's exit action runs after it. If no address works, the fatal path is taken instead.
 */
#include "common/aggregator/select.h"

#include <optional>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace zr::common::aggregator {

namespace agg = core::aggregator;

namespace {

struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// One probe: a client for the address and an empty write, which on a unix socket connects.
Status Probe(const std::string& uri) {
  auto c = agg::NewClient("auto", uri);
  if (!c) return Err(c.error());
  // The write result is kept across Close, so the client is closed whether or not the write
  // worked.
  auto r = (*c)->Write("");
  (void)(*c)->Close();
  if (!r) return Err(r.error());
  return Ok();
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binary_proto,
                      std::string_view agent_name, agg::SampleChannel& stats,
                      agg::DoneChannel* done, const SelectEnv& env) {
  OnExit on_exit;
  if (env.start_task) on_exit.fn = env.start_task(kTaskName);
  const rt::Clock& clock = *env.clock;
  const auto start = clock.Now();

  for (const std::string& uri : uris) {
    if (!binary_proto && !uri.empty() && uri.front() == '/') {
      // The text sender writes datagrams only; a unix socket here would fail every restart.
      log::Printf(
          "Ignoring aggregator URI %s: the text protocol (aggr-bin-proto false) is not sent over a "
          "unix socket",
          uri);
      continue;
    }
    Error last;
    for (;;) {
      Status probe = Probe(uri);
      if (probe) {
        log::Printf("Using aggregator URI %s", uri);
        agg::SenderEnv senv = env.sender;
        if (senv.logger == nullptr) senv.logger = agg::BaseLogger();
        if (binary_proto) {
          agg::SendBinaryToAggregator(stats, done, uri, agent_name, senv);
        } else {
          agg::SendToAggregator(stats, done, uri, agent_name, senv);
        }
        return;
      }
      last = probe.error();
      // An unsupported address is dropped without a retry, which leaves the budget to the others.
      if (last.Is(ErrorKind::kUnsupported)) break;
      // Time counts from one start for all addresses and is checked after a probe, so a late
      // address is still tried once. If probes fail instantly, the first address is tried from 0
      // to 4.2 s in 0.3 s steps, and the next gets one probe.
      if (clock.Now() - start >= kProbeBudget) break;
      clock.SleepFor(kProbeRetry);
    }
    log::Printf("Ignoring aggregator URI %s: %v", uri, last.Text());
  }
  if (env.fatal) {
    env.fatal("No valid aggregator URIs");
    return;
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace zr::common::aggregator
