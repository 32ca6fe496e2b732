// Capture devices and binding denormalisation: for each capture device, the exact sorted list of
// server endpoints whose traffic it must watch. An unspecified binding address (0.0.0.0, ::)
// stands for every address of the device. Every device operation runs inside the server's
// network namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"
#include "rt/result.h"
#include "sys/ps/sockets.h"

namespace zr::proto::pcap::netdev {

// The pseudo-device of all interfaces, and the one of capture files (127.0.0.1 and ::1).
inline constexpr const char* kAnyDevice = "any";
inline constexpr const char* kTestDevice = "BMtestDEV";
// The smallest read timeout the live capture passes to libpcap.
inline constexpr int32_t kMinCaptureTimeoutMs = 10;

using Endpoint = sys::ps::TcpEndpoint;

// A capture device with its endpoints.
struct DeviceBinds {
  std::string Name;
  std::vector<Endpoint> Binds;
  bool IsLoopback = false;
};

// An interface as the operating system lists it; addresses in "address/prefix" form.
struct HostInterface {
  std::string Name;
  uint32_t Flags = 0;  // pcap::kIfUp, kIfBroadcast, kIfLoopback, kIfPointToPoint, kIfMulticast
  std::vector<std::string> Addrs;
};

// Where the interfaces come from (the host by default; tests give their own).
struct Host {
  std::function<Result<std::vector<HostInterface>>()> interfaces;
  std::function<Result<std::vector<Interface>>()> pcap_devices;
};
const Host& RealHost();

// The default capture devices: "any".
std::vector<std::string> NetworkDevices();

// The endpoints of `bindings` (comma-separated endpoints) on `device`. Errors: "iface %s error
// retrieving addresses: %s" (listing of "any" failed or empty) and "iface %s does not support
// IPv4 nor IPv6". A named device that is missing or has no address gives no endpoints and no
// error. With quiet nothing is logged.
[[nodiscard]] Result<DeviceBinds> DenormalizeBindings(const std::string& bindings, bool ipv6,
                                                      bool quiet, const std::string& device,
                                                      const Host& host = RealHost());

// `device` (or NetworkDevices when empty) with its endpoints; devices whose denormalisation
// fails are left out. Logs the host's interfaces on the first call.
std::vector<DeviceBinds> GetCaptureDevices(const std::string& device, const std::string& bindings,
                                           bool ipv6, bool quiet, const Host& host = RealHost());

// The global unicast addresses of the interfaces whose names match `pattern` (unanchored), each
// once, in the order found; IPv6 ones only when asked.
std::vector<std::vector<uint8_t>> SniffableDeviceIPs(const std::string& pattern, bool ipv6,
                                                     const Host& host = RealHost());

// Logs the interfaces as libpcap and as the system list them; only the first call in the process
// logs (tests may pass force).
void LogInterfacesInfo(const Host& host = RealHost(), bool force = false);

namespace detail {
bool IsGlobalUnicast(const std::vector<uint8_t>& ip);
}  // namespace detail

}  // namespace zr::proto::pcap::netdev
