/*
 * Formats the capture counters as five lines of text, with the per-status decode errors added up
 * in 64 bits and ConnTracked left out.
 */
#include "proto/pcap/stat/stat.h"

#include "rt/text.h"

namespace zr::proto::pcap::stat {

uint64_t Stat::DecodeErrTotal() const {
  uint64_t sum = 0;
  for (const auto& [name, n] : DecodeErr) sum += n;
  return sum;
}

std::string Stat::String() const {
  return rt::Sprintf("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
                     Captured, DecodeErrTotal(), Received, Dropped, IfDropped);
}

}  // namespace zr::proto::pcap::stat
