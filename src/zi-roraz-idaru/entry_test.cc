#include "zi-roraz-idaru/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/digest/redis/digester.h"
#include "log/log.h"

namespace zr::zi_roraz_idaru {
namespace {

namespace digest = core::digest::redis;

struct Ended {
  int code;
  std::string text;
};

// The configuration step on fresh values; exits become an Ended exception.
struct Entry {
  config::Config cfg;
  snifferagent::AgentOptions agent;
  dbagent::Options db;
  snifferagent::Derived derived;
  EntryOptions entry;
  snifferagent::StartupHooks hooks;
  std::vector<std::string> args;

  explicit Entry(std::vector<std::string> a) : args(std::move(a)) {
    cfg.io.out = [](std::string_view) {};
    cfg.io.exit = [](int code) { throw Ended{code, ""}; };
    cfg.io.environ = [] { return std::vector<std::string>{}; };
    cfg.io.args = [this] { return args; };
    hooks.fatal = [](int code, const std::string& text, const rt::SourceLocation&) {
      throw Ended{code, text};
    };
    hooks.has_capture_privilege = [] { return true; };
  }
  Ended Run() {
    try {
      configInit(Targets{cfg, agent, db, derived, entry}, "# Built now at abc", hooks);
    } catch (const Ended& e) {
      return e;
    }
    return Ended{-1, ""};
  }
  ~Entry() {
    digest::SetDigestFlags(digest::kDigestDefault);
    log::SetLevel(log::INFO);
  }
};

std::vector<std::string> Minimal(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--host-id=9", "--api-token=t", "--binding=127.0.0.1:6379",
                                "--log-type=stderr", "--config-file="};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(AgentEntryTest, AgentDefaultsAfterAMinimalStart) {
  Entry e(Minimal());
  digest::SetDigestFlags(digest::kDigestCmdonly);
  ASSERT_EQ(e.Run().code, -1);
  EXPECT_EQ(digest::GetDigestFlags(), digest::kDigestDefault);
  auto cur = e.cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 90u);
  EXPECT_EQ(cur["stream-length-limit"].Value, "100");
  EXPECT_EQ(cur["capture-mode"].Value, "auto");
  EXPECT_EQ(cur["digest-pfx-collapse"].Value, "");
  EXPECT_EQ(cur["metrics-agent-name"].Value, "bm-redis-metrics");
  EXPECT_EQ(cur["rtime-warn"].Value, "1h0m0s");
  EXPECT_EQ(cur["digest-mode"].Value, "default");
  EXPECT_EQ(e.derived.capture_sync_mode, snifferagent::CaptureSyncMode::kAuto);
  EXPECT_EQ(e.derived.agent_metric_name, "zi_roraz_idaru");
  EXPECT_EQ(e.derived.db_kind, "redis");
  EXPECT_TRUE(e.derived.report_incomplete_payload);
  EXPECT_EQ(e.derived.duration_threshold, -1);
  EXPECT_TRUE(e.derived.capture_query_text);
  // The listed defaults are the agent's own.
  auto json = nlohmann::json::parse(e.cfg.MarshalJSON());
  std::map<std::string, std::string> defaults;
  for (const auto& o : json["options"]) defaults[o["name"]] = o["default"];
  EXPECT_EQ(defaults["stream-length-limit"], "100");
  EXPECT_EQ(defaults["capture-mode"], "auto");
  EXPECT_EQ(defaults["digest-pfx-collapse"], "");
}

TEST(AgentEntryTest, SettingsDerivedAfterTheParse) {
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::map<std::string, std::string> fetched;  // configuration from the service
    uint32_t flags;
    bool query_text;
  };
  const Case cases[] = {
      {"cmdonly", {"--digest-mode=cmdonly"}, {}, digest::kDigestCmdonly, true},
      {"aggressive", {"--digest-mode=aggressive"}, {}, digest::kDigestDefault, true},
      {"mode from the service",
       {},
       {{"digest-mode", "hexterminator"}},
       digest::kDigestHexterminator,
       true},
      {"command line over the service",
       {"--digest-mode=cmdonly"},
       {{"digest-mode", "hexterminator"}},
       digest::kDigestCmdonly,
       true},
      {"no sampling, no query log", {"--disable-sampling"}, {}, digest::kDigestDefault, false},
      {"no sampling, query log",
       {"--disable-sampling", "--query-log=/tmp/q.csv"},
       {},
       digest::kDigestDefault,
       true},
      {"dynamic sampling text",
       {"--disable-sampling", "--dyn-sample-text"},
       {},
       digest::kDigestDefault,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e(Minimal(c.more));
    if (!c.fetched.empty()) {
      e.hooks.get_config = [&](uint64_t,
                               const std::string&) -> Result<std::map<std::string, std::string>> {
        return c.fetched;
      };
    }
    ASSERT_EQ(e.Run().code, -1);
    EXPECT_EQ(digest::GetDigestFlags(), c.flags);
    EXPECT_EQ(e.derived.capture_query_text, c.query_text);
  }
}

TEST(AgentEntryTest, DigestModeTextsMatchExactly) {
  Entry e(Minimal({"--digest-mode=Aggressive"}));
  Ended end = e.Run();
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.text, "invalid value \"Aggressive\" for flag -digest-mode: value not allowed");
}

TEST(AgentEntryTest, TaggingAndPerDbAndPerUserMetricsAreAlwaysOff) {
  Entry e(Minimal({"--disable-tagging=false", "--disable-db-metrics=false"}));
  ASSERT_EQ(e.Run().code, -1);
  EXPECT_TRUE(e.db.disable_tagging);
  EXPECT_TRUE(e.db.disable_db_metrics);
  EXPECT_TRUE(e.db.disable_user_metrics);
  auto cur = e.cfg.CurrentConfig();
  EXPECT_EQ(cur["disable-tagging"].Value, "true");
  EXPECT_EQ(cur["disable-user-metrics"].Value, "true");
}

TEST(AgentEntryTest, EveryConnectionGetsItsOwnDecoder) {
  auto factory = HandlerFactory();
  auto a = factory();
  auto b = factory();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
}

// The program itself, run with a chosen command line and environment.
struct Outcome {
  int pid = 0;
  int status = -1;
  std::string out, err;
};

Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<std::string> argv_s = {ZI_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, ZI_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  if (rc != 0) return o;
  o.pid = pid;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

class AgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("entry_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "empty.json") << "{}";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The program's environment: no configuration file of the host, nothing else inherited.
  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"BM_CONFIG_FILE=" + (dir_ / "empty.json").string()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  std::filesystem::path dir_;
};

TEST_F(AgentProgramTest, InformationalOptions) {
  Outcome v = RunProgram({"--version"}, Env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "zi-roraz-idaru version 1.8.283\n");

  Outcome b = RunProgram({"-build-version"}, Env());
  EXPECT_EQ(b.status, 0);
  EXPECT_TRUE(std::regex_match(b.out, std::regex("# Built .* at ([0-9a-f]{40}|unknown)\n")))
      << b.out;

  Outcome j = RunProgram({"--help-json"}, Env());
  EXPECT_EQ(j.status, 0);
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["name"], "zi-roraz-idaru");
  EXPECT_EQ(doc["version"], "1.8.283");
  EXPECT_EQ(doc["options"].size(), 54u);
  for (const auto& o : doc["options"]) {
    EXPECT_FALSE(o.contains("scope"));
    EXPECT_NE(o["name"], "dry-run");
  }

  Outcome s = RunProgram({"--help-secret"}, Env());
  EXPECT_EQ(s.status, 0);
  size_t listing = s.out.find("  Flag ");
  ASSERT_NE(listing, std::string::npos);
  std::string current = s.out.substr(listing);
  int count = 0;
  for (size_t p = current.find("\n  -"); p != std::string::npos; p = current.find("\n  -", p + 1)) {
    count++;
  }
  EXPECT_EQ(count, 90);
  EXPECT_NE(s.out.find("  -dry-run"), std::string::npos);

  Outcome h = RunProgram({"-h"}, Env());
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("zi-roraz-idaru is ", 0), 0u);
  EXPECT_EQ(h.out.find("  -dry-run"), std::string::npos);

  Outcome l = RunProgram({"--license"}, Env());
  EXPECT_EQ(l.status, 0);
  for (const char* lib :
       {"======== libpcap ========", "======== OpenSSL ========", "======== zlib ========",
        "======== RE2 ========", "======== Boost ========", "Boost Software License"}) {
    EXPECT_NE(l.out.find(lib), std::string::npos) << lib;
  }
}

TEST_F(AgentProgramTest, RequiredOptionsEndWithTheirStatus) {
  Outcome none = RunProgram({}, Env());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("[FATAL] pid["), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("] host-id flag required.\n"), std::string::npos) << none.err;

  // Without privileges the capture check comes first; a capture file needs none.
  std::vector<std::string> args = {"--host-id=5"};
  if (geteuid() != 0) args.push_back("--dump-file=/nonexistent.pcap");
  Outcome no_token = RunProgram(args, Env());
  EXPECT_EQ(no_token.status, 3);
  EXPECT_NE(no_token.err.find("] api-token flag required.\n"), std::string::npos) << no_token.err;

  Outcome bad = RunProgram({"--host-id=5", "--nope"}, Env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);

  Outcome syslog = RunProgram({"--host-id=5", "--api-token=t", "--dump-file=/x.pcap",
                               "--log-type=Syslog", "--fetch-config=false"},
                              Env());
  EXPECT_EQ(syslog.status, 1);
  EXPECT_NE(syslog.err.find("illegal value for --log-type:Syslog"), std::string::npos);
  EXPECT_EQ(syslog.err.find("Syslog t"), std::string::npos);
}

TEST_F(AgentProgramTest, LogFileTarget) {
  // The run loop starts and stops at the missing capture file; nothing leaves loopback.
  const std::vector<std::string> args = {"--host-id=42",
                                         "--api-token=secret-token",
                                         "--binding=127.0.0.1:6379",
                                         "--dump-file=/x.pcap",
                                         "--fetch-config=false",
                                         "--api-uri=http://127.0.0.1:1/api",
                                         "--lock-dir=" + dir_.string(),
                                         "--log-type=file",
                                         "--log-dir=" + dir_.string() + "//"};
  Outcome ok = RunProgram(args, Env());
  EXPECT_EQ(ok.status, 1) << ok.err;
  const auto path = dir_ / "zi-roraz-idaru_42.log";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("creating zi-roraz-idaru sniffer agent for file: /x.pcap"), std::string::npos)
      << text;
  EXPECT_NE(text.find("error creating sniffer: "), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);

  auto bad = args;
  bad.back() = "--log-dir=" + (dir_ / "missing").string();
  Outcome fail = RunProgram(bad, Env());
  EXPECT_EQ(fail.status, 1);
  EXPECT_NE(fail.err.find((dir_ / "missing").string()), std::string::npos) << fail.err;
}

// Settings the parse accepts but the agent cannot run with end the start-up with status 1 and a
// FATAL line naming the option, where it was set and what is accepted; without the checks the
// agent ran with them (and max-conn 0 ended with a panic stack and status 0).
TEST_F(AgentProgramTest, RefusedSettingsEndWithAFatalLine) {
  const std::vector<std::string> base = {"--host-id=42",
                                         "--api-token=t",
                                         "--binding=127.0.0.1:6379",
                                         "--dump-file=/x.pcap",
                                         "--fetch-config=false",
                                         "--api-uri=http://127.0.0.1:1/api",
                                         "--lock-dir=" + dir_.string(),
                                         "--log-type=stderr"};
  std::filesystem::create_directories(dir_ / "conf.d");
  struct Case {
    std::string arg;
    std::string fatal;
  };
  const Case cases[] = {
      {"--max-conn=0",
       R"(invalid value "0" for --max-conn (from cmdline): accepted 1 to 16777216)"},
      {"--aggr-uri=127.0.0.1:99999",
       R"(invalid value "127.0.0.1:99999" for --aggr-uri (from cmdline): port 99999 out of range, )"
       R"(accepted 1 to 65535)"},
      {"--api-uri=notaurl",
       R"(invalid value "notaurl" for --api-uri (from cmdline): not an http or https URL)"},
      {"--api-uri=ftp://files.example/api",
       R"(invalid value "ftp://files.example/api" for --api-uri (from cmdline): not an http or )"
       R"(https URL)"},
      {"--query-obfuscation=7",
       R"(invalid value "7" for --query-obfuscation (from cmdline): accepted 0 to 2 (0=raw, )"
       R"(1=digest, 2=checksum))"},
      {"--num-procs=-1",
       R"(invalid value "-1" for --num-procs (from cmdline): accepted 1 or more)"},
      {"--capture-snaplen=-1",
       R"(invalid value "-1" for --capture-snaplen (from cmdline): accepted 0 to 262144 (0: the )"
       R"(largest))"},
      {"--config-file=" + (dir_ / "conf.d").string(),
       "read " + (dir_ / "conf.d").string() + ": is a directory"},
      {"--query-blacklist-pattern=(", "Invalid blacklist pattern: missing ): ("},
      {"--query-audit-pattern=a{2,1}", "Invalid audit pattern: invalid repetition size: {2,1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto args = base;
    args.push_back(c.arg);
    Outcome o = RunProgram(args, Env());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("[FATAL] pid[" + std::to_string(o.pid) + "] " + c.fatal + "\n"),
              std::string::npos)
        << o.err;
  }

  // At the SOURCE level the line names the check, not the logging or exit helpers.
  auto args = base;
  args.insert(args.end(), {"--log-level=7", "--max-conn=0"});
  Outcome o = RunProgram(args, Env());
  EXPECT_EQ(o.status, 1);
  const size_t at = o.err.find(" config_init.cc:");
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(": [FATAL] pid[", at), o.err.find_first_not_of("0123456789", at + 16))
      << o.err;
}

// The process lock's line and status stay those of another instance, and any other cause of
// not getting the lock is logged beside them.
TEST_F(AgentProgramTest, LockFailuresKeepTheirCause) {
  const auto lock_dir = dir_ / "lock";
  const auto lock_path = lock_dir / "zi-roraz-idaru_42";
  const std::vector<std::string> args = {"--host-id=42",
                                         "--api-token=t",
                                         "--binding=127.0.0.1:6379",
                                         "--dump-file=/x.pcap",
                                         "--fetch-config=false",
                                         "--dry-run",
                                         "--api-uri=http://127.0.0.1:1/api",
                                         "--lock-dir=" + lock_dir.string(),
                                         "--log-type=stderr"};
  const std::string line = "another instance appears to be running\n";
  const std::string cause = "] cannot take the process lock in " + lock_dir.string() + ": open " +
                            lock_path.string() + ": ";
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged here
    std::string cause;              // "": none is logged
  };
  int held = -1;
  const Case cases[] = {
      {"symbolic link at the lock path",
       [&] {
         std::filesystem::create_symlink(dir_ / "elsewhere", lock_path);
         return true;
       },
       "too many levels of symbolic links"},
      {"directory at the lock path", [&] { return std::filesystem::create_directory(lock_path); },
       "is a directory"},
      {"lock directory not writable",
       [&] {
         std::filesystem::permissions(lock_dir, std::filesystem::perms(0555));
         return geteuid() != 0;  // root writes anywhere
       },
       "permission denied"},
      {"another instance holds it",
       [&] {
         held = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
         return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(lock_dir);
    std::filesystem::create_directories(lock_dir);
    const bool arranged = c.arrange();
    if (!arranged) {
      std::filesystem::permissions(lock_dir, std::filesystem::perms(0755));
      EXPECT_STRNE(c.name, "another instance holds it");
      continue;
    }
    Outcome o = RunProgram(args, Env());
    std::filesystem::permissions(lock_dir, std::filesystem::perms(0755));
    EXPECT_EQ(o.status, 5) << o.err;
    EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
    if (c.cause.empty()) {
      EXPECT_EQ(o.err.find("cannot take the process lock"), std::string::npos) << o.err;
    } else {
      EXPECT_NE(o.err.find("[ERROR] pid[" + std::to_string(o.pid) + cause + c.cause + "\n"),
                std::string::npos)
          << o.err;
    }
  }
  if (held >= 0) close(held);
}

// A parameter store on loopback that answers every request with one page.
class FakeParameterStore {
 public:
  explicit FakeParameterStore(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeParameterStore() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      while (req.size() < want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        }
      }
      {
        std::lock_guard g(mu_);
        requests_ += req;
      }
      std::string res =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.1\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, res.data(), res.size());
      close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string requests_;
};

TEST_F(AgentProgramTest, ParameterStoreFillsWhatOtherSourcesLeft) {
  FakeParameterStore store(R"({"Parameters":[{"Name":"/agents/redis/max-conn","Value":"77"},)"
                           R"({"Name":"/agents/redis/vlan-id","Value":"5"}]})");
  Outcome o = RunProgram({"--help-secret", "--vlan-id=9"},
                         Env({"BM_PARAMETER_STORE_PREFIX=/agents/redis", "AWS_REGION=us-east-1",
                              "AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=notasecret",
                              "AWS_ENDPOINT_URL_SSM=" + store.Url()}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\n  -max-conn                    \"77\"\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  -vlan-id                     \"9\"\n"), std::string::npos);
  EXPECT_NE(store.Requests().find("\"Path\":\"/agents/redis/\""), std::string::npos)
      << store.Requests();
}

// A sample pattern that does not compile, or a sketch too large to build, ends the start-up with
// status 1 and a FATAL line, in the process itself.
TEST_F(AgentProgramTest, RefusedSampleFilterSettingsEndTheStartUp) {
  struct Case {
    std::string arg;
    std::string line;
  } cases[] = {
      {"--query-whitelist-pattern=(", "] Invalid whitelist pattern: missing ): (\n"},
      {"--query-audit-pattern=[", "] Invalid audit pattern: missing ]: [\n"},
      {"--sample-rate-limit=1048589",
       "] invalid value 1048589 for sample-rate-limit: the largest accepted value is 1048588\n"},
  };
  for (const auto& c : cases) {
    Outcome o =
        RunProgram({"--host-id=5", "--api-token=t", "--binding=127.0.0.1:6379", "--log-type=stderr",
                    "--fetch-config=false", "--dump-file=/nonexistent.pcap", c.arg},
                   Env());
    EXPECT_EQ(o.status, 1) << c.arg;
    EXPECT_NE(o.err.find("[FATAL] pid["), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
  }
}

// The same option from every source, through the real process environment.
TEST_F(AgentProgramTest, SourcePrecedence) {
  std::ofstream(dir_ / "a.json") << R"({"capture-buflen": "3", "max-conn": 11})";
  std::ofstream(dir_ / "b.json") << R"({"capture-buflen": "4", "max-conn": 12, "vlan-id": 7})";
  const std::string files =
      "BM_CONFIG_FILE=" + (dir_ / "a.json").string() + "," + (dir_ / "b.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* buflen;
  };
  const Case cases[] = {
      {"command line first", {"--capture-buflen=1"}, {"BM_CAPTURE_BUFLEN=2", files}, "1"},
      {"then the environment", {}, {"BM_CAPTURE_BUFLEN=2", files}, "2"},
      {"any letter case after the prefix", {}, {"BM_Capture_BufLen=2", files}, "2"},
      {"then the first file", {}, {files}, "3"},
      {"a rejected environment value is passed over", {}, {"BM_CAPTURE_BUFLEN=lots", files}, "3"},
      {"default", {}, {}, "8388608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    if (env.empty()) env = Env();
    auto args = c.args;
    args.push_back("--help-secret");
    Outcome o = RunProgram(args, env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(rt::Sprintf("\n  -capture-buflen              %q\n", c.buflen)),
              std::string::npos)
        << o.out;
    if (c.env.size() > 0 && c.env.back() == files) {
      EXPECT_NE(o.out.find("\n  -max-conn                    \"11\"\n"), std::string::npos);
      EXPECT_NE(o.out.find("\n  -vlan-id                     \"7\"\n"), std::string::npos);
    }
  }

  std::ofstream(dir_ / "num.json") << R"({"capture-buflen": 8388608})";
  Outcome num = RunProgram({"--host-id=5", "--config-file=" + (dir_ / "num.json").string()}, {});
  EXPECT_EQ(num.status, 1);
  EXPECT_NE(num.err.find((dir_ / "num.json").string() + ": option capture-buflen: parse error"),
            std::string::npos)
      << num.err;

  Outcome missing =
      RunProgram({"--host-id=5"}, {"BM_CONFIG_FILE=" + (dir_ / "none.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("open " + (dir_ / "none.json").string()), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace zr::zi_roraz_idaru
