// SampleMetrics: the per-second query metrics. Every query event is folded into metric families
// (per query identifier, the host totals, per client host, per verb); on every tick all families
// become one telemetry Sample on the metrics queue. Idle families are dropped once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "perks/quantile/stream.h"
#include "proto/query/query.h"
#include "rt/clock.h"

namespace zr::queryagent {

using core::polytick::TickChannel;
using core::telemetry::SampleChannel;

// The liveness checkpoint of the metrics task: the packet statistics send the host byte counters
// only while a query-metrics sample went out in the last 15 seconds.
class CheckPoint {
 public:
  static constexpr std::chrono::seconds kWindow{15};
  explicit CheckPoint(const rt::Clock& clock = rt::RealClock()) : clock_(clock) {}
  void SetCheckPoint();
  // False before the first checkpoint.
  bool IsAlive() const;

 private:
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<rt::Clock::time_point> at_;
};

// The process-wide checkpoint.
CheckPoint& DbStatus();

struct ErrorStat {
  std::string code;
  uint32_t count = 0;
};

// The counters of one family for the interval since the last flush.
struct FamilyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  int64_t LockTime = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<ErrorStat> Errors;
  perks::quantile::Stream Quantiles = perks::quantile::NewTargeted({0.99});

  void Reset();
};

// The host's latency bands, upper bounds in seconds with an open top.
class Histogram {
 public:
  struct Band {
    uint64_t count = 0;
    double max = 0;
    std::string unitStr;
  };
  // min_width: the padded width of a bound name; lowest: the name of the bottom bound.
  Histogram(size_t min_width, std::string lowest, std::string top, std::vector<Band> bands);

  // Counts a duration in seconds; 1 µs or less is not counted.
  void Inc(double seconds);
  // Writes every band as "host.totals.queries.latency.band_<from>_<to>.count", type 'c'.
  void AddSpecimen(core::telemetry::Sample& s) const;
  void Reset();
  const std::vector<Band>& Bands() const { return bands_; }

 private:
  std::string Pad(const std::string& name) const;

  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<Band> bands_;
};

// The twelve bands from 100 µs to 1 s and the open top.
Histogram newHistogram();

struct MetricsSettings {
  uint64_t host_id = 0;
  bool dry_run = false;
  bool disable_caller_metrics = false;
  // Always true in this agent; the families stay empty.
  bool disable_db_metrics = true;
  bool disable_user_metrics = true;
  bool digest_metrics = true;
  // Count multiplier under capture subsampling.
  uint64_t subsample_scale = 1;
  std::string agent_metric_name = "zi_roraz_idaru";
  std::string db_kind = "redis";
  // Events whose duration is not above this are not counted.
  std::chrono::nanoseconds duration_threshold{-1};
};

// Writes one family's specimens under `prefix`, then resets the family.
void addSpecimens(std::string_view prefix, bool with_db_type, FamilyStats& f,
                  core::telemetry::Sample& s, const MetricsSettings& settings);

// The task's state, apart from its loop so that tests can fold and flush directly.
class QueryMetrics {
 public:
  explicit QueryMetrics(MetricsSettings settings);

  void Fold(const proto::query::QueryEvent& ev);
  // The sample for the tick at `tick`; nullopt when there is nothing to send.
  std::optional<core::telemetry::Sample> Flush(rt::Clock::time_point tick);
  // Drops every family without a counted event since the last flush.
  void Prune();

  size_t QueryFamilies() const;
  size_t CallerFamilies() const { return callers_.size(); }
  size_t VerbFamilies() const { return verbs_.size(); }
  uint64_t QueryCounter() const { return query_counter_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Families live in the map nodes, which never move, so the indexes below may point at them.
  using NameSet = std::unordered_map<std::string, FamilyStats, StringHash, std::equal_to<>>;
  using IdSet = std::unordered_map<uint64_t, FamilyStats>;

  // An open-addressed index from query identifier to its family: one probe per event in the
  // common case, where the map costs a division and a node walk. Rebuilt whenever the set loses
  // families.
  class IdIndex {
   public:
    FamilyStats* Find(uint64_t id) const {
      if (slots_.empty()) return nullptr;
      for (size_t i = Home(id);; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.f == nullptr || s.id == id) return s.f;
      }
    }
    void Insert(uint64_t id, FamilyStats* f);
    void Rebuild(IdSet& set);

   private:
    struct Slot {
      uint64_t id = 0;
      FamilyStats* f = nullptr;  // null: empty
    };
    size_t Home(uint64_t id) const { return (id * 0x9e3779b97f4a7c15ull) >> shift_; }
    void Grow(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t used_ = 0;
  };

  // An event's raw text (a verb, a client host) -> the family its scrubbed name selects, or
  // null when it scrubs to nothing. Saves scrubbing and a second lookup on every event; cleared
  // whenever the families it points at may have been dropped, and when it grows too large.
  class RawCache {
   public:
    static constexpr size_t kLimit = 1 << 14;
    // Whether `key` is the key found or inserted last; then *f is its family. Tried before
    // hashing: an event's verb and client host mostly repeat the previous event's.
    bool FindLast(std::string_view key, FamilyStats** f) const {
      if (last_ == kNone) return false;
      const Slot& s = slots_[last_];
      // Byte by byte: verbs and hosts are short, and a library compare costs more than they.
      if (s.key.size() != key.size()) return false;
      for (size_t i = 0; i < key.size(); i++) {
        if (s.key[i] != key[i]) return false;
      }
      *f = s.f;
      return true;
    }
    // Whether `key` is known; then *f is its family.
    bool Find(std::string_view key, size_t hash, FamilyStats** f) {
      if (slots_.empty()) return false;
      for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.used) return false;
        if (s.hash == hash && s.key == key) {
          *f = s.f;
          last_ = i;
          return true;
        }
      }
    }
    void Insert(std::string_view key, size_t hash, FamilyStats* f);
    void Clear();

   private:
    struct Slot {
      size_t hash = 0;
      std::string key;
      FamilyStats* f = nullptr;
      bool used = false;
    };
    static constexpr size_t kNone = ~size_t{0};
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
    size_t last_ = kNone;  // the slot found or inserted last
  };

  static FamilyStats& Get(NameSet& set, std::string_view key);
  FamilyStats& PerQuery(int set, uint64_t id);
  FamilyStats* Caller(std::string_view origin);
  FamilyStats* Verb(std::string_view verb);

  MetricsSettings settings_;
  IdSet per_query_[5];  // action letters c, e, f, p, q
  IdIndex per_query_index_[5];
  FamilyStats totals_;
  NameSet dbs_, users_, verbs_, callers_;
  RawCache raw_verbs_, raw_callers_;
  Histogram histogram_;
  uint64_t query_counter_ = 0;
  uint64_t truncated_counter_ = 0;
  std::vector<FamilyStats*> scratch_;
};

// The task. events: fan-out output 0; flush_ticks: its ticker subscription; minute_ticks: its own
// 60-second timer; on_flushed: called after each sample is sent (the check-in state's Ok).
// Returns when flush_ticks is closed, or when events is closed outside a dry run.
void SampleMetrics(proto::query::QueryEventChannel& events, SampleChannel& stats,
                   TickChannel& flush_ticks, TickChannel& minute_ticks,
                   const MetricsSettings& settings, CheckPoint& checkpoint = DbStatus(),
                   const std::function<void()>& on_flushed = {});

}  // namespace zr::queryagent
