/*
 * Records one type of profile over and over and uploads each one. Profile checks the option,
 * switches on the sampler its type needs for as long as it runs, and then repeats: wait an
 * interval, build a ProfileData, compress it, send it. CPU samples are collected between a start
 * and a stop in each round, while the other types are read from their sampler or the runtime when
 * the interval ends. A failed encoding or upload is logged and the loop goes on; a stop request, a
 * bad option or a CPU sampler that cannot start ends it.
 */
#include "prof/prof.h"

#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "log/log.h"
#include "prof/cpu.h"
#include "prof/encode.h"
#include "prof/samplers.h"
#include "rt/text.h"

namespace zr::prof {
namespace {

using namespace std::chrono_literals;

// Also the period that HeapProfile reports while the heap sampler is off.
constexpr int64_t kHeapRate = 4096;
constexpr int64_t kBlockRate = 10;
constexpr int64_t kMutexFraction = 10;
// How often the CPU sampler's bounded buffer is emptied while a profile is taken.
constexpr auto kCpuDrainEvery = 100ms;

// Matches case exactly. A type added here also needs a branch in WriteProfile, or each round of
// Profile ends in a logged error.
bool Known(std::string_view type) {
  return type == "cpu" || type == "heap" || type == "block" || type == "mutex" ||
         type == kTaskStacks || type == "threadcreate";
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ProfileData Counts(const std::string& name) {
  ProfileData p;
  p.sample_types = {{name, "count"}};
  p.period_type = {name, "count"};
  p.period = 1;
  p.time_nanos = UnixNanos();
  return p;
}

ProfileData HeapProfile() {
  ProfileData p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.period = HeapRate() > 0 ? HeapRate() : kHeapRate;
  p.time_nanos = UnixNanos();
  for (const auto& [stack, b] : HeapBuckets()) {
    // Without this the average below would divide by zero.
    if (b.allocs == 0) continue;
    // Each sampled allocation of average size s stands for 1/(1-e^(-s/rate)) allocations.
    const double avg = double(b.alloc_bytes) / double(b.allocs);
    // At a rate of 4096, allocations averaging 4096 bytes get 1/(1-e^-1), about 1.58, so 100
    // sampled ones are reported as 158. The rate comes from the bucket, and one factor serves all
    // four values.
    const double scale = b.rate > 0 ? 1 / (1 - std::exp(-avg / double(b.rate))) : 1;
    auto scaled = [scale](int64_t v) { return int64_t(std::llround(double(v) * scale)); };
    p.samples.push_back({stack,
                         {scaled(b.allocs), scaled(b.alloc_bytes), scaled(b.allocs - b.frees),
                          scaled(b.alloc_bytes - b.free_bytes)},
                         {},
                         false});
  }
  return p;
}

ProfileData WaitProfile(const std::map<rt::profiling::Stack, WaitBucket>& buckets) {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  p.time_nanos = UnixNanos();
  for (const auto& [stack, b] : buckets) p.samples.push_back({stack, {b.count, b.delay_ns}, {}, false});
  return p;
}

ProfileData TaskStackProfile() {
  ProfileData p = Counts(std::string(kTaskStacks));
  // Tasks with the same name and the same stack fold into one sample; the name is part of the key
  // because it becomes the sample's label.
  std::map<std::pair<std::string, rt::profiling::Stack>, int64_t> counts;
  for (auto& t : rt::profiling::TaskStacks()) counts[{t.name, std::move(t.stack)}]++;
  for (const auto& [key, n] : counts) {
    Sample s{key.second, {n}, {}, false};
    if (!key.first.empty()) s.labels.push_back({"task", key.first});
    p.samples.push_back(std::move(s));
  }
  return p;
}

ProfileData ThreadCreateProfile() {
  ProfileData p = Counts("threadcreate");
  for (auto& c : rt::profiling::ThreadCreateStacks()) {
    p.samples.push_back({std::move(c.stack), {c.count}, {}, false});
  }
  return p;
}

ProfileData CpuProfile(const std::map<rt::profiling::Stack, int64_t>& counts, int64_t start,
                       int64_t duration) {
  ProfileData p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = cpu::kPeriodNs;
  p.time_nanos = start;
  p.duration_nanos = duration;
  for (const auto& [stack, n] : counts) {
    // Each sample stands for one timer period, so 3 samples report 30,000,000 ns. The final true
    // marks the first address as the interrupted instruction, which the encoder must not move back
    // by one.
    p.samples.push_back({stack, {n, n * cpu::kPeriodNs}, {}, true});
  }
  return p;
}

// The set-up of a type while Profile runs, undone when it returns.
class Setup {
 public:
  // Heap goes back to the rate it had before, block and mutex go to 0, and the remaining types
  // need no set-up.
  explicit Setup(const std::string& type) {
    if (type == "heap") {
      const int64_t prev = SetHeapRate(kHeapRate);
      undo_ = [prev] { SetHeapRate(prev); };
    } else if (type == "block") {
      SetBlockRate(kBlockRate);
      undo_ = [] { SetBlockRate(0); };
    } else if (type == "mutex") {
      SetMutexFraction(kMutexFraction);
      undo_ = [] { SetMutexFraction(0); };
    }
  }
  ~Setup() {
    if (undo_) undo_();
  }
  // A copy would run the undo a second time.
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace

Result<Spec> ParseSpec(std::string_view spec) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    const size_t slash = spec.find('/', from);
    // An empty option yields one empty part and fails the count below; "heap/" yields two, the
    // second empty, and fails as a duration.
    parts.push_back(spec.substr(from, slash == std::string_view::npos ? spec.npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // The checks run in the order form, duration, minimum, type, and the first failure is the one
  // reported: "disk/0s" complains about the interval.
  if (parts.size() != 2) return Err(rt::Sprintf("prof: option '%s' isn't type/duration", spec));
  Spec out;
  out.type = std::string(parts[0]);
  if (!rt::ParseDuration(parts[1], &out.interval)) {
    return Err(rt::Sprintf("prof: bad duration in option '%s': %v", spec,
                           rt::Sprintf("invalid duration %q", parts[1])));
  }
  if (out.interval < kMinInterval) {
    return Err(rt::Sprintf("prof: bad duration in option '%s': %v", spec,
                           rt::Sprintf("interval %v is below the minimum of %v", out.interval,
                                       std::chrono::nanoseconds(kMinInterval))));
  }
  if (!Known(out.type)) return Err(rt::Sprintf("prof: bad profile type in option '%s'", spec));
  return out;
}

// Reads what has been gathered so far and switches no sampler on. "cpu" ends in the error, since
// its samples come from a Start and Stop pair.
Result<std::string> WriteProfile(std::string_view type) {
  if (type == "heap") return CompressedProfile(HeapProfile());
  if (type == "block") return CompressedProfile(WaitProfile(BlockBuckets()));
  if (type == "mutex") return CompressedProfile(WaitProfile(MutexBuckets()));
  if (type == kTaskStacks) return CompressedProfile(TaskStackProfile());
  if (type == "threadcreate") return CompressedProfile(ThreadCreateProfile());
  return Err(rt::Sprintf("prof: no %s profile to write", type));
}

Status Profile(std::shared_ptr<api_client::Client> client, uint64_t host_id,
               const std::string& agent, const std::string& spec, const ProfileEnv& env) {
  // Parsed before Setup, so that a bad option leaves the samplers untouched.
  auto parsed = ParseSpec(spec);
  if (!parsed) return Err(parsed.error());
  const std::string type = parsed->type;
  const auto interval = parsed->interval;
  const rt::Clock& clock = env.clock ? *env.clock : rt::RealClock();
  Setup setup(type);
  log::Printf("will send %s profile every %v", type, interval);
  while (true) {
    Result<std::string> bytes;
    if (type == "cpu") {
      if (auto st = cpu::Start(); !st) {
        return Err(rt::Sprintf("prof: error starting CPU profile: %v", st.error()));
      }
      // The wall clock stamps the profile, while the clock from env times the interval, so a
      // substituted clock does not alter the stamp.
      const int64_t start = UnixNanos();
      const auto end = clock.Now() + interval;
      bool stopped = false;
      while (!stopped && clock.Now() < end) {
        // The min keeps the last sleep from running past the end; a 1s interval is drained about
        // ten times. A false result counts as a stop request.
        stopped = !clock.SleepUntil(std::min(end, clock.Now() + kCpuDrainEvery), env.stop);
        cpu::Drain();
      }
      // Comes before the stop check so that the timer is off on both paths; the samples of an
      // interrupted interval are dropped.
      auto counts = cpu::Stop();
      if (stopped) return Ok();
      bytes = CompressedProfile(CpuProfile(counts, start, interval.count()));
    } else {
      if (!clock.SleepFor(interval, env.stop)) return Ok();
      bytes = WriteProfile(type);
    }
    if (!bytes) {
      log::Warnln("error sending", type, "profile:", bytes.error());
      // This cannot spin: the next round waits a full interval first.
      continue;
    }
    api_client::ApiResult r;
    if (client) {
      r = client->Agents.SendProfile(host_id, agent, type, *bytes);
    } else {
      // Takes the same path as a failed upload, so it is logged and the loop continues.
      r.error = Error("no API client");
    }
    if (!r.ok()) {
      log::Warnln("error sending", type, "profile:", *r.error);
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace zr::prof
