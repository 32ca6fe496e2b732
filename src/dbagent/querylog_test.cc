/*
 * Checks the query log against real files: the row format, buffering, appending, file mode,
 * refusal of symbolic links and the handling of failed writes. The QueryLogTest fixture sets the
 * zone to UTC and gives each test its own directory, since row times are written in the local
 * zone. The TimeText and AppendCsvField tests need no file and walk through tables of inputs and
 * expected texts.
 */
#include "dbagent/querylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "log/log.h"
#include "queryagent/testing/event.h"
#include "rt/testing/subprocess.h"
#include "rt/testing/tempdir.h"

namespace zr::dbagent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-12-18 05:31:42 UTC
const std::chrono::system_clock::time_point kAt{seconds(1797571902)};

// Adds a time that a test can choose to the shared test event, so that the rows come out the same
// on every run.
struct Event : queryagent::testing::TestEvent {
  std::chrono::system_clock::time_point at;
  std::chrono::system_clock::time_point Timestamp() const override { return at; }
};

Event Ev(std::chrono::system_clock::time_point at, uint64_t id, std::string digest,
         std::string text) {
  Event e;
  e.at = at;
  e.query_id = id;
  e.digest = std::move(digest);
  e.text = std::move(text);
  return e;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects log lines in memory; whoever reads lines takes mu as well, as Write does.
class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class QueryLogTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so TZ is already UTC when tzset reads it.
  QueryLogTest() { tzset(); }
  ~QueryLogTest() override {
    // Members are destroyed after the destructor body, so TZ must be given back here by hand for
    // tzset to see the restored value.
    tz_.reset();
    tzset();
  }

  std::unique_ptr<rt::testing::ScopedEnv> tz_ =
      std::make_unique<rt::testing::ScopedEnv>("TZ", "UTC");
  rt::testing::ScopedTempDir tmp_{"querylog_test."};
  std::string dir_ = tmp_.str();
  std::string path_ = dir_ + "/queries.csv";
};

// testdata/querylog.csv is written by hand from the row rules, not by this code.
TEST_F(QueryLogTest, RowsMatchTheGoldenFile) {
  // A buffer of 1 MiB is far larger than these rows, so nothing reaches the file before Flush.
  auto ql = OpenQueryLog(path_, 1 << 20);
  ASSERT_TRUE(ql) << ql.error().Text();
  // The rows cover no fraction, ".5", nine digits and ".000001", the largest 64-bit id, and fields
  // quoted for a comma, quotes, a leading blank, a line feed and a carriage return.
  Event rows[] = {
      Ev(kAt, 1, "GET ?", "GET k"),
      Ev(kAt + nanoseconds(500000000), 18446744073709551615u, "SET ? ?", "SET k \"a,b\""),
      Ev(kAt + nanoseconds(123456789), 3, "AUTH ?", "AUTH ?"),
      Ev(kAt + nanoseconds(1000), 4, " EVAL ? ?", "EVAL \"return 1\nx\" 0"),
      Ev(kAt + seconds(1), 5, "SET ? ?", "SET k a\rb"),
  };
  for (const auto& e : rows) (*ql)->LogQuery(e);
  EXPECT_EQ(Slurp(path_), "");  // buffered until a flush
  (*ql)->Flush();
  EXPECT_EQ(Slurp(path_), Slurp("testdata/querylog.csv"));

  // Closing flushes too, and a second open appends.
  (*ql)->LogQuery(rows[0]);
  ql->reset();
  auto again = OpenQueryLog(path_, 0);
  ASSERT_TRUE(again);
  (*again)->LogQuery(rows[0]);  // no buffer: written at once
  std::string want = Slurp("testdata/querylog.csv");
  // The first row ends at the first line feed, as none of its fields contains one; it is expected
  // twice more, once from closing and once from the second open.
  std::string first = want.substr(0, want.find('\n') + 1);
  EXPECT_EQ(Slurp(path_), want + first + first);

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(QueryLogTest, RefusesASymbolicLink) {
  std::string target = dir_ + "/target";
  // The target does not exist, so an open that followed the link would create it.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  auto ql = OpenQueryLog(path_, 4096);
  ASSERT_FALSE(ql);
  EXPECT_THAT(ql.error().Text(), HasSubstr("open " + path_));
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing created through the link
}

TEST_F(QueryLogTest, WriteErrorsAreLoggedAndNotFatal) {
  auto lines = std::make_shared<Lines>();
  log::UseSink(lines);
  log::SetLevel(log::DEBUG);
  // On Linux /dev/full can be opened, but each write to it fails with ENOSPC. Size 0 makes every
  // LogQuery write at once.
  auto ql = OpenQueryLog("/dev/full", 0);
  ASSERT_TRUE(ql);
  (*ql)->LogQuery(Ev(kAt, 1, "GET ?", "GET k"));
  (*ql)->LogQuery(Ev(kAt, 2, "GET ?", "GET k"));
  // Closing adds no third message, because the failed rows were dropped and the buffer is empty.
  ql->reset();
  log::SetLevel(log::INFO);
  log::UseSink(nullptr);
  std::lock_guard g(lines->mu);
  EXPECT_THAT(lines->lines,
              ElementsAre(HasSubstr("Couldn't log query write: No space left on device"),
                          HasSubstr("Couldn't log query write: No space left on device")));
}

TEST(TimeTextTest, DefaultTimeForm) {
  struct Case {
    const char* tz;
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {"UTC", nanoseconds(0), "2026-12-18 05:31:42 +0000 UTC"},
      {"UTC", nanoseconds(120000000), "2026-12-18 05:31:42.12 +0000 UTC"},
      {"UTC", nanoseconds(1), "2026-12-18 05:31:42.000000001 +0000 UTC"},
      {"IST-5:30", nanoseconds(0), "2026-12-18 11:01:42 +0530 IST"},
      {"PST8", nanoseconds(0), "2026-12-17 21:31:42 -0800 PST"},
  };
  for (const Case& c : cases) {
    rt::testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(TimeText(kAt + c.frac), c.want) << c.tz;
  }
  // The last ScopedEnv is gone by now, so the C library has to read TZ again.
  tzset();
}

TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET k", "GET k"},     {"", ""},
      {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},   {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""}, {"trail ", "trail "},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvField(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zr::dbagent
