#include "xnet/url/url.h"

#include <gtest/gtest.h>

namespace zr::xnet::url {
namespace {

TEST(Url, ParsesParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;  // nullptr: none given
    const char* host;
    const char* hostname;
    const char* port;
    const char* request_uri;
  };
  const Case cases[] = {
      {"HTTPS://API.example.test/api", "https", nullptr, nullptr, "API.example.test",
       "API.example.test", "", "/api"},
      {"http://u:p%40ss@proxy.test:3128", "http", "u", "p@ss", "proxy.test:3128", "proxy.test",
       "3128", "/"},
      {"socks5://user@[::1]:1080", "socks5", "user", nullptr, "[::1]:1080", "::1", "1080", "/"},
      {"https://127.0.0.1:8443/api/v2/hosts/1/agents/a/config/current?version=1", "https", nullptr,
       nullptr, "127.0.0.1:8443", "127.0.0.1", "8443",
       "/api/v2/hosts/1/agents/a/config/current?version=1"},
      {"http://h/a%2Fb", "http", nullptr, nullptr, "h", "h", "", "/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    ASSERT_EQ(u->user.has_value(), c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(u->user->username, c.user);
      EXPECT_EQ(u->user->has_password, c.password != nullptr);
      if (c.password) {
        EXPECT_EQ(u->user->password, c.password);
      }
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

TEST(Url, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"a:b/c:d", nullptr},  // a scheme with an opaque part is not an error
      {"x:1/y", nullptr},
      {"1x:2", "parse \"1x:2\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    if (c.error) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), c.error);
    } else {
      EXPECT_TRUE(u);
    }
  }
}

TEST(Url, StringHidesPasswordUnlessAsked) {
  auto u = Parse("http://agent:s3cret@proxy.test:3128/p?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "http://agent:xxxxx@proxy.test:3128/p?q=1");
  EXPECT_EQ(u->String(true), "http://agent:s3cret@proxy.test:3128/p?q=1");
}

TEST(Url, RedactPassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://u:p w@h:1/x?y#z", "http://u:xxxxx@h:1/x?y#z"},
      {"socks5://u:a@b@h", "socks5://u:xxxxx@h"},
      {"u:pw@h:1", "u:xxxxx@h:1"},
      {"http://u@h", "http://u@h"},
      {"http://h:1/a:b@c", "http://h:1/a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.in), c.out) << c.in;
}

TEST(Url, Escapes) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("/a b/c"), "/a%20b/c");
}

}  // namespace
}  // namespace zr::xnet::url
