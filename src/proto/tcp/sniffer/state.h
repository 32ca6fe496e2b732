// What a sniffer reports and how it runs: the connection events on its event queue and its
// capture mode.
#pragma once

#include <cstdint>
#include <string_view>

namespace zr::proto::tcp::sniffer {

// Connection events sent on the sniffer's event queue.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,       // created by the client's SYN
  ConnOpenNoSyn = 2,     // created by any other packet
  ConnOpenHint = 3,      // reserved, never sent
  ConnCloseFin = 4,      // FIN seen
  ConnCloseRst = 5,      // RST seen (without FIN)
  ConnCloseLru = 6,      // evicted from the full connection LRU
  ConnCloseHint = 7,     // reserved, never sent
  ConnCloseDecoder = 8,  // reserved, never sent
  ConnEncrypted = 9,     // the decoder gave up on the connection
};
// "open.syn", "open.nosyn", ..., "encrypted"; "unknown" for any other value.
std::string_view ConnectionStateName(ConnectionState s);

// Capture mode of a sniffer: every connection decoded on the capture thread, every connection on
// the shard workers, or a connection moved to the workers the first time it leaves data pending.
enum class CapSyncMode : uint8_t { kSync = 0, kAsync = 1, kAuto = 2 };
// "sync", "async", "auto"; false for any other text.
bool ParseCapSyncMode(std::string_view text, CapSyncMode* out);
std::string_view CapSyncModeName(CapSyncMode m);

}  // namespace zr::proto::tcp::sniffer
