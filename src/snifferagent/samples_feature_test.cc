/*
 * Replays link statuses before and after Attach for each table row, then compares the state read
 * back from the registry with the expected one.
 */
#include "snifferagent/samples_feature.h"

#include <gtest/gtest.h>

namespace zr::snifferagent {
namespace {

// The feature says Ok only while the link is connected, whenever the link reports.
TEST(SamplesFeature, FollowsTheLink) {
  struct Case {
    std::string what;
    std::vector<std::string> before;  // link reports before the feature is registered
    bool disabled;
    std::vector<std::string> after;
    features::ServiceState want;
  } cases[] = {
      {"not yet dialled", {}, false, {"Started"}, features::kInitializing},
      {"connected", {}, false, {"Started", "OK"}, features::kOk},
      {"connected before registration", {"Started", "OK"}, false, {}, features::kOk},
      {"lost", {"OK"}, false, {"Error"}, features::kTemporaryFailure},
      {"back", {}, false, {"OK", "Error", "OK"}, features::kOk},
      {"ended at shutdown keeps the last state", {}, false, {"OK", "Exited"}, features::kOk},
      {"sampling off", {"OK"}, true, {"OK", "Error"}, features::kDisabled},
  };
  for (const auto& c : cases) {
    // Fresh objects per row, so a status kept from one case cannot decide the next.
    features::Registry reg;
    SamplesFeature f;
    for (const auto& s : c.before) f.OnLink(s);
    // In the "lost" row, OK is stored with no feature yet, Attach applies it as kOk, and the later
    // Error moves the state to kTemporaryFailure.
    f.Attach(reg.Register("Query Samples", "Query samples"), c.disabled);
    for (const auto& s : c.after) f.OnLink(s);
    EXPECT_EQ(reg.Get("Query Samples")->state, c.want) << c.what;
  }
}

}  // namespace
}  // namespace zr::snifferagent
