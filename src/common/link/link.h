// The link between this agent and a sibling agent on the same host: one unix stream socket, and a
// fixed set of link functions run on every connection, each in a task of its own. The link
// reconnects when a function asks for it, drops functions that are done, and ends on request or
// when a function says so. Actively it dials the socket (again every 250 ms until it succeeds);
// passively it listens there and takes each new connection in place of the previous one.
//
//   auto l = ConnectAgents(path, "connectToMetrics", true, nullptr, {readFn, writeFn});
//   l.exitRequest->Close();         // asks the link to end
//   l.exitCompleted->Recv();        // closed once the link and every function task have ended
//
// The peer of every connection must run as root or as this process's user (a sample holds query
// text); any other peer is closed at once and counts as a failed dial or accept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/result.h"

namespace zr::common::link {

// A link function's answer: 0 reconnect, 1 this function is done, anything else ends the link.
using CommFuncExitcode = uint8_t;

// One connection. Shutdown interrupts blocked reads and writes (they fail or see the end); the
// descriptor is closed when the last holder lets the connection go, so it is closed once, after
// every task that used it has returned.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read into p; 0 at the end of the stream (also after Shutdown).
  [[nodiscard]] Result<size_t> Read(char* p, size_t n);
  // Writes all of b or fails.
  [[nodiscard]] Status Write(std::string_view b);
  void Shutdown();
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// A queue of booleans that is never written and that any number of parties may close: the first
// close closes it, the others only count.
class MulticloseChan {
 public:
  explicit MulticloseChan(std::string name)
      : Name(std::move(name)), ch_(std::make_shared<rt::Channel<bool>>(1)) {}
  rt::Channel<bool>& Ch() { return *ch_; }
  void close() {
    if (exiting_.fetch_add(1) + 1 == 1) ch_->Close();
  }
  bool isClosed() const { return exiting_.load() != 0; }

  const std::string Name;

 private:
  std::shared_ptr<rt::Channel<bool>> ch_;
  std::atomic<uint32_t> exiting_{0};
};

// A link function: runs with the connection and the restart signal, which closes when the
// functions of this connection must return.
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, MulticloseChan& restart)>;

// Starts the given function in a new task.
using Runner = std::function<void(std::function<void()>)>;

struct Options {
  const rt::Clock* clock = nullptr;  // RealClock when null
  // The pause after a failed dial or accept, and before dialling again after a reconnect.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(250);
  // Records the link's check-in status; the check-in table when empty.
  std::function<void(std::string_view name, std::string_view status)> update;
  // Told every status the link records ("Started", "OK", "Error", "Exited"), also without a
  // check-in name.
  std::function<void(std::string_view status)> on_status;
};

struct Link {
  // Closing it (or sending on it) asks the link to end; the link never closes it.
  std::shared_ptr<rt::Channel<bool>> exitRequest;
  // Closed when the link has ended and every function task has returned.
  std::shared_ptr<rt::Channel<bool>> exitCompleted;
};

// Keeps the link at `socket`. An empty checkinName records no check-in states; an absent runner
// starts the link under the robust task runner with its default options. With no functions
// nothing starts and exitCompleted is already closed.
Link ConnectAgents(std::string socket, std::string checkinName, bool active, Runner runner,
                   std::vector<CommFunc> funcs, Options options = {});

// Dials the unix stream socket at `path` without blocking on a full backlog, and checks its peer.
[[nodiscard]] Result<std::shared_ptr<Conn>> Dial(const std::string& path);

// Whether the peer of a connected unix socket runs as root or as this process's user.
[[nodiscard]] Status CheckPeer(int fd);

}  // namespace zr::common::link
