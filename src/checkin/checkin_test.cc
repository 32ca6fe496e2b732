/*
 * Exercises the task table, its handles, the check-in schedule and the agent events with a fake
 * clock and a service that records its calls. Tests change the table or feed ticks, then read back
 * what was stored, posted or logged, so timestamps can be compared exactly. Log wording and level
 * are part of the expected behaviour, and the capture is installed before the code that writes the
 * lines. The watchdog case also has to wait for work done off the test's own thread.
 */
#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "checkin/testing/fakes.h"
#include "core/ts/ts.h"
#include "rt/panic.h"

namespace zr::checkin {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using testing::Failure;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::LogCapture;

// 2026-12-17 10:00:17 UTC
constexpr uint32_t kAt100017 = 1797501617;
const rt::Clock::time_point kStart{std::chrono::seconds(kAt100017)};

// What "Exited" becomes depends on the word already stored: none, Started or OK gives ExitedOK,
// Warn gives ExitedWarn, and Error, Unfinished or Timeout leaves plain Exited. A repeated "Exited"
// must keep the earlier result. The last row shows that the table itself accepts a change after
// exit; only the handle refuses one.
TEST(CheckinTest, UpdateMapsExitedByTheStoredStatus) {
  struct Case {
    std::vector<std::string> sequence;
    std::string stored;
  } cases[] = {
      {{"Exited"}, "ExitedOK"},
      {{"Started", "Exited"}, "ExitedOK"},
      {{"Started", "OK", "Exited"}, "ExitedOK"},
      {{"Started", "Warn", "Exited"}, "ExitedWarn"},
      {{"Started", "Error", "Exited"}, "Exited"},
      {{"Started", "Unfinished", "Exited"}, "Exited"},
      {{"Started", "Timeout", "Exited"}, "Exited"},
      {{"Warn", "Exited", "Exited"}, "ExitedWarn"},
      {{"OK", "Exited", "Exited"}, "ExitedOK"},
      {{"Error", "Exited", "Exited"}, "Exited"},
      {{"Exited", "OK"}, "OK"},
  };
  for (const auto& c : cases) {
    rt::FakeClock clock(kStart);
    Table t(clock);
    std::string last;
    // Only the last return value is kept. It must be the mapped word, not the argument, and so
    // agree with Get.
    for (const auto& s : c.sequence) last = t.Update("task", s, "ev");
    EXPECT_EQ(last, c.stored) << ::testing::PrintToString(c.sequence);
    EXPECT_EQ(t.Get("task"), c.stored);
  }
}

TEST(CheckinTest, HandleRecordsAndNotifies) {
  rt::FakeClock clock(kStart);
  Table t(clock);
  auto st = t.Start("GetApiTraffic");
  EXPECT_EQ(st->Name(), "GetApiTraffic");
  EXPECT_EQ(st->Get(), "Started");
  std::vector<std::string> seen;
  // Subscribing after Start means that "Started" is not in the list below.
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Warn("slow");
  EXPECT_EQ(t.Snapshot().tasks.at(0).event, "slow");
  // CondOk stores Error for false and OK for true, so the OK that follows replaces the error.
  st->CondOk(false);
  st->CondOk(true);
  st->Unfinished("creds");
  st->Ok();
  st->Exit();
  EXPECT_THAT(seen, ElementsAre("Warn", "Error", "OK", "Unfinished", "OK", "ExitedOK"));
  EXPECT_EQ(st->Get(), "ExitedOK");

  // The handle panics on a change after Exit, and the check after the catch shows that the refused
  // call left the table entry alone.
  try {
    st->Ok();
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "checkin OK for exited GetApiTraffic");
  }
  EXPECT_EQ(t.Get("GetApiTraffic"), "ExitedOK");
}

TEST(CheckinTest, PanicPassingThroughTheGuardIsRecordedAndKept) {
  rt::FakeClock clock(kStart);
  Table t(clock);
  // Declared outside the try block because the callback holds a reference to it and the guard
  // still calls back during unwinding.
  std::vector<std::string> seen;
  try {
    auto st = t.Start("SampleMetrics");
    st->Subscribe([&](const std::string& s) { seen.push_back(s); });
    ExitGuard guard(st);
    st->Ok();
    rt::Panicf("boom %d", 7);
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "boom 7");
  }
  // The guard stores Error before Exited. Without that step the exit would find OK in the table
  // and be recorded as ExitedOK, hiding the panic.
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(t.Get("SampleMetrics"), "Exited");

  // Without a panic the guard ends the task as ok.
  {
    auto st = t.Start("SampleStats");
    ExitGuard guard(st);
    st->Ok();
  }
  EXPECT_EQ(t.Get("SampleStats"), "ExitedOK");
}

TEST(CheckinTest, ShaIsTheLastWordOfTheBuild) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // The result is taken after the last blank, so any number of words may come before it. The other
  // inputs give "": no blank at all, a blank only at the start, no text, and nothing after the
  // last blank.
  EXPECT_EQ(ShaOf("zi-roraz-idaru 1.8.283 2026-12-17 " + rev), rev);
  EXPECT_EQ(ShaOf("single"), "");
  EXPECT_EQ(ShaOf(" leading"), "");
  EXPECT_EQ(ShaOf(""), "");
  EXPECT_EQ(ShaOf("ends with blank "), "");
}

TEST(CheckinTest, SendPostsTheTableAndLogsTheOutcome) {
  auto logs = LogCapture::Install();
  rt::FakeClock clock(kStart);
  Table t(clock);
  auto svc = std::make_shared<FakeService>();
  t.Setup("zi-roraz-idaru", "1.8.283", "zi-roraz-idaru 1.8.283 abc123", svc);

  // Three sends cover the three outcomes in turn: the fake's default 200, a 204 answer, and an
  // error without a response.
  t.Send(42);  // empty table
  clock.Advance(std::chrono::seconds(5));
  t.Update("Pcap", "OK");
  t.Update("SendDigestsToAPI", "Warn", "slow service");
  svc->SetCheckinAnswer(Answer(204, "204 No Content"));
  t.Send(42);
  svc->SetCheckinAnswer(Failure("connection refused"));
  t.Send(42);

  auto calls = svc->Checkins();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].host, 42u);
  EXPECT_EQ(calls[0].agent, "zi-roraz-idaru");
  EXPECT_EQ(calls[0].status.pid, ::getpid());
  EXPECT_EQ(calls[0].status.version, "1.8.283");
  EXPECT_EQ(calls[0].status.sha, "abc123");
  EXPECT_EQ(calls[0].status.started, kAt100017);
  EXPECT_EQ(calls[0].status.ts, kAt100017);
  EXPECT_TRUE(calls[0].status.tasks.empty());
  // The start time stays fixed while ts follows the clock, here five seconds later.
  EXPECT_EQ(calls[1].status.started, kAt100017);
  EXPECT_EQ(calls[1].status.ts, kAt100017 + 5);
  ASSERT_EQ(calls[1].status.tasks.size(), 2u);
  // Names are gathered in a set so that the check does not depend on the order of the posted
  // tasks.
  std::set<std::string> names;
  for (const auto& task : calls[1].status.tasks) {
    names.insert(task.name);
    EXPECT_EQ(task.ts, kAt100017 + 5);
    if (task.name == "SendDigestsToAPI") {
      EXPECT_EQ(task.status, "Warn");
      EXPECT_EQ(task.event, "slow service");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"Pcap", "SendDigestsToAPI"}));
  // The stored record keeps no task list of its own.
  EXPECT_EQ(t.Snapshot().tasks.size(), 2u);

  // Only the 200 counts as OK. The 204 is logged as a failed check-in at INFO, while the transport
  // error is logged at WARN. The colon in the last pattern keeps it from matching the status line
  // as well.
  EXPECT_EQ(logs->Matching("checkin OK").size(), 1u);
  auto failed = logs->Matching("checkin failed with http status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("[INFO]"));
  EXPECT_THAT(failed[0], HasSubstr("checkin failed with http status 204 204 No Content"));
  auto warn = logs->Matching("checkin failed: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
  EXPECT_THAT(warn[0], HasSubstr("checkin failed: connection refused"));
}

// Every second for five minutes from 10:00:17: the first tick checks in at once, then exactly one
// check-in in each later minute, at the second the seed selects for that minute.
TEST(CheckinTest, ScheduleOncePerMinuteAtAStableOffset) {
  for (uint32_t seed : {ScheduleSeed("token", 42), ScheduleSeed("other-token", 42), 0u}) {
    Schedule s(seed);
    std::vector<uint32_t> sent;
    // The loop covers 10:00:17 to 10:05:16. One send at once and one in each minute from 10:01 to
    // 10:04 make five, which holds for seeds whose second in the 10:05 minute comes after 16.
    for (uint32_t now = kAt100017; now < kAt100017 + 300; now++) {
      if (!s.Due(now)) continue;
      sent.push_back(now);
      s.Sent(now);
    }
    ASSERT_EQ(sent.size(), 5u) << seed;
    EXPECT_EQ(sent[0], kAt100017);
    for (size_t i = 1; i < sent.size(); i++) {
      // Taking off 17 gives 10:00:00, so i = 1 stands for 10:01:00 and i = 4 for 10:04:00.
      uint32_t minute = kAt100017 - 17 + 60 * static_cast<uint32_t>(i);
      EXPECT_EQ(sent[i], core::ts::RandomlyWithinNext(minute, 60, seed)) << i;
      // The subtraction is unsigned, so a send before its minute would wrap to a huge value and
      // fail here too.
      EXPECT_LT(sent[i] - minute, 60u);
    }
  }
  // Different agents get different seconds.
  EXPECT_NE(ScheduleSeed("token", 42), ScheduleSeed("token", 43));
}

// A check-in finished exactly at 10:01:00 must put the next one between 10:02:00 and 10:02:59.
// Treating 10:01:00 as the coming minute would allow a second send within it.
TEST(CheckinTest, CheckinAtAWholeMinuteIsNotRepeatedInThatMinute) {
  Schedule s(ScheduleSeed("token", 42));
  const uint32_t minute = kAt100017 - 17 + 60;
  s.Sent(minute);
  EXPECT_GE(s.next(), minute + 60);
  EXPECT_LT(s.next(), minute + 120);
}

TEST(CheckinTest, SendLoopAnswersTheFirstTickAndEndsWhenClosed) {
  rt::FakeClock clock(kStart);
  Table t(clock);
  auto svc = std::make_shared<FakeService>();
  t.Setup("agent", "1.0.0", "", svc);
  // Ten slots hold all five ticks before anything reads them. Closing the channel first lets
  // SendLoop run on this thread: it works through the queued ticks and then returns.
  core::polytick::TickChannel ticks(10);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(ticks.Send(kStart + std::chrono::seconds(i)));
  ticks.Close();
  t.SendLoop("token", 7, ticks);
  // The first tick is due at once. The other four, up to 10:00:21, fall before the next send,
  // which is at 10:01:00 or later.
  ASSERT_EQ(svc->Checkins().size(), 1u);
  EXPECT_EQ(svc->Checkins()[0].status.ts, kAt100017);
}

TEST(CheckinTest, StartupAndShutdownEvents) {
  auto logs = LogCapture::Install();
  rt::FakeClock clock(kStart);
  FakeService svc;
  SendStartupEvent(svc, 42, "zi-roraz-idaru", "1.8.283", clock);
  SendShutdownEvent(svc, 42, "zi-roraz-idaru 1.8.283 stopped: signal received (terminated)", clock);
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "Agent Startup");
  EXPECT_EQ(events[0].message, "zi-roraz-idaru starting version 1.8.283");
  EXPECT_EQ(events[1].type, "Agent Shutdown");
  EXPECT_EQ(events[1].message, "zi-roraz-idaru 1.8.283 stopped: signal received (terminated)");
  for (const auto& e : events) {
    EXPECT_EQ(e.start, kAt100017);
    EXPECT_EQ(e.host, 42u);
    EXPECT_EQ(e.level, "info");
    EXPECT_THAT(e.uuid, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_NE(events[0].uuid, events[1].uuid);
  EXPECT_EQ(logs->Matching("sent agent startup event to API").size(), 1u);
  EXPECT_EQ(logs->Matching("sending shutdown event").size(), 1u);

  // In the second round the service fails both events. The start-up line ends without the error
  // text, whereas the shutdown line carries it after the colon.
  svc.SetEventHook(
      [] { return Failure("HTTP Status Code: 500 Internal Server Error [sending 90 bytes]"); });
  SendStartupEvent(svc, 42, "a", "1", clock);
  SendShutdownEvent(svc, 42, "m", clock);
  auto startup_failed = logs->Matching("could not send agent startup event to API");
  ASSERT_EQ(startup_failed.size(), 1u);
  EXPECT_THAT(startup_failed[0], ::testing::EndsWith("could not send agent startup event to API"));
  auto shutdown_failed = logs->Matching("could not send shutdown event:");
  ASSERT_EQ(shutdown_failed.size(), 1u);
  EXPECT_THAT(
      shutdown_failed[0],
      HasSubstr("could not send shutdown event: HTTP Status Code: 500 Internal Server Error"));
}

TEST(CheckinTest, WatchdogMarksASilentTask) {
  auto logs = LogCapture::Install();
  rt::FakeClock clock(kStart);
  Table t(clock);
  auto st = t.StartWithTimeout("watched", std::chrono::seconds(10));
  // The callback also runs from the watchdog, so the list needs its own lock.
  std::mutex mu;
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) {
    std::lock_guard g(mu);
    seen.push_back(s);
  });
  // The watchdog must be waiting on the fake clock before time moves; otherwise the ten seconds
  // could pass before its wait begins.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  // The watchdog records the word, then writes its warning.
  for (int i = 0; i < 5000 && logs->Matching("checkin timeout for watched").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.Get("watched"), "Timeout");
  EXPECT_EQ(logs->Matching("checkin timeout for watched").size(), 1u);
  // Timeout does not end the task: the handle still accepts OK, and the exit is then mapped from
  // that OK.
  st->Ok();
  EXPECT_EQ(t.Get("watched"), "OK");
  st->Exit();
  EXPECT_EQ(t.Get("watched"), "ExitedOK");
  std::lock_guard g(mu);
  EXPECT_THAT(seen, ElementsAre("Timeout", "OK", "ExitedOK"));
  // The watchdog sees the exit at its next wake-up and ends before the clock goes away.
  clock.Advance(std::chrono::seconds(10));
  for (int i = 0; i < 5000 && clock.Waiters() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock.Waiters(), 0);
}

}  // namespace
}  // namespace zr::checkin
