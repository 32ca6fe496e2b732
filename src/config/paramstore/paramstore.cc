/*
 * Reads options from the parameter store by signed POST requests. Client::New checks the given
 * settings without sending anything; the first page request then fills in region, endpoint and
 * credentials through Prepare and keeps them in the client for later pages. ReadParameterStore
 * walks the prefixes and their pages and merges the results into one map. MakeFactory wraps both
 * steps for the option parser.
 */
#include "config/paramstore/paramstore.h"

#include <nlohmann/json.hpp>

#include "rt/text.h"

namespace zr::config::paramstore {
namespace {

// An unset variable and an empty one look the same to callers, so both fall through to the next
// source.
std::string EnvOf(const Settings& s, const std::string& name) {
  Getenv get = s.sources.getenv ? s.sources.getenv : ProcessEnv();
  auto v = get(name);
  return v ? *v : std::string();
}

// The service's error type ("...#AccessDeniedException" -> "AccessDeniedException") and message,
// cut short: the body is untrusted.
std::string ServiceError(const HttpResponse& res) {
  std::string out = rt::Sprintf("GetParametersByPath: %d %s", res.status, res.reason);
  // With exceptions turned off, a body that isn't JSON comes back as discarded, and the status
  // line alone makes up the error.
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto text = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = text("__type");
  // In "com.amazonaws.ssm#AccessDeniedException" the '#' is at 17, so the type starts at 18. A
  // type without '#' is kept whole.
  if (size_t hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  std::string msg = text("message");
  // The message is accepted under either spelling of its key.
  if (msg.empty()) msg = text("Message");
  if (!type.empty()) out += ": " + rt::Quote(type.substr(0, 100));
  if (!msg.empty()) out += ": " + rt::Quote(msg.substr(0, 200));
  return out;
}

}  // namespace

// The endpoint is taken from the settings, then the service's own variable, then the general one.
// If all are empty it stays empty until Prepare knows the region.
Result<std::unique_ptr<Client>> Client::New(Settings settings) {
  std::string endpoint = settings.endpoint;
  if (endpoint.empty()) endpoint = EnvOf(settings, "AWS_ENDPOINT_URL_SSM");
  if (endpoint.empty()) endpoint = EnvOf(settings, "AWS_ENDPOINT_URL");
  if (!endpoint.empty() && !ParseUrl(endpoint)) return Err("Failed to create ssm client");
  if (!settings.region.empty() && !ValidRegion(settings.region)) {
    return Err("Failed to create ssm client");
  }
  // The constructor is private, so std::make_unique can't be used. The settings are moved only
  // here, after their last use above.
  std::unique_ptr<Client> c(new Client(std::move(settings)));
  c->endpoint_ = endpoint;
  return c;
}

// Runs before each request, but fills in only what is still empty. The region comes first because
// the default endpoint and the credential lookup both need it.
Status Client::Prepare() {
  if (s_.region.empty()) {
    s_.region = ResolveRegion(s_.sources);
    if (s_.region.empty()) {
      return Err(
          "GetParametersByPath: no region: set AWS_REGION or a region in the shared "
          "config file");
    }
  }
  // New saw only a region given in the settings; one found by lookup is checked here, before it
  // becomes part of a host name.
  if (!ValidRegion(s_.region)) {
    return Err(rt::Sprintf("GetParametersByPath: invalid region %q", s_.region.substr(0, 64)));
  }
  if (endpoint_.empty()) endpoint_ = "https://ssm." + s_.region + ".amazonaws.com";
  if (!s_.credentials) {
    auto c = ResolveCredentials(s_.sources, s_.region);
    if (!c) return Err("GetParametersByPath: " + c.error().Text());
    s_.credentials = *c;
  }
  return Ok();
}

Result<Page> Client::GetParametersByPath(const std::string& path, const std::string& next_token) {
  if (auto st = Prepare(); !st) return Err(st.error());
  auto url = ParseUrl(endpoint_);
  if (!url) return Err("GetParametersByPath: " + url.error().Text());

  // The ordered type keeps the keys as inserted, so the body's bytes are predictable: Path,
  // WithDecryption, then NextToken.
  nlohmann::ordered_json body = {{"Path", path}, {"WithDecryption", true}};
  if (!next_token.empty()) body["NextToken"] = next_token;

  const Credentials& creds = *s_.credentials;
  const rt::Clock& clock = s_.clock ? *s_.clock : rt::RealClock();
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  // Invalid UTF-8 in the path is replaced, where the default handler would throw. The signature
  // below covers this same string.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.connect_timeout = s_.sources.connect_timeout;
  req.total_timeout = s_.sources.total_timeout;
  req.env_proxy = true;
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
                 {"X-Amz-Date", AmzDate(clock.Now())}};
  if (!creds.session_token.empty())
    req.headers.emplace_back("X-Amz-Security-Token", creds.session_token);

  SignInput in;
  in.method = req.method;
  in.path = url->path;
  in.query = url->query;
  in.headers = req.headers;
  // Host is signed but left out of req.headers, because the sending side adds it from the same
  // URL.
  in.headers.emplace_back("Host", url->HostHeader());
  in.body = req.body;
  in.region = s_.region;
  in.service = "ssm";
  in.when = clock.Now();
  // Added last, since the signature is computed over the other headers. A header added to
  // req.headers after the copy into `in` would go out unsigned.
  req.headers.emplace_back("Authorization", Sign(in, creds).authorization);

  auto res = Do(req);
  if (!res) return Err("GetParametersByPath: " + res.error().Text());
  if (res->status != 200) return Err(ServiceError(*res));

  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("GetParametersByPath: malformed response");
  Page page;
  // A missing or null list counts as an empty page; any other type that isn't an array is an
  // error.
  if (auto it = j.find("Parameters"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Err("GetParametersByPath: malformed response");
    for (const auto& p : *it) {
      // find on a value that isn't an object returns end() and doesn't throw, so it may come
      // before the is_object check. One bad entry fails the whole page.
      auto n = p.find("Name");
      auto v = p.find("Value");
      if (!p.is_object() || n == p.end() || !n->is_string() || v == p.end() || !v->is_string()) {
        return Err("GetParametersByPath: malformed response");
      }
      page.parameters.push_back({n->get<std::string>(), v->get<std::string>()});
    }
  }
  if (auto it = j.find("NextToken"); it != j.end() && it->is_string()) {
    page.next_token = it->get<std::string>();
  }
  return page;
}

Result<std::map<std::string, std::string>> ReadParameterStore(Client& client,
                                                              std::string_view prefixes) {
  std::map<std::string, std::string> out;
  if (prefixes.empty()) return out;
  size_t pos = 0;
  // The `<=` gives the text after a trailing comma its own turn. For "/x,/y/" pos goes 0, 3, 7 and
  // the loop ends, as 7 is past the size 6.
  while (pos <= prefixes.size()) {
    size_t comma = prefixes.find(',', pos);
    if (comma == std::string_view::npos) comma = prefixes.size();
    std::string prefix(prefixes.substr(pos, comma - pos));
    pos = comma + 1;
    // "/x" becomes "/x/", so that cutting off the prefix leaves a bare option name. An empty item
    // becomes "/".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    for (int pages = 0;; pages++) {
      // Checked before the request, so exactly kMaxPages pages may be read for a prefix.
      if (pages == kMaxPages) {
        return Err(
            rt::Sprintf("GetParametersByPath: more than %d pages under %q", kMaxPages, prefix));
      }
      auto page = client.GetParametersByPath(prefix, token);
      if (!page) return Err(page.error());
      for (auto& p : page->parameters) {
        // Goes by length alone: under "/x/", the names "/x/" and "/x" are both skipped.
        if (p.name.size() <= prefix.size()) continue;
        // "/x/max-conn" becomes "max-conn", while a longer name outside the prefix is kept whole.
        std::string name =
            p.name.compare(0, prefix.size(), prefix) == 0 ? p.name.substr(prefix.size()) : p.name;
        // emplace leaves an existing entry alone, which is what makes earlier pages and prefixes
        // win.
        out.emplace(std::move(name), std::move(p.value));
      }
      // A repeated token would fetch the same page again, so it ends the prefix like an empty one.
      if (page->next_token.empty() || page->next_token == token) break;
      token = page->next_token;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadParameterStore(std::string_view prefixes,
                                                              const Settings& settings) {
  // Returns before a client is made, so unusable settings do no harm when no prefix is set.
  if (prefixes.empty()) return std::map<std::string, std::string>{};
  auto client = Client::New(settings);
  if (!client) return Err(client.error());
  return ReadParameterStore(**client, prefixes);
}

std::function<Result<Reader>()> MakeFactory(Settings settings) {
  return [settings = std::move(settings)]() -> Result<Reader> {
    auto made = Client::New(settings);
    if (!made) return Err(made.error());
    // std::function needs a callable that can be copied, which a captured unique_ptr would
    // prevent. Copies of the reader share one client and what it has looked up.
    std::shared_ptr<Client> client = std::move(*made);
    return Reader(
        [client](const std::string& prefixes) { return ReadParameterStore(*client, prefixes); });
  };
}

}  // namespace zr::config::paramstore
