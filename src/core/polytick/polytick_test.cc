#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <optional>

namespace zr::core::polytick {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

TimePoint At(milliseconds since_epoch) { return TimePoint(since_epoch); }

// A ticker on a fake clock with one subscriber that always takes its ticks: advancing the
// clock one period and receiving on the pacer proves the tick reached every subscriber.
class TickerTest : public testing::Test {
 protected:
  void Start(milliseconds start = 1700000000000ms, milliseconds period = 1000ms,
             milliseconds offset = 1000ms) {
    // The previous ticker's task must be gone before its clock is replaced.
    pacer_.reset();
    ticker_.reset();
    clock_.emplace(At(start));
    period_ = period;
    ticker_ = New(period, offset, *clock_);
    pacer_ = ticker_->Subscribe("pacer");
    pacer_->C();
    ASSERT_TRUE(clock_->AwaitWaiters(1));
  }
  void TearDown() override {
    if (ticker_) ticker_->Stop();
  }
  TimePoint Tick() {
    clock_->Advance(period_);
    std::optional<TimePoint> t = pacer_->C().Recv();
    EXPECT_TRUE(t.has_value());
    return t.value_or(TimePoint{});
  }
  // Whether `sub` holds a tick now (taking it).
  static bool Took(Subscriber& sub) {
    TimePoint t;
    return sub.C().TryRecv(t) == rt::RecvStatus::kOk;
  }

  std::optional<rt::FakeClock> clock_;
  milliseconds period_{};
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> pacer_;
};

TEST_F(TickerTest, FirstTickIsAlignedThenOnePerPeriod) {
  struct Case {
    milliseconds start, period, offset, first;
  } cases[] = {
      // Offset equal to the period: the next whole second, never "now".
      {1700000000300ms, 1000ms, 1000ms, 1700000001000ms},
      {1700000000000ms, 1000ms, 1000ms, 1700000001000ms},
      // Offset inside the period: the next instant with that remainder.
      {1700000000300ms, 1000ms, 500ms, 1700000000500ms},
      {1700000000700ms, 1000ms, 500ms, 1700000001500ms},
      {1700000000300ms, 1000ms, 0ms, 1700000001000ms},
      // Negative offset: no alignment, one period after the start.
      {1700000000300ms, 1000ms, -1ms, 1700000001300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.count() << " " << c.offset.count());
    Start(c.start, c.period, c.offset);
    clock_->Set(At(c.first - 1ms));
    clock_->Set(At(c.first));
    auto t = pacer_->C().Recv();
    ASSERT_TRUE(t.has_value());
    // Stamped with the clock at wake-up: never before the aligned instant.
    EXPECT_EQ(*t, At(c.first));
    EXPECT_EQ(Tick(), At(c.first + 1000ms));
    EXPECT_EQ(Tick(), At(c.first + 2000ms));
    ticker_->Stop();
  }
}

TEST_F(TickerTest, SlowSubscriberKeepsOnlyTheNewestTick) {
  Start();
  auto slow = ticker_->Subscribe("slow");
  slow->C();
  auto slower = ticker_->Subscribe("slower");
  slower->C();
  auto idle = ticker_->Subscribe("idle");  // never calls C()
  TimePoint last;
  for (int i = 0; i < 5; i++) last = Tick();
  EXPECT_EQ(slow->C().TryRecv(last), rt::RecvStatus::kOk);
  EXPECT_EQ(last, At(1700000005000ms));
  EXPECT_FALSE(Took(*slow));
  Took(*slower);
  Tick();
  auto d = ticker_->DroppedDetails();
  EXPECT_EQ(d["slow"], 4);
  EXPECT_EQ(d["slower"], 4);
  EXPECT_EQ(d["pacer"], 0);
  EXPECT_EQ(d["idle"], 0);
  EXPECT_EQ(d["ticker"], 8);
  EXPECT_EQ(ticker_->Dropped(), 8);
  TimePoint t;
  EXPECT_EQ(idle->C().TryRecv(t), rt::RecvStatus::kEmpty);
}

TEST_F(TickerTest, ResubscribingReplacesAndCarriesDrops) {
  Start();
  auto first = ticker_->Subscribe("a");
  first->C();
  Tick();
  Tick();  // one dropped for "a"
  auto second = ticker_->Subscribe("a");
  second->C();
  // The first queue is closed; its waiting tick still drains.
  EXPECT_TRUE(first->C().Recv().has_value());
  EXPECT_FALSE(first->C().Recv().has_value());
  EXPECT_EQ(ticker_->DroppedDetails()["a"], 1);
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("a"));
  Tick();
  EXPECT_TRUE(Took(*second));

  // A subscription whose queue was already closed must not take its successor with it either.
  second->Nuke();
  EXPECT_FALSE(second->C().Recv().has_value());
  auto third = ticker_->Subscribe("a");
  third->C();
  second->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("a"));
  Tick();
  EXPECT_TRUE(Took(*third));
  third->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("a"));
}

TEST_F(TickerTest, StopClosesQueuesAndFinishesWhenAllLeft) {
  Start();
  auto a = ticker_->Subscribe("a");
  a->C();
  auto dry = ticker_->DrySubscribe("dry");
  EXPECT_TRUE(ticker_->IsSubscribed("dry"));
  EXPECT_FALSE(dry->C().Recv().has_value());  // closed from the start
  Tick();
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_FALSE(ticker_->StopCh().Recv().has_value());
  EXPECT_TRUE(a->C().Recv().has_value());  // the tick it had not taken yet
  EXPECT_FALSE(a->C().Recv().has_value());
  EXPECT_FALSE(pacer_->C().Recv().has_value());

  std::monostate m;
  EXPECT_EQ(ticker_->FinishCh().TryRecv(m), rt::RecvStatus::kEmpty);
  a->Unsubscribe();
  dry->Unsubscribe();
  EXPECT_EQ(ticker_->FinishCh().TryRecv(m), rt::RecvStatus::kEmpty);
  EXPECT_EQ(ticker_->DroppedDetails().count("pacer"), 1u);
  pacer_->Unsubscribe();
  EXPECT_EQ(ticker_->FinishCh().TryRecv(m), rt::RecvStatus::kClosed);

  auto late = ticker_->Subscribe("late");
  EXPECT_FALSE(late->C().Recv().has_value());
}

TEST(TickerStopTest, StopWithoutSubscribersFinishesAtOnceAndContextStops) {
  rt::FakeClock clock;
  auto t = New(1s, 1s, clock);
  t->Stop();
  std::monostate m;
  EXPECT_EQ(t->FinishCh().TryRecv(m), rt::RecvStatus::kClosed);

  std::stop_source src;
  auto u = New(1s, 1s, clock)->WithContext(src.get_token());
  EXPECT_FALSE(u->Stopped());
  src.request_stop();
  EXPECT_TRUE(u->Stopped());
  EXPECT_EQ(u->StopCh().TryRecv(m), rt::RecvStatus::kClosed);

  std::stop_source done;
  done.request_stop();
  EXPECT_TRUE(New(1s, 1s, clock)->WithContext(done.get_token())->Stopped());
}

TEST_F(TickerTest, PeriodAndOffsetPickTheDeliveredTicks) {
  struct Case {
    int64_t period, offset;
    const char* want;  // one letter per tick: x delivered, . skipped
  } cases[] = {
      {1, 0, "xxxxxxx"}, {3, 0, "..x..x."},  {3, 2, "x..x..x"},
      {3, 1, ".x..x.."}, {3, 7, "x..x..x"},  // offset outside the period: start at once
      {0, 0, "......."}, {-2, 0, "......."},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    auto sub = ticker_->Subscribe("s" + std::to_string(n++));
    sub->C();
    sub->SetPeriod(c.period, c.offset);
    std::string got;
    for (size_t i = 0; i < std::string_view(c.want).size(); i++) {
      Tick();
      got += Took(*sub) ? 'x' : '.';
    }
    EXPECT_EQ(got, c.want) << c.period << "/" << c.offset;
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, DropRateRuleClosesAStarvedQueue) {
  Start();
  auto ok_sub = ticker_->Subscribe("fifty");
  ok_sub->C();
  ok_sub->NukeOnDroppedRate(50);
  auto strict = ticker_->Subscribe("strict");
  strict->C();
  strict->NukeOnDroppedRate(10);  // needs 90% of deliveries without a drop
  auto early = ticker_->Subscribe("early");
  early->C();
  early->NukeOnDroppedRate(10);

  // "early" drops every other tick from the start: no verdict before 31 recorded deliveries.
  for (int i = 0; i < 20; i++) {
    Tick();
    if (i % 2 == 1) Took(*early);
    Took(*ok_sub);
    Took(*strict);
  }
  EXPECT_FALSE(early->NukedByDroppedRate());
  for (int i = 0; i < 11; i++) {
    Tick();
    Took(*ok_sub);
    Took(*strict);
  }
  // Now drop one tick in three. "strict" falls under 90% at its fourth drop (28 of 32).
  int drops = 0;
  while (!strict->NukedByDroppedRate() && drops < 20) {
    Tick();  // taken below
    Took(*strict);
    Took(*ok_sub);
    Tick();  // not taken
    Tick();  // this delivery finds the last one waiting: a drop
    drops++;
    Took(*strict);
    Took(*ok_sub);
  }
  EXPECT_EQ(drops, 4);
  EXPECT_TRUE(strict->NukedByDroppedRate());
  TimePoint t;
  while (strict->C().TryRecv(t) == rt::RecvStatus::kOk) {
  }
  EXPECT_EQ(strict->C().TryRecv(t), rt::RecvStatus::kClosed);
  // Every other tick dropped keeps "fifty" at exactly 16 of 32: a run of drops is recorded as one
  // miss, so the history can never hold fewer than half successes.
  for (int i = 0; i < 60; i++) {
    Tick();
    if (i % 2 == 0) Took(*ok_sub);
  }
  EXPECT_FALSE(ok_sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("strict"));  // closed, not unsubscribed
}

}  // namespace
}  // namespace zr::core::polytick
