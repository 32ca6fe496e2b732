// The termination signals (hang-up, interrupt, terminate) as a queue that one handler task
// drains, and a self-interrupt that takes the same road.
//
// The signals must be blocked in every thread (rt::InitProcess does so before the first thread
// starts), so that only the waiter started here takes them.
#pragma once

#include <functional>
#include <string_view>

namespace zr::core::signals {

using Handler = std::function<void(int signal)>;

// Installs the queue (capacity 1: a signal that finds it full is dropped) and then calls
// `handler` with each signal from it, in the calling task, for as long as the process lives.
// A second call panics with "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const Handler& handler);

// Puts SIGINT into the queue without waiting; false when the queue is not installed yet or
// already holds a signal.
bool SelfInterrupt();

// "hangup", "interrupt", "terminated"; "signal N" for any other.
std::string SignalText(int signal);

}  // namespace zr::core::signals
