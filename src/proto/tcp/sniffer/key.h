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
// another client's connection. The family is part of the key. Held as 64-bit words so that a key
// built in registers compares and hashes without narrow stores being read back wide.
struct ConnKey {
  // The four address words (wire-order bytes, four per word, first byte lowest), word 0 in the
  // low half of lo; IPv4 uses word 0 only.
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint32_t portFamily = kV4;  // the port, and kV4 for IPv4
  uint32_t pad = 0;

  static constexpr uint32_t kV4 = 1u << 16;

  static ConnKey Make(bool v4, uint16_t port, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    ConnKey k;
    k.lo = v4 ? w0 : (uint64_t(w1) << 32 | w0);
    k.hi = v4 ? 0 : (uint64_t(w3) << 32 | w2);
    k.portFamily = uint32_t(port) | (v4 ? kV4 : 0);
    return k;
  }
  bool V4() const { return portFamily & kV4; }
  uint16_t Port() const { return uint16_t(portFamily); }
  uint32_t Word(int i) const { return uint32_t((i < 2 ? lo : hi) >> (i % 2 * 32)); }

  bool operator==(const ConnKey& o) const {
    return lo == o.lo && hi == o.hi && portFamily == o.portFamily;
  }
  // "a.b.c.d:port" or "[v6]:port".
  std::string String() const;
};

// Source and destination endpoint keys of a decoded packet.
inline ConnKey SrcKey(const pcap::pkt::TcpPacket& p) {
  return ConnKey::Make(p.IsIPv4, p.Source, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3);
}
inline ConnKey DstKey(const pcap::pkt::TcpPacket& p) {
  return ConnKey::Make(p.IsIPv4, p.Dest, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3);
}
// The key of a server endpoint: an address with a 4-byte form (IPv4 or IPv4-mapped IPv6) is
// keyed as IPv4, any other 16-byte address as IPv6. False for any other length.
bool EndpointKey(std::span<const uint8_t> ip, uint16_t port, ConnKey* out);

// The key hash. Clients choose their addresses and ports, so the hash takes a secret drawn once
// per process: nobody can prepare a set of endpoints that all land in one probe chain.
struct ConnKeyHash {
  static uint32_t Hash32(const ConnKey& k) { return Hash32(k, Seed()); }
  // The same with the four seed words `s` (a copy of ProcessSeed()).
  static uint32_t Hash32(const ConnKey& k, const uint64_t* s) {
    const uint64_t a = k.lo ^ s[0];
    const uint64_t b = k.hi ^ s[1];
    const uint64_t c = k.portFamily ^ s[2];
    const uint64_t h = Mum(Mum(a, b) ^ c, s[3]);
    return uint32_t(h ^ h >> 32);
  }
  size_t operator()(const ConnKey& k) const { return Hash32(k); }
  static const uint64_t* ProcessSeed() { return Seed(); }

 private:
  static uint64_t Mum(uint64_t x, uint64_t y) {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return uint64_t(r) ^ uint64_t(r >> 64);
  }
  // Four random words, fixed for the life of the process.
  static const uint64_t* Seed() {
    static const uint64_t* const seed = MakeSeed();
    return seed;
  }
  static const uint64_t* MakeSeed();
};

}  // namespace zr::proto::tcp::sniffer
