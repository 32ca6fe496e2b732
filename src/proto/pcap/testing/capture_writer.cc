/*
 * Turns TCP segments into link-layer frames and writes them through libpcap's dump writer. TcpFlow
 * gives each segment its numbers and time, BuildFrame puts a link header before the datagram with
 * its checksums, and DumpFrames writes the frames to a memory stream or a file. The overloads
 * taking segments build frames first and pass them to the overloads taking frames. A segment that
 * cannot be built panics, while a failed write comes back as an error.
 */
#include "proto/pcap/testing/capture_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "rt/panic.h"

namespace zr::proto::pcap::testing {
namespace {

// High byte first, as network headers need: 0x1234 is stored as 12 34. The vector must already
// reach past `at + 1`, since nothing here grows it.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// Adds big-endian 16-bit words to `sum` without folding, so calls can be chained. An odd last byte
// counts as the high half of a word, so only the last piece of a chain may have odd length. 65535
// bytes add less than 2^31, which leaves room for the carries.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}
// Internet checksum: carries are added back until none is left, then the bits are inverted. One
// pass may not do: 0x2fffe gives 0x10000, then 1, and the result is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

struct Addr {
  bool v4 = true;
  uint8_t b[16] = {};
};
Addr ParseAddr(const std::string& s) {
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b) == 1) return a;
  a.v4 = false;
  if (inet_pton(AF_INET6, s.c_str(), a.b) == 1) return a;
  rt::Panicf("capture writer: bad address %q", s);
}

// The IP datagram (header, TCP header, payload) of `s`.
std::vector<uint8_t> BuildDatagram(const Segment& s) {
  Addr src = ParseAddr(s.src), dst = ParseAddr(s.dst);
  if (src.v4 != dst.v4) rt::Panicf("capture writer: mixed address families");
  // The TCP header length is a 4-bit count of 32-bit words, at most 60 bytes, which leaves 40 for
  // options after the fixed 20.
  if (s.tcp_options < 0 || s.tcp_options > 40 || s.tcp_options % 4 != 0) {
    rt::Panicf("capture writer: bad TCP option length %d", s.tcp_options);
  }
  const size_t ip_len = src.v4 ? 20 : 40;
  const size_t tcp_len = 20 + static_cast<size_t>(s.tcp_options);
  const size_t total = ip_len + tcp_len + s.payload.size();
  if (total > 65535) rt::Panicf("capture writer: segment too long");
  // Zero-filled, so both checksum fields count as zero while their sums are taken.
  std::vector<uint8_t> d(total);
  uint32_t pseudo = 0;
  const size_t alen = src.v4 ? 4 : 16;
  if (src.v4) {
    d[0] = 0x45;
    Put16(d, 2, static_cast<uint16_t>(total));
    Put16(d, 4, 0x1234);  // identification
    Put16(d, 6, 0x4000);  // don't fragment
    d[8] = 64;
    d[9] = 6;
    std::memcpy(&d[12], src.b, 4);
    std::memcpy(&d[16], dst.b, 4);
    // Has to follow the other header fields, since it covers all 20 bytes.
    Put16(d, 10, Fold(SumWords(d.data(), 20)));
  } else {
    d[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, where the IPv4 field above counts the
    // header too. IPv6 has no header checksum.
    Put16(d, 4, static_cast<uint16_t>(tcp_len + s.payload.size()));
    d[6] = 6;
    d[7] = 64;
    std::memcpy(&d[8], src.b, 16);
    std::memcpy(&d[24], dst.b, 16);
  }
  // The TCP checksum also covers a pseudo-header: both addresses, protocol number 6 and the TCP
  // length. Its zero bytes add nothing, so one sum serves both IP versions.
  pseudo = SumWords(src.b, alen, pseudo);
  pseudo = SumWords(dst.b, alen, pseudo);
  pseudo += 6;
  pseudo += static_cast<uint32_t>(tcp_len + s.payload.size());

  const size_t t = ip_len;
  Put16(d, t, s.sport);
  Put16(d, t + 2, s.dport);
  Put32(d, t + 4, s.seq);
  Put32(d, t + 8, s.ack);
  // Header length in words goes in the high four bits, the ninth flag (kNS) in the lowest. With 12
  // option bytes tcp_len is 32, giving 0x80, or 0x81 with kNS.
  d[t + 12] = static_cast<uint8_t>((tcp_len / 4) << 4 | ((s.flags >> 8) & 1));
  d[t + 13] = static_cast<uint8_t>(s.flags);
  Put16(d, t + 14, 65535);                             // window
  for (size_t i = 20; i < tcp_len; ++i) d[t + i] = 1;  // NOP options
  std::memcpy(&d[t + tcp_len], s.payload.data(), s.payload.size());
  // Comes last because it covers the header, options and payload written above.
  Put16(d, t + 16, Fold(SumWords(&d[t], tcp_len + s.payload.size(), pseudo)));
  return d;
}

// Releases the dumper before the handle on every return path. Closing the dumper also closes the
// FILE it took over.
struct DumpCloser {
  pcap_dumper_t* d = nullptr;
  pcap_t* p = nullptr;
  ~DumpCloser() {
    if (d) pcap_dump_close(d);
    if (p) pcap_close(p);
  }
};

// Writes the frames to `f` (which the dumper takes over).
Status DumpFrames(FILE* f, Link link, std::span<const Frame> frames, int snaplen) {
  DumpCloser c;
  // A handle with no capture behind it, which supplies the link type and snaplen for the file
  // header. Frames are not cut to snaplen here.
  c.p = pcap_open_dead(Dlt(link), snaplen);
  if (!c.p) {
    // No dumper owns `f` yet, so it is closed by hand.
    std::fclose(f);
    return Err("pcap_open_dead failed");
  }
  c.d = pcap_dump_fopen(c.p, f);
  if (!c.d) {
    std::string e = pcap_geterr(c.p);
    std::fclose(f);
    return Err("pcap_dump_fopen: " + e);
  }
  for (const Frame& fr : frames) {
    pcap_pkthdr h{};
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(fr.ts.time_since_epoch());
    h.ts.tv_sec = static_cast<time_t>(us.count() / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
    h.caplen = static_cast<bpf_u_int32>(fr.bytes.size());
    // A wire_len larger than the bytes present makes the frame read back as truncated by the
    // capture.
    h.len = fr.wire_len ? fr.wire_len : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(c.d), &h, fr.bytes.data());
  }
  // pcap_dump returns nothing, so a failed write can only be noticed here.
  if (pcap_dump_flush(c.d) != 0) return Err("pcap_dump_flush failed");
  return Ok();
}

std::vector<Frame> ToFrames(std::span<const Segment> segments, Link link) {
  std::vector<Frame> frames;
  frames.reserve(segments.size());
  for (const Segment& s : segments) frames.push_back(MakeFrame(s, link));
  return frames;
}

}  // namespace

int32_t Dlt(Link l) {
  switch (l) {
    case Link::kEthernet:
      return DLT_EN10MB;
    case Link::kLinuxSll:
      return DLT_LINUX_SLL;
    case Link::kLoopback:
      return DLT_NULL;
    case Link::kRaw:
      return DLT_RAW;
  }
  return DLT_EN10MB;
}

std::vector<uint8_t> BuildFrame(const Segment& s, Link link) {
  std::vector<uint8_t> ip = BuildDatagram(s);
  // The version is read back from the first nibble of the datagram, so the addresses need no
  // second parse.
  const bool v4 = (ip[0] >> 4) == 4;
  const uint16_t ethertype = v4 ? 0x0800 : 0x86DD;
  std::vector<uint8_t> f;
  switch (link) {
    case Link::kEthernet: {
      f.assign(12, 0);
      const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
      std::memcpy(f.data(), macs, 12);
      // Each tag adds four bytes, its type and then 00 0a, before the real ethertype. One tag
      // makes the header 12 + 4 + 2 = 18 bytes.
      for (uint16_t tag : s.tags) {
        f.push_back(static_cast<uint8_t>(tag >> 8));
        f.push_back(static_cast<uint8_t>(tag));
        f.push_back(0);
        f.push_back(10);  // VLAN id 10
      }
      f.push_back(static_cast<uint8_t>(ethertype >> 8));
      f.push_back(static_cast<uint8_t>(ethertype));
      break;
    }
    case Link::kLinuxSll: {
      f.assign(14, 0);
      f[1] = 0;     // packet type: to us
      f[3] = 1;     // ARPHRD_ETHER
      f[5] = 6;     // address length
      f[6] = 0x02;  // source hardware address
      f[11] = 0x01;
      // The protocol field at offset 14 takes the first tag type if there is one, otherwise the
      // ethertype.
      for (uint16_t tag : s.tags) {
        f.push_back(static_cast<uint8_t>(tag >> 8));
        f.push_back(static_cast<uint8_t>(tag));
        f.push_back(0);
        f.push_back(10);
      }
      f.push_back(static_cast<uint8_t>(ethertype >> 8));
      f.push_back(static_cast<uint8_t>(ethertype));
      break;
    }
    case Link::kLoopback: {
      const uint32_t family = v4 ? 2 : 30;
      // Low byte first: IPv6 gives 1e 00 00 00.
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(family >> (8 * i)));
      break;
    }
    case Link::kRaw:
      break;
  }
  f.insert(f.end(), ip.begin(), ip.end());
  // These zeros lie beyond the length in the IP header, which is how a decoder can tell them from
  // payload.
  f.insert(f.end(), s.padding, 0);
  return f;
}

Frame MakeFrame(const Segment& s, Link link) {
  Frame fr;
  fr.bytes = BuildFrame(s, link);
  fr.wire_len = static_cast<uint32_t>(fr.bytes.size());
  fr.ts = s.ts;
  return fr;
}

Result<std::string> CaptureBytes(Link link, std::span<const Frame> frames, int snaplen) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (!f) return Err("open_memstream failed");
  // `buf` and `size` are only settled once the stream is flushed or closed, so they are read after
  // this call.
  Status st = DumpFrames(f, link, frames, snaplen);  // closes f
  std::string out;
  if (buf) out.assign(buf, size);
  // The stream's buffer belongs to the caller, also when the dump failed.
  std::free(buf);
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<std::string> CaptureBytes(Link link, std::span<const Segment> segments, int snaplen) {
  std::vector<Frame> frames = ToFrames(segments, link);
  return CaptureBytes(link, frames, snaplen);
}

Status WriteCaptureFile(const std::string& path, Link link, std::span<const Frame> frames,
                        int snaplen) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
  // applies only to a newly created file; an existing one keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err("open " + path + ": " + std::strerror(errno));
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return Err("fdopen " + path + " failed");
  }
  return DumpFrames(f, link, frames, snaplen);
}

Status WriteCaptureFile(const std::string& path, Link link, std::span<const Segment> segments,
                        int snaplen) {
  std::vector<Frame> frames = ToFrames(segments, link);
  return WriteCaptureFile(path, link, frames, snaplen);
}

Result<TempCaptureFile> TempCaptureFile::Create(Link link, std::span<const Frame> frames,
                                                int snaplen) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zr-capture-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name afterwards.
  if (!mkdtemp(tmpl.data())) return Err("mkdtemp failed");
  TempCaptureFile t;
  // Set before the write, so that `t` removes the directory if the write fails.
  t.dir_ = tmpl;
  t.path_ = tmpl + "/capture.pcap";
  Status st = WriteCaptureFile(t.path_, link, frames, snaplen);
  if (!st) return tl::unexpected(st.error());
  return t;
}

Result<TempCaptureFile> TempCaptureFile::Create(Link link, std::span<const Segment> segments,
                                                int snaplen) {
  std::vector<Frame> frames = ToFrames(segments, link);
  return Create(link, frames, snaplen);
}

TempCaptureFile::TempCaptureFile(TempCaptureFile&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
  // A moved-from string need not be empty, and a name left in `o` would make its destructor delete
  // the directory now owned here.
  o.dir_.clear();
  o.path_.clear();
}

TempCaptureFile& TempCaptureFile::operator=(TempCaptureFile&& o) noexcept {
  if (this != &o) {
    // The directory held so far goes first, as its name is about to be overwritten.
    Remove();
    dir_ = std::move(o.dir_);
    path_ = std::move(o.path_);
    o.dir_.clear();
    o.path_.clear();
  }
  return *this;
}

TempCaptureFile::~TempCaptureFile() { Remove(); }

void TempCaptureFile::Remove() {
  // An empty dir_ means nothing is owned, as after a move or an earlier Remove.
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters as the destructor runs
  // this; the result is ignored.
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
  path_.clear();
}

TcpFlow::TcpFlow(std::string client, uint16_t client_port, std::string server, uint16_t server_port,
                 uint32_t client_isn, uint32_t server_isn,
                 std::chrono::system_clock::time_point start, std::chrono::microseconds step)
    : client_(std::move(client)),
      server_(std::move(server)),
      cport_(client_port),
      sport_(server_port),
      cseq_(client_isn),
      sseq_(server_isn),
      now_(start),
      step_(step) {}

// Stamps a segment from the current state, then advances the sender's sequence number and the
// clock, so segments must be made in the order they are to appear.
Segment TcpFlow::Make(bool from_client, uint16_t flags, std::string_view payload) {
  Segment s;
  s.src = from_client ? client_ : server_;
  s.sport = from_client ? cport_ : sport_;
  s.dst = from_client ? server_ : client_;
  s.dport = from_client ? sport_ : cport_;
  uint32_t& mine = from_client ? cseq_ : sseq_;
  s.seq = mine;
  // Acknowledges everything the other side has sent so far.
  s.ack = (flags & kACK) ? (from_client ? sseq_ : cseq_) : 0;
  s.flags = flags;
  s.payload = std::string(payload);
  s.ts = now_;
  now_ += step_;
  mine += static_cast<uint32_t>(payload.size());
  // SYN and FIN each use up one sequence number; a bare ACK or RST uses none.
  if (flags & (kSYN | kFIN)) mine += 1;
  return s;
}

// With the default start numbers: SYN seq 1000, SYN-ACK seq 500000 ack 1001, ACK seq 1001 ack
// 500001.
std::vector<Segment> TcpFlow::Open() {
  std::vector<Segment> v;
  v.push_back(Make(true, kSYN, {}));
  v.push_back(Make(false, kSYN | kACK, {}));
  v.push_back(Make(true, kACK, {}));
  return v;
}

Segment TcpFlow::Request(std::string_view payload) { return Make(true, kPSH | kACK, payload); }
Segment TcpFlow::Response(std::string_view payload) { return Make(false, kPSH | kACK, payload); }
Segment TcpFlow::ClientAck() { return Make(true, kACK, {}); }
Segment TcpFlow::ServerAck() { return Make(false, kACK, {}); }
Segment TcpFlow::ClientFin() { return Make(true, kFIN | kACK, {}); }
Segment TcpFlow::ServerFin() { return Make(false, kFIN | kACK, {}); }
Segment TcpFlow::ClientRst() { return Make(true, kRST | kACK, {}); }
Segment TcpFlow::ServerRst() { return Make(false, kRST | kACK, {}); }

// Each FIN advances its side by one, so the server's FIN acknowledges the client's and the last
// ACK covers the server's.
std::vector<Segment> TcpFlow::Close() {
  std::vector<Segment> v;
  v.push_back(ClientFin());
  v.push_back(ServerFin());
  v.push_back(ClientAck());
  return v;
}

}  // namespace zr::proto::pcap::testing
