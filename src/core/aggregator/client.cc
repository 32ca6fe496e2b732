/*
 * Turns a network name and an address into a Client that carries writes to a UDP socket, a unix
 * stream socket or an in-memory string. NewClient checks for the dummy address first, then
 * resolves "auto" and hands over to UDPClient or UnixClient. The UDP path looks up the address and
 * opens its socket at once, so a bad address fails at construction. The unix path only stores the
 * file path and dials inside Write, so a missing listener shows up there. The unix client guards
 * its state with a mutex; the UDP client has no lock.
 */
#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rt/panic.h"
#include "rt/text.h"

namespace zr::core::aggregator {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A family other than AF_INET is read as IPv6 and gets brackets, which keep the port's colon apart
// from those of the address: ::1 with port 8034 gives [::1]:8034.
std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return rt::Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return rt::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
}

class UdpClient final : public Client {
 public:
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t len) : fd_(fd), dst_(dst), len_(len) {}
  ~UdpClient() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Addr() const override { return SockaddrText(dst_); }
  Status Close() override {
    if (fd_ < 0) return Err("use of closed network connection");
    int rc = ::close(fd_);
    // Given up whether or not close succeeded, so the destructor cannot close a number that the
    // process may have reused by then.
    fd_ = -1;
    if (rc != 0) return Err(ErrnoText(errno));
    return Ok();
  }
  bool IsPacketOriented() const override { return true; }
  // The socket is never connected, so there is no connection to drop.
  void Reset() override {}
  Result<size_t> Write(std::string_view b) override {
    if (fd_ < 0) return Err("use of closed network connection");
    ssize_t n;
    // A signal that interrupts the call before anything is sent is not a failure, so the send is
    // repeated.
    do {
      n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_),
                   len_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Err("write udp " + Addr() + ": " + ErrnoText(errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t len_;
};

// Two fields make up three states: path set and fd_ negative means not connected yet, path set and
// fd_ open means connected, and no path means closed for good. Write moves from the first state to
// the second, and Reset or a failed send moves back.
class UnixStreamClient final : public Client {
 public:
  explicit UnixStreamClient(std::string path) : dst_(std::move(path)) {}
  ~UnixStreamClient() override { CloseConnLocked(); }

  std::string Addr() const override {
    std::lock_guard g(mu_);
    return dst_ ? *dst_ : "<nil>";
  }
  Status Close() override {
    std::lock_guard g(mu_);
    CloseConnLocked();
    dst_.reset();
    return Ok();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard g(mu_);
    CloseConnLocked();
  }
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard g(mu_);
    // Dialing happens under the lock, so a concurrent Addr, Reset or Close waits until the connect
    // has finished.
    if (fd_ < 0) {
      if (!dst_) return Err("UnixClient.Write: closed");
      fd_ = Dial(*dst_);
      if (fd_ < 0) return Err("UnixClient.Write: cannot connect");
    }
    size_t done = 0;
    int err = 0;
    // A stream socket may accept only part of the data, so the rest is sent from where the last
    // call stopped. An empty b skips the loop and returns 0, having at most connected.
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // After an error the peer may hold a cut-off message, so the connection is dropped and the
    // next Write starts on a fresh one. If sending stops without an error after some bytes, the
    // short count is returned and the connection stays; the caller decides whether to call Reset.
    if (err != 0 || (done == 0 && !b.empty())) {
      CloseConnLocked();
      if (err != 0) return Err("write unix " + *dst_ + ": " + ErrnoText(err));
      return Err(rt::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", done,
                             b.size()));
    }
    return done;
  }

 private:
  static int Dial(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must leave at least one byte free for its terminating zero, which the
    // zero-initialized sa supplies.
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void CloseConnLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::optional<std::string> dst_;
  int fd_ = -1;
};

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view b) override {
    TestBuffer().append(b);
    // Ends each non-empty write with a line end so that writes can be told apart in the buffer.
    // The returned count leaves the added character out: "a b 1 c" reports 7 although 8 were
    // stored.
    if (!b.empty() && b.back() != '\n') TestBuffer().push_back('\n');
    return b.size();
  }
};

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8034" gives "[::1]" and "8034",
  // and the brackets are then removed. "::1:8034" leaves "::1" as host and is refused below.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 literal needs its brackets
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return !port->empty();
}

}  // namespace

const Error& ErrUnsupportedSocketType() {
  static const Error e("socket type not supported by OS", ErrorKind::kUnsupported);
  return e;
}

std::string& TestBuffer() {
  static std::string buf;
  return buf;
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  // Plain "udp" stays unspecified, so the lookup may return either address family.
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Err(rt::Sprintf("address %s: missing port in address", address));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // The port has to be a number; a service name makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which getaddrinfo resolves to the loopback address because
  // AI_PASSIVE is not set. So ":8034" sends to the local machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Err(rt::Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Only the first result is used. It is copied out because freeaddrinfo releases the list it
  // lives in.
  sockaddr_storage dst{};
  socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  int fam = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("socket: " + ErrnoText(errno));
  // A zero address and port let the kernel choose both. The family must match the destination's,
  // or the socket could not send to it.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(fam);
  socklen_t any_len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Err("bind: " + ErrnoText(err));
  }
  return std::unique_ptr<Client>(new UdpClient(fd, dst, len));
}

std::unique_ptr<Client> UnixClient(std::string_view path) {
  return std::make_unique<UnixStreamClient>(std::string(path));
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // Tested before the network, so even a name that would panic below, such as "tcp", is accepted
  // with this address.
  if (address == kDummyAddress) {
    TestBuffer().clear();
    return std::unique_ptr<Client>(new DummyClient());
  }
  if (network == "auto") network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6")
    return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  rt::ThrowPanic("unsupported network type: " + std::string(network));
}

}  // namespace zr::core::aggregator
