/*
 * Finds a region and a key pair by walking a chain of sources: environment variables, shared
 * profile files, a web identity exchange, a container endpoint and instance metadata.
 * ResolveCredentials goes on while a source is not configured; once web identity or the container
 * endpoint is configured, its result is final, even an error. The network sources send requests
 * through Fetch and pass the body to a parser that insists on a key pair, then label the result
 * with its source. Nothing is cached, so each call reads the environment and files again.
 */
#include "config/paramstore/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "rt/text.h"

namespace zr::config::paramstore {
namespace {

constexpr size_t kMaxFileSize = 1 << 20;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  // This search cannot fail: a non-blank character was already found at b, so e is at least b.
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// An unset variable and one set to nothing both come back empty, so the callers treat them alike.
std::string Env(const SourceSettings& s, const std::string& name) {
  Getenv get = s.getenv ? s.getenv : ProcessEnv();
  auto v = get(name);
  return v ? *v : std::string();
}

// Reads a small file whole; nullopt when it cannot be opened or is too large.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is not an error; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The limit is tested after the append, so out may exceed it by at most one buffer before the
    // file is refused. A file of exactly 1 MiB is accepted.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// A line break would end the header line early and turn the rest of the value into further
// headers.
bool HeaderSafe(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A path in env_name is used as it is; otherwise rel is appended to HOME. With neither set the
// result is empty, which callers take as "no such file".
std::string HomePath(const SourceSettings& s, const char* env_name, const char* rel) {
  std::string p = Env(s, env_name);
  if (!p.empty()) return p;
  std::string home = Env(s, "HOME");
  return home.empty() ? "" : home + rel;
}

std::string ProfileName(const SourceSettings& s) {
  std::string p = Env(s, "AWS_PROFILE");
  if (p.empty()) p = Env(s, "AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

Profile ConfigProfile(const SourceSettings& s) {
  std::string path = HomePath(s, "AWS_CONFIG_FILE", "/.aws/config");
  return path.empty() ? Profile{} : ReadProfile(path, ProfileName(s), true);
}

// The metadata flag selects the short timeouts and switches off proxies from the environment. The
// instance and container sources pass true, the token service passes false.
Result<HttpResponse> Fetch(const SourceSettings& s, std::string method, const std::string& url,
                           Headers headers, std::string body, bool metadata) {
  auto u = ParseUrl(url);
  if (!u) return Err(u.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = *u;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.connect_timeout = metadata ? s.metadata_connect_timeout : s.connect_timeout;
  req.total_timeout = metadata ? s.metadata_total_timeout : s.total_timeout;
  // A link-local metadata address means something only on this host, so a proxy elsewhere could
  // not reach the right service.
  req.env_proxy = !metadata;
  return Do(req);
}

Result<Credentials> WebIdentity(const SourceSettings& s, const std::string& region,
                                const std::string& token_file, const std::string& role_arn,
                                std::string session) {
  auto token = ReadSmallFile(token_file);
  if (!token) return Err(rt::Sprintf("web identity: cannot read token file %q", token_file));
  // Without a configured session name the current Unix time in seconds makes one, such as
  // "agent-1700000000".
  if (session.empty()) session = rt::Sprintf("agent-%d", static_cast<int64_t>(std::time(nullptr)));
  std::string endpoint = s.sts_endpoint;
  if (endpoint.empty()) {
    endpoint =
        region.empty() ? "https://sts.amazonaws.com/" : "https://sts." + region + ".amazonaws.com/";
  }
  // Each value is encoded because '&', '=' or '+' in it would change the form; "role/r" is sent as
  // "role%2Fr". Trim drops the newline that token files often end with.
  std::string body =
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + UriEncode(role_arn, false) +
      "&RoleSessionName=" + UriEncode(session, false) +
      "&WebIdentityToken=" + UriEncode(Trim(*token), false);
  auto res = Fetch(s, "POST", endpoint,
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                   std::move(body), false);
  if (!res) return Err("web identity: " + res.error().Text());
  if (res->status != 200) {
    return Err(rt::Sprintf("web identity: AssumeRoleWithWebIdentity answered %d %s", res->status,
                           res->reason));
  }
  auto c = ParseStsCredentials(res->body);
  if (c) c->source = "web identity";
  return c;
}

Result<Credentials> Container(const SourceSettings& s) {
  std::string rel = Env(s, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = Env(s, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  // The relative URI wins when both variables are set, and the full one is then not even parsed.
  if (!rel.empty()) {
    // The text is appended directly to the endpoint, so without the slash it would extend the host
    // name instead of starting a path.
    if (rel[0] != '/') return Err("container credentials: relative URI must begin with /");
    url = s.container_endpoint + rel;
  } else {
    auto u = ParseUrl(full);
    if (!u) return Err("container credentials: " + u.error().Text());
    // The request may carry an authorization token, so the destination is checked before that
    // token is read.
    if (!AllowedContainerUrl(*u)) {
      return Err("container credentials: full URI must be https or a loopback or container host");
    }
    url = full;
  }
  Headers headers;
  std::string auth;
  // A token file takes precedence over the token variable, and an unreadable file is an error
  // rather than a reason to fall back.
  if (std::string f = Env(s, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !f.empty()) {
    auto t = ReadSmallFile(f);
    if (!t) return Err(rt::Sprintf("container credentials: cannot read token file %q", f));
    auth = Trim(*t);
  } else {
    auth = Env(s, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (!auth.empty()) {
    // Trim has removed line breaks at the ends of a file's token; one inside it still fails here.
    if (!HeaderSafe(auth)) return Err("container credentials: invalid authorization token");
    headers.emplace_back("Authorization", auth);
  }
  auto res = Fetch(s, "GET", url, std::move(headers), "", true);
  if (!res) return Err("container credentials: " + res.error().Text());
  if (res->status != 200) {
    return Err(
        rt::Sprintf("container credentials: endpoint answered %d %s", res->status, res->reason));
  }
  auto c = ParseContainerCredentials(res->body);
  if (c) c->source = "container";
  return c;
}

// The session token of the instance metadata service; empty when only the old protocol answers.
Result<std::string> ImdsToken(const SourceSettings& s) {
  // The token is requested with PUT and a lifetime of 21600 seconds, which is six hours.
  auto res = Fetch(s, "PUT", s.imds_endpoint + "/latest/api/token",
                   {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "", true);
  if (!res) return Err(res.error());
  if (res->status == 200 && HeaderSafe(res->body)) return Trim(res->body);
  // A 403 ends the attempt. Other statuses, 404 for example, fall through to an empty token, and
  // ImdsGet then sends its requests without the token header.
  if (res->status == 403) return Err("instance metadata: token request forbidden");
  return std::string();
}

Result<std::string> ImdsGet(const SourceSettings& s, const std::string& token,
                            const std::string& path) {
  Headers h;
  if (!token.empty()) h.emplace_back("X-aws-ec2-metadata-token", token);
  auto res = Fetch(s, "GET", s.imds_endpoint + path, std::move(h), "", true);
  if (!res) return Err(res.error());
  if (res->status != 200) {
    return Err(rt::Sprintf("instance metadata: %s answered %d %s", path, res->status, res->reason));
  }
  return res->body;
}

// Makes up to three dependent requests: the session token, the role name, then the credentials
// stored under that role.
Result<Credentials> Instance(const SourceSettings& s) {
  auto token = ImdsToken(s);
  if (!token) return Err(token.error());
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = ImdsGet(s, *token, base);
  if (!roles) return Err(roles.error());
  // Only the first line is used. Without a newline find returns npos and substr takes the whole
  // body.
  std::string role = Trim(roles->substr(0, roles->find('\n')));
  if (role.empty()) return Err("instance metadata: no instance role");
  // The role name comes from a response, so it is encoded to stay a single path segment.
  auto body = ImdsGet(s, *token, base + UriEncode(role, false));
  if (!body) return Err(body.error());
  auto c = ParseContainerCredentials(*body);
  if (c) c->source = "instance metadata";
  return c;
}

}  // namespace

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copies the text, because the pointer from getenv may become invalid when the environment is
    // changed.
    return std::string(v);
  };
}

Profile ParseProfile(std::string_view text, const std::string& profile, bool config_file) {
  std::string want = profile;
  // Config files prefix every section but the default one: profile "ops" is looked up as "profile
  // ops" there, but as "ops" in the credentials file.
  if (config_file && profile != "default") want = "profile " + profile;
  Profile out;
  bool in = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = Trim(text.substr(pos, nl - pos));
    // For a last line without a newline nl equals text.size(), so pos ends up past the end and the
    // loop stops.
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        in = false;
        // A header without its closing bracket also ends the current section, so the keys below it
        // are not credited to the profile before it.
        continue;
      }
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // Collapse the blanks between "profile" and the name.
      if (name.rfind("profile", 0) == 0 && name.size() > 7 && (name[7] == ' ' || name[7] == '\t')) {
        // "[profile   ops]" becomes "profile ops" and then compares equal to the wanted name.
        name = "profile " + Trim(std::string_view(name).substr(7));
      }
      in = name == want;
      continue;
    }
    if (!in) continue;
    // The first '=' splits the line, so a value may contain more of them. Keys are lower-cased,
    // values keep their case.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(Trim(std::string_view(line).substr(0, eq)));
    // The first occurrence of a key wins, also when the section itself appears twice.
    if (!out.count(key)) out[key] = Trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

Profile ReadProfile(const std::string& path, const std::string& profile, bool config_file) {
  auto text = ReadSmallFile(path);
  if (!text) return {};
  return ParseProfile(*text, profile, config_file);
}

bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  if (region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Reports no errors: a source that fails or has no region counts as silent, and the result is
// empty if the last one fails too.
std::string ResolveRegion(const SourceSettings& s) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = Env(s, name); !r.empty()) return r;
  }
  Profile p = ConfigProfile(s);
  if (auto it = p.find("region"); it != p.end() && !it->second.empty()) return it->second;
  // Checked before any request, so a host with metadata disabled does not wait for the connect
  // timeout.
  if (Lower(Env(s, "AWS_EC2_METADATA_DISABLED")) == "true") return "";
  auto token = ImdsToken(s);
  if (!token) return "";
  auto r = ImdsGet(s, *token, "/latest/meta-data/placement/region");
  return r ? Trim(*r) : "";
}

bool AllowedContainerUrl(const Url& url) {
  if (url.scheme == "https") return true;
  const std::string& h = url.host;
  // IPv6 hosts are compared without the brackets they have in the URL.
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "169.254.170.2" ||
         h == "169.254.170.23" || h == "fd00:ec2::23";
}

Result<Credentials> ParseContainerCredentials(std::string_view body) {
  // The last argument turns off exceptions; malformed input gives a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("credentials: malformed response");
  auto text = [&](const char* k) -> std::string {
    auto it = j.find(k);
    // A missing key and a value that is not a string both read as empty, so a wrong type cannot
    // throw.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A body without "Code" is accepted; when it is present, anything but "Success" is an error. The
  // reported code is cut to 64 bytes to keep the message short.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Err(rt::Sprintf("credentials: endpoint reports %q", code.substr(0, 64)));
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), ""};
  if (!c.Valid()) return Err("credentials: response without a key pair");
  return c;
}

Result<Credentials> ParseStsCredentials(std::string_view body) {
  // Searches the text instead of parsing XML: the result lies between the first opening tag and
  // the next matching closing tag, at whatever depth. If either tag is missing it is empty.
  auto tag = [&](std::string_view name) -> std::string {
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    size_t b = body.find(open);
    if (b == std::string_view::npos) return "";
    b += open.size();
    size_t e = body.find(close, b);
    if (e == std::string_view::npos) return "";
    return Trim(body.substr(b, e - b));
  };
  Credentials c{tag("AccessKeyId"), tag("SecretAccessKey"), tag("SessionToken"), ""};
  if (!c.Valid()) return Err("web identity: response without credentials");
  return c;
}

// region serves only to choose the token service host; the other sources ignore it.
Result<Credentials> ResolveCredentials(const SourceSettings& s, const std::string& region) {
  // 1. Environment.
  {
    std::string id = Env(s, "AWS_ACCESS_KEY_ID");
    if (id.empty()) id = Env(s, "AWS_ACCESS_KEY");
    std::string secret = Env(s, "AWS_SECRET_ACCESS_KEY");
    if (secret.empty()) secret = Env(s, "AWS_SECRET_KEY");
    // Half a pair is not an error; the chain moves on to the files.
    if (!id.empty() && !secret.empty()) {
      return Credentials{id, secret, Env(s, "AWS_SESSION_TOKEN"), "environment"};
    }
  }
  // 2. Shared files: the credentials file first, then the config file's profile.
  {
    std::string cred_path = HomePath(s, "AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials");
    std::string profile = ProfileName(s);
    Profile creds = cred_path.empty() ? Profile{} : ReadProfile(cred_path, profile, false);
    Profile conf = ConfigProfile(s);
    // Both halves of a pair must come from the same file; an id from one is not joined with a
    // secret from the other.
    for (const Profile* p : {&creds, &conf}) {
      auto get = [&](const char* k) {
        auto it = p->find(k);
        return it == p->end() ? std::string() : it->second;
      };
      if (!get("aws_access_key_id").empty() && !get("aws_secret_access_key").empty()) {
        return Credentials{get("aws_access_key_id"), get("aws_secret_access_key"),
                           get("aws_session_token"), "shared profile " + profile};
      }
    }
    // The role keys are looked up in the config file's profile alone, after both files failed to
    // give a key pair. If both are present, the exchange decides the result and later sources are
    // not tried.
    auto it_role = conf.find("role_arn");
    auto it_file = conf.find("web_identity_token_file");
    if (it_role != conf.end() && it_file != conf.end()) {
      auto it_sess = conf.find("role_session_name");
      return WebIdentity(s, region, it_file->second, it_role->second,
                         it_sess == conf.end() ? "" : it_sess->second);
    }
  }
  // 3. Web identity from the environment.
  if (std::string file = Env(s, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    std::string role = Env(s, "AWS_ROLE_ARN");
    if (role.empty()) return Err("web identity: AWS_ROLE_ARN is not set");
    return WebIdentity(s, region, file, role, Env(s, "AWS_ROLE_SESSION_NAME"));
  }
  // 4. Container endpoint.
  if (!Env(s, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !Env(s, "AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    return Container(s);
  }
  // 5. Instance metadata.
  std::string why = "instance metadata disabled";
  if (Lower(Env(s, "AWS_EC2_METADATA_DISABLED")) != "true") {
    auto c = Instance(s);
    if (c) return c;
    // This is the last source, so its error is placed inside the general message instead of being
    // returned alone.
    why = c.error().Text();
  }
  return Err(
      "no credentials found in the environment, shared files, web identity, container or "
      "instance metadata (" +
      why + ")");
}

}  // namespace zr::config::paramstore
