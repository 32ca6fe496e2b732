// Request signing for the cloud provider's API (Signature Version 4, HMAC-SHA256).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::config::paramstore {

// A key pair with an optional session token. Its text form never shows the secret parts.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string source;  // where the chain found them, e.g. "environment"

  bool Valid() const { return !access_key_id.empty() && !secret_access_key.empty(); }
  std::string String() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What is signed: the header names may have any case; "host" must be among them.
struct SignInput {
  std::string method;
  std::string path = "/";  // absolute path, not yet encoded
  std::string query;       // raw query text without "?", "a=1&b=2", not yet canonical
  Headers headers;
  std::string body;
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point when;
};

struct Signature {
  std::string amz_date;           // the X-Amz-Date value, 20150830T123600Z
  std::string canonical_request;  // for tests and debugging; holds no secret
  std::string string_to_sign;
  std::string authorization;  // the Authorization header value
};

// Signs `in` with `creds`. The caller adds "X-Amz-Date" (and "X-Amz-Security-Token" when a session
// token is present) to the headers before signing: they are part of the signed set.
Signature Sign(const SignInput& in, const Credentials& creds);

// The X-Amz-Date text of a time: UTC, basic ISO 8601.
std::string AmzDate(std::chrono::system_clock::time_point t);

// Lower-case hex of the SHA-256 of `data`.
std::string HexSha256(std::string_view data);

// Percent-encoding with the unreserved set A-Z a-z 0-9 - _ . ~; '/' kept when keep_slash.
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace zr::config::paramstore
