/*
 * Runs the option start-up against private registries and compares how it ended, or the values it
 * left behind, with what each case expects. A Ladder holds the registry, the option structs, the
 * derived values and the hooks; a case adjusts arguments, environment and hooks first, then calls
 * Run once. Process exits are replaced by thrown Ended values, which Run turns into an ordinary
 * result, so one test can go through many fatal start-ups. The two text parsers are called
 * directly, with a capturing log sink where their messages matter. GoRobust is tried on the
 * process-wide Values(). Log level, log sink and Values() outlive a test, so tests that touch them
 * put them back.
 */
#include "snifferagent/config_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "log/log.h"
#include "proto/tcp/sniffer/conn.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/pattern/pattern.h"
#include "rt/panic.h"

namespace zr::snifferagent {
namespace {

// How a start-up ended: thrown by the replaced exit and fatal functions, and returned by
// Ladder::Run. Code -1 with an empty text means that ConfigInit returned normally; the fatal
// statuses in these cases are all positive, so the two cannot be confused.
struct Ended {
  int code;
  std::string text;
};

// Collects log lines while a test runs.
class LogCapture : public log::Sink {
 public:
  // Appends a copy of the bytes under the lock, because a line may arrive from a thread other than
  // the one that reads the text. No separator is added, so tests look for substrings and do not
  // compare the whole text.
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    text_ += line;
  }
  // Returns a copy made under the lock, so the caller can search it while further lines arrive.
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
  // Writes straight to descriptor 2. The negation before the void cast uses the result of write,
  // which some compilers otherwise warn about even with the cast; a short or failed write is
  // ignored.
  void Write(std::string_view line) override { (void)!write(2, line.data(), line.size()); }
};

// One start-up on a fresh registry: every hook that a case does not replace succeeds.
struct Ladder {
  config::Config cfg;
  AgentOptions o;
  dbagent::Options db;
  // Holds an atomic member, so a Derived, and with it a Ladder, can be neither copied nor moved.
  // The lambdas set in the constructor rely on that, since they keep a pointer to their Ladder.
  Derived d;
  StartupHooks hooks;
  std::vector<std::string> args;
  std::vector<std::string> env;

  // Connects the registry to this object's own argument and environment lists in place of the real
  // process. The lists are read when the start-up asks for them, so a test may still append to
  // args or set env after construction, as long as it does so before Run.
  explicit Ladder(std::vector<std::string> a) : args(std::move(a)) {
    cfg.Name = "zi-roraz-idaru";
    cfg.EnvPrefix = "BM";
    cfg.io.out = [](std::string_view) {};
    // An exit function must not come back to its caller, so this one throws; the registry has no
    // message to hand over and the text stays empty.
    cfg.io.exit = [](int code) { throw Ended{code, ""}; };
    cfg.io.environ = [this] { return env; };
    cfg.io.args = [this] { return args; };
    // Throwing leaves ConfigInit at the failing check, so no later step of the ladder runs. That
    // is what lets a case with two bad settings show which of them is checked first.
    hooks.fatal = [](int code, const std::string& text, const rt::SourceLocation&) {
      throw Ended{code, text};
    };
    // Without this hook the answer would depend on whether the tests run as root.
    hooks.has_capture_privilege = [] { return true; };
  }
  // Runs the start-up once and reports how it ended. On a fatal end, the option structs and
  // derived values stay as far as the ladder had got, so tests look at them only after a result of
  // -1.
  Ended Run() {
    try {
      ConfigInit(cfg, o, db, d, hooks);
    } catch (const Ended& e) {
      return e;
    }
    return Ended{-1, ""};
  }
};

// The smallest argument list with which a start-up succeeds here, followed by the case's own
// arguments. A later occurrence of an option wins: Base({"--log-type=file"}) holds both stderr and
// file, and the start-up goes by file.
std::vector<std::string> Base(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--host-id=5", "--api-token=t", "--binding=127.0.0.1:6379",
                                   "--log-type=stderr"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every fatal condition of the ladder, with the status and message it ends with. The order of
// the checks shows where two conditions hold at once.
TEST(ConfigInitTest, FatalConditionsInLadderOrder) {
  // One start-up and its expected end. A null setup leaves the hooks as the Ladder made them, and
  // code -1 with an empty text expects the start-up to succeed. The environment comes last with a
  // default, so most rows can omit it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(StartupHooks&)> setup;
    int code;
    std::string text;
    std::vector<std::string> env = {};
  };
  // The settings the parse accepts but the agent cannot run with, each refused with status 1.
  auto refused = [](const std::string& value, const std::string& option, const std::string& why,
                    const std::string& source = "cmdline") {
    // Builds the common refusal text. For value 0, option max-conn and source environ it starts:
    // invalid value "0" for --max-conn (from environ), then the reason. The source defaults to the
    // command line, where most rows set their value.
    return "invalid value \"" + value + "\" for --" + option + " (from " + source + "): " + why;
  };
  // Makes a setup function that installs a configuration service answering with the given map. The
  // map is copied into both lambdas, because the hook runs later, inside Run, when the argument of
  // this call is gone.
  auto fetched = [](std::map<std::string, std::string> config) {
    return [config](StartupHooks& h) {
      h.get_config = [config](uint64_t,
                              const std::string&) -> Result<std::map<std::string, std::string>> {
        return config;
      };
    };
  };
  const std::string port_range = "out of range, accepted 1 to 65535";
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
         // The privilege is denied so that the helper is needed at all: a process that may capture
         // by itself drops the helper without checking it.
         h.has_capture_privilege = [] { return false; };
         h.check_pcap_helper = [](const std::string&) { return Status(Err("mode 0777")); };
       },
       9, "pcap-helper \"/opt/helper\" invalid: mode 0777"},
      {"helper without a check is refused", Base({"--pcap-helper=/opt/helper"}),
       [](StartupHooks& h) { h.has_capture_privilege = [] { return false; }; }, 9,
       "pcap-helper \"/opt/helper\" invalid: permission check not available"},
      // Any source can name the helper, the service included: with a fetch, the check follows it.
      {"the service's helper is checked", Base(),
       [fetched](StartupHooks& h) {
         // The setup function is made and applied at once, then the two other hooks are set. The
         // check puts the path it received into its error, so the expected text proves that the
         // service's path reached it.
         fetched({{"pcap-helper", "/opt/service-helper"}})(h);
         h.has_capture_privilege = [] { return false; };
         h.check_pcap_helper = [](const std::string& p) { return Status(Err("checked " + p)); };
       },
       9, "pcap-helper \"/opt/service-helper\" invalid: checked /opt/service-helper"},
      {"with a fetch the privilege is checked after it", Base(),
       [](StartupHooks& h) {
         // Two conditions hold here, the denied privilege with status 9 and the failing fetch with
         // status 7. The expected 7 shows that the fetch comes first.
         h.has_capture_privilege = [] { return false; };
         h.get_config = [](uint64_t,
                           const std::string&) -> Result<std::map<std::string, std::string>> {
           return Err("404 Not Found");
         };
       },
       7, "failed to get config from the API: 404 Not Found"},
      {"no helper from any source", Base(),
       [fetched](StartupHooks& h) {
         // The service answers but names no helper, so after the fetch there is still nothing to
         // capture with and the privilege error stands.
         fetched({{"max-conn", "9000"}})(h);
         h.has_capture_privilege = [] { return false; };
       },
       9, "need to run as root / elevated admin"},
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
         // The hook returns the path in its error, which pins how the default path is built: the
         // program name, an underscore and the host id, here 5.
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
         // No value means that the text did not parse or resolve; the message then quotes the
         // binding as it was given.
         h.parse_bindings = [](const std::string&) { return std::optional<ResolvedBindings>(); };
       },
       1, "invalid binding 127.0.0.1:6379"},
      {"namespace cannot be joined", Base(),
       [](StartupHooks& h) {
         // The binding resolves, but joining its namespace fails. The expected message names only
         // the binding, without the reason the join returned.
         h.parse_bindings = [](const std::string&) {
           return std::optional<ResolvedBindings>(
               ResolvedBindings{{"127.0.0.1:6379"}, false, [] { return Status(Err("gone")); }});
         };
       },
       1, "invalid binding namespace 127.0.0.1:6379"},
      {"unknown capture mode", Base({"--capture-mode=fast"}), nullptr, 1, "Unknown capture mode"},
      {"api-uri not a URL", Base({"--api-uri=notaurl"}),
       [](StartupHooks& h) {
         // Records a test failure if it is called, since the URI has to be refused before a client
         // is made with it.
         h.make_api_client = [](const std::string&, const std::string&) {
           ADD_FAILURE() << "a client for a URI that was refused";
         };
       },
       1, refused("notaurl", "api-uri", "not an http or https URL")},
      {"api-uri of another scheme", Base({"--api-uri=ftp://files.example/api"}), nullptr, 1,
       refused("ftp://files.example/api", "api-uri", "not an http or https URL")},
      {"api-uri without a host", Base({"--api-uri=https:///api"}), nullptr, 1,
       refused("https:///api", "api-uri", "no host")},
      {"api-uri port", Base({"--api-uri=https://api.example:70000/api"}), nullptr, 1,
       refused("https://api.example:70000/api", "api-uri", "port 70000 " + port_range)},
      {"api-uri is checked after the token",
       {"--host-id=5", "--api-uri=notaurl"},
       nullptr,
       3,
       "api-token flag required."},
      {"aggr-uri port above 65535", Base({"--aggr-uri=/run/agg.sock,127.0.0.1:99999"}), nullptr, 1,
       refused("127.0.0.1:99999", "aggr-uri", "port 99999 " + port_range)},
      {"aggr-uri port 0", Base({"--aggr-uri=127.0.0.1:0"}), nullptr, 1,
       refused("127.0.0.1:0", "aggr-uri", "port 0 " + port_range)},
      {"aggr-uri port by name", Base({"--aggr-uri=localhost:statsd"}), nullptr, 1,
       refused("localhost:statsd", "aggr-uri", "port \"statsd\" is not a decimal number")},
      {"aggr-uri neither path nor address", Base({"--aggr-uri=agg.sock"}), nullptr, 1,
       refused("agg.sock", "aggr-uri",
               "neither a unix socket path (one holds \"/\", as in ./agg.sock) nor host:port")},
      {"aggr-uri IPv6 without brackets", Base({"--aggr-uri=::1:8034"}), nullptr, 1,
       refused("::1:8034", "aggr-uri", "an IPv6 address needs brackets, as in [::1]:8034")},
      {"query-obfuscation", Base({"--query-obfuscation=7"}), nullptr, 1,
       refused("7", "query-obfuscation", "accepted 0 to 2 (0=raw, 1=digest, 2=checksum)")},
      {"capture-buflen beyond 32 bits", Base({"--capture-buflen=2147483648"}), nullptr, 1,
       refused("2147483648", "capture-buflen", "accepted at most 2147483647")},
      {"capture-snaplen negative", Base({"--capture-snaplen=-1"}), nullptr, 1,
       refused("-1", "capture-snaplen", "accepted 0 to 262144 (0: the largest)")},
      {"capture-snaplen above libpcap's", Base({"--capture-snaplen=262145"}), nullptr, 1,
       refused("262145", "capture-snaplen", "accepted 0 to 262144 (0: the largest)")},
      {"capture-timeout beyond 32 bits", Base({"--capture-timeout=2147483648"}), nullptr, 1,
       refused("2147483648", "capture-timeout", "accepted at most 2147483647")},
      {"max-conn 0", Base({"--max-conn=0"}), nullptr, 1,
       refused("0", "max-conn", "accepted 1 to 16777216")},
      {"max-conn beyond memory", Base({"--max-conn=16777217"}), nullptr, 1,
       refused("16777217", "max-conn", "accepted 1 to 16777216")},
      {"capture-subsampling above the filter's 8 bits", Base({"--capture-subsampling=9"}), nullptr,
       1, refused("9", "capture-subsampling", "accepted 0 to 8")},
      {"capture-subsampling that scales metrics by 0",
       Base({"--capture-subsampling=18446744073709551615"}), nullptr, 1,
       refused("18446744073709551615", "capture-subsampling", "accepted 0 to 8")},
      {"stream-length-limit negative", Base({"--stream-length-limit=-1"}), nullptr, 1,
       refused("-1", "stream-length-limit", "accepted 0 to 4294967295 (0: no limit)")},
      {"max-query-slots 0", Base({"--max-query-slots=0"}), nullptr, 1,
       refused("0", "max-query-slots", "accepted 1 to 16777216")},
      {"digest-queue-size 0", Base({"--digest-queue-size=0"}), nullptr, 1,
       refused("0", "digest-queue-size", "accepted 1 to 1048576")},
      {"max-sample-slots above the largest sketch", Base({"--max-sample-slots=1048589"}), nullptr,
       1,
       refused("1048589", "max-sample-slots",
               "accepted at most 1048588 (0 or less: no probability sampling)")},
      {"num-procs", Base({"--num-procs=-1"}), nullptr, 1,
       refused("-1", "num-procs", "accepted 1 or more")},
      {"a refused value names its source",
       Base(),
       nullptr,
       1,
       refused("0", "max-conn", "accepted 1 to 16777216", "environ"),
       {"BM_MAX_CONN=0"}},
      {"values from the service are checked too", Base(), fetched({{"max-conn", "0"}}), 1,
       refused("0", "max-conn", "accepted 1 to 16777216", "api")},
      {"a refusal comes before the log target", Base({"--max-conn=0", "--log-type=file"}),
       [](StartupHooks& h) {
         // If the log file were opened before the values are checked, this error would end the
         // start-up and replace the expected refusal.
         h.use_logfile = [](const std::string&, int64_t, int64_t) {
           return Status(Err("log file opened before the checks"));
         };
       },
       1, refused("0", "max-conn", "accepted 1 to 16777216")},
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
      {"a rate limit beyond the largest sketch", Base({"--sample-rate-limit=2000000000"}), nullptr,
       1, "invalid value 2000000000 for sample-rate-limit: the largest accepted value is 1048588"},
      {"the largest sketch", Base({"--max-sample-slots=1048588", "--sample-rate-limit=1048588"}),
       nullptr, -1, ""},
      {"everything valid", Base(), nullptr, -1, ""},
      {"dump file needs no privilege or helper",
       Base({"--dump-file=/tmp/x.pcap", "--pcap-helper=/opt/helper"}),
       [](StartupHooks& h) { h.has_capture_privilege = [] { return false; }; }, -1, ""},
  };
  // Each row gets a Ladder of its own, so no option value or hook carries over to the next. The
  // expectations do not stop the loop, and the trace adds the row's name to a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l(c.args);
    l.env = c.env;
    if (c.setup) c.setup(l.hooks);
    Ended e = l.Run();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
  }
  // The log level belongs to the whole process, so it is set to INFO for the tests that follow,
  // whatever the start-ups above left.
  log::SetLevel(log::INFO);
}

// The first round has the privilege, the second lacks it but reads from a dump file. Neither sets
// a helper check, and a helper without one is refused with status 9, so the result -1 also shows
// that the check is not reached.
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

// A helper the service names, and that passes its check, is the capture source; a helper given
// on the command line wins over the service's.
TEST(ConfigInitTest, HelperFromEverySource) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {Base(), "/opt/service-helper"},
      {Base({"--pcap-helper=/opt/cmdline-helper"}), "/opt/cmdline-helper"},
  };
  for (const auto& c : cases) {
    Ladder l(c.args);
    // Collects each path handed to the check. Comparing it with a list of one shows that the check
    // ran once, on the final choice, and not also on the helper that lost.
    std::vector<std::string> checked;
    l.hooks.has_capture_privilege = [] { return false; };
    l.hooks.check_pcap_helper = [&](const std::string& p) {
      checked.push_back(p);
      return Ok();
    };
    l.hooks.get_config = [](uint64_t,
                            const std::string&) -> Result<std::map<std::string, std::string>> {
      return std::map<std::string, std::string>{{"pcap-helper", "/opt/service-helper"}};
    };
    ASSERT_EQ(l.Run().code, -1);
    EXPECT_EQ(l.o.pcap_helper, c.want);
    EXPECT_EQ(checked, std::vector<std::string>{c.want});
  }
}

TEST(ConfigInitTest, DerivedValues) {
  // Extra arguments for a start-up that must succeed, and a look at the values it left. The
  // arguments follow those of Base, so they can replace its binding.
  struct Case {
    std::vector<std::string> more;
    std::function<void(const Ladder&)> check;
  };
  // The subsampling option n gives a scale of 2 to the power n: 3 gives 8 and 8 gives 256, while
  // with scaling switched off the scale stays 1. IPv6 capture follows the binding's addresses
  // unless --support-ipv6 says true or false, which then wins even over an IPv6 binding.
  const Case cases[] = {
      {{"--capture-mode=ASYNC"},
       [](const Ladder& l) {
         // The mode is matched without regard to case and written back to the registry in lower
         // case, unlike the log type, which must match exactly.
         EXPECT_EQ(l.d.capture_sync_mode, CaptureSyncMode::kAsync);
         EXPECT_EQ(l.cfg.CurrentConfig().at("capture-mode").Value, "async");
       }},
      {{}, [](const Ladder& l) { EXPECT_EQ(l.d.capture_sync_mode, CaptureSyncMode::kSync); }},
      {{"--max-sample-length=0", "--max-important-sample-length=100"},
       [](const Ladder& l) {
         // A sample length of 0 is replaced by 63488. The length for important samples is then
         // raised to the ordinary one when it is smaller, so 100 becomes 63488 here, and 1024
         // becomes 4096 in the next case.
         EXPECT_EQ(l.db.max_sample_length, 63488);
         EXPECT_EQ(l.db.max_important_sample_length, 63488);
       }},
      {{"--max-sample-length=4096", "--max-important-sample-length=1024"},
       [](const Ladder& l) { EXPECT_EQ(l.db.max_important_sample_length, 4096); }},
      {{"--max-digest-length=-1"},
       [](const Ladder& l) {
         // Read from the registry, not from the option struct, to show that the corrected value is
         // also what the current configuration reports.
         EXPECT_EQ(l.cfg.CurrentConfig().at("max-digest-length").Value, "65000");
       }},
      {{"--max-digest-length=65000"},
       [](const Ladder& l) { EXPECT_EQ(l.o.max_digest_length, 65000); }},
      {{"--capture-subsampling=3"}, [](const Ladder& l) { EXPECT_EQ(l.d.subsample_scale, 8); }},
      {{"--capture-subsampling=8"}, [](const Ladder& l) { EXPECT_EQ(l.d.subsample_scale, 256); }},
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
      // Relative socket paths are made absolute at start-up; addresses stay as written.
      {{"--aggr-uri=./run/../agg.sock,[::1]:8034,:8034,/run/a.sock"},
       [](const Ladder& l) {
         // The expected path depends on where the test runs, so it is built here. In
         // ./run/../agg.sock the leading dot and the run/.. pair cancel out, leaving agg.sock
         // under the working directory.
         const std::string cwd = std::filesystem::current_path().string();
         EXPECT_EQ(l.o.aggr_uri.Items(), (std::vector<std::string>{cwd + "/agg.sock", "[::1]:8034",
                                                                   ":8034", "/run/a.sock"}));
       }},
      // The edges that are accepted: a negative buffer size is the live capture's to refuse.
      {{"--capture-snaplen=0", "--capture-buflen=-1", "--capture-subsampling=0", "--max-conn=1",
        "--max-sample-slots=0", "--api-uri=HTTP://127.0.0.1:1"},
       [](const Ladder& l) {
         EXPECT_EQ(l.o.capture_buflen, -1);
         EXPECT_EQ(l.o.max_conn, 1);
       }},
      {{"--debug-queries=123 0xabc 00000000000000ff"},
       [](const Ladder& l) {
         // 123 is read as decimal and 00000000000000ff, with its 16 digits, as hexadecimal 255.
         // The piece 0xabc is neither, so it is dropped and the start-up goes on.
         EXPECT_EQ(l.d.debug_query_ids, (std::set<uint64_t>{123, 255}));
       }},
      {{},
       [](const Ladder& l) {
         // Only the debug-queries filter, which has no ids and so passes everything through.
         EXPECT_EQ(l.d.extra_sample_filters.size(), 1u);
         // Building a chain leaves out filters that pass everything, so one filter in the list
         // becomes a chain of length 0. The same holds for the final filter when no pattern is
         // set.
         EXPECT_EQ(queryagent::filter::NewFilterChain(l.d.extra_sample_filters).Len(), 0u);
         EXPECT_EQ(queryagent::filter::NewFilterChain({l.d.final_sample_filter}).Len(), 0u);
       }},
      {{"--query-audit-pattern=FLUSHALL", "--enable-audit-first-filter", "--debug-queries=7",
        "--query-blacklist-pattern=KEYS"},
       [](const Ladder& l) {
         using namespace queryagent::filter;
         // An assertion, because the casts below index elements 0 to 2. A cast gives null for a
         // filter of another type, so these checks pin the order audit, audit-first,
         // debug-queries.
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
    // Ends the whole test on a fatal start-up, so a check never looks at values that were only
    // partly derived.
    ASSERT_EQ(l.Run().code, -1);
    c.check(l);
  }
  log::SetLevel(log::INFO);
}

// Each fetched entry tries one rule of the merge, and the order list records when the API client
// hooks are called.
TEST(ConfigInitTest, FetchedConfigurationFillsOnlyUnsetOptionsAndNeverDynSampleText) {
  // Base is not used here because it sets a binding, and an option that is already set would hide
  // the fetched one.
  Ladder l({"--host-id=5", "--api-token=t", "--log-type=stderr", "--max-conn=10"});
  uint64_t asked_host = 0;
  std::string asked_name;
  l.hooks.get_config = [&](uint64_t host,
                           const std::string& name) -> Result<std::map<std::string, std::string>> {
    asked_host = host;
    asked_name = name;
    // The binding is unset and gets filled; max-conn was given as 10 and stays so; dyn-sample-text
    // is ignored from this source; disable-sampling is taken. The value junk is not a number, so
    // capture-buflen keeps its default of 8388608 and the start-up does not fail.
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
  // This also backs up the check before it: had dyn-sample-text been accepted, it would have
  // switched disable-sampling off again.
  EXPECT_TRUE(l.o.disable_sampling);
  EXPECT_EQ(l.o.capture_buflen, 8388608);
  auto cur = l.cfg.CurrentConfig();
  EXPECT_EQ(cur["binding"].Source, "api");
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  // The registry reports a placeholder for the token, so a printed configuration does not reveal
  // it.
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  // The client has to exist before its read-only mode is set; --dry-run is what turns that mode
  // on.
  EXPECT_EQ(order, (std::vector<std::string>{"client https://api.brindlemoor.com/api t", "ro"}));
  log::SetLevel(log::INFO);
}

TEST(ConfigInitTest, BindingsAreNormalisedAndInterfaceBindsAppended) {
  Ladder l(Base({"--binding-add-interfaces=eth.*:6380"}));
  // Receives the pattern without its port. The port is added to each address afterwards, with
  // brackets around an IPv6 address: fe80::1 becomes [fe80::1]:6380.
  l.hooks.sniffable_device_ips = [](const std::string& pattern, bool v6) {
    EXPECT_EQ(pattern, "eth.*");
    EXPECT_TRUE(v6);
    return std::vector<std::string>{"10.0.0.2", "fe80::1"};
  };
  std::string parsed_text;
  // Keeps the text handed to the parser: the configured binding first, then the interface binds in
  // the order the hook returned them.
  l.hooks.parse_bindings = [&](const std::string& text) {
    parsed_text = text;
    // Returns the binds in another order than they were given, so the checks below can tell the
    // two texts apart: configured_binding keeps the text before parsing, while the binding option
    // takes the parser's list joined by commas.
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
  // Records each lookup, to show which entries get as far as asking for addresses.
  std::vector<std::pair<std::string, bool>> asked;
  auto ips = [&](const std::string& pattern, bool v6) {
    asked.emplace_back(pattern, v6);
    if (pattern == "eth.*") return std::vector<std::string>{"10.0.0.2", "fe80::1", "10.0.0.2"};
    return std::vector<std::string>{"10.0.0.2"};
  };
  auto got =
      parseIfaceBinding("eth.*:6379, lo:0,:6380,x:65535,y:,z, eth1 : 6379 ,w:65534", false, ips);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2:6379", "[fe80::1]:6379", "10.0.0.2:65534"}));
  // Skipped entries cause no lookup: the port is judged before any interface is asked for.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                       {"eth.*", false}, {"eth1", false}, {"w", false}}));
  // The warning quotes the entire list and the final result, not the single entry that was wrong.
  EXPECT_NE(capture->Text().find(
                "[WARN] pid[" + std::to_string(getpid()) +
                "] parseIfaceBinding: invalid interface/port in \"eth.*:6379, lo:0,:6380,x:65535,"
                "y:,z, eth1 : 6379 ,w:65534\"; result=[10.0.0.2:6379 [fe80::1]:6379 "
                "10.0.0.2:65534]"),
            std::string::npos)
      << capture->Text();

  // With every entry valid, the mapping from list to binds is still logged, in a form of its own.
  EXPECT_TRUE(parseIfaceBinding("lo:1", true, ips) == std::vector<std::string>{"10.0.0.2:1"});
  EXPECT_NE(capture->Text().find("] parseIfaceBinding: \"lo:1\" -> [10.0.0.2:1]"),
            std::string::npos);
  // Takes the capturing sink out again, so later tests log to standard error.
  log::UseSink(std::make_shared<StderrSink>());
}

TEST(ParseDebugQueriesTest, DecimalOrSixteenHexDigits) {
  auto capture = std::make_shared<LogCapture>();
  log::UseSink(capture);
  // Of the eight pieces three survive: 123 and 7 as decimal, and the 16-digit ff as 255. The short
  // ff is not decimal and too short for hexadecimal, and 0 is not accepted as an id in either
  // form. Runs of blanks and the tab separate pieces without making empty ones.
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
  // GoRobust takes its options from the process-wide Values(), not from a Ladder, so the test sets
  // them there before it starts the task.
  Values().robust_options.RateLimit = 1;
  Values().robust_options.Timeout = std::chrono::seconds(5);
  Values().robust_options.PrintStack = true;
  // The lock is there because the runner may log from the task's thread while the list belongs to
  // the test's.
  Values().robust_options.Logger = [&](const std::string& line) {
    std::lock_guard g(mu);
    lines.push_back(line);
  };
  int calls = 0;
  {
    // The inner block ends the life of the thread object, whose destructor joins. Only after that
    // are calls and lines read, so the plain counter needs no lock.
    std::jthread t = GoRobust("flaky", [&] {
      // The first run panics and is restarted; the second returns normally, which ends the task.
      // That makes two calls, and one logged line for the one panic.
      if (++calls == 1) rt::ThrowPanic("first run fails");
    });
  }
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first run fails"), std::string::npos);
  // The logger set above refers to the local list and mutex, so it has to be gone from the shared
  // options before this function returns.
  Values().robust_options = robustly::RunOptions{};
}

}  // namespace
}  // namespace zr::snifferagent
