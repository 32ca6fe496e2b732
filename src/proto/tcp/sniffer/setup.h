// Sniffer set-up: opening a capture source (live device or capture file), composing and
// installing the capture filter that selects the watched server's TCP traffic, and the sniffer's
// settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "rt/result.h"

namespace zr::proto::tcp::sniffer {

// A capture device with the server endpoints it carries.
struct Netdevice {
  std::string Name;
  std::vector<Endpoint> Binds;
  bool IsLoopback = false;
  std::optional<Error> Err;

  // The port shared by every endpoint; -1 when there are none or they differ.
  int Port() const;
  // "name(markers endpoints)": markers "Error " and "IsLoopback ", endpoints joined by " | ".
  std::string String() const;
};

// "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped address in dotted form).
std::string EndpointText(const Endpoint& e);

// The pseudo device of capture files; its addresses are 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "BMtestDEV";
// The smallest read timeout passed to libpcap.
inline constexpr int32_t kMinCaptureTimeoutMs = 10;

// Settings of every capture source (from the capture options).
struct SnifferSettings {
  int32_t bufLen = 0;        // capture buffer bytes (live only)
  int32_t snaplen = 0;       // snapshot length (live only)
  int32_t timeout = 0;       // read timeout in ms (live only); at least 10 is used
  bool supportIPv6 = false;  // IPv6 endpoints are resolved
  int vlanLevel = 0;         // VLAN tags to allow
  int vlanID = 0;            // id the first tag must carry; 0 = any
  uint8_t subsampling = 0;   // capture one client connection in 2^n (n above 8 counts as 8)
  TcpConnectionHandlerFactory factory;
  const rt::Clock* clock = nullptr;  // RealClock when null
};

struct ComposedFilter {
  std::string filter;
  bool hasIPv6 = false;  // the filter names an IPv6 host
};

// The capture filter for `dev` on a link of type `linkType`; "composeBPF error: %v" when the
// device has no endpoints or carries an error.
[[nodiscard]] Result<ComposedFilter> composeBPF(int vlanLevel, int vlanID, uint8_t subsampling,
                                                const Netdevice& dev, int32_t linkType);

// Opens and activates a live capture of `device`, inside the server's network namespace.
[[nodiscard]] Result<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device,
                                                                     int32_t bufLen,
                                                                     int32_t snaplen, bool promisc,
                                                                     int32_t timeout);

// The packet source over a libpcap handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<pcap::Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  Result<Stat> GetStats() override { return h_->Getstats(); }
  void LoopWithCallbackAllocless(int count,
                                 const std::function<bool(TcpPacket&)>& callback) override {
    h_->LoopWithCallbackAllocless(count, callback);
  }
  void LoopWithSinkAllocless(int count, pcap::FrameSink& sink) override {
    h_->LoopWithSinkAllocless(count, sink);
  }
  Result<uint32_t> Setfilter(const std::string& filter) override { return h_->Setfilter(filter); }
  void SetFilterShortcut(std::vector<pcap::Ipv4Endpoint> endpoints) override {
    h_->SetFilterShortcut(std::move(endpoints));
  }

 private:
  std::unique_ptr<pcap::Pcap> h_;
};

// The outcome of a constructor. On failure `ipv6issue` tells that the filter named an IPv6 host,
// so the caller may retry without IPv6.
struct NewSnifferResult {
  std::unique_ptr<TcpConnectionSniffer> sniffer;
  std::optional<Error> err;
  bool ipv6issue = false;
};

// A sniffer on the live device `dev` ("Openlive(%s) failed: %s" when it cannot be opened).
NewSnifferResult NewTcpConnectionSniffer(const Netdevice& dev, const SnifferSettings& s);
// A sniffer reading the capture file `file`, watching `bindings` resolved against the pseudo
// device ("OpenOffline(%s,nil) failed: %s" when the file cannot be opened).
NewSnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindings,
                                   const SnifferSettings& s);
// Installs the composed filter on `source` and makes the sniffer; on failure the source is
// closed. Used by the constructors (and by the capture helper's source).
NewSnifferResult setup(std::unique_ptr<TcpPacketGenerator> source, const Netdevice& dev,
                       const SnifferSettings& s);

// The endpoints of `bindings` (the binding option's text) on the pseudo device of capture files:
// 0.0.0.0 stands for 127.0.0.1, :: for 127.0.0.1 and (with IPv6) ::1; other IPv6 endpoints only
// with IPv6. Sorted by text, duplicates removed.
std::vector<Endpoint> TestDeviceEndpoints(const std::string& bindings, bool supportIPv6);

}  // namespace zr::proto::tcp::sniffer
