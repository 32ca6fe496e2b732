// A stand-in for the sibling metrics agent: listens on a unix socket, reads one record type from
// every connection with the link stream decoder, and can send link records back.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gob/gob.h"
#include "common/link/records.h"
#include "rt/result.h"

namespace zr::common::link::testing {

class FakeMetricsAgent {
 public:
  // Listens at `path` (its directory is made when missing) and reads values as `record`.
  FakeMetricsAgent(std::string path, gob::TypeRef record);
  ~FakeMetricsAgent();
  FakeMetricsAgent(const FakeMetricsAgent&) = delete;
  FakeMetricsAgent& operator=(const FakeMetricsAgent&) = delete;

  std::vector<gob::Value> Received() const;
  int Connections() const;
  // Read errors other than the end of a connection.
  std::vector<std::string> Errors() const;
  // Waits (real time) until at least n records arrived.
  bool WaitForRecords(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends a record on the newest connection (descriptions first on each connection).
  [[nodiscard]] Status Send(const MetricAgentData& d);
  // Closes the newest connection from this side.
  void CloseNewest();

 private:
  struct Connection;
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Connection> c);

  const std::string path_;
  const gob::TypeRef record_;
  int listener_ = -1;
  mutable std::mutex mu_;
  std::vector<gob::Value> received_;
  std::vector<std::string> errors_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

}  // namespace zr::common::link::testing
