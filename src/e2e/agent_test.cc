// The agent as its users run it: the built program, a real redis-server's traffic, a fake service
// API and a fake aggregator. The metrics the aggregator receives must count every command the
// server executed, and every start-up failure must end with its own exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/link/testing/fake_agent.h"
#include "core/aggregator/testing/fake_aggregator.h"
#include "core/digest/redis/cmdtable.h"
#include "core/digest/redis/digester.h"
#include "prof/testing/pprof_reader.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/redis/testing/commandstats.h"
#include "queryagent/metricslink.h"
#include "rt/testing/subprocess.h"
#include "sys/ps/testing/netns.h"
#include "xnet/testing/fake_http.h"

extern char** environ;

namespace zr::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::aggregator::testing::FakeAggregator;
using xnet::testing::FakeResponse;
using xnet::testing::FakeServer;
using xnet::testing::RecordedRequest;

const fs::path kDemo = fs::path(ZR_SOURCE_ROOT) / "demo";
constexpr uint64_t kHost = 4242;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its standard output and error in one file. `uid` set: run as that user.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out,
        const std::vector<std::string>& env = {}, std::optional<uid_t> uid = std::nullopt)
      : out_(out) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Emptied before the fork, not only in the child: a wait for output that starts at once must
    // not find what an earlier child left in the same file.
    if (int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0) {
      ::close(fd);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() { Stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Stop(int sig) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    return Wait();
  }
  // The exit status (128 + signal when killed).
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits (real time) until the output holds `text`; false when the child ended first or after
  // the limit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a tool to completion; its output.
std::string RunTool(const std::vector<std::string>& argv, const fs::path& dir) {
  Child c(argv, dir / "tool.out");
  EXPECT_EQ(c.Wait(), 0) << argv[0] << ": " << c.Output();
  return c.Output();
}

using proto::redis::testing::CommandStats;

// The per-verb command counts the aggregator received.
std::map<std::string, double> VerbCounts(FakeAggregator& agg) {
  std::map<std::string, double> out;
  for (const auto& p : agg.Packets()) {
    for (const auto& r : p.records) {
      const std::string pre = "host.verbs.", post = ".tput";
      if (r.name.rfind(pre, 0) == 0 && r.name.size() > pre.size() + post.size() &&
          r.name.compare(r.name.size() - post.size(), post.size(), post) == 0) {
        out[r.name.substr(pre.size(), r.name.size() - pre.size() - post.size())] += r.value;
      }
    }
  }
  return out;
}

// What the server executed, as the agent can see it: commands the command table does not know
// make no query event.
std::map<std::string, double> Visible(const std::map<std::string, int64_t>& server,
                                      const std::set<std::string>& skip = {}) {
  std::map<std::string, double> out;
  for (const auto& [v, n] : server) {
    if (core::digest::redis::LookupCommand(v) != nullptr && !skip.count(v)) out[v] = double(n);
  }
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(tmpl, 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake service over TLS that records every request; `config_status` answers the fetch.
  std::unique_ptr<FakeServer> Service(int config_status = 200) {
    auto pair = ca_.Issue({"localhost"}, {"127.0.0.1"});
    return std::make_unique<FakeServer>(
        [config_status](const RecordedRequest& r) {
          FakeResponse resp;
          resp.headers.push_back({"Content-Type", "application/json"});
          if (r.method == "GET" && r.target.find("/config") != std::string::npos) {
            resp.status = config_status;
            resp.reason = config_status == 200 ? "OK" : "Internal Server Error";
            resp.body = config_status == 200 ? R"({"max-conn":"9000"})" : "{}";
          } else {
            resp.body = "{}";
          }
          return resp;
        },
        pair);
  }

  // The agent's options for a run of the bundled capture against `service` and `agg`.
  std::vector<std::string> ReplayArgs(const FakeServer& service, const FakeAggregator& agg) {
    return {ZI_BINARY,
            "--host-id=" + std::to_string(kHost),
            "--api-token=e2e-token",
            "--api-uri=" + service.URL() + "/api",
            "--skip-certs=true",
            "--binding=127.0.0.1:6390",
            "--dump-file=" + (kDemo / "redis-small.pcap").string(),
            "--aggr-uri=" + agg.UnixPath(),
            "--log-type=stderr",
            "--lock-dir=" + dir_.string()};
  }

  // One replay of the bundled capture in capture mode `mode`, held against the server's counts.
  void Replay(const std::string& mode);

  fs::path dir_;
  xnet::testing::TestCA ca_;
};

// In every capture mode: on the capture thread, on the shard workers, and moving connections
// there once a request spans packets.
TEST_F(AgentTest, ReplayDeliversEveryCommandTheServerExecuted) {
  for (const std::string mode : {"sync", "async", "auto"}) {
    SCOPED_TRACE(mode);
    Replay(mode);
  }
}

void AgentTest::Replay(const std::string& mode) {
  auto service = Service();
  FakeAggregator agg((dir_ / ("agg-" + mode + ".sock")).string());
  auto args = ReplayArgs(*service, agg);
  args.push_back("--capture-mode=" + mode);
  Child agent(args, dir_ / ("agent-" + mode + ".out"));
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_NE(out.find("zi-roraz-idaru version 1.8.283 exiting main\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("e2e-token"), std::string::npos);

  // Everything was written before the sender returned; the counts need no waiting.
  const auto want = Visible(CommandStats(ReadFile(kDemo / "redis-small.commandstats")));
  ASSERT_GT(want.size(), 5u);
  EXPECT_EQ(VerbCounts(agg), want);
  for (const auto& p : agg.Packets()) EXPECT_EQ(p.host, kHost);

  // The service heard the configuration fetch, its report, the check-in and the start-up event,
  // with the token only in the authorisation header.
  std::set<std::string> seen;
  for (const auto& r : service->Requests()) {
    seen.insert(r.method + " " + r.target.substr(0, r.target.find('?')));
    EXPECT_EQ(r.Get("Authorization"), "Bearer e2e-token");
    EXPECT_EQ(r.Gunzipped().find("e2e-token"), std::string::npos) << r.request_line;
  }
  const std::string agent_path = "/api/v2/hosts/4242/agents/zi-roraz-idaru";
  EXPECT_TRUE(seen.count("GET " + agent_path + "/config")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen.count("POST /api/v2/events")) << ::testing::PrintToString(seen);
  EXPECT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
}

// A hundred connections each start an array that never ends and send it in 64,000-byte segments:
// held whole, that would be about 190 MB of unfinished requests. The agent keeps what it holds
// under its budget of 64 MiB, so its peak resident size stays well below the capture's weight.
TEST_F(AgentTest, UnfinishedRequestsStayWithinTheHeldBudget) {
#ifdef ZR_SANITIZER
  // A sanitizer's shadow memory and quarantine of freed blocks would be measured, not the agent.
  GTEST_SKIP() << "peak memory is measured in the plain build";
#endif
  namespace pt = proto::pcap::testing;
  constexpr int kConns = 100, kSegs = 30;
  constexpr size_t kSeg = 64000;
  std::string bulk = "$100000\r\n" + std::string(100000, 'v') + "\r\n";
  std::string body = "*1000000\r\n";
  while (body.size() < kSegs * kSeg) body += bulk;
  std::vector<pt::TcpFlow> flows;
  std::vector<pt::Segment> segs;
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (int c = 0; c < kConns; c++) {
    flows.emplace_back("10.0.1." + std::to_string(c + 1), uint16_t(41000 + c), "127.0.0.1", 6390,
                       7000u * c, 900000, t, std::chrono::microseconds(10));
    for (auto& s : flows.back().Open()) segs.push_back(std::move(s));
    t += 1ms;
  }
  {
    for (int k = 0; k < kSegs; k++) {
      for (auto& f : flows) {
        f.set_time(t);
        t += 10us;
        segs.push_back(f.Request(std::string_view(body).substr(k * kSeg, kSeg)));
      }
    }
    const fs::path cap = dir_ / "unfinished.pcap";
    ASSERT_TRUE(pt::WriteCaptureFile(cap.string(), pt::Link::kEthernet, segs));
  }
  segs.clear();
  segs.shrink_to_fit();

  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  for (auto& a : args) {
    if (a.rfind("--dump-file=", 0) == 0) a = "--dump-file=" + (dir_ / "unfinished.pcap").string();
  }
  Child agent(args, dir_ / "agent.out");
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  const double peak_mib = double(ru.ru_maxrss) / 1024;  // the largest child waited for: the agent
  RecordProperty("peak_mib", std::to_string(peak_mib));
  EXPECT_LT(peak_mib, 64 + 60) << "the budget of 64 MiB plus the agent's own";
}

TEST_F(AgentTest, DryRunWritesNothingAfterTheConfigurationFetch) {
  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  args.push_back("--dry-run=true");
  Child agent(args, dir_ / "agent.out");
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("exiting main\n"), std::string::npos) << agent.Output();
  const auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(agg.Accepted(), 0);
  EXPECT_TRUE(agg.Datagrams().empty());
}

TEST_F(AgentTest, StartupLadderEndsWithItsStatus) {
  auto service = Service();
  auto failing = Service(500);
  FakeAggregator agg((dir_ / "agg.sock").string());

  // The lock another instance would hold.
  const fs::path locks = dir_ / "locks";
  fs::create_directories(locks);
  int lock_fd = ::open((locks / ("zi-roraz-idaru_" + std::to_string(kHost))).c_str(),
                       O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);

  auto without = [](std::vector<std::string> args, const std::string& prefix) {
    std::erase_if(args, [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
    return args;
  };
  auto with = [](std::vector<std::string> args, const std::string& extra) {
    args.push_back(extra);
    return args;
  };
  const auto base = ReplayArgs(*service, agg);
  auto live = without(base, "--dump-file=");
  const fs::path loose = dir_ / "loose-helper";
  std::ofstream(loose) << "#!/bin/sh\n";
  fs::permissions(loose, fs::perms(0755));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"no binding", without(base, "--binding="), {}, 1, "binding flag required."},
      {"no token", without(base, "--api-token="), {}, 3, "api-token flag required."},
      {"bad proxy", with(base, "--proxy-uri=gopher://127.0.0.1:1"), {}, 4, "bad proxy: "},
      {"another instance",
       with(base, "--lock-dir=" + locks.string()),
       {},
       5,
       "another instance appears to be running\n"},
      {"configuration fetch",
       with(base, "--api-uri=" + failing->URL() + "/api"),
       {},
       7,
       "failed to get config from the API: "},
      {"capture not permitted", live, 65534, 9, "need to run as root / elevated admin"},
      {"helper others may run", with(live, "--pcap-helper=" + loose.string()), 65534, 9,
       "pcap-helper \"" + loose.string() + "\" invalid: File permissions for \"" + loose.string() +
           "\" are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {"capture file replayed", base, {}, 0, "exiting main\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child agent(c.args, dir_ / "agent.out", {}, c.uid);
    EXPECT_EQ(agent.Wait(), c.status) << agent.Output();
    EXPECT_NE(agent.Output().find(c.text), std::string::npos) << agent.Output();
  }
  ::close(lock_fd);
}

// Live capture runs until a signal ends it.
TEST_F(AgentTest, OneInstancePerHostUnlessSupervised) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  std::erase_if(args, [](const std::string& a) {
    return a.rfind("--dump-file=", 0) == 0 || a.rfind("--binding=", 0) == 0;
  });
  args.push_back("--binding=127.0.0.1:" + std::to_string(rt::testing::FreePort()));
  args.push_back("--capture-device=lo");
  const std::string capturing = "creating zi-roraz-idaru sniffer agent for device 1 of 1";

  {
    Child first(args, dir_ / "first.out");
    ASSERT_TRUE(first.WaitForOutput(capturing)) << first.Output();
    Child second(args, dir_ / "second.out");
    EXPECT_EQ(second.Wait(), 5) << second.Output();
    EXPECT_NE(second.Output().find("another instance appears to be running\n"), std::string::npos)
        << second.Output();
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Output();
  }
  {
    const std::vector<std::string> env = {"__BM_SUPERVISOR=1"};
    Child first(args, dir_ / "first.out", env);
    ASSERT_TRUE(first.WaitForOutput(capturing)) << first.Output();
    Child second(args, dir_ / "second.out", env);
    ASSERT_TRUE(second.WaitForOutput(capturing)) << second.Output();
    EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Output();
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Output();
  }
}

// The link to the sibling metrics agent under the run directory: the agent dials it, reads its
// stream and ends with status 0 at the end of a replay, with the metrics agent there or not.
TEST_F(AgentTest, MetricsAgentLinkAtTheEndOfAReplay) {
  using common::link::testing::FakeMetricsAgent;
  const fs::path run = dir_ / "run";
  const std::string sock = queryagent::MetricsSocketPath(run.string(), "bm-redis-metrics", kHost);
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "metrics agent listening" : "no metrics agent");
    auto service = Service();
    FakeAggregator agg((dir_ / "agg.sock").string());
    std::unique_ptr<FakeMetricsAgent> metrics;
    if (present) {
      metrics = std::make_unique<FakeMetricsAgent>(sock, queryagent::QuerySampleRecord());
    }
    auto args = ReplayArgs(*service, agg);
    args.push_back("--run-dir=" + run.string());
    Child agent(args, dir_ / "agent.out");
    ASSERT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_NE(agent.Output().find("exiting main\n"), std::string::npos) << agent.Output();
    if (present) {
      EXPECT_EQ(metrics->Connections(), 1) << agent.Output();
      EXPECT_TRUE(metrics->Errors().empty()) << metrics->Errors()[0];
    }
  }
}

// SIGTERM ends a live capture with status 0 while the metrics agent is connected, and while it is
// absent and the link keeps dialling.
TEST_F(AgentTest, SigtermWithAndWithoutTheMetricsAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  using common::link::testing::FakeMetricsAgent;
  const fs::path run = dir_ / "run";
  const std::string sock = queryagent::MetricsSocketPath(run.string(), "bm-redis-metrics", kHost);
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "metrics agent listening" : "no metrics agent");
    auto service = Service();
    FakeAggregator agg((dir_ / "agg.sock").string());
    std::unique_ptr<FakeMetricsAgent> metrics;
    if (present) {
      metrics = std::make_unique<FakeMetricsAgent>(sock, queryagent::QuerySampleRecord());
    }
    auto args = ReplayArgs(*service, agg);
    std::erase_if(args, [](const std::string& a) {
      return a.rfind("--dump-file=", 0) == 0 || a.rfind("--binding=", 0) == 0;
    });
    args.push_back("--binding=127.0.0.1:" + std::to_string(rt::testing::FreePort()));
    args.push_back("--capture-device=lo");
    args.push_back("--run-dir=" + run.string());
    Child agent(args, dir_ / "agent.out");
    ASSERT_TRUE(agent.WaitForOutput("sniffer agent for device 1 of 1")) << agent.Output();
    if (present) {
      ASSERT_TRUE(metrics->WaitForConnections(1)) << agent.Output();
    }
    // A signal within the first moments of a live capture's start can end the agent by the
    // signal's own action (status 143); that start-up race is not the link's, so the signal
    // comes once the start has settled.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Output();
  }
}

TEST_F(AgentTest, LiveCaptureInANamespaceCountsWhatTheServerExecuted) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (const char* tool : {"/usr/bin/redis-server", "/usr/bin/redis-benchmark",
                           "/usr/bin/redis-cli", "/usr/sbin/ip"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  auto ns = sys::ps::testing::TestNetns::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns->name()});
    return argv;
  };
  const std::string port = "6379";
  auto cli = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", port};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunTool(in_ns(argv), dir_);
  };

  Child server(in_ns({"/usr/bin/redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                      "--appendonly", "no", "--dir", dir_.string()}),
               dir_ / "server.out");
  ASSERT_TRUE(server.WaitForOutput("Ready to accept connections")) << server.Output();

  // The service is out of reach from inside the namespace: check-ins fail and are logged. The
  // aggregator's unix socket is reached through the file system.
  FakeAggregator agg((dir_ / "agg.sock").string());
  Child agent(in_ns({ZI_BINARY, "--host-id=" + std::to_string(kHost), "--api-token=e2e-token",
                     "--api-uri=http://127.0.0.1:9/api", "--fetch-config=false",
                     "--binding=127.0.0.1:" + port, "--aggr-uri=" + agg.UnixPath(),
                     "--log-type=stderr", "--lock-dir=" + dir_.string()}),
              dir_ / "agent.out");
  ASSERT_TRUE(agent.WaitForOutput("sniffer agent for device")) << agent.Output();
  // Capture has begun once a probe comes back as a metric; probes sent earlier are not counted.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    cli({"echo", "probe"});
    seen = agg.WaitFor([&] { return VerbCounts(agg)["echo"] > 0; }, 200ms);
  }
  ASSERT_TRUE(seen) << agent.Output();

  RunTool(in_ns({"/usr/bin/redis-benchmark", "-p", port, "-n", "2000", "-c", "4", "-P", "8", "-q",
                 "-t", "set,get,incr,lpush,hset,mset,ping"}),
          dir_);
  cli({"mget", "a", "b"});
  cli({"del", "a"});

  const std::set<std::string> skip = {"echo", "info", "config", "command"};
  std::map<std::string, double> want;
  const bool matched = agg.WaitFor(
      [&] {
        want = Visible(CommandStats(cli({"info", "commandstats"})), skip);
        auto got = VerbCounts(agg);
        for (const auto& v : skip) got.erase(v);
        return got == want;
      },
      30s);
  auto got = VerbCounts(agg);
  for (const auto& v : skip) got.erase(v);
  EXPECT_TRUE(matched);
  EXPECT_EQ(got, want);
  EXPECT_GE(want["set"], 2000);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Output();
}

// Whether process `pid` has ended (a zombie that nobody reaps has ended too).
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (Ended(pid)) return true;
  }
  return Ended(pid);
}

// An agent without root or the raw-capture capability captures through the helper: a set-user-id
// program owned by root that captures on "any" with the agent's filter. The counts equal what the
// server executed; the helper ends with the agent, however the agent ends, and the agent ends
// (with status 0) when the helper does.
TEST_F(AgentTest, UnprivilegedAgentCapturesThroughTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces and a set-user-id helper need root";
  for (const char* tool : {"/usr/bin/redis-server", "/usr/bin/redis-benchmark",
                           "/usr/bin/redis-cli", "/usr/sbin/ip", "/usr/bin/setpriv"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  // The agent's user: no capability, and not the owner of anything it runs.
  constexpr uid_t kAgentUid = 65534;
  constexpr gid_t kAgentGid = 65534;
  const fs::path helper = dir_ / "bm-dump";
  fs::copy_file(ZR_TEST_PCAP_HELPER, helper);
  ASSERT_EQ(::chown(helper.c_str(), 0, kAgentGid), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 04750), 0);
  const fs::path locks = dir_ / "locks";
  fs::create_directories(locks);
  ASSERT_EQ(::chown(locks.c_str(), kAgentUid, kAgentGid), 0);

  auto ns = sys::ps::testing::TestNetns::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns->name()});
    return argv;
  };
  const std::string port = "6379";
  auto cli = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", port};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunTool(in_ns(argv), dir_);
  };
  Child server(in_ns({"/usr/bin/redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                      "--appendonly", "no", "--dir", dir_.string()}),
               dir_ / "server.out");
  ASSERT_TRUE(server.WaitForOutput("Ready to accept connections")) << server.Output();

  FakeAggregator agg((dir_ / "agg.sock").string());
  ASSERT_EQ(::chmod(agg.UnixPath().c_str(), 0666), 0);
  const fs::path pid_file = dir_ / "helper.pid";
  auto start_agent = [&](const std::string& out) {
    fs::remove(pid_file);
    auto agent = std::make_unique<Child>(
        in_ns({"/usr/bin/setpriv", "--reuid=" + std::to_string(kAgentUid),
               "--regid=" + std::to_string(kAgentGid), "--clear-groups", "--", ZI_BINARY,
               "--host-id=" + std::to_string(kHost), "--api-token=e2e-token",
               "--api-uri=http://127.0.0.1:9/api", "--fetch-config=false",
               "--binding=127.0.0.1:" + port, "--aggr-uri=" + agg.UnixPath(), "--log-type=stderr",
               "--lock-dir=" + locks.string(), "--pcap-helper=" + helper.string()}),
        dir_ / out, std::vector<std::string>{"ZR_HELPER_PID_FILE=" + pid_file.string()});
    EXPECT_TRUE(agent->WaitForOutput("creating zi-roraz-idaru sniffer agent with pcap helper: " +
                                     helper.string()))
        << agent->Output();
    return agent;
  };
  auto helper_pid = [&] {
    for (int i = 0; i < 250 && ReadFile(pid_file).empty(); i++) std::this_thread::sleep_for(20ms);
    return pid_t(std::atoi(ReadFile(pid_file).c_str()));
  };
  // Capture has begun once a probe comes back as a metric.
  auto await_capture = [&] {
    const double before = VerbCounts(agg)["echo"];
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
      cli({"echo", "probe"});
      seen = agg.WaitFor([&] { return VerbCounts(agg)["echo"] > before; }, 200ms);
    }
    return seen;
  };

  {
    auto agent = start_agent("agent.out");
    const pid_t pid = helper_pid();
    ASSERT_GT(pid, 0) << agent->Output();
    ASSERT_TRUE(await_capture()) << agent->Output();
    EXPECT_EQ(agent->Output().find("need to run as root"), std::string::npos);

    RunTool(in_ns({"/usr/bin/redis-benchmark", "-p", port, "-n", "2000", "-c", "4", "-P", "8", "-q",
                   "-t", "set,get,incr,lpush,hset,mset,ping"}),
            dir_);
    cli({"mget", "a", "b"});
    cli({"del", "a"});
    const std::set<std::string> skip = {"echo", "info", "config", "command"};
    std::map<std::string, double> want;
    auto got = [&] {
      auto g = VerbCounts(agg);
      for (const auto& v : skip) g.erase(v);
      return g;
    };
    const bool matched = agg.WaitFor(
        [&] {
          want = Visible(CommandStats(cli({"info", "commandstats"})), skip);
          return got() == want;
        },
        30s);
    EXPECT_TRUE(matched);
    EXPECT_EQ(got(), want);
    EXPECT_GE(want["set"], 2000);

    // The agent ends: its helper ends with it.
    EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Output();
    EXPECT_TRUE(EndsWithin(pid, 5s));
  }
  {
    // The helper ends: the agent shuts down with status 0, for its supervisor to start it again.
    auto agent = start_agent("agent2.out");
    const pid_t pid = helper_pid();
    ASSERT_GT(pid, 0) << agent->Output();
    ASSERT_TRUE(await_capture()) << agent->Output();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(agent->WaitForOutput("bm-dump finished with exit code: signal: Killed"))
        << agent->Output();
    EXPECT_EQ(agent->Wait(), 0) << agent->Output();
  }
  {
    // The agent is killed outright: the helper's next write finds no reader and ends it.
    auto agent = start_agent("agent3.out");
    const pid_t pid = helper_pid();
    ASSERT_GT(pid, 0) << agent->Output();
    ASSERT_TRUE(await_capture()) << agent->Output();
    agent->Stop(SIGKILL);
    bool ended = false;
    for (int i = 0; i < 50 && !ended; i++) {
      cli({"ping"});
      ended = EndsWithin(pid, 100ms);
    }
    EXPECT_TRUE(ended);
  }
}

// The CPU profiler on a busy replay: the profile the service receives is read by an independent
// reader and names the capture and decoding functions. The capture comes through a pipe that the
// test keeps busy until the first profile has been sent, so the whole interval is replay work.
TEST_F(AgentTest, CpuProfileOfABusyReplayNamesTheCaptureAndDecodeFunctions) {
  namespace pt = proto::pcap::testing;
  const fs::path fifo = dir_ / "busy.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  for (auto& a : args) {
    if (a.rfind("--dump-file=", 0) == 0) a = "--dump-file=" + fifo.string();
  }
  args.push_back("--profiling=cpu/1s");

  // Fifty connections in rounds of ten pipelined SETs and their replies; every chunk after the
  // first without its file header.
  constexpr int kConns = 50;
  std::string batch, replies;
  for (int i = 0; i < 10; i++) {
    batch += "*3\r\n$3\r\nSET\r\n$6\r\nkey:0" + std::to_string(i) + "\r\n$5\r\nvalue\r\n";
    replies += "+OK\r\n";
  }
  std::vector<pt::TcpFlow> flows;
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::vector<pt::Segment> segs;
  for (int c = 0; c < kConns; c++) {
    flows.emplace_back("10.0.2." + std::to_string(c + 1), uint16_t(42000 + c), "127.0.0.1", 6390,
                       9000u * c, 700000, t, std::chrono::microseconds(5));
    for (auto& s : flows.back().Open()) segs.push_back(std::move(s));
  }
  bool first = true;
  auto chunk = [&](int rounds) {
    for (int k = 0; k < rounds; k++) {
      for (auto& f : flows) {
        t += 5us;
        f.set_time(t);
        segs.push_back(f.Request(batch));
        segs.push_back(f.Response(replies));
      }
    }
    auto bytes = pt::CaptureBytes(pt::Link::kEthernet, segs);
    segs.clear();
    if (!bytes) return std::string();
    if (!first) bytes->erase(0, 24);
    first = false;
    return std::move(*bytes);
  };
  // A burst ready before the agent starts reading, then more until the profile is sent.
  const std::string burst = chunk(1000);
  ASSERT_FALSE(burst.empty());
  Child agent(args, dir_ / "agent.out");

  // Opened once the agent reads; given up if it never does.
  int fd = -1;
  for (int i = 0; i < 1000 && fd < 0; i++) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(fd, 0) << agent.Output();
  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
  auto write_all = [fd](std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd, b.data(), b.size());
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  };
  bool open = write_all(burst);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (open && agent.Output().find("sent cpu profile") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    open = write_all(chunk(100));
  }
  ::close(fd);
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("will send cpu profile every 1s"), std::string::npos);

  std::vector<RecordedRequest> profiles;
  for (const auto& r : service->Requests()) {
    if (r.target == "/api/v2/hosts/4242/agents/zi-roraz-idaru/profiles/cpu") profiles.push_back(r);
  }
  ASSERT_FALSE(profiles.empty()) << agent.Output();
  auto raw = prof::testing::ReadWithPprof(
      prof::testing::ProfileFromUploadBody(profiles[0].Gunzipped()));
  ASSERT_TRUE(raw.ok) << raw.text;
  EXPECT_EQ(raw.sample_types, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  EXPECT_TRUE(raw.HasFunction("zr::proto::tcp::sniffer::")) << raw.text;
  EXPECT_TRUE(raw.HasFunction("zr::proto::redis::")) << raw.text;
}

// Commands whose passwords must never leave the agent, among ordinary ones; every command is
// sent twice, by two clients. `digests` gets the distinct digests the service must hear of.
std::vector<proto::pcap::testing::Segment> SampleTraffic(std::set<std::string>& digests,
                                                         std::chrono::system_clock::time_point t0) {
  namespace pt = proto::pcap::testing;
  const std::vector<std::vector<std::string>> commands = {
      {"AUTH", "s3cr3t-pw"},
      {"AUTH", "admin", "s3cr3t-pw"},
      {"CONFIG", "SET", "requirepass", "s3cr3t-pw"},
      {"CONFIG", "SET", "masterauth", "s3cr3t-pw"},
      {"MIGRATE", "10.0.0.9", "6379", "user:alice", "0", "5000", "AUTH", "s3cr3t-pw"},
      {"MIGRATE", "10.0.0.9", "6379", "", "0", "5000", "AUTH2", "admin", "s3cr3t-pw", "KEYS", "a"},
      {"GET", "user:alice"},
      {"GET", "user:bob"},
      {"GET", "user:17"},
      {"SET", "user:alice", "x"},
      {"HGET", "session:abc", "field"},
      {"INCR", "counter"},
      {"DEL", "user:alice"},
  };
  auto resp = [](const std::vector<std::string>& words) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (const auto& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    return out;
  };
  std::vector<pt::Segment> segs;
  for (int c = 0; c < 2; c++) {
    pt::TcpFlow f("10.0.2." + std::to_string(c + 1), uint16_t(42000 + c), "127.0.0.1", 6390,
                  5000u * (c + 1), 700000, t0, std::chrono::microseconds(50));
    for (auto& s : f.Open()) segs.push_back(s);
    for (const auto& cmd : commands) {
      segs.push_back(f.Request(resp(cmd)));
      segs.push_back(f.Response("+OK\r\n"));
      std::vector<std::string> args(cmd.begin() + 1, cmd.end());
      auto [verb, digest] = core::digest::redis::Digest(cmd[0], args);
      if (!verb.empty()) digests.insert(digest);
    }
    for (auto& s : f.Close()) segs.push_back(s);
  }
  return segs;
}

// The digests of every PUT /queries the service received, in order.
std::vector<std::string> ReportedDigests(const FakeServer& service) {
  std::vector<std::string> out;
  for (const auto& r : service.Requests()) {
    if (r.method != "PUT" || r.target.find("/queries") == std::string::npos) continue;
    auto body = nlohmann::json::parse(r.Gunzipped(), nullptr, false);
    EXPECT_TRUE(body.is_array()) << r.Gunzipped();
    if (!body.is_array()) continue;
    for (const auto& q : body) out.push_back(q.value("digest", ""));
  }
  return out;
}

// A replay with the query log on: every distinct query is reported to the service once and
// logged once, no password reaches the service or the log, and the outcome counters reach the
// aggregator.
TEST_F(AgentTest, NewDigestsReachTheServiceAndTheQueryLogOnce) {
  namespace pt = proto::pcap::testing;
  std::set<std::string> want;
  const auto segs =
      SampleTraffic(want, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_GE(want.size(), 10u);
  const fs::path cap = dir_ / "samples.pcap";
  ASSERT_TRUE(pt::WriteCaptureFile(cap.string(), pt::Link::kEthernet, segs));

  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  for (auto& a : args) {
    if (a.rfind("--dump-file=", 0) == 0) a = "--dump-file=" + cap.string();
  }
  const fs::path qlog = dir_ / "queries.csv";
  args.push_back("--query-log=" + qlog.string());
  Child agent(args, dir_ / "agent.out");
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();

  const auto reported = ReportedDigests(*service);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), want);
  EXPECT_EQ(reported.size(), want.size()) << "each digest once";
  for (const auto& r : service->Requests()) {
    EXPECT_EQ(r.Gunzipped().find("s3cr3t"), std::string::npos) << r.request_line;
  }

  struct stat st {};
  ASSERT_EQ(::stat(qlog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string rows = ReadFile(qlog);
  EXPECT_EQ(rows.find("s3cr3t"), std::string::npos) << rows;
  EXPECT_EQ(size_t(std::count(rows.begin(), rows.end(), '\n')), want.size()) << rows;
  EXPECT_NE(rows.find("user:alice"), std::string::npos) << rows;

  // Counters since start: the last value the aggregator got is the total.
  std::map<std::string, double> last;
  for (const auto& p : agg.Packets()) {
    for (const auto& r : p.records) last[r.name] = r.value;
  }
  const std::string pre = "agents.zi_roraz_idaru.";
  EXPECT_EQ(last[pre + "digests_sent.tput"], double(want.size()));
  EXPECT_EQ(last[pre + "digests_discarded.tput"], 0);
  EXPECT_TRUE(last.count(pre + "samples_sent.tput"));
  EXPECT_TRUE(last.count(pre + "samples_dropped.tput"));
  EXPECT_TRUE(last.count(pre + "digests.avg_tput"));
}

// Digests queued after the last tick are sent when a signal ends the agent: its capture is a
// stream that never ends, and the signal comes before the next tick.
TEST_F(AgentTest, DigestsPendingAtSigtermReachTheService) {
  namespace pt = proto::pcap::testing;
  const fs::path fifo = dir_ / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::set<std::string> want;
  const auto segs =
      SampleTraffic(want, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, segs);
  ASSERT_TRUE(bytes);

  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  auto args = ReplayArgs(*service, agg);
  for (auto& a : args) {
    if (a.rfind("--dump-file=", 0) == 0) a = "--dump-file=" + fifo.string();
  }
  Child agent(args, dir_ / "agent.out");
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(agent.WaitForOutput("creating zi-roraz-idaru sniffer agent for file")) << agent.Output();
  // Just after a whole second, the ticks' moment: the digests wait most of a second.
  std::this_thread::sleep_for(1500ms);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(1s - (now % 1s) + 50ms);
  ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), ssize_t(bytes->size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Output();
  ::close(fd);
  const auto reported = ReportedDigests(*service);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), want) << agent.Output();
  EXPECT_NE(agent.Output().find("exiting on terminated [event:sent] [extra:clean]"),
            std::string::npos)
      << agent.Output();
}

// A capture streamed through the agent with the metrics agent listening: every distinct query is
// sampled once (the long-running mark on every command, one important sample per query and
// minute), the metrics agent receives exactly the samples the agent counts as sent, with their
// passwords masked, and the "Query Samples" feature reaches the service as Ok while the link is
// up. The end of the capture ends the agent with status 0.
TEST_F(AgentTest, SelectedSamplesReachTheMetricsAgentMasked) {
  namespace pt = proto::pcap::testing;
  using common::link::testing::FakeMetricsAgent;
  std::set<std::string> want;
  const auto segs =
      SampleTraffic(want, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto bytes = pt::CaptureBytes(pt::Link::kEthernet, segs);
  ASSERT_TRUE(bytes);
  // Each command's text as a sample shows it; of the commands of one query the first seen is
  // sampled.
  const std::set<std::string> texts = {
      "AUTH ?",
      "AUTH ? ?",
      "CONFIG SET requirepass ?",
      "CONFIG SET masterauth ?",
      "MIGRATE 10.0.0.9 6379 user:alice 0 5000 AUTH ?",
      "MIGRATE 10.0.0.9 6379  0 5000 AUTH2 ? ? KEYS a",
      "GET user:alice",
      "GET user:bob",
      "GET user:17",
      "SET user:alice x",
      "HGET session:abc field",
      "INCR counter",
      "DEL user:alice",
  };

  const fs::path run = dir_ / "run";
  const std::string sock = queryagent::MetricsSocketPath(run.string(), "bm-redis-metrics", kHost);
  FakeMetricsAgent metrics(sock, queryagent::QuerySampleRecord());
  auto service = Service();
  FakeAggregator agg((dir_ / "agg.sock").string());
  // A stream that ends when this test closes it: the agent stays up until the feature states
  // went out.
  const fs::path fifo = dir_ / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto args = ReplayArgs(*service, agg);
  for (auto& a : args) {
    if (a.rfind("--dump-file=", 0) == 0) a = "--dump-file=" + fifo.string();
  }
  args.push_back("--run-dir=" + run.string());
  args.push_back("--sample-min-family-time=0.000001");
  Child agent(args, dir_ / "agent.out");
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), ssize_t(bytes->size()));
  ASSERT_TRUE(metrics.WaitForRecords(want.size())) << agent.Output();

  // The first publication of the feature states comes some seconds after the start.
  auto samples_state = [&]() -> std::string {
    std::string state;
    for (const auto& r : service->Requests()) {
      if (r.method != "POST" || r.target.find("/features") == std::string::npos) continue;
      auto body = nlohmann::json::parse(r.Gunzipped(), nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& f : body) {
        if (f.value("name", "") == "Query Samples") state = f.value("state", "");
      }
    }
    return state;
  };
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (samples_state().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(samples_state(), "Ok") << agent.Output();
  ::close(fd);
  ASSERT_EQ(agent.Wait(), 0) << agent.Output();

  const auto received = metrics.Received();
  std::set<uint64_t> queries;
  for (const auto& v : received) {
    const auto s = queryagent::QuerySampleFrom(v);
    queries.insert(s.query);
    EXPECT_TRUE(texts.count(s.text)) << s.text;
    EXPECT_EQ(s.host, kHost);
    EXPECT_FALSE(s.truncated) << s.text;
  }
  EXPECT_EQ(queries.size(), want.size()) << "one query each distinct digest";
  EXPECT_TRUE(metrics.Errors().empty()) << metrics.Errors()[0];
  EXPECT_EQ(metrics.Connections(), 1) << agent.Output();

  // What the chain selected and the link sent, as the agent counts it.
  std::map<std::string, double> last;
  for (const auto& p : agg.Packets()) {
    for (const auto& r : p.records) last[r.name] = r.value;
  }
  const std::string pre = "agents.zi_roraz_idaru.";
  EXPECT_EQ(last[pre + "samples_sent.tput"], double(received.size()));
  // Every command of both clients is accounted for: sent, or not selected.
  EXPECT_EQ(last[pre + "samples_sent.tput"] + last[pre + "samples_dropped.tput"],
            double(2 * texts.size()));
}

}  // namespace
}  // namespace zr::e2e
