// The service API client: the agent's only road to the monitoring service's HTTPS JSON API.
// One Client per API token; every operation is one gzip-compressed JSON request through the
// process-wide transport of xnet, with a bearer token, a 60 s limit, no redirects, no retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace zr::api_client {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
// Built-in endpoint; start-up replaces it with the api-uri option before the first request.
inline constexpr std::string_view kDefaultBaseURI = "https://api.brindlemoor.com/api";

// The base URI every request path is appended to ("<base>/v2<path>").
void SetBaseURI(std::string uri);
std::string BaseURI();

// ---- Request body records. JSON member order is the field order below. ----

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;
};

struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::vector<AgentTaskStatus> tasks;
};

struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string StateExtra;                         // JSON "extra"
  std::map<std::string, std::string> attributes;  // omitted when empty
  uint32_t ts = 0;
};

struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // omitted when empty
  bool sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // omitted when empty
  std::string group;     // "system" when empty (set by Create)
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // written as a decimal string
  std::string message;
  std::string meta;
  std::string action;     // omitted when empty
  uint32_t alert = 0;     // omitted when 0
  bool internal = false;  // omitted when false
  bool resolved = false;  // omitted when false
};

struct Query {
  uint64_t id = 0;  // written as a decimal string
  uint32_t created = 0;
  std::string type;
  std::string digest;
  // null when the record has no tag map
  std::optional<std::map<std::string, std::vector<std::string>>> tags;
};

// One rule a sample failed; never filled in by this agent.
struct RuleResult {
  std::string id;
  std::string message;  // omitted when empty
};

// Why a plan could not be had; never filled in by this agent.
struct ExplainError {
  int64_t code = 0;
  std::string code_str;
  std::string message;
};

// One full-text query sample. It travels only to the sibling metrics agent, whose link names its
// fields Query, Database, User, Origin, ApplicationName, Host, Ts, Latency, Text, Truncated,
// SampleError, SampleWarnings, Plan, FailedRules, ExplainError, ConnectionId, Internal and
// TextEmptyReason; the agent never sends it to the service.
struct QuerySample {
  uint64_t query = 0;  // the query identifier
  std::string database;
  std::string user;
  std::string origin;
  std::string application_name;
  uint64_t host = 0;
  uint32_t ts = 0;        // Unix seconds
  double latency = 0;     // seconds
  std::string text;       // bytes, possibly cut at a byte boundary
  bool truncated = false;
  std::string sample_error;
  uint32_t sample_warnings = 0;
  std::optional<std::string> plan;  // absent unless the event offers a non-empty plan
  std::vector<std::shared_ptr<RuleResult>> failed_rules;
  std::shared_ptr<ExplainError> explain_error;
  std::string connection_id;
  std::map<std::string, std::string> internal;  // text -> bytes
  std::string text_empty_reason;
};

using Json = nlohmann::ordered_json;

Json ToJson(const AgentTaskStatus& v);
Json ToJson(const AgentStatus& v);
Json ToJson(const AgentFeature& v);
Json ToJson(const ConfigElem& v);
Json ToJson(const ConfigData& v);
Json ToJson(const Event& v);
Json ToJson(const Query& v);
Json ToJson(const std::vector<AgentFeature>& v);
Json ToJson(const std::vector<Query>& v);

// The wire form of a JSON value: no trailing newline, '<' '>' '&' escaped as \u003c \u003e
// \u0026, invalid UTF-8 replaced by U+FFFD (digests and tags come from captured traffic).
std::string EncodeJson(const Json& v);

// ---- Responses ----

// The HTTP answer of one request. The body is always consumed by the client.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // e.g. "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
};

// What every operation gives back: the response when one arrived, and the error when the
// operation failed. Both can be present (a 404 returns its response with the error).
struct ApiResult {
  std::optional<ApiResponse> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  int StatusCode() const { return response ? response->status_code : 0; }
};

// Receives the warning about unexpected response bodies (already formatted).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& message) = 0;
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  [[nodiscard]] ApiResult CheckIn(uint64_t host_id, std::string_view agent,
                                  const AgentStatus& status);
  [[nodiscard]] ApiResult PublishFeatures(uint64_t host_id, std::string_view agent,
                                          const std::vector<AgentFeature>& features);
  // Fills *config (cleared first) with the service's option-name-to-text map.
  [[nodiscard]] ApiResult GetConfig(uint64_t host_id, std::string_view agent,
                                    std::map<std::string, std::string>* config);
  // Sends the configuration with every sensitive or "secret-" value masked.
  [[nodiscard]] ApiResult ReportConfig(uint64_t host_id, std::string_view agent,
                                       const ConfigData& data);
  [[nodiscard]] ApiResult SendProfile(uint64_t host_id, std::string_view agent,
                                      std::string_view profile_name, std::string_view profile);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // Sets event.group to "system" when it is empty, then sends it.
  [[nodiscard]] ApiResult Create(Event& event);

 private:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client_(c) {}
  [[nodiscard]] ApiResult BulkCreate(const std::vector<Query>& queries);

 private:
  Client* client_;
};

// Service handles whose operations this agent never uses.
class ServiceHandle {
 public:
  explicit ServiceHandle(Client* c) : client_(c) {}

 private:
  [[maybe_unused]] Client* client_;
};
using AssertsService = ServiceHandle;
using HostsService = ServiceHandle;
using MetricsService = ServiceHandle;
using PingService = ServiceHandle;
using InstallTokensService = ServiceHandle;

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_path;
};

using QueryMap = std::map<std::string, std::string>;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fixed request headers: Accept, Cache-Control, Pragma, Authorization, User-Agent.
  const std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

  void SetReadOnly(bool on);
  void SetCompressionLevel(int level);
  void SetLog(std::shared_ptr<Logger> log);
  // The overall limit of one request (60 s); tests shorten it.
  void SetTimeout(std::chrono::milliseconds limit);

  // One request: body encoded as JSON, gzip-compressed, sent to BaseURI()/v2<path><query>.
  // When dest is given and the answer has a body, it is decoded into *dest.
  [[nodiscard]] ApiResult MakeRequest(std::string_view method, std::string_view path,
                                      const QueryMap& query, const Json& body,
                                      nlohmann::json* dest);

  Stats GetStats() const;

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);
  explicit Client(std::string token);

  const std::string token_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::chrono::milliseconds timeout_{60000};
  std::shared_ptr<Logger> log_;

  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_;
  uint64_t request_count_ = 0;
};

// Makes a client for the token and adds it to the package list read by GetStats.
std::shared_ptr<Client> NewClient(std::string token);

// Statistics summed over every client NewClient made.
Stats GetStats();

// "" for an empty map, else "?" and the URL-encoded pairs in key order.
std::string buildQueryString(const QueryMap& query);

}  // namespace zr::api_client
