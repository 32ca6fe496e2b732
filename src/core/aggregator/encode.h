// The two encodings in which metric observations travel to the aggregator: text lines and
// binary packets (all integers big-endian):
//
//   packet: u16 total length | u16 record count | u64 host | u32 timestamp | records...
//   record: f64 value bits | u8 type letter | u8 name length n | n name bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace zr::core::aggregator {

inline constexpr size_t kPacketHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 10;
// The name length travels in one byte.
inline constexpr size_t kMaxNameLen = 255;

// Appends one text line (no line end): ["host "]name value type. A 't' value is written in
// microseconds with the suffix "us". An unknown type letter panics.
void encodeObservation(const telemetry::Observation& o, std::string& buf);

struct BinEncoded {
  size_t taken = 0;         // observations consumed from the front of the list
  size_t records = 0;       // records in the packet
  std::string_view packet;  // the packet at the start of buf; empty when nothing was written
};

// Builds one packet at the start of buf (whatever it held is overwritten) from the longest
// leading part of obs that fits buf.size(). taken is 0 when obs is empty or its first observation
// alone does not fit. An observation whose name is longer than kMaxNameLen cannot be carried: it
// is consumed without a record and a WARN line names it.
BinEncoded encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                    std::span<char> buf);

}  // namespace zr::core::aggregator
