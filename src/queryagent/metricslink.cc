/*
 * Turns query samples into gob records and back, and moves data both ways over the socket link.
 * ConnectToMetrics collects the link functions, hands them to ConnectAgents and blocks until the
 * link has ended. On a connection, forwardSamples takes samples from the queue, maps them with
 * ToValue and encodes them, while collectServerVars decodes incoming records into the metric state
 * queue. The record description, ToValue and QuerySampleFrom agree on fields by position alone, so
 * a change to one needs the same change in the other two.
 */
#include "queryagent/metricslink.h"

#include <filesystem>

#include "checkin/checkin.h"
#include "log/log.h"
#include "rt/text.h"

namespace zr::queryagent {

namespace gob = common::gob;
namespace link = common::link;

namespace {

// Default member initializers run in declaration order and sample uses rule and explain, so both
// must stay declared above it. Positions matter to the converters below: Query is 0, Plan 12,
// ExplainError 14, TextEmptyReason 17.
struct SampleTypes {
  gob::TypeRef rule =
      gob::StructOf("RuleResult", {{"Id", gob::String()}, {"Message", gob::String()}});
  gob::TypeRef explain =
      gob::StructOf("ExplainError",
                    {{"Code", gob::Int()}, {"CodeStr", gob::String()}, {"Message", gob::String()}});
  gob::TypeRef sample = gob::StructOf(
      "QuerySample", {{"Query", gob::Uint()},
                      {"Database", gob::String()},
                      {"User", gob::String()},
                      {"Origin", gob::String()},
                      {"ApplicationName", gob::String()},
                      {"Host", gob::Uint()},
                      {"Ts", gob::Uint()},
                      {"Latency", gob::Float()},
                      {"Text", gob::Bytes()},
                      {"Truncated", gob::Bool()},
                      {"SampleError", gob::String()},
                      {"SampleWarnings", gob::Uint()},
                      {"Plan", gob::Interface()},
                      {"FailedRules", gob::SliceOf(rule, "[]*RuleResult")},
                      {"ExplainError", explain},
                      {"ConnectionId", gob::String()},
                      {"Internal", gob::MapOf(gob::String(), gob::Bytes(), "map[string][]uint8")},
                      {"TextEmptyReason", gob::String()}});
};

const SampleTypes& Types() {
  // Initialized once, on first use, even with several threads calling. The object is never
  // deleted, so the descriptions stay valid for threads still running while the process exits.
  static const SampleTypes* t = new SampleTypes();
  return *t;
}

}  // namespace

gob::TypeRef QuerySampleRecord() { return Types().sample; }

gob::Value ToValue(const api_client::QuerySample& s) {
  // Without a plan the Value stays empty and QuerySampleFrom leaves plan unset. A present plan is
  // wrapped in Any because the field is an interface and must carry its concrete type.
  gob::Value plan;
  if (s.plan) plan = gob::Any{"string", gob::String(), std::make_shared<gob::Value>(*s.plan)};
  gob::List rules;
  for (const auto& r : s.failed_rules) {
    // Null pointers are skipped, so the list can be shorter than failed_rules: {r1, null, r2}
    // gives two items.
    if (r) rules.items.push_back(gob::Record{{r->id, r->message}});
  }
  gob::Value explain;
  if (s.explain_error) {
    explain =
        gob::Record{{s.explain_error->code, s.explain_error->code_str, s.explain_error->message}};
  }
  gob::Value internal;
  if (!s.internal.empty()) {
    gob::Map m;
    for (const auto& [k, v] : s.internal) m.entries.emplace_back(k, v);
    internal = std::move(m);
  }
  return gob::Record{{s.query, s.database, s.user, s.origin, s.application_name, s.host,
                      uint64_t(s.ts), s.latency, s.text, s.truncated, s.sample_error,
                      uint64_t(s.sample_warnings), std::move(plan), std::move(rules),
                      std::move(explain), s.connection_id, std::move(internal),
                      s.text_empty_reason}};
}

api_client::QuerySample QuerySampleFrom(const gob::Value& v) {
  api_client::QuerySample s;
  s.query = v.FieldAt(0).AsUint();
  s.database = v.FieldAt(1).AsString();
  s.user = v.FieldAt(2).AsString();
  s.origin = v.FieldAt(3).AsString();
  s.application_name = v.FieldAt(4).AsString();
  s.host = v.FieldAt(5).AsUint();
  // ToValue widened this from 32 bits, so narrowing loses nothing for a value that it made.
  s.ts = uint32_t(v.FieldAt(6).AsUint());
  s.latency = v.FieldAt(7).AsFloat();
  s.text = v.FieldAt(8).AsString();
  s.truncated = v.FieldAt(9).AsBool();
  s.sample_error = v.FieldAt(10).AsString();
  s.sample_warnings = uint32_t(v.FieldAt(11).AsUint());
  if (auto* a = std::get_if<gob::Any>(&v.FieldAt(12).v); a && a->value) {
    s.plan = a->value->AsString();
  }
  for (const auto& r : v.FieldAt(13).Items()) {
    s.failed_rules.push_back(std::make_shared<api_client::RuleResult>(
        api_client::RuleResult{r.FieldAt(0).AsString(), r.FieldAt(1).AsString()}));
  }
  if (!v.FieldAt(14).Absent()) {
    const auto& e = v.FieldAt(14);
    s.explain_error = std::make_shared<api_client::ExplainError>(api_client::ExplainError{
        e.FieldAt(0).AsInt(), e.FieldAt(1).AsString(), e.FieldAt(2).AsString()});
  }
  s.connection_id = v.FieldAt(15).AsString();
  if (auto* m = std::get_if<gob::Map>(&v.FieldAt(16).v)) {
    for (const auto& [k, e] : m->entries) s.internal[k.AsString()] = e.AsString();
  }
  s.text_empty_reason = v.FieldAt(17).AsString();
  return s;
}

std::string MetricsSocketPath(const std::string& run_dir, const std::string& metrics_agent_name,
                              uint64_t host_id) {
  std::filesystem::path p(run_dir);
  // The agent name must not begin with a slash: appending an absolute path with /= would discard
  // run_dir.
  p /= rt::Sprintf("%s_%d", metrics_agent_name, host_id);
  p /= "ipc";
  return p.lexically_normal().string();
}

link::CommFuncExitcode collectServerVars(const std::shared_ptr<link::Conn>& conn,
                                         link::MulticloseChan& restart,
                                         MetricStateQueue* metricState) {
  auto st = checkin::StartWithTimeout("collectServerVars", std::chrono::nanoseconds(0));
  checkin::ExitGuard guard(st);
  st->Warn("");
  // One decoder serves the whole connection, since type descriptions arrive once per stream and
  // later records rely on them.
  gob::Decoder dec([&conn](char* p, size_t n) { return conn->Read(p, n); });
  for (;;) {
    auto v = dec.Decode(link::MetricAgentDataRecord());
    auto d = v ? link::MetricAgentDataFrom(*v) : Result<link::MetricAgentData>(Err(v.error()));
    // A failed read and a record that does not convert both end here. Returning 0 gives up this
    // connection only, and the link dials again.
    if (!d) {
      st->Error("");
      log::Warnln("error reading server vars:", d.error().Text());
      return 0;
    }
    // A type 0 record is dropped but still sets the status to OK below. The result of Send is
    // ignored, so a closed queue does not stop the reading.
    if (d->Type != 0 && metricState) (void)metricState->Send(*d);
    st->Ok();
  }
}

link::CommFuncExitcode forwardSamples(const std::shared_ptr<link::Conn>& conn,
                                      link::MulticloseChan& restart, SampleQueue& samples) {
  auto st = checkin::StartWithTimeout("forwardSamples", std::chrono::nanoseconds(0));
  checkin::ExitGuard guard(st);
  st->Warn("");
  gob::Encoder enc([&conn](std::string_view b) { return conn->Write(b); });
  for (;;) {
    bool b;
    api_client::QuerySample s;
    // Restart is listed first so that it wins when both are ready; the waiting sample then stays
    // queued for the next connection.
    auto r = rt::Select({rt::RecvCase(restart.Ch(), b), rt::RecvCase(samples, s)});
    if (r.index == 0) return 0;
    if (!r.ok) return 2;  // the samples queue closed: the link ends
    if (auto w = enc.Encode(QuerySampleRecord(), ToValue(s)); !w) {
      st->Error("");
      log::Warnln("error encoding sample:", w.error().Text());
      return 0;
    }
    st->Ok();
  }
}

void ConnectToMetrics(std::shared_ptr<SampleQueue> samples,
                      std::shared_ptr<rt::Channel<bool>> quitSendSamples, const std::string& runDir,
                      uint64_t hostId, std::shared_ptr<MetricStateQueue> metricState,
                      LinkExitRequest& exitRequest, const MetricsLinkEnv& env) {
  std::vector<link::CommFunc> funcs;
  funcs.push_back([metricState](const std::shared_ptr<link::Conn>& c, link::MulticloseChan& r) {
    // The lambda's own copy of the shared pointer keeps the queue alive while the link can still
    // call it; get() yields null when there is no queue.
    return collectServerVars(c, r, metricState.get());
  });
  if (samples) {
    funcs.push_back([samples](const std::shared_ptr<link::Conn>& c, link::MulticloseChan& r) {
      return forwardSamples(c, r, *samples);
    });
  }
  auto l = link::ConnectAgents(MetricsSocketPath(runDir, env.metrics_agent_name, hostId),
                               "connectToMetrics", true, env.runner, std::move(funcs), env.link);
  // Stored only after ConnectAgents has returned, so Get() can still give null when a connection
  // is already up.
  exitRequest.Set(l.exitRequest);
  // Blocks until exitCompleted yields nothing more, so the completion value is sent only after the
  // link is done.
  while (l.exitCompleted->Recv()) {
  }
  (void)quitSendSamples->Send(true);
}

}  // namespace zr::queryagent
