// Dialers for the agent's HTTP transport: the direct dialer, SOCKS5 (CONNECT with optional
// user name and password) and a per-host chooser with a bypass list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"
#include "xnet/url/url.h"

namespace zr::xnet::proxy {

// An owned, connected socket descriptor (O_CLOEXEC, blocking).
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// When the caller gives up on a dial: the request's deadline, or none.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  [[nodiscard]] virtual Result<Conn> Dial(std::string_view network, std::string_view address,
                                          Deadline deadline = {}) = 0;
};

// Connects straight to the address. `timeout` 0 means no limit of its own; keep_alive 0 leaves
// TCP keep-alive off.
[[nodiscard]] Result<Conn> DialTCP(std::string_view network, std::string_view address,
                                   std::chrono::nanoseconds timeout,
                                   std::chrono::nanoseconds keep_alive, Deadline deadline);

// The dialer every connection to a SOCKS5 proxy, and every bypassed connection, uses. Replaced
// once at start-up (before any connection is made) by the dialer with timeouts.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

struct Auth {
  std::string User;
  std::string Password;
};

class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward);
  [[nodiscard]] Result<Conn> Dial(std::string_view network, std::string_view target,
                                  Deadline deadline = {}) override;
  const std::string& addr() const { return addr_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// An IP address in 16-byte form (IPv4 as IPv4-mapped), for bypass matching.
struct IPAddr {
  uint8_t b[16] = {};
  bool operator==(const IPAddr&) const = default;
};
std::optional<IPAddr> ParseIP(std::string_view s);

struct IPNet {
  IPAddr ip;
  int bits = 0;  // prefix length in the 16-byte form
  bool Contains(const IPAddr& a) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

// Chooses between two dialers by target host.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);
  [[nodiscard]] Result<Conn> Dial(std::string_view network, std::string_view address,
                                  Deadline deadline = {}) override;

  // Adds the comma-separated entries of a bypass list (CIDR networks, IP addresses, "*.zone"
  // and host names).
  void AddFromString(std::string_view s);
  void AddNetwork(const IPNet& net);
  void AddIP(const IPAddr& ip);
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  Dialer& dialerForRequest(std::string_view host);

  const std::shared_ptr<Dialer>& def() const { return def_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IPAddr> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

// The SOCKS5 dialer for a socks or socks5 URL; adds the default port 1080 to u->host.
[[nodiscard]] Result<std::shared_ptr<Dialer>> FromURL(url::Url* u, std::shared_ptr<Dialer> forward);

// The SOCKS5 dialer from SOCKS_SERVER, ALL_PROXY or all_proxy (with NO_PROXY/no_proxy as its
// bypass list), or Direct() when none is usable.
std::shared_ptr<Dialer> FromEnvironment();

// Splits "host:port" ("[v6]:port"); errors read like "address x: missing port in address".
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace zr::xnet::proxy
