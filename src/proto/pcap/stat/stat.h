// Stat: the capture statistics of one capture handle.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zr::proto::pcap::stat {

struct Stat {
  // Frames that failed to decode, by decode status name; only non-zero counts of statuses 1-13.
  std::map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;  // frames handed to the packet callback
  uint32_t Received = 0;  // libpcap's counters, totals since the handle was opened
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  uint32_t ConnTracked = 0;  // tracked connections, filled by the sniffer

  // Sum of all DecodeErr counts.
  uint64_t DecodeErrTotal() const;
  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d" (DecodeErr as its sum).
  std::string String() const;
};

}  // namespace zr::proto::pcap::stat
