/*
 * Feeds the traffic task prepared ticks and counter readings and checks the samples it sends.
 * RunTicks does this on one thread: it queues the ticks, closes their channel, runs the task to
 * its end and then drains the metrics. Each test brings a fake clock and a check-in table of its
 * own, which supply the task's state.
 */
#include "api-client/traffic/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace zr::api_client::traffic {
namespace {

using core::telemetry::Sample;
using core::telemetry::Specimen;

constexpr uint32_t kT0 = 1797501600;
const rt::Clock::time_point kStart{std::chrono::seconds(kT0)};
const std::string kAgent = "agents.zi_roraz_idaru.api.";

// Runs the task over one tick per entry of `seconds` (the API totals read at that tick) and
// returns the samples it sent.
std::vector<Sample> RunTicks(std::deque<api_client::Stats> seconds, checkin::State& state) {
  // Nothing reads this channel while the task runs, so its capacity must cover one sample per
  // tick; a full channel would block the task for good.
  rt::Channel<Sample> metrics(100);
  core::polytick::TickChannel ticks(100);
  for (size_t i = 0; i < seconds.size(); i++) {
    EXPECT_TRUE(ticks.Send(kStart + std::chrono::seconds(i)));
  }
  ticks.Close();
  // The task reads the counters once per tick, so taking the front entry pairs reading i with tick
  // i and the queue does not run dry.
  GetApiTraffic(metrics, 42, "zi-roraz-idaru", ticks, state, [&] {
    api_client::Stats s = seconds.front();
    seconds.pop_front();
    return s;
  });
  metrics.Close();
  std::vector<Sample> out;
  while (auto s = metrics.Recv()) out.push_back(std::move(*s));
  return out;
}

TEST(ApiTrafficTest, SamplesPerSecond) {
  rt::FakeClock clock(kStart);
  checkin::Table table(clock);
  auto state = table.Start("GetApiTraffic");
  auto samples = RunTicks(
      {
          {0, 0, {}},                                     // before any request
          {3, 900, {{"hosts", 800}, {"events", 100}}},    // start-up traffic
          {3, 900, {{"hosts", 800}, {"events", 100}}},    // a quiet second
          {4, 1200, {{"hosts", 1100}, {"events", 100}}},  // one check-in of 300 bytes
      },
      *state);
  ASSERT_EQ(samples.size(), 4u);
  for (size_t i = 0; i < samples.size(); i++) {
    EXPECT_EQ(samples[i].Host, 42u);
    EXPECT_EQ(samples[i].Timestamp, kT0 + i);
    for (const auto& [k, v] : samples[i].Points) EXPECT_EQ(k, v.Name);
  }
  using P = core::telemetry::PointMap;
  // Before any request just the two zero totals appear. In the expected points 'd' goes with a
  // running total and 'c' with an increase.
  EXPECT_EQ(samples[0].Points,
            (P{{kAgent + "total.req_count", {kAgent + "total.req_count", 0, 'd'}},
               {kAgent + "total.bytes_sent", {kAgent + "total.bytes_sent", 0, 'd'}}}));
  EXPECT_EQ(samples[1].Points,
            (P{{kAgent + "total.req_count", {kAgent + "total.req_count", 3, 'd'}},
               {kAgent + "total.bytes_sent", {kAgent + "total.bytes_sent", 900, 'd'}},
               {kAgent + "hosts.bytes_sent", {kAgent + "hosts.bytes_sent", 800, 'd'}},
               {kAgent + "events.bytes_sent", {kAgent + "events.bytes_sent", 100, 'd'}},
               {"agents.all.api.total.bytes_sent", {"agents.all.api.total.bytes_sent", 900, 'c'}},
               {"agents.all.api.total.req_count", {"agents.all.api.total.req_count", 3, 'c'}}}));
  // No traffic: the totals and the keys seen so far, no shared names.
  EXPECT_EQ(samples[2].Points.size(), 4u);
  EXPECT_FALSE(samples[2].Points.count("agents.all.api.total.bytes_sent"));
  EXPECT_FALSE(samples[2].Points.count("agents.all.api.total.req_count"));
  // One check-in: the increase since the last increase.
  EXPECT_EQ(samples[3].Points.at("agents.all.api.total.req_count").Value, 1);
  // 1200 - 900 = 300: the quiet second left the last reported totals at 900 bytes and 3 requests.
  EXPECT_EQ(samples[3].Points.at("agents.all.api.total.bytes_sent").Value, 300);
  EXPECT_EQ(samples[3].Points.at(kAgent + "hosts.bytes_sent").Value, 1100);
  EXPECT_EQ(state->Get(), "OK");
}

TEST(ApiTrafficTest, ClosedTicksEndWithoutASample) {
  rt::FakeClock clock(kStart);
  checkin::Table table(clock);
  auto state = table.Start("GetApiTraffic");
  EXPECT_TRUE(RunTicks({}, *state).empty());
  // Without a sample Ok is not called, so the first status stays. An exit from there counts as a
  // good one.
  EXPECT_EQ(state->Get(), "Started");
  state->Exit();
  EXPECT_EQ(state->Get(), "ExitedOK");
}

TEST(ApiTrafficTest, OddPathKeysAreScrubbed) {
  rt::FakeClock clock(kStart);
  checkin::Table table(clock);
  auto state = table.Start("GetApiTraffic");
  auto samples = RunTicks({{1, 10, {{"Odd Key!", 6}}}}, *state);
  ASSERT_EQ(samples.size(), 1u);
  // Upper case is lowered, and the space and the exclamation mark each become an underscore.
  EXPECT_TRUE(samples[0].Points.count(kAgent + "odd_key_.bytes_sent"));
}

}  // namespace
}  // namespace zr::api_client::traffic
