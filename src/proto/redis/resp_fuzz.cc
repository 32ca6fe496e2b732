// The decoder against the reference reading of testing/reference_decoder.h: request bytes cut into
// packets, both fed the same packets the way the sniffer feeds them, must give the same result for
// every packet (done or wait, state, saved position, pending events, packets kept) and the same
// events (verb, digest, text, query id, origin, times, empty-text reason). Within one request turn
// the commands must not depend on the cuts: they are also checked against the whole bytes.
//
// Input: byte 0 picks the digest mode (bits 0-1), full text off (bit 2) and how the bytes are cut
// (bits 3-4: 0 and 3 a list of cuts, 1 byte by byte, 2 pieces of 1 + byte 1 % 64 bytes). For a
// list, byte 1 % 17 is the number of cuts, each three bytes little-endian after it: the position
// (bits 0-22, taken modulo the length + 1) and whether the request turn ends there (bit 23: the
// server replies and the sniffer resets the decoder, as it does on a turn change). The request
// bytes follow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/digester.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/reference_decoder.h"
#include "proto/redis/testing/stream_driver.h"

namespace {

using namespace zr;
namespace redis = zr::proto::redis;
namespace sn = zr::proto::tcp;

// Largest request tried, and the most packets it is cut into byte by byte or in pieces (a longer
// one gets longer pieces): every call walks all the packets kept, so the cost grows as its square.
constexpr size_t kMaxInput = 1 << 18;
constexpr size_t kMaxPieces = 512;

const sn::Time kT0{std::chrono::seconds(1700000000)};

// Where a packet ends, and whether the request turn ends with it.
struct Cut {
  size_t end;
  bool turn_ends;
};

// After one call: what it returned and what the decoder holds.
struct Step {
  int response;
  int state;
  uint32_t ix, off;
  size_t pending, kept;
  bool operator==(const Step&) const = default;
};

struct Event {
  std::string verb, digest, text, origin, reason;
  uint64_t id;
  int64_t ts, dur;
  bool operator==(const Event&) const = default;
};

struct Trace {
  std::vector<Step> steps;
  std::vector<Event> events;
  // Packets read before the decoder lost its place (every packet when it never did).
  size_t in_step_cuts = 0;
};

template <class Decoder>
Trace Run(std::string_view in, const std::vector<Cut>& cuts, bool full_text) {
  // A command takes at least three bytes ("X\r\n"), so the queue never fills.
  proto::query::QueryEventChannel ch(in.size() / 3 + 16);
  Decoder dec(&ch, full_text);
  dec.OnClear();
  redis::testing::StreamDriver drv(&dec);
  Trace t;
  auto step = [&](int response) {
    const sn::Offset o = dec.StartingOffset();
    t.steps.push_back(
        {response, int(dec.State()), o.packetIx, o.packetOffset, dec.PendingEvents(), drv.Kept()});
  };
  size_t from = 0;
  sn::Time ts = kT0;
  bool in_step = true;
  for (const Cut& c : cuts) {
    ts += std::chrono::microseconds(1);
    step(drv.Request(in.substr(from, c.end - from), ts));
    from = c.end;
    if constexpr (requires { dec.InStep(); }) in_step = in_step && dec.InStep();
    if (in_step) t.in_step_cuts++;
    if (c.turn_ends) {
      drv.Response(ts + std::chrono::nanoseconds(1500));
      dec.OnReset();
      step(-1);
    }
  }
  drv.Response(ts + std::chrono::milliseconds(1));
  step(-1);
  for (const auto& e : redis::testing::Drain(ch)) {
    t.events.push_back({e->Verb(), e->Digest(), e->Text(), e->Origin(), e->TextEmptyReason(),
                        e->QueryID(), (e->Timestamp() - kT0).count(), e->Duration().count()});
    if (e->Action() != "query" || e->TextIsEmpty() != e->Text().empty()) std::abort();
  }
  return t;
}

[[noreturn]] void Disagree(const char* what, size_t at) {
  std::fprintf(stderr, "decoder and reference disagree: %s at %zu\n", what, at);
  std::abort();
}

void Compare(const Trace& fast, const Trace& ref) {
  if (fast.steps.size() != ref.steps.size()) Disagree("number of steps", 0);
  for (size_t k = 0; k < fast.steps.size(); k++) {
    const Step& a = fast.steps[k];
    const Step& b = ref.steps[k];
    if (a == b) continue;
    std::fprintf(stderr,
                 "step %zu: decoder response %d state %d offset {%u %u} pending %zu kept %zu; "
                 "reference response %d state %d offset {%u %u} pending %zu kept %zu\n",
                 k, a.response, a.state, a.ix, a.off, a.pending, a.kept, b.response, b.state, b.ix,
                 b.off, b.pending, b.kept);
    Disagree("step", k);
  }
  for (size_t k = 0; k < std::min(fast.events.size(), ref.events.size()); k++) {
    const Event& a = fast.events[k];
    const Event& b = ref.events[k];
    if (a == b) continue;
    std::fprintf(stderr,
                 "decoder   %s | %s | %s | %s | %s | %llx %lld %lld\n"
                 "reference %s | %s | %s | %s | %s | %llx %lld %lld\n",
                 a.verb.c_str(), a.digest.c_str(), a.text.c_str(), a.origin.c_str(),
                 a.reason.c_str(), (unsigned long long)a.id, (long long)a.ts, (long long)a.dur,
                 b.verb.c_str(), b.digest.c_str(), b.text.c_str(), b.origin.c_str(),
                 b.reason.c_str(), (unsigned long long)b.id, (long long)b.ts, (long long)b.dur);
    Disagree("event", k);
  }
  if (fast.events.size() != ref.events.size()) {
    std::fprintf(stderr, "decoder made %zu events, reference %zu\n", fast.events.size(),
                 ref.events.size());
    Disagree("number of events", 0);
  }
}

// The commands alone, in order, and how the turn ended.
std::tuple<std::vector<std::tuple<std::string, std::string, std::string>>, int, int> Outcome(
    const Trace& t) {
  std::vector<std::tuple<std::string, std::string, std::string>> cmds;
  for (const Event& e : t.events) cmds.emplace_back(e.verb, e.digest, e.text);
  const Step& last_request = t.steps[t.steps.size() - 2];
  return {cmds, last_request.response, last_request.state};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    core::digest::SetCollapsibleIdPrefix({":cart", "user", "/x"});
    core::digest::redis::ProcessCollapsibleSubpartPrefixes();
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  static const core::digest::redis::DigestFlags kModes[] = {1, 2, 4};
  core::digest::redis::SetDigestFlags(kModes[(data[0] & 3) % 3]);
  const bool full_text = (data[0] & 4) == 0;
  const int cutting = (data[0] >> 3) & 3;
  const bool listed = cutting == 0 || cutting == 3;
  const size_t ncuts = listed ? data[1] % 17 : 0;
  const size_t header = 2 + 3 * ncuts;
  if (size <= header || size - header > kMaxInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + header), size - header);
  const size_t n = in.size();

  std::vector<Cut> cuts;
  if (listed) {
    std::map<size_t, bool> at;  // sorted, one cut per position; a turn ends if any cut says so
    for (size_t k = 0; k < ncuts; k++) {
      const uint8_t* c = data + 2 + 3 * k;
      const uint32_t v = c[0] | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
      const size_t pos = (v & 0x7fffff) % (n + 1);
      if (pos > 0) at[pos] = at[pos] || (v & 0x800000) != 0;
    }
    for (auto [pos, turn] : at) cuts.push_back({pos, turn});
    if (cuts.empty() || cuts.back().end != n) cuts.push_back({n, false});
  } else {
    size_t piece = cutting == 1 ? 1 : 1 + data[1] % 64;
    piece = std::max(piece, (n + kMaxPieces - 1) / kMaxPieces);
    for (size_t end = piece; end < n + piece; end += piece)
      cuts.push_back({std::min(end, n), false});
  }

  Trace fast = Run<redis::RedisConnectionState>(in, cuts, full_text);
  if (fast.in_step_cuts < cuts.size()) {
    // After a value that is not request syntax the decoder waits for a place it can trust, which
    // the plain reading does not model: both are held to the packets before that one.
    cuts.resize(fast.in_step_cuts);
    if (cuts.empty()) return 0;
    in = in.substr(0, cuts.back().end);
    fast = Run<redis::RedisConnectionState>(in, cuts, full_text);
  }
  const Trace ref = Run<redis::testing::ReferenceDecoder>(in, cuts, full_text);
  Compare(fast, ref);

  // One turn: the cuts change the events' times, never the commands or how the turn ends.
  bool one_turn = true;
  for (const Cut& c : cuts) one_turn = one_turn && !c.turn_ends;
  if (one_turn && cuts.size() > 1) {
    const Trace whole =
        Run<redis::testing::ReferenceDecoder>(in, {{in.size(), false}}, full_text);
    if (Outcome(fast) != Outcome(whole)) Disagree("cuts change the commands or the turn's end", 0);
  }
  return 0;
}
