// The unit in which every metric producer hands its numbers to the aggregator sender: a Sample
// (one host, one second, named values), each value a Specimen with a one-letter type, and the flat
// Observation the encoders work from. Also the rules that turn observed text into metric names.
//
// A producer builds a fresh Sample for every send and does not touch it after handing it over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "rt/channel.h"

namespace zr::core::telemetry {

// Type letters of a Specimen.
inline constexpr uint8_t kInterval = 'c';  // value of the interval just ended
inline constexpr uint8_t kCounter = 'd';   // accumulated since the agent started
inline constexpr uint8_t kGauge = 'g';     // a level at the sample's time
inline constexpr uint8_t kTiming = 't';    // a duration in nanoseconds

// Whether the encoders accept the letter.
constexpr bool IsKnownType(uint8_t t) {
  return t == kInterval || t == kCounter || t == kGauge || t == kTiming;
}

struct Specimen {
  std::string Name;  // always equal to its key in Sample::Points
  double Value = 0;
  uint8_t Type = 0;
  bool operator==(const Specimen&) const = default;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;
  bool operator==(const Observation&) const = default;
};

// Members "host", "name", "value" and "ts"; the type and rate are not part of it.
void to_json(nlohmann::json& j, const Observation& o);

using PointMap = std::map<std::string, Specimen, std::less<>>;

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  PointMap Points;

  // Stores a specimen under its own name (replacing one of that name).
  void Set(std::string name, double value, uint8_t type);
  // One observation per point, in the map's order, carrying the sample's host and timestamp.
  std::vector<Observation> GetObservations() const;
};

// The metrics queue: the producers' Samples on their way to the aggregator sender.
using SampleChannel = rt::Channel<Sample>;

// Observed text as one metric-name component: a-z, 0-9 and '?' kept, A-Z lowered, every run of
// other bytes one '_' (never a leading one).
std::string ScrubMetricNameComponent(std::string_view text);

// Every maximal run of ASCII digits becomes one '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace zr::core::telemetry
