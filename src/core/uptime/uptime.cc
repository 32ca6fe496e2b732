#include "core/uptime/uptime.h"

#include <mutex>

#include "rt/task.h"

namespace zr::core::uptime {
namespace {

std::atomic<Counter*> g_counter{nullptr};

}  // namespace

Counter::Counter(const rt::Clock& clock) {
  task_ = rt::Go("uptime", [this, &clock](std::stop_token st) {
    auto next = clock.Now() + std::chrono::seconds(1);
    bool first = true;
    while (clock.SleepUntil(next, st)) {
      if (!first) seconds_.fetch_add(1, std::memory_order_relaxed);
      first = false;
      next += std::chrono::seconds(1);
    }
  });
}

Counter::~Counter() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void Start() {
  static std::once_flag once;
  // Lives as long as the process.
  std::call_once(once, [] { g_counter.store(new Counter()); });
}

uint32_t Seconds() {
  Counter* c = g_counter.load(std::memory_order_acquire);
  return c ? c->Seconds() : 1;
}

}  // namespace zr::core::uptime
