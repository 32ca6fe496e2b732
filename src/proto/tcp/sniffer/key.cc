/*
 * Converts endpoints to connection keys and keys back to text, and draws the secret seed for the
 * key hash.
 */
#include "proto/tcp/sniffer/key.h"

#include <random>

namespace zr::proto::tcp::sniffer {

namespace {
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace

std::string ConnKey::String() const {
  // Borrows the packet's own formatting by posing the key as a packet's source.
  pcap::pkt::TcpPacket p;
  p.IsIPv4 = V4();
  p.SrcAddr0 = Word(0);
  p.SrcAddr1 = Word(1);
  p.SrcAddr2 = Word(2);
  p.SrcAddr3 = Word(3);
  p.Source = Port();
  return p.GetSrc();
}

bool EndpointKey(std::span<const uint8_t> ip, uint16_t port, ConnKey* out) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* b = ip.data();
  if (ip.size() == 4) {
    *out = ConnKey::Make(true, port, Le32(b), 0, 0, 0);
  } else if (ip.size() == 16 && std::memcmp(b, kMapped, 12) == 0) {
    *out = ConnKey::Make(true, port, Le32(b + 12), 0, 0, 0);
  } else if (ip.size() == 16) {
    *out = ConnKey::Make(false, port, Le32(b), Le32(b + 4), Le32(b + 8), Le32(b + 12));
  } else {
    // *out keeps its old value here.
    return false;
  }
  return true;
}

// Runs once, in the initializer of Seed()'s static, so other threads wait until all four words are
// written.
const uint64_t* ConnKeyHash::MakeSeed() {
  static uint64_t seed[4];
  std::random_device rd;
  for (auto& w : seed) {
    w = uint64_t(rd()) << 32 | rd();
    w |= 1;  // odd, so that a zero input still mixes
  }
  return seed;
}

}  // namespace zr::proto::tcp::sniffer
