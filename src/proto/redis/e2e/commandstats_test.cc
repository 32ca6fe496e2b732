// End to end against Debian's redis-server: traffic from redis-benchmark, redis-cli and a raw
// socket is recorded with tcpdump on loopback, the capture file is replayed through the sniffer
// with one decoder per connection, and the commands decoded per verb are compared with the
// server's own INFO commandstats.
#include "proto/redis/testing/commandstats.h"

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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/redis/cmdtable.h"
#include "proto/pcap/pcap.h"
#include "proto/redis/decoder.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "rt/testing/subprocess.h"

extern char** environ;

namespace zr::proto::redis::e2e {
namespace {

namespace fs = std::filesystem;
namespace sniffer = tcp::sniffer;
using namespace std::chrono_literals;

// A capture file as the sniffer's packet source.
class FileSource : public sniffer::TcpPacketGenerator {
 public:
  explicit FileSource(std::unique_ptr<pcap::Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  Result<pcap::stat::Stat> GetStats() override { return h_->Getstats(); }
  void LoopWithCallbackAllocless(int count,
                                 const std::function<bool(sniffer::TcpPacket&)>& cb) override {
    h_->LoopWithCallbackAllocless(count, cb);
  }
  Result<uint32_t> Setfilter(const std::string& f) override { return h_->Setfilter(f); }

 private:
  std::unique_ptr<pcap::Pcap> h_;
};

using Child = rt::testing::Subprocess;
using rt::testing::FreePort;
using rt::testing::ReadFile;
using testing::CommandStats;

// Runs a tool to completion; its output.
std::string RunTool(const std::vector<std::string>& argv, const fs::path& dir,
                    const std::string& in = "") {
  const fs::path out = dir / "tool.out";
  Child c(argv, out, in);
  EXPECT_TRUE(c.running()) << argv[0];
  EXPECT_EQ(c.Wait(), 0) << argv[0] << ": " << ReadFile(out);
  return ReadFile(out);
}

// Sends raw request bytes on one connection and reads until every reply line arrived.
void SendRaw(uint16_t port, const std::string& bytes, int replies) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  std::string got;
  char buf[4096];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (std::count(got.begin(), got.end(), '\n') < replies) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
}

// Starts a server on `port`, records its traffic into `cap` while clients drive it, and reads its
// command counts. `dropped`: the kernel dropped packets, so the capture is incomplete.
void Record(const fs::path& dir, uint16_t port, const fs::path& cap,
            std::map<std::string, int64_t>* server_counts, bool* dropped) {
  const std::string p = std::to_string(port);

  Child server({"/usr/bin/redis-server", "--port", p, "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", dir.string(), "--protected-mode", "yes"},
               dir / "server.log");
  ASSERT_TRUE(server.running());
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    std::this_thread::sleep_for(50ms);
    Child ping({"/usr/bin/redis-cli", "-p", p, "ping"}, dir / "ping.out");
    up = ping.Wait() == 0 && ReadFile(dir / "ping.out").find("PONG") != std::string::npos;
  }
  ASSERT_TRUE(up) << ReadFile(dir / "server.log");
  Child tcpdump({"/usr/bin/tcpdump", "-i", "lo", "-U", "-B", "65536", "-s", "0", "-w", cap.string(),
                 "tcp port " + p},
                dir / "tcpdump.log");
  ASSERT_TRUE(tcpdump.running());
  bool listening = false;
  for (int i = 0; i < 200 && !listening; i++) {
    std::this_thread::sleep_for(25ms);
    listening = ReadFile(dir / "tcpdump.log").find("listening on") != std::string::npos;
  }
  ASSERT_TRUE(listening) << ReadFile(dir / "tcpdump.log");
  // Counts start here, with this call in the capture.
  RunTool({"/usr/bin/redis-cli", "-p", p, "config", "resetstat"}, dir);

  // Pipelined and plain load (inline and array PING), with ZPOPMIN, which the table does not know.
  RunTool({"/usr/bin/redis-benchmark", "-p", p, "-n", "3000", "-c", "4", "-P", "16", "-q", "-t",
           "set,get,incr,lpush,rpush,lpop,rpop,sadd,hset,spop,zadd,zpopmin,lrange_100,mset"},
          dir);
  RunTool({"/usr/bin/redis-benchmark", "-p", p, "-n", "500", "-c", "2", "-q", "-t", "ping,get"},
          dir);
  // Transactions, subcommands, a wrong argument count, an unknown command, and a password
  // attempt; the discarded SET is decoded but never executed.
  const fs::path script = dir / "script.txt";
  std::ofstream(script) << "MULTI\nSET tx 1\nINCR tx\nEXEC\n"
                        << "MULTI\nSET discarded 1\nDISCARD\n"
                        << "CONFIG GET maxmemory\nCLIENT SETNAME e2e\nOBJECT ENCODING tx\n"
                        << "GET\nNOSUCHCOMMAND x\nAUTH not-a-password\nHELLO 2\nUNLINK tx\n"
                        << "SCAN 0 MATCH key:* COUNT 10\nMGET a b c\nDEL tx\n";
  RunTool({"/usr/bin/redis-cli", "-p", p}, dir, script.string());
  // Inline commands on a raw connection, two of them in one segment.
  SendRaw(port, "PING\r\nECHO inline\r\n", 2);
  SendRaw(port, "set inl 5\r\n*2\r\n$4\r\nINCR\r\n$3\r\ninl\r\n", 2);

  // tcpdump is handed packets in blocks; once the last command is in the file, all are.
  SendRaw(port, "ECHO zr-capture-end\r\n", 1);
  bool flushed = false;
  for (int i = 0; i < 200 && !flushed; i++) {
    std::this_thread::sleep_for(25ms);
    flushed = ReadFile(cap).find("zr-capture-end") != std::string::npos;
  }
  ASSERT_TRUE(flushed);
  tcpdump.Stop(SIGINT);
  const std::string tlog = ReadFile(dir / "tcpdump.log");
  *dropped = tlog.find("\n0 packets dropped by kernel") == std::string::npos;
  if (*dropped) std::fprintf(stderr, "capture incomplete, once more: %s\n", tlog.c_str());

  // The INFO call itself comes after the capture and is not in the counts it reports.
  *server_counts =
      CommandStats(RunTool({"/usr/bin/redis-cli", "-p", p, "info", "commandstats"}, dir));
  server.Stop(SIGTERM);
}

TEST(RedisCommandStats, DecodedCommandsMatchServerCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
  for (const char* tool : {"/usr/bin/redis-server", "/usr/bin/redis-benchmark",
                           "/usr/bin/redis-cli", "/usr/bin/tcpdump"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  char tmpl[] = "/tmp/zr-redis-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  const uint16_t port = FreePort();
  const fs::path cap = dir / "traffic.pcap";
  std::map<std::string, int64_t> server_counts;
  // A capture the kernel could not keep up with is recorded again.
  bool dropped = true;
  for (int attempt = 0; attempt < 3 && dropped; attempt++) {
    Record(dir, port, cap, &server_counts, &dropped);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_FALSE(dropped);

  // Replay the capture through the sniffer, decoding on the capture thread and on the shard
  // workers.
  auto replay = [&](sniffer::CapSyncMode mode) {
    std::map<std::string, int64_t> decoded;
    auto h = pcap::Pcap::OpenOffline(cap.string());
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    if (!h) return decoded;
    query::QueryEventChannel events(query::kQueryEventQueueSize);
    std::thread consumer([&] {
      while (auto e = events.Recv()) decoded[(*e)->Verb()]++;
    });
    {
      sniffer::TcpConnectionSniffer s(std::make_unique<FileSource>(std::move(*h)), "file",
                                      {sniffer::Endpoint{{127, 0, 0, 1}, port}},
                                      NewHandlerFactory(&events, true));
      s.SetSyncMode(mode);
      s.Run(10000);
    }
    events.Close();
    consumer.join();
    return decoded;
  };
  const auto decoded = replay(sniffer::CapSyncMode::kSync);
  EXPECT_EQ(replay(sniffer::CapSyncMode::kAsync), decoded);

  // Expected differences: commands the table does not know make no event; the SET queued and
  // then discarded was never executed.
  std::map<std::string, int64_t> adjust = {{"set", 1}};
  std::set<std::string> verbs;
  for (const auto& [v, n] : server_counts) verbs.insert(v);
  for (const auto& [v, n] : decoded) verbs.insert(v);
  int64_t total = 0;
  for (const auto& v : verbs) {
    const int64_t want = core::digest::redis::LookupCommand(v) == nullptr ? 0
                         : server_counts.count(v) ? server_counts.at(v) + adjust[v]
                                                  : 0;
    const int64_t got = decoded.count(v) ? decoded.at(v) : 0;
    EXPECT_EQ(got, want) << v << " (server counted "
                         << (server_counts.count(v) ? server_counts.at(v) : 0) << ")";
    total += got;
  }
  EXPECT_GT(total, 20000);
  // The unknown ones were really sent, so the comparison above covered them.
  for (const char* v : {"zpopmin", "hello", "unlink"}) EXPECT_GT(server_counts.count(v), 0u) << v;
}

// The README's list of the commands the agent does not measure, checked against a real server's
// COMMAND LIST: it names every command the server offers that the table does not know, except
// that a family the table knows nothing of is named as a family, and it names nothing else.
TEST(RedisCommandTable, ReadmeNamesEveryCommandItDoesNotMeasure) {
  for (const char* tool : {"/usr/bin/redis-server", "/usr/bin/redis-cli"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  char tmpl[] = "/tmp/zr-redis-cmds-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  const std::string p = std::to_string(FreePort());
  Child server({"/usr/bin/redis-server", "--port", p, "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", dir.string()},
               dir / "server.log");
  ASSERT_TRUE(Child::WaitForPort(uint16_t(std::stoi(p)), 10s)) << ReadFile(dir / "server.log");

  const auto docs = nlohmann::json::parse(
      RunTool({"/usr/bin/redis-cli", "-p", p, "--json", "command", "docs"}, dir));
  std::map<std::string, std::set<std::string>> unmeasured, measured;  // by family
  std::istringstream list(RunTool({"/usr/bin/redis-cli", "-p", p, "command", "list"}, dir));
  for (std::string name; std::getline(list, name);) {
    if (name.empty() || name.find('|') != std::string::npos) continue;  // subcommands
    ASSERT_TRUE(docs.contains(name)) << name;
    const std::string family = docs[name].value("group", "");
    (core::digest::redis::LookupCommand(name) ? measured : unmeasured)[family].insert(name);
  }
  ASSERT_GT(measured.size(), 5u);

  const std::string readme = ReadFile(fs::path(ZR_SOURCE_ROOT) / "README.md");
  const size_t at = readme.find("- Commands outside its command table");
  ASSERT_NE(at, std::string::npos);
  const std::string item = readme.substr(at, readme.find("\n- ", at) - at);
  // The command names in it: words in capitals.
  std::set<std::string> named;
  std::string word;
  for (const char ch : item + " ") {
    if (std::isupper(uint8_t(ch)) || std::isdigit(uint8_t(ch)) || ch == '_' || ch == '-' ||
        std::islower(uint8_t(ch))) {
      word += ch;
      continue;
    }
    const bool caps = word.size() > 1 && std::none_of(word.begin(), word.end(), [](char c) {
                        return std::islower(uint8_t(c));
                      });
    if (caps) {
      std::transform(word.begin(), word.end(), word.begin(),
                     [](char c) { return std::tolower(c); });
      named.insert(word);
    }
    word.clear();
  }
  std::set<std::string> want;
  for (const auto& [family, names] : unmeasured) {
    if (measured[family].empty()) {
      EXPECT_NE(item.find(" " + family + " "), std::string::npos) << "family " << family;
    } else {
      want.insert(names.begin(), names.end());
    }
  }
  EXPECT_EQ(named, want);
}

}  // namespace
}  // namespace zr::proto::redis::e2e
