/*
 * Turns a comma-separated list of bind addresses into the concrete address and port pairs to watch
 * on a capture device. GetCaptureDevices logs the interfaces once and calls DenormalizeBindings
 * for each device, which gathers the device's addresses, resolves every entry, expands wildcards,
 * then removes duplicates and sorts. SniffableDeviceIPs answers a different question: which global
 * addresses belong to interfaces whose name matches a pattern. Interface lists come through the
 * Host argument, so callers can supply their own. Functions that query it first take a network
 * namespace guard and hold it until they return.
 */
#include "proto/pcap/netdev/netdev.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <set>

#include "log/log.h"
#include "rt/text.h"
#include "sys/ps/addr.h"
#include "sys/ps/netns.h"

namespace zr::proto::pcap::netdev {
namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Empty pieces are kept: "a,,b" gives three items, and an empty text gives one empty item. An
// empty binding list therefore still reaches the resolver as one entry.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// "[a b c]"
std::string ListText(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// An empty vector also counts as unspecified, so callers that care check the length first.
bool IsUnspecified(const std::vector<uint8_t>& ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

// The address before "/" of an interface address text.
std::optional<std::vector<uint8_t>> ParseAddr(const std::string& text) {
  std::string a = text.substr(0, text.find('/'));
  if (a.empty() || a.front() == '[') return std::nullopt;
  return sys::ps::GetIP(a);
}

// Log lines of one denormalisation; with quiet none is written.
struct Logger {
  bool quiet;
  template <class... A>
  void At(log::LogLevel level, log::Fmt f, const A&... a) const {
    if (!quiet) log::Writef(level, f, a...);
  }
};

int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
    n = std::popcount(static_cast<uint32_t>(in->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
    for (uint8_t b : in6->sin6_addr.s6_addr) n += std::popcount(b);
  }
  return n;
}

Result<std::vector<HostInterface>> ListHostInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Err(rt::Sprintf("getifaddrs: %s", std::strerror(errno)));
  std::vector<HostInterface> out;
  // getifaddrs returns one entry per address, so an interface name can recur; this merges them,
  // taking the flags from the first. The returned reference points into the vector and is only
  // good until the next call, which may grow it.
  auto find = [&](const char* name, unsigned flags) -> HostInterface& {
    for (HostInterface& i : out) {
      if (i.Name == name) return i;
    }
    HostInterface i;
    i.Name = name;
    if (flags & IFF_UP) i.Flags |= kIfUp;
    if (flags & IFF_BROADCAST) i.Flags |= kIfBroadcast;
    if (flags & IFF_LOOPBACK) i.Flags |= kIfLoopback;
    if (flags & IFF_POINTOPOINT) i.Flags |= kIfPointToPoint;
    if (flags & IFF_MULTICAST) i.Flags |= kIfMulticast;
    out.push_back(std::move(i));
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    HostInterface& i = find(a->ifa_name, a->ifa_flags);
    // The interface was already added by find, so one without an address is still listed, with an
    // empty Addrs.
    if (!a->ifa_addr) continue;
    std::vector<uint8_t> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      // Other families, such as the link-layer entries Linux reports, add no address.
      continue;
    }
    i.Addrs.push_back(rt::Sprintf("%s/%d", sys::ps::IPText(ip), PrefixLen(a->ifa_netmask)));
  }
  // Names and addresses have been copied into the result by now, so nothing points into the list.
  freeifaddrs(list);
  return out;
}

// Names appear in a fixed order joined by "|", for example "up|loopback"; "0" means that none of
// the five flags is set.
std::string FlagsText(uint32_t f) {
  std::vector<std::string> names;
  if (f & kIfUp) names.push_back("up");
  if (f & kIfBroadcast) names.push_back("broadcast");
  if (f & kIfLoopback) names.push_back("loopback");
  if (f & kIfPointToPoint) names.push_back("pointtopoint");
  if (f & kIfMulticast) names.push_back("multicast");
  return names.empty() ? "0" : Join(names, "|");
}

// The host resolver's view of one binding entry, like a TCP address resolution: numeric
// endpoints as they are, a host name to its first IPv4 address, else its first address.
Result<Endpoint> ResolveTCPAddr(const std::string& entry) {
  // Numeric entries are answered here without asking the resolver. Whatever does not parse as an
  // address falls through to the name lookup.
  std::string bind = sys::ps::GetBindStr(entry);
  if (!bind.empty()) {
    auto [host, port] = sys::ps::SplitHostAndPort(bind);
    auto ip = sys::ps::GetIP(host);
    if (ip) return Endpoint{*ip, port};
  }
  auto [host, port] = sys::ps::SplitHostAndPort(entry);
  if (host.empty()) return Err(rt::Sprintf("address %s: invalid address", entry));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is passed, so the port always comes from the entry text and not from the resolver's
  // answer.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Err(rt::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  // Both are remembered in one pass: if an IPv6 address is listed before an IPv4 one, first holds
  // the former and first4 the latter, and first4 wins below.
  std::optional<Endpoint> first, first4;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    std::vector<uint8_t> ip;
    if (a->ai_family == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      ip.assign(b, b + 4);
      if (!first4) first4 = Endpoint{ip, port};
    } else if (a->ai_family == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    if (!first) first = Endpoint{ip, port};
  }
  freeaddrinfo(res);
  if (first4) return *first4;
  if (first) return *first;
  return Err(rt::Sprintf("lookup %s: no such host", host));
}

// Shared by the whole process, whichever Host is passed in.
std::atomic<bool> g_interfaces_logged{false};

}  // namespace

namespace detail {

// Accepts addresses that could be reached from another host, private ranges included. Anything
// that is neither 4 nor 16 bytes long is refused.
bool IsGlobalUnicast(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) {
    // The mask picks the multicast block, first bytes 224 to 239: 239 is 0xef, and 0xef & 0xf0 is
    // 0xe0.
    if (IsUnspecified(ip) || ip[0] == 127 || (ip[0] & 0xf0) == 0xe0) return false;
    if (ip[0] == 169 && ip[1] == 254) return false;
    if (ip == std::vector<uint8_t>{255, 255, 255, 255}) return false;
    return true;
  }
  if (ip.size() == 16) {
    static const std::vector<uint8_t> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (IsUnspecified(ip) || ip == kLoop || ip[0] == 0xff) return false;
    // The IPv6 link-local block is ten bits wide, so the second byte may be anything from 0x80 to
    // 0xbf.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
    return true;
  }
  return false;
}

}  // namespace detail

const Host& RealHost() {
  static const Host h{ListHostInterfaces, FindAllDevs};
  return h;
}

std::vector<std::string> NetworkDevices() {
  sys::ps::NetNsGuard ns = sys::ps::SetDefaultNetNamespace();
  return {kAnyDevice};
}

// An error means that the any-device had no addresses to offer or that no address of the device
// could be used. An unknown interface, or one without addresses, is a success with empty Binds,
// and an entry that does not resolve is only logged and skipped.
Result<DeviceBinds> DenormalizeBindings(const std::string& bindings, bool ipv6, bool quiet,
                                        const std::string& device, const Host& host) {
  const Logger L{quiet};
  L.At(log::INFO, "bindingscsv %s iface %s", bindings, device);
  const std::vector<std::string> entries = Split(bindings, ',');
  // Held until return, so that both the interface listing and the name lookups below run under it.
  sys::ps::NetNsGuard ns = sys::ps::SetDefaultNetNamespace();

  DeviceBinds out;
  out.Name = device;
  std::vector<std::string> addrs;
  if (device == kTestDevice) {
    // The test device has one fixed address of each family and never asks the host, so results do
    // not depend on the machine.
    addrs = {"127.0.0.1", "::1"};
    L.At(log::INFO, "testing device addr: %s", ListText(addrs));
  } else if (device == kAnyDevice) {
    Result<std::vector<HostInterface>> ifs = host.interfaces();
    if (ifs) {
      for (const HostInterface& i : *ifs) addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
    }
    // A failed listing and a listing without a single address end the same way; only the former
    // has a reason to add to the text.
    if (!ifs || addrs.empty()) {
      std::string why = ifs ? "" : ifs.error().Text();
      std::string text = rt::Sprintf("iface %s error retrieving addresses: %s", device, why);
      L.At(log::WARN, "%s", text);
      return Err(text);
    }
    L.At(log::INFO, "iface %s addresses: %s", device, ListText(addrs));
  } else {
    Result<std::vector<HostInterface>> ifs = host.interfaces();
    const HostInterface* found = nullptr;
    if (ifs) {
      for (const HostInterface& i : *ifs) {
        if (i.Name == device) {
          found = &i;
          break;
        }
      }
    }
    // A failed listing arrives here too, since found is then still null.
    if (!found) {
      L.At(log::INFO, "no iface matches %s", device);
      return out;
    }
    out.IsLoopback = (found->Flags & kIfLoopback) != 0;
    addrs = found->Addrs;
    if (addrs.empty()) {
      L.At(log::INFO, "iface %s has no addr", device);
      return out;
    }
    L.At(log::INFO, "iface %s has addr: %s", device, ListText(addrs));
  }

  bool has4 = false, has6 = false;
  std::vector<std::vector<uint8_t>> dev_ips;
  for (const std::string& a : addrs) {
    std::optional<std::vector<uint8_t>> ip = ParseAddr(a);
    if (!ip) continue;
    if (ip->size() == 4) {
      has4 = true;
    } else if (ip->size() == 16) {
      has6 = true;
      // An IPv6 wildcard on the device stands for IPv4 as well, so IPv4 entries are not skipped
      // for it.
      if (IsUnspecified(*ip)) has4 = true;
    } else {
      L.At(log::INFO, "non-IP addr discarded: %s parsed from %s", sys::ps::IPText(*ip), a);
      continue;
    }
    dev_ips.push_back(*ip);
  }
  if (!has4 && !has6) {
    std::string text = rt::Sprintf("iface %s does not support IPv4 nor IPv6", device);
    L.At(log::INFO, "%s", text);
    return Err(text);
  }

  std::vector<Endpoint> binds;
  for (const std::string& entry : entries) {
    Result<Endpoint> ep = ResolveTCPAddr(entry);
    if (!ep) {
      L.At(log::WARN, "Unable to resolve TCP address %s: %s", entry, ep.error().Text());
      continue;
    }
    bool as_ipv6 = false;
    if (ep->ip.size() == 4) {
      if (!has4) {
        L.At(log::INFO, "ResolveTCPAddr %s => %s (IPv4) -- skipping (iface !IPv4)", entry,
             ep->String());
        continue;
      }
      L.At(log::INFO, "ResolveTCPAddr %s => %s (IPv4)", entry, ep->String());
    } else if (ipv6 && has6) {
      as_ipv6 = true;
      L.At(log::INFO, "ResolveTCPAddr %s => %s (IPv6)", entry, ep->String());
    } else if (IsUnspecified(ep->ip)) {
      Endpoint v4{{0, 0, 0, 0}, ep->port};
      L.At(log::INFO, "ResolveTCPAddr %s => %s (IPv6) => %s (IPv4)", entry, ep->String(),
           v4.String());
      *ep = v4;
    } else {
      L.At(log::INFO, "ResolveTCPAddr %s => %s (IPv6) -- skipping (specific IPv6)", entry,
           ep->String());
      continue;
    }
    // A specific address is taken as it stands; only wildcards are expanded below.
    if (!IsUnspecified(ep->ip)) {
      L.At(log::DEBUG, "ip %s (%s)", ep->String(), as_ipv6 ? "IPv6" : "IPv4");
      binds.push_back(*ep);
      continue;
    }
    L.At(log::DEBUG, "tcpAddr IP IsUnspecified");
    for (const std::string& a : addrs) {
      std::optional<std::vector<uint8_t>> ip = ParseAddr(a);
      if (!ip) {
        L.At(log::INFO, "if %s unable to parse", a);
        continue;
      }
      if (ip->size() == 4) {
        binds.push_back(Endpoint{*ip, ep->port});
      } else if (as_ipv6) {
        binds.push_back(Endpoint{*ip, ep->port});
      } else {
        L.At(log::DEBUG, "if %s (IPv6) -- skipping (bind is IPv4)", a);
      }
    }
  }

  std::set<std::string> seen;
  for (Endpoint& e : binds) {
    // The text is compared before the endpoint is moved away. Duplicates arise when a wildcard and
    // a specific entry name the same address and port.
    if (seen.insert(e.String()).second) out.Binds.push_back(std::move(e));
  }
  // Sorting by text makes the result independent of the order of entries and interfaces. It is not
  // numeric order.
  std::sort(out.Binds.begin(), out.Binds.end(),
            [](const Endpoint& a, const Endpoint& b) { return a.String() < b.String(); });
  for (const Endpoint& e : out.Binds) {
    L.At(log::INFO, "Bind: %s (%s)", e.String(), e.ip.size() == 4 ? "IPv4" : "IPv6");
  }
  return out;
}

void LogInterfacesInfo(const Host& host, bool force) {
  // The exchange runs even for a forced call, which therefore counts as the one logging. Of
  // several threads arriving together, only one sees false and goes on.
  if (g_interfaces_logged.exchange(true) && !force) return;
  sys::ps::NetNsGuard ns = sys::ps::SetDefaultNetNamespace();
  Result<std::vector<Interface>> devs = host.pcap_devices();
  if (!devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const Interface& d : *devs) {
      std::vector<std::string> a;
      for (const auto& ip : d.Addresses) a.push_back(sys::ps::IPText(ip));
      line +=
          rt::Sprintf(" <Iface: %s Flags: %s Addrs: %s>", d.Name, FlagsText(d.Flags), ListText(a));
    }
    log::Printf("%s", line);
  }
  // This second listing is made whatever became of the first, so a failure in one source does not
  // hide the other.
  Result<std::vector<HostInterface>> ifs = host.interfaces();
  if (!ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error());
  } else if (ifs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const HostInterface& i : *ifs) {
      line += rt::Sprintf(" <Iface: %s Flags: %s Addrs: %s>", i.Name, FlagsText(i.Flags),
                          ListText(i.Addrs));
    }
    log::Printf("%s", line);
  }
}

std::vector<DeviceBinds> GetCaptureDevices(const std::string& device, const std::string& bindings,
                                           bool ipv6, bool quiet, const Host& host) {
  LogInterfacesInfo(host);
  // With no device named, the any-device is used, for which DenormalizeBindings collects the
  // addresses of all interfaces.
  std::vector<std::string> names = device.empty() ? NetworkDevices() : std::vector{device};
  std::vector<DeviceBinds> out;
  for (const std::string& n : names) {
    Result<DeviceBinds> d = DenormalizeBindings(bindings, ipv6, quiet, n, host);
    // A device that yields an error is left out, so the result may be empty. One that merely was
    // not found is returned with empty Binds.
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<std::vector<uint8_t>> SniffableDeviceIPs(const std::string& pattern, bool ipv6,
                                                     const Host& host) {
  std::vector<std::vector<uint8_t>> out;
  RE2 re(pattern, RE2::Quiet);
  // A pattern that does not compile gives an empty result, the same as one that matches nothing;
  // Quiet keeps RE2 from logging it.
  if (!re.ok()) return out;
  sys::ps::NetNsGuard ns = sys::ps::SetDefaultNetNamespace();
  Result<std::vector<HostInterface>> ifs = host.interfaces();
  if (!ifs) return out;
  for (const HostInterface& i : *ifs) {
    // The match is not anchored, so "eth" also accepts "veth0"; a pattern needs ^ and $ to mean
    // the whole name.
    if (!RE2::PartialMatch(i.Name, re)) continue;
    for (const std::string& a : i.Addrs) {
      std::optional<std::vector<uint8_t>> ip = ParseAddr(a);
      if (!ip || !detail::IsGlobalUnicast(*ip)) continue;
      if (ip->size() == 16 && !ipv6) continue;
      // An address found on several interfaces is returned once, at the place where it first
      // appeared.
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace zr::proto::pcap::netdev
