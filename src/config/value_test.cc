/*
 * Exercises the option values by setting them from text and reading them back. One table covers
 * the plain kinds through the Value interface, and separate tests cover narrow integers and enums,
 * choices, lists and presets. Refusals are checked twice over: for the error text, and for the
 * value staying as it was.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rt/panic.h"

namespace zr::config {
namespace {

// The starting values matter: rows that expect an error name them as the text still shown
// afterwards, such as "7" for the integers and "1.5" for the float.
struct Vars {
  bool b = false;
  int64_t i = 7;
  uint64_t u = 7;
  double f = 1.5;
  std::string s = "x";
  std::chrono::nanoseconds d{0};
};

// Each case sets one kind from a text and checks the text form afterwards, or the error and
// that the value stayed as it was.
TEST(OptionValueTest, SetFromTextAndShow) {
  struct Case {
    const char* kind;
    const char* in;
    const char* want;  // text form after Set; before-value when an error is expected
    const char* err;   // nullptr: accepted
  };
  // Neighbouring rows pin the limits: 9223372036854775807 is accepted as an int and the next
  // number is out of range. "08" and "0x" are parse errors since their digits do not suit the
  // base.
  const Case cases[] = {
      {"bool", "1", "true", nullptr},
      {"bool", "T", "true", nullptr},
      {"bool", "True", "true", nullptr},
      {"bool", "F", "false", nullptr},
      {"bool", "yes", "false", "parse error"},
      {"bool", "tRUE", "false", "parse error"},
      {"int", "-42", "-42", nullptr},
      {"int", "+42", "42", nullptr},
      {"int", "0x1F", "31", nullptr},
      {"int", "010", "8", nullptr},
      {"int", "0", "0", nullptr},
      {"int", "9223372036854775807", "9223372036854775807", nullptr},
      {"int", "-9223372036854775808", "-9223372036854775808", nullptr},
      {"int", "9223372036854775808", "7", "value out of range"},
      {"int", "99999999999999999999999", "7", "value out of range"},
      {"int", "08", "7", "parse error"},
      {"int", "1e3", "7", "parse error"},
      {"int", "", "7", "parse error"},
      {"int", "0x", "7", "parse error"},
      {"int", " 1", "7", "parse error"},
      {"uint", "18446744073709551615", "18446744073709551615", nullptr},
      {"uint", "18446744073709551616", "7", "value out of range"},
      {"uint", "-1", "7", "parse error"},
      {"uint", "+1", "7", "parse error"},
      {"float", "0.5", "0.5", nullptr},
      {"float", "1000000", "1e+06", nullptr},
      {"float", "999999", "999999", nullptr},
      {"float", "0.00001", "1e-05", nullptr},
      {"float", "0.0001", "0.0001", nullptr},
      {"float", "2.5E2", "250", nullptr},
      {"float", ".5", "0.5", nullptr},
      {"float", "1e400", "1.5", "value out of range"},
      {"float", "inf", "1.5", "parse error"},
      {"float", "1.2.3", "1.5", "parse error"},
      {"float", "", "1.5", "parse error"},
      {"string", "", "", nullptr},
      {"string", " a b ", " a b ", nullptr},
      {"duration", "5s", "5s", nullptr},
      {"duration", "90s", "1m30s", nullptr},
      {"duration", "1h30m", "1h30m0s", nullptr},
      {"duration", "300ms", "300ms", nullptr},
      {"duration", "0", "0s", nullptr},
      {"duration", "5", "0s", "parse error"},
      {"duration", "5x", "0s", "parse error"},
  };
  for (const auto& c : cases) {
    // Fresh variables for each row, so an accepted text cannot leak into the next row's unchanged
    // check.
    Vars v;
    std::unique_ptr<Value> val;
    std::string kind = c.kind;
    if (kind == "bool") val = std::make_unique<BoolValue>(&v.b);
    if (kind == "int") val = std::make_unique<IntValue>(&v.i);
    if (kind == "uint") val = std::make_unique<UintValue>(&v.u);
    if (kind == "float") val = std::make_unique<FloatValue>(&v.f);
    if (kind == "string") val = std::make_unique<StringValue>(&v.s);
    if (kind == "duration") val = std::make_unique<DurationValue>(&v.d);
    // Stops on a kind that none of the lines above knows, before the null pointer is used.
    ASSERT_TRUE(val) << kind;
    Status s = val->Set(c.in);
    SCOPED_TRACE(kind + " " + c.in);
    if (c.err) {
      // Must be an ASSERT, as the next line reads the error, which exists only after a refusal.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    // Runs for both outcomes: the new value after success, the starting value after an error.
    EXPECT_EQ(val->String(), c.want);
  }
}

TEST(OptionValueTest, NarrowIntegersAndEnumsRefuseWhatDoesNotFit) {
  int32_t n = 5;
  IntegralValue<int32_t> v(&n);
  EXPECT_TRUE(v.Set("-2147483648"));
  EXPECT_EQ(n, INT32_MIN);
  // This fits in 64 bits, so IntValue accepts it and the narrower check in IntegralValue does the
  // refusing.
  auto s = v.Set("2147483648");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "value out of range");
  EXPECT_EQ(n, INT32_MIN);

  // The underlying type is unsigned, so the enum goes through UintValue with a limit of 255.
  enum class Mode : uint8_t { kA = 1 };
  Mode m = Mode::kA;
  IntegralValue<Mode> mv(&m);
  EXPECT_EQ(mv.String(), "1");
  EXPECT_FALSE(mv.Set("256"));
  // Accepted although no enumerator has the value 3: only the width is checked.
  EXPECT_TRUE(mv.Set("3"));
  EXPECT_EQ(static_cast<int>(m), 3);
}

TEST(StringChooseTest, ChoicesAndMaps) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  auto s = c.Set("TRUE");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "value not allowed");
  EXPECT_EQ(c.String(), "auto");
  EXPECT_TRUE(c.Set("true"));
  EXPECT_EQ(c.String(), "true");
  // NewStringChoose maps each text to 0, so the integer does not tell the choices apart; the table
  // below gives them different ones.
  EXPECT_EQ(c.Int(), 0);

  StringChoose m =
      NewStringChooseMap({{"default", 1}, {"hexterminator", 2}, {"cmdonly", 4}}, "default");
  EXPECT_EQ(m.Int(), 1);
  EXPECT_TRUE(m.Set("cmdonly"));
  EXPECT_EQ(m.Int(), 4);

  try {
    (void)NewStringChooseMap({{"a", 1}}, "b");
    // Reached only if the call above returns normally.
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "Invalid StringChoose map default option [b]");
  }
}

TEST(StringSliceTest, CutsAtCommasAndRefusesEmptyLists) {
  StringSlice s({"temp_", "tmp_"});
  EXPECT_EQ(s.String(), "temp_,tmp_");
  EXPECT_TRUE(s.Set("a,,b,"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  // None of these yields an item, so each is refused and the list from the earlier Set must
  // survive.
  for (const char* bad : {"", ",", ",,"}) {
    auto st = s.Set(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "empty list");
    EXPECT_EQ(s.String(), "a,b");
  }
  // Blanks are not trimmed, so they stay in the items.
  EXPECT_TRUE(s.Set(" x , y"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{" x ", " y"}));
}

TEST(OptionBundleTest, PresetsExpandToSettings) {
  Bundle b({{"fast", {"max-conn=10", "dry-run"}}});
  // Nothing is selected until the first successful Set, so there are no settings yet.
  EXPECT_TRUE(b.Get().empty());
  auto s = b.Set("slow");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid bundle value slow");
  EXPECT_TRUE(b.Set("fast"));
  EXPECT_EQ(b.String(), "fast");
  // "max-conn=10" is split at the "=", while "dry-run" has none and gets "true".
  EXPECT_EQ(b.Get(), (std::map<std::string, std::string>{{"dry-run", "true"}, {"max-conn", "10"}}));
}

}  // namespace
}  // namespace zr::config
