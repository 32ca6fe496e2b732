/*
 * Tests the parameter store client against a fake HTTP server on the local machine, whose handler
 * scripts the responses and which records the requests for later checks. A fake clock and fixed
 * credentials make dates and signatures repeatable. The tests go from the signature alone, through
 * single requests and paging, to the factory and the failures. Most build their settings with
 * FakeSettings and then change the one field they are about.
 */
#include "config/paramstore/paramstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/paramstore/testing/fake_http_server.h"
#include "rt/clock.h"

namespace zr::config::paramstore {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using ::testing::StartsWith;

const Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "test"};
const rt::Clock::time_point kExampleTime{std::chrono::seconds(1440938160)};  // 20150830T123600Z

// Stands in for the process environment, so that AWS variables set on the developer's machine
// can't change the endpoint or the region.
Getenv EmptyEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Region, endpoint and credentials are all given, so Prepare has nothing to look up. The settings
// keep only a pointer to the clock, which therefore has to outlive every client made from them.
Settings FakeSettings(const FakeHttpServer& srv, const rt::Clock* clock) {
  Settings s;
  s.endpoint = srv.Url();
  s.region = "us-east-1";
  s.credentials = kCreds;
  s.clock = clock;
  s.sources.getenv = EmptyEnv();
  return s;
}

// Builds a response body as the service would send it. The extra Type field is one the client
// doesn't read, so it also shows that unknown fields do no harm.
std::string PageBody(const std::vector<std::pair<std::string, std::string>>& params,
                     const std::string& next) {
  nlohmann::json j;
  // Set explicitly, so that a page without parameters holds an empty list and not a missing key.
  j["Parameters"] = nlohmann::json::array();
  for (const auto& [n, v] : params)
    j["Parameters"].push_back({{"Name", n}, {"Value", v}, {"Type", "String"}});
  if (!next.empty()) j["NextToken"] = next;
  return j.dump();
}

// The signature of our request shape, against a value computed independently by
// testdata/ssm_signature.py.
TEST(ParamStoreTest, KnownAnswerSignatureOfTheRequest) {
  // The headers stand in the order the client adds them, while the expected SignedHeaders list is
  // sorted and in lower case; Sign has to do both.
  SignInput in{"POST",
               "/",
               "",
               {{"Content-Type", "application/x-amz-json-1.1"},
                {"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
                {"X-Amz-Date", "20150830T123600Z"},
                {"Host", "ssm.us-east-1.amazonaws.com"}},
               R"({"Path":"/agent/","WithDecryption":true})",
               "us-east-1",
               "ssm",
               kExampleTime};
  // The signature covers the body byte for byte, so a change in key order or spacing of the JSON
  // would change the expected value.
  EXPECT_EQ(Sign(in, kCreds).authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ssm/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
            "Signature=670427100fd68d5228763b9ae016b364f37a80bee988f7c2c62b25cd70a2314c");
}

// What goes on the wire under a fixed clock and fixed credentials: the fake checks the signature
// the way the service does, over exactly the bytes it received.
TEST(ParamStoreTest, SignedRequestOnTheWire) {
  FakeHttpServer srv([](const RecordedRequest&) {
    return ScriptedResponse{200, "OK", PageBody({}, "")};
  });
  rt::FakeClock clock(kExampleTime);
  auto client = Client::New(FakeSettings(srv, &clock));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->GetParametersByPath("/agent/", ""));

  auto reqs = srv.Requests();
  // Stops the test here if the count is off, since the next line indexes the list.
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.body, R"({"Path":"/agent/","WithDecryption":true})");
  EXPECT_EQ(r.Header("content-type"), "application/x-amz-json-1.1");
  EXPECT_EQ(r.Header("x-amz-target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(r.Header("x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(r.Header("x-amz-security-token"), "");
  // Only the fixed part is compared here. The signature also covers the Host header with the
  // server's port, so it is worked out below.
  EXPECT_THAT(r.Header("authorization"),
              StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ssm/"
                         "aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
                         "Signature="));
  // Rebuilt from the headers and body that arrived, so anything altered between signing and
  // sending would give a different signature.
  SignInput check{"POST",
                  "/",
                  "",
                  {{"Content-Type", r.Header("content-type")},
                   {"X-Amz-Target", r.Header("x-amz-target")},
                   {"X-Amz-Date", r.Header("x-amz-date")},
                   {"Host", r.Header("host")}},
                  r.body,
                  "us-east-1",
                  "ssm",
                  kExampleTime};
  // The server's port is not the default for http, so HostHeader has to include it.
  EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(r.Header("authorization"), Sign(check, kCreds).authorization);
}

TEST(ParamStoreTest, SessionTokenIsSentAndSigned) {
  FakeHttpServer srv([](const RecordedRequest&) { return ScriptedResponse{200, "OK", "{}"}; });
  rt::FakeClock clock(kExampleTime);
  Settings s = FakeSettings(srv, &clock);
  // Changes the copy in these settings only; kCreds stays as it is for the other tests.
  s.credentials->session_token = "SESSION";
  auto client = Client::New(s);
  ASSERT_TRUE(client);
  auto page = (*client)->GetParametersByPath("/p/", "");
  ASSERT_TRUE(page) << page.error().Text();
  // The response "{}" has no Parameters key, which must read as an empty page and not as an error.
  EXPECT_TRUE(page->parameters.empty());
  auto r = srv.Requests().at(0);
  EXPECT_EQ(r.Header("x-amz-security-token"), "SESSION");
  // The token has to be listed among the signed headers, in its sorted place between the date and
  // the target, and not merely be sent.
  EXPECT_THAT(r.Header("authorization"),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                        "x-amz-target,"));
}

// Paging, the repeated token, names outside the prefix and precedence among prefixes and pages.
TEST(ParamStoreTest, ReadsPagesAndPrefixes) {
  // Answers by path and token and not by call count, so a wrong request gets a wrong page or the
  // 400 at the end.
  FakeHttpServer srv([](const RecordedRequest& r) {
    auto j = nlohmann::json::parse(r.body);
    std::string path = j["Path"], token = j.value("NextToken", "");
    // The prefix has 3 characters. "/x/" and "/x" are no longer than that and are dropped,
    // "/x/max-conn" becomes "max-conn", and "/elsewhere/opt" keeps its whole name.
    if (path == "/x/" && token.empty()) {
      return ScriptedResponse{200, "OK",
                              PageBody({{"/x/max-conn", "10"},
                                        {"/x/", "too-short"},
                                        {"/x", "shorter"},
                                        {"/elsewhere/opt", "whole-name"}},
                                       "t1")};
    }
    if (path == "/x/" && token == "t1") {
      // The same token again ends this prefix; the first page's value stays.
      return ScriptedResponse{200, "OK",
                              PageBody({{"/x/max-conn", "20"}, {"/x/log-level", "debug"}}, "t1")};
    }
    // log-level was already read as "debug" under "/x/", so "info" must lose; only "other" is new.
    if (path == "/y/") {
      return ScriptedResponse{200, "OK",
                              PageBody({{"/y/log-level", "info"}, {"/y/other", "o"}}, "")};
    }
    // An unexpected request makes the whole read fail, so it shows up in the assertion on `got`.
    return ScriptedResponse{400, "Bad Request", "{}"};
  });
  rt::FakeClock clock(kExampleTime);
  auto client = Client::New(FakeSettings(srv, &clock));
  ASSERT_TRUE(client);
  // The first prefix lacks its closing slash on purpose; the recorded bodies below show it added.
  auto got = ReadParameterStore(**client, "/x,/y/");
  ASSERT_TRUE(got) << got.error().Text();
  std::map<std::string, std::string> want{
      {"max-conn", "10"}, {"/elsewhere/opt", "whole-name"}, {"log-level", "debug"}, {"other", "o"}};
  EXPECT_EQ(*got, want);

  auto reqs = srv.Requests();
  // Two pages for "/x/" and one for "/y/". A client that kept following the repeated token would
  // send more.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"Path":"/x/","WithDecryption":true})");
  EXPECT_EQ(reqs[1].body, R"({"Path":"/x/","WithDecryption":true,"NextToken":"t1"})");
  EXPECT_EQ(reqs[2].body, R"({"Path":"/y/","WithDecryption":true})");
}

// Goes through the steps the option parser takes: make the factory, call it for a reader, then
// call the reader with the prefixes.
TEST(ParamStoreTest, FactoryForTheOptionParser) {
  FakeHttpServer srv([](const RecordedRequest&) {
    return ScriptedResponse{200, "OK", PageBody({{"/agent/max-conn", "7"}}, "")};
  });
  rt::FakeClock clock(kExampleTime);
  auto factory = MakeFactory(FakeSettings(srv, &clock));
  auto reader = factory();
  ASSERT_TRUE(reader);
  auto got = (*reader)("/agent");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"max-conn", "7"}}));

  Settings bad;
  // Without "://" ParseUrl refuses it, so the failure comes from calling the factory, before there
  // is a reader.
  bad.endpoint = "not a url";
  auto failed = MakeFactory(bad)();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Failed to create ssm client");
}

// The read must succeed although the settings hold neither region nor credentials, since an empty
// prefix text returns before a client is made.
TEST(ParamStoreTest, EmptyPrefixSendsNothing) {
  Settings s;
  s.endpoint = "http://127.0.0.1:9";  // never contacted
  auto got = ReadParameterStore("", s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// Each case gets its own server and client, so no state carries over. The fourth value of a
// response, where given, delays it.
TEST(ParamStoreTest, FailuresAreReported) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::vector<std::string> want;  // substrings of the error
  } cases[] = {
      {"service error",
       {400, "Bad Request",
        R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"not authorized"})"},
       {"GetParametersByPath: 400 Bad Request", "\"AccessDeniedException\"", "\"not authorized\""}},
      {"not json", {200, "OK", "<html>"}, {"GetParametersByPath: malformed response"}},
      {"parameters not a list", {200, "OK", R"({"Parameters":{}})"}, {"malformed response"}},
      {"value not text",
       {200, "OK", R"({"Parameters":[{"Name":"/x/a","Value":1}]})"},
       {"malformed response"}},
      {"silent service", {200, "OK", "{}", std::chrono::milliseconds(1500)}, {"deadline exceeded"}},
  };
  for (auto& c : cases) {
    FakeHttpServer srv([&](const RecordedRequest&) { return c.response; });
    rt::FakeClock clock(kExampleTime);
    Settings s = FakeSettings(srv, &clock);
    // Far below the 1500 ms delay of the silent service, so that case has to time out. Its text is
    // "deadline exceeded" and not "i/o timeout" because these requests take the transport route.
    s.sources.total_timeout = std::chrono::milliseconds(300);
    auto got = ReadParameterStore("/x/", s);
    ASSERT_FALSE(got) << c.name;
    for (const auto& w : c.want) EXPECT_THAT(got.error().Text(), HasSubstr(w)) << c.name;
    // Checked for every case: no error text may contain the secret key.
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr(kCreds.secret_access_key)));
  }
}

// The first pair fails on its scheme, the second on its region. A slash in the region would end
// the host name early in the URL that Prepare builds from it.
TEST(ParamStoreTest, UnusableSettingsFailClientCreation) {
  for (auto [endpoint, region] : {std::pair{"ftp://x", "us-east-1"}, {"", "evil.com/#"}}) {
    Settings s;
    s.endpoint = endpoint;
    s.region = region;
    // Keeps the real environment from supplying an endpoint to the pair that gives none.
    s.sources.getenv = EmptyEnv();
    auto c = Client::New(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "Failed to create ssm client");
  }
}

// New accepts an empty region, so the error has to come from Prepare at the first request, before
// anything is sent to the endpoint.
TEST(ParamStoreTest, MissingRegionIsARequestError) {
  Settings s;
  s.endpoint = "http://127.0.0.1:9";
  s.credentials = kCreds;
  // Closes the other places a region could come from: the metadata service is turned off, and the
  // home directory has no shared config file.
  std::map<std::string, std::string> env{{"AWS_EC2_METADATA_DISABLED", "true"},
                                         {"HOME", "/nonexistent"}};
  // The map is captured by value, so the hook stays valid in every copy of the settings.
  s.sources.getenv = [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto got = ReadParameterStore("/x/", s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("no region"));
}

}  // namespace
}  // namespace zr::config::paramstore
