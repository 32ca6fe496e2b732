#include "snifferagent/config_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "log/log.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/pattern/pattern.h"
#include "rt/panic.h"

namespace zr::snifferagent {
namespace {

struct Ended {
  int code;
  std::string text;
};

// Collects log lines while a test runs.
class LogCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Puts the logger back on standard error.
class StderrSink : public log::Sink {
 public:
  void Write(std::string_view line) override { (void)!write(2, line.data(), line.size()); }
};

// One start-up on a fresh registry: every hook that a case does not replace succeeds.
struct Ladder {
  config::Config cfg;
  AgentOptions o;
  dbagent::Options db;
  Derived d;
  StartupHooks hooks;
  std::vector<std::string> args;
  std::vector<std::string> env;

  explicit Ladder(std::vector<std::string> a) : args(std::move(a)) {
    cfg.Name = "zi-roraz-idaru";
    cfg.EnvPrefix = "BM";
    cfg.io.out = [](std::string_view) {};
    cfg.io.exit = [](int code) { throw Ended{code, ""}; };
    cfg.io.environ = [this] { return env; };
    cfg.io.args = [this] { return args; };
    hooks.fatal = [](int code, const std::string& text) { throw Ended{code, text}; };
    hooks.has_capture_privilege = [] { return true; };
  }
  Ended Run() {
    try {
      ConfigInit(cfg, o, db, d, hooks);
    } catch (const Ended& e) {
      return e;
    }
    return Ended{-1, ""};
  }
};

std::vector<std::string> Base(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--host-id=5", "--api-token=t", "--binding=127.0.0.1:6379",
                                   "--log-type=stderr"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every fatal condition of the ladder, with the status and message it ends with. The order of
// the checks shows where two conditions hold at once.
TEST(ConfigInitTest, FatalConditionsInLadderOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(StartupHooks&)> setup;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"no host-id", {"--api-token=t"}, nullptr, 1, "host-id flag required."},
      {"no token", {"--host-id=5"}, nullptr, 3, "api-token flag required."},
      {"privilege is checked before the token",
       {"--host-id=5"},
       [](StartupHooks& h) { h.has_capture_privilege = [] { return false; }; },
       9,
       "need to run as root / elevated admin"},
      {"helper fails its check", Base({"--pcap-helper=/opt/helper"}),
       [](StartupHooks& h) {
         h.has_capture_privilege = [] { return false; };
         h.check_pcap_helper = [](const std::string&) { return Status(Err("mode 0777")); };
       },
       9, "pcap-helper \"/opt/helper\" invalid: mode 0777"},
      {"helper without a check is refused", Base({"--pcap-helper=/opt/helper"}),
       [](StartupHooks& h) { h.has_capture_privilege = [] { return false; }; }, 9,
       "pcap-helper \"/opt/helper\" invalid: permission check not available"},
      {"bad proxy", Base({"--proxy-uri=ftp://x"}),
       [](StartupHooks& h) {
         h.net_setup = [](const std::string& p, bool, bool) {
           return Status(Err("unsupported proxy " + p));
         };
       },
       4, "bad proxy: unsupported proxy ftp://x"},
      {"config fetch fails", Base(),
       [](StartupHooks& h) {
         h.get_config = [](uint64_t,
                           const std::string&) -> Result<std::map<std::string, std::string>> {
           return Err("404 Not Found");
         };
       },
       7, "failed to get config from the API: 404 Not Found"},
      {"log type compared exactly", Base({"--log-type=Syslog"}), nullptr, 1,
       "illegal value for --log-type:Syslog"},
      {"log file cannot be opened", Base({"--log-type=file"}),
       [](StartupHooks& h) {
         h.use_logfile = [](const std::string& path, int64_t, int64_t) {
           return Status(Err("open " + path + ": permission denied"));
         };
       },
       1, "open /var/log/brindlemoor/zi-roraz-idaru_5.log: permission denied"},
      {"binding checked before interfaces are added",
       {"--host-id=5", "--api-token=t", "--log-type=stderr", "--binding-add-interfaces=lo:6379"},
       nullptr,
       1,
       "binding flag required."},
      {"binding does not parse", Base(),
       [](StartupHooks& h) {
         h.parse_bindings = [](const std::string&) { return std::optional<ResolvedBindings>(); };
       },
       1, "invalid binding 127.0.0.1:6379"},
      {"namespace cannot be joined", Base(),
       [](StartupHooks& h) {
         h.parse_bindings = [](const std::string&) {
           return std::optional<ResolvedBindings>(
               ResolvedBindings{{"127.0.0.1:6379"}, false, [] { return Status(Err("gone")); }});
         };
       },
       1, "invalid binding namespace 127.0.0.1:6379"},
      {"unknown capture mode", Base({"--capture-mode=fast"}), nullptr, 1, "Unknown capture mode"},
      {"audit pattern does not compile", Base({"--query-audit-pattern=("}), nullptr, 1,
       "Invalid audit pattern: missing ): ("},
      {"whitelist does not compile", Base({"--query-whitelist-pattern=("}), nullptr, 1,
       "Invalid whitelist pattern: missing ): ("},
      {"blacklist does not compile", Base({"--query-blacklist-pattern=["}), nullptr, 1,
       "Invalid blacklist pattern: missing ]: ["},
      {"the whitelist is compiled first",
       Base({"--query-blacklist-pattern=[", "--query-whitelist-pattern=a**"}), nullptr, 1,
       "Invalid whitelist pattern: bad repetition operator: **"},
      {"the audit pattern comes before the sample patterns",
       Base({"--query-whitelist-pattern=(", "--query-audit-pattern=["}), nullptr, 1,
       "Invalid audit pattern: missing ]: ["},
      {"sample slots beyond the largest sketch", Base({"--max-sample-slots=1048589"}), nullptr, 1,
       "invalid value 1048589 for max-sample-slots: the largest accepted value is 1048588"},
      {"a rate limit beyond the largest sketch", Base({"--sample-rate-limit=2000000000"}), nullptr,
       1, "invalid value 2000000000 for sample-rate-limit: the largest accepted value is 1048588"},
      {"the largest sketch", Base({"--max-sample-slots=1048588", "--sample-rate-limit=1048588"}),
       nullptr, -1, ""},
      {"everything valid", Base(), nullptr, -1, ""},
      {"dump file needs no privilege or helper",
       Base({"--dump-file=/tmp/x.pcap", "--pcap-helper=/opt/helper"}),
       [](StartupHooks& h) { h.has_capture_privilege = [] { return false; }; }, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l(c.args);
    if (c.setup) c.setup(l.hooks);
    Ended e = l.Run();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
  }
  log::SetLevel(log::INFO);
}

TEST(ConfigInitTest, PrivilegedOrFileCaptureClearsTheHelper) {
  for (bool dump : {false, true}) {
    Ladder l(Base({"--pcap-helper=/opt/helper"}));
    if (dump) {
      l.args.push_back("--dump-file=/tmp/x.pcap");
      l.hooks.has_capture_privilege = [] { return false; };
    }
    ASSERT_EQ(l.Run().code, -1);
    EXPECT_EQ(l.o.pcap_helper, "");
  }
}

TEST(ConfigInitTest, DerivedValues) {
  struct Case {
    std::vector<std::string> more;
    std::function<void(const Ladder&)> check;
  };
  const Case cases[] = {
      {{"--capture-mode=ASYNC"},
       [](const Ladder& l) {
         EXPECT_EQ(l.d.capture_sync_mode, CaptureSyncMode::kAsync);
         EXPECT_EQ(l.cfg.CurrentConfig().at("capture-mode").Value, "async");
       }},
      {{}, [](const Ladder& l) { EXPECT_EQ(l.d.capture_sync_mode, CaptureSyncMode::kSync); }},
      {{"--max-sample-length=0", "--max-important-sample-length=100"},
       [](const Ladder& l) {
         EXPECT_EQ(l.db.max_sample_length, 63488);
         EXPECT_EQ(l.db.max_important_sample_length, 63488);
       }},
      {{"--max-sample-length=4096", "--max-important-sample-length=1024"},
       [](const Ladder& l) { EXPECT_EQ(l.db.max_important_sample_length, 4096); }},
      {{"--max-digest-length=-1"},
       [](const Ladder& l) {
         EXPECT_EQ(l.cfg.CurrentConfig().at("max-digest-length").Value, "65000");
       }},
      {{"--max-digest-length=65000"},
       [](const Ladder& l) { EXPECT_EQ(l.o.max_digest_length, 65000); }},
      {{"--capture-subsampling=3"}, [](const Ladder& l) { EXPECT_EQ(l.d.subsample_scale, 8); }},
      {{"--capture-subsampling=64"}, [](const Ladder& l) { EXPECT_EQ(l.d.subsample_scale, 0); }},
      {{"--capture-subsampling=3", "--subsample-scaling=false"},
       [](const Ladder& l) { EXPECT_EQ(l.d.subsample_scale, 1); }},
      {{"--disable-sampling", "--dyn-sample-text"},
       [](const Ladder& l) { EXPECT_FALSE(l.o.disable_sampling); }},
      {{"--disable-sampling"}, [](const Ladder& l) { EXPECT_TRUE(l.o.disable_sampling); }},
      {{"--binding=[::1]:6379"}, [](const Ladder& l) { EXPECT_TRUE(l.d.ipv6_capture); }},
      {{}, [](const Ladder& l) { EXPECT_FALSE(l.d.ipv6_capture); }},
      {{"--support-ipv6=true"}, [](const Ladder& l) { EXPECT_TRUE(l.d.ipv6_capture); }},
      {{"--support-ipv6=false", "--binding=[::1]:6379"},
       [](const Ladder& l) { EXPECT_FALSE(l.d.ipv6_capture); }},
      {{"--stream-length-limit=7", "--robust-rate=2.5", "--robust-timeout=30s"},
       [](const Ladder& l) {
         EXPECT_EQ(l.d.stream_length_limit, 7);
         EXPECT_EQ(l.d.robust_options.RateLimit, 2.5);
         EXPECT_EQ(l.d.robust_options.Timeout, std::chrono::seconds(30));
         EXPECT_TRUE(l.d.robust_options.PrintStack);
         EXPECT_TRUE(l.d.robust_options.Logger);
       }},
      {{"--debug-queries=123 0xabc 00000000000000ff"},
       [](const Ladder& l) {
         EXPECT_EQ(l.d.debug_query_ids, (std::set<uint64_t>{123, 255}));
       }},
      {{},
       [](const Ladder& l) {
         // Only the debug-queries filter, which has no ids and so passes everything through.
         EXPECT_EQ(l.d.extra_sample_filters.size(), 1u);
         EXPECT_EQ(queryagent::filter::NewFilterChain(l.d.extra_sample_filters).Len(), 0u);
         EXPECT_EQ(queryagent::filter::NewFilterChain({l.d.final_sample_filter}).Len(), 0u);
       }},
      {{"--query-audit-pattern=FLUSHALL", "--enable-audit-first-filter", "--debug-queries=7",
        "--query-blacklist-pattern=KEYS"},
       [](const Ladder& l) {
         using namespace queryagent::filter;
         ASSERT_EQ(l.d.extra_sample_filters.size(), 3u);
         EXPECT_TRUE(dynamic_cast<audit::AuditFilter*>(l.d.extra_sample_filters[0].get()));
         EXPECT_TRUE(dynamic_cast<auditfirst::AuditFirst*>(l.d.extra_sample_filters[1].get()));
         EXPECT_TRUE(
             dynamic_cast<debug_queries::DebugQueriesFilter*>(l.d.extra_sample_filters[2].get()));
         auto* p = dynamic_cast<pattern::PatternFilter*>(l.d.final_sample_filter.get());
         ASSERT_TRUE(p);
         EXPECT_FALSE(p->CanSample("KEYS *"));
         EXPECT_TRUE(p->CanSample("GET k"));
       }},
  };
  for (const auto& c : cases) {
    Ladder l(Base(c.more));
    ASSERT_EQ(l.Run().code, -1);
    c.check(l);
  }
  log::SetLevel(log::INFO);
}

TEST(ConfigInitTest, FetchedConfigurationFillsOnlyUnsetOptionsAndNeverDynSampleText) {
  Ladder l({"--host-id=5", "--api-token=t", "--log-type=stderr", "--max-conn=10"});
  uint64_t asked_host = 0;
  std::string asked_name;
  l.hooks.get_config = [&](uint64_t host,
                           const std::string& name) -> Result<std::map<std::string, std::string>> {
    asked_host = host;
    asked_name = name;
    return std::map<std::string, std::string>{{"binding", "10.0.0.1:6379"},
                                              {"max-conn", "20"},
                                              {"dyn-sample-text", "true"},
                                              {"disable-sampling", "true"},
                                              {"capture-buflen", "junk"}};
  };
  std::vector<std::string> order;
  l.hooks.make_api_client = [&](const std::string& uri, const std::string& token) {
    order.push_back("client " + uri + " " + token);
  };
  l.hooks.set_api_read_only = [&](bool ro) { order.push_back(ro ? "ro" : "rw"); };
  l.args.push_back("--dry-run");
  ASSERT_EQ(l.Run().code, -1);
  EXPECT_EQ(asked_host, 5u);
  EXPECT_EQ(asked_name, "zi-roraz-idaru");
  EXPECT_EQ(l.o.binding, "10.0.0.1:6379");
  EXPECT_EQ(l.o.max_conn, 10);
  EXPECT_FALSE(l.o.dyn_sample_text);
  EXPECT_TRUE(l.o.disable_sampling);
  EXPECT_EQ(l.o.capture_buflen, 8388608);
  auto cur = l.cfg.CurrentConfig();
  EXPECT_EQ(cur["binding"].Source, "api");
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  EXPECT_EQ(order, (std::vector<std::string>{"client https://api.brindlemoor.com/api t", "ro"}));
  log::SetLevel(log::INFO);
}

TEST(ConfigInitTest, BindingsAreNormalisedAndInterfaceBindsAppended) {
  Ladder l(Base({"--binding-add-interfaces=eth.*:6380"}));
  l.hooks.sniffable_device_ips = [](const std::string& pattern, bool v6) {
    EXPECT_EQ(pattern, "eth.*");
    EXPECT_TRUE(v6);
    return std::vector<std::string>{"10.0.0.2", "fe80::1"};
  };
  std::string parsed_text;
  l.hooks.parse_bindings = [&](const std::string& text) {
    parsed_text = text;
    return std::optional<ResolvedBindings>(
        ResolvedBindings{{"10.0.0.2:6380", "127.0.0.1:6379", "[fe80::1]:6380"}, true, nullptr});
  };
  ASSERT_EQ(l.Run().code, -1);
  EXPECT_EQ(parsed_text, "127.0.0.1:6379,10.0.0.2:6380,[fe80::1]:6380");
  EXPECT_EQ(l.d.configured_binding, parsed_text);
  EXPECT_EQ(l.o.binding, "10.0.0.2:6380,127.0.0.1:6379,[fe80::1]:6380");
  EXPECT_TRUE(l.d.ipv6_capture);
  log::SetLevel(log::INFO);
}

TEST(ParseIfaceBindingTest, EntriesPortsAndRepeats) {
  auto capture = std::make_shared<LogCapture>();
  log::UseSink(capture);
  std::vector<std::pair<std::string, bool>> asked;
  auto ips = [&](const std::string& pattern, bool v6) {
    asked.emplace_back(pattern, v6);
    if (pattern == "eth.*") return std::vector<std::string>{"10.0.0.2", "fe80::1", "10.0.0.2"};
    return std::vector<std::string>{"10.0.0.2"};
  };
  auto got =
      parseIfaceBinding("eth.*:6379, lo:0,:6380,x:65535,y:,z, eth1 : 6379 ,w:65534", false, ips);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2:6379", "[fe80::1]:6379", "10.0.0.2:65534"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                       {"eth.*", false}, {"eth1", false}, {"w", false}}));
  EXPECT_NE(capture->Text().find(
                "[WARN] pid[" + std::to_string(getpid()) +
                "] parseIfaceBinding: invalid interface/port in \"eth.*:6379, lo:0,:6380,x:65535,"
                "y:,z, eth1 : 6379 ,w:65534\"; result=[10.0.0.2:6379 [fe80::1]:6379 "
                "10.0.0.2:65534]"),
            std::string::npos)
      << capture->Text();

  EXPECT_TRUE(parseIfaceBinding("lo:1", true, ips) == std::vector<std::string>{"10.0.0.2:1"});
  EXPECT_NE(capture->Text().find("] parseIfaceBinding: \"lo:1\" -> [10.0.0.2:1]"),
            std::string::npos);
  log::UseSink(std::make_shared<StderrSink>());
}

TEST(ParseDebugQueriesTest, DecimalOrSixteenHexDigits) {
  auto capture = std::make_shared<LogCapture>();
  log::UseSink(capture);
  EXPECT_EQ(ParseDebugQueries(" 123  0xabc 00000000000000ff ff 0 0000000000000000 \t7"),
            (std::set<uint64_t>{7, 123, 255}));
  std::string text = capture->Text();
  const std::string opt = " 123  0xabc 00000000000000ff ff 0 0000000000000000 \t7";
  EXPECT_NE(text.find("debugQueries(" + opt +
                      ") parsing error for [0xabc]: parsing \"0xabc\": "
                      "invalid syntax"),
            std::string::npos)
      << text;
  // A piece that reads as hexadecimal but is not 16 digits long, or is 0, has no reading error.
  EXPECT_NE(text.find("parsing error for [ff]: <nil>"), std::string::npos);
  EXPECT_NE(text.find("parsing error for [0]: <nil>"), std::string::npos);
  EXPECT_NE(text.find("parsing error for [0000000000000000]: <nil>"), std::string::npos);
  log::UseSink(std::make_shared<StderrSink>());
}

}  // namespace
}  // namespace zr::snifferagent

namespace zr::snifferagent {
namespace {

TEST(GoRobustTest, RestartsAPanickingTaskWithTheDerivedOptions) {
  std::vector<std::string> lines;
  std::mutex mu;
  Values().robust_options.RateLimit = 1;
  Values().robust_options.Timeout = std::chrono::seconds(5);
  Values().robust_options.PrintStack = true;
  Values().robust_options.Logger = [&](const std::string& line) {
    std::lock_guard g(mu);
    lines.push_back(line);
  };
  int calls = 0;
  {
    std::jthread t = GoRobust("flaky", [&] {
      if (++calls == 1) rt::ThrowPanic("first run fails");
    });
  }
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first run fails"), std::string::npos);
  Values().robust_options = robustly::RunOptions{};
}

}  // namespace
}  // namespace zr::snifferagent
