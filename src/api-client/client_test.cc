/*
 * Runs the API client against an in-process HTTPS server and checks both the requests on the wire
 * and what the caller gets back. The fixture starts the server, points the base URI at it and
 * builds a client. A test then swaps handler_ to shape the reply, calls through client_ and
 * compares the recorded requests, the returned ApiResult and the counters. The base URI and the
 * package totals belong to the process and not to one client, so the fixture sets the URI anew for
 * each test and the totals are compared as differences.
 */
#include "api-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "rt/testing/subprocess.h"
#include "xnet/net.h"
#include "xnet/testing/fake_http.h"

namespace zr::api_client {
namespace {

using rt::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using xnet::testing::FakeResponse;
using xnet::testing::FakeServer;
using xnet::testing::RecordedRequest;
using xnet::testing::TestCA;

class RecordingLogger : public Logger {
 public:
  void Warnf(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

// The fake service on loopback: HTTPS with a test CA that the client trusts as a system root.
class ClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the CA, its file, the environment that names the file,
  // then the server with a certificate for 127.0.0.1. The body runs after them, so the network
  // setup and the client already see the test environment.
  ClientTest()
      : cert_file_("SSL_CERT_FILE", ca_file_.c_str()),
        proxy_env_("HTTPS_PROXY", nullptr),
        server_([this](const RecordedRequest& r) { return handler_(r); },
                ca_.Issue({}, {"127.0.0.1"})) {
    EXPECT_TRUE(xnet::NetSetup("", false, false));
    SetBaseURI(server_.URL() + "/api");
    client_ = NewClient("tok-123");
  }

  TestCA ca_;
  std::string ca_file_ = ca_.WriteCertFile();
  ScopedEnv cert_file_;
  ScopedEnv proxy_env_;
  // Declared before server_, so it is built earlier and destroyed later than the server that calls
  // it. The server's lambda reads it through this, so a test can replace it after the server has
  // started.
  std::function<FakeResponse(const RecordedRequest&)> handler_ = [](const RecordedRequest&) {
    return FakeResponse{200, "OK", {}, ""};
  };
  FakeServer server_;
  std::shared_ptr<Client> client_;
};

// Sorting takes the wire order out of the comparison. Repeated names stay in the list, so a header
// sent twice would fail the match.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the exact request line, header set and unpacked body of each call in a table. The calls
// are stored as lambdas and run one by one in the loop, so row i is the server's request number i
// + 1.
TEST_F(ClientTest, EveryCallSendsItsLineHeadersAndBody) {
  handler_ = [](const RecordedRequest& r) {
    return FakeResponse{200, "OK", {}, r.method == "GET" || r.method == "PUT" ? "{}" : ""};
  };
  AgentStatus status{7, "1.8.283", 1700000000, "abc", 1700000060, {{"a<b>&", "OK", "", 5}}};
  // The first feature has no attributes and its JSON leaves the key out; the second lists b before
  // a and is sent with the keys sorted.
  std::vector<AgentFeature> features{
      {"Query Metrics", "On-host query metrics", "ok", "", "", {}, 3},
      {"Query Samples", "d", "disabled", "warn", "why", {{"b", "2"}, {"a", "1"}}, 4}};
  // These entries cover masking: secret-x goes out as "secret" although its flag is false, and so
  // does api-key, whose flag is true, while the empty secret-y stays empty and log-level is sent
  // as it is. An absent value becomes null, and an empty source is left out.
  ConfigData config;
  config.Elems["secret-x"] = {"v", "env", false};
  config.Elems["secret-y"] = {"", "", false};
  config.Elems["api-key"] = {"k", "", true};
  config.Elems["log-level"] = {"info", "default", false};
  config.Elems["nothing"] = {std::nullopt, "", false};
  Event event;
  event.start = 1;
  event.uuid = "0123456789abcdef0123456789abcdef";
  event.host = 42;
  event.type = "Agent Startup";
  event.level = "info";
  event.score = 0.5;
  // The byte 0xff is not valid UTF-8; the expected body has U+FFFD, the bytes ef bf bd, in its
  // place.
  event.message = "bad \xff byte";
  std::vector<Query> queries{
      {UINT64_MAX, 9, "redis", "GET ?", std::nullopt},
      {1, 0, "", "", std::map<std::string, std::vector<std::string>>{{"t", {"x", "y"}}}}};
  std::map<std::string, std::string> fetched;

  struct Case {
    std::function<ApiResult()> call;
    std::string line;
    std::string body;
  };
  const std::string agent = "/api/v2/hosts/42/agents/zi-roraz-idaru";
  const std::vector<Case> cases = {
      {[&] { return client_->Agents.CheckIn(42, "zi-roraz-idaru", status); },
       "POST " + agent + "/checkin HTTP/1.1",
       R"({"pid":7,"version":"1.8.283","started":1700000000,"sha":"abc","ts":1700000060,)"
       R"("tasks":[{"name":"a\u003cb\u003e\u0026","status":"OK","event":"","ts":5}]})"},
      {[&] { return client_->Agents.PublishFeatures(42, "zi-roraz-idaru", features); },
       "POST " + agent + "/features HTTP/1.1",
       R"([{"name":"Query Metrics","description":"On-host query metrics","state":"ok",)"
       R"("severity":"","extra":"","ts":3},{"name":"Query Samples","description":"d",)"
       R"("state":"disabled","severity":"warn","extra":"why","attributes":{"a":"1","b":"2"},)"
       R"("ts":4}])"},
      {[&] { return client_->Agents.GetConfig(42, "zi-roraz-idaru", &fetched); },
       "GET " + agent + "/config HTTP/1.1", "{}"},
      {[&] { return client_->Agents.ReportConfig(42, "zi-roraz-idaru", config); },
       "PUT " + agent + "/config/current?version=1 HTTP/1.1",
       R"({"Elems":{"api-key":{"value":"secret","sensitive":true},)"
       R"("log-level":{"value":"info","source":"default"},"nothing":{"value":null},)"
       R"("secret-x":{"value":"secret","source":"env"},"secret-y":{"value":""}}})"},
      {[&] {
         // The literal is split because the hex escape would otherwise run on into the letters a
         // and b, and the length is given because the text starts with a zero byte. The bytes 00
         // 01 02 61 62 become the base64 text AAECYWI=.
         return client_->Agents.SendProfile(42, "zi-roraz-idaru", "cpu",
                                            std::string("\x00\x01\x02"
                                                        "ab",
                                                        5));
       },
       "POST " + agent + "/profiles/cpu HTTP/1.1", R"("AAECYWI=")"},
      {[&] { return client_->Events.Create(event); }, "POST /api/v2/events HTTP/1.1",
       R"({"start":1,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
       R"("type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info",)"
       R"("score":0.5,"digest":"0","message":"bad )"
       "\xef\xbf\xbd"
       R"( byte","meta":""})"},
      {[&] { return client_->Queries.BulkCreate(queries); }, "PUT /api/v2/queries HTTP/1.1",
       R"([{"id":"18446744073709551615","created":9,"type":"redis","digest":"GET ?",)"
       R"("tags":null},{"id":"1","created":0,"type":"","digest":"","tags":{"t":["x","y"]}}])"},
  };
  const std::vector<std::string> want_headers = {
      "Accept",       "Authorization", "Cache-Control", "Content-Encoding", "Content-Length",
      "Content-Type", "Host",          "Pragma",        "User-Agent"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    ApiResult r = cases[i].call();
    ASSERT_TRUE(r.ok()) << r.error->Text();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status, "200 OK");
    auto seen = server_.Requests();
    // The server keeps earlier requests, so a count of i + 1 shows that this call sent exactly
    // one.
    ASSERT_EQ(seen.size(), i + 1);
    const RecordedRequest& req = seen.back();
    EXPECT_EQ(req.request_line, cases[i].line);
    EXPECT_EQ(HeaderNames(req), want_headers);
    EXPECT_EQ(req.Get("Accept"), "application/json");
    EXPECT_EQ(req.Get("Authorization"), "Bearer tok-123");
    EXPECT_EQ(req.Get("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(req.Get("Pragma"), "no-cache");
    EXPECT_EQ(req.Get("User-Agent"), "brindlemoor-cpp-api-client/v0.2.4");
    EXPECT_EQ(req.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(req.Get("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.Gunzipped(), cases[i].body);
  }
  EXPECT_EQ(event.group, "system");
}

// Bytes are counted after compression and grouped by the first path segment after the API version,
// so a check-in, which goes to /hosts/1/..., lands under hosts and not agents. The path / has no
// segment and lands under _.
TEST_F(ClientTest, CountsRequestsAndCompressedBytesByFirstPathSegment) {
  // The package totals may already hold traffic from earlier tests in the same process, so only
  // the growth from here on is compared.
  Stats package_before = GetStats();
  Event e;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  ASSERT_TRUE(client_->Events.Create(e).ok());
  ASSERT_TRUE(client_->Queries.BulkCreate({}).ok());
  ASSERT_TRUE(client_->Agents.CheckIn(1, "a", {}).ok());
  ASSERT_TRUE(client_->MakeRequest("POST", "/", {}, Json::object(), nullptr).ok());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 5u);
  std::map<std::string, uint64_t> want = {{"events", seen[0].body.size() + seen[1].body.size()},
                                          {"queries", seen[2].body.size()},
                                          {"hosts", seen[3].body.size()},
                                          {"_", seen[4].body.size()}};
  EXPECT_EQ(s.bytes_by_path, want);
  uint64_t total = 0;
  for (const auto& r : seen) total += r.body.size();
  EXPECT_EQ(s.bytes, total);

  // The package totals add every client's counters.
  auto other = NewClient("tok-2");
  ASSERT_TRUE(other->Events.Create(e).ok());
  Stats after = GetStats();
  EXPECT_EQ(after.requests - package_before.requests, 6u);
  EXPECT_EQ(after.bytes - package_before.bytes, total + server_.Requests()[5].body.size());
  EXPECT_EQ(after.bytes_by_path["events"] - package_before.bytes_by_path["events"],
            want["events"] + server_.Requests()[5].body.size());
}

// The single recorded request shows that the Location target was not fetched; the caller gets an
// error in place of the 302.
TEST_F(ClientTest, RedirectIsRefused) {
  handler_ = [this](const RecordedRequest&) {
    return FakeResponse{302, "Found", {{"Location", server_.URL() + "/elsewhere"}}, ""};
  };
  Event e;
  ApiResult r = client_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->Text(), HasSubstr("api-client does not follow HTTP redirects"));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ClientTest, StatusAbove299ReturnsResponseAndError) {
  handler_ = [](const RecordedRequest&) {
    return FakeResponse{404, "Not Found", {}, "no such host"};
  };
  auto log = std::make_shared<RecordingLogger>();
  client_->SetLog(log);
  ApiResult r = client_->Agents.CheckIn(42, "a", {});
  ASSERT_FALSE(r.ok());
  // The error text names the compressed size, which is read back from the server so that the test
  // does not depend on the exact gzip output.
  size_t sent = server_.Requests()[0].body.size();
  EXPECT_EQ(r.error->Text(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(sent) + " bytes]");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.StatusCode(), 404);
  EXPECT_TRUE(log->lines.empty());  // a failed call does not warn about its body
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// A reply body on a successful check-in is logged with its full size and a preview of at most 50
// bytes, where control and high bytes show as dots. The 80-byte body gives one dot for the newline
// and 49 x, and the two bytes c3 a9 give two dots.
TEST_F(ClientTest, UnexpectedPayloadWarnings) {
  struct Case {
    const char* name;
    std::string body;
    bool with_log;
    std::vector<std::string> want;
  };
  std::string long_body = "\n" + std::string(79, 'x');
  const Case cases[] = {
      {"two bytes", "ok", true, {"POST /hosts/42/agents/a/checkin unexpected payload[2] \"ok\""}},
      {"empty", "", true, {}},
      {"no logger", "ok", false, {}},
      {"80 bytes starting with a newline",
       long_body,
       true,
       {"POST /hosts/42/agents/a/checkin unexpected payload[80] \"." + std::string(49, 'x') +
        "\""}},
      {"control and high bytes",
       std::string("a\tb\xc3\xa9", 5),
       true,
       {"POST /hosts/42/agents/a/checkin unexpected payload[5] \"a.b..\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = [&](const RecordedRequest&) { return FakeResponse{200, "OK", {}, c.body}; };
    auto log = std::make_shared<RecordingLogger>();
    // In the row without a logger the client gets a null pointer and log stays empty, so the
    // comparison below covers that row too.
    client_->SetLog(c.with_log ? log : nullptr);
    ASSERT_TRUE(client_->Agents.CheckIn(42, "a", {}).ok());
    EXPECT_EQ(log->lines, c.want);
  }
}

// In read-only mode the six writes return a 200 response without reaching the server or the
// counters, so callers follow their normal success path. The configuration fetch still goes out
// and is counted.
TEST_F(ClientTest, ReadOnlySendsOnlyTheConfigurationFetch) {
  handler_ = [](const RecordedRequest&) { return FakeResponse{200, "OK", {}, R"({"a":"1"})"}; };
  client_->SetReadOnly(true);
  Event e;
  std::vector<std::function<ApiResult()>> writes = {
      [&] { return client_->Agents.CheckIn(1, "a", {}); },
      [&] { return client_->Events.Create(e); },
      [&] { return client_->Agents.PublishFeatures(1, "a", {}); },
      [&] { return client_->Queries.BulkCreate({}); },
      [&] { return client_->Agents.ReportConfig(1, "a", {}); },
      [&] { return client_->Agents.SendProfile(1, "a", "heap", "x"); },
  };
  for (auto& w : writes) {
    ApiResult r = w();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, 200);
    EXPECT_EQ(r.response->status, "200 OK");
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_TRUE(client_->GetStats().bytes_by_path.empty());

  std::map<std::string, std::string> cfg;
  ASSERT_TRUE(client_->Agents.GetConfig(1, "a", &cfg).ok());
  EXPECT_EQ(cfg, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// The output map starts with a stale entry in each row. It must be gone afterwards, on failure as
// well, so old settings do not pass for fetched ones.
TEST_F(ClientTest, GetConfigDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool declare_length;
    std::map<std::string, std::string> want;
    const char* error;  // substring; nullptr for success
    bool end_of_input = false;
  };
  // An empty body counts as no settings whether or not its length was declared, but two blanks are
  // a body without a JSON value and give the end-of-input error. A wrong value type fails the
  // whole decode and leaves the map empty.
  const Case cases[] = {
      {"object of texts", R"({"b":"2","a":"1"})", true, {{"a", "1"}, {"b", "2"}}, nullptr},
      {"empty body of unknown length", "", false, {}, nullptr},
      {"empty body of length 0", "", true, {}, nullptr},
      {"null", "null", true, {}, nullptr},
      {"blank body of declared length", "  ", true, {}, "EOF", true},
      {"number value", R"({"a":1})", true, {}, "cannot unmarshal number"},
      {"list", "[1]", true, {}, "cannot unmarshal array"},
      {"not JSON", "<html>", true, {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = [&](const RecordedRequest&) {
      FakeResponse res{200, "OK", {}, c.body};
      res.declare_length = c.declare_length;
      return res;
    };
    std::map<std::string, std::string> cfg{{"stale", "x"}};
    ApiResult r = client_->Agents.GetConfig(1, "a", &cfg);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
      EXPECT_EQ(r.error->Is(ErrorKind::kEndOfInput), c.end_of_input);
    } else {
      ASSERT_TRUE(r.ok()) << r.error->Text();
    }
    EXPECT_EQ(cfg, c.want);
  }
}

// A failed dial still counts as one request with its compressed bytes, since counting does not
// wait for a reply. The result then holds an error and no response.
TEST_F(ClientTest, TransportFailuresAreReturnedAndCounted) {
  std::string dead = "https://127.0.0.1:" + std::to_string(rt::testing::FreePort());
  // The base URI is shared, so the client built by the fixture follows this change. Nothing is
  // expected to listen on the free port, which makes the dial fail.
  SetBaseURI(dead + "/api");
  Event e;
  ApiResult r = client_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error->Text(), StartsWith("Post \"" + dead + "/api/v2/events\": dial tcp"));
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_GT(s.bytes_by_path["events"], 0u);

  // A base URI that does not parse fails before anything is sent or counted.
  SetBaseURI("://nowhere");
  r = client_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->Text(), HasSubstr("missing protocol scheme"));
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// The reply is held back for 5000 ms against a limit of 200 ms, so the limit ends the call well
// before the server answers.
TEST_F(ClientTest, RequestLimitCancels) {
  handler_ = [](const RecordedRequest&) {
    FakeResponse res{200, "OK", {}, ""};
    res.delay = std::chrono::milliseconds(5000);
    return res;
  };
  client_->SetTimeout(std::chrono::milliseconds(200));
  Event e;
  ApiResult r = client_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->Text(), HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(r.error->Is(ErrorKind::kTimeout)) << "the cause's kind survives the wrapping";
}

// Keys come out sorted and values form-encoded: & becomes %26 and a space becomes +. No parameters
// give an empty string without a question mark, so the result can be appended to a path as it is.
TEST(ApiClient, QueryStringAndJsonForm) {
  EXPECT_EQ(buildQueryString({}), "");
  EXPECT_EQ(buildQueryString({{"b", "2 3"}, {"a", "&"}}), "?a=%26&b=2+3");
  EXPECT_EQ(EncodeJson(Json{{"k", "<&>"}}), R"({"k":"\u003c\u0026\u003e"})");
  EXPECT_EQ(EncodeJson(Json(1.5)), "1.5");
}

}  // namespace
}  // namespace zr::api_client
