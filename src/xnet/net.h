// Network set-up: the process-wide HTTP/1.1 transport (timeouts, dialer, proxy choice, TLS roots)
// through which every HTTP request of the agent travels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.h"
#include "xnet/proxy/proxy.h"
#include "xnet/url/url.h"

namespace zr::xnet {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kDialTimeout = 30s;
inline constexpr std::chrono::nanoseconds kKeepAlive = kDialTimeout * 3 / 4;  // 22.5 s
inline constexpr std::chrono::nanoseconds kTLSHandshakeTimeout = 15s;
inline constexpr std::chrono::nanoseconds kResponseHeaderTimeout = 30s;
inline constexpr std::chrono::nanoseconds kIdleConnTimeout = 180s;
inline constexpr std::chrono::nanoseconds kDefaultClientTimeout = 60s;
// Read/write limit of dialled connections: none.
inline constexpr std::chrono::nanoseconds kReadWriteTimeout = 0s;

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;
  url::Url url;  // scheme http or https
  std::vector<Header> headers;
  std::string body;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::vector<Header> headers;
  std::optional<uint64_t> content_length;  // none when the length was not declared
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string Get(std::string_view name) const;
};

// Which HTTP proxy a request goes through, or none.
using ProxyFunc = std::function<Result<std::optional<url::Url>>(const url::Url& target)>;

// The standard HTTP proxy environment variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their
// lower-case forms), read once when the function is made. Loopback targets never use a proxy.
ProxyFunc ProxyFromEnvironment();

// The proxy function of an explicit http or https proxy URL: every request goes through it except
// those whose host text begins with "169.254." (link-local metadata endpoints).
ProxyFunc FixedProxy(url::Url proxy);

struct TransportOptions {
  ProxyFunc proxy;                        // empty: every request direct
  std::shared_ptr<proxy::Dialer> dialer;  // makes every connection (to a target or an HTTP proxy)
  bool skip_verify = false;               // accept any server certificate and host name
  std::chrono::nanoseconds tls_handshake_timeout = kTLSHandshakeTimeout;
  std::chrono::nanoseconds response_header_timeout = kResponseHeaderTimeout;
  std::chrono::nanoseconds idle_conn_timeout = kIdleConnTimeout;
  size_t max_response_body = 64 << 20;
};

// An HTTP/1.1 transport with a pool of idle keep-alive connections per target.
class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its whole response. The deadline is the caller's overall limit; when it
  // passes, the request is cancelled (and that is logged).
  [[nodiscard]] Result<HttpResponse> RoundTrip(const HttpRequest& req, proxy::Deadline deadline);

  // Makes the PEM certificates the only trusted roots (instead of the system's).
  void SetRoots(const std::shared_ptr<void>& x509_store);
  void CloseIdleConnections();
  bool skip_verify() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport. Before NetSetup: the environment's HTTP proxy, system roots.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

// The default HTTP client: one request through DefaultTransport() with the 60 s limit.
[[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req);

// Builds and installs the process-wide transport for the proxy-uri, override-os-certs and
// skip-certs options. The error (a bad proxy URI) ends start-up with exit code 4.
[[nodiscard]] Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// Connects with the dial timeout and TCP keep-alive at three quarters of it; failures are logged
// at DEBUG. rw_limit is the read/write limit (always 0 here, meaning none).
[[nodiscard]] Result<proxy::Conn> Dial(proxy::Deadline ctx, std::string_view network,
                                       std::string_view address,
                                       std::chrono::nanoseconds dial_timeout,
                                       std::chrono::nanoseconds rw_limit);

class timeoutCapableDialer : public proxy::Dialer {
 public:
  timeoutCapableDialer(std::chrono::nanoseconds dial_timeout,
                       const std::chrono::nanoseconds* rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  [[nodiscard]] Result<proxy::Conn> Dial(std::string_view network, std::string_view address,
                                         proxy::Deadline deadline = {}) override;

 private:
  std::chrono::nanoseconds dial_timeout_;
  const std::chrono::nanoseconds* rw_timeout_;
};

// The built-in root certificates (PEM text) and their parse into an X509_STORE, done once.
std::string_view BuiltinRootsPEM();
// Parses PEM text into an X509_STORE (as shared_ptr<void> owning it); Panics "invalid PEM" when
// no certificate is found.
std::shared_ptr<void> ParseRoots(std::string_view pem);
// Loads the built-in roots once and makes them the default transport's only trusted roots.
void LoadBuiltinRoots();

}  // namespace zr::xnet
