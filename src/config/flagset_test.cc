/*
 * Checks the option set by registering three options of different types on local variables, then
 * parsing or setting them and reading back both the variables and the set's own records. The
 * syntax rules are a table of argument lists with expected values, leftovers or error text; the
 * other tests cover setting by name, marks, visiting order and duplicate registration. Each table
 * row gets a fresh FlagSet and fresh targets, so no value or mark leaks into the next row.
 */
#include "config/flagset.h"

#include <gtest/gtest.h>

#include "rt/panic.h"

namespace zr::config {
namespace {

// Targets the registered values write to. An Opts must outlive its use through the set, because
// the value objects hold pointers to these fields.
struct Opts {
  bool verbose = false;
  int64_t n = 0;
  std::string name = "def";
};

// Registers in the order verbose, n, name, which is not alphabetical, so the visiting test can
// tell name order from registration order.
void Register(FlagSet& fs, Opts& o) {
  fs.Var(std::make_shared<BoolValue>(&o.verbose), "verbose", "");
  fs.Var(std::make_shared<IntValue>(&o.n), "n", "");
  fs.Var(std::make_shared<StringValue>(&o.name), "name", "");
}

// The command-line syntax: forms that set options, the three places parsing stops, and every
// error text.
TEST(FlagSetTest, CommandLineSyntaxStopRulesAndErrors) {
  // When err is set, the loop compares the message alone; the value and rest columns of such a row
  // are not checked.
  struct Case {
    std::vector<std::string> args;
    const char* err;  // nullptr: parses
    bool verbose;
    int64_t n;
    const char* name;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-n=3", "--name", "x", "-verbose"}, nullptr, true, 3, "x", {}},
      {{"--n", "4", "-name=a=b"}, nullptr, false, 4, "a=b", {}},
      {{"-name="}, nullptr, false, 0, "", {}},
      {{"-n", "1", "-n", "2"}, nullptr, false, 2, "def", {}},
      {{"-verbose=false", "-n", "-5"}, nullptr, false, -5, "def", {}},
      {{"-name", "-n"}, nullptr, false, 0, "-n", {}},
      // A boolean takes no separate value: "false" is the first non-option.
      {{"-verbose", "false", "-n=1"}, nullptr, true, 0, "def", {"false", "-n=1"}},
      {{"-n=1", "-", "-n=2"}, nullptr, false, 1, "def", {"-", "-n=2"}},
      {{"-n=1", "--", "-n=2"}, nullptr, false, 1, "def", {"-n=2"}},
      {{"file", "-n=2"}, nullptr, false, 0, "def", {"file", "-n=2"}},
      {{"-nope"}, "flag provided but not defined: -nope", false, 0, "def", {}},
      {{"--help"}, "flag provided but not defined: -help", false, 0, "def", {}},
      {{"-n"}, "flag needs an argument: -n", false, 0, "def", {}},
      // The value after a bad name is never shown: it may be a secret.
      {{"---n=1"}, "bad flag syntax: ---n=<sensitive>", false, 0, "def", {}},
      {{"---api-token=s3cret"}, "bad flag syntax: ---api-token=<sensitive>", false, 0, "def", {}},
      {{"-=1"}, "bad flag syntax: -=<sensitive>", false, 0, "def", {}},
      {{"--=x"}, "bad flag syntax: --=<sensitive>", false, 0, "def", {}},
      {{"---n"}, "bad flag syntax: ---n", false, 0, "def", {}},
      {{"-n=x1"}, "invalid value \"x1\" for flag -n: parse error", false, 0, "def", {}},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range",
       false,
       0,
       "def",
       {}},
      {{"-verbose=yes"},
       "invalid boolean value \"yes\" for -verbose: parse error",
       false,
       0,
       "def",
       {}},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error", false, 0, "def", {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Adds the argument list to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(joined);
    Opts o;
    FlagSet fs("t");
    Register(fs, o);
    Status s = fs.Parse(c.args);
    if (c.err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      // Skips the value checks: an error can come after earlier options of the same list have
      // already taken effect.
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(o.n, c.n);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, SetByNameMarksAndVisitsInNameOrder) {
  Opts o;
  FlagSet fs("t");
  Register(fs, o);
  auto s = fs.Set("missing", "1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no such flag -missing");
  EXPECT_TRUE(s.error().Is(ErrorKind::kUnknownName));
  // A known name with a bad text returns the value's own error, without the option name that the
  // command-line parser adds, and leaves the option unmarked.
  s = fs.Set("n", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "parse error");
  EXPECT_FALSE(s.error().Is(ErrorKind::kUnknownName));
  EXPECT_FALSE(fs.IsSet("n"));
  EXPECT_TRUE(fs.Set("n", "9"));
  EXPECT_TRUE(fs.IsSet("n"));
  // The default is the text captured at registration, so it is still "0" after n became 9.
  EXPECT_EQ(fs.Lookup("n")->def_value, "0");

  std::vector<std::string> all, set;
  fs.VisitAll([&](const Flag& f) { all.push_back(f.name); });
  fs.Visit([&](const Flag& f) { set.push_back(f.name); });
  EXPECT_EQ(all, (std::vector<std::string>{"n", "name", "verbose"}));
  // Only n was set successfully; the failed attempts on "missing" and on n left no extra entry.
  EXPECT_EQ(set, (std::vector<std::string>{"n"}));
}

TEST(FlagSetTest, DuplicateNameIsAProgrammingError) {
  Opts o;
  FlagSet fs("t");
  Register(fs, o);
  // The same name is refused even though the new value has the same type and target as the first.
  EXPECT_THROW(fs.Var(std::make_shared<IntValue>(&o.n), "n", ""), rt::Panic);
}

}  // namespace
}  // namespace zr::config
