/*
 * Turns a device or capture file plus settings into a ready TcpConnectionSniffer. Both
 * constructors open a pcap handle, wrap it as a packet source and pass it to setup, which composes
 * a filter from the endpoints and the source's link type, installs it and hands the source to the
 * sniffer. Failures travel back as error values with the source closed, and a filter naming IPv6
 * hosts is flagged so that the caller can retry without them. No state is shared between calls.
 */
#include "proto/tcp/sniffer/setup.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "sys/ps/addr.h"
#include "sys/ps/bindings.h"
#include "sys/ps/netns.h"

namespace zr::proto::tcp::sniffer {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d). Such an address is treated
// as IPv4 throughout, so it does not switch the filter to its IPv6 form.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasIPv4Form(const std::vector<uint8_t>& ip) {
  return ip.size() == 4 || (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0);
}

std::string AddrText(const std::vector<uint8_t>& ip) { return sys::ps::IPText(ip); }

constexpr int32_t kDltEthernet = 1;
// Each VLAN level repeats the whole filter; libpcap runs out of memory compiling 4096 of them
// already, so a higher count would only make a text of unbounded size for it to refuse.
constexpr int kMaxVlanLevel = 4096;

}  // namespace

// A port is never negative, so -1 cannot be mistaken for one. Ports 6379 and 6379 give 6379; 6379
// and 6380 give -1, which makes composeBPF name the port for each endpoint.
int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  const uint16_t p = Binds.front().port;
  for (const auto& b : Binds) {
    if (b.port != p) return -1;
  }
  return p;
}

std::string EndpointText(const Endpoint& e) {
  if (HasIPv4Form(e.ip)) return AddrText(e.ip) + ":" + std::to_string(e.port);
  return "[" + AddrText(e.ip) + "]:" + std::to_string(e.port);
}

std::string Netdevice::String() const {
  // Each mark carries its own trailing space, which stays even when no endpoints follow: a
  // loopback device "any" without endpoints reads "any(IsLoopback )".
  std::string marks;
  if (Err) marks += "Error ";
  if (IsLoopback) marks += "IsLoopback ";
  std::string eps;
  for (const auto& b : Binds) eps += (eps.empty() ? "" : " | ") + EndpointText(b);
  return rt::Sprintf("%s(%s%s)", Name, marks, eps);
}

Result<ComposedFilter> composeBPF(int vlanLevel, int vlanID, uint8_t subsampling,
                                  const Netdevice& dev, int32_t linkType) {
  if (dev.Binds.empty() || dev.Err) return Err(rt::Sprintf("composeBPF error: %v", dev.String()));
  if (vlanLevel > kMaxVlanLevel) {
    return Err(rt::Sprintf("composeBPF error: %d VLAN levels, at most %d compile", vlanLevel,
                           kMaxVlanLevel));
  }
  // The filter tests a single byte of the port, so more than 8 bits cannot be asked for.
  const int n = std::min<int>(subsampling, 8);
  ComposedFilter out;
  out.hasIPv6 = std::any_of(dev.Binds.begin(), dev.Binds.end(),
                            [](const Endpoint& e) { return !HasIPv4Form(e.ip); });
  // The low n bits of the client's port (tcp[1] in requests, tcp[3] in responses) must be clear.
  const std::string mask = (n == 0 || n == 8) ? "" : "&" + std::to_string((1 << n) - 1);
  // The "ip" form matches IPv4 only, so one IPv6 endpoint forces plain "tcp", which matches both
  // families. The backslash is needed because tcp is also a keyword of the filter language.
  std::string f = out.hasIPv6 ? "tcp and (" : "ip proto \\tcp and (";
  const int port = dev.Port();
  // With one port for several endpoints, the port is tested once per direction and only the hosts
  // are listed. Subsampling rules this out because its byte test is written into each endpoint's
  // own term.
  if (port >= 0 && dev.Binds.size() > 1 && n == 0) {
    std::string dst, src;
    for (const auto& b : dev.Binds) {
      dst += (dst.empty() ? "" : " or ") + ("dst host " + AddrText(b.ip));
      src += (src.empty() ? "" : " or ") + ("src host " + AddrText(b.ip));
    }
    f += rt::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, dst, port, src);
  } else {
    std::string body;
    for (const auto& b : dev.Binds) {
      const std::string a = AddrText(b.ip);
      if (!body.empty()) body += " or ";
      // libpcap's tcp[i] indexing works on IPv4 packets only, so IPv6 endpoints get the plain form
      // and all their clients are captured.
      if (HasIPv4Form(b.ip) && n > 0) {
        body += rt::Sprintf(
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and "
            "tcp[3]%s=0)",
            a, b.port, mask, a, b.port, mask);
      } else {
        body += rt::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", a,
                            b.port, a, b.port);
      }
    }
    f += body;
  }
  f += ")";
  if (vlanLevel > 0) {
    if (linkType == kDltEthernet) {
      // In libpcap a "vlan" term shifts the offsets for everything after it. The untagged
      // alternative must therefore come first, and each later one looks one tag deeper. Two levels
      // with id 100 give (F) or ((vlan 100) and (F)) or (vlan and (F)).
      const std::string b = "(" + f + ")";
      f = b;
      for (int j = 0; j < vlanLevel; j++) {
        if (j == 0 && vlanID != 0) {
          f += rt::Sprintf(" or ((vlan %d) and %s)", vlanID, b);
        } else {
          f += rt::Sprintf(" or (vlan and %s)", b);
        }
      }
    } else {
      // This is not an error: the filter is still returned, without VLAN alternatives.
      log::Println("Cannot support VLAN in", dev.Name, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  out.filter = std::move(f);
  return out;
}

Result<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device, int32_t bufLen,
                                                       int32_t snaplen, bool promisc,
                                                       int32_t timeout) {
  // Done before the handle is created, because a device name is looked up in the current network
  // namespace.
  auto ns = sys::ps::SetDefaultNetNamespace();
  auto h = pcap::Pcap::Create(device);
  if (!h) {
    log::Warnln("Create failed:", h.error().Text());
    return Err(h.error());
  }
  // The handle closes itself when dropped on a failed step.
  if (auto st = (*h)->SetBufferSize(bufLen); !st) {
    log::Warnln("SetBufferSize failed:", st.error().Text());
    return Err(st.error());
  }
  if (auto st = (*h)->SetSnaplen(snaplen); !st) {
    log::Warnln("SetSnaplen failed:", st.error().Text());
    return Err(st.error());
  }
  // Promiscuous mode is optional, so a refusal is logged and the open continues, unlike the other
  // steps.
  if (promisc) {
    if (auto st = (*h)->SetPromisc(true); !st) log::Println("Cannot set promiscuous mode");
  }
  if (auto st = (*h)->SetTimeout(std::max(timeout, kMinCaptureTimeoutMs)); !st) {
    log::Warnln("SetTimeout failed:", st.error().Text());
    return Err(st.error());
  }
  // libpcap accepts these options only before activation, so this comes last. A device that does
  // not exist is also reported here and not by Create.
  if (auto st = (*h)->Activate(); !st) {
    log::Warnln("Activate failed:", st.error().Text());
    return Err(st.error());
  }
  return std::move(*h);
}

namespace {

// The server endpoints when the composed filter passes exactly the IPv4 TCP frames to or from
// them (no VLAN alternatives, no subsampling, IPv4 hosts only); empty otherwise.
std::vector<pcap::Ipv4Endpoint> FilterShortcut(const SnifferSettings& s, const Netdevice& dev,
                                               const ComposedFilter& f) {
  std::vector<pcap::Ipv4Endpoint> out;
  // Each of these settings makes the filter test more than an IPv4 address and port, which a list
  // of endpoints cannot express.
  if (s.vlanLevel > 0 || s.subsampling != 0 || f.hasIPv6) return out;
  for (const auto& b : dev.Binds) {
    if (!HasIPv4Form(b.ip)) return {};
    // The last four bytes are the IPv4 address in both the 4-byte and the mapped 16-byte form.
    const uint8_t* a = b.ip.data() + (b.ip.size() - 4);
    out.push_back(
        {uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24,
         b.port});
  }
  return out;
}

}  // namespace

NewSnifferResult setup(std::unique_ptr<TcpPacketGenerator> source, const Netdevice& dev,
                       const SnifferSettings& s) {
  NewSnifferResult res;
  auto composed = composeBPF(s.vlanLevel, s.vlanID, s.subsampling, dev, source->Datalink());
  if (!composed) {
    source->Close();
    res.err = composed.error();
    return res;
  }
  if (auto shortcut = FilterShortcut(s, dev, *composed); !shortcut.empty()) {
    source->SetFilterShortcut(std::move(shortcut));
  }
  std::string filter = composed->filter;
  auto n = source->Setfilter(filter);
  static constexpr std::string_view kIpProto = "ip proto \\tcp";
  // Some libpcap builds reject the "ip proto" form. Only that error leads to a second attempt,
  // with plain "tcp"; an IPv6 filter does not contain the phrase and is not retried.
  if (!n && n.error().Text().find("unknown ip proto") != std::string::npos) {
    if (auto at = filter.find(kIpProto); at != std::string::npos) {
      filter.replace(at, kIpProto.size(), "tcp");
      n = source->Setfilter(filter);
    }
  }
  if (!n) {
    source->Close();
    res.err = Error(rt::Sprintf("Error: setting filter [%s] on %s failed: %s", filter, dev.Name,
                                n.error().Text()));
    // Set only when installing fails. A composing error leaves it false, since dropping IPv6 is
    // not suggested by it.
    res.ipv6issue = composed->hasIPv6;
    return res;
  }
  log::Printf("[%s] Applying filter [%d]: %s", dev.Name, *n, filter);
  res.sniffer = std::make_unique<TcpConnectionSniffer>(
      std::move(source), dev.Name, dev.Binds, s.factory, s.clock ? *s.clock : rt::RealClock());
  return res;
}

NewSnifferResult NewTcpConnectionSniffer(const Netdevice& dev, const SnifferSettings& s) {
  auto h = CustomPcapOpenLive(dev.Name, s.bufLen, s.snaplen, false, s.timeout);
  if (!h) {
    NewSnifferResult res;
    res.err = Error(rt::Sprintf("Openlive(%s) failed: %s", dev.Name, h.error().Text()));
    return res;
  }
  return setup(std::make_unique<LibpcapTcpPacketGenerator>(std::move(*h)), dev, s);
}

std::vector<Endpoint> TestDeviceEndpoints(const std::string& bindings, bool supportIPv6) {
  static const std::vector<uint8_t> kLo4 = {127, 0, 0, 1};
  static const std::vector<uint8_t> kLo6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<Endpoint> out;
  auto parsed = sys::ps::ParseBindings(bindings, true);
  // Bindings that do not parse give an empty list, which setup then reports as a composeBPF error.
  // A host that does not resolve is merely left out below.
  if (!parsed) return out;
  for (const auto& entry : parsed->GetRawBinds()) {
    auto [host, port] = sys::ps::SplitHostAndPort(entry);
    auto ip = sys::ps::GetIP(host);
    if (!ip) continue;
    const bool v4 = HasIPv4Form(*ip);
    const bool unspecified = std::all_of(ip->begin(), ip->end(), [](uint8_t b) { return b == 0; });
    if (!unspecified) {
      if (v4 || supportIPv6) out.push_back({*ip, port});
      continue;
    }
    // An unspecified address stands for the device's addresses of its family.
    out.push_back({kLo4, port});
    if (!v4 && supportIPv6) out.push_back({kLo6, port});
  }
  // Sorting puts equal texts side by side, as std::unique removes only neighbours. Comparing text
  // also merges an IPv4 address with its mapped IPv6 form.
  std::sort(out.begin(), out.end(),
            [](const Endpoint& a, const Endpoint& b) { return EndpointText(a) < EndpointText(b); });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Endpoint& a, const Endpoint& b) {
                          return EndpointText(a) == EndpointText(b);
                        }),
            out.end());
  return out;
}

NewSnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindings,
                                   const SnifferSettings& s) {
  auto h = pcap::Pcap::OpenOffline(file);
  if (!h) {
    NewSnifferResult res;
    res.err = Error(rt::Sprintf("OpenOffline(%s,nil) failed: %s", file, h.error().Text()));
    return res;
  }
  Netdevice dev;
  dev.Name = kTestDevice;
  dev.Binds = TestDeviceEndpoints(bindings, s.supportIPv6);
  return setup(std::make_unique<LibpcapTcpPacketGenerator>(std::move(*h)), dev, s);
}

}  // namespace zr::proto::tcp::sniffer
