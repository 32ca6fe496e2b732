// Decoding of the aggregator's binary packets, for tests that play the aggregator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::core::aggregator::testing {

struct Record {
  std::string name;
  double value = 0;
  char type = 0;
};

struct Packet {
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::vector<Record> records;
};

// Decodes one packet that fills `b` exactly; nullopt when it is malformed.
std::optional<Packet> DecodePacket(std::string_view b);

// Splits a byte stream into packets by their length fields; leaves an incomplete tail in `b`.
std::vector<Packet> DecodeStream(std::string& b);

}  // namespace zr::core::aggregator::testing
