/*
 * Runs a disposable certificate authority and a loopback HTTP/1.1 server on OpenSSL, zlib and
 * POSIX sockets. The authority signs leaf certificates whose PEM text can be handed to the server,
 * which then speaks TLS. One acceptor thread starts a worker per connection; the worker parses a
 * request, records it under a mutex, calls the handler without that mutex, writes the answer and
 * keeps the connection open while it can. Teardown is signalled by one byte in a pipe that nobody
 * reads back, so it stays readable and wakes every poll that watches it.
 */
#include "xnet/testing/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zr::xnet::testing {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Must run after the public key is set and before signing. The context gives OpenSSL both
// certificates, because "hash" is computed from the subject's key and "keyid" is taken from the
// issuer. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity begins an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate; it ends 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

// Blocking I/O over a plain or TLS connection.
struct Io {
  int fd;
  SSL* ssl;
  // Errors and an orderly close both come back as 0, so callers need only test for n <= 0.
  ssize_t Read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  // Loops because a send may take only part of the data: if 4 of 10 bytes go out, the next turn
  // sends the other 6.
  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t r = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                      : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      s.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
};

// Copies bytes both ways between the client and a target socket until either side closes.
void Splice(Io& client, int target, int stop) {
  char buf[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer show up on the socket, so poll would not
    // report them. They are drained before waiting.
    if (client.ssl && SSL_pending(client.ssl) > 0) {
      ssize_t n = client.Read(buf, sizeof buf);
      if (n <= 0 || ::send(target, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      continue;
    }
    pollfd p[3] = {{client.fd, POLLIN, 0}, {target, POLLIN, 0}, {stop, POLLIN, 0}};
    // Ten seconds without traffic, a failed poll or the stop signal ends the tunnel.
    if (::poll(p, 3, 10000) <= 0 || p[2].revents) return;
    if (p[0].revents) {
      ssize_t n = client.Read(buf, sizeof buf);
      if (n <= 0 || ::send(target, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
    if (p[1].revents) {
      ssize_t n = ::recv(target, buf, sizeof buf, 0);
      if (n <= 0 || !client.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

// ---- TestCA ----

TestCA::TestCA(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = NewCert(key, name, 1);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // root.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue depends on this extension: the "keyid" authority identifier of each leaf is copied from
  // it.
  AddExt(x, x, NID_subject_key_identifier, "hash");
  X509_sign(x, key, EVP_sha256());
  key_ = key;
  cert_ = x;
  cert_pem_ = CertPem(x);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

KeyPair TestCA::Issue(const std::vector<std::string>& dns,
                      const std::vector<std::string>& ips) const {
  // Shared by all authorities in the process and atomic, so concurrent calls get different
  // serials. Leaves start at 100; a CA certificate uses 1.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string cn = dns.empty() ? (ips.empty() ? "server" : ips[0]) : dns[0];
  X509* x = NewCert(key, cn, serial++);
  auto* ca = static_cast<X509*>(cert_);
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) AddExt(x, ca, NID_subject_alt_name, san);
  AddExt(x, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, ca, NID_ext_key_usage, "serverAuth");
  AddExt(x, ca, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(x, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  KeyPair kp{CertPem(x), KeyPem(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

std::string TestCA::WriteCertFile() const {
  rt::testing::ScopedTempDir dir("zr-test-ca-");
  std::string path = (dir / "ca.pem").string();
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // before the path is returned.
  std::ofstream(path) << cert_pem_;
  std::lock_guard g(files_mu_);
  files_.push_back(std::move(dir));
  return path;
}

// ---- RecordedRequest ----

std::string RecordedRequest::Get(const std::string& name) const {
  // Names compare without regard to case, the first of several equal headers wins, and a missing
  // header looks the same as an empty one.
  for (const auto& h : headers) {
    if (Lower(h.name) == Lower(name)) return h.value;
  }
  return "";
}

std::string RecordedRequest::Gunzipped() const {
  if (Lower(Get("Content-Encoding")) != "gzip") return body;
  z_stream zs{};
  // 15 is the largest window; adding 16 tells zlib to expect a gzip header and trailer instead of
  // its own.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[8192];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // With a truncated or empty body inflate soon makes no progress and returns Z_BUF_ERROR, which
    // takes the error branch below, so the loop cannot spin waiting for the stream's end.
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return "";
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// ---- FakeServer ----

FakeServer::FakeServer(Handler handler, std::optional<KeyPair> tls, bool connect_proxy)
    : handler_(std::move(handler)), tls_(std::move(tls)), connect_proxy_(connect_proxy) {
  // A client that gives up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls_->cert_pem.data(), static_cast<int>(tls_->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls_->key_pem.data(), static_cast<int>(tls_->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("fake server: bad key pair");
    }
    // The context holds its own references to both objects, so these can be dropped.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which makes the kernel choose a free one; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake server: bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, since the new thread reads the listening socket, the pipe and the TLS context
  // without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  char c = 'x';
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
  // The acceptor is joined first because it alone adds to workers_; afterwards the loop below can
  // walk the vector without a race. The descriptors close only once no thread polls them.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  // Returns a copy taken under the lock, so a test can inspect it while workers keep recording.
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The pipe is checked before the listener, so teardown wins over a connection that is waiting.
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before any TLS handshake, so connections whose handshake fails are included.
    ++connections_;
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Io io{fd, ssl};
  // Keeps unconsumed bytes between turns of the loop, because one read may bring a head together
  // with its body or the next request.
  std::string buf;
  char chunk[16384];
  // The returns below all go through this, which ends TLS before closing the descriptor under it.
  auto done = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  };
  for (;;) {
    // Wait for the next request, but give up when the server is being torn down.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents) return done();
      }
      ssize_t n = io.Read(chunk, sizeof chunk);
      if (n <= 0) return done();
      buf.append(chunk, static_cast<size_t>(n));
    }
    RecordedRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    req.request_line = head.substr(0, eol);
    // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // giving two characters from offset 4, "/a".
    size_t sp1 = req.request_line.find(' ');
    size_t sp2 = req.request_line.rfind(' ');
    req.method = req.request_line.substr(0, sp1);
    req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        req.headers.push_back({line.substr(0, colon), v});
      }
      pos = next + 2;
    }
    // The body length comes from Content-Length alone; without that header the body is empty.
    size_t want = 0;
    if (auto cl = req.Get("Content-Length"); !cl.empty()) want = std::stoul(cl);
    while (buf.size() < want) {
      ssize_t n = io.Read(chunk, sizeof chunk);
      if (n <= 0) return done();
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    {
      // Recorded before answering, so a client that has its response will find the request in
      // Requests().
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    if (connect_proxy_ && req.method == "CONNECT") {
      size_t colon = req.target.rfind(':');
      std::string host = req.target.substr(0, colon);
      int port = std::stoi(req.target.substr(colon + 1));
      int target = -1;
      if (host == "127.0.0.1" || host == "localhost") {
        target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(target);
          target = -1;
        }
      }
      if (target < 0) {
        io.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return done();
      }
      io.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      Splice(io, target, stop_pipe_[0]);
      ::close(target);
      return done();
    }
    // Runs on the worker thread without mu_, so a handler may call Requests(), but handlers for
    // different connections can run at the same time and must guard their own state.
    FakeResponse res = handler_(req);
    if (res.delay.count() > 0) {
      // Waiting on the stop pipe instead of sleeping lets teardown cut the delay short.
      pollfd p{stop_pipe_[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(res.delay.count()));
    }
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
    for (const auto& h : res.headers) out += h.name + ": " + h.value + "\r\n";
    // Without a declared length, only closing the connection tells the client where the body ends.
    bool close = res.close || !res.declare_length;
    if (res.declare_length) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD answer still declares the length of the body but carries none of its bytes.
    if (req.method != "HEAD") out += res.body;
    if (!io.Write(out) || close) return done();
  }
}

}  // namespace zr::xnet::testing
