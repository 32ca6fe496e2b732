/*
 * Runs the credential chain against a temporary home directory, a table in place of the process
 * environment, and local fake HTTP servers. A test writes files and fills env_, then calls
 * Settings() to take a snapshot of the table, redirects the endpoint it needs and resolves.
 * Expected values carry a prefix for their source, such as ENV, FILE or WI, so a wrong choice in
 * the chain shows directly in the failed comparison. Plain tables check the URL and region rules.
 */
#include "config/paramstore/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/paramstore/testing/fake_http_server.h"

namespace zr::config::paramstore {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Gives each test its own home directory and variable table, so the machine's real credentials
// cannot influence a result.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and different tests in separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("paramstore-creds-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / ".aws");
    env_["HOME"] = dir_.string();
    // Metadata starts out disabled so that no test contacts the real metadata address by accident;
    // the metadata test removes this entry.
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  SourceSettings Settings() {
    SourceSettings s;
    // The lambda owns a copy of the table. Later changes to env_ do not reach settings already
    // made, so tests call Settings() again after a change.
    auto env = env_;
    s.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Well below the default of 5000 ms, so a request that gets no answer fails a test quickly.
    s.metadata_total_timeout = std::chrono::milliseconds(500);
    return s;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

// A complete file profile is present as well, so the test proves precedence and not just that the
// variables are read.
TEST_F(CredentialsTest, EnvironmentComesFirst) {
  Write(".aws/credentials",
        "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env_["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  env_["AWS_SESSION_TOKEN"] = "ENVTOKEN";
  auto c = ResolveCredentials(Settings(), "us-east-1");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "ENVKEY");
  EXPECT_EQ(c->secret_access_key, "ENVSECRET");
  EXPECT_EQ(c->session_token, "ENVTOKEN");
  EXPECT_EQ(c->source, "environment");
}

TEST_F(CredentialsTest, SharedFilesByProfile) {
  Write(".aws/credentials",
        "# comment\n[default]\naws_access_key_id=DEFKEY\naws_secret_access_key=DEFSECRET\n"
        "[ops]\n  aws_access_key_id = OPSKEY  \naws_secret_access_key=OPSSECRET\n");
  // The extra blanks in the second header check that they are collapsed before the name is
  // compared.
  Write(".aws/config", "[default]\nregion = eu-west-1\n[profile   ops]\nregion=ap-south-1\n");
  // An incomplete environment pair is not a source.
  env_["AWS_ACCESS_KEY_ID"] = "ONLYKEY";
  // The id without a secret falls through to the file, so DEFKEY is expected and not ONLYKEY.
  auto c = ResolveCredentials(Settings(), "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "DEFKEY");
  EXPECT_EQ(ResolveRegion(Settings()), "eu-west-1");

  // The same files now give the other section. The blanks around OPSKEY in the file must not be
  // part of the key.
  env_["AWS_PROFILE"] = "ops";
  c = ResolveCredentials(Settings(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "OPSKEY");
  EXPECT_EQ(c->secret_access_key, "OPSSECRET");
  EXPECT_EQ(ResolveRegion(Settings()), "ap-south-1");
  // The variables are added from weakest to strongest, so each step must override the region found
  // before it.
  env_["AWS_DEFAULT_REGION"] = "us-west-2";
  EXPECT_EQ(ResolveRegion(Settings()), "us-west-2");
  env_["AWS_REGION"] = "us-east-2";
  EXPECT_EQ(ResolveRegion(Settings()), "us-east-2");
}

TEST_F(CredentialsTest, WebIdentityThroughTheTokenService) {
  // The trailing newline must be gone in the request body checked at the end.
  Write("token", "the-jwt\n");
  FakeHttpServer sts([](const RecordedRequest&) {
    return ScriptedResponse{
        200, "OK",
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
        "<Credentials><AccessKeyId>WIKEY</AccessKeyId><SecretAccessKey>WISECRET"
        "</SecretAccessKey><SessionToken>WITOKEN</SessionToken></Credentials>"
        "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"};
  });
  env_["AWS_WEB_IDENTITY_TOKEN_FILE"] = (dir_ / "token").string();
  env_["AWS_ROLE_ARN"] = "arn:aws:iam::123:role/r";
  env_["AWS_ROLE_SESSION_NAME"] = "s1";
  SourceSettings s = Settings();
  // Replaces the regional host that would otherwise be built from "us-east-1".
  s.sts_endpoint = sts.Url() + "/";
  auto c = ResolveCredentials(s, "us-east-1");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "WIKEY");
  EXPECT_EQ(c->session_token, "WITOKEN");
  auto r = sts.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // Compares the whole body to fix the parameter order and the encoding: ':' becomes %3A and '/'
  // becomes %2F.
  EXPECT_EQ(
      r.body,
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123%3A"
      "role%2Fr&RoleSessionName=s1&WebIdentityToken=the-jwt");
}

TEST_F(CredentialsTest, ContainerEndpoint) {
  Write("auth", "Bearer abc\n");
  FakeHttpServer ecs([](const RecordedRequest&) {
    return ScriptedResponse{
        200, "OK", R"({"AccessKeyId":"CKEY","SecretAccessKey":"CSECRET","Token":"CTOKEN"})"};
  });
  env_["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/abc";
  // The header value comes from the file and must arrive without the file's newline.
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = (dir_ / "auth").string();
  SourceSettings s = Settings();
  s.container_endpoint = ecs.Url();
  auto c = ResolveCredentials(s, "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "CKEY");
  EXPECT_EQ(c->session_token, "CTOKEN");
  auto r = ecs.Requests().at(0);
  EXPECT_EQ(r.target, "/v2/credentials/abc");
  EXPECT_EQ(r.Header("authorization"), "Bearer abc");
}

TEST_F(CredentialsTest, InstanceMetadataWithSessionToken) {
  // Plays the token protocol strictly: the PUT hands out "TOK", and every other request without
  // that token gets a 401. A client that skipped the token step could not pass.
  FakeHttpServer imds([](const RecordedRequest& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token")
      return ScriptedResponse{200, "OK", "TOK"};
    if (r.Header("x-aws-ec2-metadata-token") != "TOK")
      return ScriptedResponse{401, "Unauthorized", ""};
    if (r.target == "/latest/meta-data/iam/security-credentials/") {
      // The newline checks that the role name is trimmed before it becomes part of the next path.
      return ScriptedResponse{200, "OK", "my-role\n"};
    }
    if (r.target == "/latest/meta-data/iam/security-credentials/my-role") {
      return ScriptedResponse{
          200, "OK",
          R"({"Code":"Success","AccessKeyId":"IKEY","SecretAccessKey":"ISECRET","Token":"ITOKEN"})"};
    }
    if (r.target == "/latest/meta-data/placement/region")
      return ScriptedResponse{200, "OK", "sa-east-1"};
    return ScriptedResponse{404, "Not Found", ""};
  });
  // Must come before Settings(), which copies the table.
  env_.erase("AWS_EC2_METADATA_DISABLED");
  SourceSettings s = Settings();
  s.imds_endpoint = imds.Url();
  auto c = ResolveCredentials(s, "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "IKEY");
  EXPECT_EQ(c->source, "instance metadata");
  EXPECT_EQ(imds.Requests().at(0).Header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  // No config file or region variable exists in this test, so the lookup reaches the metadata
  // service, which needs a new token request.
  EXPECT_EQ(ResolveRegion(s), "sa-east-1");
}

TEST_F(CredentialsTest, RefusedSources) {
  EXPECT_FALSE(ResolveCredentials(Settings(), ""));  // nothing configured, metadata disabled

  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://10.1.2.3/creds";
  // The address is plain http and not on the list, so the error comes before any connection is
  // made.
  auto c = ResolveCredentials(Settings(), "");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("full URI must be https"));

  // The last two rows are near misses: the instance metadata address is not a container address,
  // and a name that merely begins with "localhost" is not the loopback host.
  for (auto [url, ok] : {std::pair{"https://creds.example/x", true},
                         {"http://127.0.0.1:8080/x", true},
                         {"http://[::1]/x", true},
                         {"http://169.254.170.23/v1", true},
                         {"http://169.254.169.254/x", false},
                         {"http://localhost.evil.example/x", false}}) {
    auto u = ParseUrl(url);
    ASSERT_TRUE(u) << url;
    EXPECT_EQ(AllowedContainerUrl(*u), ok) << url;
  }
  env_.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  env_["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/x";
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "a\r\nX-Injected: 1";
  // The token is rejected before the request is sent, so the default container endpoint is not
  // contacted.
  c = ResolveCredentials(Settings(), "");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("invalid authorization token"));

  // The key pair is complete here, so only the "Code" value can cause the refusal.
  EXPECT_FALSE(
      ParseContainerCredentials(R"({"Code":"Expired","AccessKeyId":"a","SecretAccessKey":"b"})"));
  EXPECT_FALSE(ParseStsCredentials("<Error><Code>AccessDenied</Code></Error>"));
}

// The refused names contain a dot, a slash, a leading hyphen or capitals, or are empty; the first
// two would change the host or path of a URL built from them.
TEST(RegionTest, OnlyPlainRegionNames) {
  for (auto [r, ok] : {std::pair{"us-east-1", true},
                       {"cn-north-1", true},
                       {"", false},
                       {"evil.com", false},
                       {"us-east-1/", false},
                       {"-x", false},
                       {"US-EAST-1", false}}) {
    EXPECT_EQ(ValidRegion(r), ok) << r;
  }
}

}  // namespace
}  // namespace zr::config::paramstore
