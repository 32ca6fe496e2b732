// The metrics road end to end: a capture file replayed through the sniffer and the Redis decoder,
// the events fanned out and folded into per-second samples, and the samples delivered to a fake
// aggregator over each transport. What the aggregator receives must count every command once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/aggregator/select.h"
#include "core/aggregator/testing/fake_aggregator.h"
#include "core/digest/redis/cmdtable.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/commandstats.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/fanout.h"
#include "queryagent/metrics.h"
#include "rt/task.h"
#include "rt/testing/subprocess.h"

extern char** environ;

namespace zr::queryagent::e2e {
namespace {

namespace pt = proto::pcap::testing;
namespace sniffer = proto::tcp::sniffer;
using core::aggregator::testing::FakeAggregator;
using std::chrono::milliseconds;

// A capture file as the sniffer's packet source.
class FileSource : public sniffer::TcpPacketGenerator {
 public:
  // Takes over the open handle, which then lives as long as the sniffer's packet source.
  explicit FileSource(std::unique_ptr<proto::pcap::Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  Result<proto::pcap::stat::Stat> GetStats() override { return h_->Getstats(); }
  void LoopWithCallbackAllocless(int count,
                                 const std::function<bool(sniffer::TcpPacket&)>& cb) override {
    h_->LoopWithCallbackAllocless(count, cb);
  }
  Result<uint32_t> Setfilter(const std::string& f) override { return h_->Setfilter(f); }

 private:
  std::unique_ptr<proto::pcap::Pcap> h_;
};

// Encodes the words as a RESP array of bulk strings with byte lengths: {"GET", "k0"} becomes
// "*2\r\n$3\r\nGET\r\n$2\r\nk0\r\n".
std::string Resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// Several client connections over a few seconds: single commands, pipelined batches answered by
// one reply segment, inline commands, and a request split over two segments. `want` gets the
// number of commands of each verb.
std::vector<pt::Segment> Traffic(std::map<std::string, int>& want) {
  std::vector<pt::Segment> segs;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (int c = 0; c < 4; c++) {
    // The handshakes come before the first requests: a request captured before its connection's
    // SYN is one met mid-stream.
    pt::TcpFlow f("10.0.0." + std::to_string(10 + c), static_cast<uint16_t>(40000 + c), "10.0.0.2",
                  6379, 1000 + static_cast<uint32_t>(c) * 7777, 900000,
                  t0 - milliseconds(20 - c * 3), std::chrono::microseconds(150));
    for (auto& s : f.Open()) segs.push_back(s);
    // The counts 60, 70, 80 and 90 are multiples of five, so each connection goes through every
    // case equally often; the per-caller check in the test relies on that.
    for (int i = 0; i < 60 + c * 10; i++) {
      // The offset of c milliseconds interleaves the connections; the last exchange of the longest
      // one starts at 89 * 40 + 3 = 3563 ms.
      f.set_time(t0 + milliseconds(40 * i + c));  // spread over a few seconds
      switch (i % 5) {
        case 0:
          segs.push_back(f.Request(Resp({"GET", "k" + std::to_string(i)})));
          segs.push_back(f.Response("$-1\r\n"));
          want["get"]++;
          break;
        case 1:
          // Three commands share one segment and so do their three replies, so counting segments
          // instead of commands would give one here.
          segs.push_back(
              f.Request(Resp({"SET", "a", "1"}) + Resp({"SET", "b", "2"}) + Resp({"INCR", "n"})));
          segs.push_back(f.Response("+OK\r\n+OK\r\n:1\r\n"));
          want["set"] += 2;
          want["incr"]++;
          break;
        case 2:
          segs.push_back(f.Request("PING\r\n"));
          segs.push_back(f.Response("+PONG\r\n"));
          want["ping"]++;
          break;
        case 3: {
          std::string r = Resp({"HSET", "h", "f", "v"});
          // Nine bytes take in "*4\r\n", "$4\r\n" and the H of HSET, so the cut falls inside the
          // verb and the decoder has to join both segments before it can name the command.
          segs.push_back(f.Request(r.substr(0, 9)));
          segs.push_back(f.Request(r.substr(9)));
          segs.push_back(f.Response(":1\r\n"));
          want["hset"]++;
          break;
        }
        default:
          segs.push_back(f.Request(Resp({"LPUSH", "l", "x"})));
          segs.push_back(f.ServerAck());
          segs.push_back(f.Response(":3\r\n"));
          want["lpush"]++;
          break;
      }
    }
    for (auto& s : f.Close()) segs.push_back(s);
  }
  // The segments were built one connection after another and must be merged by time to look like a
  // capture. The stable sort keeps segments with equal stamps in the order they were built.
  std::stable_sort(segs.begin(), segs.end(),
                   [](const pt::Segment& a, const pt::Segment& b) { return a.ts < b.ts; });
  return segs;
}

// Sums of the values received per metric name, from binary packets or text lines.
std::map<std::string, double> Sums(FakeAggregator& agg, bool binary) {
  std::map<std::string, double> sums;
  if (binary) {
    for (const auto& p : agg.Packets()) {
      for (const auto& r : p.records) sums[r.name] += r.value;
    }
    return sums;
  }
  // A text line holds host, name, value and type separated by blanks; the host and the type are
  // read just to reach the next entry. A datagram may carry several lines, and reading stops at
  // its end or at a field that does not parse.
  for (const auto& d : agg.Datagrams()) {
    std::istringstream in(d);
    std::string host, name, type;
    double value;
    while (in >> host >> name >> value >> type) sums[name] += value;
  }
  return sums;
}

// The run loop's wiring around one capture file: sniffer and Redis decoders, fan-out, the metrics
// task with flush ticks driven here, and address selection with its sender. Returns once the
// aggregator has seen `total` commands (or after a timeout) and every task has ended.
void Replay(const std::string& capture, const sniffer::Endpoint& server,
            const std::vector<std::string>& uris, bool binary, FakeAggregator& agg, int total,
            uint64_t host_id) {
  auto query_events = std::make_shared<proto::query::QueryEventChannel>(1024);
  auto fan = FanOut(query_events, 1024, 1, 1);
  // No samples are selected here: the task empties the second output so that it cannot fill up,
  // and ends when Recv yields nothing.
  auto selection = rt::Go("selection", [&] {
    while (fan[1]->Recv()) {
    }
  });
  SampleChannel stats(400);
  core::aggregator::DoneChannel done(1);
  // Only flush is ticked in this function; nothing is sent on minute.
  TickChannel flush(1), minute(1);
  CheckPoint cp;
  MetricsSettings settings;
  settings.host_id = host_id;
  auto metrics =
      rt::Go("SampleMetrics", [&] { SampleMetrics(*fan[0], stats, flush, minute, settings, cp); });
  auto sender = rt::Go("aggregator", [&] {
    common::aggregator::SelectEnv env;
    env.sender.jitter_start = false;
    common::aggregator::SendToAggregator(uris, binary, "zi-roraz-idaru", stats, &done, env);
  });
  std::atomic<bool> stop_ticks = false;
  auto ticker = rt::Go("ticks", [&] {
    // Stamped with past seconds, so the paced sender does not hold the samples back.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    while (!stop_ticks) {
      // The stamp moves on only when a tick was accepted, so a busy metrics task delays the
      // seconds but does not skip one. TrySend also keeps this loop from getting stuck, so it can
      // notice stop_ticks.
      if (flush.TrySend(t) == rt::SendStatus::kOk) t += std::chrono::seconds(1);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  auto h = proto::pcap::Pcap::OpenOffline(capture);
  ASSERT_TRUE(h) << h.error().Text();
  {
    // The inner scope destroys the sniffer, and with it the capture handle, before the wait for
    // the aggregator begins.
    sniffer::TcpConnectionSniffer s(std::make_unique<FileSource>(std::move(*h)), "file", {server},
                                    proto::redis::NewHandlerFactory(query_events.get(), false));
    s.Run(10000);
  }

  // The last partial second is flushed by a later tick; wait until every command arrived.
  const std::string all = "host.totals.queries.tput";
  // The comparison is >= so that a surplus ends the wait as well; the callers then compare for
  // equality, which is what reveals a command counted twice.
  EXPECT_TRUE(agg.WaitFor([&] { return Sums(agg, binary)[all] >= total; }))
      << Sums(agg, binary)[all] << " of " << total;
  stop_ticks = true;
  ticker.join();
  // The stages end in the direction the data flows: closing the event queue lets the fan-out and
  // the metrics task run dry, and stats is closed only after metrics has been joined, so no sample
  // is sent into a closed channel.
  query_events->Close();
  metrics.join();
  stats.Close();
  // Waits for the sender's report that it has finished; the tasks use locals of this function by
  // reference, so they must end before it returns.
  EXPECT_EQ(done.Recv(), 1);
  selection.join();
}

struct Transport {
  const char* name;
  // When set, the aggregator gets a socket path in the temporary directory, and that path is
  // listed ahead of its UDP address.
  bool unix_socket;
  bool binary;
};

class ReplayTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ReplayTest, VerbThroughputAddsUpToTheCommandsInTheCapture) {
  const Transport tr = GetParam();
  // mkdtemp writes the final name over the X's, so this must be a writable array, and the cleanup
  // below may copy it only after the call.
  char tmpl[] = "/tmp/zr-replay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Declared before the aggregator, so it is destroyed after it, and the directory outlives the
  // socket inside.
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{tmpl};

  std::map<std::string, int> want;
  auto segs = Traffic(want);
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, segs);
  ASSERT_TRUE(file) << file.error().Text();
  // The four connections make 300 exchanges, and each five of them carry seven commands, so the
  // total comes to 420.
  int total = 0;
  for (const auto& [v, n] : want) total += n;

  FakeAggregator agg(tr.unix_socket ? std::string(tmpl) + "/agg.sock" : "");
  std::vector<std::string> uris;
  if (tr.unix_socket) uris.push_back(agg.UnixPath());
  uris.push_back(agg.UdpAddr());
  Replay(file->path(), sniffer::Endpoint{{10, 0, 0, 2}, 6379}, uris, tr.binary, agg, total, 77);

  auto sums = Sums(agg, tr.binary);
  EXPECT_EQ(sums["host.totals.queries.tput"], total);
  for (const auto& [verb, n] : want) {
    EXPECT_EQ(sums["host.verbs." + verb + ".tput"], n) << verb;
  }
  // Dots in a caller's address become underscores in the metric name. Caller 10_0_0_10 must show
  // 60 / 5 * 7 = 84 commands and 10_0_0_13 must show 126.
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(sums["host.callers.10_0_0_" + std::to_string(10 + c) + ".tput"],
              (60 + c * 10) / 5 * 7)  // seven commands in every five exchanges
        << c;
  }
  if (tr.binary) {
    for (const auto& p : agg.Packets()) EXPECT_EQ(p.host, 77u);
  }
  // The sender's own count has no fixed expected value, so it only has to be positive.
  EXPECT_GT(sums["agents.zi_roraz_idaru.metrics_sent.count"], 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayTest,
                         ::testing::Values(Transport{"UnixStreamBinary", true, true},
                                           Transport{"UdpPacedBinary", false, true},
                                           Transport{"UdpText", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using Child = rt::testing::Subprocess;
using proto::redis::testing::CommandStats;
using rt::testing::FreePort;
using rt::testing::ReadFile;

// Runs a tool to its end and returns what it wrote. Each call reuses tool.out, so the text is read
// before returning. The checks are EXPECT because the ASSERT macros need a function that returns
// void.
std::string RunTool(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string out = dir + "/tool.out";
  Child c(argv, out);
  EXPECT_TRUE(c.running()) << argv[0];
  EXPECT_EQ(c.Wait(), 0) << argv[0] << ": " << ReadFile(out);
  return ReadFile(out);
}

// Real traffic: redis-benchmark and redis-cli against Debian's redis-server, recorded on loopback,
// replayed to the aggregator over the unix socket; the verb throughput must match the server's
// own command counts.
TEST(RealServerReplayTest, VerbThroughputMatchesTheServersCommandStats) {
  // The skips come before the temporary directory is made, so a skipped run leaves nothing behind.
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
  for (const char* tool : {"/usr/bin/redis-server", "/usr/bin/redis-benchmark",
                           "/usr/bin/redis-cli", "/usr/bin/tcpdump"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  char tmpl[] = "/tmp/zr-replay-real-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const uint16_t port = FreePort();
  const std::string p = std::to_string(port);

  Child server({"/usr/bin/redis-server", "--port", p, "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", dir},
               dir + "/server.log");
  ASSERT_TRUE(server.running());
  bool up = false;
  // Asks up to 100 times, 50 ms apart, and wants both a clean exit and PONG in the output, so a
  // reply with other text does not count as ready.
  for (int i = 0; i < 100 && !up; i++) {
    std::this_thread::sleep_for(milliseconds(50));
    Child ping({"/usr/bin/redis-cli", "-p", p, "ping"}, dir + "/ping.out");
    up = ping.Wait() == 0 && ReadFile(dir + "/ping.out").find("PONG") != std::string::npos;
  }
  ASSERT_TRUE(up) << ReadFile(dir + "/server.log");
  const std::string cap = dir + "/traffic.pcap";
  // With -U each packet is written to the file as it is captured, which the search for the end
  // marker below depends on; -s 0 keeps whole packets, and -B asks for a 64 MiB buffer to avoid
  // drops.
  Child tcpdump(
      {"/usr/bin/tcpdump", "-i", "lo", "-U", "-B", "65536", "-s", "0", "-w", cap, "tcp port " + p},
      dir + "/tcpdump.log");
  ASSERT_TRUE(tcpdump.running());
  // Commands sent before tcpdump reports that it is listening would be counted by the server but
  // be absent from the capture.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; i++) {
    std::this_thread::sleep_for(milliseconds(25));
    listening = ReadFile(dir + "/tcpdump.log").find("listening on") != std::string::npos;
  }
  ASSERT_TRUE(listening) << ReadFile(dir + "/tcpdump.log");
  // Clears the counts left by the startup pings, which came before the capture. It has to follow
  // the wait above so that both sides start counting at about the same point.
  RunTool({"/usr/bin/redis-cli", "-p", p, "config", "resetstat"}, dir);
  RunTool({"/usr/bin/redis-benchmark", "-p", p, "-n", "2000", "-c", "4", "-P", "8", "-q", "-t",
           "set,get,incr,lpush,hset"},
          dir);
  RunTool({"/usr/bin/redis-benchmark", "-p", p, "-n", "300", "-c", "2", "-q", "-t", "ping"}, dir);
  // Sent last as a marker: once its text shows up in the capture file, the packets of the earlier
  // commands have been written too.
  RunTool({"/usr/bin/redis-cli", "-p", p, "echo", "zr-capture-end"}, dir);
  bool flushed = false;
  for (int i = 0; i < 200 && !flushed; i++) {
    std::this_thread::sleep_for(milliseconds(25));
    flushed = ReadFile(cap).find("zr-capture-end") != std::string::npos;
  }
  ASSERT_TRUE(flushed);
  // An interrupt lets tcpdump finish the file and print its packet totals, which the next check
  // reads.
  tcpdump.Stop(SIGINT);
  const std::string tlog = ReadFile(dir + "/tcpdump.log");
  // The leading newline matters: without it, "10 packets dropped by kernel" would match as well.
  ASSERT_NE(tlog.find("\n0 packets dropped by kernel"), std::string::npos) << tlog;
  // Asked after the capture has stopped, so this info call is not among the replayed commands.
  const auto server_counts =
      CommandStats(RunTool({"/usr/bin/redis-cli", "-p", p, "info", "commandstats"}, dir));
  server.Stop(SIGTERM);

  std::map<std::string, int> want;
  int total = 0;
  for (const auto& [verb, n] : server_counts) {
    // Counting such a command would raise total above what the aggregator can receive, and Replay
    // would wait until its timeout.
    if (core::digest::redis::LookupCommand(verb) == nullptr) continue;  // makes no event
    want[verb] = n;
    total += n;
  }
  // Guards against an empty or misread command list, for which the comparisons below would pass
  // with little or nothing to compare.
  ASSERT_GT(want["set"], 1000);
  FakeAggregator agg(dir + "/agg.sock");
  Replay(cap, sniffer::Endpoint{{127, 0, 0, 1}, port}, {agg.UnixPath(), agg.UdpAddr()}, true, agg,
         total, 5);
  auto sums = Sums(agg, true);
  EXPECT_EQ(sums["host.totals.queries.tput"], total);
  for (const auto& [verb, n] : want) EXPECT_EQ(sums["host.verbs." + verb + ".tput"], n) << verb;
  // The tools all connect over loopback, so this one caller accounts for the whole total.
  EXPECT_EQ(sums["host.callers.127_0_0_1.tput"], total);
  // Real latencies differ from run to run, so it is enough that some command fell into either of
  // these two bands.
  EXPECT_GT(sums["host.totals.queries.latency.band_0000000us_0000100us.count"] +
                sums["host.totals.queries.latency.band_0000100us_0000500us.count"],
            0);
}

}  // namespace
}  // namespace zr::queryagent::e2e
