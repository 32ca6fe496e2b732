/*
 * Runs the agent's start-up, ConfigInit, in-process against made-up command lines and checks how
 * it ends, what it prints and which option values it leaves behind. Startup replaces the
 * registry's output, exit, environment and argument hooks, so a test touches neither the real
 * process nor its environment. An exit or a fatal error is thrown as Ended and caught in Start,
 * which turns it into a value the tests compare.
 */
#include "dbagent/options.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace zr::dbagent {
namespace {

// Carries an exit status and, for a fatal error, its text; a plain exit leaves the text empty.
struct Ended {
  int code;
  std::string text;
};

// The start-up on a fresh registry with `args`; exits become an Ended exception.
struct Startup {
  config::Config cfg;
  Options opts;
  std::string out;

  explicit Startup(std::vector<std::string> args) {
    cfg.Name = "prog";
    cfg.EnvPrefix = "BM";
    // The hook holds this object's address, so a Startup must stay where it was built: a copy
    // would still print into the first one's out.
    cfg.io.out = [this](std::string_view s) { out += s; };
    // Throwing leaves ConfigInit at the point of the exit; a hook that returned would let the
    // start-up run on.
    cfg.io.exit = [](int code) { throw Ended{code, ""}; };
    // With an empty environment, variables set on the machine that runs the test cannot change an
    // option.
    cfg.io.environ = [] { return std::vector<std::string>{}; };
    cfg.io.args = [args] { return args; };
  }
  // The status the start-up ended with, or -1 when it returned.
  Ended Start() {
    try {
      ConfigInit(cfg, opts, [](int code, const std::string& text, const rt::SourceLocation&) {
        throw Ended{code, text};
      });
    } catch (const Ended& e) {
      return e;
    }
    return Ended{-1, ""};
  }
};

TEST(DbagentOptionsTest, RegistersTwentyFiveOptionsNineHidden) {
  Startup r({"--host-id=1"});
  EXPECT_EQ(r.Start().code, -1);
  auto cur = r.cfg.CurrentConfig();
  // The 25 and 9 are the options the test is named for; the 7 and 2 stand for the others the same
  // registry holds.
  EXPECT_EQ(cur.size(), 7u + 25u);
  EXPECT_EQ(r.cfg.Hidden().size(), 2u + 9u);
  EXPECT_EQ(cur["tag-delimiters"].Value, "= ");
  EXPECT_EQ(cur["tag-blacklist"].Value, "uuid");
  EXPECT_EQ(cur["max-avg-digest-rate"].Value, "10");
  EXPECT_EQ(cur["host-id"].Source, "cmdline");
}

// How the start-up ends for each command line: status, fatal text, and what is printed.
TEST(DbagentOptionsTest, StartupEndings) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
    const char* printed;      // must appear in the output
    const char* not_printed;  // must not
  };
  const Case cases[] = {
      {{}, 1, "host-id flag required.", "", nullptr},
      {{"--host-id=0"}, 1, "host-id flag required.", "", nullptr},
      {{"--version"}, 0, "", "prog version", nullptr},
      {{"--host-id=x"}, 1, "invalid value \"x\" for flag -host-id: parse error", "", nullptr},
      {{"--host-id=1", "--tag-delimiters=abc"},
       1,
       "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided",
       "",
       nullptr},
      {{"--help-secret"}, 0, "", "  -disable-caller-metrics", nullptr},
      {{"--help-secret"}, 0, "", "  -dry-run", nullptr},
      {{"--help"}, 0, "", "  -host-id", "dry-run"},
      {{"--help"}, 0, "", "  -log-level=\"4\"", "disable-caller-metrics"},
      {{"--license", "--help-secret"},
       0,
       "",
       "Flag                         Current value",
       "NOTICES"},
      {{"--license"}, 0, "", "NOTICES\n", "Current value"},
  };
  SetNotices("NOTICES");
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Startup r(c.args);
    Ended e = r.Start();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
    // An empty printed is found at position 0, so such rows check nothing about the output here.
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    if (c.not_printed) {
      EXPECT_EQ(r.out.find(c.not_printed), std::string::npos);
    }
  }
}

TEST(DbagentOptionsTest, ShortDelimitersArePaddedAndTheLogLevelIsClamped) {
  // One delimiter is filled up with a blank, so ":" becomes ": ", and level 9 ends as DEBUG.
  Startup r({"--host-id=7", "--tag-delimiters=:", "--log-level=9"});
  ASSERT_EQ(r.Start().code, -1);
  EXPECT_EQ(r.opts.tag_delimiters.String(), ": ");
  EXPECT_EQ(r.opts.host_id, 7u);
  EXPECT_EQ(log::Level(), log::DEBUG);
  EXPECT_TRUE(log::baseLogger().SourcePos());
  // The log level is global to the process and would otherwise stay at DEBUG for later tests.
  log::SetLevel(log::INFO);
}

}  // namespace
}  // namespace zr::dbagent
