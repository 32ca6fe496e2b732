// TcpPacket: one decoded TCP segment, and the allocation-free frame decoder that fills it.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zr::proto::pcap::pkt {

// Outcome of decoding one frame; its name is also the name of a statistics counter.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,
  kLong = 1,      // captured length above the wire length
  kShort = 2,     // frame cut by the snapshot length
  kSll = 3,       // cooked header with an unsupported protocol
  kEth = 4,       // unsupported ethertype
  kBsd = 5,       // loopback header with an unsupported family
  kUnkDlt = 6,    // unsupported link-layer type
  kInvIp4 = 7,    // not IPv4/TCP, or short IPv4 header
  kInvTcp4 = 8,   // short TCP header over IPv4
  kInv4 = 9,      // IPv4 total length too small or beyond the captured bytes
  kInvIp6 = 10,   // not IPv6 with next header TCP
  kInvTcp6 = 11,  // short TCP header over IPv6
  kInv6 = 12,     // IPv6 payload length too small or beyond the captured bytes
  kUnknown = 13,
};
inline constexpr int kNumDecodeStatuses = 14;

// The status name; values above 13 give "unknown".
const char* StatusName(uint8_t status);
inline const char* StatusName(PktDecodeStatus s) { return StatusName(static_cast<uint8_t>(s)); }
std::string String(PktDecodeStatus s);

// TCP flag bits of TcpPacket::Flags.
inline constexpr uint16_t kFlagFIN = 0x01, kFlagSYN = 0x02, kFlagRST = 0x04, kFlagPSH = 0x08,
                          kFlagACK = 0x10, kFlagURG = 0x20, kFlagECE = 0x40, kFlagCWR = 0x80,
                          kFlagNS = 0x100;

// The plain fields of a TcpPacket, apart so that the decoder can fill adjacent ones with single
// wide writes (see NewPacketAllocless).
struct TcpPacketFields {
  // Addresses: the address bytes in wire order, four per word, each word a little-endian load of
  // its bytes (first byte lowest). IPv4 uses only word 0; the other three are 0.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;      // TCP flags byte, plus NS as bit 8
  uint16_t HeaderLen = 0;  // IP header plus TCP header, in bytes
  bool IsRequest = false;  // set by the connection table, not by the decoder
  bool Saved = false;      // Payload is a private copy (see Save)
  bool IsIPv4 = false;
  std::chrono::system_clock::time_point Timestamp{};
  // The TCP payload. As decoded it is a view into the capture buffer, valid only during the packet
  // callback; Save makes it a private copy.
  std::span<const uint8_t> Payload;
};

struct TcpPacket : TcpPacketFields {
  // Makes Payload a private copy, once; copies of a saved packet share that buffer.
  void Save();

  // "a.b.c.d:port" or "[ipv6]:port".
  std::string GetSrc() const;
  std::string GetDst() const;

  // The address bytes (4 or 16) in wire order.
  std::vector<uint8_t> SrcIP() const;
  std::vector<uint8_t> DstIP() const;

 private:
  std::shared_ptr<const uint8_t[]> owned_;
};

// Decodes one captured frame into `out`. On kOk the record is filled (except IsRequest and Saved,
// which keep their values); on any other status its contents are unspecified. Never reads beyond
// hdr.caplen bytes of `data` and allocates nothing.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* data, int32_t link_type,
                                   TcpPacket* out);

}  // namespace zr::proto::pcap::pkt
