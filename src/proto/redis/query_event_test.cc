/*
 * Checks that a Redis event gives back what its constructor and SetDuration were given, and fixed
 * zero or empty answers for the rest.
 */
#include "proto/redis/query_event.h"

#include <gtest/gtest.h>

#include <memory>

namespace zr::proto::redis {
namespace {

TEST(QueryEvent, AnswersFieldsAndConstants) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto ev = std::make_shared<QueryEvent>(42, "10.0.0.1:5000", "get", "GET foo", "get foo", t, "");
  ev->SetDuration(std::chrono::microseconds(7));
  // Read through the base pointer, so the checks below go through the virtual overrides.
  query::QueryEventPtr q = ev;
  EXPECT_EQ(q->Action(), "query");
  EXPECT_EQ(q->QueryID(), 42u);
  EXPECT_EQ(q->Origin(), "10.0.0.1:5000");
  EXPECT_EQ(q->Verb(), "get");
  EXPECT_EQ(q->Text(), "GET foo");
  EXPECT_FALSE(q->TextIsEmpty());
  EXPECT_EQ(q->TextEmptyReason(), "");
  EXPECT_EQ(q->Digest(), "get foo");
  EXPECT_EQ(q->Timestamp(), t);
  EXPECT_EQ(q->Duration(), std::chrono::microseconds(7));
  // Redis events are never blacklisted or truncated and carry no tags, rows or errors.
  EXPECT_FALSE(q->IsBlacklisted());
  EXPECT_FALSE(q->DigestIsTruncated());
  EXPECT_TRUE(q->Tags().empty());
  EXPECT_EQ(q->Error(), "");
  EXPECT_EQ(q->AffectedRows() + q->ExaminedRows() + q->SentRows() + q->Warnings(), 0u);
  // The event must not also be a QueryEventInternal, so this cast has to give null.
  EXPECT_EQ(dynamic_cast<const query::QueryEventInternal*>(q.get()), nullptr);
}

TEST(QueryEvent, TextOffReportsReason) {
  // The reason is a temporary string: it is matched by content and the event then points to its
  // own static copy, so nothing dangles afterwards.
  QueryEvent ev(1, "o", "get", "", "get ?", {}, std::string(kSamplingDisabled));
  EXPECT_TRUE(ev.TextIsEmpty());
  EXPECT_EQ(ev.TextEmptyReason(), "sampling-disabled");
}

}  // namespace
}  // namespace zr::proto::redis
