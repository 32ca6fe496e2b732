/*
 * Parses big-endian packets: a 16-byte header (length, record count, host, timestamp), then
 * records of value, type, name length and name. DecodeStream cuts a stream by the length field and
 * hands each piece to DecodePacket, which rejects any size mismatch.
 */
#include "core/aggregator/testing/packets.h"

#include <bit>

namespace zr::core::aggregator::testing {

namespace {
uint64_t Get(std::string_view b, size_t off, int bytes) {
  uint64_t v = 0;
  // The unsigned cast prevents sign extension; bytes 0x1E 0x37 give 7735.
  for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<unsigned char>(b[off + i]);
  return v;
}
}  // namespace

std::optional<Packet> DecodePacket(std::string_view b) {
  if (b.size() < 16 || Get(b, 0, 2) != b.size()) return std::nullopt;
  Packet p;
  size_t count = Get(b, 2, 2);
  p.host = Get(b, 4, 8);
  p.timestamp = static_cast<uint32_t>(Get(b, 12, 4));
  size_t off = 16;
  for (size_t i = 0; i < count; i++) {
    if (off + 10 > b.size()) return std::nullopt;
    Record r;
    r.value = std::bit_cast<double>(Get(b, off, 8));
    r.type = b[off + 8];
    size_t n = static_cast<unsigned char>(b[off + 9]);
    if (off + 10 + n > b.size()) return std::nullopt;
    r.name = std::string(b.substr(off + 10, n));
    off += 10 + n;
    p.records.push_back(std::move(r));
  }
  if (off != b.size()) return std::nullopt;
  return p;
}

std::vector<Packet> DecodeStream(std::string& b) {
  std::vector<Packet> out;
  size_t off = 0;
  while (b.size() - off >= 2) {
    size_t len = Get(b, off, 2);
    // A length below 16 stops the loop, since 0 would never advance `off`; those bytes stay in
    // `b`.
    if (len < 16 || b.size() - off < len) break;
    if (auto p = DecodePacket(std::string_view(b).substr(off, len))) out.push_back(std::move(*p));
    off += len;
  }
  b.erase(0, off);
  return out;
}

}  // namespace zr::core::aggregator::testing
