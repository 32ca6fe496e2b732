/*
 * Calls the task in a loop on the caller's thread, counting each exception as a panic and feeding
 * a moving average of the panic rate. A normal return ends the loop; a rate that stays over the
 * limit past the grace time ends the process.
 */
#include "robustly/robustly.h"

#include <cxxabi.h>

#include <exception>

#include "ewma/ewma.h"
#include "log/log.h"
#include "rt/panic.h"
#include "rt/stack.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::robustly {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

RunOptions Resolve(std::optional<RunOptions> given) {
  if (!given) return RunOptions{.RateLimit = 1, .Timeout = std::chrono::seconds(1)};
  RunOptions o = std::move(*given);
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == nanoseconds::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = [](const std::string& s) { log::Println(s); };
  return o;
}

}  // namespace

int Run(const std::function<void()>& task, std::optional<RunOptions> options,
        const rt::Clock& clock) {
  const RunOptions o = Resolve(std::move(options));
  auto rate = ewma::NewMovingAverage(duration<double>(o.Timeout).count());
  int panics = 0;
  auto last = clock.Now();
  auto went_over = last;
  bool below_limit = true;
  bool within_grace = true;
  for (;;) {
    rt::PanicInfo info;
    try {
      task();
      return panics;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation is not a panic
    } catch (...) {
      info = rt::DescribeException(std::current_exception());
    }
    panics++;
    auto now = clock.Now();
    double s = duration<double>(now - last).count();
    // Two panics at the same clock reading give no interval to divide by, so the average stays as
    // it was.
    if (s > 0) {
      rate->Add(1 / s);
      if (rate->Value() > o.RateLimit) {
        // The grace time starts at the first panic over the limit and is forgotten once the
        // average falls back. With Timeout 5 s, a panic 4.9 s later is absorbed and one 5.01 s
        // later is fatal.
        if (below_limit) went_over = now;
        within_grace = now < went_over + o.Timeout;
        below_limit = false;
      } else {
        below_limit = true;
      }
    }
    // Taken before the retry delay, so the delay lengthens the next interval and lowers the
    // measured rate.
    last = now;
    if (!below_limit && !within_grace) {
      rt::DieOfPanic(rt::Sprintf("giving up after %d errors at %.2f/sec since %s", panics,
                                 rate->Value(), rt::FormatTime(went_over)),
                     rt::CurrentStack());
    }
    if (o.PrintStack && o.Logger) {
      o.Logger(rt::Sprintf("[robustly] %v\n%s", info.value, info.stack));
    }
    if (o.RetryDelay > nanoseconds::zero()) clock.SleepFor(o.RetryDelay);
  }
}

}  // namespace zr::robustly
