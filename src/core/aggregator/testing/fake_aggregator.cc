/*
 * Plays the aggregator on real sockets. The constructor opens them and starts one thread, which
 * polls them and appends what arrives to vectors guarded by a mutex; the accessors return copies
 * taken under that mutex, so a test can look while traffic still flows. The destructor wakes the
 * thread through a pipe and joins it.
 */
#include "core/aggregator/testing/fake_aggregator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zr::core::aggregator::testing {

FakeAggregator::FakeAggregator(std::string unix_path) : unix_path_(std::move(unix_path)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (!unix_path_.empty()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the zero from `sa{}` as terminator; a longer path
    // is cut.
    std::strncpy(sa.sun_path, unix_path_.c_str(), sizeof sa.sun_path - 1);
    ::unlink(unix_path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("unix listen " + unix_path_);
    }
  }
  udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("udp bind");
  }
  int rcvbuf = 8 << 20;
  ::setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof sa;
  ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  udp_addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Started last, because Serve reads the descriptors without a lock and they must all be set by
  // then.
  thread_ = std::thread([this] { Serve(); });
}

FakeAggregator::~FakeAggregator() {
  char b = 0;
  (void)!::write(stop_pipe_[1], &b, 1);
  // Joined before the closes below, so that Serve cannot poll a descriptor already closed or
  // reused.
  thread_.join();
  for (int fd : conns_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(unix_path_.c_str());
  }
  ::close(udp_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeAggregator::Serve() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {udp_fd_, POLLIN, 0}};
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<int> conns;
    {
      std::lock_guard g(mu_);
      // Copied so that poll can block without the lock, which would otherwise stall the accessors.
      conns = conns_;
    }
    for (int fd : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    std::lock_guard g(mu_);
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::recv(udp_fd_, buf.data(), buf.size(), 0);
      if (n >= 0) datagrams_.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    size_t next = 2;
    if (listen_fd_ >= 0) {
      if (fds[2].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // conns_ and streams_ grow together, so one index serves both. The new connection is not
          // in `fds` yet and is first read in the next round.
          conns_.push_back(c);
          streams_.emplace_back();
          accepted_++;
        }
      }
      next = 3;
    }
    for (size_t i = next; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      size_t idx = i - next;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        streams_[idx].append(buf.data(), static_cast<size_t>(n));
      } else {
        // Closed by the peer: keep its slot (so indexes stay); poll skips a negative fd.
        ::close(conns_[idx]);
        conns_[idx] = -1;
      }
    }
    cv_.notify_all();
  }
}

int FakeAggregator::Accepted() {
  std::lock_guard g(mu_);
  return accepted_;
}

std::vector<std::string> FakeAggregator::Datagrams() {
  std::lock_guard g(mu_);
  return datagrams_;
}

std::vector<std::string> FakeAggregator::Streams() {
  std::lock_guard g(mu_);
  return streams_;
}

std::vector<Packet> FakeAggregator::Packets() {
  std::vector<Packet> out;
  for (const auto& d : Datagrams()) {
    if (auto p = DecodePacket(d)) out.push_back(std::move(*p));
  }
  // A copy on purpose: DecodeStream erases what it consumes, while streams_ stays whole and each
  // call decodes from the start.
  for (auto s : Streams()) {
    for (auto& p : DecodeStream(s)) out.push_back(std::move(p));
  }
  return out;
}

bool FakeAggregator::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred runs on the caller's thread with no lock held, so it may call the accessors. It is tested
  // before the deadline, hence at least once even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zr::core::aggregator::testing
