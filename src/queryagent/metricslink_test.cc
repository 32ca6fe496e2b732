/*
 * Checks the sample's wire form and the running link. The stream tests compare encoded bytes with
 * a fixed dump, let a Go program read them, and decode them again with the agent's own reader. The
 * link tests run ConnectToMetrics in a thread against a fake agent on a real socket, then follow
 * its progress through received records and the process-wide check-in statuses. Since those
 * threads run freely, the tests wait for a state before taking a step that depends on it.
 */
#include "queryagent/metricslink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "checkin/testing/fakes.h"
#include "common/link/testing/fake_agent.h"
#include "rt/testing/tempdir.h"

namespace zr::queryagent {
namespace {

namespace fs = std::filesystem;
namespace gob = common::gob;
using namespace std::chrono_literals;
using common::link::MetricAgentData;
using common::link::testing::FakeMetricsAgent;

// Two lower-case digits per byte with single spaces between, the layout of the expected dump, so n
// bytes give 3n - 1 characters.
std::string HexOf(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned matters here: with a signed char, a byte such as 0xfe could be negative and the shift
  // would index before the digit table.
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Go's own reader of the stream: one line per sample.
std::string GoReads(const std::string& stream) {
  const rt::testing::ScopedTempDir dir("zr-samples-");
  const auto in = dir / "samples_in", err = dir / "samples_err";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command below opens it.
  std::ofstream(in, std::ios::binary) << stream;
  // Error output goes to its own file, so it cannot mix with the decoded lines and can be checked
  // separately.
  const std::string cmd =
      std::string(ZR_STREAM_ORACLE) + " decode-samples < " + in.string() + " 2> " + err.string();
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Covers two failures at once: a command that could not be started counts as -1, and a reader
  // that exits with an error gives a non-zero status.
  EXPECT_EQ(f ? ::pclose(f) : -1, 0);
  std::stringstream es;
  // With an empty error file this insertion sets the stream's failbit, but str() still returns an
  // empty string, which is what the check expects.
  es << std::ifstream(err).rdbuf();
  EXPECT_EQ(es.str(), "");
  return out;
}

// A sample as the selection makes it from a Redis event.
api_client::QuerySample RedisSample(std::string text = "GET user:1") {
  api_client::QuerySample s;
  // Go prints this in decimal, as 2030347517554293901 in the expected lines.
  s.query = 0x1c2d3e4f5a6b7c8dULL;
  s.origin = "127.0.0.1:50412";
  s.host = 4242;
  s.ts = 1700000000;
  // The expected lines show the latency as its 64 bits, 3f20624dd2f1a9fc, so the comparison is
  // exact and free of decimal rounding.
  s.latency = 0.000125;
  s.text = std::move(text);
  return s;
}

// Descriptions of QuerySample and the types of its fields, then the value.
const char kRedisSampleStream[] =
    "fe 01 0d ff 81 03 01 01 0b 51 75 65 72 79 53 61 6d 70 6c 65 01 ff 82 00 01 12 01 05 51 75 "
    "65 72 79 01 06 00 01 08 44 61 74 61 62 61 73 65 01 0c 00 01 04 55 73 65 72 01 0c 00 01 06 "
    "4f 72 69 67 69 6e 01 0c 00 01 0f 41 70 70 6c 69 63 61 74 69 6f 6e 4e 61 6d 65 01 0c 00 01 "
    "04 48 6f 73 74 01 06 00 01 02 54 73 01 06 00 01 07 4c 61 74 65 6e 63 79 01 08 00 01 04 54 "
    "65 78 74 01 0a 00 01 09 54 72 75 6e 63 61 74 65 64 01 02 00 01 0b 53 61 6d 70 6c 65 45 72 "
    "72 6f 72 01 0c 00 01 0e 53 61 6d 70 6c 65 57 61 72 6e 69 6e 67 73 01 06 00 01 04 50 6c 61 "
    "6e 01 10 00 01 0b 46 61 69 6c 65 64 52 75 6c 65 73 01 ff 86 00 01 0c 45 78 70 6c 61 69 6e "
    "45 72 72 6f 72 01 ff 88 00 01 0c 43 6f 6e 6e 65 63 74 69 6f 6e 49 64 01 0c 00 01 08 49 6e "
    "74 65 72 6e 61 6c 01 ff 8a 00 01 0f 54 65 78 74 45 6d 70 74 79 52 65 61 73 6f 6e 01 0c 00 "
    "00 00 1c ff 85 02 01 01 0d 5b 5d 2a 52 75 6c 65 52 65 73 75 6c 74 01 ff 86 00 01 ff 84 00 "
    "00 2b ff 83 03 01 01 0a 52 75 6c 65 52 65 73 75 6c 74 01 ff 84 00 01 02 01 02 49 64 01 0c "
    "00 01 07 4d 65 73 73 61 67 65 01 0c 00 00 00 3b ff 87 03 01 01 0c 45 78 70 6c 61 69 6e 45 "
    "72 72 6f 72 01 ff 88 00 01 03 01 04 43 6f 64 65 01 04 00 01 07 43 6f 64 65 53 74 72 01 0c "
    "00 01 07 4d 65 73 73 61 67 65 01 0c 00 00 00 22 ff 89 04 01 01 12 6d 61 70 5b 73 74 72 69 "
    "6e 67 5d 5b 5d 75 69 6e 74 38 01 ff 8a 00 01 0c 01 0a 00 00 3e ff 82 01 f8 1c 2d 3e 4f 5a "
    "6b 7c 8d 03 0f 31 32 37 2e 30 2e 30 2e 31 3a 35 30 34 31 32 02 fe 10 92 01 fc 65 53 f1 00 "
    "01 f8 fc a9 f1 d2 4d 62 20 3f 01 0a 47 45 54 20 75 73 65 72 3a 31 00";

const char kRedisSampleLine[] =
    "Query=2030347517554293901 Database=\"\" User=\"\" Origin=\"127.0.0.1:50412\" "
    "ApplicationName=\"\" Host=4242 Ts=1700000000 Latency=3f20624dd2f1a9fc Text=\"GET user:1\" "
    "Truncated=false SampleError=\"\" SampleWarnings=0 Plan=<nil> FailedRules=[] ExplainError=nil "
    "ConnectionId=\"\" Internal=nil TextEmptyReason=\"\"";

TEST(QuerySampleStream, RedisSampleBytes) {
  gob::Encoder enc([](std::string_view) { return Ok(); });
  // The first encode of a type on an encoder puts the descriptions ahead of the value, so this
  // string holds both.
  const std::string first = enc.EncodeToString(QuerySampleRecord(), ToValue(RedisSample()));
  EXPECT_EQ(HexOf(first), kRedisSampleStream);
  // Only the fields a Redis sample fills are in the value: Query, Origin, Host, Ts, Latency,
  // Text (field deltas 1, 3, 2, 1, 1, 1).
  const std::string again = enc.EncodeToString(QuerySampleRecord(), ToValue(RedisSample()));
  // The second encode must equal the tail of the first, which shows that the descriptions are not
  // repeated. Both lengths have the form 3n - 1, so their difference is a multiple of 3 and the
  // cut falls at the start of a byte.
  EXPECT_EQ(HexOf(first).substr(HexOf(first).size() - HexOf(again).size()), HexOf(again));
}

// What the agent writes, Go reads into its own record of the same field names and types.
TEST(QuerySampleStream, GoReadsEveryField) {
  ASSERT_NE(std::string(ZR_STREAM_ORACLE), "") << "go is needed (golang-go, scripts/packages.txt)";
  // The length is passed because the text holds a zero byte, at which a plain C string would end:
  // nine characters up to the last space, then two raw bytes.
  api_client::QuerySample full = RedisSample(std::string("HSET k f \x00\xff", 11));
  full.database = "db0";
  full.user = "app";
  full.application_name = "worker";
  full.truncated = true;
  full.sample_error = "ERR wrong type";
  full.sample_warnings = 3;
  full.plan = "a plan";
  // The empty message in r1 checks that an empty field inside a list item does not shift or drop
  // the items after it.
  full.failed_rules = {
      std::make_shared<api_client::RuleResult>(api_client::RuleResult{"r1", ""}),
      std::make_shared<api_client::RuleResult>(api_client::RuleResult{"r2", "why"})};
  full.explain_error =
      std::make_shared<api_client::ExplainError>(api_client::ExplainError{-5, "E5", "no plan"});
  full.connection_id = "42";
  // An empty value under k2 must survive as an entry, unlike an empty map, which ToValue leaves
  // out altogether.
  full.internal = {{"k1", std::string("\x01\x02", 2)}, {"k2", ""}};
  full.text_empty_reason = "";
  // Empty text reaches Go as nil, so text_empty_reason is what tells the reader why there is none.
  api_client::QuerySample empty_text = RedisSample("");
  empty_text.text_empty_reason = "too long";

  // One encoder writes all three samples, so the descriptions stand only before the first and Go
  // has to read the result as a single stream.
  gob::Encoder enc([](std::string_view) { return Ok(); });
  std::string stream;
  for (const auto& s : {RedisSample(), full, empty_text}) {
    stream += enc.EncodeToString(QuerySampleRecord(), ToValue(s));
  }
  const std::string lines = GoReads(stream);
  EXPECT_EQ(lines,
            std::string(kRedisSampleLine) + "\n" +
                "Query=2030347517554293901 Database=\"db0\" User=\"app\" "
                "Origin=\"127.0.0.1:50412\" ApplicationName=\"worker\" Host=4242 Ts=1700000000 "
                "Latency=3f20624dd2f1a9fc Text=\"HSET k f \\x00\\xff\" Truncated=true "
                "SampleError=\"ERR wrong type\" SampleWarnings=3 Plan=\"a plan\" "
                "FailedRules=[\"r1\"/\"\" \"r2\"/\"why\"] ExplainError=-5/\"E5\"/\"no plan\" "
                "ConnectionId=\"42\" Internal={\"k1\":\"\\x01\\x02\",\"k2\":\"\"} "
                "TextEmptyReason=\"\"\n" +
                "Query=2030347517554293901 Database=\"\" User=\"\" Origin=\"127.0.0.1:50412\" "
                "ApplicationName=\"\" Host=4242 Ts=1700000000 Latency=3f20624dd2f1a9fc Text=nil "
                "Truncated=false SampleError=\"\" SampleWarnings=0 Plan=<nil> FailedRules=[] "
                "ExplainError=nil ConnectionId=\"\" Internal=nil TextEmptyReason=\"too long\"\n");
  // And the agent's own reader gives the same record back.
  gob::Decoder dec([&, pos = size_t(0)](char* p, size_t n) mutable -> Result<size_t> {
    // Hands out at most what is left. The position lives in the mutable lambda, so each call
    // continues where the one before stopped.
    size_t k = std::min(n, stream.size() - pos);
    std::memcpy(p, stream.data() + pos, k);
    pos += k;
    return k;
  });
  // Reads past the plain sample to reach the full one, and takes in the descriptions that the
  // second record depends on.
  ASSERT_TRUE(dec.Decode(QuerySampleRecord()));
  auto back = dec.Decode(QuerySampleRecord());
  ASSERT_TRUE(back);
  auto got = QuerySampleFrom(*back);
  EXPECT_EQ(got.text, full.text);
  EXPECT_EQ(got.plan, full.plan);
  // Must be an ASSERT, as the next line indexes the list.
  ASSERT_EQ(got.failed_rules.size(), 2u);
  EXPECT_EQ(got.failed_rules[1]->message, "why");
  ASSERT_TRUE(got.explain_error);
  EXPECT_EQ(got.explain_error->code, -5);
  EXPECT_EQ(got.internal, full.internal);
}

TEST(MetricsSocketPath, JoinedAndCleaned) {
  EXPECT_EQ(MetricsSocketPath("/var/run/brindlemoor", "bm-redis-metrics", 42),
            "/var/run/brindlemoor/bm-redis-metrics_42/ipc");
  // The doubled slash, the dot and the trailing slash all vanish, so different spellings of one
  // run directory give the same socket path.
  EXPECT_EQ(MetricsSocketPath("/run//x/./", "m", 7), "/run/x/m_7/ipc");
}

// The link with a fake metrics agent at the socket under a run directory.
class MetricsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_dir_ = tmp_ / "run";  // made by the link or the fake agent
    env_.metrics_agent_name = "bm-test-metrics";
    // Short, so that several redials fit easily within the 5 s limits of the waits.
    env_.link.retry_delay = 10ms;
    // Keeps the link's body in a thread that TearDown can join. The vector is filled from the link
    // thread, so it should be read only after Ended() has joined that one.
    env_.runner = [this](std::function<void()> f) { threads_.emplace_back(std::move(f)); };
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
  }
  // The name and host id 7 must match env_ and the id passed in Start, or the fake agent listens
  // where the link never dials.
  std::string Socket() const { return MetricsSocketPath(run_dir_.string(), "bm-test-metrics", 7); }

  // Runs ConnectToMetrics in a task of its own.
  void Start(std::shared_ptr<SampleQueue> samples, std::shared_ptr<MetricStateQueue> state) {
    // The queues are copied into the thread, but quit_, exit_ and env_ are reached through the
    // fixture. A test that calls Start must therefore see Ended() return true before it finishes;
    // destroying a joinable std::thread terminates the process.
    link_ = std::thread(
        [=, this] { ConnectToMetrics(samples, quit_, run_dir_.string(), 7, state, exit_, env_); });
  }
  // Waits for the link's completion signal.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    bool b;
    bool ok = quit_->RecvFor(b, limit) == rt::RecvStatus::kOk;
    // Joined only after the signal, when ConnectToMetrics has nothing left but to return; joining
    // a link still running would hang the test instead of failing it.
    if (ok) link_.join();
    return ok;
  }

  rt::testing::ScopedTempDir tmp_{"mlink_"};  // removed after TearDown joins the threads
  fs::path run_dir_;
  MetricsLinkEnv env_;
  std::vector<std::thread> threads_;
  std::thread link_;
  // Room for one value lets ConnectToMetrics leave its signal and return even if the test is not
  // waiting yet.
  std::shared_ptr<rt::Channel<bool>> quit_ = std::make_shared<rt::Channel<bool>>(1);
  LinkExitRequest exit_;
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  // A steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so it runs at least once.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Samples reach the metrics agent in order; its records come back, type 0 ignored; after the
// agent drops the connection the link dials again and the next sample is read by a new reader
// (the descriptions went out again); closing the samples queue ends the link.
TEST_F(MetricsLinkTest, SamplesOutRecordsInReconnectAndEnd) {
  FakeMetricsAgent agent(Socket(), QuerySampleRecord());
  auto samples = std::make_shared<SampleQueue>(102);
  auto state = std::make_shared<MetricStateQueue>(8);
  Start(samples, state);
  ASSERT_TRUE(agent.WaitForConnections(1));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(samples->Send(RedisSample("GET k" + std::to_string(i))));
  ASSERT_TRUE(agent.WaitForRecords(3));
  // Polled because forwardSamples sets OK after its write returns, and the agent may already have
  // the record by then.
  ASSERT_TRUE(Eventually([] { return checkin::Default().Get("forwardSamples") == "OK"; }));

  // Sent ahead of the real record, so receiving maxmemory first proves that type 0 was not queued.
  ASSERT_TRUE(agent.Send({0, "ignored", "x"}));
  ASSERT_TRUE(agent.Send({1, "maxmemory", "100"}));
  MetricAgentData d;
  ASSERT_EQ(state->RecvFor(d, 5s), rt::RecvStatus::kOk);
  EXPECT_EQ(d.Type, 1);
  EXPECT_EQ(d.Name, "maxmemory");
  EXPECT_EQ(d.Value, "100");
  EXPECT_EQ(state->TryRecv(d), rt::RecvStatus::kEmpty);
  // No wait is needed: the ignored record had already set OK before maxmemory was put on the
  // queue.
  EXPECT_EQ(checkin::Default().Get("collectServerVars"), "OK");

  agent.CloseNewest();
  // The sample is sent only once the new connection is up; on the old one its write could fail and
  // lose it.
  ASSERT_TRUE(agent.WaitForConnections(2));
  ASSERT_TRUE(samples->Send(RedisSample("GET after")));
  ASSERT_TRUE(agent.WaitForRecords(4));
  // The message after << is evaluated only on failure, when the list has a first element.
  EXPECT_TRUE(agent.Errors().empty()) << agent.Errors()[0];
  std::vector<std::string> texts;
  for (const auto& v : agent.Received()) texts.push_back(QuerySampleFrom(v).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"GET k0", "GET k1", "GET k2", "GET after"}));

  // Closing the queue makes forwardSamples return 2, which ends the link instead of redialling.
  samples->Close();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(checkin::Default().Get("connectToMetrics"), "ExitedOK");
}

// Without sampling only the reader runs: the link still connects, and ends on its exit request.
TEST_F(MetricsLinkTest, WithoutSamplesOnlyReads) {
  FakeMetricsAgent agent(Socket(), QuerySampleRecord());
  Start(nullptr, nullptr);
  ASSERT_TRUE(agent.WaitForConnections(1));
  ASSERT_TRUE(agent.Send({2, "role", "master"}));  // read and dropped: no record queue
  // Shows that the record was read to the end although there was no queue to put it on.
  ASSERT_TRUE(Eventually([] { return checkin::Default().Get("collectServerVars") == "OK"; }));
  // The agent can see the connection before ConnectToMetrics has stored the exit request, so its
  // arrival is awaited before use.
  ASSERT_TRUE(Eventually([&] { return exit_.Get() != nullptr; }));
  exit_.Get()->Close();
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(agent.Received().empty());
}

// With no metrics agent the link keeps dialling; an agent that goes away is a read error, and the
// link dials again; the exit request ends it.
TEST_F(MetricsLinkTest, AbsentAgentKeepsDialling) {
  // Installed before the link starts, so that its log lines are captured from the beginning.
  auto logs = checkin::testing::LogCapture::Install();
  auto samples = std::make_shared<SampleQueue>(102);
  Start(samples, nullptr);
  ASSERT_TRUE(Eventually([] { return checkin::Default().Get("connectToMetrics") == "Error"; }));
  {
    // The agent lives only in this block; its destruction at the closing brace is the disconnect
    // being tested.
    FakeMetricsAgent agent(Socket(), QuerySampleRecord());
    ASSERT_TRUE(agent.WaitForConnections(1));
    ASSERT_TRUE(Eventually([] { return checkin::Default().Get("connectToMetrics") == "OK"; }));
  }
  // OK was seen just before, so this Error is a new one, caused by the agent going away.
  ASSERT_TRUE(Eventually([] { return checkin::Default().Get("connectToMetrics") == "Error"; }));
  ASSERT_TRUE(Eventually([&] { return exit_.Get() != nullptr; }));
  exit_.Get()->Close();
  ASSERT_TRUE(Ended());
  // EOF is how the closed socket reaches the decoder in collectServerVars, which logs it and
  // returns 0.
  EXPECT_FALSE(logs->Matching("error reading server vars: EOF").empty());
}

}  // namespace
}  // namespace zr::queryagent
