// One clock for all periodic work. Every periodic task subscribes under its own name and takes
// its ticks from a one-slot queue of its own; a tick it has not taken when the next one comes is
// replaced and counted as dropped, so a slow task never holds up the clock or the other tasks.
//
//   auto ticker = polytick::New(1s, 1s);           // aligned to whole seconds
//   auto sub = ticker->Subscribe("metrics");
//   while (auto t = sub->C().Recv()) { ... }        // nullopt once the ticker stops
//   sub->Unsubscribe();
//   ...
//   ticker->Stop(); ticker->FinishCh().Recv();      // returns when every subscriber has left
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::core::polytick {

using TimePoint = rt::Clock::time_point;
using TickChannel = rt::Channel<TimePoint>;
// Closed once; a receive returns nullopt from then on.
using Signal = rt::Channel<std::monostate>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started (only started subscribers get ticks) and returns its queue.
  virtual TickChannel& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue without leaving the ticker.
  virtual void Nuke() = 0;
  // 1..99: close the queue when fewer than 100-pct percent of recent deliveries went through
  // without a drop; any other value turns the rule off.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // Deliver one tick in every `period` ticks, the first after `offset` ticks; period < 1 stops
  // deliveries.
  virtual void SetPeriod(int64_t period, int64_t offset) = 0;
  // Leaves the ticker and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped over all subscribers.
  virtual int64_t Dropped() const = 0;
  // Drop count per current subscription, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
  // A subscription whose queue is closed from the start: it only marks a running task.
  virtual std::shared_ptr<Subscriber> DrySubscribe(std::string name) = 0;
  // Closed when the ticker is stopped and no subscription is left.
  virtual Signal& FinishCh() = 0;
  virtual bool IsSubscribed(std::string_view name) const = 0;
  virtual void Stop() = 0;
  virtual Signal& StopCh() = 0;
  virtual bool Stopped() const = 0;
  // A new subscription; one of the same name is closed and replaced (its drop count carries
  // over). After Stop the queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(std::string name) = 0;
  // Stops the ticker when `st` is asked to stop; returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(std::stop_token st) = 0;
};

// Starts a ticker. With offset >= 0 the first tick comes at the next instant whose remainder
// modulo the period equals the offset (offset == period: the next whole multiple, never "now"),
// and then one per period; with a negative offset the first comes one period after the start.
// Each tick carries the clock's time at wake-up, never earlier than its instant. `clock` must
// outlive the ticker.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            const rt::Clock& clock = rt::RealClock());

}  // namespace zr::core::polytick
