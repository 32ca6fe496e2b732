/*
 * Turns typed records into ordered JSON and exchanges them with the service over HTTP. The service
 * classes build a path and a body and hand both to Client::MakeRequest, which encodes, compresses,
 * sends, classifies the answer and counts the bytes. Failures come back inside ApiResult, next to
 * the response if one arrived. The base URI and the client list are process-wide, each under its
 * own mutex, and each client guards its counters with another. Client's setters take no lock, so
 * call them before other threads start using the client.
 */
#include "api-client/client.h"

#include <zlib.h>

#include <cmath>
#include <sstream>

#include "rt/text.h"
#include "xnet/net.h"
#include "xnet/url/url.h"

namespace zr::api_client {

namespace {

std::mutex g_base_mu;
std::string g_base_uri(kDefaultBaseURI);

std::mutex g_clients_mu;
// Shared ownership with no removal: a client made by NewClient stays alive, and stays in the
// totals, until the process ends.
std::vector<std::shared_ptr<Client>> g_clients;

// Whole floats are written without a fraction ("0", not "0.0"), as the service's JSON has them.
Json Float(double d) {
  // The 1e18 bound keeps the cast inside int64_t (about 9.2e18), beyond which the conversion is
  // undefined. NaN and infinities fail the first test and stay doubles. So 3.0 becomes 3, while
  // 2.5 is kept.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
    return Json(static_cast<int64_t>(d));
  }
  return Json(d);
}

Result<std::string> Gzip(std::string_view in, int level) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  // Levels run from -1, zlib's default, to 9.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(Sprintf("gzip: invalid compression level: %d", level));
  }
  std::string out;
  // Room for the worst case lets one deflate call with Z_FINISH complete the stream. The bound
  // depends on the stream's settings, so it is asked for after deflateInit2.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  // Freed before rc is examined, so the failure path does not leak the stream's memory.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err("gzip: compression failed");
  out.resize(n);
  return out;
}

// The key under which a request's body bytes are counted: the path's first segment.
std::string StatsKey(std::string_view path) {
  // "/hosts/7/agents/a/config" counts under "hosts" and "/events" under "events". A bare "/" or a
  // path without a leading slash counts under "_".
  std::string key;
  if (path.size() > 1 && path[0] == '/') {
    std::string_view rest = path.substr(1);
    key = std::string(rest.substr(0, rest.find('/')));
  }
  return key.empty() ? "_" : key;
}

// Keeps the first character and lowers the rest, so "POST" reads "Post" in error texts.
std::string MethodTitle(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// Other 3xx codes, such as 304, are left to MakeRequest's general check for codes above 299.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Also true for an empty text, which MakeRequest relies on to treat empty and blank bodies alike.
bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Replaces byte for byte, so the length is kept: a two-byte UTF-8 letter becomes two dots.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return out;
}

std::string JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "value";
  }
}

}  // namespace

void SetBaseURI(std::string uri) {
  std::lock_guard lk(g_base_mu);
  g_base_uri = std::move(uri);
}

// Returns a copy, so the caller's text stays valid when another thread replaces the URI.
std::string BaseURI() {
  std::lock_guard lk(g_base_mu);
  return g_base_uri;
}

// ---- JSON ----

Json ToJson(const AgentTaskStatus& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["status"] = v.status;
  j["event"] = v.event;
  j["ts"] = v.ts;
  return j;
}

Json ToJson(const AgentStatus& v) {
  Json j = Json::object();
  j["pid"] = v.pid;
  j["version"] = v.version;
  j["started"] = v.started;
  j["sha"] = v.sha;
  j["ts"] = v.ts;
  Json tasks = Json::array();
  for (const auto& t : v.tasks) tasks.push_back(ToJson(t));
  j["tasks"] = std::move(tasks);
  return j;
}

Json ToJson(const AgentFeature& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["state"] = v.state;
  j["severity"] = v.severity;
  j["extra"] = v.StateExtra;
  if (!v.attributes.empty()) {
    Json a = Json::object();
    for (const auto& [k, val] : v.attributes) a[k] = val;
    j["attributes"] = std::move(a);
  }
  j["ts"] = v.ts;
  return j;
}

Json ToJson(const ConfigElem& v) {
  Json j = Json::object();
  j["value"] = v.value ? Json(*v.value) : Json(nullptr);
  if (!v.source.empty()) j["source"] = v.source;
  if (v.sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const ConfigData& v) {
  Json elems = Json::object();
  for (const auto& [k, e] : v.Elems) elems[k] = ToJson(e);
  Json j = Json::object();
  j["Elems"] = std::move(elems);
  return j;
}

Json ToJson(const Event& v) {
  Json j = Json::object();
  j["start"] = v.start;
  j["uuid"] = v.uuid;
  j["host"] = v.host;
  j["type"] = v.type;
  if (!v.category.empty()) j["category"] = v.category;
  j["group"] = v.group;
  j["metric"] = v.metric;
  j["duration"] = Float(v.duration);
  j["level"] = v.level;
  j["score"] = Float(v.score);
  // Text keeps all 64 bits for readers that hold numbers as doubles, which are exact only up to
  // 2^53.
  j["digest"] = std::to_string(v.digest);
  j["message"] = v.message;
  j["meta"] = v.meta;
  if (!v.action.empty()) j["action"] = v.action;
  if (v.alert != 0) j["alert"] = v.alert;
  if (v.internal) j["internal"] = true;
  if (v.resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& v) {
  Json j = Json::object();
  j["id"] = std::to_string(v.id);
  j["created"] = v.created;
  j["type"] = v.type;
  j["digest"] = v.digest;
  // An empty tag map is written as {}, which keeps it distinct from an absent one.
  if (v.tags) {
    Json t = Json::object();
    for (const auto& [k, list] : *v.tags) t[k] = list;
    j["tags"] = std::move(t);
  } else {
    j["tags"] = nullptr;
  }
  return j;
}

Json ToJson(const std::vector<AgentFeature>& v) {
  Json j = Json::array();
  for (const auto& f : v) j.push_back(ToJson(f));
  return j;
}

Json ToJson(const std::vector<Query>& v) {
  Json j = Json::array();
  for (const auto& q : v) j.push_back(ToJson(q));
  return j;
}

std::string EncodeJson(const Json& v) {
  // The library's default handler throws on invalid UTF-8; replacing the bad bytes lets the
  // request go out.
  std::string raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // '<', '>' and '&' occur only inside strings in JSON text, so escaping them everywhere is safe.
  std::string out;
  // A starting size only: each escaped character grows from one byte to six.
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string buildQueryString(const QueryMap& query) {
  if (query.empty()) return "";
  std::string out = "?";
  bool first = true;
  // The map iterates in key order, so b=2 and a=1 give "?a=1&b=2" whatever the insertion order.
  for (const auto& [k, v] : query) {
    if (!first) out += "&";
    first = false;
    out += xnet::url::QueryEscape(k) + "=" + xnet::url::QueryEscape(v);
  }
  return out;
}

// ---- Client ----

namespace {

std::map<std::string, std::string> FixedHeaders(const std::string& token) {
  return {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", "brindlemoor-cpp-api-client/" + std::string(kClientVersion)},
  };
}

}  // namespace

// Members are initialized in declaration order, and Headers is declared before token_, so
// FixedHeaders reads the token before it is moved away. Moving token_ above Headers in the class
// would send an empty bearer token.
Client::Client(std::string token) : Headers(FixedHeaders(token)), token_(std::move(token)) {}

// The constructor is private and this function is its friend, so plain new is used;
// std::make_shared could not reach it. The service members keep a raw pointer to their client and
// must not outlive it.
std::shared_ptr<Client> NewClient(std::string token) {
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard lk(g_clients_mu);
  g_clients.push_back(c);
  return c;
}

void Client::SetReadOnly(bool on) { read_only_ = on; }
// The level is not checked here; one that zlib rejects fails each later request with Gzip's error.
void Client::SetCompressionLevel(int level) { compression_level_ = level; }
void Client::SetLog(std::shared_ptr<Logger> log) { log_ = std::move(log); }
void Client::SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

ApiResult Client::MakeRequest(std::string_view method, std::string_view path, const QueryMap& query,
                              const Json& body, nlohmann::json* dest) {
  ApiResult out;
  // In read-only mode a writing call reports success without sending or counting anything, and
  // dest stays untouched. The method comparison is case-sensitive.
  if (read_only_ && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  std::string payload = EncodeJson(body);
  if (gzip_enabled_) {
    auto z = Gzip(payload, compression_level_);
    if (!z) {
      out.error = z.error();
      return out;
    }
    payload = std::move(*z);
  }
  // Taken after compression and before the payload is moved into the request, so both the
  // statistics and the error text give the size on the wire.
  const size_t body_bytes = payload.size();

  std::string full = Sprintf("%s/%s%s%s", BaseURI(), kApiVersion, path, buildQueryString(query));
  auto u = xnet::url::Parse(full);
  if (!u) {
    out.error = u.error();
    return out;
  }
  if (u->scheme != "http" && u->scheme != "https") {
    out.error = Error(
        Sprintf("%s %q: unsupported protocol scheme %q", MethodTitle(method), full, u->scheme));
    return out;
  }

  xnet::HttpRequest req;
  req.method = std::string(method);
  req.url = *u;
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (gzip_enabled_) req.headers.emplace_back("Content-Encoding", "gzip");
  req.body = std::move(payload);

  // One fixed end point on the steady clock, so changes to the wall clock do not stretch or
  // shorten the limit. From here on the request is counted even if no answer arrives; the earlier
  // returns leave the counters alone.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto res = xnet::DefaultTransport()->RoundTrip(req, deadline);

  // Set once the body has been examined for dest; it silences the unexpected-payload warning
  // below.
  bool consumed = false;
  if (!res) {
    out.error =
        res.error().Wrap(Sprintf("%s %q: %s", MethodTitle(method), full, res.error().Text()));
  } else {
    ApiResponse r;
    r.status_code = res->status_code;
    r.status = res->status;
    r.headers = res->headers;
    out.response = std::move(r);
    std::string location = res->Get("Location");
    // A redirect status without a Location header falls through to the next check and is reported
    // as an ordinary HTTP error.
    if (IsRedirect(res->status_code) && !location.empty()) {
      out.error = Error(Sprintf("%s %q: api-client does not follow HTTP redirects",
                                MethodTitle(method), location));
    } else if (res->status_code > 299) {
      out.error =
          Error(Sprintf("HTTP Status Code: %s [sending %d bytes]", res->status, body_bytes));
    }
    // An unknown length counts as a possible body; only a declared length of zero rules one out.
    bool has_length = !(res->content_length && *res->content_length == 0);
    if (dest != nullptr && has_length && method != "HEAD") {
      consumed = true;
      // A blank body is an error only if the answer declared a positive length. Otherwise *dest
      // keeps its old value and the call can still succeed.
      if (AllSpace(res->body)) {
        bool declared_positive = res->content_length && *res->content_length > 0;
        if (declared_positive && !out.error) out.error = Error("EOF", ErrorKind::kEndOfInput);
      } else {
        // Error answers are decoded too, but a parse failure never replaces an earlier error, so a
        // 502 with an HTML page still reports its status. Stream extraction stops after the first
        // JSON value and ignores what follows it.
        std::istringstream is(res->body);
        try {
          is >> *dest;
        } catch (const nlohmann::json::exception& e) {
          if (!out.error) out.error = Error(e.what());
        }
      }
    }
  }

  {
    std::lock_guard lk(stats_mu_);
    ++request_count_;
    if (body_bytes != 0) bytes_sent_[StatsKey(path)] += body_bytes;
  }

  // Reached when a successful answer has a body nobody asked for. The log shows the full size but
  // at most the first 50 bytes, and the call comes after the statistics lock is released.
  if (res && !out.error && !consumed && log_ && !res->body.empty()) {
    std::string_view head = std::string_view(res->body).substr(0, 50);
    log_->Warnf(Sprintf("%s %s unexpected payload[%d] %q", method, path, res->body.size(),
                        Printable(head)));
  }
  return out;
}

// One lock covers the whole copy, so the byte total equals the sum of the per-path map: 100 under
// "hosts" and 40 under "events" give 140.
Stats Client::GetStats() const {
  std::lock_guard lk(stats_mu_);
  Stats s;
  s.requests = request_count_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  s.bytes_by_path = bytes_sent_;
  return s;
}

// Takes the list lock first and each client's lock inside it. No code here nests them the other
// way round, which would risk a deadlock. Clients are read one after another, so the sum is not a
// single instant.
Stats GetStats() {
  std::lock_guard lk(g_clients_mu);
  Stats total;
  for (const auto& c : g_clients) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_path) total.bytes_by_path[k] += v;
  }
  return total;
}

// ---- Services ----

ApiResult AgentsService::CheckIn(uint64_t host_id, std::string_view agent,
                                 const AgentStatus& status) {
  // No dest is passed, so a body in a successful answer is logged as unexpected, not decoded.
  return client_->MakeRequest("POST", Sprintf("/hosts/%d/agents/%s/checkin", host_id, agent), {},
                              ToJson(status), nullptr);
}

ApiResult AgentsService::PublishFeatures(uint64_t host_id, std::string_view agent,
                                         const std::vector<AgentFeature>& features) {
  return client_->MakeRequest("POST", Sprintf("/hosts/%d/agents/%s/features", host_id, agent), {},
                              ToJson(features), nullptr);
}

ApiResult AgentsService::GetConfig(uint64_t host_id, std::string_view agent,
                                   std::map<std::string, std::string>* config) {
  // Cleared before the request, so a failed call cannot leave stale options behind.
  config->clear();
  nlohmann::json dest;
  ApiResult r = client_->MakeRequest("GET", Sprintf("/hosts/%d/agents/%s/config", host_id, agent),
                                     {}, Json::object(), &dest);
  // Still null if nothing was decoded, or if the service sent a literal null; r already tells the
  // two outcomes apart from a failure.
  if (dest.is_null()) return r;
  if (!dest.is_object()) {
    if (!r.error) {
      r.error =
          Error(Sprintf("json: cannot unmarshal %s into a map of option texts", JsonKind(dest)));
    }
    return r;
  }
  // Collected aside and moved out only once every entry is a string, so one bad option leaves
  // *config empty, not half filled. An HTTP error whose body is a map of strings also gets this
  // far, so check the result before using *config.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : dest.items()) {
    if (!v.is_string()) {
      if (!r.error) {
        r.error =
            Error(Sprintf("json: cannot unmarshal %s into the option text of %q", JsonKind(v), k));
      }
      return r;
    }
    m[k] = v.get<std::string>();
  }
  *config = std::move(m);
  return r;
}

ApiResult AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                      const ConfigData& data) {
  // Masking works on a copy, so the caller's data keeps its real values.
  ConfigData masked;
  for (const auto& [name, e] : data.Elems) {
    ConfigElem m = e;
    // rfind with position 0 is a prefix test: "secret-key" matches, "my-secret-key" does not. An
    // absent or empty value is sent unmasked, which still shows that the option is unset.
    bool secret = name.rfind("secret-", 0) == 0 || e.sensitive;
    if (secret && e.value && !e.value->empty()) m.value = "secret";
    masked.Elems[name] = std::move(m);
  }
  nlohmann::json dest;
  ApiResult r = client_->MakeRequest(
      "PUT", Sprintf("/hosts/%d/agents/%s/config/current?version=1", host_id, agent), {},
      ToJson(masked), &dest);
  // The answer is only checked for shape and then dropped. An empty object passes, while a single
  // member that is not a string fails the whole call.
  if (!r.error && !dest.is_null()) {
    bool texts = dest.is_object();
    if (texts) {
      for (const auto& [k, v] : dest.items()) texts = texts && v.is_string();
    }
    if (!texts)
      r.error = Error(Sprintf("json: cannot unmarshal %s into a map of texts", JsonKind(dest)));
  }
  return r;
}

ApiResult AgentsService::SendProfile(uint64_t host_id, std::string_view agent,
                                     std::string_view profile_name, std::string_view profile) {
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  // Rounds up to whole groups of three: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
  enc.reserve((profile.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for profiles shorter than two
  // bytes.
  for (; i + 2 < profile.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu". The uint8_t
    // casts keep bytes above 127 from being sign-extended over their neighbours.
    uint32_t n = (static_cast<uint8_t>(profile[i]) << 16) |
                 (static_cast<uint8_t>(profile[i + 1]) << 8) | static_cast<uint8_t>(profile[i + 2]);
    enc += kB64[n >> 18];
    enc += kB64[(n >> 12) & 63];
    enc += kB64[(n >> 6) & 63];
    enc += kB64[n & 63];
  }
  // One or two bytes remain; the missing bits are zero and "=" pads the group, so "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i < profile.size()) {
    uint32_t n = static_cast<uint8_t>(profile[i]) << 16;
    if (i + 1 < profile.size()) n |= static_cast<uint8_t>(profile[i + 1]) << 8;
    enc += kB64[n >> 18];
    enc += kB64[(n >> 12) & 63];
    enc += i + 1 < profile.size() ? kB64[(n >> 6) & 63] : '=';
    enc += '=';
  }
  // The body is a single JSON string. Base64 carries the profile's raw bytes through EncodeJson,
  // which would otherwise replace invalid UTF-8.
  return client_->MakeRequest(
      "POST", Sprintf("/hosts/%d/agents/%s/profiles/%s", host_id, agent, profile_name), {},
      Json(enc), nullptr);
}

ApiResult EventsService::Create(Event& event) {
  if (event.group.empty()) event.group = "system";
  return client_->MakeRequest("POST", "/events", {}, ToJson(event), nullptr);
}

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // An empty list is still sent, as the body [].
  return client_->MakeRequest("PUT", "/queries", {}, ToJson(queries), nullptr);
}

}  // namespace zr::api_client
