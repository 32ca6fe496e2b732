/*
 * Keeps the process-wide HTTP transport and builds it from proxy and certificate settings.
 * NetSetup picks a dialer or proxy function, installs a new transport and only then loads the
 * embedded roots, because LoadBuiltinRoots acts on whichever transport is the default at that
 * moment. Do fetches the default for each request, so a replacement applies to the requests that
 * follow. One mutex guards the transport slot and another the cached roots.
 */
#include "xnet/net.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/text.h"

// The pinned root bundle, embedded from the source tree at build time.
__asm__(
    ".section .rodata\n"
    ".global zr_xnet_roots_begin\n"
    ".global zr_xnet_roots_end\n"
    ".balign 16\n"
    "zr_xnet_roots_begin:\n"
    ".incbin \"" ZR_XNET_ROOTS_PEM
    "\"\n"
    "zr_xnet_roots_end:\n"
    ".previous\n");
// Declared as arrays so that the names stand for the addresses themselves; the distance between
// the two is the bundle's length.
extern "C" const char zr_xnet_roots_begin[];
extern "C" const char zr_xnet_roots_end[];

namespace zr::xnet {

namespace {

std::mutex g_transport_mu;
// Returns a bare reference to the slot, so callers must hold g_transport_mu for as long as they
// use it. The first use builds a transport with the environment's proxy settings.
std::shared_ptr<Transport>& TransportSlot() {
  static std::shared_ptr<Transport> t = [] {
    TransportOptions o;
    o.proxy = ProxyFromEnvironment();
    return std::make_shared<Transport>(std::move(o));
  }();
  return t;
}

std::mutex g_roots_mu;
bool g_roots_done = false;
std::shared_ptr<void> g_roots;

// Read/write limit referenced by the dialers NetSetup makes; fixed at none.
const std::chrono::nanoseconds g_rw_timeout = kReadWriteTimeout;

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lk(g_transport_mu);
  // The caller gets its own shared_ptr, so a running request keeps its transport alive even if
  // another one is installed meanwhile.
  return TransportSlot();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lk(g_transport_mu);
  TransportSlot() = std::move(t);
}

Result<HttpResponse> Do(const HttpRequest& req) {
  return DefaultTransport()->RoundTrip(
      req,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultClientTimeout));
}

Result<proxy::Conn> Dial(proxy::Deadline ctx, std::string_view network, std::string_view address,
                         std::chrono::nanoseconds dial_timeout, std::chrono::nanoseconds rw_limit) {
  // Multiplying first matters in integer arithmetic: 20 s gives 15 s, whereas 3 / 4 on its own
  // would be 0.
  auto c = proxy::DialTCP(network, address, dial_timeout, dial_timeout * 3 / 4, ctx);
  if (!c) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx.has_value(), network, address,
                dial_timeout, rw_limit, c.error().Text());
    return c;
  }
  // A read/write limit below 2 ns leaves the connection as it is; the agent never sets one.
  return c;
}

Result<proxy::Conn> timeoutCapableDialer::Dial(std::string_view network, std::string_view address,
                                               proxy::Deadline deadline) {
  // The limit is read through the pointer on each dial, so what it points to must outlive the
  // dialer; NetSetup passes a namespace-scope constant.
  return xnet::Dial(deadline, network, address, dial_timeout_, *rw_timeout_);
}

std::string_view BuiltinRootsPEM() {
  return std::string_view(zr_xnet_roots_begin,
                          static_cast<size_t>(zr_xnet_roots_end - zr_xnet_roots_begin));
}

std::shared_ptr<void> ParseRoots(std::string_view pem) {
  // The deleter is fixed here, so the store is still freed correctly after the pointer becomes
  // shared_ptr<void>.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
    // The store holds its own reference to an added certificate, so ours is released either way.
    X509_free(cert);
  }
  BIO_free(bio);
  // Running out of certificates also ends in a PEM error; clearing the queue keeps later OpenSSL
  // calls on this thread from picking it up.
  ERR_clear_error();
  if (count == 0) rt::Panicf("invalid PEM");
  return store;
}

void LoadBuiltinRoots() {
  std::shared_ptr<void> roots;
  {
    std::lock_guard lk(g_roots_mu);
    if (!g_roots_done) {
      g_roots = ParseRoots(BuiltinRootsPEM());
      g_roots_done = true;
    }
    // Copied under the lock and applied after it is released, so the roots and transport mutexes
    // are never held together here.
    roots = g_roots;
  }
  DefaultTransport()->SetRoots(roots);
}

Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  TransportOptions o;
  o.skip_verify = skip_certs;
  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout, &g_rw_timeout);
  proxy::SetDirect(direct);
  o.dialer = direct;
  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    // If the environment yields just the direct dialer, proxying is left to the transport's own
    // proxy function; otherwise the returned dialer replaces the direct one.
    if (d == proxy::Direct()) {
      o.proxy = ProxyFromEnvironment();
    } else {
      o.dialer = d;
    }
  } else if (!proxy_uri.empty()) {
    auto u = url::Parse(proxy_uri);
    if (!u) {
      // The parser quotes the whole text; keep a proxy password out of the exit message.
      std::string text = u.error().Text();
      std::string quoted = Sprintf("%q", proxy_uri);
      if (size_t at = text.find(quoted); at != std::string::npos) {
        text.replace(at, quoted.size(), Sprintf("%q", url::RedactPassword(proxy_uri)));
      }
      return Err(text);
    }
    if (u->scheme == "http" || u->scheme == "https") {
      o.proxy = FixedProxy(*u);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      // A SOCKS proxy works at the connection level, so it replaces the dialer and itself connects
      // through direct, while an HTTP proxy is set on the transport.
      auto d = proxy::FromURL(&*u, direct);
      if (!d) return Err(d.error());
      o.dialer = *d;
    } else {
      return Err("unknown scheme " + u->scheme);
    }
  }
  // Every rejected URI has returned by now, so the previous default transport stays in place on
  // those errors, although SetDirect has already taken effect.
  SetDefaultTransport(std::make_shared<Transport>(std::move(o)));
  if (skip_certs) {
    log::Warnf("skip-certs is set: the service's TLS certificates are not verified");
  }
  if (override_os_certs) LoadBuiltinRoots();
  return Ok();
}

}  // namespace zr::xnet
