// Test doubles for the HTTP side: a throw-away certificate authority, and an HTTP/1.1 server on
// loopback (plain or TLS) that records every request and answers from a script. It can also act
// as an HTTP CONNECT proxy that tunnels to loopback targets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/testing/tempdir.h"

namespace zr::xnet::testing {

// A key and certificate pair in PEM form.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A new self-signed CA with the given common name.
  explicit TestCA(const std::string& name = "zr test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate signed by this CA for the DNS names and IP addresses given.
  KeyPair Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;
  // Writes the CA certificate to a file in a fresh temporary directory and returns its path.
  // The file lasts as long as this CA.
  std::string WriteCertFile() const;

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string cert_pem_;
  mutable std::mutex files_mu_;
  mutable std::vector<rt::testing::ScopedTempDir> files_;
};

struct Header {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string request_line;  // "POST /api/v2/events HTTP/1.1"
  std::string method;
  std::string target;
  std::vector<Header> headers;  // in the order received
  std::string body;             // as received

  std::string Get(const std::string& name) const;
  // The body, gunzipped when Content-Encoding is gzip (empty text on a bad stream).
  std::string Gunzipped() const;
};

struct FakeResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<Header> headers;
  std::string body;
  bool declare_length = true;          // false: no Content-Length, connection closed after the body
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool close = false;                  // close the connection after this answer
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
 public:
  // TLS when `tls` is given. With `connect_proxy`, a CONNECT request is answered 200 and the
  // connection is then spliced to the requested loopback target.
  explicit FakeServer(Handler handler, std::optional<KeyPair> tls = std::nullopt,
                      bool connect_proxy = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://...".
  std::string URL() const;
  std::vector<RecordedRequest> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  std::optional<KeyPair> tls_;
  bool connect_proxy_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zr::xnet::testing
