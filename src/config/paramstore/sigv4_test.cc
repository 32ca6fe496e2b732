/*
 * Checks Sign against known signatures and looks at the canonical request when the input is
 * untidy. The table test compares the final authorization text, which depends on every earlier
 * stage, while the second test compares the intermediate text, where a mistake in ordering or
 * encoding can be read directly. Both use the same fixed time and key pair, so the results are
 * repeatable.
 */
#include "config/paramstore/sigv4.h"

#include <gtest/gtest.h>

namespace zr::config::paramstore {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2015-08-30 12:36:00 UTC, the date of the provider's published signing examples.
const system_clock::time_point kExampleTime{seconds(1440938160)};
// The fields are set by position: id, secret, token, source. Sign reads only the first two.
const Credentials kExampleCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", ""};

// Known answers from the provider's published signing test suite and documentation.
TEST(Sigv4Test, PublishedExamples) {
  struct Case {
    const char* name;
    SignInput in;
    const char* authorization;
  };
  // SignInput is filled by position as well, so reordering its fields would put these values in
  // the wrong places. The second case gives Param2 before Param1, and the last gives Host before
  // Content-Type, so both need the sorting in Sign to match.
  const Case cases[] = {
      {"get-vanilla",
       {"GET",
        "/",
        "",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        "",
        "us-east-1",
        "service",
        kExampleTime},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        "Param2=value2&Param1=value1",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        "",
        "us-east-1",
        "service",
        kExampleTime},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST",
        "/",
        "",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        "",
        "us-east-1",
        "service",
        kExampleTime},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"iam-list-users",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Host", "iam.amazonaws.com"},
         {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"X-Amz-Date", "20150830T123600Z"}},
        "",
        "us-east-1",
        "iam",
        kExampleTime},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    Signature sig = Sign(c.in, kExampleCreds);
    // A signature mismatch says nothing about its cause, so the canonical request is printed with
    // it.
    EXPECT_EQ(sig.authorization, c.authorization) << c.name << "\n" << sig.canonical_request;
    EXPECT_EQ(sig.amz_date, "20150830T123600Z");
  }
}

// The path blank becomes "%20" while its slashes stay. In the query, "x%2Fy" is decoded and
// encoded again, so it does not turn into "x%252Fy", and "a=1" moves ahead of it because equal
// names sort by value. The two spellings of My-Header meet after lower-casing and join as "two
// words,again", with the name listed once among the signed names.
TEST(Sigv4Test, CanonicalRequestNormalisesHeadersAndQuery) {
  SignInput in{"GET",
               "/a b/c",
               "b=2&a=x%2Fy&a=1",
               {{"X-Amz-Date", "20150830T123600Z"},
                {"My-Header", "  two   words  "},
                {"Host", "h"},
                {"my-header", "again"}},
               "",
               "r",
               "s",
               kExampleTime};
  Signature sig = Sign(in, kExampleCreds);
  EXPECT_EQ(sig.canonical_request,
            "GET\n/a%20b/c\na=1&a=x%2Fy&b=2\nhost:h\nmy-header:two words,again\n"
            "x-amz-date:20150830T123600Z\n\nhost;my-header;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sigv4Test, CredentialsTextHidesSecrets) {
  // Both secret fields are filled, so printing either of them would break the exact match below.
  Credentials c{"AKIDX", "very-secret", "session-secret", "environment"};
  EXPECT_EQ(c.String(), "Credentials{AKIDX from environment}");
}

}  // namespace
}  // namespace zr::config::paramstore
