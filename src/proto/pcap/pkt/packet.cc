#include "proto/pcap/pkt/packet.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace zr::proto::pcap::pkt {
namespace {

constexpr const char* kStatusNames[kNumDecodeStatuses] = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr int32_t kDltNull = 0;
constexpr int32_t kDltEthernet = 1;
constexpr int32_t kDltLinuxSll = 113;

constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeIPv6 = 0x86DD;
inline bool IsTagType(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

void AppendIPv4(std::string& out, const uint8_t* a) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  out.append(buf, static_cast<size_t>(n));
}

// RFC 5952: lower-case hex, leading zeros dropped, the longest run (first on a tie) of two or more
// zero groups written as "::", and an IPv4-mapped address with its last 32 bits in dotted form.
void AppendIPv6(std::string& out, const uint8_t* a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMappedPrefix, 12) == 0) {
    out += "::ffff:";
    AppendIPv4(out, a + 12);
    return;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = Be16(a + 2 * i);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  char buf[8];
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    if (i > 0 && i != best + best_len) out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, static_cast<size_t>(n));
    ++i;
  }
}

void AddrBytes(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t* out) {
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    out[4 * i] = static_cast<uint8_t>(w[i]);
    out[4 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(w[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(w[i] >> 24);
  }
}

std::string Endpoint(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  uint8_t a[16];
  AddrBytes(w0, w1, w2, w3, a);
  std::string out;
  out.reserve(48);
  if (v4) {
    AppendIPv4(out, a);
  } else {
    out += '[';
    AppendIPv6(out, a);
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

// The TCP header length from the data-offset nibble at t+12 (the caller made sure it is captured).
inline size_t TcpHeaderLen(const uint8_t* t) { return static_cast<size_t>(t[12] >> 4) * 4; }

// The record is read back at once, often a whole word or more at a time (the connection key, the
// copy into a stream). A load that spans several narrower stores still in flight cannot be served
// from them and waits for all of them to reach the cache; so neighbouring fields are written
// together, one 64-bit store per word the readers load.
using F = TcpPacketFields;
static_assert(offsetof(F, DstAddr1) == offsetof(F, DstAddr0) + 4 &&
              offsetof(F, DstAddr3) == offsetof(F, DstAddr2) + 4 &&
              offsetof(F, DstAddr2) == offsetof(F, DstAddr0) + 8 &&
              offsetof(F, SrcAddr1) == offsetof(F, SrcAddr0) + 4 &&
              offsetof(F, SrcAddr3) == offsetof(F, SrcAddr2) + 4 &&
              offsetof(F, SrcAddr2) == offsetof(F, SrcAddr0) + 8 &&
              offsetof(F, Seq) == offsetof(F, AckSeq) + 4 &&
              offsetof(F, Dest) == offsetof(F, Source) + 2 &&
              offsetof(F, Flags) == offsetof(F, Source) + 4 &&
              offsetof(F, HeaderLen) == offsetof(F, Source) + 6);

// Two adjacent 32-bit fields, `lo` at `off` and `hi` after it.
inline void Put2x32(TcpPacketFields* p, size_t off, uint32_t lo, uint32_t hi) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t v = uint64_t{hi} << 32 | lo;
    std::memcpy(reinterpret_cast<unsigned char*>(p) + off, &v, sizeof v);
  } else {
    std::memcpy(reinterpret_cast<unsigned char*>(p) + off, &lo, sizeof lo);
    std::memcpy(reinterpret_cast<unsigned char*>(p) + off + 4, &hi, sizeof hi);
  }
}

inline void PutAddrs(TcpPacketFields* p, size_t off, const uint32_t (&w)[4]) {
  Put2x32(p, off, w[0], w[1]);
  Put2x32(p, off + 8, w[2], w[3]);
}

// Ports, sequence numbers, flags and the header length of the TCP header at t.
inline void FillTcp(const uint8_t* t, size_t header_len, TcpPacketFields* p) {
  Put2x32(p, offsetof(F, AckSeq), Be32(t + 8), Be32(t + 4));
  const uint32_t ports = uint32_t{Be16(t)} | uint32_t{Be16(t + 2)} << 16;
  const uint32_t flags = uint32_t(t[13] | (t[12] & 1) << 8) | uint32_t(header_len) << 16;
  Put2x32(p, offsetof(F, Source), ports, flags);
}

}  // namespace

const char* StatusName(uint8_t status) {
  return status < kNumDecodeStatuses ? kStatusNames[status] : "unknown";
}

std::string String(PktDecodeStatus s) { return StatusName(s); }

void TcpPacket::Save() {
  if (Saved) return;
  // One allocation for the bytes and their reference count.
  const size_t n = Payload.size();
  if (n > 0) {
    std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(n);
    std::memcpy(buf.get(), Payload.data(), n);
    Payload = std::span<const uint8_t>(buf.get(), n);
    owned_ = std::move(buf);
  } else {
    Payload = {};
  }
  Saved = true;
}

std::string TcpPacket::GetSrc() const {
  return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

std::vector<uint8_t> TcpPacket::SrcIP() const {
  std::vector<uint8_t> v(16);
  AddrBytes(SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, v.data());
  v.resize(IsIPv4 ? 4 : 16);
  return v;
}

std::vector<uint8_t> TcpPacket::DstIP() const {
  std::vector<uint8_t> v(16);
  AddrBytes(DstAddr0, DstAddr1, DstAddr2, DstAddr3, v.data());
  v.resize(IsIPv4 ? 4 : 16);
  return v;
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* data, int32_t link_type,
                                   TcpPacket* p) {
  const size_t c = hdr.caplen;
  const size_t w = hdr.len;
  if (!(c == w || (link_type == kDltLinuxSll && c == w + 16))) {
    return c < w ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
  }
  p->Timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(hdr.ts.tv_sec) + std::chrono::microseconds(hdr.ts.tv_usec)));
  p->IsIPv4 = true;

  // Link layer: find the start of the IP header. Every word read lies inside the c bytes.
  size_t ip = 0;
  switch (link_type) {
    case kDltLinuxSll: {
      for (size_t k = 0;; ++k) {
        if (14 + 4 * k + 2 > c) return PktDecodeStatus::kSll;
        uint16_t t = Be16(data + 14 + 4 * k);
        if (t == kTypeIPv4 || t == kTypeIPv6) {
          p->IsIPv4 = t == kTypeIPv4;
          ip = 16 + 4 * k;
          break;
        }
        if (IsTagType(t)) continue;
        if (18 + 4 * k + 2 > c) return PktDecodeStatus::kSll;
        uint16_t next = Be16(data + 18 + 4 * k);
        if (next != kTypeIPv4 && next != kTypeIPv6) return PktDecodeStatus::kSll;
      }
      break;
    }
    case kDltEthernet: {
      for (size_t k = 0;; ++k) {
        if (12 + 4 * k + 2 > c) return PktDecodeStatus::kEth;
        uint16_t t = Be16(data + 12 + 4 * k);
        if (t == kTypeIPv4) {
          ip = 14 + 4 * k;
        } else if (t == 0x0000) {
          ip = 16 + 4 * k;
        } else if (t == kTypeIPv6) {
          p->IsIPv4 = false;
          ip = 14 + 4 * k;
        } else if (IsTagType(t)) {
          continue;
        } else {
          return PktDecodeStatus::kEth;
        }
        break;
      }
      break;
    }
    case kDltNull: {
      if (c < 4) return PktDecodeStatus::kBsd;
      uint32_t family = Le32(data);
      if (family == 2) {
      } else if (family == 24 || family == 28 || family == 30) {
        p->IsIPv4 = false;
      } else {
        return PktDecodeStatus::kBsd;
      }
      ip = 4;
      break;
    }
    default:
      return PktDecodeStatus::kUnkDlt;
  }

  const size_t avail = ip <= c ? c - ip : 0;  // bytes from the IP header to the end of the capture
  const uint8_t* h = data + ip;
  TcpPacketFields* f = p;
  size_t tcp_len = 0;
  if (p->IsIPv4) {
    if (avail < 20 || h[0] >> 4 != 4 || h[9] != 6) return PktDecodeStatus::kInvIp4;
    const size_t ihl = static_cast<size_t>(h[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > avail) return PktDecodeStatus::kInvIp4;
    PutAddrs(f, offsetof(F, SrcAddr0), {Le32(h + 12), 0, 0, 0});
    PutAddrs(f, offsetof(F, DstAddr0), {Le32(h + 16), 0, 0, 0});
    const uint8_t* t = h + ihl;
    const size_t total = Be16(h + 2);
    // Without the data-offset byte the datagram cannot hold a TCP header it declares.
    if (avail - ihl < 13) return PktDecodeStatus::kInv4;
    tcp_len = TcpHeaderLen(t);
    if (tcp_len < 20) return PktDecodeStatus::kInvTcp4;
    if (total < ihl + tcp_len || total > avail) return PktDecodeStatus::kInv4;
    FillTcp(t, ihl + tcp_len, f);
    p->Payload = std::span<const uint8_t>(t + tcp_len, total - ihl - tcp_len);
  } else {
    if (avail < 40 || h[0] >> 4 != 6 || h[6] != 6) return PktDecodeStatus::kInvIp6;
    PutAddrs(f, offsetof(F, SrcAddr0), {Le32(h + 8), Le32(h + 12), Le32(h + 16), Le32(h + 20)});
    PutAddrs(f, offsetof(F, DstAddr0), {Le32(h + 24), Le32(h + 28), Le32(h + 32), Le32(h + 36)});
    const uint8_t* t = h + 40;
    const size_t plen = Be16(h + 4);
    if (avail - 40 < 13) return PktDecodeStatus::kInv6;
    tcp_len = TcpHeaderLen(t);
    if (tcp_len < 20) return PktDecodeStatus::kInvTcp6;
    if (plen < tcp_len || plen > avail - 40) return PktDecodeStatus::kInv6;
    FillTcp(t, 40 + tcp_len, f);
    p->Payload = std::span<const uint8_t>(t + tcp_len, plen - tcp_len);
  }
  return PktDecodeStatus::kOk;
}

}  // namespace zr::proto::pcap::pkt
