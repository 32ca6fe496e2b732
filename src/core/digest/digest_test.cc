/*
 * Checks the digest settings: delimiter padding, flag names, the tag blacklist and the prefix
 * list. The last two live in process-wide state, so their tests finish by setting an empty list,
 * which leaves nothing behind for tests that run later.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>

namespace zr::core::digest {
namespace {

TEST(DelimitersFlag, PadsOrRejects) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {":", true, ": "},
      {"=,", true, "=,"},
      {"", true, "  "},
      {"=,;", false, "= "},  // unchanged from the previous value
  };
  DelimitersFlag f("= ");
  for (const auto& c : cases) {
    // Start again from "= " for each row; otherwise the rejected row would find the two spaces
    // left by the row before it.
    f = DelimitersFlag("= ");
    auto st = f.Set(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "too many delimiters provided");
    }
    EXPECT_EQ(f.String(), c.want) << c.in;
  }
}

TEST(SqlDigestFlags, NamesInDocumentedOrder) {
  EXPECT_EQ(SqlDigestFlagsString(0), "");
  EXPECT_EQ(SqlDigestFlagsString(0x2 | 0x8000), "mysql | spare_hex");
  // 0x2 is the lower bit, yet mssql is printed first.
  EXPECT_EQ(SqlDigestFlagsString(0x2 | 0x8), "mssql | mysql");
  // Insert columns come before update columns although their bit is higher.
  EXPECT_EQ(SqlDigestFlagsString(0x2a0),
            "strip_select_columns | strip_insert_columns | strip_update_columns");
  // Bits without a name are not shown.
  EXPECT_EQ(SqlDigestFlagsString(0x1 | 0x10), "ansi_quotes");
}

TEST(BlacklistedTags, EmptyNamesLeaveNoSet) {
  SetBlacklistedTags({"", ""});
  EXPECT_FALSE(HasBlacklistedTags());
  SetBlacklistedTags({"app", "", "user"});
  EXPECT_TRUE(HasBlacklistedTags());
  EXPECT_TRUE(IsBlacklistedTag("user"));
  EXPECT_FALSE(IsBlacklistedTag(""));
  // An empty list must also drop the set stored by the previous call.
  SetBlacklistedTags({});
  EXPECT_FALSE(HasBlacklistedTags());
  EXPECT_FALSE(IsBlacklistedTag("user"));
}

TEST(CollapsibleIdPrefix, ReturnsCopyInOrder) {
  SetCollapsibleIdPrefix({":cart", "user"});
  auto got = GetCollapsibleIdPrefix();
  EXPECT_EQ(got, (std::vector<std::string>{":cart", "user"}));
  // Writing to the returned vector must not reach the stored one.
  got[0] = "changed";
  EXPECT_EQ(GetCollapsibleIdPrefix()[0], ":cart");
  SetCollapsibleIdPrefix({});
  EXPECT_TRUE(GetCollapsibleIdPrefix().empty());
}

}  // namespace
}  // namespace zr::core::digest
