/*
 * Runs both parsers, the padded form and the comparison over tables of cases. A null expected text
 * marks input that must be refused, and the error message is then compared too.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include "rt/text.h"

namespace zr::core::version {
namespace {

// Leading zeros and a plus sign are accepted and vanish in the printed form, while blanks, empty
// parts and a part above 9999 are refused.
TEST(VersionTest, StrictParse) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: error
  } cases[] = {
      {"1.2.3", "1.2.3"},    {"0.0.0", "0.0.0"},  {"9999.0.1", "9999.0.1"}, {"+1.2.3", "1.2.3"},
      {"01.002.3", "1.2.3"}, {"1.2", nullptr},    {"1.2.3.4", nullptr},     {"", nullptr},
      {"1..3", nullptr},     {"1.-2.3", nullptr}, {"10000.1.1", nullptr},   {"1.2.3a", nullptr},
      {"1. 2.3", nullptr},   {"+.1.1", nullptr},
  };
  for (const auto& c : cases) {
    auto v = New(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(v.error().Text(), "invalid version string '" + std::string(c.in) + "'");
    } else {
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(v->String(), c.want);
    }
  }
  Version v;
  EXPECT_TRUE(v.Set("4.9.0").has_value());
  EXPECT_EQ(v, Version(4, 9, 0));
  EXPECT_FALSE(v.Set("4.9").has_value());
  EXPECT_EQ(v, Version(4, 9, 0));  // unchanged by a bad value
}

TEST(VersionTest, GenericParse) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: error
    // The message quotes the leading run of digits and dots, not the whole input: "5..1-x" is
    // reported as "5..1", and "-5.4" as an empty text because it starts with a sign.
    const char* err_text = "";
  } cases[] = {
      {"4.15.0-112-generic", "4.15.0"},
      {"5.4", "5.4.0"},
      {"1.2.3.4", "1.2.3"},
      {"6", "6.0.0"},
      {"10000.1", nullptr, "10000.1"},
      {"", nullptr, ""},
      {"5..1-x", nullptr, "5..1"},
      {"-5.4", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto v = NewGeneric(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(v.error().Text(), "invalid version string '" + std::string(c.err_text) + "'");
    } else {
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(v->String(), c.want);
    }
  }
}

TEST(VersionTest, PaddedAndCompare) {
  Version v(4, 15, 0);
  EXPECT_EQ(v.Padded(), "0004.0015.0000");
  EXPECT_EQ(v.Padded(2), "04.15.00");
  // A width below 1 falls back to 4.
  EXPECT_EQ(v.Padded(0), "0004.0015.0000");
  EXPECT_EQ(rt::Sprintf("%v", v), "4.15.0");
  struct Case {
    Version a, b;
    int want;
  } cases[] = {
      {{4, 9, 0}, {4, 15, 0}, -1}, {{4, 15, 0}, {4, 9, 0}, 1},    {{10, 0, 0}, {9, 99, 99}, 1},
      {{3, 10, 0}, {3, 10, 0}, 0}, {{0, 0, 9999}, {0, 1, 0}, -1},
  };
  // 4.9.0 against 4.15.0 and 10.0.0 against 9.99.99 would come out reversed if unpadded text were
  // compared.
  for (const auto& c : cases)
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a.String() << " " << c.b.String();
}

}  // namespace
}  // namespace zr::core::version
