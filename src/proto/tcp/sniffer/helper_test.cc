#include "proto/tcp/sniffer/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/tcp/sniffer/test_util.h"
#include "rt/clock.h"
#include "rt/testing/subprocess.h"
#include "sys/ps/netns.h"

namespace zr::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;
namespace pt = proto::pcap::testing;
using namespace std::chrono_literals;
using testutil::RecordingHandler;

// The helper's header wait passes at once.
class NoWaitClock : public rt::FakeClock {
 public:
  bool SleepUntil(time_point, std::stop_token = {}) const override { return true; }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int OpenDescriptors() {
  // The process's namespace record keeps a descriptor open from its first use on.
  { auto ns = sys::ps::SetDefaultNetNamespace(); }
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) n++;
  return n;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  return false;
}

class LogLines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    text_ += line;
  }
  bool Has(std::string_view s) {
    std::lock_guard g(mu_);
    return text_.find(s) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class StderrLines : public log::Sink {
 public:
  void Write(std::string_view line) override { (void)!::write(2, line.data(), line.size()); }
};

// One helper run: a private directory with a copy of the test helper, the helper's environment,
// the decoders' records and the interrupts the helper's end sent.
class HelperRun {
 public:
  HelperRun() {
    std::string tmpl = (fs::temp_directory_path() / "zr-helper-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    helper_ = dir_ / "helper";
    fs::copy_file(ZR_TEST_PCAP_HELPER, helper_);
    fs::permissions(helper_, fs::perms(0750));
    logs_ = std::make_shared<LogLines>();
    log::UseSink(logs_);
    settings_.clock = &clock_;
    settings_.bufLen = 8 << 20;
    settings_.snaplen = 65552;
    settings_.factory = [this] { return std::make_unique<RecordingHandler>(record_); };
    env_.interrupt = [this] {
      std::lock_guard g(mu_);
      interrupts_++;
      cv_.notify_all();
    };
    env_.endpoints = [](const std::string&, bool) -> Result<std::vector<Endpoint>> {
      return std::vector<Endpoint>{{{127, 0, 0, 1}, 6379}};
    };
  }
  ~HelperRun() {
    log::UseSink(std::make_shared<StderrLines>());
    fs::remove_all(dir_);
  }

  NewSnifferResult Start(const std::string& mode) {
    rt::testing::ScopedEnv m("ZR_HELPER_MODE", mode.c_str());
    rt::testing::ScopedEnv a("ZR_HELPER_ARGS_FILE", (dir_ / "args").c_str());
    rt::testing::ScopedEnv p("ZR_HELPER_PID_FILE", (dir_ / "pid").c_str());
    // An option variable of the agent, which a helper never sees.
    rt::testing::ScopedEnv t("BM_API_TOKEN", "secret-token");
    rt::testing::ScopedEnv e("ZR_HELPER_ENV_FILE", (dir_ / "env").c_str());
    return NewTcpDumpHelper(helper_.string(), "127.0.0.1:6379", settings_, env_);
  }
  // Waits (real time) for the helper's end to interrupt the agent; the count.
  int Interrupts(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return interrupts_ > 0; });
    return interrupts_;
  }
  pid_t HelperPid() { return pid_t(std::atoi(Slurp(dir_ / "pid").c_str())); }

  fs::path dir_, helper_;
  NoWaitClock clock_;
  SnifferSettings settings_;
  HelperEnv env_;
  std::shared_ptr<RecordingHandler::Log> record_ = std::make_shared<RecordingHandler::Log>();
  std::shared_ptr<LogLines> logs_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int interrupts_ = 0;
};

// A cooked capture ("any") of one client's PING and PONG with the server 127.0.0.1:6379.
fs::path WritePingCapture(const fs::path& dir) {
  pt::TcpFlow f("127.0.0.1", 40001, "127.0.0.1", 6379);
  std::vector<pt::Segment> segs = f.Open();
  segs.push_back(f.Request("PING\n"));
  segs.push_back(f.Response("PONG\n"));
  const fs::path p = dir / "ping.pcap";
  EXPECT_TRUE(pt::WriteCaptureFile(p.string(), pt::Link::kLinuxSll, segs).has_value());
  return p;
}

// The helper gets the agent's argument list and none of its option variables; its stream reaches
// the decoders, and its end ends the capture and interrupts the agent once.
TEST(HelperTest, StreamReachesTheDecodersAndItsEndInterruptsTheAgent) {
  const std::string filter =
      "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or (src host 127.0.0.1 and src "
      "port 6379))";
  struct Case {
    int32_t bufLen;
    std::string mib;
  };
  for (const Case& c : {Case{2097152, "2"}, Case{1000000, "0"}}) {
    SCOPED_TRACE(c.bufLen);
    const int fds = OpenDescriptors();
    {
      HelperRun run;
      run.settings_.bufLen = c.bufLen;
      auto res = run.Start("replay:" + WritePingCapture(run.dir_).string());
      ASSERT_NE(res.sniffer, nullptr) << res.err->Text();
      EXPECT_EQ(res.sniffer->Device(), "helper");
      res.sniffer->Run(100);
      EXPECT_EQ(run.record_->Count("req:PING"), 1u) << run.record_->Joined();
      EXPECT_EQ(run.record_->Count("resp:PONG"), 1u) << run.record_->Joined();
      EXPECT_EQ(run.Interrupts(), 1);
      EXPECT_TRUE(run.logs_->Has("bm-dump finished with exit code: <nil>")) << run.logs_->Text();
      const std::vector<std::string> want = {"-i", "any", "-B", c.mib, "-s", "65552", "-q",
                                             "-p", "-n",  "-w", "-",   "-f", filter};
      EXPECT_EQ(Lines(Slurp(run.dir_ / "args")), want);
      const std::string env = Slurp(run.dir_ / "env");
      EXPECT_NE(env.find("ZR_HELPER_MODE="), std::string::npos) << env;
      EXPECT_EQ(env.find("secret-token"), std::string::npos) << env;
      res.sniffer.reset();
      EXPECT_EQ(run.Interrupts(), 1);
    }
    EXPECT_EQ(OpenDescriptors(), fds) << "a pipe end was left open";
  }
}

// Every failure names its step, leaves no helper running and no descriptor open; a helper that
// ends without a stream still interrupts the agent.
TEST(HelperTest, FailuresLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(HelperRun&)> setup;
    std::string mode;
    std::function<std::string(const std::string& helper)> error;
    int interrupts;
  };
  const Case cases[] = {
      {"bindings without endpoints",
       [](HelperRun& r) {
         r.env_.endpoints = [](const std::string&, bool) -> Result<std::vector<Endpoint>> {
           return Err("iface any does not support IPv4 nor IPv6");
         };
       },
       "exit:0", [](const std::string&) { return std::string("composeBPF error: any(Error )"); },
       0},
      {"helper too permissive", [](HelperRun& r) { fs::permissions(r.helper_, fs::perms(0755)); },
       "exit:0",
       [](const std::string& h) {
         return "Pcap Helper exec \"" + h + "\" failed: File permissions for \"" + h +
                "\" are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\"";
       },
       0},
      {"helper missing", [](HelperRun& r) { fs::remove(r.helper_); }, "exit:0",
       [](const std::string& h) {
         return "Pcap Helper exec \"" + h + "\" failed: Could not open file \"" + h +
                "\": No such file or directory";
       },
       0},
      {"helper not a program",
       [](HelperRun& r) {
         fs::remove(r.helper_);
         std::ofstream(r.helper_) << "not a program\n";
         fs::permissions(r.helper_, fs::perms(0750));
       },
       "exit:0",
       [](const std::string& h) {
         return "Pcap Helper exec \"" + h + "\" failed: Exec format error";
       },
       0},
      {"helper ends without a stream", nullptr, "exit:3",
       [](const std::string& h) { return "OpenOffline<\"" + h + "\"> failed: "; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = OpenDescriptors();
    {
      HelperRun run;
      if (c.setup) c.setup(run);
      auto res = run.Start(c.mode);
      EXPECT_EQ(res.sniffer, nullptr);
      ASSERT_TRUE(res.err.has_value());
      const std::string want = c.error(run.helper_.string());
      EXPECT_EQ(res.err->Text().substr(0, want.size()), want);
      if (c.interrupts) {
        EXPECT_EQ(run.Interrupts(), c.interrupts);
        EXPECT_TRUE(run.logs_->Has("bm-dump finished with exit code: exit status 3"))
            << run.logs_->Text();
      } else {
        EXPECT_EQ(run.Interrupts(200ms), 0);
      }
    }
    EXPECT_EQ(OpenDescriptors(), fds) << "a descriptor was left open";
  }
}

// The helper lives exactly as long as its sniffer: a broken capture loop (a read blocked on a
// quiet pipe included) or a sniffer dropped without running kills it, and its end interrupts the
// agent. The pipe's ends are closed once: descriptors opened meanwhile stay open.
TEST(HelperTest, HelperEndsWithItsSniffer) {
  for (bool run_first : {true, false}) {
    SCOPED_TRACE(run_first ? "loop broken" : "sniffer dropped");
    HelperRun run;
    auto res = run.Start("hold:" + WritePingCapture(run.dir_).string());
    ASSERT_NE(res.sniffer, nullptr) << res.err->Text();
    const pid_t pid = run.HelperPid();
    ASSERT_GT(pid, 0);
    std::vector<int> sentinels;
    for (int i = 0; i < 4; i++) sentinels.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (run_first) {
      std::thread t([&] { res.sniffer->Run(100); });
      for (int i = 0; i < 500 && run.record_->Count("resp:PONG") == 0; i++) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(run.record_->Count("resp:PONG"), 1u);
      // The helper holds its stream open and writes nothing more.
      nukeAllSniffers();
      t.join();
    } else {
      res.sniffer.reset();
    }
    EXPECT_EQ(run.Interrupts(), 1);
    EXPECT_TRUE(run.logs_->Has("sniffer exited, killing helper")) << run.logs_->Text();
    EXPECT_TRUE(run.logs_->Has("bm-dump finished with exit code: signal: Killed"))
        << run.logs_->Text();
    EXPECT_TRUE(Gone(pid));
    for (int fd : sentinels) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "descriptor " << fd << " was closed";
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
