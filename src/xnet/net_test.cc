#include "xnet/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/testing/subprocess.h"
#include "rt/testing/tempdir.h"
#include "xnet/testing/fake_http.h"

namespace zr::xnet {
namespace {

using rt::testing::ScopedEnv;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;
using testing::TestCA;

FakeResponse Ok200(const RecordedRequest&) { return FakeResponse{200, "OK", {}, "hello"}; }

HttpRequest Get(const std::string& base, const std::string& path = "/x") {
  HttpRequest r;
  r.method = "GET";
  r.url = *url::Parse(base + path);
  return r;
}

proxy::Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

class LineSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The proxy and certificate variables of the machine must not leak into these tests.
class NetTest : public ::testing::Test {
 protected:
  NetTest()
      : env_{{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"HTTP_PROXY", nullptr},
             {"http_proxy", nullptr},  {"NO_PROXY", nullptr},    {"no_proxy", nullptr},
             {"ALL_PROXY", nullptr},   {"all_proxy", nullptr},   {"SOCKS_SERVER", nullptr}},
        cert_file_("SSL_CERT_FILE", ca_file_.c_str()) {}

  TestCA ca_;
  std::string ca_file_ = ca_.WriteCertFile();
  std::vector<ScopedEnv> env_;
  ScopedEnv cert_file_;
};

TEST_F(NetTest, TrustedRootsTable) {
  TestCA other("untrusted CA");
  struct Case {
    const char* name;
    bool signed_by_system_ca;
    std::vector<std::string> dns, ips;
    bool override_os_certs, skip_certs;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"system roots accept the test CA", true, {}, {"127.0.0.1"}, false, false, nullptr},
      {"pinned roots refuse the test CA",
       true,
       {},
       {"127.0.0.1"},
       true,
       false,
       "tls: failed to verify certificate"},
      {"unknown CA refused",
       false,
       {},
       {"127.0.0.1"},
       false,
       false,
       "tls: failed to verify certificate"},
      {"name mismatch refused",
       true,
       {"elsewhere.test"},
       {},
       false,
       false,
       "tls: failed to verify certificate"},
      {"skip-certs accepts an unknown CA", false, {}, {"127.0.0.1"}, false, true, nullptr},
      {"skip-certs accepts a name mismatch", true, {"elsewhere.test"}, {}, false, true, nullptr},
      {"skip-certs wins over pinned roots", false, {}, {"127.0.0.1"}, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = (c.signed_by_system_ca ? ca_ : other).Issue(c.dns, c.ips);
    FakeServer server(Ok200, kp);
    ASSERT_TRUE(NetSetup("", c.override_os_certs, c.skip_certs));
    auto res = DefaultTransport()->RoundTrip(Get(server.URL()), In(std::chrono::seconds(10)));
    if (c.want_error == nullptr) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->status, "200 OK");
      EXPECT_EQ(res->body, "hello");
    } else {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().Text(), HasSubstr(c.want_error));
    }
  }
}

TEST_F(NetTest, SkipCertsWarnsAtSetup) {
  auto sink = std::make_shared<LineSink>();
  log::UseSink(sink);
  ASSERT_TRUE(NetSetup("", false, true));
  ASSERT_TRUE(NetSetup("", false, false));
  EXPECT_EQ(std::count(sink->text.begin(), sink->text.end(), '\n'), 1);
  EXPECT_THAT(sink->Text(), HasSubstr("skip-certs"));
}

TEST_F(NetTest, BuiltinRootsArePinnedMozillaSet) {
  std::string_view pem = BuiltinRootsPEM();
  EXPECT_EQ(pem, rt::testing::ReadFile(std::string(ZR_SOURCE_ROOT) +
                                       "/src/xnet/roots/mozilla_roots.pem"));
  size_t count = 0;
  for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
  EXPECT_NE(ParseRoots(pem), nullptr);
  try {
    (void)ParseRoots("no certificates here");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "invalid PEM");
  }
}

TEST_F(NetTest, ProxyUriErrors) {
  struct Case {
    const char* uri;
    const char* want;  // "" means success
  };
  const Case cases[] = {
      {"", ""},
      {"auto", ""},
      {"http://proxy.test:3128", ""},
      {"https://proxy.test", ""},
      {"socks5://proxy.test", ""},
      {"SOCKS://proxy.test:1081", ""},
      {"ftp://proxy.test:21", "unknown scheme ftp"},
      {"socks5://proxy.test:0", "proxy: invalid port in proxy.test:0"},
      {"socks5://proxy.test:70000", "proxy: invalid port in proxy.test:70000"},
      {"http://a b:1", "parse \"http://a b:1\": invalid character \" \" in host name"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://agent:pa ss@proxy.test:3128",
       "parse \"http://agent:xxxxx@proxy.test:3128\": net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Status s = NetSetup(c.uri, false, false);
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST_F(NetTest, EmptyProxyUriIgnoresProxyEnvironment) {
  // Nothing listens on these; using either would fail the request.
  std::string dead = "127.0.0.1:" + std::to_string(rt::testing::FreePort());
  ScopedEnv a("HTTPS_PROXY", ("http://" + dead).c_str());
  ScopedEnv b("ALL_PROXY", ("socks5://" + dead).c_str());
  ScopedEnv c("SOCKS_SERVER", dead.c_str());
  FakeServer server(Ok200, ca_.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(NetSetup("", false, false));
  auto res = DefaultTransport()->RoundTrip(Get(server.URL()), In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
}

TEST_F(NetTest, ExplicitHttpProxyTunnelsHttpsAndForwardsHttp) {
  FakeServer target(Ok200, ca_.Issue({}, {"127.0.0.1"}));
  FakeServer plain_target(Ok200);
  FakeServer proxy_server(
      [](const RecordedRequest& r) {
        return FakeResponse{200, "OK", {}, "via proxy " + r.target};
      },
      std::nullopt, /*connect_proxy=*/true);
  ASSERT_TRUE(NetSetup("http://agent:s3cret@127.0.0.1:" + std::to_string(proxy_server.port()),
                       false, false));

  auto res = DefaultTransport()->RoundTrip(Get(target.URL(), "/api/v2/x?y=1"),
                                           In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "hello");
  auto seen = proxy_server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_EQ(seen[0].request_line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(seen[0].Get("Host"), authority);
  EXPECT_EQ(seen[0].Get("Proxy-Authorization"), "Basic YWdlbnQ6czNjcmV0");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].request_line, "GET /api/v2/x?y=1 HTTP/1.1");
  EXPECT_EQ(target.Requests()[0].Get("Proxy-Authorization"), "");

  // Plain HTTP goes to the proxy in absolute form.
  res = DefaultTransport()->RoundTrip(Get(plain_target.URL(), "/p"), In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "via proxy " + plain_target.URL() + "/p");
  EXPECT_TRUE(plain_target.Requests().empty());
}

TEST_F(NetTest, HttpsProxyCarriesTlsInsideTls) {
  FakeServer target(Ok200, ca_.Issue({}, {"127.0.0.1"}));
  FakeServer proxy_server(Ok200, ca_.Issue({"localhost"}, {}), /*connect_proxy=*/true);
  ASSERT_TRUE(NetSetup("https://localhost:" + std::to_string(proxy_server.port()), false, false));
  auto res = DefaultTransport()->RoundTrip(Get(target.URL()), In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "hello");
  ASSERT_EQ(proxy_server.Requests().size(), 1u);
  EXPECT_EQ(proxy_server.Requests()[0].method, "CONNECT");
}

TEST_F(NetTest, ProxyRefusingConnectFailsTheRequest) {
  FakeServer proxy_server(Ok200, std::nullopt, /*connect_proxy=*/true);
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(proxy_server.port()), false, false));
  // The scripted proxy tunnels only to loopback; any other target gets 502.
  HttpRequest r = Get("https://192.0.2.1:443");
  r.url.host = "unreachable.invalid:443";
  auto res = DefaultTransport()->RoundTrip(r, In(std::chrono::seconds(10)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Bad Gateway");
}

TEST_F(NetTest, TinyproxyConnect) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy not installed";
  uint16_t port = rt::testing::FreePort();
  // Under /tmp itself rather than $TMPDIR: tinyproxy writes its log as nobody, and $TMPDIR may
  // be a private directory nobody cannot enter.
  rt::testing::ScopedTempDir dir("zr-tinyproxy-", "/tmp");
  std::string conf = (dir / "tinyproxy.conf").string();
  std::string logf = (dir / "tinyproxy.log").string();
  {
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        << "LogFile \"" << logf << "\"\nLogLevel Connect\nMaxClients 4\n";
    if (geteuid() == 0) out << "User nobody\nGroup nogroup\n";
  }
  chmod(dir.path().c_str(), 0777);
  rt::testing::Subprocess proc({"/usr/bin/tinyproxy", "-d", "-c", conf}, (dir / "out").string());
  ASSERT_TRUE(proc.running());
  ASSERT_TRUE(rt::testing::Subprocess::WaitForPort(port, std::chrono::seconds(10)));

  FakeServer target(Ok200, ca_.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(port), false, false));
  auto res = DefaultTransport()->RoundTrip(Get(target.URL()), In(std::chrono::seconds(20)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "hello");
  EXPECT_THAT(rt::testing::ReadFile(logf), HasSubstr("CONNECT"));
}

TEST_F(NetTest, SocksProxyUriAndSocksEnvironment) {
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks not installed";
  uint16_t port = rt::testing::FreePort();
  rt::testing::ScopedTempDir dir("zr-microsocks-");
  std::string out = (dir / "out").string();
  rt::testing::Subprocess proc({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                std::to_string(port), "-u", "agent", "-P", "pw"},
                               out);
  ASSERT_TRUE(proc.running());
  ASSERT_TRUE(rt::testing::Subprocess::WaitForPort(port, std::chrono::seconds(10)));
  FakeServer target(Ok200, ca_.Issue({}, {"127.0.0.1"}));

  ASSERT_TRUE(NetSetup("socks5://agent:pw@127.0.0.1:" + std::to_string(port), false, false));
  auto res = DefaultTransport()->RoundTrip(Get(target.URL()), In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "hello");

  // "auto" takes the SOCKS server from the environment; the wrong password proves it is used.
  ScopedEnv env("SOCKS_SERVER", ("agent:wrong@127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_TRUE(NetSetup("auto", false, false));
  res = DefaultTransport()->RoundTrip(Get(target.URL()), In(std::chrono::seconds(10)));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("rejected username/password"));
}

TEST_F(NetTest, AutoWithoutSocksFollowsHttpProxyVariables) {
  FakeServer proxy_server([](const RecordedRequest& r) {
    return FakeResponse{200, "OK", {}, "proxied"};
  });
  ScopedEnv env("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy_server.port())).c_str());
  ASSERT_TRUE(NetSetup("auto", false, false));
  auto res =
      DefaultTransport()->RoundTrip(Get("http://service.test:8080"), In(std::chrono::seconds(10)));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "proxied");
  ASSERT_EQ(proxy_server.Requests().size(), 1u);
  EXPECT_EQ(proxy_server.Requests()[0].target, "http://service.test:8080/x");
}

TEST(ProxyFunctions, FixedProxyBypassesLinkLocalTextOnly) {
  auto f = FixedProxy(*url::Parse("http://proxy.test:3128"));
  struct Case {
    const char* target;
    bool proxied;
  };
  const Case cases[] = {
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://169.254.1.1:8080/", false},
      {"https://api.service.test/api", true},
      {"http://169.25.1.1/", true},
      {"http://metadata.internal/", true},  // names are never resolved for this test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = f(*url::Parse(c.target));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->has_value(), c.proxied);
    if (c.proxied) {
      EXPECT_EQ((*p)->host, "proxy.test:3128");
    }
  }
}

TEST(ProxyFunctions, EnvironmentVariablesBySchemeAndNoProxy) {
  ScopedEnv a("HTTPS_PROXY", "https-proxy.test:443");
  ScopedEnv b("https_proxy", nullptr);
  ScopedEnv c("HTTP_PROXY", "http://http-proxy.test:80");
  ScopedEnv d("http_proxy", nullptr);
  ScopedEnv e("NO_PROXY", "internal.test, .corp.test,10.0.0.0/8,db.test:5432");
  ScopedEnv f("no_proxy", nullptr);
  auto fn = ProxyFromEnvironment();
  struct Case {
    const char* target;
    const char* proxy_host;  // "" for direct
  };
  const Case cases[] = {
      {"https://api.service.test/", "https-proxy.test:443"},
      {"http://api.service.test/", "http-proxy.test:80"},
      {"https://internal.test/", ""},
      {"https://a.internal.test/", ""},
      {"https://corp.test/", "https-proxy.test:443"},
      {"https://x.corp.test/", ""},
      {"http://10.2.3.4/", ""},
      {"http://db.test:5432/", ""},
      {"http://db.test:5433/", "http-proxy.test:80"},
      {"https://127.0.0.1:8443/", ""},
      {"https://localhost/", ""},
      {"https://[::1]/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = fn(*url::Parse(c.target));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->has_value() ? (*p)->host : "", c.proxy_host);
  }
}

TEST_F(NetTest, ReusesKeepAliveConnectionsAndDropsClosedOnes) {
  FakeServer server(
      [](const RecordedRequest& r) {
        FakeResponse res{200, "OK", {}, "x"};
        res.close = r.target == "/close";
        return res;
      },
      ca_.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(NetSetup("", false, false));
  auto t = DefaultTransport();
  for (const char* path : {"/a", "/b", "/close", "/c"}) {
    auto res = t->RoundTrip(Get(server.URL(), path), In(std::chrono::seconds(10)));
    ASSERT_TRUE(res) << path << ": " << res.error().Text();
  }
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(NetTest, BodiesWithAndWithoutDeclaredLength) {
  FakeServer server(
      [](const RecordedRequest& r) {
        FakeResponse res{200, "OK", {}, std::string(100000, 'z')};
        res.declare_length = r.target != "/close-delimited";
        return res;
      },
      ca_.Issue({}, {"127.0.0.1"}));
  ASSERT_TRUE(NetSetup("", false, false));
  for (const char* path : {"/sized", "/close-delimited"}) {
    auto res = DefaultTransport()->RoundTrip(Get(server.URL(), path), In(std::chrono::seconds(10)));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->body.size(), 100000u);
    EXPECT_EQ(res->content_length.has_value(), std::string(path) == "/sized");
  }
}

TEST_F(NetTest, TimeoutsAwaitingHeadersAndOverallDeadline) {
  FakeServer server(
      [](const RecordedRequest&) {
        FakeResponse res{200, "OK", {}, "late"};
        res.delay = std::chrono::milliseconds(3000);
        return res;
      },
      ca_.Issue({}, {"127.0.0.1"}));
  TransportOptions o;
  o.response_header_timeout = std::chrono::milliseconds(200);
  Transport short_headers(o);
  auto res = short_headers.RoundTrip(Get(server.URL()), In(std::chrono::seconds(10)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));

  auto sink = std::make_shared<LineSink>();
  log::UseSink(sink);
  Transport t{TransportOptions{}};
  res = t.RoundTrip(Get(server.URL(), "/slow?q=1"), In(std::chrono::milliseconds(200)));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("context deadline exceeded"));
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_THAT(sink->Text(), HasSubstr("Cancelling request with uri \"/slow?q=1\""));
  EXPECT_THAT(sink->Text(),
              HasSubstr("Request with uri \"/slow?q=1\" successfully cancelled after"));
}

TEST_F(NetTest, DialFailureIsReportedAndLoggedAtDebug) {
  auto sink = std::make_shared<LineSink>();
  log::UseSink(sink);
  log::SetLevel(log::DEBUG);
  std::string addr = "127.0.0.1:" + std::to_string(rt::testing::FreePort());
  auto c = Dial(std::nullopt, "tcp", addr, std::chrono::seconds(30), std::chrono::seconds(0));
  log::SetLevel(log::INFO);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: Connection refused");
  EXPECT_THAT(sink->Text(), HasSubstr("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp"));
}

}  // namespace
}  // namespace zr::xnet
