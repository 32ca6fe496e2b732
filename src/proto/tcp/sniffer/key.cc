#include "proto/tcp/sniffer/key.h"

namespace zr::proto::tcp::sniffer {

namespace {
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace

std::string ConnKey::String() const {
  pcap::pkt::TcpPacket p;
  p.IsIPv4 = v4;
  p.SrcAddr0 = addr[0];
  p.SrcAddr1 = addr[1];
  p.SrcAddr2 = addr[2];
  p.SrcAddr3 = addr[3];
  p.Source = port;
  return p.GetSrc();
}

ConnKey SrcKey(const pcap::pkt::TcpPacket& p) {
  ConnKey k;
  k.v4 = p.IsIPv4;
  k.port = p.Source;
  k.addr[0] = p.SrcAddr0;
  if (!p.IsIPv4) {
    k.addr[1] = p.SrcAddr1;
    k.addr[2] = p.SrcAddr2;
    k.addr[3] = p.SrcAddr3;
  }
  return k;
}

ConnKey DstKey(const pcap::pkt::TcpPacket& p) {
  ConnKey k;
  k.v4 = p.IsIPv4;
  k.port = p.Dest;
  k.addr[0] = p.DstAddr0;
  if (!p.IsIPv4) {
    k.addr[1] = p.DstAddr1;
    k.addr[2] = p.DstAddr2;
    k.addr[3] = p.DstAddr3;
  }
  return k;
}

bool EndpointKey(std::span<const uint8_t> ip, uint16_t port, ConnKey* out) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ConnKey k;
  k.port = port;
  if (ip.size() == 4) {
    k.addr[0] = Le32(ip.data());
  } else if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    k.addr[0] = Le32(ip.data() + 12);
  } else if (ip.size() == 16) {
    k.v4 = false;
    for (int i = 0; i < 4; i++) k.addr[i] = Le32(ip.data() + 4 * i);
  } else {
    return false;
  }
  *out = k;
  return true;
}

}  // namespace zr::proto::tcp::sniffer
