// The program's only contact with libpcap: one capture handle per capture source (live device,
// capture file, or a pcap stream on an open descriptor), the capture loop with its allocation-free
// per-frame decode, the capture counters, and the device listing.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "proto/pcap/stat/stat.h"
#include "rt/result.h"

namespace zr::proto::pcap {

// The error of a source that has nothing (more) to give: FindOneDev without a match, and the
// statistics read of a sniffer that is not running.
Error EndOfInput();
bool IsEndOfInput(const Error& e);

// Interface flags (the values of the platform's interface flag bits).
inline constexpr uint32_t kIfUp = 1, kIfBroadcast = 2, kIfLoopback = 4, kIfPointToPoint = 8,
                          kIfMulticast = 16;

// One entry of the device listing.
struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // 4 bytes IPv4, 16 bytes IPv6
  uint32_t Flags = 0;
};

// An IPv4 endpoint as a frame carries it: the address bytes in wire order read as a little-endian
// word (first byte lowest, as in TcpPacket), and the port.
struct Ipv4Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// The packet callback: true asks the loop to stop.
using PacketCallback = std::function<bool(pkt::TcpPacket&)>;

// A receiver of decoded frames that the loop calls directly, once per frame.
class FrameSink {
 public:
  // True asks the loop to stop.
  virtual bool OnFrame(pkt::TcpPacket& p) = 0;

 protected:
  ~FrameSink() = default;
};

class Pcap {
 public:
  // A live capture handle for `device` (not yet activated).
  [[nodiscard]] static Result<std::unique_ptr<Pcap>> Create(const std::string& device);
  // A capture file by name, or (with an empty name) the pcap stream on the open descriptor `fd`.
  // The handle reads from its own duplicate of `fd`; the caller keeps and closes `fd`.
  [[nodiscard]] static Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& file_name,
                                                                 int fd = -1);

  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;
  // Closes the handle when the owner has not.
  ~Pcap();

  [[nodiscard]] Status SetBufferSize(int32_t bytes);
  [[nodiscard]] Status SetSnaplen(int32_t length);
  [[nodiscard]] Status SetPromisc(bool on);
  [[nodiscard]] Status SetTimeout(int32_t ms);
  [[nodiscard]] Status Activate();

  // Compiles and installs `expr`; returns the number of BPF instructions.
  [[nodiscard]] Result<uint32_t> Setfilter(const std::string& expr);
  // Declares, before Setfilter, that the filters to come pass every frame that carries an IPv4
  // TCP segment (no later fragment) to or from one of `endpoints`, on an Ethernet link without a
  // VLAN tag or a cooked link. A capture file or stream then recognises those frames itself and
  // runs the filter program only on the others, with the same outcome; a live capture, filtered
  // in the kernel, ignores it.
  void SetFilterShortcut(std::vector<Ipv4Endpoint> endpoints);

  // Runs pcap_loop on the calling thread; every frame is decoded into the handle's single packet
  // record (valid only during the callback). An exception thrown by the callback stops the loop
  // and is thrown again here once libpcap has returned.
  void LoopWithCallbackAllocless(int count, PacketCallback cb);
  // The same loop with a receiver called directly (no std::function per frame).
  void LoopWithSinkAllocless(int count, FrameSink& sink);
  // The same, but each frame decoded into a fresh record; every decode failure counts as
  // "unknown".
  void LoopWithCallback(int count, PacketCallback cb);
  // Asks a running loop to return. Safe from any thread and from inside the callback; does
  // nothing once the handle is closed.
  void BreakLoop();

  // Totals since the handle was opened; ConnTracked is left 0.
  [[nodiscard]] Result<stat::Stat> Getstats();
  int32_t Datalink();
  Error GetErr();
  // Closes the libpcap handle once; later calls do nothing.
  void Close();

  // Reads one frame: (record, 1) when it decoded; (none, 0) when it did not; otherwise (none,
  // libpcap's result: 0 timeout, -1 error, -2 end of file).
  std::pair<std::optional<pkt::TcpPacket>, int32_t> NextEx2();

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

  // Frames handed to the packet callback, and decode failures by status.
  uint32_t PacketCount() const { return pkt_cnt_.load(std::memory_order_relaxed); }
  uint32_t DecodeErrors(pkt::PktDecodeStatus s) const;

 private:
  Pcap() = default;
  [[nodiscard]] Status OpenFile();
  // Hands the opened stream `f` (owned from here on) to libpcap.
  [[nodiscard]] Status OpenStream(FILE* f);
  [[nodiscard]] Status CheckOfflineLink();
  Status CheckStatus(int rc);
  void Loop(int count, pcap_handler handler, FrameSink& sink);
  // With a filter applied here: whether the frame passes it, counted against a counted loop.
  bool CountDelivery(const pcap_pkthdr& h, const u_char* bytes);
  bool OwnFilterPasses(const pcap_pkthdr& h, const u_char* bytes) const;
  bool ShortcutPasses(const pcap_pkthdr& h, const u_char* bytes) const;
  friend void HandleFrameAllocless(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  friend void HandleFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes);

  // What the frame handlers use for every frame, first and together: the record, the receiver and
  // the counters in the two cache lines the record starts.
  alignas(64) pkt::TcpPacket packet_;
  FrameSink* sink_ = nullptr;  // the receiver of the running loop
  pcap_t* cptr_ = nullptr;
  int32_t datalink_type_ = -1;
  // Written only by the thread that runs the loop; read by statistics readers on any thread.
  std::atomic<uint32_t> pkt_cnt_{0};
  int32_t remaining_ = -1;  // frames a counted loop that filters here still hands over
  bool filter_self_ = false;
  bool offline_ = false;
  std::vector<Ipv4Endpoint> shortcut_;
  // The filter of an offline source with a shortcut, applied here instead of by libpcap.
  bpf_program own_filter_{};
  // The stdio buffer of an offline source; it outlives the stream, which pcap_close closes.
  std::unique_ptr<char[]> file_buf_;
  std::mutex m_;  // guards closed_ around pcap_close, pcap_breakloop and pcap_stats
  bool closed_ = false;
  std::exception_ptr loop_error_;
  std::array<std::atomic<uint32_t>, pkt::kNumDecodeStatuses> pkt_err_{};
};

// The host's capture devices that have at least one IPv4 or IPv6 address, in libpcap's order.
[[nodiscard]] Result<std::vector<Interface>> FindAllDevs();
// The listed device named `name`; EndOfInput() when the listing fails or none matches.
[[nodiscard]] Result<Interface> FindOneDev(const std::string& name);

namespace detail {
// The address bytes of a socket address: 4 for AF_INET, 16 for AF_INET6.
[[nodiscard]] Result<std::vector<uint8_t>> GetNetAddr(const sockaddr* sa);
// Turns one libpcap device list into interfaces (the walk behind FindAllDevs).
std::vector<Interface> ConvertDevices(const pcap_if_t* devs);
}  // namespace detail

}  // namespace zr::proto::pcap
