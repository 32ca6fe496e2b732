// Synthesised capture files for tests: TCP segments turned into link-layer frames and written with
// libpcap's own dump writer, to a file or to memory.
//
//   TcpFlow f("10.0.0.1", 40000, "10.0.0.2", 6379);
//   std::vector<Segment> segs = f.Open();
//   segs.push_back(f.Request("*1\r\n$4\r\nPING\r\n"));
//   segs.push_back(f.Response("+PONG\r\n"));
//   auto file = TempCaptureFile::Create(Link::kEthernet, segs);   // file->path()
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace zr::proto::pcap::testing {

enum class Link {
  kEthernet,  // DLT_EN10MB
  kLinuxSll,  // DLT_LINUX_SLL (the "any" device)
  kLoopback,  // DLT_NULL: 4-byte little-endian address family (2 IPv4, 30 IPv6)
  kRaw,       // DLT_RAW: bare IP datagrams
};
// libpcap's link-layer type number of `l`.
int32_t Dlt(Link l);

// TCP flag bits.
inline constexpr uint16_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10,
                          kURG = 0x20, kECE = 0x40, kCWR = 0x80, kNS = 0x100;

struct Segment {
  std::string src = "10.0.0.1";  // IPv4 or IPv6 text; the family of src decides the IP version
  uint16_t sport = 40000;
  std::string dst = "10.0.0.2";
  uint16_t dport = 6379;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = kACK;
  std::string payload;
  std::chrono::system_clock::time_point ts{std::chrono::seconds(1700000000)};
  // Frame shaping for decoder tests.
  int tcp_options = 0;         // bytes of TCP options (NOPs), a multiple of 4, at most 40
  size_t padding = 0;          // link-layer trailer bytes after the IP datagram
  std::vector<uint16_t> tags;  // 802.1Q-style tag types inserted before the ethertype
};

// One captured frame: its bytes (the captured part) and its wire length.
struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t wire_len = 0;  // 0: same as bytes.size()
  std::chrono::system_clock::time_point ts{std::chrono::seconds(1700000000)};
};

// The link-layer frame of `s` (valid IP and TCP checksums). Panics on an unparsable address.
std::vector<uint8_t> BuildFrame(const Segment& s, Link link);
Frame MakeFrame(const Segment& s, Link link);

// A whole capture file (pcap format, microsecond timestamps) in memory.
[[nodiscard]] Result<std::string> CaptureBytes(Link link, std::span<const Frame> frames,
                                               int snaplen = 262144);
[[nodiscard]] Result<std::string> CaptureBytes(Link link, std::span<const Segment> segments,
                                               int snaplen = 262144);
// The same written to `path` (created with mode 0600, replaced when it exists).
[[nodiscard]] Status WriteCaptureFile(const std::string& path, Link link,
                                      std::span<const Segment> segments, int snaplen = 262144);
[[nodiscard]] Status WriteCaptureFile(const std::string& path, Link link,
                                      std::span<const Frame> frames, int snaplen = 262144);

// A capture file in a fresh private temporary directory, removed with the object.
class TempCaptureFile {
 public:
  [[nodiscard]] static Result<TempCaptureFile> Create(Link link, std::span<const Segment> segments,
                                                      int snaplen = 262144);
  [[nodiscard]] static Result<TempCaptureFile> Create(Link link, std::span<const Frame> frames,
                                                      int snaplen = 262144);
  TempCaptureFile(TempCaptureFile&& o) noexcept;
  TempCaptureFile& operator=(TempCaptureFile&& o) noexcept;
  TempCaptureFile(const TempCaptureFile&) = delete;
  TempCaptureFile& operator=(const TempCaptureFile&) = delete;
  ~TempCaptureFile();
  const std::string& path() const { return path_; }

 private:
  TempCaptureFile() = default;
  void Remove();
  std::string dir_;
  std::string path_;
};

// One TCP connection between a client and a server that hands out segments with consistent
// sequence and acknowledgement numbers; each segment is stamped `step` after the previous one.
class TcpFlow {
 public:
  TcpFlow(std::string client, uint16_t client_port, std::string server, uint16_t server_port,
          uint32_t client_isn = 1000, uint32_t server_isn = 500000,
          std::chrono::system_clock::time_point start =
              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
          std::chrono::microseconds step = std::chrono::microseconds(100));

  // SYN, SYN-ACK, ACK.
  std::vector<Segment> Open();
  // Client to server and server to client data (PSH|ACK); sequence numbers advance.
  Segment Request(std::string_view payload);
  Segment Response(std::string_view payload);
  // Bare ACKs.
  Segment ClientAck();
  Segment ServerAck();
  // FIN from the client, FIN from the server, final ACK.
  std::vector<Segment> Close();
  Segment ClientFin();
  Segment ServerFin();
  Segment ClientRst();
  Segment ServerRst();

  uint32_t client_seq() const { return cseq_; }
  uint32_t server_seq() const { return sseq_; }
  void set_time(std::chrono::system_clock::time_point t) { now_ = t; }
  std::chrono::system_clock::time_point time() const { return now_; }

 private:
  Segment Make(bool from_client, uint16_t flags, std::string_view payload);
  std::string client_, server_;
  uint16_t cport_, sport_;
  uint32_t cseq_, sseq_;
  std::chrono::system_clock::time_point now_;
  std::chrono::microseconds step_;
};

}  // namespace zr::proto::pcap::testing
