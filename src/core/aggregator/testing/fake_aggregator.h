// A fake local aggregator agent for tests: a unix stream listener and a UDP socket on loopback,
// served by one thread that keeps everything it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/testing/packets.h"

namespace zr::core::aggregator::testing {

class FakeAggregator {
 public:
  // Listens on `unix_path` (none when empty) and on a UDP port of 127.0.0.1.
  explicit FakeAggregator(std::string unix_path = "");
  ~FakeAggregator();
  FakeAggregator(const FakeAggregator&) = delete;
  FakeAggregator& operator=(const FakeAggregator&) = delete;

  std::string UdpAddr() const { return udp_addr_; }
  const std::string& UnixPath() const { return unix_path_; }

  // Connections accepted on the unix socket so far.
  int Accepted();
  // The datagrams received so far.
  std::vector<std::string> Datagrams();
  // Bytes received on each unix connection, in order of acceptance.
  std::vector<std::string> Streams();
  // Every binary packet received, from the datagrams and the streams.
  std::vector<Packet> Packets();
  // Waits (real time) until pred() holds; false after the timeout.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Serve();

  std::string unix_path_;
  std::string udp_addr_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  std::vector<std::string> datagrams_;
  std::vector<int> conns_;
  std::vector<std::string> streams_;
  std::thread thread_;
};

}  // namespace zr::core::aggregator::testing
