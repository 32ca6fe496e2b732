#include "proto/tcp/sniffer/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "proto/tcp/sniffer/test_util.h"

namespace zr::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Harness;
using testutil::PacketSpec;

// A watchdog on a fake clock whose minutes the test steps through, with what it did recorded.
class Watched {
 public:
  // sig(check): the bindings signature of a check (0: the one at start).
  Watched(std::function<std::string(int)> sig, bool withInactivity)
      : start_(clock_.Now()), sig_(std::move(sig)) {
    WatchdogEnv env;
    env.clock = &clock_;
    env.exit = [this](int code) {
      std::lock_guard g(mu_);
      exits_.push_back({code, clock_.Now() - start_});
    };
    env.bindings = [this] {
      std::string s = sig_(checks_.load());
      checks_++;
      return s;
    };
    env.nuke = [this] { nukes_++; };
    PcapState st;
    st.Ok = [this] { Record("Ok"); };
    st.Error = [this](const std::string& t) { Record("Error(" + t + ")"); };
    std::function<void()> idle;
    if (withInactivity) idle = [this] { Record("onInactivity"); };
    task_ = std::jthread([this, env, st, idle](std::stop_token stop) mutable {
      env.stop = stop;
      Watchdog({"any"}, "db:6379", false, quit_, st, idle, env);
    });
    EXPECT_TRUE(Eventually([&] { return checks_ == 1 && clock_.Waiters() >= 1; }));
  }
  ~Watched() {
    task_.request_stop();
    task_.join();
    // The forced-exit timer leaves the clock once asked to stop.
    EXPECT_TRUE(Eventually([&] { return clock_.Waiters() == 0; }));
  }

  // One minute passes and the watchdog's check of it is done.
  void Minute() {
    const int want = checks_ + 1;
    clock_.Advance(kWatchdogPeriod);
    ASSERT_TRUE(Eventually([&] { return checks_ == want && clock_.Waiters() >= 1; }));
  }
  // The forced exit is armed: its timer waits on the clock, with the watchdog (after quit) or
  // without it (it waits for quit then).
  bool Armed(int waiters) {
    return Eventually([&] { return clock_.Waiters() >= waiters; });
  }
  void Advance(std::chrono::seconds d) {
    clock_.Advance(d);
    std::this_thread::sleep_for(20ms);
  }
  std::string Calls() {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& c : calls_) out += (out.empty() ? "" : " ") + c;
    return out;
  }
  std::vector<std::pair<int, rt::Clock::duration>> Exits() {
    std::lock_guard g(mu_);
    return exits_;
  }
  int Nukes() { return nukes_; }
  rt::Channel<int>& quit() { return quit_; }

 private:
  void Record(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }
  rt::FakeClock clock_;
  const rt::Clock::time_point start_;
  std::function<std::string(int)> sig_;
  rt::Channel<int> quit_{1};
  std::atomic<int> checks_{0};
  std::atomic<int> nukes_{0};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<int, rt::Clock::duration>> exits_;
  std::jthread task_;
};

// Each way to a restart: the warning, the capture loops broken, and the process ending with
// status 0 exactly 20 s after the deciding check, never earlier.
TEST(WatchdogTest, RestartsWhenTheWorldNoLongerMatches) {
  auto log = testutil::Capture();
  struct Case {
    const char* name;
    std::function<std::string(int)> sig;
    bool withInactivity;
    int minutes;  // the check that decides
    std::string warning;
    std::string calls;
  };
  const std::string errors = [] {
    std::string s = "Error()";
    for (int i = 2; i < 61; i++) s += " Error()";
    return s;
  }();
  const Case cases[] = {
      {"changed", [](int c) { return c < 3 ? "any-10.0.0.5:6379-" : "any-10.0.0.6:6379-"; },
       false, 3,
       "Bindings ([any]/db:6379/false) changed from {any-10.0.0.5:6379-} to "
       "{any-10.0.0.6:6379-}",
       ""},
      {"unresolvable after a success",
       [](int c) { return c < 2 ? "any-10.0.0.5:6379-" : ""; }, false, 1 + 15,
       "Bindings ([any]/db:6379/false) changed from {any-10.0.0.5:6379-} to {unresolvable}", ""},
      {"never resolved", [](int) { return ""; }, false, 15, "Could not resolve bindings", ""},
      // A first success later is what the later checks compare with.
      {"resolved late, then changed",
       [](int c) { return c < 10 ? "" : c < 12 ? "any-10.0.0.5:6379-" : "any-[::1]:6379-"; },
       false, 12, "changed from {any-10.0.0.5:6379-} to {any-[::1]:6379-}", ""},
      // The first idle minute leaves the state alone, every further one sets it to error.
      {"idle", [](int) { return "any-10.0.0.5:6379-"; }, true, 61,
       "No sniffer activity in 61 minutes, forcing agent exit", errors + " onInactivity"},
      // Both at once: the idle message wins and the callback runs.
      {"idle while the bindings change",
       [](int c) { return c < 61 ? "any-10.0.0.5:6379-" : "any-10.0.0.6:6379-"; }, true, 61,
       "No sniffer activity in 61 minutes", errors + " onInactivity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    // Nothing left over from an earlier capture in this binary.
    (void)ResetResponsesSeen();
    (void)ResetRequestsSeen();
    Watched w(c.sig, c.withInactivity);
    for (int m = 1; m < c.minutes; m++) w.Minute();
    EXPECT_FALSE(log->Has("[WARN]")) << "a warning before the deciding check";
    EXPECT_EQ(w.Nukes(), 0);
    w.Minute();
    EXPECT_TRUE(log->Has(c.warning));
    EXPECT_TRUE(Eventually([&] { return w.Nukes() == 1; }));
    EXPECT_EQ(w.Calls(), c.calls);
    ASSERT_TRUE(w.Armed(1));
    w.Advance(19s);
    EXPECT_TRUE(w.Exits().empty());
    w.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return w.Exits().size() == 1; }));
    EXPECT_EQ(w.Exits()[0].first, 0);
    EXPECT_EQ(w.Exits()[0].second, std::chrono::seconds(60 * c.minutes + 20));
    // No further check after the decision.
    w.Advance(60s);
    EXPECT_EQ(w.Exits().size(), 1u);
  }
}

// The state follows the traffic the capture sees: requests in one minute and their responses in
// the next make the first minute idle and the second active (the request flag survives).
TEST(WatchdogTest, PcapStateFollowsRequestsAndResponses) {
  (void)ResetResponsesSeen();
  (void)ResetRequestsSeen();
  Harness h;
  h.Start();
  uint16_t port = 41000;
  auto request = [&] {
    PacketSpec p;
    p.clientPort = port++;
    p.seq = 100;
    p.data = "PING\n";
    h.Feed(p);
  };
  auto response = [&] {
    PacketSpec p;
    p.fromClient = false;
    p.clientPort = port - 1;
    p.seq = 900;
    p.ack = 105;
    p.data = "PONG\n";
    h.Feed(p);
  };
  Watched w([](int) { return "any-10.0.0.2:6379-"; }, true);
  request();
  response();
  w.Minute();  // both: Ok
  request();
  w.Minute();  // requests only: idle, first idle minute leaves the state
  response();
  w.Minute();  // the response comes, the request flag survived: Ok
  w.Minute();  // nothing: idle
  w.Minute();  // nothing again: Error
  request();
  response();
  w.Minute();  // Ok
  EXPECT_EQ(w.Calls(), "Ok Ok Error() Ok");
  EXPECT_TRUE(w.Exits().empty());
}

// Without an inactivity callback the traffic is not looked at: no state, no idle restart.
TEST(WatchdogTest, WithoutInactivityCallbackTheStateIsUntouched) {
  Watched w([](int) { return "any-10.0.0.2:6379-"; }, false);
  for (int m = 0; m < 70; m++) w.Minute();
  EXPECT_EQ(w.Calls(), "");
  EXPECT_EQ(w.Nukes(), 0);
  EXPECT_TRUE(w.Exits().empty());
}

// The run loop closes quit at shutdown: the capture loops are broken and the process ends 10 s
// later unless it ended earlier; a value on quit does the same.
TEST(WatchdogTest, QuitBreaksTheLoopsAndExitsTenSecondsLater) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "a value");
    Watched w([](int) { return "any-10.0.0.2:6379-"; }, true);
    w.Minute();
    if (close) {
      w.quit().Close();
    } else {
      ASSERT_EQ(w.quit().TrySend(1), rt::SendStatus::kOk);
    }
    ASSERT_TRUE(Eventually([&] { return w.Nukes() == 1; }));
    ASSERT_TRUE(w.Armed(2));
    w.Advance(9s);
    EXPECT_TRUE(w.Exits().empty());
    w.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return w.Exits().size() == 1; }));
    EXPECT_EQ(w.Exits()[0].first, 0);
  }
}

// The real forced exit: the process ends with status 0 after the delay, whatever the rest of it
// is doing.
TEST(WatchdogDeathTest, ForcedExitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        rt::Channel<int> quit(1);
        WatchdogEnv env;
        env.bindings = [] { return std::string("any-10.0.0.2:6379-"); };
        env.nuke = [] {};
        std::jthread t([&] { Watchdog({"any"}, "db:6379", false, quit, {}, nullptr, env); });
        quit.Close();
        // The process must be gone before this sleep ends.
        std::this_thread::sleep_for(30s);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
