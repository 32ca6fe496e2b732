/*
 * Drives the registry and its publish loop with a fake clock and hand-made ticks, so the timing is
 * exact and nothing sleeps. Handles report states, Get and Changed show what was stored, and a
 * recording publisher shows what the loop would send. The clock sets the report times, while the
 * argument of OnTick decides when a check is due, so a test may move one without the other.
 */
#include "features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkin/testing/fakes.h"
#include "rt/panic.h"

namespace zr::features {
namespace {

using checkin::testing::Answer;
using checkin::testing::Failure;
using checkin::testing::LogCapture;
using ::testing::HasSubstr;

// The fake clock starts here, and expected times are written as offsets from it.
constexpr uint32_t kT0 = 1797501600;
const rt::Clock::time_point kStart{std::chrono::seconds(kT0)};

// Records a copy of each request and answers with `next`, which a test swaps to make publications
// fail or succeed again.
class FakePublisher : public ApiClient {
 public:
  api_client::ApiResult PublishFeatures(uint64_t host_id, std::string_view agent,
                                        const std::vector<api_client::AgentFeature>& f) override {
    calls.push_back({host_id, std::string(agent), f});
    return next;
  }
  struct Call {
    uint64_t host;
    std::string agent;
    std::vector<api_client::AgentFeature> features;
  };
  std::vector<Call> calls;
  api_client::ApiResult next = Answer(200, "200 OK");
};

std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const rt::Panic& p) {
    return p.Value();
  }
  // An empty result means that nothing was thrown, so a missing panic fails the comparison with
  // the expected text.
  return "";
}

TEST(FeaturesTest, ReportingAState) {
  rt::FakeClock clock(kStart);
  Registry r(clock);
  auto f = r.Register("Query Metrics", "On-host query metrics");
  EXPECT_EQ(r.Get("Query Metrics")->state, kUninitialized);
  // Severity 0 is what an entry holds before its first report; a report replaces it with a real
  // one.
  EXPECT_EQ(r.Get("Query Metrics")->severity, 0);

  f->SetState(kOk);
  View v = *r.Get("Query Metrics");
  EXPECT_EQ(v.state, kOk);
  EXPECT_EQ(v.severity, kInfo);
  EXPECT_EQ(v.total_reports, 1u);

  // Ok again with the default severity: only the report time and count move.
  {
    // A loop without a client still lowers the changed flag at its first due check, 15 seconds
    // after its creation. The block ends the loop before the clock moves on.
    Registry::Loop drain(r, "a", 1, nullptr);
    drain.OnTick(kT0 + 15);  // clears the changed flag
  }
  ASSERT_FALSE(r.Changed());
  clock.Advance(std::chrono::seconds(3));
  f->SetState(kOk);
  v = *r.Get("Query Metrics");
  EXPECT_FALSE(r.Changed());
  // The start time stays at the first report of Ok, since neither state nor severity moved.
  EXPECT_EQ(v.state_starting_ts, kT0);
  EXPECT_EQ(v.state_last_ts, kT0 + 3);
  EXPECT_EQ(v.total_reports, 2u);

  // Same state and severity with another extra: the first extra stays.
  f->SetStateExtra(kTemporaryFailure, 0, "first");
  f->SetStateExtra(kTemporaryFailure, 0, "second");
  v = *r.Get("Query Metrics");
  EXPECT_EQ(v.severity, kWarn);
  EXPECT_EQ(v.extra, "first");
  // The clock had been advanced by 3 seconds before the first failure was reported, and the second
  // did not restart the period.
  EXPECT_EQ(v.state_starting_ts, kT0 + 3);

  // The ok-state replacement, then its removal.
  f->OverrideOkState(kSetupRequired, 0, "grant access");
  f->SetState(kOk);
  v = *r.Get("Query Metrics");
  EXPECT_EQ(v.state, kSetupRequired);
  // The override gave severity 0, so it resolves from SetupRequired, the state that replaced Ok.
  EXPECT_EQ(v.severity, kWarn);
  EXPECT_EQ(v.extra, "grant access");
  f->OverrideOkState(kUninitialized, 0, "");
  f->SetStateExtra(kOk, 0, "ignored for Ok");
  v = *r.Get("Query Metrics");
  EXPECT_EQ(v.state, kOk);
  EXPECT_EQ(v.severity, kInfo);
  EXPECT_EQ(v.extra, "");

  // Conditional reports.
  f->SetStateIf(kFailed, kDisabled, 0, "");
  // The current state is Ok, so the condition on Failed does not hold and the report is dropped.
  EXPECT_EQ(r.Get("Query Metrics")->state, kOk);
  f->SetStateIfNot(kFailed, kDisabled, 0, "");
  EXPECT_EQ(r.Get("Query Metrics")->state, kDisabled);

  // Programming errors.
  EXPECT_EQ(PanicText([&] { f->SetState(kUninitialized); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetState(10); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetStateExtra(kOk, 4, ""); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->OverrideOkState(0, 0, ""); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->OverrideOkState(10, 0, ""); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->OverrideOkState(kOk, 4, ""); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetAttribute(" ", "x"); }), "blank attributes not allowed");
}

TEST(FeaturesTest, Attributes) {
  rt::FakeClock clock(kStart);
  Registry r(clock);
  auto f = r.Register("Query Samples", "Query samples");
  // A throwaway loop lowers the flag. The clock stands still, so a fresh one is again due at +15
  // and the same tick can be used twice.
  Registry::Loop(r, "a", 1, nullptr).OnTick(kT0 + 15);
  ASSERT_FALSE(r.Changed());
  f->SetAttribute("mode", "");  // no map yet: stored, even empty
  EXPECT_TRUE(r.Changed());
  Registry::Loop(r, "a", 1, nullptr).OnTick(kT0 + 15);
  f->SetAttribute("other", "");  // absent key equals the empty value
  EXPECT_FALSE(r.Changed());
  f->SetAttribute("mode", "full");
  EXPECT_TRUE(r.Changed());
  EXPECT_EQ(r.Get("Query Samples")->attributes.at("mode"), "full");
}

// A task-state handle that only keeps the subscriber, so a test can send it any word.
struct CapturedState : checkin::State {
  std::function<void(const std::string&)> cb;
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  std::string Name() const override { return "captured"; }
  void Ok() override {}
  // Keeps the callback without calling it, so the feature changes when the test sends a word and
  // not at the subscription.
  void Subscribe(std::function<void(const std::string&)> c) override { cb = std::move(c); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}
};

TEST(FeaturesTest, MirrorsEveryCheckinWord) {
  auto logs = LogCapture::Install();
  struct Case {
    std::string status;
    ServiceState state;
    ServiceStateSeverity severity;
    std::string extra;
  } cases[] = {
      {"OK", kOk, kInfo, ""},
      {"Started", kInitializing, kInfo, ""},
      {"Warn", kTemporaryFailure, kWarn, ""},
      {"Error", kTemporaryFailure, kWarn, ""},
      {"Timeout", kTemporaryFailure, kWarn, "timeout"},
      {"Unfinished", kTemporaryFailure, kWarn, "incorrect or missing db credentials"},
      {"ExitedOK", kCancelled, kInfo, ""},
      {"Exited", kFailed, kError, ""},
      {"ExitedWarn", kFailed, kError, ""},
      {"Sleeping", kDisabled, kInfo, ""},  // unknown: the state stays as it was
  };
  for (const auto& c : cases) {
    rt::FakeClock clock(kStart);
    Registry r(clock);
    auto f = r.Register("Query Metrics", "On-host query metrics");
    // Starting from Disabled makes each known word a visible change and lets the unknown one prove
    // that nothing was touched.
    f->SetState(kDisabled);
    auto task = std::make_shared<CapturedState>();
    f->MirrorCheckin(task);
    // Guards the call below: invoking an empty std::function would throw.
    ASSERT_TRUE(task->cb);
    task->cb(c.status);
    View v = *r.Get("Query Metrics");
    EXPECT_EQ(v.state, c.state) << c.status;
    EXPECT_EQ(v.severity, c.severity) << c.status;
    EXPECT_EQ(v.extra, c.extra) << c.status;
  }
  // One warning for the whole table: the nine known words pass without a log line.
  auto warn = logs->Matching("MirrorCheckin: unknown checkin state Sleeping");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
}

// Through a real check-in handle: the stored words (ExitedOK, not Exited) reach the feature.
TEST(FeaturesTest, MirrorsARealCheckinTask) {
  rt::FakeClock clock(kStart);
  checkin::Table table(clock);
  Registry r(clock);
  auto f = r.Register("Query Metrics", "On-host query metrics");
  auto pcap = table.Start("Pcap");
  f->MirrorCheckin(pcap);
  pcap->Unfinished("no creds");
  View v = *r.Get("Query Metrics");
  EXPECT_EQ(v.state, kTemporaryFailure);
  EXPECT_EQ(v.severity, kWarn);
  // The text comes from the mirror's own mapping; the "no creds" given to the task does not reach
  // the feature.
  EXPECT_EQ(v.extra, "incorrect or missing db credentials");
  pcap->Ok();
  pcap->Exit();
  // Exiting after Ok counts as a clean end, so the feature reads Cancelled and not Failed.
  EXPECT_EQ(r.Get("Query Metrics")->state, kCancelled);
  EXPECT_EQ(r.Get("Query Metrics")->severity, kInfo);

  // The same feature can follow a second handle; this one exits after an error, which maps to
  // Failed.
  auto again = table.Start("Pcap");
  f->MirrorCheckin(again);
  again->Error("lost");
  again->Exit();
  EXPECT_EQ(r.Get("Query Metrics")->state, kFailed);
  EXPECT_EQ(r.Get("Query Metrics")->severity, kError);
}

TEST(FeaturesTest, PublishTimeline) {
  auto logs = LogCapture::Install();
  rt::FakeClock clock(kStart);
  Registry r(clock);
  auto qm = r.Register("Query Metrics", "On-host query metrics");
  auto qs = r.Register("Query Samples", "Query samples");
  auto pub = std::make_shared<FakePublisher>();
  Registry::Loop loop(r, "zi-roraz-idaru", 42, pub);

  // The loop was created at +0 with a first check at +15, so these fifteen ticks return early.
  for (uint32_t t = kT0; t < kT0 + 15; t++) loop.OnTick(t);
  EXPECT_TRUE(pub->calls.empty());

  // First check: everything registered, in its initial state.
  loop.OnTick(kT0 + 15);
  ASSERT_EQ(pub->calls.size(), 1u);
  EXPECT_EQ(pub->calls[0].host, 42u);
  EXPECT_EQ(pub->calls[0].agent, "zi-roraz-idaru");
  ASSERT_EQ(pub->calls[0].features.size(), 2u);
  const auto& f0 = pub->calls[0].features[0];
  EXPECT_EQ(f0.name, "Query Metrics");
  EXPECT_EQ(f0.description, "On-host query metrics");
  EXPECT_EQ(f0.state, "Uninitialized");
  // No report has been made, so the severity is still 0, which has no text of its own.
  EXPECT_EQ(f0.severity, "?");
  EXPECT_EQ(f0.ts, kT0);
  // With nothing delivered before, both features count as changed, and the loop logs the plain
  // line with the full list.
  auto full = logs->Matching("features.SendLoop: [AgentFeature{Name:\"Query Metrics\"");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_THAT(full[0], HasSubstr("[INFO]"));
  EXPECT_EQ(loop.next(), kT0 + 30);

  // An idle check at +30 arms the debounce; a change seen at +31 leaves at +34.
  loop.OnTick(kT0 + 30);
  clock.Set(kStart + std::chrono::seconds(31));
  qm->SetState(kOk);
  // The idle check left next_ at +30, so this tick is already due; it finds the change and puts it
  // off by the debounce of 3.
  loop.OnTick(kT0 + 31);
  EXPECT_EQ(pub->calls.size(), 1u);
  EXPECT_EQ(loop.next(), kT0 + 34);
  qs->SetStateExtra(kDisabled, 0, "off");
  // Still before +34, so the second change joins the first and both leave in one request.
  loop.OnTick(kT0 + 33);
  loop.OnTick(kT0 + 34);
  ASSERT_EQ(pub->calls.size(), 2u);
  EXPECT_EQ(pub->calls[1].features.size(), 2u);  // always the full list
  EXPECT_EQ(pub->calls[1].features[0].state, "Ok");
  EXPECT_EQ(pub->calls[1].features[0].ts, kT0 + 31);
  EXPECT_EQ(pub->calls[1].features[1].StateExtra, "off");
  // The publications at +15 and +34 both had two changed features; the pattern does not match the
  // "changed:" form.
  EXPECT_EQ(logs->Matching("features.SendLoop: ").size(), 2u);

  // Only one changed: the "changed" line lists it alone.
  qm->SetState(kFailed);
  // The send at +34 set the next check to +49. No idle check came between, so the debounce is not
  // armed and the change leaves at once.
  loop.OnTick(kT0 + 49);
  ASSERT_EQ(pub->calls.size(), 3u);
  auto changed = logs->Matching("features.SendLoop changed: ");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_THAT(changed[0], HasSubstr("State:\"Failed\""));
  EXPECT_THAT(changed[0], ::testing::Not(HasSubstr("Query Samples")));

  // A state that goes away and comes back between two checks sends nothing.
  qm->SetState(kOk);
  qm->SetState(kFailed);
  EXPECT_TRUE(r.Changed());
  // The flag is up, but Failed with the same severity and extra equals the delivered entry, and
  // the time of the report is not compared.
  loop.OnTick(kT0 + 64);
  EXPECT_EQ(pub->calls.size(), 3u);
  EXPECT_EQ(loop.next(), kT0 + 79);

  // A failed publication: WARN, nothing for 37 s, then the full list again.
  pub->next = Failure("HTTP Status Code: 503 Service Unavailable [sending 120 bytes]");
  qs->SetState(kOk);
  loop.OnTick(kT0 + 79);
  ASSERT_EQ(pub->calls.size(), 4u);
  auto warn = logs->Matching("SendLoop error:");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
  EXPECT_THAT(warn[0], HasSubstr("SendLoop error: HTTP Status Code: 503"));
  EXPECT_EQ(loop.next(), kT0 + 79 + 37);
  pub->next = Answer(200, "200 OK");
  // Covers +80 to +115, the whole wait before the retry falls due at +116.
  for (uint32_t t = kT0 + 80; t < kT0 + 116; t++) loop.OnTick(t);
  EXPECT_EQ(pub->calls.size(), 4u);
  loop.OnTick(kT0 + 116);
  ASSERT_EQ(pub->calls.size(), 5u);
  // No new report was needed: the failure raised the flag again, and Ok still differs from the
  // last delivered state.
  EXPECT_EQ(pub->calls[4].features[1].state, "Ok");
}

TEST(FeaturesTest, SendLoopEndsWhenTicksClose) {
  rt::FakeClock clock(kStart);
  Registry r(clock);
  r.Register("Query Metrics", "");
  auto pub = std::make_shared<FakePublisher>();
  core::polytick::TickChannel ticks(32);
  // Sixteen ticks are queued before the loop runs, and the last, at +15, is the one that is due.
  for (int i = 0; i <= 15; i++) ASSERT_TRUE(ticks.Send(kStart + std::chrono::seconds(i)));
  // Closing first lets SendLoop run on the test's own thread: it works through the queue and then
  // returns.
  ticks.Close();
  r.SendLoop("a", 1, pub, ticks);
  EXPECT_EQ(pub->calls.size(), 1u);
}

}  // namespace
}  // namespace zr::features
