/*
 * Blocked signals become queue entries: a detached task waits in sigwait, and the calling task
 * runs the handler on what it receives. The handler is thus ordinary code, free of the limits of
 * an asynchronous signal handler. `mu` guards the `queue` pointer, which is set once and never
 * cleared.
 */
#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::core::signals {
namespace {

std::mutex mu;
std::shared_ptr<rt::Channel<int>> queue;  // absent until installed

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HandleStandardSignals(const Handler& handler) {
  std::shared_ptr<rt::Channel<int>> q;
  {
    std::lock_guard g(mu);
    if (queue) rt::Panicf("HandleStandardSignals called twice");
    queue = std::make_shared<rt::Channel<int>>(1);
    // The loops use this copy without the lock; held across Recv, it would block SelfInterrupt.
    q = queue;
  }
  // The waiter inherits this mask; with the signals blocked everywhere, sigwait alone takes them.
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rt::Go("signals.wait", [q, set] {
    for (;;) {
      int sig = 0;
      // Not waiting on a full queue keeps the waiter ready for the next signal while a handler
      // runs.
      if (sigwait(&set, &sig) == 0) q->TrySend(sig);
    }
  }).detach();
  for (;;) {
    auto sig = q->Recv();
    if (sig) handler(*sig);
  }
}

bool SelfInterrupt() {
  std::lock_guard g(mu);
  return queue && queue->TrySend(SIGINT) == rt::SendStatus::kOk;
}

std::string SignalText(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return rt::Sprintf("signal %d", signal);
  }
}

}  // namespace zr::core::signals
