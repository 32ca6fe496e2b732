/*
 * Checks the exact text made by the formatter and by the float, duration, quoting and time
 * functions against literal strings. The larger tests walk a table of inputs and wanted texts.
 * Only the time test changes process-wide state, by setting the time zone.
 */
#include "rt/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "rt/result.h"

namespace zr::rt {
namespace {

using namespace std::chrono_literals;

// Reaches the formatter through its FormatTo branch and calls back into AppendF for its fields.
// The sharp flag is tested first, so it wins over plus.
struct Rec {
  std::string name;
  int n;
  void FormatTo(std::string& out, const FmtSpec& s) const {
    if (s.sharp) {
      AppendF(out, "Rec{Name:%q, N:%d}", name, n);
    } else if (s.plus) {
      AppendF(out, "{Name:%s N:%d}", name, n);
    } else {
      AppendF(out, "{%s %d}", name, n);
    }
  }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::optional<int> none;
  // In %05d the sign counts towards the width, so -42 becomes -0042. The smallest int64_t prints
  // correctly because its magnitude is taken in unsigned arithmetic: 0 - 2^63 wraps to 2^63, which
  // int64_t could not hold.
  Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%s|%q|%v|%10s|%-4s|", "a\"b", "a\"b\n", "v", "r", "l"),
       "a\"b|\"a\\\"b\\n\"|v|         r|l   |"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%.2f %f %e %g", 3.14159, 1.5, 123456.0, 0.000012), "3.14 1.500000 1.234560e+05 1.2e-05"},
      {Sprintf("%v %v %v %v %v", 1.0, 0.5, 1e6, 123456.0, 1e21), "1 0.5 1e+06 123456 1e+21"},
      {Sprintf("%v %v", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf NaN"},
      {Sprintf("%v %v", Error("boom"), none), "boom <nil>"},
      {Sprintf("%v|%+v|%#v", Rec{"a", 1}, Rec{"a", 1}, Rec{"a", 1}), "{a 1}|{Name:a N:1}|Rec{Name:\"a\", N:1}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %s", 90s, 1500ms), "1m30s 1.5s"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%.3s|%x", "abcdef", "hi"), "abc|6869"},
      {Sprintf("%c%c", 'h', 0x00e9), "h\xC3\xA9"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%6.2f|%-8.3f|", 3.14159, 2.0), "  3.14|2.000   |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlanksOnlyBetweenNonTexts) {
  // Only the gap between 1 and 2 has a non-text on both sides, so it alone gets a blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(FormatFloat, ShortestAndFixed) {
  // The 'g' rows stand on both sides of the switch to an exponent: 100000 and 0.0001 stay plain,
  // 1000000 and 0.00001 do not.
  struct {
    double v;
    char f;
    int prec;
    const char* want;
  } cases[] = {
      {0.1, 'g', -1, "0.1"},         {100000, 'g', -1, "100000"},   {1000000, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"}, {0.0001, 'g', -1, "0.0001"}, {0.00001, 'g', -1, "1e-05"},
      {-2.5, 'g', -1, "-2.5"},       {0, 'g', -1, "0"},             {8388608, 'f', -1, "8388608"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"}, {2.5, 'f', 0, "2"}, {1e21, 'f', -1, "1000000000000000000000"},
      {123.456, 'e', 2, "1.23e+02"}, {123.456, 'g', 4, "123.5"},   {-0.0, 'g', -1, "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.f, c.prec), c.want) << c.v << " " << c.f << " " << c.prec;
  }
}

TEST(Duration, TextAndParse) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},        {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},      {1500ms, "1.5s"},    {90s, "1m30s"},
      {3600s, "1h0m0s"},     {-3ns, "-3ns"},      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    std::chrono::nanoseconds back;
    // back is uninitialised, so a failed parse must end the test before the comparison reads it.
    ASSERT_TRUE(ParseDuration(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.d) << c.text;
  }
  std::chrono::nanoseconds d;
  EXPECT_TRUE(ParseDuration("1.5h", &d));
  EXPECT_EQ(d, 90min);
  EXPECT_TRUE(ParseDuration("300us", &d));
  EXPECT_EQ(d, 300us);
  for (const char* bad : {"", "5", "1x", "s", "1..2s", "-"}) EXPECT_FALSE(ParseDuration(bad, &d)) << bad;
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("tab\there\r\n\\\""), "\"tab\\there\\r\\n\\\\\\\"\"");
  // The explicit length keeps the leading zero byte from ending the text.
  EXPECT_EQ(Quote(std::string("\x00\x7f\xff", 3)), "\"\\x00\\x7f\\xff\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(Time, Prefixes) {
  // Both functions write local time, so the zone is fixed before either is called.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1614693900 s is 14:05:00 UTC on 2 March 2021; the 250 ms show as .25 in FormatTime only.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1614693900)) + 250ms;
  EXPECT_EQ(LogDatePrefix(t), "2021/03/02 14:05:00 ");
  EXPECT_EQ(FormatTime(t), "2021-03-02 14:05:00.25 +0000 UTC");
}

}  // namespace
}  // namespace zr::rt
