// HTTP/1.1 over connections the agent dialled itself: Beast for the framing, Asio's OpenSSL
// streams for TLS (also TLS to an https proxy with the target's TLS inside it).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>  // before any Asio header (Boost 1.74 under C++20)

#include "log/log.h"
#include "rt/text.h"
#include "xnet/net.h"

namespace zr::xnet {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::steady_clock;
using error_code = boost::system::error_code;

std::string HttpResponse::Get(std::string_view name) const {
  // Returns the first match, or empty text when there is none. The sizes are compared first
  // because std::equal walks the length of k and would otherwise run past a shorter name.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

namespace {

using TlsStream = ssl::stream<tcp::socket&>;
using TlsInTls = ssl::stream<TlsStream&>;

// One connection with its own io_context, so operations run on the thread that calls RunOp. Each
// TLS layer holds a reference to the one beneath it, hence the member order: destruction runs
// backwards, from the innermost TLS stream to the socket and then the context. These references
// also mean the object must stay at one address, so it is passed around by unique_ptr.
struct PoolConn {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  std::unique_ptr<TlsStream> proxy_tls;  // TLS to an https proxy
  std::unique_ptr<TlsStream> tls;        // TLS to the target
  std::unique_ptr<TlsInTls> tls_in_tls;  // TLS to the target inside TLS to the proxy
  // Holds bytes read beyond what a parser has consumed. It has to be empty between exchanges,
  // which StillUsable checks.
  beast::flat_buffer buf;
  bool absolute_form = false;  // plain HTTP through an HTTP proxy
  std::string proxy_auth;      // Proxy-Authorization for absolute-form requests
  // Proxy and target this connection serves; RoundTrip sets it after Open, and PutIdle files the
  // connection under it.
  std::string key;
  steady_clock::time_point idle_since;
};

// Picks the topmost layer present. tls_in_tls must be tested before proxy_tls, since both are set
// for an https target behind an https proxy; proxy_tls alone means a plain http target behind such
// a proxy.
template <class F>
auto WithStream(PoolConn& c, F&& f) {
  if (c.tls_in_tls) return f(*c.tls_in_tls);
  if (c.tls) return f(*c.tls);
  if (c.proxy_tls) return f(*c.proxy_tls);
  return f(c.sock);
}

enum class Outcome { kDone, kTimedOut };

// Runs one asynchronous operation on the connection's own context until it completes or the
// deadline passes; on the deadline the socket is closed, which aborts the operation.
template <class Start>
std::pair<error_code, Outcome> RunOp(PoolConn& c, steady_clock::time_point deadline,
                                     Start&& start) {
  std::optional<error_code> result;
  // The handler writes to a local of this function, so RunOp may not return while the operation is
  // still pending.
  start([&result](error_code ec, auto&&...) { result = ec; });
  // A context that ran out of work stays stopped, and would run nothing for the next operation
  // without this.
  c.ioc.restart();
  while (!result && steady_clock::now() < deadline) {
    // Zero with a stopped context means no work is left, so the result could never arrive; zero
    // without it just means the deadline came.
    if (c.ioc.run_one_until(deadline) == 0 && c.ioc.stopped()) break;
  }
  if (result) return {*result, Outcome::kDone};
  error_code ig;
  c.sock.cancel(ig);
  c.sock.close(ig);
  // Lets the aborted operation deliver its handler now, while result and the caller's buffers
  // still exist. Even if it brings a code, the outcome is kTimedOut, so callers test the outcome
  // before the error.
  c.ioc.restart();
  c.ioc.run();
  return {result.value_or(asio::error::timed_out), Outcome::kTimedOut};
}

// Includes a TLS peer that drops the connection without a close notification, which OpenSSL
// streams report as truncation.
bool IsEof(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

std::string ErrText(const error_code& ec, bool partial = false) {
  if (IsEof(ec)) return partial ? "unexpected EOF" : "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return ec.message();
}

// The error of a failed socket or stream operation, its text after `context`.
Error NetError(const error_code& ec, bool partial = false, std::string_view context = {}) {
  ErrorKind kind = ErrorKind::kOther;
  // An end before any part of a message is kEndOfInput; one in the middle stays kOther, with the
  // text "unexpected EOF".
  if (IsEof(ec) && !partial) kind = ErrorKind::kEndOfInput;
  if (ec == asio::error::timed_out || ec == beast::error::timeout) kind = ErrorKind::kTimeout;
  return Error(std::string(context) + ErrText(ec, partial), kind);
}

// The earlier of the two limits: with a limit of 10 s and a deadline 3 s away, the result is 3 s
// away. Without a deadline only the limit counts.
steady_clock::time_point MinDeadline(const proxy::Deadline& d, std::chrono::nanoseconds limit) {
  auto t = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(limit);
  return d && *d < t ? *d : t;
}

// RunOp always needs a point in time, so a missing deadline becomes one a year ahead.
steady_clock::time_point Far(const proxy::Deadline& d) {
  return d ? *d : steady_clock::now() + std::chrono::hours(24 * 365);
}

std::string Base64(std::string_view s) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 5 bytes that is 4 * 2 + 1 = 9, and the resize then cuts it to 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string ProxyAuth(const url::Url& p) {
  if (!p.user) return "";
  return "Basic " + Base64(p.user->username + ":" + p.user->password);
}

std::string DefaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// host:port with the scheme's default port, IPv6 in brackets.
std::string CanonicalAddr(const url::Url& u) {
  std::string port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  std::string host = u.Hostname();
  // Without brackets the colons of an IPv6 address would run into the port: "::1" under https
  // becomes "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

bool IsIPLiteral(const std::string& host) { return proxy::ParseIP(host).has_value(); }

// Sets SNI and the name or address the certificate must carry.
void PrepareTls(SSL* s, const std::string& host, bool skip_verify) {
  // SNI is defined for DNS names only, so an address literal is not sent.
  if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(s, host.c_str());
  if (skip_verify) {
    SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
  // The expected name is set on this one session, not on the shared context, because a proxy and
  // its target are checked against different hosts.
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Accepts "*.a.test" but refuses a wildcard inside a label, such as "w*.a.test".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

std::string HandshakeError(SSL* s, const error_code& ec) {
  // The verify result names the cause, such as an unknown issuer or a wrong host, where the
  // stream's own error is only general.
  long v = SSL_get_verify_result(s);
  if (v != X509_V_OK) {
    return Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
  }
  return "tls: " + ErrText(ec);
}

template <class Stream>
Status Handshake(PoolConn& c, Stream& tls, const std::string& host, bool skip_verify,
                 std::chrono::nanoseconds limit, const proxy::Deadline& deadline) {
  PrepareTls(tls.native_handle(), host, skip_verify);
  // Ends at the handshake limit or the request's deadline, whichever is earlier. Both give the
  // same error here; RoundTrip replaces it when the request's deadline has passed.
  auto [ec, outcome] = RunOp(c, MinDeadline(deadline, limit), [&](auto h) {
    tls.async_handshake(ssl::stream_base::client, std::move(h));
  });
  if (outcome == Outcome::kTimedOut) {
    return Err("net/http: TLS handshake timeout", ErrorKind::kTimeout);
  }
  if (ec) return Err(HandshakeError(tls.native_handle(), ec));
  return Ok();
}

// Asks an HTTP proxy for a tunnel to `target` (host:port).
template <class Stream>
Status Connect(PoolConn& c, Stream& s, const std::string& target, const std::string& auth,
               const proxy::Deadline& deadline) {
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!auth.empty()) req.set(http::field::proxy_authorization, auth);
  auto [wec, wout] =
      RunOp(c, Far(deadline), [&](auto h) { http::async_write(s, req, std::move(h)); });
  if (wout == Outcome::kTimedOut) return Err("proxyconnect tcp: i/o timeout", ErrorKind::kTimeout);
  if (wec) return Err(NetError(wec, false, "proxyconnect tcp: "));
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rout] =
      RunOp(c, Far(deadline), [&](auto h) { http::async_read(s, c.buf, parser, std::move(h)); });
  if (rout == Outcome::kTimedOut) return Err("proxyconnect tcp: i/o timeout", ErrorKind::kTimeout);
  if (rec) return Err(NetError(rec, false, "proxyconnect tcp: "));
  const auto& res = parser.get();
  // Only 200 opens the tunnel. Otherwise the proxy's reason phrase becomes the whole error text.
  if (res.result_int() != 200) {
    std::string reason(res.reason());
    return Err(reason.empty() ? "unknown status code" : reason);
  }
  // The TLS handshake that follows reads from the stream and not from this buffer, so bytes left
  // here would be lost to it.
  if (c.buf.size() != 0) return Err("proxyconnect tcp: unexpected data after CONNECT answer");
  return Ok();
}

// A pooled connection that the peer closed (or that has unread bytes) is not reused.
bool StillUsable(PoolConn& c) {
  if (!c.sock.is_open() || c.buf.size() != 0) return false;
  char b;
  // Looks at the socket without consuming or waiting. A result of 0 means the peer closed and 1
  // means unrequested bytes arrived; only "would block" shows an open, quiet connection.
  ssize_t n = ::recv(c.sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// mu guards the idle pool. A connection taken from the pool belongs to one caller alone, so
// network operations run without holding the lock.
struct Transport::Impl {
  TransportOptions opts;
  std::mutex mu;
  ssl::context ctx{ssl::context::tls_client};
  std::shared_ptr<void> roots;  // keeps a pinned X509_STORE alive
  std::map<std::string, std::deque<std::unique_ptr<PoolConn>>> idle;

  explicit Impl(TransportOptions o) : opts(std::move(o)) {
    if (!opts.dialer) opts.dialer = proxy::Direct();
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (opts.skip_verify) {
      ctx.set_verify_mode(ssl::verify_none);
    } else {
      // A failure to load the default paths does not stop construction; certificates can still be
      // verified once SetRoots supplies a store.
      error_code ig;
      ctx.set_default_verify_paths(ig);  // honours SSL_CERT_FILE and SSL_CERT_DIR
      ctx.set_verify_mode(ssl::verify_peer);
    }
  }

  std::unique_ptr<PoolConn> TakeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = steady_clock::now();
    while (!it->second.empty()) {
      // Takes the most recently used connection, the one least likely to have timed out. Those
      // that are too old or no longer usable are closed as c goes out of scope.
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < opts.idle_conn_timeout && StillUsable(*c)) return c;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<PoolConn> c) {
    c->idle_since = steady_clock::now();
    std::lock_guard lk(mu);
    auto& q = idle[c->key];
    // New connections join at the back, so the front is the longest idle; a third one pushes it
    // out.
    if (q.size() >= 2) q.pop_front();  // two idle connections per target, as HTTP clients keep
    q.push_back(std::move(c));
  }

  // Builds the connection from the bottom up: TCP to the proxy or target, TLS to an https proxy,
  // CONNECT when the target is https, then TLS to the target. An early return destroys c and
  // closes whatever was built.
  Result<std::unique_ptr<PoolConn>> Open(const HttpRequest& req, const std::optional<url::Url>& via,
                                         const proxy::Deadline& deadline) {
    auto c = std::make_unique<PoolConn>();
    std::string addr = via ? CanonicalAddr(*via) : CanonicalAddr(req.url);
    auto conn = opts.dialer->Dial("tcp", addr, deadline);
    if (!conn) {
      if (via) return Err(conn.error().Wrap("proxyconnect tcp: " + conn.error().Text()));
      return Err(conn.error());
    }
    // assign has to be told the address family, which the dialled descriptor can report itself.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(conn->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    c->sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn->fd(), ec);
    if (ec) return Err(ec.message());
    // From here the Asio socket owns the descriptor. Release comes only after assign succeeded, so
    // there is a single owner on either path.
    conn->Release();

    if (via && via->scheme == "https") {
      c->proxy_tls = std::make_unique<TlsStream>(c->sock, ctx);
      if (auto s = Handshake(*c, *c->proxy_tls, via->Hostname(), opts.skip_verify,
                             opts.tls_handshake_timeout, deadline);
          !s) {
        return Err(s.error());
      }
    }
    bool https = req.url.scheme == "https";
    if (via && https) {
      // With a tunnel the credentials go into the CONNECT request only; proxy_auth stays empty, so
      // they are not sent on to the target.
      std::string auth = ProxyAuth(*via);
      Status s = c->proxy_tls ? Connect(*c, *c->proxy_tls, CanonicalAddr(req.url), auth, deadline)
                              : Connect(*c, c->sock, CanonicalAddr(req.url), auth, deadline);
      if (!s) return Err(s.error());
    }
    if (https) {
      Status s;
      if (c->proxy_tls) {
        // Runs over the proxy's TLS stream, yet is checked against the target's host name, as the
        // proxy's was against its own.
        c->tls_in_tls = std::make_unique<TlsInTls>(*c->proxy_tls, ctx);
        s = Handshake(*c, *c->tls_in_tls, req.url.Hostname(), opts.skip_verify,
                      opts.tls_handshake_timeout, deadline);
      } else {
        c->tls = std::make_unique<TlsStream>(c->sock, ctx);
        s = Handshake(*c, *c->tls, req.url.Hostname(), opts.skip_verify, opts.tls_handshake_timeout,
                      deadline);
      }
      if (!s) return Err(s.error());
    } else if (via) {
      // A plain http target needs no tunnel: the proxy reads each request, so the full URL and the
      // credentials travel with it.
      c->absolute_form = true;
      c->proxy_auth = ProxyAuth(*via);
    }
    return c;
  }
};

Transport::Transport(TransportOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Transport::~Transport() = default;

bool Transport::skip_verify() const { return impl_->opts.skip_verify; }

void Transport::SetRoots(const std::shared_ptr<void>& store) {
  std::lock_guard lk(impl_->mu);
  impl_->roots = store;
  // The context takes its own reference to the store.
  SSL_CTX_set1_cert_store(impl_->ctx.native_handle(), static_cast<X509_STORE*>(store.get()));
  // Pooled connections were verified against the previous roots, so they must not serve later
  // requests.
  impl_->idle.clear();
}

void Transport::CloseIdleConnections() {
  std::lock_guard lk(impl_->mu);
  impl_->idle.clear();
}

// Performs one exchange: choose a proxy, take a pooled connection or open one, write the request,
// read the headers, then the body. Redirects are not followed, and an error on a reused connection
// is returned without a retry. Since c owns the connection, each early return closes it; only a
// completed exchange can put it back in the pool.
Result<HttpResponse> Transport::RoundTrip(const HttpRequest& req, proxy::Deadline deadline) {
  auto start = steady_clock::now();
  const std::string uri = req.url.RequestURI();
  // Used when the request's overall deadline ended the exchange. The separate response header
  // timeout returns its own error without these log lines.
  auto cancelled = [&](std::string text) -> Result<HttpResponse> {
    log::Warnf("Cancelling request with uri %q", uri);
    log::Warnf("Request with uri %q successfully cancelled after %v", uri,
               std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start));
    return Err(std::move(text), ErrorKind::kTimeout);
  };
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Err(Sprintf("unsupported protocol scheme %q", req.url.scheme));
  }
  if (req.url.host.empty()) return Err("http: no Host in request URL");

  std::optional<url::Url> via;
  if (impl_->opts.proxy) {
    auto p = impl_->opts.proxy(req.url);
    if (!p) return Err(p.error());
    via = *p;
  }
  std::string key = (via ? via->String(true) : std::string()) + "|" + req.url.scheme + "://" +
                    CanonicalAddr(req.url);
  auto c = impl_->TakeIdle(key);
  if (!c) {
    auto opened = impl_->Open(req, via, deadline);
    if (!opened) {
      // Once the deadline has passed, a failure in any step of opening is reported as the
      // request's timeout.
      if (deadline && steady_clock::now() >= *deadline) {
        return cancelled(
            "context deadline exceeded (Client.Timeout exceeded while awaiting "
            "headers)");
      }
      return Err(opened.error());
    }
    c = std::move(*opened);
    c->key = key;
  }

  http::request<http::string_body> r;
  r.version(11);
  r.method_string(req.method);
  // A forwarding proxy needs the full URL to know the target; a server reached directly or through
  // a tunnel gets only the request URI.
  r.target(c->absolute_form ? req.url.String(false) : uri);
  r.set(http::field::host, req.url.host);
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  if (!c->proxy_auth.empty()) r.set(http::field::proxy_authorization, c->proxy_auth);
  r.body() = req.body;
  // These methods announce a length of 0 even with an empty body; a GET without a body sends no
  // Content-Length.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.content_length(req.body.size());
  }

  // The write refers to r without copying it. A local is enough because RunOp returns only after
  // the operation has ended.
  auto [wec, wout] = RunOp(*c, Far(deadline), [&](auto h) {
    WithStream(*c, [&](auto& s) { http::async_write(s, r, std::move(h)); });
  });
  if (wout == Outcome::kTimedOut) {
    return cancelled("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  if (wec) return Err(NetError(wec));

  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  // A body above this limit makes the read fail; it is not cut short.
  parser.body_limit(impl_->opts.max_response_body);
  // A HEAD answer may declare a length although no body follows, and the parser would otherwise
  // wait for it.
  if (req.method == "HEAD") parser.skip(true);
  auto header_deadline = MinDeadline(deadline, impl_->opts.response_header_timeout);
  // Remembers which limit applies. With a header timeout of 10 s, a deadline 5 s away gives true
  // and the overall timeout error; one 30 s away gives false and the header timeout error.
  bool overall_first = deadline && *deadline <= header_deadline;
  auto [hec, hout] = RunOp(*c, header_deadline, [&](auto h) {
    WithStream(*c, [&](auto& s) { http::async_read_header(s, c->buf, parser, std::move(h)); });
  });
  if (hout == Outcome::kTimedOut) {
    if (overall_first) {
      return cancelled(
          "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    return Err("net/http: timeout awaiting response headers", ErrorKind::kTimeout);
  }
  // Buffered bytes mean the answer had begun, which turns "EOF" into "unexpected EOF".
  if (hec) return Err(NetError(hec, c->buf.size() != 0));
  // An answer without a body, such as a 204 or one to HEAD, is complete after its headers.
  if (!parser.is_done()) {
    auto [bec, bout] = RunOp(*c, Far(deadline), [&](auto h) {
      WithStream(*c, [&](auto& s) { http::async_read(s, c->buf, parser, std::move(h)); });
    });
    if (bout == Outcome::kTimedOut) {
      return cancelled(
          "context deadline exceeded (Client.Timeout or context cancellation while reading "
          "body)");
    }
    if (bec) return Err(NetError(bec, true));
  }

  HttpResponse out;
  auto& res = parser.get();
  out.status_code = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  // Gives "200 OK", or just "200" when the server sent no reason phrase.
  out.status = std::to_string(out.status_code) + (reason.empty() ? "" : " " + reason);
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  if (auto len = parser.content_length()) out.content_length = *len;
  out.body = std::move(res.body());
  // Goes back to the pool only if the peer allows reuse and the message was read to its end;
  // otherwise the connection closes when c is destroyed.
  if (res.keep_alive() && parser.is_done()) impl_->PutIdle(std::move(c));
  return out;
}

// ---- Proxy functions ----

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // A variable set to empty text counts as unset, so the next name is still tried.
    if (v && *v) return v;
  }
  return "";
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  auto ip = proxy::ParseIP(host);
  if (!ip) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Addresses with this prefix keep their IPv4 octets in b[12] to b[15], so the whole 127.x.x.x
  // range counts as loopback.
  if (std::memcmp(ip->b, kMapped, 12) == 0) return ip->b[12] == 127;
  static const uint8_t kV6Loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->b, kV6Loop, 16) == 0;
}

// One NO_PROXY entry matches the host (and port, when the entry names one).
bool NoProxyMatch(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // A network entry decides the matter by itself. Host names are not resolved, so only a host
  // given as an address can match it.
  if (auto net = proxy::ParseCIDR(entry)) {
    auto ip = proxy::ParseIP(host);
    return ip && net->Contains(*ip);
  }
  std::string eport;
  // The ParseIP test keeps a bare IPv6 address such as "::1" from being taken for a host and port.
  if (auto hp = proxy::SplitHostPort(entry); hp && !proxy::ParseIP(entry)) {
    entry = hp->first;
    eport = hp->second;
  }
  if (!eport.empty() && eport != port) return false;
  if (auto eip = proxy::ParseIP(entry)) {
    auto ip = proxy::ParseIP(host);
    return ip && *ip == *eip;
  }
  entry = Lower(entry);
  std::string h = Lower(host);
  // "*.corp.test" becomes ".corp.test", which matches "a.corp.test" but not "corp.test" itself.
  if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
  if (!entry.empty() && entry[0] == '.') {
    return h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0;
  }
  if (h == entry) return true;
  // An entry without a leading dot covers the name and its subdomains. The added dot keeps
  // "corp.test" from matching "mycorp.test".
  std::string dotted = "." + entry;
  return h.size() > dotted.size() &&
         h.compare(h.size() - dotted.size(), dotted.size(), dotted) == 0;
}

Result<std::optional<url::Url>> ParseProxyValue(const std::string& v) {
  auto u = url::Parse(v);
  if (!u || u->host.empty() ||
      (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    // A bare "host:port" means an http proxy.
    auto again = url::Parse("http://" + v);
    if (again) return std::optional<url::Url>(*again);
    // Reports the first parse error if there was one; if the value parsed but was not acceptable,
    // the error of the second attempt.
    return Err(Sprintf("invalid proxy address %q: %s", v, (u ? again.error() : u.error()).Text()));
  }
  return std::optional<url::Url>(*u);
}

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  // The variables are read once, when the function is created, and copied into it; later changes
  // to the environment have no effect on it.
  std::string https_proxy = EnvFirst({"HTTPS_PROXY", "https_proxy"});
  std::string http_proxy = EnvFirst({"HTTP_PROXY", "http_proxy"});
  std::string no_proxy = EnvFirst({"NO_PROXY", "no_proxy"});
  return [=](const url::Url& target) -> Result<std::optional<url::Url>> {
    const std::string& value = target.scheme == "https" ? https_proxy : http_proxy;
    if (value.empty()) return std::optional<url::Url>();
    std::string host = target.Hostname();
    std::string port = target.Port().empty() ? DefaultPort(target.scheme) : target.Port();
    // Loopback targets bypass the proxy even when NO_PROXY does not list them.
    if (IsLoopback(host)) return std::optional<url::Url>();
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Splits at commas and trims blanks: " a.test , ,b.test" yields "a.test" and "b.test", and
      // the blank entry is skipped.
      std::string entry(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t b = entry.find_first_not_of(" \t");
      size_t e = entry.find_last_not_of(" \t");
      if (b == std::string::npos) continue;
      entry = entry.substr(b, e - b + 1);
      if (NoProxyMatch(entry, host, port)) return std::optional<url::Url>();
    }
    // Parsed for each request, so a malformed proxy value appears as an error of the request and
    // not when the function is created.
    return ParseProxyValue(value);
  };
}

ProxyFunc FixedProxy(url::Url proxy_url) {
  return [p = std::move(proxy_url)](const url::Url& target) -> Result<std::optional<url::Url>> {
    // Link-local addresses have meaning only on this machine's own network link, so they are
    // contacted directly, not through the proxy.
    if (target.host.rfind("169.254.", 0) == 0) return std::optional<url::Url>();
    return std::optional<url::Url>(p);
  };
}

}  // namespace zr::xnet
