/*
 * Sends one HTTP request and blocks until its response or an error is there. Do picks the route:
 * requests with env_proxy go through the shared transport, the others open their own connection.
 * On the direct route, resolve, connect, handshake, write and read each run to their end on one
 * io_context, and a failed step ends the request. All of these steps draw on time limits counted
 * from the same start. ParseUrl prepares the URL that both routes, and the request signer, take
 * apart again.
 */
#include "config/paramstore/http.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <utility>  // before any Asio header (Boost 1.74 under C++20)

#include "rt/text.h"
#include "xnet/net.h"
#include "xnet/url/url.h"

namespace zr::config::paramstore {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Url::HostHeader() const {
  // A colon in the host can only mean an IPv6 address, so "::1" with port 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The default depends on the scheme: port 443 is dropped for https but kept for http.
  bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!default_port) h += ":" + port;
  return h;
}

// Splits from the left: scheme, then authority up to the first '/' or '?', then target. The
// authority is split into host and port last, once its form is known.
Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Err(rt::Sprintf("invalid URL %q", text));
  u.scheme = std::string(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    return Err(rt::Sprintf("unsupported URL scheme %q", u.scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      u.target.find('#') != std::string::npos) {
    return Err(rt::Sprintf("invalid URL %q", text));
  }
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" has its
  // bracket at 4, so the host is "::1" and the rest ":8080". Only a port may follow the bracket.
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(rt::Sprintf("invalid URL %q", text));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Err(rt::Sprintf("invalid URL %q", text));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Err(rt::Sprintf("invalid URL %q", text));
  // Covers both a missing port and a bare colon, as in "h:".
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else {
    // The order matters: std::stoi throws on text without digits and on overflow, so it runs only
    // on one to five digits. 65535 passes and 65536 is refused.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      return Err(rt::Sprintf("invalid port in URL %q", text));
    }
    u.port = std::string(port);
  }
  // "/a?b=1" gives the path "/a" and the query "b=1". The signer takes these two, while the
  // request line takes the whole target.
  size_t q = u.target.find('?');
  u.path = u.target.substr(0, q);
  u.query = q == std::string::npos ? "" : u.target.substr(q + 1);
  return u;
}

namespace {

// Runs one asynchronous operation to its end on `ioc`; the stream's deadline cancels it.
template <class Start>
beast::error_code RunOne(asio::io_context& ioc, Start&& start) {
  beast::error_code out;
  // The handler writes to a local by reference, which holds because run() below returns only after
  // the operation has finished.
  start([&out](beast::error_code ec, auto&&...) { out = ec; });
  // A run() that ended for lack of work leaves the context stopped. Without the restart the next
  // run() would return at once, and the untouched `out` would read as success.
  ioc.restart();
  ioc.run();
  return out;
}

Error Describe(const HttpRequest& req, std::string_view what, const beast::error_code& ec) {
  const bool timeout = ec == beast::error::timeout;
  std::string text = timeout ? "i/o timeout" : ec.message();
  return Error(rt::Sprintf("%s %s://%s%s: %s: %s", req.method, req.url.scheme, req.url.HostHeader(),
                           req.url.path, what, text),
               timeout ? ErrorKind::kTimeout : ErrorKind::kOther);
}

// Works on a plain or a TLS stream. `lowest` is the TCP layer beneath `stream`, or the stream
// itself for plain HTTP, because the deadline can only be set there.
template <class Stream>
Result<HttpResponse> Exchange(asio::io_context& ioc, Stream& stream, beast::tcp_stream& lowest,
                              const HttpRequest& req,
                              std::chrono::steady_clock::time_point deadline) {
  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.url.target);
  msg.version(11);
  msg.set(bhttp::field::host, req.url.HostHeader());
  msg.set(bhttp::field::connection, "close");
  // insert adds a field even when the name is present, so the caller's headers must not repeat
  // Host or Connection.
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  msg.body() = req.body;
  // Sets Content-Length from the body. A POST without a body still announces a length of 0, while
  // a plain GET gets no such header.
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) msg.prepare_payload();

  lowest.expires_at(deadline);
  if (auto ec = RunOne(ioc, [&](auto h) { bhttp::async_write(stream, msg, std::move(h)); })) {
    return Err(Describe(req, "write", ec));
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // The limit has to be in place before reading starts. A body above 4 << 20 = 4194304 bytes makes
  // the read fail, so no cut-off body is returned.
  parser.body_limit(kMaxResponseBody);
  parser.header_limit(64 * 1024);
  // The deadline is a point in time and not a duration, so time spent on writing is taken from
  // reading.
  lowest.expires_at(deadline);
  if (auto ec =
          RunOne(ioc, [&](auto h) { bhttp::async_read(stream, buf, parser, std::move(h)); })) {
    return Err(Describe(req, "read", ec));
  }
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  out.body = std::move(res.body());
  return out;
}

}  // namespace

namespace {

// The service endpoints, through the shared transport code with the environment's proxy choice.
Result<HttpResponse> DoViaTransport(const HttpRequest& req) {
  // Static because the dialer is given its address.
  static const std::chrono::nanoseconds kNoReadWriteLimit{0};
  // The URL as the signer saw it, so that the Host header sent is the one signed.
  auto u = xnet::url::Parse(req.url.scheme + "://" + req.url.HostHeader() + req.url.target);
  if (!u) return Err(u.error());
  xnet::TransportOptions o;
  o.proxy = xnet::ProxyFromEnvironment();
  o.dialer = std::make_shared<xnet::timeoutCapableDialer>(req.connect_timeout, &kNoReadWriteLimit);
  o.response_header_timeout = req.total_timeout;
  o.max_response_body = kMaxResponseBody;
  xnet::Transport transport(std::move(o));
  xnet::HttpRequest x;
  x.method = req.method;
  x.url = *u;
  x.headers = req.headers;
  x.body = req.body;
  auto res = transport.RoundTrip(x, std::chrono::steady_clock::now() + req.total_timeout);
  if (!res) {
    return Err(rt::Sprintf("%s %s://%s%s: %s", req.method, req.url.scheme, req.url.HostHeader(),
                           req.url.path, res.error().Text()));
  }
  HttpResponse out;
  out.status = res->status_code;
  // "404 Not Found" is split at its first space, which leaves "Not Found"; a status without a
  // space gives an empty reason.
  size_t sp = res->status.find(' ');
  out.reason = sp == std::string::npos ? "" : res->status.substr(sp + 1);
  out.body = std::move(res->body);
  return out;
}

}  // namespace

Result<HttpResponse> Do(const HttpRequest& req) {
  if (req.env_proxy) return DoViaTransport(req);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + req.total_timeout;
  // The connect limit can't outlast the whole request: with 5000 ms to connect but 300 ms in
  // total, both deadlines fall at 300 ms.
  const auto connect_deadline = std::min(deadline, start + req.connect_timeout);
  asio::io_context ioc;

  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  {
    asio::steady_timer timer(ioc, connect_deadline);
    beast::error_code rec;
    bool timed_out = false;
    resolver.async_resolve(req.url.host, req.url.port,
                           [&](beast::error_code ec, tcp::resolver::results_type r) {
                             rec = ec;
                             endpoints = std::move(r);
                             // Ends the timer's wait with an error, so its handler leaves
                             // timed_out false and run() has no work left.
                             timer.cancel();
                           });
    timer.async_wait([&](beast::error_code ec) {
      if (!ec) {
        timed_out = true;
        resolver.cancel();
      }
    });
    ioc.run();
    // Replaces the cancellation error that the resolver reports, so that the caller sees a
    // timeout.
    if (timed_out) rec = beast::error::timeout;
    if (rec) return Err(Describe(req, "resolve", rec));
  }

  beast::tcp_stream tcp_stream(ioc);
  tcp_stream.expires_at(connect_deadline);
  if (auto ec = RunOne(ioc, [&](auto h) { tcp_stream.async_connect(endpoints, std::move(h)); })) {
    return Err(Describe(req, "connect", ec));
  }

  if (req.url.scheme == "http") {
    auto res = Exchange(ioc, tcp_stream, tcp_stream, req, deadline);
    beast::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return res;
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // The TCP stream is moved into the TLS stream; from here on it is reached through
  // get_lowest_layer.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
  // Names the host in the handshake, so that a server with several certificates can choose the
  // right one. It must be set before the handshake.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), req.url.host.c_str())) {
    return Err(Describe(
        req, "tls",
        beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category())));
  }
  // verify_peer alone checks the certificate chain; this also ties the certificate to the
  // requested host.
  tls.set_verify_callback(asio::ssl::host_name_verification(req.url.host));
  // Replaces the connect deadline still set on the stream, so the handshake may use the rest of
  // the total time.
  beast::get_lowest_layer(tls).expires_at(deadline);
  if (auto ec = RunOne(ioc, [&](auto h) {
        tls.async_handshake(asio::ssl::stream_base::client, std::move(h));
      })) {
    return Err(Describe(req, "tls handshake", ec));
  }
  return Exchange(ioc, tls, beast::get_lowest_layer(tls), req, deadline);
}

}  // namespace zr::config::paramstore
