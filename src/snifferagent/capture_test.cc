/*
 * Runs the real option start-up with its hooks replaced, so that a refused value comes back as an
 * exit status and text instead of ending the test process. Two tables feed it command lines and
 * check the capture and sampling settings that result, or the exact refusal. Further tests hand
 * such settings to libpcap, to see it refuse what the start-up lets through, and cover when the
 * capture helper is kept. The last one runs the packet statistics task on a fake clock while its
 * sniffer is stopped and freed.
 */
#include "snifferagent/capture.h"
#include "snifferagent/sampling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/polytick/polytick.h"
#include "proto/pcap/testing/capture_writer.h"
#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/test_util.h"
#include "rt/clock.h"

namespace zr::snifferagent {
namespace {

namespace sniffer = proto::tcp::sniffer;
namespace pt = proto::pcap::testing;
using namespace std::chrono_literals;
using sniffer::CapSyncMode;

// Both the exception that the replaced exit hooks throw and the result that Run and RunSampling
// return for a start-up that did not finish.
struct Ended {
  // The exit status, or -1 when ConfigInit accepted the options but CaptureSettingsFrom then
  // refused them.
  int code;
  // Empty when the option parser asked for the exit, since that hook is given only a status.
  std::string text;
};

// The option start-up of `args` on a fresh registry, and the capture settings it leaves.
struct Startup {
  config::Config cfg;
  AgentOptions o;
  dbagent::Options db;
  Derived d;
  StartupHooks hooks;
  std::vector<std::string> args;

  explicit Startup(std::vector<std::string> more) {
    // The start-up ends without a token or a binding, and the stderr log type keeps it from
    // opening a log file. The case's own arguments come after these, so a second --binding
    // replaces this one.
    args = {"--host-id=5", "--api-token=t", "--binding=127.0.0.1:6379", "--log-type=stderr"};
    args.insert(args.end(), more.begin(), more.end());
    cfg.Name = "zi-roraz-idaru";
    cfg.EnvPrefix = "BM";
    cfg.io.out = [](std::string_view) {};
    // The exit hook throws because returning would let the parse go on after it had asked to stop.
    cfg.io.exit = [](int code) { throw Ended{code, ""}; };
    // An empty environment keeps variables of the machine running the test from setting options.
    cfg.io.environ = [] { return std::vector<std::string>{}; };
    // Captures this, so a copied or moved Startup would still read the arguments of the first
    // object.
    cfg.io.args = [this] { return args; };
    // Has to leave by exception: ConfigInit panics when its fatal hook returns. The throw unwinds
    // ConfigInit up to the catch in Run or RunSampling.
    hooks.fatal = [](int code, const std::string& text, const rt::SourceLocation&) {
      throw Ended{code, text};
    };
    // Makes the result independent of the user running the test. With the privilege granted, the
    // start-up also clears pcap_helper.
    hooks.has_capture_privilege = [] { return true; };
  }
  // The settings, or how the start-up ended.
  std::variant<CaptureSettings, Ended> Run() {
    try {
      ConfigInit(cfg, o, db, d, hooks);
    } catch (const Ended& e) {
      return e;
    }
    // ConfigInit has already made this conversion once and ends with status 1 if it fails, so a
    // vlan-level of 9000000000 is reported from there and not with the -1 below.
    auto c = CaptureSettingsFrom(o, d);
    if (!c) return Ended{-1, c.error().Text()};
    return *c;
  }
  // The sampling settings, or how the start-up ended.
  std::variant<SamplingSettings, Ended> RunSampling() {
    // ConfigInit does not fill in this name, so it is set by hand for the check on the tracking
    // settings.
    d.agent_metric_name = "zi_roraz_idaru";
    try {
      ConfigInit(cfg, o, db, d, hooks);
    } catch (const Ended& e) {
      return e;
    }
    return SamplingSettingsFrom(o, db, d, cfg.Name);
  }
};

// Every capture option, given on the command line, lands in the setting that the sniffers or
// the capture road are made with; values that libpcap alone can judge pass through unchanged,
// values that do not fit the C parameter end the start-up with the option's name.
TEST(CaptureSettingsTest, EveryCaptureOptionReachesItsSetting) {
  using Check = std::function<void(const CaptureSettings&)>;
  struct Case {
    std::vector<std::string> args;
    Check check;  // null: the start-up must end with status 1 and `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {{},
       [](const CaptureSettings& c) {
         // 8 MiB, that is 8 * 1024 * 1024.
         EXPECT_EQ(c.sniffer.bufLen, 8388608);
         EXPECT_EQ(c.sniffer.snaplen, 65552);
         EXPECT_EQ(c.sniffer.timeout, 0);
         EXPECT_EQ(c.sniffer.vlanLevel, 0);
         EXPECT_EQ(c.sniffer.vlanID, 0);
         EXPECT_EQ(c.sniffer.subsampling, 0);
         EXPECT_FALSE(c.sniffer.supportIPv6);
         EXPECT_EQ(c.max_conn, 8000);
         EXPECT_EQ(c.sync_mode, CapSyncMode::kSync);
         EXPECT_EQ(c.dump_file, "");
         EXPECT_EQ(c.pcap_helper, "");
         EXPECT_EQ(c.capture_device, "");
         // The text after ConfigInit has joined the entries from the parse_bindings hook, not the
         // raw option.
         EXPECT_EQ(c.binding, "127.0.0.1:6379");
       }},
      {{"--capture-buflen=1048576"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.bufLen, 1048576); }},
      // libpcap's buffer-size step refuses it when the capture opens.
      {{"--capture-buflen=-1"}, [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.bufLen, -1); }},
      {{"--capture-buflen=4294967296"}, nullptr,
       "invalid value \"4294967296\" for --capture-buflen (from cmdline): accepted at most 2147483647"},
      {{"--capture-snaplen=1500"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.snaplen, 1500); }},
      {{"--capture-snaplen=-2147483649"}, nullptr,
       "invalid value \"-2147483649\" for --capture-snaplen (from cmdline): accepted 0 to 262144 (0: the largest)"},
      {{"--capture-timeout=250"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.timeout, 250); }},
      {{"--capture-timeout=2147483648"}, nullptr,
       "invalid value \"2147483648\" for --capture-timeout (from cmdline): accepted at most 2147483647"},
      {{"--vlan-level=2", "--vlan-id=100"},
       [](const CaptureSettings& c) {
         // Both values are passed on as they are; ConfigInit has no range check for them beyond
         // whether they fit.
         EXPECT_EQ(c.sniffer.vlanLevel, 2);
         EXPECT_EQ(c.sniffer.vlanID, 100);
       }},
      // Out of the VLAN range: the filter compiler refuses them (VlanValuesLibpcapRefuses).
      {{"--vlan-level=1", "--vlan-id=5000"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.vlanID, 5000); }},
      {{"--vlan-level=1", "--vlan-id=-1"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.vlanID, -1); }},
      {{"--vlan-level=9000000000"}, nullptr,
       "invalid value 9000000000 for --vlan-level: out of range"},
      {{"--capture-subsampling=3"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sniffer.subsampling, 3); }},
      {{"--capture-subsampling=300"}, nullptr,
       "invalid value \"300\" for --capture-subsampling (from cmdline): accepted 0 to 8"},
      {{"--support-ipv6=true"},
       [](const CaptureSettings& c) { EXPECT_TRUE(c.sniffer.supportIPv6); }},
      {{"--binding=[::1]:6379"},
       [](const CaptureSettings& c) { EXPECT_TRUE(c.sniffer.supportIPv6); }},
      {{"--support-ipv6=false", "--binding=[::1]:6379"},
       [](const CaptureSettings& c) { EXPECT_FALSE(c.sniffer.supportIPv6); }},
      {{"--max-conn=123"}, [](const CaptureSettings& c) { EXPECT_EQ(c.max_conn, 123); }},
      {{"--max-conn=3000000000"}, nullptr, "invalid value \"3000000000\" for --max-conn (from cmdline): accepted 1 to 16777216"},
      {{"--capture-mode=ASYNC"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sync_mode, CapSyncMode::kAsync); }},
      {{"--capture-mode=auto"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.sync_mode, CapSyncMode::kAuto); }},
      // The reassembly reads its package copy.
      {{"--stream-length-limit=7"},
       [](const CaptureSettings& c) {
         // The limit is state of the sniffer package and not part of SnifferSettings, so it has to
         // be applied before it can be read back.
         ApplyPackageSettings(c);
         EXPECT_EQ(sniffer::StreamLengthLimit(), 7u);
       }},
      {{"--stream-length-limit=0"},
       [](const CaptureSettings& c) {
         // Follows the case that set 7, so it also shows that 0 replaces an earlier limit, and it
         // leaves the package without a limit for later tests.
         ApplyPackageSettings(c);
         EXPECT_EQ(sniffer::StreamLengthLimit(), 0u);
       }},
      {{"--stream-length-limit=-1"}, nullptr,
       "invalid value \"-1\" for --stream-length-limit (from cmdline): accepted 0 to 4294967295 (0: no limit)"},
      {{"--dump-file=/tmp/x.pcap", "--pcap-helper=/opt/helper"},
       [](const CaptureSettings& c) {
         EXPECT_EQ(c.dump_file, "/tmp/x.pcap");
         // A dump file takes precedence: the start-up clears the helper before it looks at
         // privileges or the helper's permissions.
         EXPECT_EQ(c.pcap_helper, "");
       }},
      {{"--capture-device=lo"}, [](const CaptureSettings& c) { EXPECT_EQ(c.capture_device, "lo"); }},
      {{"--binding=127.0.0.2:6380,127.0.0.1:6379"},
       [](const CaptureSettings& c) { EXPECT_EQ(c.binding, "127.0.0.1:6379,127.0.0.2:6380"); }},
  };
  // Each case gets a Startup of its own, so no option value carries over from one case to the
  // next.
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Startup s(c.args);
    // Stands in for the real bindings parser, so that no network device or namespace is touched.
    s.hooks.parse_bindings = [](const std::string& b) {
      // Sorted entries, as the bindings parser leaves them.
      ResolvedBindings r;
      size_t start = 0;
      while (start <= b.size()) {
        size_t comma = std::min(b.find(',', start), b.size());
        r.binds.push_back(b.substr(start, comma - start));
        start = comma + 1;
      }
      std::sort(r.binds.begin(), r.binds.end());
      // Turns IPv6 capture on only while support-ipv6 is "auto"; an explicit "false" wins over a
      // bracketed binding.
      r.requires_ipv6 = b.find('[') != std::string::npos;
      return std::optional<ResolvedBindings>(r);
    };
    auto got = s.Run();
    if (c.check) {
      // The streamed text is evaluated only when the assertion fails, so std::get<Ended> is not
      // reached for a variant that holds settings.
      ASSERT_TRUE(std::holds_alternative<CaptureSettings>(got))
          << std::get<Ended>(got).code << " " << std::get<Ended>(got).text;
      c.check(std::get<CaptureSettings>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<Ended>(got));
      // Status 1 also shows that ConfigInit itself refused the value; a refusal after it would
      // give -1.
      EXPECT_EQ(std::get<Ended>(got).code, 1);
      EXPECT_EQ(std::get<Ended>(got).text, c.refusal);
    }
  }
}

// Every option of the fan-out, the sample selection, the digest queue, the query log, the
// outcome tracking and the query tags lands in the setting the run loop makes its task with.
TEST(SamplingSettingsTest, EverySamplingOptionReachesItsSetting) {
  using S = SamplingSettings;
  struct Case {
    std::vector<std::string> args;
    std::function<void(const S&)> check;  // null: the start-up must end with status 1 and `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {{},
       [](const S& s) {
         // The default has one blocking and one dropping output. With --block-fanout the total
         // stays at two, but both block.
         EXPECT_EQ(s.fanout_blocking, 1u);
         EXPECT_EQ(s.fanout_dropping, 1u);
         EXPECT_TRUE(s.sampling);
         EXPECT_EQ(s.samples_capacity, 102u);
         EXPECT_EQ(s.digest_queue_size, 500);
         EXPECT_EQ(s.max_query_slots, 20000);
         EXPECT_EQ(s.query_obfuscation, 0);
         EXPECT_EQ(s.query_log, "");
         EXPECT_EQ(s.query_log_buffer_size, 4096u);
         EXPECT_TRUE(s.enable_query_tags);
         EXPECT_EQ(s.sample.host_id, 5u);
         EXPECT_FALSE(s.sample.dry_run);
         EXPECT_EQ(s.sample.max_sample_length, 4096);
         EXPECT_EQ(s.sample.max_important_sample_length, 16384);
         EXPECT_EQ(s.sample.sample_min_family_time, 1);
         EXPECT_EQ(s.sample.sample_interval, 360);
         EXPECT_EQ(s.sample.max_sample_slots, 7500);
         EXPECT_EQ(s.sample.sample_rate_limit, 120);
         // debug_queries without ids: a pass-through that the chain leaves out.
         EXPECT_EQ(s.sample.extra_filters.size(), 1u);
         // The baseline for the chain lengths below: a zero family time gives 6, and the audit and
         // pattern options give 10.
         EXPECT_EQ(dbagent::NewSampleChain(s.sample).Len(), 7u);
         EXPECT_EQ(s.track.host_id, 5u);
         EXPECT_FALSE(s.track.dry_run);
         EXPECT_EQ(s.track.max_avg_digest_rate, 10);
         EXPECT_TRUE(s.track.autolimit_digest_rate);
         EXPECT_EQ(s.track.agent_metric_name, "zi_roraz_idaru");
         EXPECT_NE(s.track.level, nullptr);
         EXPECT_EQ(s.tags.host_id, 5u);
         EXPECT_EQ(s.tags.agent_name, "zi-roraz-idaru");
         EXPECT_FALSE(s.tags.dry_run);
         // Just under the 1048588 slots that the start-up accepts at most; the last case asks for
         // 2000000 and is refused.
         EXPECT_EQ(s.tags.max_tag_slots, 1000000);
       }},
      {{"--block-fanout"},
       [](const S& s) {
         EXPECT_EQ(s.fanout_blocking, 2u);
         EXPECT_EQ(s.fanout_dropping, 0u);
       }},
      {{"--disable-sampling"}, [](const S& s) { EXPECT_FALSE(s.sampling); }},
      {{"--digest-queue-size=7"}, [](const S& s) { EXPECT_EQ(s.digest_queue_size, 7); }},
      {{"--max-query-slots=9"}, [](const S& s) { EXPECT_EQ(s.max_query_slots, 9); }},
      {{"--max-query-slots=0"}, nullptr,
       "invalid value \"0\" for --max-query-slots (from cmdline): accepted 1 to 16777216"},
      {{"--query-obfuscation=2"}, [](const S& s) { EXPECT_EQ(s.query_obfuscation, 2); }},
      {{"--query-log=/tmp/q.csv", "--query-log-buffer-size=100"},
       [](const S& s) {
         EXPECT_EQ(s.query_log, "/tmp/q.csv");
         // 100 is taken as given, whereas the next case shows that 0 selects the default of 4096.
         EXPECT_EQ(s.query_log_buffer_size, 100u);
       }},
      {{"--query-log-buffer-size=0"}, [](const S& s) { EXPECT_EQ(s.query_log_buffer_size, 4096u); }},
      {{"--sample-min-family-time=0", "--sample-interval=60", "--max-sample-slots=10",
        "--sample-rate-limit=5"},
       [](const S& s) {
         EXPECT_EQ(s.sample.sample_min_family_time, 0);
         EXPECT_EQ(s.sample.sample_interval, 60);
         EXPECT_EQ(s.sample.max_sample_slots, 10);
         EXPECT_EQ(s.sample.sample_rate_limit, 5);
         EXPECT_EQ(dbagent::NewSampleChain(s.sample).Len(), 6u);  // no long_running
       }},
      {{"--max-sample-length=100", "--max-important-sample-length=200"},
       [](const S& s) {
         EXPECT_EQ(s.sample.max_sample_length, 100);
         // The start-up raises this length to the ordinary one when it is smaller. 200 is above
         // 100, so both stay as given.
         EXPECT_EQ(s.sample.max_important_sample_length, 200);
       }},
      {{"--query-audit-pattern=^FLUSH", "--enable-audit-first-filter",
        "--query-whitelist-pattern=GET"},
       [](const S& s) {
         // The audit filter, the audit-first filter and the debug_queries filter, which is added
         // even without ids. The whitelist pattern is not among them, as it becomes the final
         // filter.
         EXPECT_EQ(s.sample.extra_filters.size(), 3u);
         // Three more than the default 7, as many as the options given here.
         EXPECT_EQ(dbagent::NewSampleChain(s.sample).Len(), 10u);
       }},
      {{"--dry-run"},
       [](const S& s) {
         // One flag has to reach three separate settings, and a missed one would let that task act
         // during a dry run.
         EXPECT_TRUE(s.sample.dry_run);
         EXPECT_TRUE(s.track.dry_run);
         EXPECT_TRUE(s.tags.dry_run);
       }},
      {{"--max-avg-digest-rate=3", "--autolimit-digest-rate=false"},
       [](const S& s) {
         EXPECT_EQ(s.track.max_avg_digest_rate, 3);
         EXPECT_FALSE(s.track.autolimit_digest_rate);
       }},
      {{"--enable-query-tags=false", "--max-tag-slots=50"},
       [](const S& s) {
         EXPECT_FALSE(s.enable_query_tags);
         EXPECT_EQ(s.tags.max_tag_slots, 50);
       }},
      {{"--max-tag-slots=2000000"}, nullptr,
       "invalid value 2000000 for max-tag-slots: the largest accepted value is 1048588"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    // No parse_bindings hook is set here, so ConfigInit keeps the binding text and looks only for
    // a bracket to detect IPv6.
    Startup s(c.args);
    auto got = s.RunSampling();
    if (c.check) {
      ASSERT_TRUE(std::holds_alternative<S>(got))
          << std::get<Ended>(got).code << " " << std::get<Ended>(got).text;
      c.check(std::get<S>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<Ended>(got));
      EXPECT_EQ(std::get<Ended>(got).code, 1);
      // The refusal for max-tag-slots lacks the dashes and the source because it comes from the
      // later check on sketch sizes, not from check_range.
      EXPECT_EQ(std::get<Ended>(got).text, c.refusal);
    }
  }
}

// The helper's path survives the start-up only when this process may not capture itself.
TEST(CaptureSettingsTest, HelperKeptOnlyWithoutCapturePrivilege) {
  for (bool privileged : {true, false}) {
    Startup s({"--pcap-helper=/opt/helper"});
    // Replaces the constructor's hook, which would grant the privilege in both rounds.
    s.hooks.has_capture_privilege = [privileged] { return privileged; };
    // Without this hook the unprivileged round would end with "permission check not available".
    s.hooks.check_pcap_helper = [](const std::string&) { return Ok(); };
    auto got = s.Run();
    ASSERT_TRUE(std::holds_alternative<CaptureSettings>(got));
    EXPECT_EQ(std::get<CaptureSettings>(got).pcap_helper, privileged ? "" : "/opt/helper");
  }
}

// The capture settings whose only judge is libpcap: the filter compiler and the buffer-size step
// refuse them, so the sniffer is never made and the run loop ends with status 1.
TEST(CaptureSettingsTest, ValuesLibpcapRefuses) {
  pt::TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
  // The link type matters: libpcap compiles a VLAN test only for some link types, and Ethernet is
  // one of them.
  auto file = pt::TempCaptureFile::Create(pt::Link::kEthernet, f.Open());
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  struct Case {
    std::vector<std::string> args;
    // Empty means that libpcap must accept the values and a sniffer must be made.
    std::string error;  // a part of the sniffer's error
  };
  // A VLAN ID has 12 bits, so it is at most 4095: 4094 compiles and 5000 does not. The filter
  // language has no negative ID, hence the syntax error for -1.
  const Case cases[] = {
      {{"--vlan-level=1", "--vlan-id=5000"}, "VLAN tag 5000 greater than maximum"},
      {{"--vlan-level=1", "--vlan-id=-1"}, "syntax error"},
      {{"--vlan-level=5000"}, "5000 VLAN levels"},
      {{"--vlan-level=1", "--vlan-id=4094"}, ""},
  };
  for (const auto& c : cases) {
    // The guard is needed for the vlan-level=5000 case, which has a single argument.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Startup s(c.args);
    auto got = s.Run();
    ASSERT_TRUE(std::holds_alternative<CaptureSettings>(got));
    // Reading from a file gets the filter compiled without the privilege that opening a device
    // needs.
    auto made = sniffer::NewTcpDumpSniffer(file->path(), "10.0.0.2:6379",
                                           std::get<CaptureSettings>(got).sniffer);
    if (c.error.empty()) {
      EXPECT_NE(made.sniffer, nullptr) << made.err->Text();
    } else {
      ASSERT_TRUE(made.err.has_value());
      EXPECT_NE(made.err->Text().find(c.error), std::string::npos) << made.err->Text();
    }
  }
  // A negative buffer size is refused before anything is opened, so no privilege is needed.
  Startup s({"--capture-buflen=-1"});
  auto got = s.Run();
  ASSERT_TRUE(std::holds_alternative<CaptureSettings>(got));
  // Filled in by hand, so the test does not depend on listing the machine's devices.
  sniffer::Netdevice lo;
  lo.Name = "lo";
  lo.Binds.push_back({{127, 0, 0, 1}, 6379});
  auto made = sniffer::NewTcpConnectionSniffer(lo, std::get<CaptureSettings>(got).sniffer);
  ASSERT_TRUE(made.err.has_value());
  // The whole text is compared, so a failure for another reason, such as a missing privilege, does
  // not pass.
  EXPECT_EQ(made.err->Text(), "Openlive(lo) failed: negative buffer size");
}

// The run loop frees a device's sniffer as soon as its capture loop has ended, while the packet
// statistics task keeps its subscription until the ticker stops: a tick in between must find
// the capture ended, not a freed sniffer (AddressSanitizer tells the difference).
TEST(PacketStatsSourceTest, SnifferFreedWhileTheTickerRuns) {
  using sniffer::testutil::RecordingHandler;
  using sniffer::testutil::ScriptSource;
  // Time moves only through Advance, so the test decides when a tick is due.
  rt::FakeClock clock;
  // Held here as well as by the source, so the test can still watch the source's state from
  // outside the sniffer.
  auto sh = std::make_shared<ScriptSource::Shared>();
  auto log = std::make_shared<RecordingHandler::Log>();
  // The only lasting strong reference to the sniffer, so the reset further down really frees it.
  auto owned = std::make_shared<sniffer::TcpConnectionSniffer>(
      std::make_unique<ScriptSource>(sh), "dev0",
      std::vector<sniffer::Endpoint>{{{10, 0, 0, 2}, 6379}},
      [log] { return std::make_unique<RecordingHandler>(log); }, clock);

  auto ticker = core::polytick::New(1s, 1s, clock);
  auto sub = ticker->Subscribe("SamplePacketStats-dev0");
  auto& ticks = sub->C();  // started now: no tick is missed before the task runs
  core::telemetry::SampleChannel stats(16);
  queryagent::PacketStatsSettings ps;
  // Atomic because the task's thread writes it while the loop below reads it.
  std::atomic<bool> returned{false};
  // Passing owned makes only a weak reference for the reader; a strong one would keep the sniffer
  // alive and defeat the test. The other variables are captured by reference, so they are declared
  // before the thread and outlive it.
  std::jthread task([&, src = PacketStatsSourceFor(owned)] {
    queryagent::SamplePacketStats("dev0", src, ticks, stats, ps);
    returned = true;
  });
  // Takes a raw pointer, so this thread must be joined before owned is reset.
  std::jthread capture([s = owned.get()] { s->Run(10); });
  ScriptSource::AwaitRunning(*sh);

  // Waits until something sleeps on the fake clock, so that the step forward has a waiter to wake.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1s);
  // Shows that the reader works while the sniffer lives; otherwise the missing sample at the end
  // would prove nothing.
  ASSERT_TRUE(stats.Recv().has_value()) << "a sample while the capture runs";

  // The order matters: stopping the sniffers lets Run return, the join waits for that, and only
  // then may the sniffer be freed.
  sniffer::nukeAllSniffers();
  capture.join();
  owned.reset();
  // A few ticks of the task's own subscription after the sniffer is gone; the first ends it.
  for (int i = 0; i < 20 && !returned; i++) {
    // The limit of 100 ms keeps a round from hanging when nothing waits on the clock. Twenty
    // rounds take about two seconds at worst.
    if (!clock.AwaitWaiters(1, 100ms)) continue;
    clock.Advance(1s);
    // A real pause, because the task needs processor time to take the tick, find the capture ended
    // and set returned.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(returned) << "the task kept ticking after its sniffer was freed";
  // Stopped before the join, so that a task still waiting for ticks can end and a failed check
  // above does not turn into a hang.
  ticker->Stop();
  task.join();
  core::telemetry::Sample extra;
  // Read after the join, when the task can no longer send. The one sample from the running capture
  // has been taken already, so anything found here was sent later.
  EXPECT_NE(stats.TryRecv(extra), rt::RecvStatus::kOk) << "no sample after the capture ended";
}

}  // namespace
}  // namespace zr::snifferagent
