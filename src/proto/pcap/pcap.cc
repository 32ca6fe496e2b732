#include "proto/pcap/pcap.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "rt/text.h"

namespace zr::proto::pcap {
namespace {

// Serialises device listings.
std::mutex& DevsMutex() {
  static std::mutex mu;
  return mu;
}

constexpr size_t kErrBufSize = PCAP_ERRBUF_SIZE;  // 256

// The read buffer of a capture file or stream. libpcap reads every record with two small freads;
// stdio's default buffer (one block) turns a large file into a read call every few dozen frames.
constexpr size_t kFileBufSize = 256 * 1024;

Error DltError(int dlt) { return Error(rt::Sprintf("invalid DLT %d", dlt)); }

// Frames whose record is handed on: the counts in pkt_err_ are indexed by status.
inline void CountDecodeError(std::array<std::atomic<uint32_t>, pkt::kNumDecodeStatuses>& errs,
                             pkt::PktDecodeStatus st) {
  size_t i = static_cast<size_t>(st);
  if (i >= errs.size()) i = static_cast<size_t>(pkt::PktDecodeStatus::kUnknown);
  errs[i].fetch_add(1, std::memory_order_relaxed);
}

inline uint16_t Be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Le32(const u_char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One more frame. Only the capture thread counts, so a plain store suffices (readers on other
// threads still see whole values) and the frame path needs no locked instruction.
inline void CountFrame(std::atomic<uint32_t>& n) {
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Adapts a std::function callback to the loop's receiver.
class CallbackSink final : public FrameSink {
 public:
  explicit CallbackSink(PacketCallback cb) : cb_(std::move(cb)) {}
  bool OnFrame(pkt::TcpPacket& p) override { return cb_(p); }

 private:
  PacketCallback cb_;
};

}  // namespace

Error EndOfInput() { return Error("EOF", ErrorKind::kEndOfInput); }
bool IsEndOfInput(const Error& e) { return e.Is(ErrorKind::kEndOfInput); }

// The per-frame handlers run inside pcap_loop on the capture thread. No exception may unwind
// through libpcap: the first one is kept, the loop is broken, and the loop rethrows it.
void HandleFrameAllocless(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  if (p->filter_self_ && !p->CountDelivery(*h, bytes)) return;
  CountFrame(p->pkt_cnt_);
  pkt::PktDecodeStatus st = pkt::NewPacketAllocless(*h, bytes, p->datalink_type_, &p->packet_);
  if (st != pkt::PktDecodeStatus::kOk) [[unlikely]] {
    CountDecodeError(p->pkt_err_, st);
    return;
  }
  try {
    if (p->sink_->OnFrame(p->packet_)) pcap_breakloop(p->cptr_);
  } catch (...) {
    if (!p->loop_error_) p->loop_error_ = std::current_exception();
    pcap_breakloop(p->cptr_);
  }
}

void HandleFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  if (p->filter_self_ && !p->CountDelivery(*h, bytes)) return;
  CountFrame(p->pkt_cnt_);
  auto rec = std::make_unique<pkt::TcpPacket>();
  if (pkt::NewPacketAllocless(*h, bytes, p->datalink_type_, rec.get()) !=
      pkt::PktDecodeStatus::kOk) {
    CountDecodeError(p->pkt_err_, pkt::PktDecodeStatus::kUnknown);
    return;
  }
  try {
    if (p->sink_->OnFrame(*rec)) pcap_breakloop(p->cptr_);
  } catch (...) {
    if (!p->loop_error_) p->loop_error_ = std::current_exception();
    pcap_breakloop(p->cptr_);
  }
}

Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  char errbuf[kErrBufSize] = {};
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = device;
  p->cptr_ = pcap_create(device.c_str(), errbuf);
  if (!p->cptr_) return Err(errbuf);
  return p;
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& file_name, int fd) {
  std::unique_ptr<Pcap> p(new Pcap());
  if (!file_name.empty()) {
    p->FileName = file_name;
    Status st = p->OpenFile();
    if (!st) return tl::unexpected(st.error());
    return p;
  }
  if (fd < 0) return Err("no capture stream to read");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err(rt::Sprintf("fcntl: %s", std::strerror(errno)));
  if ((flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Err(rt::Sprintf("fcntl: %s", std::strerror(errno)));
  }
  // The handle owns a duplicate, so closing the handle never closes the caller's descriptor.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Err(rt::Sprintf("dup: %s", std::strerror(errno)));
  FILE* f = ::fdopen(own, "rb");
  if (!f) {
    ::close(own);
    return Err(rt::Sprintf("fdopen: %s", std::strerror(errno)));
  }
  Status st = p->OpenStream(f);
  if (!st) return tl::unexpected(st.error());
  return p;
}

Status Pcap::OpenFile() {
  // "-" is the standard input, which libpcap opens itself.
  if (FileName == "-") {
    char errbuf[kErrBufSize] = {};
    cptr_ = pcap_open_offline(FileName.c_str(), errbuf);
    if (!cptr_) return Err(errbuf);
    return CheckOfflineLink();
  }
  // Opened here rather than by libpcap for the close-on-exec flag and the read buffer; the error
  // text is libpcap's own ("name: reason").
  FILE* f = std::fopen(FileName.c_str(), "rbe");
  if (!f) return Err(rt::Sprintf("%s: %s", FileName, std::strerror(errno)));
  return OpenStream(f);
}

Status Pcap::OpenStream(FILE* f) {
  file_buf_ = std::make_unique_for_overwrite<char[]>(kFileBufSize);
  if (std::setvbuf(f, file_buf_.get(), _IOFBF, kFileBufSize) != 0) file_buf_.reset();
  // Only the thread that runs the loop reads the stream: stdio need not lock it per read.
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  char errbuf[kErrBufSize] = {};
  cptr_ = pcap_fopen_offline(f, errbuf);
  if (!cptr_) {
    std::fclose(f);
    return Err(errbuf);
  }
  return CheckOfflineLink();
}

Status Pcap::CheckOfflineLink() {
  offline_ = true;
  Snaplen = pcap_snapshot(cptr_);
  datalink_type_ = Datalink();
  if (datalink_type_ < 0) {
    pcap_close(cptr_);
    cptr_ = nullptr;
    return Err(DltError(datalink_type_));
  }
  return Ok();
}

Pcap::~Pcap() {
  Close();
  if (filter_self_) pcap_freecode(&own_filter_);
}

Status Pcap::CheckStatus(int rc) {
  if (rc == 0) return Ok();
  return Err(rt::Sprintf("%s(errnum=%d)", "", rc));
}

Status Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return Err("negative buffer size");
  int rc = pcap_set_buffer_size(cptr_, bytes);
  return rc < 0 ? CheckStatus(rc) : Ok();
}

Status Pcap::SetSnaplen(int32_t length) {
  Status st = CheckStatus(pcap_set_snaplen(cptr_, length));
  if (st) Snaplen = length;
  return st;
}

Status Pcap::SetPromisc(bool on) {
  Status st = CheckStatus(pcap_set_promisc(cptr_, on ? 1 : 0));
  if (st) Promisc = on ? 1 : 0;
  return st;
}

Status Pcap::SetTimeout(int32_t ms) {
  Status st = CheckStatus(pcap_set_timeout(cptr_, ms));
  if (st) Timeout = ms;
  return st;
}

Status Pcap::Activate() {
  // Warnings (positive results) fail too: a capture that is not exactly what was asked for is
  // not used.
  Status st = CheckStatus(pcap_activate(cptr_));
  if (!st) return st;
  int dlt = pcap_datalink(cptr_);
  if (dlt < 0) return Err(DltError(dlt));
  datalink_type_ = dlt;
  return Ok();
}

Result<uint32_t> Pcap::Setfilter(const std::string& expr) {
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return tl::unexpected(GetErr());
  }
  uint32_t n = prog.bf_len;
  if (offline_ && !shortcut_.empty()) {
    // What libpcap does with the filter of a capture file: check the program and keep it.
    if (!bpf_validate(prog.bf_insns, static_cast<int>(prog.bf_len))) {
      pcap_freecode(&prog);
      return Err("BPF program is not valid");
    }
    if (filter_self_) pcap_freecode(&own_filter_);
    own_filter_ = prog;
    filter_self_ = true;
    Filters.push_back(expr);
    return n;
  }
  if (pcap_setfilter(cptr_, &prog) != 0) {
    pcap_freecode(&prog);
    return tl::unexpected(GetErr());
  }
  Filters.push_back(expr);
  pcap_freecode(&prog);
  return n;
}

void Pcap::SetFilterShortcut(std::vector<Ipv4Endpoint> endpoints) {
  // A filter libpcap already applies would apply as well.
  if (Filters.empty()) shortcut_ = std::move(endpoints);
}

// The frames the shortcut recognises pass the filter by its promise; the rest go through the
// program exactly as libpcap would run it.
bool Pcap::OwnFilterPasses(const pcap_pkthdr& h, const u_char* bytes) const {
  return ShortcutPasses(h, bytes) || pcap_offline_filter(&own_filter_, &h, bytes) != 0;
}

bool Pcap::CountDelivery(const pcap_pkthdr& h, const u_char* bytes) {
  if (!OwnFilterPasses(h, bytes)) return false;
  // A counted loop counts the frames that pass, as libpcap's own count does.
  if (remaining_ > 0 && --remaining_ == 0) pcap_breakloop(cptr_);
  return true;
}

bool Pcap::ShortcutPasses(const pcap_pkthdr& h, const u_char* d) const {
  const size_t c = h.caplen;
  size_t ip = 0;
  if (datalink_type_ == DLT_EN10MB) {
    if (c < 14 || Be16(d + 12) != 0x0800) return false;
    ip = 14;
  } else if (datalink_type_ == DLT_LINUX_SLL) {
    if (c < 16 || Be16(d + 14) != 0x0800) return false;
    ip = 16;
  } else {
    return false;
  }
  if (c < ip + 20) return false;
  const u_char* h4 = d + ip;
  // TCP, and no later fragment (only the first carries the ports).
  if (h4[9] != 6 || (Be16(h4 + 6) & 0x1fff) != 0) return false;
  // The ports where a filter program looks for them: after the header length the IP header
  // declares, whatever that is.
  const size_t tcp = ip + size_t{h4[0] & 0x0fu} * 4;
  if (c < tcp + 4) return false;
  const uint32_t src = Le32(h4 + 12), dst = Le32(h4 + 16);
  const uint16_t sport = Be16(d + tcp), dport = Be16(d + tcp + 2);
  for (const Ipv4Endpoint& e : shortcut_) {
    if ((e.addr == dst && e.port == dport) || (e.addr == src && e.port == sport)) return true;
  }
  return false;
}

void Pcap::Loop(int count, pcap_handler handler, FrameSink& sink) {
  sink_ = &sink;
  loop_error_ = nullptr;
  remaining_ = filter_self_ && count > 0 ? count : -1;
  int rc = pcap_loop(cptr_, filter_self_ ? 0 : count, handler, reinterpret_cast<u_char*>(this));
  sink_ = nullptr;
  if (loop_error_) {
    std::exception_ptr e = std::exchange(loop_error_, nullptr);
    std::rethrow_exception(e);
  }
  if (rc == -1) log::Warnf("pcap_loop failure: %v", GetErr());
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback cb) {
  CallbackSink sink(std::move(cb));
  Loop(count, &HandleFrameAllocless, sink);
}

void Pcap::LoopWithSinkAllocless(int count, FrameSink& sink) {
  Loop(count, &HandleFrameAllocless, sink);
}

void Pcap::LoopWithCallback(int count, PacketCallback cb) {
  CallbackSink sink(std::move(cb));
  Loop(count, &HandleFrame, sink);
}

void Pcap::BreakLoop() {
  std::lock_guard lk(m_);
  if (cptr_ && !closed_) pcap_breakloop(cptr_);
}

Result<stat::Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard lk(m_);
    if (!cptr_ || closed_) return Err("capture handle is closed");
    if (pcap_stats(cptr_, &ps) == -1) return tl::unexpected(Error(pcap_geterr(cptr_)));
  }
  stat::Stat s;
  for (int i = 1; i < pkt::kNumDecodeStatuses; ++i) {
    uint32_t n = pkt_err_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    if (n) s.DecodeErr[pkt::StatusName(static_cast<uint8_t>(i))] = n;
  }
  s.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

uint32_t Pcap::DecodeErrors(pkt::PktDecodeStatus s) const {
  size_t i = static_cast<size_t>(s);
  return i < pkt_err_.size() ? pkt_err_[i].load(std::memory_order_relaxed) : 0;
}

int32_t Pcap::Datalink() { return pcap_datalink(cptr_); }

Error Pcap::GetErr() { return Error(pcap_geterr(cptr_)); }

void Pcap::Close() {
  std::lock_guard lk(m_);
  if (cptr_ && !closed_) {
    pcap_close(cptr_);
    closed_ = true;
  }
}

std::pair<std::optional<pkt::TcpPacket>, int32_t> Pcap::NextEx2() {
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc = pcap_next_ex(cptr_, &h, &data);
  // Frames the filter rejects are skipped, as libpcap skips them when it filters.
  while (rc == 1 && filter_self_ && !OwnFilterPasses(*h, data)) {
    rc = pcap_next_ex(cptr_, &h, &data);
  }
  if (rc != 1) return {std::nullopt, rc};
  CountFrame(pkt_cnt_);
  if (datalink_type_ < 0) datalink_type_ = pcap_datalink(cptr_);
  pkt::TcpPacket rec;
  if (pkt::NewPacketAllocless(*h, data, datalink_type_, &rec) != pkt::PktDecodeStatus::kOk) {
    CountDecodeError(pkt_err_, pkt::PktDecodeStatus::kUnknown);
    return {std::nullopt, 0};
  }
  // The payload would point into libpcap's buffer, which the next read reuses.
  rec.Save();
  return {std::move(rec), 1};
}

namespace detail {

Result<std::vector<uint8_t>> GetNetAddr(const sockaddr* sa) {
  if (!sa) return Err("Unsupported address type 0");
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return std::vector<uint8_t>(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return std::vector<uint8_t>(b, b + 16);
  }
  return Err(rt::Sprintf("Unsupported address type %d", static_cast<int>(sa->sa_family)));
}

std::vector<Interface> ConvertDevices(const pcap_if_t* devs) {
  static constexpr std::array<uint8_t, 6> kLoopbackHw = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
  static constexpr std::array<uint8_t, 6> kOtherHw = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<Interface> out;
  for (const pcap_if_t* d = devs; d; d = d->next) {
    if (!d->name || d->name[0] == '\0') break;
    Interface i;
    i.Name = d->name;
    if (d->description) i.Description = d->description;
    if (d->flags & PCAP_IF_LOOPBACK) {
      i.Flags = kIfLoopback | kIfUp;
      i.HardwareAddr = kLoopbackHw;
    } else {
      i.Flags = kIfUp;
      i.HardwareAddr = kOtherHw;
    }
    for (const pcap_addr_t* a = d->addresses; a; a = a->next) {
      Result<std::vector<uint8_t>> ip = GetNetAddr(a->addr);
      if (ip) i.Addresses.push_back(std::move(*ip));
    }
    if (!i.Addresses.empty()) out.push_back(std::move(i));
  }
  return out;
}

}  // namespace detail

Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard lk(DevsMutex());
  char errbuf[kErrBufSize] = {};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, errbuf) != 0 || !devs) {
    if (devs) pcap_freealldevs(devs);
    return Err(errbuf);
  }
  std::vector<Interface> out = detail::ConvertDevices(devs);
  pcap_freealldevs(devs);
  return out;
}

Result<Interface> FindOneDev(const std::string& name) {
  Result<std::vector<Interface>> all = FindAllDevs();
  if (!all) return tl::unexpected(EndOfInput());
  for (Interface& i : *all) {
    if (i.Name == name) return std::move(i);
  }
  return tl::unexpected(EndOfInput());
}

}  // namespace zr::proto::pcap
