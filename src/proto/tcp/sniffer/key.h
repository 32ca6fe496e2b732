// The connection key: a client endpoint, the whole address and the port.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "proto/pcap/pkt/packet.h"

namespace zr::proto::tcp::sniffer {

// The address is kept whole (never folded), so no client can pick an address that lands on
// another client's connection. IPv4 uses word 0 only; the family is part of the key.
struct ConnKey {
  uint32_t addr[4] = {0, 0, 0, 0};  // wire-order bytes, four per word (first byte lowest)
  uint16_t port = 0;
  bool v4 = true;

  bool operator==(const ConnKey& o) const {
    return port == o.port && v4 == o.v4 && std::memcmp(addr, o.addr, sizeof addr) == 0;
  }
  // "a.b.c.d:port" or "[v6]:port".
  std::string String() const;
};

// Source and destination endpoint keys of a decoded packet.
ConnKey SrcKey(const pcap::pkt::TcpPacket& p);
ConnKey DstKey(const pcap::pkt::TcpPacket& p);
// The key of a server endpoint: an address with a 4-byte form (IPv4 or IPv4-mapped IPv6) is
// keyed as IPv4, any other 16-byte address as IPv6. False for any other length.
bool EndpointKey(std::span<const uint8_t> ip, uint16_t port, ConnKey* out);

struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t(k.port) << 1 | uint64_t(k.v4));
    for (uint32_t w : k.addr) {
      h ^= w;
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return size_t(h);
  }
};

}  // namespace zr::proto::tcp::sniffer
