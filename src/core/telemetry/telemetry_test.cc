/*
 * Checks the two text rules against tables of inputs, then follows a sample from Set through
 * GetObservations to JSON.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zr::core::telemetry {
namespace {

// The two bytes of the accented letter share one underscore, and the input with a zero byte needs
// its explicit length, as a literal alone would end there.
TEST(ScrubTest, MetricNameComponent) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"My-DB", "my_db"},
      {"a__b", "a_b"},
      {"a . b", "a_b"},
      {"x!", "x_"},
      {"-a", "a"},
      {"", ""},
      {"caf\xc3\xa9", "caf_"},
      {"Q?1", "q?1"},
      {"__", ""},
      {"eth0:1", "eth0_1"},
      {std::string_view("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(ScrubTest, DigestNumbers) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a12b3", "a?b?"}, {"007", "?"}, {"abc", "abc"}, {"", ""}, {"9", "?"}, {"x1.2", "x?.?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(SampleTest, ObservationsCarrySampleHostAndTimestamp) {
  Sample s{.Host = 77, .Timestamp = 1700000000};
  s.Set("host.a", 1, kInterval);
  s.Set("host.b", 2.5, kCounter);
  s.Set("host.c", 3, kGauge);
  s.Set("host.a", 4, kInterval);  // replaces, keeps name == key
  // The observation takes the specimen's own name, not the key.
  s.Points["key"] = Specimen{"own", 9, kGauge};
  // Five writes leave four points, because the second "host.a" replaced the first; "key" sorts
  // after the "host." names, so the odd one comes last.
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 4u);
  EXPECT_EQ(obs[0], (Observation{77, "host.a", 4, kInterval, 1700000000, 0}));
  EXPECT_EQ(obs[1], (Observation{77, "host.b", 2.5, kCounter, 1700000000, 0}));
  EXPECT_EQ(obs[2], (Observation{77, "host.c", 3, kGauge, 1700000000, 0}));
  EXPECT_EQ(obs[3].Name, "own");
  EXPECT_TRUE(Sample{}.GetObservations().empty());

  // The conversion goes through to_json, so the type and rate held by the observation do not show
  // up in the object.
  nlohmann::json j = obs[1];
  EXPECT_EQ(j, nlohmann::json::parse(R"({"host":77,"name":"host.b","value":2.5,"ts":1700000000})"));
  EXPECT_TRUE(IsKnownType('t'));
  EXPECT_FALSE(IsKnownType('x'));
}

}  // namespace
}  // namespace zr::core::telemetry
