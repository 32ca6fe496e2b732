// Sample filters: each looks at a query event and at the verdict so far and returns a new
// verdict; a chain runs them in order and stops at the first verdict that carries DROP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/query/query.h"

namespace zr::queryagent::filter {

// The verdict flags.
inline constexpr uint8_t DROP = 0x1;          // no sample; the chain stops
inline constexpr uint8_t SAMPLE = 0x2;        // take a sample
inline constexpr uint8_t IMPORTANT = 0x4;     // keep a longer text, count as important
inline constexpr uint8_t AUDIT = 0x8;         // demanded by an audit filter
inline constexpr uint8_t RATELIMITED = 0x10;  // a sample withheld by a rate limit
inline constexpr uint8_t UNIMPORTANT = 0x20;  // no text, or a clamped duration

// A verdict: a set of the flags above.
class Result {
 public:
  constexpr Result(uint8_t bits = 0) : bits_(bits) {}
  constexpr operator uint8_t() const { return bits_; }

  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  // AUDIT counts only together with IMPORTANT.
  constexpr bool Audit() const { return (bits_ & (AUDIT | IMPORTANT)) == (AUDIT | IMPORTANT); }
  // UNIMPORTANT counts only without IMPORTANT.
  constexpr bool Unimportant() const { return (bits_ & (UNIMPORTANT | IMPORTANT)) == UNIMPORTANT; }
  // "[PASSTHROUGH]" for no flag, else the names that apply: "[SAMPLE|IMPORTANT|AUDIT]".
  std::string String() const;

 private:
  uint8_t bits_;
};

// The view of a query event that filters read.
using Event = proto::query::QueryEvent;

class Filter {
 public:
  virtual ~Filter() = default;
  // t: the current wall-clock time; r: the verdict so far. Never fails.
  virtual Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) = 0;
};

// Returns the verdict unchanged; what a constructor makes when it has nothing to filter. A chain
// leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(std::chrono::system_clock::time_point, const Event&, Result r) override { return r; }
};
std::shared_ptr<Filter> NewDummyFilter();

class FilterChain {
 public:
  // Runs the filters in order from an empty verdict; stops at the first verdict with DROP.
  Result Check(std::chrono::system_clock::time_point t, const Event& e) const;
  size_t Len() const { return filters_.size(); }

 private:
  friend FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);
  std::vector<std::shared_ptr<Filter>> filters_;
};

// A chain of the given filters in order, without absent entries and pass-through filters.
FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);

}  // namespace zr::queryagent::filter
