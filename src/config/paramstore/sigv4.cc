/*
 * Turns a request into its Signature Version 4 authorization text. Sign builds a canonical request
 * from the method, encoded path, sorted query, merged headers and body hash, puts the hash of that
 * into the string to sign, and signs it with a key derived from the secret, day, region and
 * service. Each stage feeds the next, so one byte of difference in the canonical form gives
 * another signature. The helpers keep no state between calls.
 */
#include "config/paramstore/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "rt/panic.h"

namespace zr::config::paramstore {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Returns the raw digest bytes, not hex, because Sign passes the result back in as the next key.
// The string is built with an explicit length, so zero bytes inside the digest are kept.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    rt::Panicf("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character, so trailing
      // blanks never reach the output. While nothing has been written yet, leading blanks are
      // forgotten as well.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a blank) so that already-encoded queries are encoded once.
std::string UriDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both hex digits must be present: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%G1" or a
    // cut-off "%4" is copied as it stands and CanonicalQuery then encodes its percent sign.
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      // Without "=" eq is npos, so substr takes the whole item as the name, and "flag" comes out
      // as "flag=".
      std::string k = UriDecode(item.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : UriDecode(item.substr(eq + 1));
      pairs.emplace_back(UriEncode(k, false), UriEncode(v, false));
    }
    pos = amp + 1;
  }
  // Sorting has to follow encoding, which can change the order: ":" sorts after "0", but its
  // encoded form "%3A" sorts before it. Equal names are ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

std::string Credentials::String() const {
  return "Credentials{" + access_key_id + " from " + source + "}";
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the digit indexes in range for bytes above 127: 0xC3 gives 12 and 3,
  // hence "%C3".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature Sign(const SignInput& in, const Credentials& creds) {
  Signature sig;
  sig.amz_date = AmzDate(in.when);
  // The first eight characters, such as "20150830", date both the scope and the key, so these two
  // cannot disagree with amz_date.
  std::string day = sig.amz_date.substr(0, 8);

  // Headers sorted by lower-case name; repeated names join their values with ','.
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : in.headers) hs.emplace_back(Lower(k), TrimValue(v));
  // The sort must be stable: values of a repeated name are joined in the order the caller gave
  // them.
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers, signed_headers;
  for (size_t i = 0; i < hs.size(); i++) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      canonical_headers.pop_back();  // the newline
      canonical_headers += "," + hs[i].second + "\n";
      continue;
    }
    canonical_headers += hs[i].first + ":" + hs[i].second + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += hs[i].first;
  }

  std::string path = in.path.empty() ? "/" : in.path;
  // Each header line already ends in a newline, so the one added after canonical_headers leaves an
  // empty line between the headers and the list of signed names.
  sig.canonical_request = in.method + "\n" + UriEncode(path, true) + "\n" +
                          CanonicalQuery(in.query) + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + HexSha256(in.body);

  std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  sig.string_to_sign =
      "AWS4-HMAC-SHA256\n" + sig.amz_date + "\n" + scope + "\n" + HexSha256(sig.canonical_request);

  // Each result is the key of the next step, so the order day, region, service is fixed and must
  // match the order in scope.
  std::string key = Hmac("AWS4" + creds.secret_access_key, day);
  key = Hmac(key, in.region);
  key = Hmac(key, in.service);
  key = Hmac(key, "aws4_request");
  std::string mac = Hmac(key, sig.string_to_sign);
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" +
                      Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  return sig;
}

}  // namespace zr::config::paramstore
