/*
 * Turns a termination signal into a bounded shutdown. HandleSignal starts detached tasks for the
 * event and the optional clean-up, collects their results over channels until one common deadline,
 * and builds the exit line from what arrived. The clean-up task shares a Progress with the waiting
 * thread, which reads it only after a timeout. The installed callback runs HandleSignal first and
 * ends the process after it.
 */
#include "signals/signals.h"

#include <variant>
#include <vector>

#include "core/signals/signals.h"
#include "log/log.h"
#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::signals {
namespace {

enum CleanupOutcome { kClean, kDirty, kPanicked };

}  // namespace

std::string HandleSignal(int signal, const Params& p) {
  const rt::Clock& clock = p.clock ? *p.clock : rt::RealClock();
  // Fixed once for both tasks: if the event takes 4000 ms, the clean-up has 1500 ms of the 5500
  // left.
  const auto deadline = clock.Now() + kExitWait;
  const std::string sig_text = core::signals::SignalText(signal);

  // The tasks may outlive this call (a hung service); they own what they use.
  auto event_done = std::make_shared<rt::Channel<bool>>(1);
  rt::Go("signals.event", [event_done, service = p.service, host = p.host_id,
                           msg = rt::Sprintf("%s %s stopped: signal received (%s)", p.name,
                                             p.version, sig_text)] {
    // Without a service the value is still sent, or the loop below would wait until the deadline.
    if (service) checkin::SendShutdownEvent(*service, host, msg);
    event_done->Send(true);
  }).detach();

  auto progress = std::make_shared<Progress>();
  auto cleanup_done = std::make_shared<rt::Channel<int>>(1);
  if (p.cleanup) {
    rt::Go("signals.cleanup", [cleanup_done, progress, cleanup = p.cleanup, signal] {
      int outcome;
      // An exception becomes an outcome of its own, so the waiting loop still gets an answer.
      try {
        outcome = cleanup(signal, *progress) ? kClean : kDirty;
      } catch (...) {
        rt::PanicInfo info = rt::DescribeException(std::current_exception());
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", info.value, info.stack);
        outcome = kPanicked;
      }
      cleanup_done->Send(outcome);
    }).detach();
  }

  bool event_finished = false;
  std::optional<int> cleanup_outcome;
  bool waiting_cleanup = static_cast<bool>(p.cleanup);
  while (!event_finished || waiting_cleanup) {
    bool ev = false;
    int outcome = 0;
    std::vector<rt::RecvCase> cases;
    // Maps a position in cases to its source, as finished channels are left out: once the event is
    // done, the clean-up sits at index 0 but which[0] is 1.
    std::vector<int> which;
    if (!event_finished) {
      cases.emplace_back(*event_done, ev);
      which.push_back(0);
    }
    if (waiting_cleanup) {
      cases.emplace_back(*cleanup_done, outcome);
      which.push_back(1);
    }
    rt::SelectResult r = rt::Select(cases, deadline, clock);
    if (r.timeout()) break;
    if (which[r.index] == 0) {
      event_finished = true;
    } else {
      waiting_cleanup = false;
      cleanup_outcome = outcome;
    }
  }

  std::string event_tag = event_finished ? "[event:sent]" : "[event:timeout]";
  std::string extra_tag;
  if (p.cleanup) {
    if (cleanup_outcome) {
      extra_tag = *cleanup_outcome == kClean   ? "[extra:clean]"
                  : *cleanup_outcome == kDirty ? "[extra:dirty]"
                                               : "[extra:panic]";
    } else {
      std::string text;
      // The clean-up may still be running here; a failure to read its progress must not cost the
      // exit line.
      try {
        text = progress->String();
      } catch (...) {
        text = "panic";
      }
      extra_tag = "[extra:timeout:" + text + "]";
    }
  }
  std::string line = rt::Sprintf("%s version %s exiting on %s %s %s", p.name, p.version, sig_text,
                                 event_tag, extra_tag);
  // Passed as an operand, so a percent sign in the progress text is not read as a verb.
  log::Printf("%s", line);
  return line;
}

void HandleStandardSignals(Params params) {
  core::signals::HandleStandardSignals([params = std::move(params)](int signal) {
    HandleSignal(signal, params);
    rt::Exit(0);
  });
}

void HandleStandardSignals(std::shared_ptr<api_client::Client> client, uint64_t host_id,
                           std::string name, std::string version, Cleanup cleanup) {
  Params p;
  p.service = checkin::ClientService(std::move(client));
  p.host_id = host_id;
  p.name = std::move(name);
  p.version = std::move(version);
  p.cleanup = std::move(cleanup);
  HandleStandardSignals(std::move(p));
}

}  // namespace zr::signals
