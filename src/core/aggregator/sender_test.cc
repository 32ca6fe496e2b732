/*
 * Exercises the senders and the pacer. The text sender runs in its own task against a real
 * loopback UDP socket, while the binary loops get a fake client and logger that share one journal,
 * so writes, resets and log lines are compared in a single order. The pacer is driven directly
 * with chosen times around one fixed second and needs no clock. A started sender ends when its
 * test closes the sample channel.
 */
#include "core/aggregator/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/aggregator/testing/packets.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace zr::core::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using telemetry::Sample;

const std::string kAgent = "zi-roraz-idaru";
// The scrubbed name has underscores for hyphens. Its 40 bytes make a 46-byte text line with a
// one-digit count, and a 50-byte binary record.
const std::string kSent = "agents.zi_roraz_idaru.metrics_sent.count";

Sample MakeSample(uint32_t ts, const std::vector<std::pair<std::string, double>>& points) {
  Sample s;
  s.Host = 5;
  s.Timestamp = ts;
  for (const auto& [n, v] : points) s.Set(n, v, telemetry::kInterval);
  return s;
}

// Events seen by the fakes, in order.
struct Journal {
  // The sender's task adds events while the test's thread polls Get, hence the lock and the copy
  // returned.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard g(mu);
    return events;
  }
};

class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(Journal& j) : j_(j) {}
  void Printf(std::string_view line) override { j_.Add("log: " + std::string(line)); }
  // Throws instead of ending the process, so a test can catch the message, and still does not
  // return.
  [[noreturn]] void Fatalln(std::string_view line) override {
    rt::ThrowPanic("fatal: " + std::string(line));
  }

 private:
  Journal& j_;
};

// A client whose writes fail while `fail` is set, recording everything.
class FakeClient : public Client {
 public:
  explicit FakeClient(Journal& j) : j_(j) {}
  std::string Addr() const override { return "fake"; }
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return packet; }
  void Reset() override { j_.Add("reset"); }
  // A failing write uses up one count of `fail` and stores nothing, so `data` holds just the
  // packets that got through. Neither field is locked: tests set `fail` beforehand and read `data`
  // once the loop has ended.
  Result<size_t> Write(std::string_view b) override {
    if (fail > 0) {
      fail--;
      j_.Add("write failed");
      return Err("broken pipe");
    }
    j_.Add("write " + std::to_string(b.size()));
    data.emplace_back(b);
    return b.size();
  }
  bool packet = false;
  int fail = 0;
  std::vector<std::string> data;

 private:
  Journal& j_;
};

// A UDP socket on loopback that plays the aggregator.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Port 0 made the kernel choose a free port, which is read back here for the address.
    // Datagrams then wait in the socket's receive buffer until Drain.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~UdpSink() { ::close(fd_); }
  const std::string& Addr() const { return addr_; }
  // Datagrams that arrive within the timeout of each other.
  std::vector<std::string> Drain(int timeout_ms = 300) {
    std::vector<std::string> out;
    char buf[65536];
    // Ends at the first silence of timeout_ms, so even a successful call spends that long on its
    // last poll.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string addr_;
};

TEST(CountPointTest, CountsTheValuesBeforeIt) {
  Sample s = MakeSample(1, {{"a", 1}, {"b", 2}, {"c", 3}});
  AddCountPoint(s, kAgent, MetricsSentName(kAgent));
  ASSERT_EQ(s.Points.size(), 4u);
  // The value is 3 although 4 points are now held: the count leaves itself out.
  EXPECT_EQ(s.Points.at(kSent), (telemetry::Specimen{kSent, 3, 'c'}));

  Sample t = MakeSample(1, {{"a", 1}});
  AddCountPoint(t, "", MetricsSentName(""));
  EXPECT_EQ(t.Points.size(), 1u);
  Sample empty = MakeSample(1, {});
  AddCountPoint(empty, kAgent, MetricsSentName(kAgent));
  EXPECT_TRUE(empty.Points.empty());
}

TEST(TextSenderTest, DatagramsOfAbout508Bytes) {
  UdpSink sink;
  SampleChannel stats(10);
  DoneChannel done(1);
  auto task = rt::Go("text", [&] { SendToAggregator(stats, &done, sink.Addr(), kAgent); });

  // Empty: nothing at all.
  stats.Send(MakeSample(7, {}));
  // Short: one datagram, every line ended.
  stats.Send(MakeSample(7, {{"x", 1}}));
  // The count point's line (46 bytes) and lines of 106 bytes ("5 " + 100-byte name + " 1 c"):
  // the sixth line brings the buffer to 581 and ends the datagram.
  std::vector<std::pair<std::string, double>> big;
  // The names start with 'b' to 'g' and so sort after the count point's "agents". The buffer grows
  // 46, 153, 260, 367, 474, 581; only the last passes 508, which leaves 'g' for a third datagram.
  for (int i = 0; i < 6; i++) big.push_back({std::string(100, static_cast<char>('b' + i)), 1});
  stats.Send(MakeSample(7, big));
  stats.Close();
  ASSERT_EQ(done.Recv(), 1);

  auto got = sink.Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "5 " + kSent + " 1 c\n5 x 1 c\n");
  // A datagram cut for size has no newline after its last line, unlike the one ending a sample.
  std::string six = "5 " + kSent + " 6 c";
  for (int i = 0; i < 5; i++) six += "\n5 " + std::string(100, static_cast<char>('b' + i)) + " 1 c";
  EXPECT_EQ(got[1], six);
  EXPECT_EQ(got[1].size(), 581u);
  EXPECT_EQ(got[2], "5 " + std::string(100, 'g') + " 1 c\n");
}

TEST(TextSenderTest, StreamClientAndBadAddressPanic) {
  // The channel stays open and empty, so each call must panic before waiting for a sample, or the
  // test hangs.
  SampleChannel stats(1);
  try {
    SendToAggregator(stats, nullptr, "/tmp/none.sock", kAgent);
    FAIL();
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "plain over unix socket not yet supported");
  }
  // Without a port the client cannot be created. A null logger leads to a plain panic; with a
  // logger, Fatalln gets the line and the fake adds "fatal: ".
  try {
    SendBinaryToAggregator(stats, nullptr, "127.0.0.1", kAgent);
    FAIL();
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "unable to create client");
  }
  Journal j;
  RecordingLogger logger(j);
  try {
    SendBinaryToAggregator(stats, nullptr, "127.0.0.1", kAgent, {.logger = &logger});
    FAIL();
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value().rfind("fatal: unable to create client for 127.0.0.1 : ", 0), 0u)
        << p.Value();
  }
}

TEST(StreamSenderTest, WriteErrorIsCountedResetAndTheRestStillWritten) {
  Journal j;
  RecordingLogger logger(j);
  FakeClient client(j);
  client.fail = 1;
  rt::FakeClock clock;
  SampleChannel stats(10);
  SenderEnv env{.logger = &logger, .clock = &clock};
  auto task = rt::Go("stream", [&] { sendBinaryToAggregatorStream(stats, env, client, kAgent); });
  auto wait_events = [&](size_t n) {
    while (j.Get().size() < n) std::this_thread::sleep_for(milliseconds(1));
  };

  // 400 names of 40 bytes and the count point: 50-byte records, 154 to a 7735-byte packet.
  std::vector<std::pair<std::string, double>> pts;
  // 37 letters and three digits give 40 bytes; 8 of value, 1 of type and 1 of name length bring a
  // record to 50. 16 + 154 * 50 = 7716 fits in 7735 and another record would not, so 401 records
  // split into 154, 154 and 93.
  for (int i = 0; i < 400; i++) pts.push_back({std::string(37, 'm') + std::to_string(100 + i), i});
  stats.Send(MakeSample(9, pts));
  // The failed write, the reset and two more writes must be over before time moves, so that the
  // periodic line covers the whole sample.
  wait_events(4);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(600));
  wait_events(5);
  stats.Send(MakeSample(10, {{"y", 2}}));
  stats.Close();
  task.join();

  // The failed packet is included in cntMetrics, cntBytes and cntWrites: 2 * 7716 + 4666 = 20098
  // bytes. The exit line starts from zero with no last error, so each log line covers just the
  // time since the one before. Its 77 bytes are 16 of header, 50 of count record and 11 for "y".
  const std::vector<std::string> want = {
      "write failed",
      "reset",
      "write " + std::to_string(16 + 154 * 50),
      "write " + std::to_string(16 + 93 * 50),
      "log: sendBinaryToAggregatorStream(fake): cntMetrics=401  cntBytes=" +
          std::to_string(2 * (16 + 154 * 50) + 16 + 93 * 50) +
          "  cntWrites=3  cntWriteErrors=1 (last error: broken pipe)",
      "write 77",
      "log: sendBinaryToAggregatorStream(fake) (exiting): cntMetrics=2  cntBytes=77  cntWrites=1  "
      "cntWriteErrors=0 (last error: <nil>)",
  };
  EXPECT_EQ(j.Get(), want);

  // The failed packet's 154 records are dropped, not retried: 401 - 154 + 2 = 249.
  size_t records = 0;
  for (const auto& d : client.data) {
    auto p = testing::DecodePacket(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, 5u);
    records += p->records.size();
  }
  EXPECT_EQ(records, 401u - 154u + 2u);
}

TEST(PacerTest, HoldsSamplesOfTheCurrentSecond) {
  using std::chrono::system_clock;
  const system_clock::time_point sec(seconds(1700000000));
  std::vector<std::string> sent;
  Pacer pacer([&](Sample& s) { sent.push_back(s.Points.begin()->first); });

  // Stamped with an earlier second: at once.
  pacer.OnSample(MakeSample(1699999999, {{"old", 1}}), sec + milliseconds(100));
  EXPECT_EQ(sent, std::vector<std::string>{"old"});
  // 100 ms into its own second: held, and a tick within the first 29 ms does nothing.
  pacer.OnSample(MakeSample(1700000000, {{"a", 1}}), sec + milliseconds(100));
  pacer.OnSample(MakeSample(1700000000, {{"b", 1}}), sec + milliseconds(110));
  pacer.OnTick(sec + seconds(1) + milliseconds(29));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(pacer.QueuedCount(), 2);
  // A tick releases paced: the cap lets 6 values go, so both leave.
  pacer.OnTick(sec + milliseconds(129));
  EXPECT_EQ(sent, (std::vector<std::string>{"old", "a", "b"}));
  EXPECT_EQ(pacer.ReleasedCount(), 2);
  // 800 ms into its second: what is held leaves first, in order, then the sample itself; the
  // average moves towards the queued count.
  pacer.OnSample(MakeSample(1700000000, {{"c", 1}}), sec + milliseconds(300));
  pacer.OnSample(MakeSample(1700000000, {{"d", 1}}), sec + milliseconds(310));
  pacer.OnSample(MakeSample(1700000000, {{"late", 1}}), sec + milliseconds(800));
  EXPECT_EQ(sent, (std::vector<std::string>{"old", "a", "b", "c", "d", "late"}));
  EXPECT_EQ(pacer.ReleasedCount(), 0);
  EXPECT_EQ(pacer.QueuedCount(), 0);
  // The queued count was 4 (a, b, c, d); "old" and "late" went straight out and do not add to it.
  // The new average is 1404 / 15 = 93.6.
  EXPECT_DOUBLE_EQ(pacer.Average(), (4 + 14 * 100.0) / 15);
}

TEST(PacerTest, PacedBudget) {
  using std::chrono::system_clock;
  const system_clock::time_point sec(seconds(1700000000));
  struct Case {
    std::vector<size_t> sizes;  // values per queued sample
    size_t want_sent;
  };
  // At 100 ms (elapsed 71 ms) with the average 100: target 9, cap 6, so the budget is 6 values.
  const Case cases[] = {
      {{4, 4, 4}, 2},   // 4 < 6, 8 >= 6
      {{30, 1, 1}, 1},  // one sample of 30 values alone exhausts it
      {{1, 1, 1, 1, 1, 1, 1, 1}, 6},
      {{2}, 1},
  };
  for (const auto& c : cases) {
    size_t sent = 0;
    Pacer pacer([&](Sample&) { sent++; });
    for (size_t n : c.sizes) {
      std::vector<std::pair<std::string, double>> pts;
      for (size_t i = 0; i < n; i++) pts.push_back({"v" + std::to_string(i), 1});
      pacer.OnSample(MakeSample(1700000000, pts), sec + milliseconds(50));
    }
    // 100 - 29 = 71 ms of the 725 gives 100 * 71 / 725 = 9.79, cut to 9. The budget is checked
    // between samples, so a sample leaves whole even when it overshoots.
    pacer.OnTick(sec + milliseconds(100));
    EXPECT_EQ(sent, c.want_sent) << c.sizes.size();
    EXPECT_EQ(pacer.Queued(), c.sizes.size() - c.want_sent);
  }

  // The released count carries over: a second tick within the same second sends at least one
  // more sample even when the budget is spent.
  size_t sent = 0;
  Pacer pacer([&](Sample&) { sent++; });
  for (int i = 0; i < 3; i++)
    pacer.OnSample(
        MakeSample(1700000000,
                   {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}}),
        sec + milliseconds(40));
  pacer.OnTick(sec + milliseconds(40));  // elapsed 11 ms: target 1, budget 1
  EXPECT_EQ(sent, 1u);
  pacer.OnTick(sec + milliseconds(41));  // target 1 - 7 < 0: still one sample
  EXPECT_EQ(sent, 2u);
  pacer.OnTick(sec + milliseconds(726));  // past the window: the rest
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(pacer.ReleasedCount(), 0);
}

TEST(PacketSenderTest, ClosingSendsWhatIsHeldBeforeTheExitLine) {
  Journal j;
  RecordingLogger logger(j);
  FakeClient client(j);
  client.packet = true;
  rt::FakeClock clock(std::chrono::system_clock::time_point(seconds(1700000000)) +
                      milliseconds(100));
  SampleChannel stats(10);
  // The loop runs on the test's own thread, so nothing could advance the fake clock through a
  // random first sleep.
  SenderEnv env{.logger = &logger, .clock = &clock, .jitter_start = false};
  for (int i = 0; i < 4; i++) {
    std::vector<std::pair<std::string, double>> pts;
    for (int k = 0; k < 10; k++)
      pts.push_back({"s" + std::to_string(i) + "." + std::to_string(k), k});
    stats.Send(MakeSample(1700000000, pts));
  }
  // Four samples fit in the channel of 10, so filling it before the loop runs does not block. The
  // clock stands 100 ms into their own second, so they are held until the close releases them.
  stats.Close();
  sendBinaryToAggregatorPacket(stats, env, client, kAgent);

  auto ev = j.Get();
  ASSERT_EQ(ev.size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ev[static_cast<size_t>(i)].rfind("write ", 0), 0u);
  EXPECT_EQ(ev[4].rfind("log: sendBinaryToAggregatorPacket(fake) (exiting): cntMetrics=44  ", 0),
            0u)
      << ev[4];
  std::vector<std::string> order;
  for (const auto& d : client.data) {
    auto p = testing::DecodePacket(d);
    ASSERT_TRUE(p);
    EXPECT_LE(d.size(), kDatagramPacketSize);
    ASSERT_EQ(p->records.size(), 11u);
    // Record 0 is the count point, which sorts first; record 1 identifies the sample.
    order.push_back(p->records[1].name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"s0.0", "s1.0", "s2.0", "s3.0"}));
}

}  // namespace
}  // namespace zr::core::aggregator
