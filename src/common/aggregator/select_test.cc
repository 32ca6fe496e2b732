/*
 * Runs SendToAggregator against a fake aggregator, or against socket paths where nothing listens,
 * and checks which address it settles on, what it logs and what arrives. Except in the death test,
 * the selector runs on a task of its own while the test thread watches. Retry time passes on a
 * fake clock that DriveProbes moves forward, and log lines go to a locked sink that can be polled
 * meanwhile. Tests in which a sender runs end it by closing the sample channel and then wait on
 * the done channel.
 */
#include "common/aggregator/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/aggregator/testing/fake_aggregator.h"
#include "log/log.h"
#include "rt/task.h"

namespace zr::common::aggregator {
namespace {

using core::aggregator::DoneChannel;
using core::aggregator::SampleChannel;
using core::aggregator::testing::FakeAggregator;
using std::chrono::milliseconds;

// The text protocol test expects this name with its dashes turned into underscores:
// agents.zi_roraz_idaru.
const std::string kAgent = "zi-roraz-idaru";

// The selector's task writes here while the test thread reads, so both sides take the lock.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    // A copy, so With can search it without holding the lock.
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fake clock that counts the sleeps begun on it, so a test can advance it once per sleep.
class SleepCountingClock : public rt::Clock {
 public:
  time_point Now() const override { return fake.Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline,
                 const std::function<bool()>& pred) const override {
    return fake.WaitUntil(lk, cv, deadline, pred);
  }
  bool SleepUntil(time_point deadline, std::stop_token st) const override {
    // Counted before the fake's sleep begins, so a test that sees the new count must still wait
    // until the sleeper is registered.
    sleeps++;
    return fake.SleepUntil(deadline, st);
  }
  rt::FakeClock fake;
  mutable std::atomic<int> sleeps{0};
};

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    log::UseSink(sink_);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/aggselect.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SelectEnv Env() {
    SelectEnv env;
    env.clock = &clock_;
    env.sender.clock = &clock_;
    env.sender.jitter_start = false;
    // Records the start at once and hands back a function that records the exit when it is called.
    env.start_task = [this](std::string_view name) {
      states_.push_back(std::string(name) + " Started");
      return [this, n = std::string(name)] { states_.push_back(n + " Exited"); };
    };
    return env;
  }

  // Advances the clock by the retry interval each time the selector starts a sleep, until
  // `done` holds; gives the number of sleeps.
  int DriveProbes(const std::function<bool()>& done) {
    int seen = 0;
    while (!done()) {
      // One advance per counted sleep, even when this poll comes late and the count is already
      // further on.
      if (clock_.sleeps.load() > seen) {
        seen++;
        EXPECT_TRUE(clock_.fake.AwaitWaiters(1));
        clock_.fake.Advance(kProbeRetry);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seen;
  }

  core::telemetry::Sample Sample(std::vector<std::string> names) {
    core::telemetry::Sample s;
    s.Host = 5;
    s.Timestamp = 1;  // an old second: the paced sender sends it at once
    // With host 5, a name "x" set here comes out of the text protocol as "5 x 1 c".
    for (auto& n : names) s.Set(n, 1, 'c');
    return s;
  }

  std::shared_ptr<CaptureSink> sink_;
  std::string dir_;
  SleepCountingClock clock_;
  std::vector<std::string> states_;
};

TEST_F(SelectTest, DeadSocketIsProbedForFourSecondsThenUdpIsUsed) {
  FakeAggregator agg;
  const std::string none = dir_ + "/none.sock";
  SampleChannel stats(10);
  DoneChannel done(1);
  auto task = rt::Go("select", [&] {
    SendToAggregator({none, agg.UdpAddr()}, true, kAgent, stats, &done, Env());
  });
  int sleeps = DriveProbes([&] { return !sink_->With("Using aggregator URI").empty(); });
  // Probes at 0, 0.3, ..., 3.9 and 4.2 s: fourteen sleeps between fifteen probes.
  EXPECT_EQ(sleeps, 14);
  EXPECT_EQ(
      sink_->With("Ignoring aggregator URI " + none + ": UnixClient.Write: cannot connect").size(),
      1u);
  EXPECT_EQ(sink_->With("Using aggregator URI " + agg.UdpAddr()).size(), 1u);

  // The paced binary sender delivers; the probe's empty datagram came first.
  stats.Send(Sample({"m"}));
  ASSERT_TRUE(agg.WaitFor([&] { return agg.Packets().size() == 1; }));
  auto p = agg.Packets()[0];
  // The sender puts one record of its own in front, so "m" is at index 1.
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[1].name, "m");
  EXPECT_EQ(agg.Datagrams()[0], "");
  stats.Close();
  EXPECT_EQ(done.Recv(), 1);
  // states_ has no lock, so it is read after the task has ended.
  task.join();
  EXPECT_EQ(states_, (std::vector<std::string>{std::string(kTaskName) + " Started",
                                               std::string(kTaskName) + " Exited"}));
}

TEST_F(SelectTest, ListeningSocketIsTakenAtOnceAndTheStreamSenderRuns) {
  FakeAggregator agg(dir_ + "/agg.sock");
  SampleChannel stats(10);
  DoneChannel done(1);
  auto task = rt::Go("select", [&] {
    SendToAggregator({agg.UnixPath(), agg.UdpAddr()}, true, kAgent, stats, &done, Env());
  });
  // The channel holds the sample until an address is chosen and the sender starts to read.
  stats.Send(Sample({"a", "b"}));
  ASSERT_TRUE(agg.WaitFor([&] { return agg.Packets().size() == 1; }));
  EXPECT_EQ(clock_.sleeps.load(), 0);
  EXPECT_EQ(agg.Accepted(), 2);  // the probe's connection, then the sender's own
  auto streams = agg.Streams();
  EXPECT_EQ(streams[0], "");
  EXPECT_EQ(agg.Packets()[0].records.size(), 3u);
  // The UDP address is second in the list and is not even probed: a probe would have left an empty
  // datagram.
  EXPECT_TRUE(agg.Datagrams().empty());
  stats.Close();
  EXPECT_EQ(done.Recv(), 1);
}

TEST_F(SelectTest, TextProtocolSkipsStreamAddresses) {
  // The socket does listen here, so the skip comes from the protocol and not from a failed probe.
  FakeAggregator agg(dir_ + "/agg.sock");
  SampleChannel stats(10);
  DoneChannel done(1);
  auto task = rt::Go("select", [&] {
    SendToAggregator({agg.UnixPath(), agg.UdpAddr()}, false, kAgent, stats, &done, Env());
  });
  stats.Send(Sample({"x"}));
  // The probe's empty datagram, then the text.
  ASSERT_TRUE(agg.WaitFor([&] { return agg.Datagrams().size() == 2; }));
  EXPECT_EQ(agg.Datagrams()[1], "5 agents.zi_roraz_idaru.metrics_sent.count 1 c\n5 x 1 c\n");
  EXPECT_EQ(agg.Accepted(), 0);
  EXPECT_EQ(sink_->With("Ignoring aggregator URI " + agg.UnixPath() + ": the text protocol").size(),
            1u);
  stats.Close();
  EXPECT_EQ(done.Recv(), 1);
}

TEST_F(SelectTest, NoWorkingAddressIsFatal) {
  SampleChannel stats(1);
  const std::string a = dir_ + "/a.sock", b = dir_ + "/b.sock";
  std::vector<std::string> fatal;
  SelectEnv env = Env();
  // With this hook SendToAggregator returns instead of ending the process, so the message can be
  // checked.
  env.fatal = [&](std::string_view m) { fatal.emplace_back(m); };
  std::atomic<bool> returned = false;
  auto task = rt::Go("select", [&] {
    SendToAggregator({a, b}, true, kAgent, stats, nullptr, env);
    // Set last, so `fatal` is complete once DriveProbes sees it.
    returned = true;
  });
  int sleeps = DriveProbes([&] { return returned.load(); });
  EXPECT_EQ(sleeps, 14);  // the first address takes the whole budget, the second one probe
  EXPECT_EQ(fatal, std::vector<std::string>{"No valid aggregator URIs"});
  EXPECT_EQ(sink_->With("Ignoring aggregator URI " + a).size(), 1u);
  EXPECT_EQ(sink_->With("Ignoring aggregator URI " + b).size(), 1u);
}

TEST(SelectDeathTest, EmptyListExitsWithStatus1) {
  // The child runs the test binary afresh instead of going on from a fork, which matters when
  // threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SampleChannel stats(1);
  EXPECT_EXIT(SendToAggregator({}, true, kAgent, stats, nullptr), ::testing::ExitedWithCode(1),
              "No valid aggregator URIs");
}

}  // namespace
}  // namespace zr::common::aggregator
