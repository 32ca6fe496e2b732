#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace zr::robustly {

// Outside the anonymous namespace so that it has a symbol in the stack. The panic is not its last
// instruction: the return address of that call must lie inside the function for the symbol to
// name it.
[[gnu::noinline]] void RobustlyTestPanicSite(int n) {
  if (n > 0) rt::Panicf("boom %d", n);
}

namespace {

using namespace std::chrono_literals;

// The agent's wrapper: WARN lines with the stack, robust-rate 1, robust-timeout 5 s.
RunOptions AgentOptions() {
  return RunOptions{
      .RateLimit = 1, .Timeout = 5s, .PrintStack = true, .Logger = [](const std::string& s) {
        log::Warnln(s);
      }};
}

class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A task that panics at the given clock offsets (advancing the fake clock to each before
// panicking) and then returns.
std::function<void()> PanicAt(rt::FakeClock& clock, std::vector<std::chrono::milliseconds> gaps) {
  auto i = std::make_shared<size_t>(0);
  return [&clock, gaps, i] {
    if (*i == gaps.size()) return;
    clock.Advance(gaps[(*i)++]);
    RobustlyTestPanicSite(int(*i));
  };
}

TEST(RobustlyTest, CountsAbsorbedPanicsUntilTheTaskReturns) {
  EXPECT_EQ(robustly::Run([] {}), 0);
  EXPECT_EQ(robustly::Run([] {}, AgentOptions()), 0);

  // Any exception counts; slow panics never make the runner give up.
  rt::FakeClock clock;
  int calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  clock.Advance(2s);
                  if (++calls == 1) throw std::runtime_error("not a Panic");
                  if (calls <= 30) rt::Panicf("slow");
                },
                RunOptions{.Logger = [](const std::string&) {}}, clock),
            30);

  // Ten quick panics fall in the average's warm-up: all absorbed.
  rt::FakeClock quick;
  EXPECT_EQ(robustly::Run(PanicAt(quick, std::vector(10, 10ms)),
                          RunOptions{.Timeout = 5s, .Logger = [](auto&) {}}, quick),
            10);
}

TEST(RobustlyDeathTest, GivesUpWhenTheRateStaysHighPastTheTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Agent defaults: the 11th quick panic starts the grace time, a panic 5 s later ends it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        rt::FakeClock clock;
        auto gaps = std::vector(11, 10ms);
        gaps.push_back(5010ms);
        (void)robustly::Run(PanicAt(clock, gaps), AgentOptions(), clock);
      },
      testing::ExitedWithCode(2),
      // The message, the panicking task's stack, then the stacks of all tasks.
      "panic: giving up after 12 errors at [0-9]+\\.[0-9]{2}/sec since "
      "20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9:.]+ [-+][0-9]{4} .*robustly.*task [0-9]+ \\(current\\):");
  // Within the grace time it goes on: the same run with a shorter last gap returns.
  {
    log::SetLevel(log::DISABLED);
    rt::FakeClock clock;
    auto gaps = std::vector(11, 10ms);
    gaps.push_back(4900ms);
    EXPECT_EQ(robustly::Run(PanicAt(clock, gaps), AgentOptions(), clock), 12);
    log::SetLevel(log::INFO);
  }
  // A timeout of exactly 30 s uses an average seeded by the first panic: no warm-up.
  EXPECT_EXIT(
      {
        rt::FakeClock clock;
        (void)robustly::Run(PanicAt(clock, {10ms, 30s}),
                            RunOptions{.RateLimit = 1, .Timeout = 30s, .Logger = [](auto&) {}},
                            clock);
      },
      testing::ExitedWithCode(2), "giving up after 2 errors at 93\\.[0-9]{2}/sec");
}

TEST(RobustlyTest, EachPanicIsOneLoggerLineWithItsStack) {
  auto lines = std::make_shared<Lines>();
  log::UseSink(lines);
  log::baseLogger().SetDateTime(false);
  rt::FakeClock clock;
  EXPECT_EQ(robustly::Run(PanicAt(clock, {3s, 3s}), AgentOptions(), clock), 2);
  // Options without a logger report through Println.
  EXPECT_EQ(robustly::Run(PanicAt(clock, {3s}), RunOptions{.PrintStack = true}, clock), 1);
  // Without PrintStack nothing is written.
  EXPECT_EQ(robustly::Run(PanicAt(clock, {3s}), RunOptions{}, clock), 1);
  log::baseLogger().SetDateTime(true);
  ASSERT_EQ(lines->lines.size(), 3u);
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(lines->lines[0].rfind("[WARN] pid[" + pid + "] [robustly] boom 1\n\t", 0), 0u)
      << lines->lines[0];
#ifndef ZR_SANITIZER  // the sanitizer build leaves the test's own frames unnamed
  EXPECT_NE(lines->lines[0].find("RobustlyTestPanicSite"), std::string::npos)
      << "stack of the panicking task";
#endif
  EXPECT_EQ(lines->lines[1].rfind("[WARN] pid[" + pid + "] [robustly] boom 2\n", 0), 0u);
  EXPECT_EQ(lines->lines[2].rfind("[INFO] pid[" + pid + "] [robustly] boom 1\n", 0), 0u);
}

TEST(RobustlyTest, RetryDelayWaitsOnTheClock) {
  rt::FakeClock clock;
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};
  auto t = rt::Go("runner", [&] {
    result = robustly::Run(
        [&] {
          if (++calls == 1) rt::Panicf("once");
        },
        RunOptions{.RetryDelay = 7s, .Logger = [](auto&) {}}, clock);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(6s);
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace zr::robustly
