/*
 * Stores named values in a sample, flattens them into observations in key order, and rewrites
 * observed text for use in metric names.
 */
#include "core/telemetry/telemetry.h"

#include <nlohmann/json.hpp>

namespace zr::core::telemetry {

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{{"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp}};
}

void Sample::Set(std::string name, double value, uint8_t type) {
  // The name is copied here because the next line moves it away into the key.
  Specimen s{name, value, type};
  Points.insert_or_assign(std::move(name), std::move(s));
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [key, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += char(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // The underscore just written stops the rest of a run, and the empty check drops a leading
      // one: "-a" gives "a".
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      out += text[i];
      continue;
    }
    bool next_digit = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    // The last digit of a run writes the mark: in "a12b3" the 1 adds nothing and the 2 adds '?'.
    if (!next_digit) out += '?';
  }
  return out;
}

}  // namespace zr::core::telemetry
