#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rt/text.h"

namespace zr::xnet::proxy {

using std::chrono::steady_clock;

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Milliseconds left before the deadline for poll(2): -1 without one, 0 when it has passed.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1 << 30 ? 1 << 30 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events`; false on timeout.
bool WaitFd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

Status WriteFull(int fd, std::string_view data, const Deadline& deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, deadline)) return Err("i/o timeout", ErrorKind::kTimeout);
      continue;
    }
    return Err(std::strerror(errno));
  }
  return Ok();
}

// Reads exactly n bytes: "EOF" when the peer closed first, "unexpected EOF" part way.
Status ReadFull(int fd, uint8_t* buf, size_t n, const Deadline& deadline) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, buf + off, n - off, MSG_DONTWAIT);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (off == 0) return Err("EOF", ErrorKind::kEndOfInput);
      return Err("unexpected EOF");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd, POLLIN, deadline)) return Err("i/o timeout", ErrorKind::kTimeout);
      continue;
    }
    return Err(std::strerror(errno));
  }
  return Ok();
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, ntohs(in6->sin6_port));
}

bool ParsePort(std::string_view s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *port = v;
  return true;
}

class PlainDialer : public Dialer {
 public:
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    Deadline deadline) override {
    return DialTCP(network, address, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                   deadline);
  }
};

std::mutex g_direct_mu;
std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> d = std::make_shared<PlainDialer>();
  return d;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

const char* ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Err(Sprintf("address %s: %s", hp, why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return hp[close + 1] == ':' ? fail("too many colons in address")
                                  : fail("missing port in address");
    }
    host = hp.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (hp.substr(colon + 1).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(colon + 1))};
}

Result<Conn> DialTCP(std::string_view network, std::string_view address,
                     std::chrono::nanoseconds timeout, std::chrono::nanoseconds keep_alive,
                     Deadline deadline) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Err(Sprintf("dial %s %s: unknown network %s", network, address, network));
  }
  if (timeout.count() > 0) {
    auto t = steady_clock::now() + timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Err(Sprintf("dial %s: %s", network, hp.error().Text()));
  int port = 0;
  if (!ParsePort(hp->second, &port) || port > 65535) {
    return Err(Sprintf("dial %s: lookup %s/%s: unknown port", network, network, hp->second));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return Err(Sprintf("dial %s: lookup %s: %s", network, host,
                       rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  }
  std::string last_err;
  ErrorKind last_kind = ErrorKind::kOther;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string where = SockaddrText(ai->ai_addr);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      last_err = Sprintf("dial %s %s: socket: %s", network, where, std::strerror(errno));
      continue;
    }
    Conn c(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno != EINPROGRESS) {
      last_err = Sprintf("dial %s %s: connect: %s", network, where, std::strerror(errno));
      continue;
    }
    if (r < 0) {
      if (!WaitFd(fd, POLLOUT, deadline)) {
        last_err = Sprintf("dial %s %s: i/o timeout", network, where);
        last_kind = ErrorKind::kTimeout;
        break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last_err = Sprintf("dial %s %s: connect: %s", network, where, std::strerror(soerr));
        continue;
      }
    }
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive.count() > 0) {
      int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(keep_alive).count());
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    freeaddrinfo(res);
    return c;
  }
  freeaddrinfo(res);
  if (last_err.empty())
    last_err = Sprintf("dial %s %s: no suitable address found", network, address);
  return Err(last_err, last_kind);
}

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lk(g_direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> d) {
  std::lock_guard lk(g_direct_mu);
  DirectSlot() = std::move(d);
}

// ---- SOCKS5 ----

Socks5Dialer::Socks5Dialer(std::string addr, std::optional<Auth> auth,
                           std::shared_ptr<Dialer> forward)
    : addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth) {
    user_ = auth->User;
    password_ = auth->Password;
  }
}

Result<Conn> Socks5Dialer::Dial(std::string_view network, std::string_view target,
                                Deadline deadline) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Err(Sprintf("proxy: no support for SOCKS5 proxy connections of type %s", network));
  }
  auto conn = forward_->Dial(network_, addr_, deadline);
  if (!conn) return Err(conn.error());
  int fd = conn->fd();
  auto hp = SplitHostPort(target);
  if (!hp) return Err(hp.error());
  const std::string& host = hp->first;
  int port = 0;
  {
    const std::string& p = hp->second;
    bool digits = !p.empty() && p.size() <= 18;
    long long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') digits = false;
      if (digits) v = v * 10 + (c - '0');
    }
    if (!digits) return Err("proxy: failed to parse port number: " + p);
    if (v < 1 || v > 65535) return Err("proxy: port number out of range: " + p);
    port = static_cast<int>(v);
  }

  std::string buf;
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf = std::string("\x05\x02\x00\x02", 4);
  } else {
    buf = std::string("\x05\x01\x00", 3);
  }
  if (auto s = WriteFull(fd, buf, deadline); !s) {
    return Err(s.error().Wrap("proxy: failed to write greeting to SOCKS5 proxy at " + addr_ + ": " +
                              s.error().Text()));
  }
  uint8_t rep[4];
  if (auto s = ReadFull(fd, rep, 2, deadline); !s) {
    return Err(s.error().Wrap("proxy: failed to read greeting from SOCKS5 proxy at " + addr_ +
                              ": " + s.error().Text()));
  }
  if (rep[0] != 5) {
    return Err(Sprintf("proxy: SOCKS5 proxy at %s has unexpected version %d", addr_, rep[0]));
  }
  if (rep[1] == 0xff) {
    return Err("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
  }
  if (rep[1] == 2) {
    buf.assign(1, '\x01');
    buf.push_back(static_cast<char>(user_.size()));
    buf += user_;
    buf.push_back(static_cast<char>(password_.size()));
    buf += password_;
    if (auto s = WriteFull(fd, buf, deadline); !s) {
      return Err(
          s.error().Wrap("proxy: failed to write authentication request to SOCKS5 proxy at " +
                         addr_ + ": " + s.error().Text()));
    }
    if (auto s = ReadFull(fd, rep, 2, deadline); !s) {
      return Err(s.error().Wrap("proxy: failed to read authentication reply from SOCKS5 proxy at " +
                                addr_ + ": " + s.error().Text()));
    }
    if (rep[1] != 0) {
      return Err("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
    }
  }

  buf = std::string("\x05\x01\x00", 3);
  if (auto ip = ParseIP(host)) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip->b, kMapped, 12) == 0) {
      buf.push_back('\x01');
      buf.append(reinterpret_cast<const char*>(ip->b + 12), 4);
    } else {
      buf.push_back('\x04');
      buf.append(reinterpret_cast<const char*>(ip->b), 16);
    }
  } else {
    if (host.size() > 255) return Err("proxy: destination hostname too long: " + host);
    buf.push_back('\x03');
    buf.push_back(static_cast<char>(host.size()));
    buf += host;
  }
  buf.push_back(static_cast<char>(port >> 8));
  buf.push_back(static_cast<char>(port & 0xff));
  if (auto s = WriteFull(fd, buf, deadline); !s) {
    return Err(s.error().Wrap("proxy: failed to write connect request to SOCKS5 proxy at " + addr_ +
                              ": " + s.error().Text()));
  }
  if (auto s = ReadFull(fd, rep, 4, deadline); !s) {
    return Err(s.error().Wrap("proxy: failed to read connect reply from SOCKS5 proxy at " + addr_ +
                              ": " + s.error().Text()));
  }
  if (rep[1] != 0) {
    return Err("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + ReplyText(rep[1]));
  }
  size_t bytes = 0;
  switch (rep[3]) {
    case 1:
      bytes = 4;
      break;
    case 4:
      bytes = 16;
      break;
    case 3: {
      uint8_t len;
      if (auto s = ReadFull(fd, &len, 1, deadline); !s) {
        return Err(s.error().Wrap("proxy: failed to read domain length from SOCKS5 proxy at " +
                                  addr_ + ": " + s.error().Text()));
      }
      bytes = len;
      break;
    }
    default:
      return Err(
          Sprintf("proxy: got unknown address type %d from SOCKS5 proxy at %s", rep[3], addr_));
  }
  uint8_t skip[256];
  if (bytes > 0) {
    if (auto s = ReadFull(fd, skip, bytes, deadline); !s) {
      return Err(s.error().Wrap("proxy: failed to read address from SOCKS5 proxy at " + addr_ +
                                ": " + s.error().Text()));
    }
  }
  if (auto s = ReadFull(fd, skip, 2, deadline); !s) {
    return Err(s.error().Wrap("proxy: failed to read port from SOCKS5 proxy at " + addr_ + ": " +
                              s.error().Text()));
  }
  return std::move(*conn);
}

// ---- Addresses ----

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string str(s);
  IPAddr a;
  in_addr v4;
  if (inet_pton(AF_INET, str.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b + 12, &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, str.c_str(), a.b) == 1) return a;
  return std::nullopt;
}

bool IPNet::Contains(const IPAddr& a) const {
  for (int i = 0; i < 16; ++i) {
    int left = bits - i * 8;
    if (left <= 0) break;
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash);
  int bits = 0;
  std::string_view b = s.substr(slash + 1);
  if (b.empty() || b.size() > 3) return std::nullopt;
  for (char c : b) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  bool v4 = addr.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  IPNet n;
  n.ip = *ip;
  n.bits = v4 ? bits + 96 : bits;
  return n;
}

// ---- PerHost ----

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

Result<Conn> PerHost::Dial(std::string_view network, std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  return dialerForRequest(hp->first).Dial(network, address, deadline);
}

Dialer& PerHost::dialerForRequest(std::string_view host) {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypass_networks_) {
      if (n.Contains(*ip)) return *bypass_;
    }
    for (const auto& a : bypass_ips_) {
      if (a == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const auto& zone : bypass_zones_) {
    if (host.size() >= zone.size() && host.substr(host.size() - zone.size()) == zone) {
      return *bypass_;
    }
    if (host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return *bypass_;
  }
  return *def_;
}

void PerHost::AddFromString(std::string_view s) {
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string part = Trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part.empty()) continue;
    if (part.find('/') != std::string::npos) {
      if (auto n = ParseCIDR(part)) AddNetwork(*n);
      continue;
    }
    if (auto ip = ParseIP(part)) {
      AddIP(*ip);
      continue;
    }
    if (part.rfind("*.", 0) == 0) {
      AddZone(std::string_view(part).substr(1));
      continue;
    }
    AddHost(part);
  }
}

void PerHost::AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
void PerHost::AddIP(const IPAddr& ip) { bypass_ips_.push_back(ip); }

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z = "." + z;
  bypass_zones_.push_back(z);
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

// ---- Construction ----

Result<std::shared_ptr<Dialer>> FromURL(url::Url* u, std::shared_ptr<Dialer> forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) return Err("proxy: invalid URL");
  std::optional<Auth> auth;
  if (u->user) {
    auth = Auth{u->user->username, u->user->has_password ? u->user->password : ""};
  }
  if (u->Port().empty()) {
    if (SplitHostPort(u->host + ":1080")) {
      u->host += ":1080";
    } else {
      return Err("proxy: invalid Host " + u->host);
    }
  } else {
    int port = 0;
    if (!ParsePort(u->Port(), &port) || port < 1 || port > 65535) {
      return Err("proxy: invalid port in " + u->host);
    }
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>(u->host, auth, std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto u = url::Parse(value);
    if (!u) continue;
    auto d = FromURL(&*u, Direct());
    if (!d) continue;
    std::string no_proxy = Getenv("NO_PROXY");
    if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
    if (no_proxy.empty()) return *d;
    auto per = std::make_shared<PerHost>(*d, Direct());
    per->AddFromString(no_proxy);
    return per;
  }
  return Direct();
}

}  // namespace zr::xnet::proxy
