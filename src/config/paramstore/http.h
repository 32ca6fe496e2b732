// A small HTTP/1.1 client for the parameter store and the credential endpoints: one request per
// connection, connect and total deadlines, a capped response body. Requests go direct unless they
// ask for the standard proxy variables; the metadata endpoints never do.
#pragma once

#include <chrono>
#include <string>

#include "config/paramstore/sigv4.h"
#include "rt/result.h"

namespace zr::config::paramstore {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
  std::string path;    // target without the query
  std::string query;

  // "host" or "host:port" when the port is not the scheme's default; IPv6 in brackets.
  std::string HostHeader() const;
};

// Accepts http and https URLs with an optional port; no user info, no fragment.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers headers;  // sent as given; Host, Content-Length added
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  // Through the proxy that HTTPS_PROXY / HTTP_PROXY / NO_PROXY name (loopback never), as the
  // provider's own tools do for the service endpoints.
  bool env_proxy = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};

// Responses above this size are refused: everything the agent reads here is small.
inline constexpr size_t kMaxResponseBody = 4 << 20;

// One request; HTTPS verifies the server with the system roots and its host name.
[[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req);

}  // namespace zr::config::paramstore
