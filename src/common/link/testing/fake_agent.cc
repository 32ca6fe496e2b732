/*
 * Runs a metrics agent on a unix socket within the calling process. An acceptor thread adds each
 * client to conns_ and starts a reader thread, which decodes values into received_ until the
 * stream ends or fails. mu_ guards these shared lists, and the waiting methods poll them.
 * Connections stay listed until destruction, so Connections() also counts ended ones.
 */
#include "common/link/testing/fake_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace zr::common::link::testing {

struct FakeMetricsAgent::Connection {
  int fd = -1;
  std::mutex mu;  // the encoder
  // send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
  // closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
  gob::Encoder enc{[this](std::string_view b) -> Status {
    while (!b.empty()) {
      ssize_t r = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (r < 0) return Err(std::strerror(errno));
      b.remove_prefix(size_t(r));
    }
    return Ok();
  }};
  ~Connection() { ::close(fd); }
};

FakeMetricsAgent::FakeMetricsAgent(std::string path, gob::TypeRef record)
    : path_(std::move(path)), record_(std::move(record)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0) {
    std::fprintf(stderr, "fake metrics agent: cannot listen at %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: shutting down the listener ends accept4, and joining the acceptor first
// ensures that no connection or reader is added while the lists are taken down.
FakeMetricsAgent::~FakeMetricsAgent() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
  std::vector<std::thread> readers;
  {
    std::lock_guard g(mu_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    // The threads are joined outside the lock because ReadLoop takes mu_ before it returns.
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
}

void FakeMetricsAgent::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard g(mu_);
    conns_.push_back(c);
    readers_.emplace_back([this, c] { ReadLoop(c); });
  }
}

void FakeMetricsAgent::ReadLoop(std::shared_ptr<Connection> c) {
  gob::Decoder dec([fd = c->fd](char* p, size_t n) -> Result<size_t> {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) return Err(std::strerror(errno));
    return size_t(r);
  });
  for (;;) {
    // Decoding blocks without holding mu_, so the other threads can go on.
    auto v = dec.Decode(record_);
    std::lock_guard g(mu_);
    if (!v) {
      if (!v.error().Is(ErrorKind::kEndOfInput)) errors_.push_back(v.error().Text());
      return;
    }
    received_.push_back(std::move(*v));
  }
}

std::vector<gob::Value> FakeMetricsAgent::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

int FakeMetricsAgent::Connections() const {
  std::lock_guard g(mu_);
  return int(conns_.size());
}

std::vector<std::string> FakeMetricsAgent::Errors() const {
  std::lock_guard g(mu_);
  return errors_;
}

namespace {
template <class F>
bool Until(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is checked at least once even with a zero
  // limit.
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

bool FakeMetricsAgent::WaitForRecords(size_t n, std::chrono::milliseconds limit) const {
  return Until([&] { return Received().size() >= n; }, limit);
}

bool FakeMetricsAgent::WaitForConnections(int n, std::chrono::milliseconds limit) const {
  return Until([&] { return Connections() >= n; }, limit);
}

Status FakeMetricsAgent::Send(const MetricAgentData& d) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard g(mu_);
    if (conns_.empty()) return Err("no connection");
    c = conns_.back();
  }
  // mu_ is released before encoding, so a blocked send does not stop the readers; c->mu keeps
  // concurrent records from mixing on the stream.
  std::lock_guard g(c->mu);
  return c->enc.Encode(MetricAgentDataRecord(), ToValue(d));
}

void FakeMetricsAgent::CloseNewest() {
  std::lock_guard g(mu_);
  if (!conns_.empty()) ::shutdown(conns_.back()->fd, SHUT_RDWR);
}

}  // namespace zr::common::link::testing
