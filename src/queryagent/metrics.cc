/*
 * Adds query events up into families of counters and turns these into a telemetry sample at each
 * flush tick. SampleMetrics is the loop that drives it: events go to Fold, flush ticks to Flush
 * and minute ticks to Prune, one at a time on the same task. Flush zeroes the families but keeps
 * them in their maps, and Prune later erases those that stayed at zero. The id index and the raw
 * caches hold plain pointers into these maps, so whatever erases a family must also rebuild or
 * clear them.
 */
#include "queryagent/metrics.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "common/scrub.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace zr::queryagent {

namespace tel = core::telemetry;

namespace {

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
// The letter at position i names per_query_[i], so the order must match the set numbers that Fold
// assigns.
constexpr char kActions[5] = {'c', 'e', 'f', 'p', 'q'};

// Returns a view into the same text, valid only as long as that text; a blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void CheckPoint::SetCheckPoint() {
  auto now = clock_.Now();
  std::lock_guard g(mu_);
  at_ = now;
}

// False until the first SetCheckPoint, and again once the last one is kWindow old or older.
bool CheckPoint::IsAlive() const {
  auto now = clock_.Now();
  std::lock_guard g(mu_);
  if (!at_) return false;
  return std::chrono::duration<double>(now - *at_).count() <
         std::chrono::duration<double>(kWindow).count();
}

CheckPoint& DbStatus() {
  static CheckPoint cp;
  return cp;
}

// Clears in place, so pointers to the family stay valid.
void FamilyStats::Reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

// Bands must come in ascending order: Inc takes the first that fits, and AddSpecimen uses each
// bound as the start of the next band.
Histogram::Histogram(size_t min_width, std::string lowest, std::string top, std::vector<Band> bands)
    : minUnitStr_(std::move(lowest)), maxUnitStr_(std::move(top)), bands_(std::move(bands)) {
  size_t width = min_width;
  for (const auto& b : bands_) width = std::max(width, b.unitStr.size());
  padding_.assign(width, '0');
  // Catches durations above the last given bound.
  bands_.push_back(Band{0, std::numeric_limits<double>::infinity(), maxUnitStr_});
}

Histogram newHistogram() {
  std::vector<Histogram::Band> bands;
  const std::pair<double, const char*> bounds[] = {
      {0.0001, "100us"},  {0.0005, "500us"},  {0.001, "1000us"},  {0.005, "5000us"},
      {0.01, "10000us"},  {0.02, "20000us"},  {0.04, "40000us"},  {0.08, "80000us"},
      {0.16, "160000us"}, {0.32, "320000us"}, {0.64, "640000us"}, {1.0, "1000000us"}};
  for (const auto& [max, name] : bounds) bands.push_back({0, max, name});
  // Nine is the length of "1000000us", the longest bound.
  return Histogram(9, "0us", "inf", std::move(bands));
}

// Fills with zeros on the left, so "100us" becomes "0000100us" at width 9; a longer name is
// returned as it is.
std::string Histogram::Pad(const std::string& name) const {
  if (name.size() >= padding_.size()) return name;
  return padding_.substr(0, padding_.size() - name.size()) + name;
}

// One microsecond or less is not counted. Upper bounds are inclusive: exactly 0.0001 s lands in
// the 100us band, slightly more in the 500us band.
void Histogram::Inc(double seconds) {
  if (seconds <= 0.000001) return;
  for (auto& b : bands_) {
    if (b.max >= seconds) {
      b.count++;
      return;
    }
  }
}

// Names run from "band_0000000us_0000100us" to "band_1000000us_inf"; the top label is not padded.
// Empty bands are sent as 0.
void Histogram::AddSpecimen(tel::Sample& s) const {
  std::string from = Pad(minUnitStr_);
  for (size_t k = 0; k < bands_.size(); k++) {
    bool top = k + 1 == bands_.size();
    std::string to = top ? bands_[k].unitStr : Pad(bands_[k].unitStr);
    s.Set("host.totals.queries.latency.band_" + from + "_" + to + ".count",
          static_cast<double>(bands_[k].count), tel::kInterval);
    from = std::move(to);
  }
}

void Histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

// Writes the nonzero values of a family under the prefix and then resets it, so each sample covers
// just the time since the last flush.
void addSpecimens(std::string_view prefix, bool with_db_type, FamilyStats& f, tel::Sample& s,
                  const MetricsSettings& settings) {
  with_db_type = with_db_type && !settings.db_kind.empty();
  const uint64_t scale = settings.subsample_scale;
  const auto iscale = static_cast<int64_t>(scale);
  std::string name(prefix);
  const size_t base = name.size();
  // Cuts the name back to the prefix before each suffix, which reuses one buffer.
  auto put = [&](std::string_view suffix, double v) {
    name.resize(base);
    name += suffix;
    s.Set(name, v, tel::kInterval);
  };
  auto scaled = [&](uint64_t v) { return static_cast<double>(v * scale); };

  if (f.Count > 0) {
    put(".tput", scaled(f.Count));
    if (f.LockTime != 0) put(".lock_time_us", static_cast<double>(f.LockTime * iscale / 1000));
    // Multiplied before the division to keep the fraction: 1500 ns at scale 10 gives 15 us, where
    // dividing first would give 10.
    put(".time_us", static_cast<double>(f.Duration * iscale / 1000));
    // A latency and not a sum, so the subsample scale does not apply.
    double p99 = f.Quantiles.Query(0.99);
    if (p99 != 0) put(".p99_latency_us", p99 / 1000);
  }
  // Outside the Count test, because Fold adds these for events it does not count as well.
  if (f.Warnings != 0) put(".warnings.tput", scaled(f.Warnings));
  if (f.AffectedRows != 0) put(".affected_rows.tput", scaled(f.AffectedRows));
  if (f.ExaminedRows != 0) put(".rows_examined.tput", scaled(f.ExaminedRows));
  if (f.SentRows != 0) put(".rows_sent.tput", scaled(f.SentRows));
  if (f.RequestLen != 0) put(".sql_bytes", scaled(f.RequestLen));
  if (f.NoIndexFlag != 0) put(".no_index.tput", scaled(f.NoIndexFlag));
  if (f.NoGoodIndexFlag != 0) put(".no_good_index.tput", scaled(f.NoGoodIndexFlag));
  if (f.SlowFlag != 0) put(".slow.tput", scaled(f.SlowFlag));
  if (f.TotalErrors != 0) {
    put(".errors.tput", scaled(f.TotalErrors));
    if (with_db_type) put(".errors." + settings.db_kind + ".tput", scaled(f.TotalErrors));
  }
  for (const auto& e : f.Errors) {
    const auto v =
        static_cast<double>(static_cast<uint32_t>(e.count * static_cast<uint32_t>(scale)));
    put(".errors." + e.code + ".tput", v);
    if (with_db_type) put(".errors." + settings.db_kind + "." + e.code + ".tput", v);
  }
  f.Reset();
}

QueryMetrics::QueryMetrics(MetricsSettings settings)
    : settings_(std::move(settings)), histogram_(newHistogram()) {
  totals_.Quantiles.SetEpsilon(0.001);
}

// Searches by view first, so a known name needs no new string. Callers keep the address of the
// result, which relies on the map not moving its elements as it grows.
FamilyStats& QueryMetrics::Get(NameSet& set, std::string_view key) {
  auto it = set.find(key);
  if (it == set.end()) it = set.try_emplace(std::string(key)).first;
  return it->second;
}

// The capacity must be a power of two: for 16 slots the mask is 15 and the shift 60, which leaves
// four bits of a 64-bit value.
void QueryMetrics::IdIndex::Grow(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  // Insert counts the old entries again as it places them.
  used_ = 0;
  for (const Slot& s : old) {
    if (s.f != nullptr) Insert(s.id, s.f);
  }
}

// Does not look for duplicates, so the id must be absent. At most half the slots are filled, so
// probing always meets a free one: the ninth entry in 16 slots first doubles them to 32.
void QueryMetrics::IdIndex::Insert(uint64_t id, FamilyStats* f) {
  if ((used_ + 1) * 2 > slots_.size()) Grow(std::max<size_t>(16, slots_.size() * 2));
  size_t i = Home(id);
  while (slots_[i].f != nullptr) i = (i + 1) & mask_;
  slots_[i] = Slot{id, f};
  used_++;
}

// Starts from nothing, since the old pointers may lead to erased families.
void QueryMetrics::IdIndex::Rebuild(IdSet& set) {
  slots_.clear();
  mask_ = 0;
  shift_ = 64;
  used_ = 0;
  if (set.empty()) return;
  // Sized so that the loop below does not grow it again: 9 families ask for 18 slots and get 32.
  Grow(std::bit_ceil(std::max<size_t>(16, set.size() * 2)));
  for (auto& [id, fam] : set) Insert(id, &fam);
}

// Stores a raw text with its family. The key must be absent; a null family is a valid entry and
// means that the text has none, which is why slots carry a used flag.
void QueryMetrics::RawCache::Insert(std::string_view key, size_t hash, FamilyStats* f) {
  // Raw texts come from events and could pile up, so a full cache starts over; the families
  // themselves stay.
  if (used_ >= kLimit) Clear();
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(std::max<size_t>(16, old.size() * 2));
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      // The stored hash saves hashing the key again.
      size_t i = s.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }
  size_t i = hash & mask_;
  while (slots_[i].used) i = (i + 1) & mask_;
  slots_[i] = Slot{hash, std::string(key), f, true};
  used_++;
  // Also replaces a position that the move to new slots made stale.
  last_ = i;
}

void QueryMetrics::RawCache::Clear() {
  slots_.clear();
  mask_ = 0;
  used_ = 0;
  last_ = kNone;
}

// Asks the index first and touches the map only for an id it lacks, then enters the new family's
// address.
FamilyStats& QueryMetrics::PerQuery(int set, uint64_t id) {
  IdIndex& index = per_query_index_[set];
  if (FamilyStats* f = index.Find(id)) return *f;
  FamilyStats& f = per_query_[set][id];
  index.Insert(id, &f);
  return f;
}

// The family of the event's client host. The cache is keyed by the origin's host, the part
// ScrubOriginTag names, so the ports of a host's many connections share one entry.
FamilyStats* QueryMetrics::Caller(std::string_view origin) {
  if (origin.empty()) return nullptr;
  const std::string_view host = common::OriginHost(origin);
  FamilyStats* f = nullptr;
  // Tries the entry used last before paying for a hash.
  if (raw_callers_.FindLast(host, &f)) return f;
  const size_t hash = StringHash{}(host);
  if (raw_callers_.Find(host, hash, &f)) return f;
  const std::string name = common::ScrubOriginTag(origin);
  // When nothing is left after scrubbing, f stays null and is cached that way, so the work is not
  // repeated.
  if (!name.empty()) f = &Get(callers_, name);
  raw_callers_.Insert(host, hash, f);
  return f;
}

// A verb that is itself a family's name selects that family; any other is scrubbed first.
FamilyStats* QueryMetrics::Verb(std::string_view verb) {
  if (verb.empty()) return nullptr;
  FamilyStats* f = nullptr;
  if (raw_verbs_.FindLast(verb, &f)) return f;
  const size_t hash = StringHash{}(verb);
  if (raw_verbs_.Find(verb, hash, &f)) return f;
  if (auto known = verbs_.find(verb); known != verbs_.end()) {
    f = &known->second;
  } else {
    const std::string name = tel::ScrubMetricNameComponent(verb);
    if (!name.empty()) f = &Get(verbs_, name);
  }
  raw_verbs_.Insert(verb, hash, f);
  return f;
}

size_t QueryMetrics::QueryFamilies() const {
  size_t n = 0;
  for (const auto& s : per_query_) n += s.size();
  return n;
}

// Collects the families an event belongs to in scratch_, then adds the same amounts to each.
// Blacklisted events and unknown actions return before any counter changes.
void QueryMetrics::Fold(const proto::query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  const std::chrono::nanoseconds dur = ev.Duration();
  // Governs the count, duration, lock time and histogram; rows, warnings and errors are added
  // regardless.
  bool counted = dur > settings_.duration_threshold && !ev.IsCursorOp();
  const std::string& action = ev.Action();
  if (action.empty()) return;  // not an event of any per-query set
  int set;
  // Only the first letter decides the set.
  switch (action[0]) {
    case 'c':
      set = 0;
      // Counted even when it is short or a cursor operation.
      counted = true;
      break;
    case 'e':
      set = 1;
      break;
    case 'f':
      set = 2;
      break;
    case 'p':
      set = 3;
      break;
    case 'q':
      set = 4;
      break;
    default:
      return;
  }

  scratch_.clear();
  scratch_.push_back(&totals_);
  scratch_.push_back(&PerQuery(set, ev.QueryID()));

  if (ev.DigestIsTruncated()) truncated_counter_++;

  if (!settings_.disable_db_metrics) {
    const std::string& db = ev.Database();
    std::string name;
    if (db.empty() || db == kUnknownDatabase) {
      name = kUnknownDatabase;
    } else {
      name = tel::ScrubMetricNameComponent(TrimSpace(db));
      if (name.empty()) name = kUnknownDatabase;
    }
    // The placeholder name is left out of the digit rewriting.
    if (settings_.digest_metrics && name != kUnknownDatabase) name = tel::DigestNumbers(name);
    scratch_.push_back(&Get(dbs_, name));
  }
  if (!settings_.disable_user_metrics) {
    const std::string& user = ev.User();
    if (!user.empty()) {
      std::string name = tel::ScrubMetricNameComponent(TrimSpace(user));
      if (!name.empty()) scratch_.push_back(&Get(users_, name));
    }
  }
  if (!settings_.disable_caller_metrics) {
    if (FamilyStats* f = Caller(ev.Origin())) scratch_.push_back(f);
  }
  if (FamilyStats* f = Verb(ev.Verb())) scratch_.push_back(f);

  bool explain = false;
  for (const auto& t : ev.Tags()) {
    if (t.Name == "bmopts" && t.Value == "sampleexplain") explain = true;
  }
  if (counted) histogram_.Inc(std::chrono::duration<double>(dur).count());

  std::string error_code;
  uint32_t warnings = 0;
  bool slow = false, bad_index = false, no_index = false;
  // The errors, warnings and index flags of an explain request are not charged to the query.
  if (!explain) {
    const std::string& err = ev.Error();
    if (!err.empty()) error_code = tel::ScrubMetricNameComponent(err);
    warnings = ev.Warnings();
    slow = ev.SlowQueryFlag();
    bad_index = ev.BadIndexFlag();
    no_index = ev.NoIndexFlag();
  }
  const auto lock = ev.LockTime().count();
  const uint64_t affected = ev.AffectedRows(), examined = ev.ExaminedRows(), sent = ev.SentRows();
  const uint64_t req_len = 0;  // the request-length switch is off in this agent
  const double dur_ns = static_cast<double>(dur.count());
  for (FamilyStats* f : scratch_) {
    if (counted) {
      f->Count++;
      f->Duration += dur.count();
      f->LockTime += lock;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    f->RequestLen += req_len;
    if (!explain) {
      f->Warnings += warnings;
      if (slow) f->SlowFlag++;
      if (bad_index) f->NoGoodIndexFlag++;
      if (no_index) f->NoIndexFlag++;
      if (!error_code.empty()) {
        f->TotalErrors++;
        auto it = std::find_if(f->Errors.begin(), f->Errors.end(),
                               [&](const ErrorStat& e) { return e.code == error_code; });
        if (it == f->Errors.end()) {
          f->Errors.push_back({error_code, 1});
        } else {
          it->count++;
        }
      }
    }
    // Takes each duration, counted or not, though addSpecimens reports the quantile only when
    // Count is above zero.
    f->Quantiles.Insert(dur_ns);
  }
  query_counter_++;
}

// Gives no sample while there are no per-query families, except in a dry run. Families zeroed by
// an earlier flush still exist, so they keep samples coming until Prune erases them.
std::optional<tel::Sample> QueryMetrics::Flush(rt::Clock::time_point tick) {
  if (QueryFamilies() == 0 && !settings_.dry_run) return std::nullopt;
  tel::Sample s;
  s.Host = settings_.host_id;
  s.Timestamp = core::ts::FromTime(tick);
  char prefix[64];
  for (int i = 0; i < 5; i++) {
    for (auto& [id, fam] : per_query_[i]) {
      // Needs 32 bytes with the terminator: 15 of prefix, 16 hex digits and the zero.
      std::snprintf(prefix, sizeof prefix, "host.queries.%c.%016" PRIx64, kActions[i], id);
      addSpecimens(prefix, true, fam, s, settings_);
    }
  }
  // Totals without a counted event are discarded, not sent.
  if (totals_.Count > 0) {
    addSpecimens("host.totals.queries", true, totals_, s, settings_);
  } else {
    totals_.Reset();
  }
  const std::pair<const char*, NameSet*> named[] = {{"host.dbs.", &dbs_},
                                                    {"host.users.", &users_},
                                                    {"host.verbs.", &verbs_},
                                                    {"host.callers.", &callers_}};
  for (const auto& [p, set] : named) {
    for (auto& [key, fam] : *set) addSpecimens(std::string(p) + key, false, fam, s, settings_);
  }
  histogram_.AddSpecimen(s);
  histogram_.Reset();
  // These two are sent as running counters and are not reset here, unlike the interval values
  // above.
  s.Set("agents." + settings_.agent_metric_name + ".queries.tput",
        static_cast<double>(query_counter_), tel::kCounter);
  s.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_counter_),
        tel::kCounter);
  return s;
}

// Erases families with nothing counted since the last flush; a later event creates them anew. The
// index or cache is renewed only if something was erased, as its pointers are otherwise still
// good.
void QueryMetrics::Prune() {
  auto prune = [](auto& set) {
    return std::erase_if(set, [](const auto& kv) { return kv.second.Count == 0; });
  };
  for (int i = 0; i < 5; i++) {
    if (prune(per_query_[i]) != 0) per_query_index_[i].Rebuild(per_query_[i]);
  }
  if (prune(verbs_) != 0) raw_verbs_.Clear();
  prune(dbs_);
  prune(users_);
  if (prune(callers_) != 0) raw_callers_.Clear();
}

// Runs until the flush channel closes, or the event channel does outside a dry run; what was
// folded since the last flush is then not sent.
void SampleMetrics(proto::query::QueryEventChannel& events, SampleChannel& stats,
                   TickChannel& flush_ticks, TickChannel& minute_ticks,
                   const MetricsSettings& settings, CheckPoint& checkpoint,
                   const std::function<void()>& on_flushed) {
  QueryMetrics m(settings);
  bool events_open = true, minute_open = true;
  proto::query::QueryEventPtr ev;
  core::polytick::TimePoint tick, minute;

  auto flush = [&] {
    // The checkpoint moves only when a sample was sent, so a run of empty flushes lets it age.
    if (auto s = m.Flush(tick)) {
      stats.Send(std::move(*s));
      checkpoint.SetCheckPoint();
      if (on_flushed) on_flushed();
    }
  };
  auto prune = [&] {
    log::Debugf("minute ticker %v", minute);
    m.Prune();
  };
  // Returns false when the task ends.
  auto events_closed = [&] {
    if (!settings.dry_run) return false;
    events_open = false;
    return true;
  };

  constexpr size_t kBatch = 256;
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kBatch);

  std::vector<rt::RecvCase> cases;
  bool cases_minute = false, cases_events = false;
  for (;;) {
    // Ticks first: they are rare, and a busy event queue must not hold them up.
    bool idle = true;
    switch (flush_ticks.TryRecv(tick)) {
      case rt::RecvStatus::kOk:
        flush();
        idle = false;
        break;
      case rt::RecvStatus::kClosed:
        return;
      default:
        break;
    }
    if (minute_open) {
      switch (minute_ticks.TryRecv(minute)) {
        case rt::RecvStatus::kOk:
          prune();
          idle = false;
          break;
        case rt::RecvStatus::kClosed:
          // Ends pruning, not the task. A closed channel must leave the wait below, where it would
          // be ready at once each time.
          minute_open = false;
          break;
        default:
          break;
      }
    }
    // What the queue holds, up to a batch, is taken in one go and folded after: the decoder
    // wrote those slots and events on another CPU, and their misses overlap this way.
    if (events_open && events.TryRecvMany(batch, kBatch) > 0) {
      for (size_t i = 0; i < batch.size(); i++) {
        // Fetches the next event into the cache while this one is folded.
        if (i + 1 < batch.size()) __builtin_prefetch(batch[i + 1].get());
        m.Fold(*batch[i]);
      }
      batch.clear();
      idle = false;
    } else if (events_open) {
      // An empty batch does not tell an empty queue from a closed one; this call does.
      auto st = events.TryRecv(ev);
      if (st == rt::RecvStatus::kOk) {
        m.Fold(*ev);
        ev.reset();
        idle = false;
      } else if (st == rt::RecvStatus::kClosed && !events_closed()) {
        return;
      }
    }
    // Sleeps only after a pass that found no work.
    if (!idle) continue;

    // Built again only when a queue closes: the task goes idle after nearly every event when
    // it keeps up with the decoder.
    if (cases.empty() || cases_minute != minute_open || cases_events != events_open) {
      cases.clear();
      cases.emplace_back(flush_ticks, tick);
      if (minute_open) cases.emplace_back(minute_ticks, minute);
      if (events_open) cases.emplace_back(events, ev);
      cases_minute = minute_open;
      cases_events = events_open;
    }
    // Events come in batches, each sent with one wake-up: the task sleeps until the next.
    auto r = rt::Select(cases);
    // Compared by channel, since positions shift: events is case 2 with the minute ticker open and
    // case 1 without it.
    const auto* fired = cases[static_cast<size_t>(r.index)].ch;
    if (fired == &flush_ticks) {
      if (!r.ok) return;
      flush();
    } else if (fired == &minute_ticks) {
      if (!r.ok) {
        minute_open = false;
      } else {
        prune();
      }
    } else {
      if (!r.ok) {
        if (!events_closed()) return;
      } else {
        m.Fold(*ev);
        // Lets go of the event before the task may sleep again.
        ev.reset();
      }
    }
  }
}

}  // namespace zr::queryagent
