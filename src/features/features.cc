/*
 * Keeps the reported state of named features and publishes the full list when something differs
 * from what was last delivered. Handles from Register write into entries shared with the registry,
 * under its mutex, and raise changed_ when a state, severity or attribute moves. A Loop driven by
 * ticks lowers that flag, copies the entries under the lock, compares them with the last delivered
 * list and sends after releasing the lock. A failed send raises the flag again, so the next due
 * tick retries.
 */
#include "features/features.h"

#include "core/ts/ts.h"
#include "log/log.h"
#include "rt/panic.h"
#include "rt/text.h"

namespace zr::features {

std::string_view StateText(ServiceState s) {
  static constexpr std::string_view kTexts[] = {
      "?",  "Uninitialized", "Unsupported",      "Disabled", "Initializing", "Cancelled",
      "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  // The states start at 1, so slot 0 of the table is a filler and the bounds check keeps a stray
  // number from reading past the end.
  return s >= 1 && s <= 9 ? kTexts[s] : "?";
}

std::string_view SeverityText(ServiceStateSeverity s) {
  switch (s) {
    case kInfo:
      return "info";
    case kWarn:
      return "warn";
    case kError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  if (s >= 1 && s <= 6) return kInfo;
  if (s == kSetupRequired || s == kTemporaryFailure) return kWarn;
  if (s == kFailed) return kError;
  return kDefaultSeverity;
}

// Shared between the registry's map and the handle that reports into it. Once registered, its
// changing fields are read and written under Registry::mu_.
struct Registry::Entry {
  std::string name;
  std::string description;
  ServiceState state = kUninitialized;
  ServiceStateSeverity severity = kDefaultSeverity;
  std::string extra;
  ServiceState ok_state = kUninitialized;  // Uninitialized: no replacement
  ServiceStateSeverity ok_severity = kDefaultSeverity;
  std::string ok_extra;
  std::optional<std::map<std::string, std::string>> attributes;
  // Moves when the state or severity changes, while state_last_ts also moves on repeated reports
  // and on attribute changes.
  uint32_t state_starting_ts = 0;
  uint32_t state_last_ts = 0;
  uint32_t total_reports = 0;
};

uint32_t Registry::Now() const { return core::ts::Now(clock_); }

// The handle given to callers. It keeps its entry alive but holds the registry by reference, so
// the registry must outlive it.
class FeatureImpl : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(Registry& r, std::shared_ptr<Registry::Entry> e) : r_(r), e_(std::move(e)) {}

  void MirrorCheckin(const std::shared_ptr<checkin::State>& task) override {
    // The callback owns a reference to this handle, so mirroring goes on even after the caller has
    // dropped its own pointer.
    task->Subscribe(
        [self = shared_from_this()](const std::string& status) { self->Mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       std::string_view extra) override {
    // State 1 is accepted here, unlike in a report, because it switches the replacement off. The
    // override takes effect at the next report of Ok; the current state is left as it is.
    if (state < 1 || state > 9 || severity > 3) rt::Panicf("invalid state");
    std::lock_guard g(r_.mu_);
    e_->ok_state = state;
    e_->ok_severity = severity;
    e_->ok_extra = std::string(extra);
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      rt::Panicf("blank attributes not allowed");
    }
    std::lock_guard g(r_.mu_);
    // With a map present, an absent key compares as the empty value, so setting it to "" stores
    // nothing. Without a map, even an empty value creates one and counts as a change.
    if (e_->attributes) {
      auto it = e_->attributes->find(std::string(key));
      std::string_view current = it == e_->attributes->end() ? "" : std::string_view(it->second);
      if (current == value) return;
    } else {
      e_->attributes.emplace();
    }
    (*e_->attributes)[std::string(key)] = std::string(value);
    e_->state_last_ts = r_.Now();
    r_.changed_ = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, kDefaultSeverity, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    std::lock_guard g(r_.mu_);
    ReportLocked(state, severity, extra);
  }

  void SetStateIf(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    std::lock_guard g(r_.mu_);
    // Test and report share one lock, so no other report can slip in between them.
    if (e_->state == cond) ReportLocked(state, severity, extra);
  }

  void SetStateIfNot(ServiceState cond, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    std::lock_guard g(r_.mu_);
    if (e_->state != cond) ReportLocked(state, severity, extra);
  }

 private:
  // Does the work of the Set calls; the caller must hold r_.mu_. State 1 is refused, so a feature
  // that has reported cannot return to Uninitialized.
  void ReportLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
    if (state < 2 || state > 9 || severity > 3) rt::Panicf("invalid state");
    std::string ex(extra);
    // The replacement comes before the default severity is filled in, so an override to
    // SetupRequired with severity 0 ends as warn, not as the info of Ok.
    if (state == kOk && e_->ok_state != kUninitialized) {
      state = e_->ok_state;
      severity = e_->ok_severity;
      ex = e_->ok_extra;
    }
    if (severity == kDefaultSeverity) severity = DefaultSeverity(state);
    uint32_t now = r_.Now();
    // The extra text is not compared: a repeat of the same state and severity with other text
    // keeps the stored text and leaves changed_ alone.
    if (state != e_->state || severity != e_->severity) {
      r_.changed_ = true;
      e_->state = state;
      e_->extra = state == kOk ? "" : ex;
      e_->severity = severity;
      e_->state_starting_ts = now;
    }
    e_->state_last_ts = now;
    e_->total_reports++;
  }

  // Runs as the check-in callback and translates the status word into a state. An unknown word is
  // logged and leaves the feature untouched, without counting as a report.
  void Mirror(const std::string& status) {
    ServiceState state;
    std::string_view extra;
    if (status == checkin::kOK) {
      state = kOk;
    } else if (status == checkin::kStarted) {
      state = kInitializing;
    } else if (status == checkin::kWarn || status == checkin::kError) {
      state = kTemporaryFailure;
    } else if (status == checkin::kTimeout) {
      state = kTemporaryFailure;
      extra = "timeout";
    } else if (status == checkin::kUnfinished) {
      state = kTemporaryFailure;
      extra = "incorrect or missing db credentials";
    } else if (status == checkin::kExitedOK) {
      state = kCancelled;
    } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
      state = kFailed;
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
      return;
    }
    SetStateExtra(state, kDefaultSeverity, extra);
  }

  Registry& r_;
  std::shared_ptr<Registry::Entry> e_;
};

std::shared_ptr<Feature> Registry::Register(std::string name, std::string description) {
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->description = std::move(description);
  std::lock_guard g(mu_);
  e->state_starting_ts = e->state_last_ts = Now();
  // Registering a name again puts a new entry in the map. A handle from the earlier registration
  // keeps writing to its own entry, which is no longer published.
  features_[std::move(name)] = e;
  changed_ = true;
  return std::make_shared<FeatureImpl>(*this, std::move(e));
}

std::optional<View> Registry::Get(std::string_view name) const {
  std::lock_guard g(mu_);
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  const Entry& e = *it->second;
  return View{e.state,
              e.severity,
              e.extra,
              e.attributes.value_or(std::map<std::string, std::string>{}),
              e.state_starting_ts,
              e.state_last_ts,
              e.total_reports};
}

bool Registry::Changed() const {
  std::lock_guard g(mu_);
  return changed_;
}

namespace {

// Equal when both have the same number of entries and every key of `now` has the same value in
// `before`, a missing key counting as the empty value.
bool SameAttributes(const std::map<std::string, std::string>& now,
                    const std::map<std::string, std::string>& before) {
  if (now.size() != before.size()) return false;
  for (const auto& [k, v] : now) {
    auto it = before.find(k);
    if ((it == before.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

// Leaves out ts and description, so a repeated report that only moves the time does not cause a
// publication.
bool ChangedSince(const api_client::AgentFeature& f,
                  const std::map<std::string, api_client::AgentFeature>& last) {
  auto it = last.find(f.name);
  if (it == last.end()) return true;
  const auto& o = it->second;
  return f.state != o.state || f.severity != o.severity || f.StateExtra != o.StateExtra ||
         !SameAttributes(f.attributes, o.attributes);
}

}  // namespace

Registry::Loop::Loop(Registry& r, std::string agent_name, uint64_t host_id,
                     std::shared_ptr<ApiClient> client)
    : r_(r),
      agent_(std::move(agent_name)),
      host_(host_id),
      client_(std::move(client)),
      next_(r.Now() + r.first_check) {}

void Registry::Loop::OnTick(uint32_t now) {
  // Until next_ is reached a tick costs nothing, not even the lock. The publish period, the retry
  // wait and the debounce all work by moving next_ forward.
  if (now < next_) return;
  std::vector<api_client::AgentFeature> all, changed;
  {
    std::lock_guard g(r_.mu_);
    // next_ stays where it is, so after an idle check the following ticks look again and a change
    // is noticed on the next one.
    if (!r_.changed_) {
      if (r_.debounce > 0) debounce_armed_ = true;
      return;
    }
    // The first change after an idle check waits: seen at 31 with a debounce of 3, it leaves at
    // 34. changed_ stays raised, so that later tick finds it.
    if (debounce_armed_) {
      next_ = now + r_.debounce;
      debounce_armed_ = false;
      return;
    }
    // Lowered in the same critical section as the copy, so a report that comes after the lock is
    // released raises it again for the next check.
    r_.changed_ = false;
    for (const auto& [name, e] : r_.features_) {
      api_client::AgentFeature f;
      f.name = name;
      f.description = e->description;
      f.state = std::string(StateText(e->state));
      f.severity = std::string(SeverityText(e->severity));
      f.StateExtra = e->extra;
      if (e->attributes) f.attributes = *e->attributes;
      f.ts = e->state_last_ts;
      if (ChangedSince(f, last_)) changed.push_back(f);
      all.push_back(std::move(f));
    }
  }
  // A state that moved and came back raised the flag but equals the delivered list, so nothing is
  // sent.
  if (changed.empty()) {
    next_ = now + r_.period;
    return;
  }
  if (changed.size() == all.size()) {
    log::Printf("features.SendLoop: %s", DescribeFeatures(all));
  } else {
    log::Printf("features.SendLoop changed: %s", DescribeFeatures(changed));
  }
  if (!client_) {
    next_ = now + r_.period;
    return;
  }
  // The lock is not held during the request, so a slow service does not block reporters. The full
  // list goes out, not just the changed part.
  api_client::ApiResult res = client_->PublishFeatures(host_, agent_, all);
  if (res.error) {
    log::Warnln("SendLoop error:", res.error->Text());
    {
      std::lock_guard g(r_.mu_);
      // The flag was lowered for a list that did not arrive. last_ still holds the older list, so
      // the retry finds the same differences.
      r_.changed_ = true;
    }
    next_ = now + r_.retry;
    return;
  }
  // Replaced after a successful send alone, so last_ mirrors what the service has accepted.
  last_.clear();
  for (auto& f : all) last_[f.name] = std::move(f);
  next_ = now + r_.period;
}

void Registry::SendLoop(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
                        core::polytick::TickChannel& ticks) {
  Loop loop(*this, std::move(agent_name), host_id, std::move(client));
  while (auto tick = ticks.Recv()) loop.OnTick(core::ts::FromTime(*tick));
}

std::string DescribeFeatures(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) {
    const auto& f = list[i];
    if (i > 0) out += ", ";
    out +=
        rt::Sprintf("AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, ",
                    f.name, f.description, f.state, f.severity, f.StateExtra);
    out += "Attributes:{";
    bool first = true;
    for (const auto& [k, v] : f.attributes) {
      if (!first) out += ", ";
      first = false;
      out += rt::Sprintf("%q:%q", k, v);
    }
    out += rt::Sprintf("}, Ts:%d}", f.ts);
  }
  return out + "]";
}

Registry& Default() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  return Default().Register(std::move(name), std::move(description));
}

void SendLoop(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
              core::polytick::TickChannel& ticks) {
  Default().SendLoop(std::move(agent_name), host_id, std::move(client), ticks);
}

}  // namespace zr::features
