/*
 * Checks the levelled logger from outside: an in-memory sink takes the place of the process-wide
 * destination, a test sets the level and calls logging forms, and the captured lines are compared
 * with the expected text. Level, sink and date option belong to the whole process, so the fixture
 * sets them before a test and puts level and date back afterwards. The death tests run the fatal
 * forms in a child process and judge them by exit status and standard error.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zr::log {
namespace {

class Capture : public Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class LogTest : public testing::Test {
 protected:
  // Date and time go off so that tests can compare whole lines.
  void SetUp() override {
    cap = std::make_shared<Capture>();
    UseSink(cap);
    baseLogger().SetDateTime(false);
    SetLevel(INFO);
  }
  // Going back to INFO also turns source positions off again, which SourceLevelAddsFileAndLine
  // relies on too.
  void TearDown() override {
    SetLevel(INFO);
    baseLogger().SetDateTime(true);
  }
  std::shared_ptr<Capture> cap;
};

TEST_F(LogTest, DecorationFollowsConfiguredLevel) {
  std::string pid = std::to_string(getpid());
  Printf("hello %d", 1);
  Warnf("careful");
  // The pid follows the configured level, not the level of the message: the same Warnf shows it at
  // INFO and loses it at WARN.
  SetLevel(WARN);
  Printf("dropped");
  Warnf("careful");
  Debugf("dropped");
  ASSERT_EQ(cap->lines.size(), 3u);
  EXPECT_EQ(cap->lines[0], "[INFO] pid[" + pid + "] hello 1\n");
  EXPECT_EQ(cap->lines[1], "[WARN] pid[" + pid + "] careful\n");
  EXPECT_EQ(cap->lines[2], "[WARN] careful\n");
}

TEST_F(LogTest, PrintForms) {
  // Print puts a space just between two operands that are both non-strings, hence "a1 2b"; Println
  // separates them regardless.
  Print("a", 1, 2, "b");
  Println("a", 1);
  Writef(WARN, "w%d", 3);
  // 99 is above any level that can be configured, so Enabled stops it before a name is looked up.
  Writef(99, "never");
  Writeln(INFO, "x", true);
  ASSERT_EQ(cap->lines.size(), 4u);
  EXPECT_NE(cap->lines[0].find("] a1 2b\n"), std::string::npos);
  EXPECT_NE(cap->lines[1].find("] a 1\n"), std::string::npos);
  EXPECT_NE(cap->lines[2].find("[WARN] pid["), std::string::npos);
  EXPECT_NE(cap->lines[3].find("x true\n"), std::string::npos);
}

TEST_F(LogTest, SourceLevelAddsFileAndLine) {
  SetLevel(SOURCE);
  EXPECT_EQ(Level(), DEBUG);
  EXPECT_TRUE(baseLogger().SourcePos());
  // Names the line right below, so the two must stay adjacent.
  int line = __LINE__ + 1;
  Debugf("where");
  ASSERT_EQ(cap->lines.size(), 1u);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(cap->lines[0].rfind("log_test.cc:" + std::to_string(line) + ": [DEBUG] ", 0), 0u)
      << cap->lines[0];
  SetLevel(INFO);
  EXPECT_FALSE(baseLogger().SourcePos());
}

// Every form names the line that called it, not a line inside the logger.
TEST_F(LogTest, SourceLevelNamesTheCallerOfEveryForm) {
  SetLevel(SOURCE);
  std::vector<int> want;
  // The comma keeps the recorded __LINE__ and the call on one line; wrapping such a statement
  // would break the comparison.
  auto at = [&](int line) { want.push_back(line); };
  const Logger adapter;
  at(__LINE__), Debugf("f%d", 1);
  at(__LINE__), Debugln("ln", 1);
  at(__LINE__), Warn("w", 1);
  at(__LINE__), Warnln("wln");
  at(__LINE__), Print(1, 2);
  at(__LINE__), Println("p");
  at(__LINE__), Printf("pf");
  at(__LINE__), Writef(INFO, "wf");
  at(__LINE__), Writeln(INFO, "wl");
  at(__LINE__), adapter.Println("adapter");
  at(__LINE__), adapter.Warnln("adapter");
  at(__LINE__), adapter.Warnf("adapter %s", "f");
  int panic_line = 0;
  try {
    at(panic_line = __LINE__), Panic("p");
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Location().line(), unsigned(panic_line));
  }
  ASSERT_EQ(cap->lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(cap->lines[i].rfind("log_test.cc:" + std::to_string(want[i]) + ": [", 0), 0u)
        << cap->lines[i];
  }
}

TEST(LogDeathTest, FatalFormsNameTheirCaller) {
  auto named = [](int line) { return "log_test\\.cc:" + std::to_string(line) + ": \\[FATAL\\]"; };
  SetLevel(SOURCE);
  auto fatal = [] { Fatal("x"); };
  // Refers to the lambda just above, where the position is taken, not to the later call.
  const int fatal_line = __LINE__ - 1;
  auto fatalln = [] { Fatalln("x", 1); };
  const int fatalln_line = __LINE__ - 1;
  EXPECT_EXIT(fatal(), testing::ExitedWithCode(1), named(fatal_line));
  EXPECT_EXIT(fatalln(), testing::ExitedWithCode(1), named(fatalln_line));
  SetLevel(INFO);
}

TEST_F(LogTest, LevelClampsAndNames) {
  SetLevel(-3);
  EXPECT_EQ(Level(), DISABLED);
  // 12 clamps to 7, which is SOURCE, and that is stored as DEBUG.
  SetLevel(12);
  EXPECT_EQ(Level(), DEBUG);
  EXPECT_EQ(LevelName(VERBOSE), "VERBOSE");
  EXPECT_THROW(LevelName(8), rt::Panic);
}

TEST_F(LogTest, PanicfWritesFromErrorAndAlwaysThrows) {
  // Panicf writes from ERROR (2) on, so FATAL (1) silences the line but not the throw.
  SetLevel(FATAL);
  try {
    Panicf("gone %d", 1);
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "gone 1");
  }
  EXPECT_TRUE(cap->lines.empty());
  SetLevel(ERROR);
  EXPECT_THROW(Panicf("gone"), rt::Panic);
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0], "[FATAL] gone\n");
}

TEST_F(LogTest, DateTimePrefix) {
  baseLogger().SetDateTime(true);
  Printf("x");
  // "2006/01/02 15:04:05 [INFO] pid[N] x"
  const std::string& l = cap->lines[0];
  // 19 characters of date and time plus a space put the level name at index 20.
  ASSERT_GE(l.size(), 20u);
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) EXPECT_TRUE(isdigit(l[i])) << l;
  EXPECT_EQ(l.substr(4, 1) + l.substr(7, 1) + l.substr(10, 1) + l.substr(13, 1) + l.substr(16, 1) +
                l.substr(19, 1),
            "// :: ");
  EXPECT_EQ(l.substr(20, 11), "[INFO] pid[") << l;
}

TEST(LogDeathTest, FatalExitsOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalf("quiet %d", 1);
      },
      testing::ExitedWithCode(1), "^$");
  // DISABLED was set in the other child alone, so this one still logs at INFO and shows the pid.
  EXPECT_EXIT(Fatalln("loud", 2), testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] loud 2");
}

}  // namespace
}  // namespace zr::log
