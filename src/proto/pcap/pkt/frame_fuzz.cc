// Fuzz target for the frame decoder. Input: one byte choosing the link type, one byte choosing how
// the wire length relates to the captured length, then the frame bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "proto/pcap/pkt/packet.h"

using zr::proto::pcap::pkt::NewPacketAllocless;
using zr::proto::pcap::pkt::PktDecodeStatus;
using zr::proto::pcap::pkt::TcpPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int32_t kLinks[] = {0, 1, 113, 12};
  const int32_t dlt = kLinks[data[0] % 4];
  const uint8_t len_mode = data[1];
  const size_t n = size - 2;
  // An exactly sized copy so that any read past the captured bytes is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(frame.get(), data + 2, n);
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(n);
  switch (len_mode % 4) {
    case 0:
      h.len = h.caplen;
      break;
    case 1:
      h.len = h.caplen >= 16 ? h.caplen - 16 : h.caplen;
      break;
    case 2:
      h.len = h.caplen + 1;
      break;
    default:
      h.len = h.caplen > 0 ? h.caplen - 1 : 0;
      break;
  }
  TcpPacket p;
  PktDecodeStatus st = NewPacketAllocless(h, frame.get(), dlt, &p);
  if (st == PktDecodeStatus::kOk) {
    const uint8_t* begin = frame.get();
    const uint8_t* end = begin + n;
    if (p.Payload.data() < begin || p.Payload.data() + p.Payload.size() > end) std::abort();
    volatile uint8_t sink = 0;
    for (uint8_t b : p.Payload) sink = sink ^ b;
    (void)sink;
    if (p.GetSrc().empty() || p.GetDst().empty()) std::abort();
    p.Save();
  }
  return 0;
}
