/*
 * Runs each stats sampler on its own task, feeds it events and ticks through channels, and checks
 * the samples that come back. Ticks are sent by hand and carry their own time, so timestamps and
 * counts can be compared exactly. Events and ticks travel on separate channels with no order
 * between them, so a test waits for the event queue to empty before sending the tick that must
 * count those events. Closing an input or an end-of-input reply ends the sampler, which is then
 * joined because it refers to the test's locals.
 */
#include "queryagent/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

using std::chrono::seconds;
const rt::Clock::time_point kTick{seconds(1700000000)};

// Flattens a sample to name and (value, type character), so one comparison covers both. Looking up
// an absent name with operator[] yields {0.0, '\0'}, which differs from an expected {0.0, 'd'}, so
// a missing zero counter still fails.
std::map<std::string, std::pair<double, char>> Points(const core::telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, v] : s.Points) m[k] = {v.Value, static_cast<char>(v.Type)};
  return m;
}

// A capture event code like the sniffer's.
enum Code : uint8_t {};

TEST(SnifferEventsTest, CountersSinceStartAndTheTrackedGauge) {
  rt::Channel<Code> events(64);
  TickChannel ticks(1);
  SampleChannel stats(8);
  auto task =
      rt::Go("SampleSnifferEvents", [&] { SampleSnifferEvents(events, ticks, stats, 42, false); });
  const std::string p = "agents.zi_roraz_idaru.connections.";
  // Code has no enumerators, but its fixed uint8_t underlying type makes any value from 0 to 255 a
  // valid Code.
  for (int c : {1, 1, 4, 0, 10, 9}) events.Send(static_cast<Code>(c));
  while (events.Size() > 0) std::this_thread::yield();
  // No event arrives between the two ticks, yet both samples must carry the same values: a tick
  // does not reset these counters.
  for (int i = 0; i < 2; i++) {
    ticks.Send(kTick + seconds(i));
    auto s = stats.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, 1700000000u + static_cast<uint32_t>(i));
    auto v = Points(*s);
    // Checked before the lookups below, because operator[] would add a missing name and change the
    // size.
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v[p + "open.syn.tput"], std::make_pair(2.0, 'd'));
    EXPECT_EQ(v[p + "close.fin.tput"], std::make_pair(1.0, 'd'));
    EXPECT_EQ(v[p + "encrypted.tput"], std::make_pair(1.0, 'd'));
    EXPECT_EQ(v[p + "open.nosyn.tput"], std::make_pair(0.0, 'd'));
    EXPECT_EQ(v[p + "tracked.count"], std::make_pair(1.0, 'g'));
  }
  // More closes than opens (connections that predate the capture): the gauge stays at 0.
  for (int c : {5, 6, 4}) events.Send(static_cast<Code>(c));
  while (events.Size() > 0) std::this_thread::yield();
  ticks.Send(kTick + seconds(5));
  auto s = stats.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s)[p + "tracked.count"].first, 0);
  events.Close();
  task.join();
}

TEST(SnifferEventsTest, DryRunSendsNothing) {
  rt::Channel<Code> events(64);
  TickChannel ticks(1);
  SampleChannel stats(8);
  auto task =
      rt::Go("SampleSnifferEvents", [&] { SampleSnifferEvents(events, ticks, stats, 42, true); });
  ticks.Send(kTick);
  while (ticks.Size() > 0) std::this_thread::yield();
  // Here the closed tick channel ends the task while events stays open. Joining first lets the
  // size check see anything the tick produced.
  ticks.Close();
  task.join();
  EXPECT_EQ(stats.Size(), 0u);
}

// Keeps log lines for later inspection. The sampler logs from its own task, so both Write and the
// reading test take mu.
class WarnSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PacketStatsTest, DeviceCountersAndHostBytesWhileMetricsAreAlive) {
  auto sink = std::make_shared<WarnSink>();
  log::UseSink(sink);
  rt::FakeClock clock;
  CheckPoint cp(clock);
  std::vector<Result<proto::pcap::stat::Stat>> replies;
  proto::pcap::stat::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 3;
  st.DecodeErr = {{"ip4_short", 4}, {"tcp_short", 5}};
  std::atomic<size_t> call = 0;
  // One reply is used per tick, in order: a stat, an error, two stats, then the end of input.
  std::vector<Result<proto::pcap::stat::Stat>> script = {st, Err("pcap_stats: oops"), st, st,
                                                         Err("EOF", ErrorKind::kEndOfInput)};
  PacketStatsSource src{[&] { return script[call++]; },
                        [] { return std::make_pair(1000ull, 20ull); }};
  TickChannel ticks(1);
  SampleChannel stats(8);
  PacketStatsSettings settings{
      .host_id = 3, .send_global_stats = true, .subsample_scale = 2, .checkpoint = &cp};
  auto task = rt::Go("SamplePacketStats-any",
                     [&] { SamplePacketStats("any", src, ticks, stats, settings); });
  const std::string p = "agents.all.libpcap.any.";

  // Liveness follows the fake clock, not the tick times: host bytes are present 10 s after this
  // checkpoint and absent after 20 s, though those ticks are only two seconds apart.
  cp.SetCheckPoint();
  clock.Advance(seconds(10));
  ticks.Send(kTick);
  auto s = stats.Recv();
  ASSERT_TRUE(s);
  auto v = Points(*s);
  EXPECT_EQ(v[p + "packets_received.tput"], std::make_pair(10.0, 'd'));
  EXPECT_EQ(v[p + "packets_captured.tput"], std::make_pair(9.0, 'd'));
  EXPECT_EQ(v[p + "packets_dropped.tput"], std::make_pair(1.0, 'd'));
  EXPECT_EQ(v[p + "packets_ifdropped.tput"], std::make_pair(2.0, 'd'));
  EXPECT_EQ(v[p + "packets_decerr_ip4_short.tput"], std::make_pair(4.0, 'd'));
  EXPECT_EQ(v[p + "packets_decerr_tcp_short.tput"], std::make_pair(5.0, 'd'));
  EXPECT_EQ(v[p + "connections_tracked.count"], std::make_pair(3.0, 'g'));
  // The byte counts are multiplied by subsample_scale, 1000 × 2 and 20 × 2, while the packet
  // counters above stay as reported.
  EXPECT_EQ(v["host.status.bytes_received"], std::make_pair(2000.0, 'd'));
  EXPECT_EQ(v["host.status.bytes_sent"], std::make_pair(40.0, 'd'));
  EXPECT_EQ(v.size(), 9u);

  // Another error: a warning and no sample for this tick.
  ticks.Send(kTick + seconds(1));
  while (call < 2) std::this_thread::yield();
  // Twenty seconds after the last metrics flush: no host byte counters.
  clock.Advance(seconds(10));
  ticks.Send(kTick + seconds(2));
  s = stats.Recv();
  ASSERT_TRUE(s);
  // The channel is FIFO, so receiving the third tick's sample here proves that the failed second
  // tick sent none.
  EXPECT_EQ(s->Timestamp, 1700000002u);
  EXPECT_EQ(Points(*s).count("host.status.bytes_received"), 0u);
  EXPECT_EQ(Points(*s).size(), 7u);
  ticks.Send(kTick + seconds(3));
  ASSERT_TRUE(stats.Recv());
  // The capture ended: the task ends.
  ticks.Send(kTick + seconds(4));
  task.join();
  EXPECT_EQ(stats.Size(), 0u);
  std::lock_guard g(sink->mu);
  int warns = 0;
  for (const auto& l : sink->lines)
    warns += l.find("PacketStats: pcap_stats: oops") != std::string::npos;
  EXPECT_EQ(warns, 1);
}

TEST(LoginEventsTest, CountsPerTickAndEndsWhenTheQueueCloses) {
  auto q = std::make_shared<LoginEventChannel>(64);
  // The sampler takes no queue argument and uses the one registered here, so this must come before
  // the task starts.
  SetLoginEvents(q);
  TickChannel ticks(1);
  SampleChannel stats(8);
  core::polytick::Signal done(1);
  auto task = rt::Go("SampleLoginFailureEvents",
                     [&] { SampleLoginFailureEvents(ticks, stats, 1, false, &done); });
  auto tick = [&](int i) {
    ticks.Send(kTick + seconds(i));
    auto s = stats.Recv();
    EXPECT_TRUE(s);
    auto v = Points(*s);
    return std::vector<double>{v["host.auth.blocked.tput"].first, v["host.auth.failure.tput"].first,
                               v["host.auth.other.tput"].first};
  };
  EXPECT_EQ(tick(0), (std::vector<double>{0, 0, 0}));
  for (LoginEvent e : {0, 1, 2, 7}) q->Send(e);
  while (q->Size() > 0) std::this_thread::yield();
  // The four events split 1 + 1 + 2. The next tick is back to zeros, as these counts restart after
  // each sample.
  EXPECT_EQ(tick(1), (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(tick(2), (std::vector<double>{0, 0, 0}));
  q->Close();
  task.join();
  EXPECT_TRUE(done.Closed());
  EXPECT_EQ(LoginEvents(), nullptr);
}

TEST(SynResponseEventsTest, ZeroLatencyCountsAsOneMicrosecond) {
  rt::Channel<std::chrono::nanoseconds> lat(64);
  TickChannel ticks(1);
  SampleChannel stats(8);
  auto task = rt::Go("SampleSynResponseEvents",
                     [&] { SampleSynResponseEvents(lat, ticks, stats, 1, false); });
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5),
                 std::chrono::nanoseconds(2500000)}) {
    lat.Send(d);
  }
  while (lat.Size() > 0) std::this_thread::yield();
  ticks.Send(kTick);
  auto s = stats.Recv();
  ASSERT_TRUE(s);
  auto v = Points(*s);
  EXPECT_EQ(v["host.connections.tput"], std::make_pair(3.0, 'g'));
  // The times are summed in microseconds, with the zero and the negative latency each raised to 1:
  // 1 + 1 + 2500 = 2502.
  EXPECT_EQ(v["host.connections.time_us"], std::make_pair(2502.0, 'g'));
  lat.Close();
  task.join();
}

}  // namespace
}  // namespace zr::queryagent
