/*
 * Runs one filter under a fake clock and checks when a pair counts as new, with the hour measured
 * from its last sighting and not from its last audit.
 */
#include "queryagent/filter/audit_first/audit_first.h"

#include <gtest/gtest.h>

#include "queryagent/testing/event.h"
#include "rt/clock.h"

namespace zr::queryagent::filter::auditfirst {
namespace {

using std::chrono::seconds;

constexpr uint8_t kAudit = SAMPLE | IMPORTANT | AUDIT;

struct Fixture {
  rt::FakeClock clock;
  std::shared_ptr<Filter> f = New(7500);
  uint8_t Check(uint64_t id, std::string user, uint8_t r = 0) {
    testing::TestEvent e;
    e.query_id = id;
    e.user = std::move(user);
    return f->Check(clock.Now(), e, r);
  }
};

TEST(AuditFirstTest, EachPairWhenFirstSeenAndAfterAnHourAway) {
  Fixture x;
  EXPECT_EQ(x.Check(1, ""), kAudit);
  EXPECT_EQ(x.Check(1, "", UNIMPORTANT), UNIMPORTANT);
  EXPECT_EQ(x.Check(1, "alice"), kAudit);  // another pair
  EXPECT_EQ(x.Check(2, ""), kAudit);
  // 300 bytes exceed the 64 that fit the stack buffer, so this takes the heap path of the key; the
  // repeat shows that the key is stable.
  std::string long_user(300, 'u');
  EXPECT_EQ(x.Check(1, long_user), kAudit);
  EXPECT_EQ(x.Check(1, long_user), 0);

  x.clock.Advance(seconds(3599));
  EXPECT_EQ(x.Check(1, "alice"), 0);  // seen again: the hour starts over
  x.clock.Advance(seconds(3600));
  EXPECT_EQ(x.Check(1, "alice"), kAudit);  // an hour since the last sighting
  // The pair of 2 and the empty user was last seen at the start, so its gap becomes 3599 + 3600 +
  // 3601 = 10800 seconds.
  x.clock.Advance(seconds(3601));
  EXPECT_EQ(x.Check(2, ""), kAudit);  // an hour and a second
  x.clock.Advance(seconds(1));
  EXPECT_EQ(x.Check(2, ""), 0);  // a second
}

}  // namespace
}  // namespace zr::queryagent::filter::auditfirst
