#include "proto/redis/decoder.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/redis/text.h"
#include "rt/panic.h"

namespace zr::proto::redis {
namespace {

using tcp::DecoderDone;
using tcp::DecoderNeedMore;
using tcp::DecoderResponse;
using tcp::TcpReader;

enum class IntErr { kNone, kEOF, kEmpty, kCorrupt };

struct IntResult {
  int64_t value = 0;
  IntErr err = IntErr::kNone;
};

// Whether one more digit keeps a magnitude within a signed 64-bit integer.
inline bool DigitFits(uint64_t v, uint8_t digit, bool neg) {
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  return v <= (limit - digit) / 10;
}

// A decimal integer ended by CR LF. One that does not fit a signed 64-bit integer is corrupt: a
// wrapped count or length would make a value out of bytes that are none.
IntResult readInt(TcpReader* r) {
  auto b = r->ReadByte();
  if (!b) return {0, IntErr::kEOF};
  bool neg = false;
  if (*b == '-') {
    neg = true;
    b = r->ReadByte();
    if (!b) return {0, IntErr::kEOF};
  }
  if (*b == '\r') return {0, IntErr::kEmpty};
  uint64_t v = 0;
  for (;;) {
    uint8_t c = *b;
    if (c >= '0' && c <= '9') {
      if (!DigitFits(v, c - '0', neg)) return {0, IntErr::kCorrupt};
      v = v * 10 + (c - '0');
      b = r->ReadByte();
      if (!b) return {0, IntErr::kEOF};
      continue;
    }
    if (c != '\r') return {0, IntErr::kCorrupt};
    b = r->ReadByte();
    if (!b) return {0, IntErr::kEOF};
    if (*b != '\n') return {0, IntErr::kCorrupt};
    return {static_cast<int64_t>(neg ? 0 - v : v), IntErr::kNone};
  }
}

RedisPacket Kind(RedisMsgType t) {
  RedisPacket p;
  p.msg = t;
  return p;
}

// The line up to CR LF, without it; nullopt at end of data.
std::optional<std::string> ReadLine(TcpReader* r) {
  auto line = r->ReadMultiBytes("\r\n");
  if (!line) return std::nullopt;
  line->resize(line->size() - 2);
  return std::move(*line);
}

RedisPacket getMsgAt(TcpReader* r, int depth) {
  if (depth >= kMaxDepth) return Kind(kMsgCorrupt);
  auto t = r->ReadByte();
  if (!t) return Kind(kMsgIncomplete);
  const uint8_t type = *t;
  auto int_failure = [](IntErr e) {
    return Kind(e == IntErr::kEOF ? kMsgIncomplete : kMsgCorrupt);
  };
  switch (type) {
    case '\r': {
      auto n = r->ReadByte();
      if (!n) return Kind(kMsgIncomplete);
      return Kind(*n == '\n' ? kMsgLineEnd : kMsgCorrupt);
    }
    case '$': {
      IntResult len = readInt(r);
      if (len.err != IntErr::kNone) return int_failure(len.err);
      if (len.value < 0 || len.value > kMaxBulkLen) return Kind(kMsgCorrupt);
      RedisPacket p = Kind(kMsgString);
      const size_t want = static_cast<size_t>(len.value) + 2;
      // Size the buffer only once the bytes are there.
      if (r->PayloadStats().readableBytes < want) return Kind(kMsgIncomplete);
      std::string buf(want, '\0');
      auto rr = r->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      if (rr.eof) return Kind(kMsgIncomplete);
      if (buf[want - 2] != '\r' || buf[want - 1] != '\n') return Kind(kMsgCorrupt);
      buf.resize(want - 2);
      p.str = std::move(buf);
      return p;
    }
    case '*': {
      IntResult count = readInt(r);
      if (count.err != IntErr::kNone) return int_failure(count.err);
      if (count.value < -1) return Kind(kMsgCorrupt);
      RedisPacket p = Kind(kMsgArray);
      // Each element takes at least one byte, so a hostile count ends with the data; nothing is
      // reserved from it.
      for (int64_t k = 0; k < count.value; k++) {
        RedisPacket e = getMsgAt(r, depth + 1);
        if (e.msg == kMsgCorrupt || e.msg == kMsgIncomplete) return Kind(e.msg);
        if (e.msg == kMsgLineEnd) continue;
        p.array.push_back(std::move(e));
      }
      return p;
    }
    case '+':
    case '-': {
      auto line = ReadLine(r);
      if (!line) return Kind(kMsgIncomplete);
      RedisPacket p = Kind(type == '+' ? kMsgString : kMsgError);
      p.str = std::move(*line);
      return p;
    }
    case ':': {
      IntResult v = readInt(r);
      if (v.err != IntErr::kNone) return int_failure(v.err);
      RedisPacket p = Kind(kMsgInteger);
      p.integer = v.value;
      return p;
    }
    default:
      if ((type >= 'A' && type <= 'Z') || (type >= 'a' && type <= 'z')) {
        auto line = ReadLine(r);
        if (!line) return Kind(kMsgIncomplete);
        RedisPacket p = Kind(kMsgString);
        p.str.reserve(line->size() + 1);
        p.str.push_back(static_cast<char>(type));
        p.str += *line;
        return p;
      }
      return Kind(kMsgCorrupt);
  }
}

// An integer argument: its place among the arguments and its text among the integers' texts.
struct IntArg {
  uint32_t arg;
  uint32_t off;
  uint32_t len;
};

// Parses request values from one contiguous run of the readable bytes, with the outcomes of getMsg
// (the fuzz target holds it to them), but without building values: the command of a top-level
// value (head and arguments) is recorded as views into the bytes, so it costs no allocation.
class Parser {
 public:
  Parser(std::string_view b, std::string* ints, std::vector<IntArg>* int_args,
         std::vector<std::string_view>* args)
      : b_(reinterpret_cast<const uint8_t*>(b.data())),
        n_(b.size()),
        ints_(ints),
        int_args_(int_args),
        args_(args) {}

  // One top-level value at *pos; on success *pos moves past it.
  RedisMsgType Top(size_t* pos) {
    pos_ = *pos;
    has_cmd_ = false;
    chain_level_ = 0;
    top_count_ = cmd_count_ = 0;
    args_->clear();
    if (BulkArray()) {
      *pos = pos_;
      return kMsgArray;
    }
    pos_ = *pos;
    args_->clear();
    ints_->clear();
    int_args_->clear();
    Str s;
    int64_t iv = 0;
    RedisMsgType t = Value(0, kTop, &s, &iv);
    if (t == kMsgString) head_ = s;
    if (t != kMsgCorrupt && t != kMsgIncomplete) {
      *pos = pos_;
      // The integers' texts have stopped moving: their views can be made now.
      for (const IntArg& a : *int_args_) (*args_)[a.arg] = {ints_->data() + a.off, a.len};
    }
    return t;
  }

  struct Str {
    size_t off = 0;
    size_t len = 0;
  };

  // After kMsgIncomplete: the buffer length below which the value surely stays incomplete.
  size_t NeedEnd() const { return need_end_; }
  // After kMsgArray: whether the chain of first elements ends in a command, its head's kind and
  // text, its depth in the chain (1: the top array) and the element counts.
  bool HasCommand() const { return has_cmd_; }
  RedisMsgType HeadMsg() const { return head_msg_; }
  std::string_view Head() const { return View(head_); }
  int Level() const { return cmd_level_; }
  uint32_t TopCount() const { return top_count_; }
  uint32_t CommandCount() const { return cmd_count_; }

  std::string_view View(Str s) const { return {reinterpret_cast<const char*>(b_) + s.off, s.len}; }

 private:
  enum Role { kTop, kChain, kOther };

  RedisMsgType Incomplete(size_t need_end) {
    need_end_ = need_end;
    return kMsgIncomplete;
  }

  // A decimal integer ended by CR LF; one that does not fit a signed 64-bit integer is corrupt.
  RedisMsgType Int(int64_t* out) {
    if (pos_ >= n_) return Incomplete(n_ + 1);
    uint8_t c = b_[pos_++];
    bool neg = false;
    if (c == '-') {
      neg = true;
      if (pos_ >= n_) return Incomplete(n_ + 1);
      c = b_[pos_++];
    }
    if (c == '\r') return kMsgCorrupt;
    uint64_t v = 0;
    for (;;) {
      if (c >= '0' && c <= '9') {
        if (!DigitFits(v, c - '0', neg)) return kMsgCorrupt;
        v = v * 10 + (c - '0');
        if (pos_ >= n_) return Incomplete(n_ + 1);
        c = b_[pos_++];
        continue;
      }
      if (c != '\r') return kMsgCorrupt;
      if (pos_ >= n_) return Incomplete(n_ + 1);
      if (b_[pos_++] != '\n') return kMsgCorrupt;
      *out = static_cast<int64_t>(neg ? 0 - v : v);
      return kMsgInteger;
    }
  }

  // The form clients send nearly always: a complete top-level array of bulk strings. Its outcome
  // is what Value gives; false (nothing decided) for anything else, which Value then parses.
  bool BulkArray() {
    if (pos_ >= n_ || b_[pos_] != '*') return false;
    pos_++;
    int64_t count = 0;
    if (Int(&count) != kMsgInteger || count < -1) return false;
    for (int64_t k = 0; k < count; k++) {
      if (pos_ >= n_ || b_[pos_] != '$') return false;
      pos_++;
      int64_t len = 0;
      if (Int(&len) != kMsgInteger || len < 0 || len > kMaxBulkLen) return false;
      const size_t want = static_cast<size_t>(len) + 2;
      if (n_ - pos_ < want || b_[pos_ + want - 2] != '\r' || b_[pos_ + want - 1] != '\n') {
        return false;
      }
      if (k == 0) {
        head_ = {pos_, want - 2};
      } else {
        args_->emplace_back(reinterpret_cast<const char*>(b_) + pos_, want - 2);
      }
      pos_ += want;
    }
    if (count > 0) {
      has_cmd_ = true;
      head_msg_ = kMsgString;
      cmd_level_ = 1;
      top_count_ = cmd_count_ = uint32_t(count);
    }
    return true;
  }

  // Position of the next CR LF at or after pos_, or n_.
  size_t FindCrlf() const {
    size_t from = pos_;
    while (from < n_) {
      const void* hit = std::memchr(b_ + from, '\r', n_ - from);
      if (hit == nullptr) return n_;
      const size_t k = static_cast<const uint8_t*>(hit) - b_;
      if (k + 1 >= n_) return n_;
      if (b_[k + 1] == '\n') return k;
      from = k + 1;
    }
    return n_;
  }

  RedisMsgType Value(int depth, Role role, Str* s, int64_t* iv) {
    if (depth >= kMaxDepth) return kMsgCorrupt;
    if (pos_ >= n_) return Incomplete(n_ + 1);
    const uint8_t type = b_[pos_++];
    switch (type) {
      case '\r':
        if (pos_ >= n_) return Incomplete(n_ + 1);
        return b_[pos_++] == '\n' ? kMsgLineEnd : kMsgCorrupt;
      case '$': {
        int64_t len = 0;
        RedisMsgType t = Int(&len);
        if (t != kMsgInteger) return t;
        if (len < 0 || len > kMaxBulkLen) return kMsgCorrupt;
        const size_t want = static_cast<size_t>(len) + 2;
        if (n_ - pos_ < want) return Incomplete(pos_ + want);
        if (b_[pos_ + want - 2] != '\r' || b_[pos_ + want - 1] != '\n') return kMsgCorrupt;
        *s = {pos_, want - 2};
        pos_ += want;
        return kMsgString;
      }
      case '*': {
        int64_t count = 0;
        RedisMsgType t = Int(&count);
        if (t != kMsgInteger) return t;
        if (count < -1) return kMsgCorrupt;
        return Array(depth, role, count);
      }
      case '+':
      case '-': {
        const size_t e = FindCrlf();
        if (e >= n_) return Incomplete(n_ + 1);
        *s = {pos_, e - pos_};
        pos_ = e + 2;
        return type == '+' ? kMsgString : kMsgError;
      }
      case ':': {
        RedisMsgType t = Int(iv);
        return t;
      }
      default:
        if ((type >= 'A' && type <= 'Z') || (type >= 'a' && type <= 'z')) {
          const size_t e = FindCrlf();
          if (e >= n_) return Incomplete(n_ + 1);
          *s = {pos_ - 1, e - pos_ + 1};
          pos_ = e + 2;
          return kMsgString;
        }
        return kMsgCorrupt;
    }
  }

  // Elements of an array. On the chain of first elements the array is looked into: when its first
  // element is not an array it holds the command, whose arguments are recorded.
  RedisMsgType Array(int depth, Role role, int64_t count) {
    const bool on_chain = role != kOther;
    if (on_chain) chain_level_++;
    const int level = chain_level_;
    bool is_cmd = false;
    uint32_t elems = 0;
    // Each element takes at least one byte, so a hostile count ends with the data.
    for (int64_t k = 0; k < count; k++) {
      Str s;
      int64_t iv = 0;
      const RedisMsgType t = Value(depth + 1, on_chain && elems == 0 ? kChain : kOther, &s, &iv);
      if (t == kMsgCorrupt || t == kMsgIncomplete) return t;
      if (t == kMsgLineEnd) continue;
      if (on_chain) {
        if (elems == 0) {
          if (t != kMsgArray) {
            is_cmd = true;
            has_cmd_ = true;
            head_msg_ = t;
            head_ = s;
            cmd_level_ = level;
          }
        } else if (is_cmd) {
          AddArg(t, s, iv);
        }
      }
      elems++;
    }
    if (role == kTop) top_count_ = elems;
    if (is_cmd) cmd_count_ = elems;
    return kMsgArray;
  }

  void AddArg(RedisMsgType t, Str s, int64_t iv) {
    if (t == kMsgString) {
      args_->push_back(View(s));
    } else if (t == kMsgInteger) {
      char tmp[24];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, iv);
      const size_t off = ints_->size();
      ints_->append(tmp, r.ptr);
      int_args_->push_back({uint32_t(args_->size()), uint32_t(off), uint32_t(r.ptr - tmp)});
      args_->emplace_back();
    } else {
      args_->emplace_back("?");
    }
  }

  const uint8_t* b_;
  size_t n_;
  size_t pos_ = 0;
  std::string* ints_;
  std::vector<IntArg>* int_args_;
  std::vector<std::string_view>* args_;
  size_t need_end_ = 0;
  bool has_cmd_ = false;
  int chain_level_ = 0;
  int cmd_level_ = 0;
  RedisMsgType head_msg_ = kMsgCorrupt;
  Str head_;
  uint32_t top_count_ = 0;
  uint32_t cmd_count_ = 0;
};

enum class Whole { kYes, kOpen, kNo };

// Whether b[pos..] holds a whole request array of bulk strings, the form every client sends: kOpen
// while the bytes end before it does and nothing so far rules it out.
Whole WholeRequestArray(std::string_view b, size_t pos) {
  const size_t n = b.size();
  auto number = [&](int64_t* out) {
    uint64_t v = 0;
    bool digits = false;
    for (;;) {
      if (pos >= n) return Whole::kOpen;
      const uint8_t c = uint8_t(b[pos++]);
      if (c >= '0' && c <= '9') {
        if (!DigitFits(v, c - '0', false)) return Whole::kNo;
        v = v * 10 + (c - '0');
        digits = true;
        continue;
      }
      if (c != '\r' || !digits) return Whole::kNo;
      if (pos >= n) return Whole::kOpen;
      if (b[pos++] != '\n') return Whole::kNo;
      *out = int64_t(v);
      return Whole::kYes;
    }
  };
  if (pos >= n || b[pos] != '*') return Whole::kNo;
  pos++;
  int64_t count = 0;
  if (Whole w = number(&count); w != Whole::kYes) return w;
  if (count < 1) return Whole::kNo;
  for (int64_t k = 0; k < count; k++) {
    if (pos >= n) return Whole::kOpen;
    if (b[pos++] != '$') return Whole::kNo;
    int64_t len = 0;
    if (Whole w = number(&len); w != Whole::kYes) return w;
    if (len > kMaxBulkLen) return Whole::kNo;
    const size_t want = size_t(len) + 2;
    if (n - pos < want) return Whole::kOpen;
    if (b[pos + want - 2] != '\r' || b[pos + want - 1] != '\n') return Whole::kNo;
    pos += want;
  }
  return Whole::kYes;
}

// Per-thread work space of the decoder: a decoder call never runs inside another on one thread.
struct Scratch {
  std::string buf;
  std::string ints;
  std::vector<IntArg> int_args;
  std::vector<std::string_view> args;
};
Scratch& TheScratch() {
  thread_local Scratch s;
  return s;
}

// The `avail` readable bytes at the cursor: in place when they lie in one packet (the cursor
// stays where it is), else one copy of them in `buf` (the cursor moves past them).
inline std::string_view ReadableRun(TcpReader* reader, uint32_t avail, std::string* buf,
                                    bool* in_place) {
  const auto one = reader->ReadableInPlace();
  *in_place = !one.empty();
  if (*in_place) return std::string_view(reinterpret_cast<const char*>(one.data()), one.size());
  buf->resize(avail);
  const auto rr = reader->Read({reinterpret_cast<uint8_t*>(buf->data()), buf->size()});
  return std::string_view(buf->data(), rr.eof ? size_t(rr.n) : buf->size());
}
// A rare large request leaves no large buffer behind on the thread.
void ShrinkScratch(Scratch& s) {
  constexpr size_t kKeep = 256 * 1024;
  if (s.buf.capacity() > kKeep) std::string().swap(s.buf);
  if (s.args.capacity() > kKeep / 16) {
    std::vector<IntArg>().swap(s.int_args);
    std::vector<std::string_view>().swap(s.args);
  }
}

// A cheap hash of a short text for the query-id cache: eight bytes per step, no library call.
inline uint64_t CacheHash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = uint64_t(s.size()) * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  if (s.size() >= 8) {
    // The last eight bytes, overlapping the ones already mixed in.
    std::memcpy(&w, s.data() + s.size() - 8, 8);
  } else {
    for (size_t k = s.size(); k-- > 0;) w = (w << 8) | uint8_t(s[k]);
  }
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

// The query identifier of a digest. Most traffic repeats a few digests: a small per-thread
// direct-mapped cache saves the MD5 of every repeat, and a miss only replaces one slot.
uint64_t QueryId(const std::string& digest) {
  struct Slot {
    std::string digest;
    uint64_t id = 0;
    bool used = false;
  };
  constexpr size_t kSlots = 1024;
  // A long digest is rare and not kept: the cache stays small.
  constexpr size_t kMaxCached = 256;
  if (digest.size() > kMaxCached) return core::ident::IDFromString(digest);
  thread_local std::array<Slot, kSlots> slots;
  Slot& s = slots[CacheHash(digest) & (kSlots - 1)];
  if (s.used && s.digest == digest) return s.id;
  s.id = core::ident::IDFromString(digest);
  s.digest.assign(digest);
  s.used = true;
  return s.id;
}

// Formats a saved position only when a debug line is written.
struct OffsetText {
  const tcp::Offset& o;
  std::string String() const { return rt::Sprintf("{%d %d}", o.packetIx, o.packetOffset); }
};

constexpr auto kMinDuration = std::chrono::nanoseconds(1000);
constexpr auto kMaxDuration = std::chrono::seconds(1);

}  // namespace

std::string_view StateName(RedisTransactionState s) {
  static constexpr std::string_view kNames[] = {"ST_INIT", "ST_RESET", "ST_REQ_PROCESSING",
                                                "ST_REQ_PROCESSED", "ST_CORRUPTED"};
  return s < std::size(kNames) ? kNames[s] : "ST_UNKNOWN";
}

RedisPacket getMsg(TcpReader* r, int depth) {
  if (depth >= kMaxDepth) return Kind(kMsgCorrupt);
  const tcp::Offset start = r->GetOffset();
  RedisPacket p = getMsgAt(r, depth);
  if (p.msg == kMsgCorrupt || p.msg == kMsgIncomplete) r->SetOffset(start);
  return p;
}

RedisConnectionState::RedisConnectionState(query::EventSender events, bool full_text)
    : Events_(events), full_text_(full_text) {}

void RedisConnectionState::resetSteps() {
  startingOffset_.Reset();
  need_ = 0;
  turnValues_ = 0;
  sendEvents(tcp::kNoTime);
  state_ = origin_.empty() ? ST_INIT : ST_RESET;
}

void RedisConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", origin_, int(state_), StateName(state_));
  origin_.clear();
  // Whether the bytes that follow can be placed, the sniffer tells with them.
  inStep_ = true;
  lineStart_ = afterCR_ = endsLine_ = replied_ = pipelines_ = false;
  resetSteps();
}

void RedisConnectionState::loseStep() {
  if (inStep_) log::Debugf("{%s} Request out of step", origin_);
  inStep_ = false;
  lineStart_ = afterCR_ = endsLine_ = replied_ = false;
  startingOffset_.Reset();
  need_ = 0;
  if (state_ == ST_REQ_PROCESSING) state_ = ST_RESET;
}

void RedisConnectionState::noteTail(std::string_view run) {
  const size_t n = run.size();
  if (n == 0) return;
  const bool lf = run[n - 1] == '\n' && (n >= 2 ? run[n - 2] == '\r' : afterCR_);
  lineStart_ = endsLine_ = lf;
  afterCR_ = run[n - 1] == '\r';
}

void RedisConnectionState::OnReset() { resetSteps(); }

DecoderResponse RedisConnectionState::OnRequest(tcp::Time ts, TcpReader* reader) {
  if (origin_.empty() && reader != nullptr && reader->PayloadStats().packets > 0) {
    origin_ = reader->GetOrigin();
  }
  if (state_ == ST_INIT) {
    if (log::Enabled(log::DEBUG)) {
      log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET reader=%t", origin_, int(state_),
                  StateName(state_), reader != nullptr);
    }
    state_ = ST_RESET;
  } else if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnRequest state %d %s ofs=%v reader=%t", origin_, int(state_),
                StateName(state_), OffsetText{startingOffset_}, reader != nullptr);
  }
  if (reader == nullptr) {
    startingOffset_.Reset();
    need_ = 0;
    sendEvents(ts);
    return DecoderDone;
  }
  if (reader->TakeDiscontinuity()) {
    // Bytes in front of these were lost or never seen: they may begin anywhere, inside a value
    // whose lines read like commands.
    loseStep();
  } else if (!inStep_ && replied_ && !pipelines_) {
    // The first bytes after a reply, from a client that waits for each reply: a command starts.
    log::Debugf("{%s} Request back in step after a reply", origin_);
    inStep_ = true;
    state_ = ST_RESET;
    startingOffset_.Reset();
  }
  replied_ = false;
  if (state_ == ST_CORRUPTED) {
    // The server drops a client after a protocol error: the rest of this turn is not commands.
    // Parsing it from a packet boundary would only find phantom commands inside the bad value.
    const uint32_t avail = reader->PayloadStats().readableBytes;
    if (avail > 0) {
      // Only its end matters: whether the client stopped at a line end before the reply.
      const uint32_t k = std::min<uint32_t>(avail, 2);
      char tail[2];
      (void)reader->Seek(avail - k, 1);
      (void)reader->Read({reinterpret_cast<uint8_t*>(tail), k});
      noteTail({tail, k});
    }
    reader->Clear();
    return DecoderDone;
  }
  if (state_ == ST_REQ_PROCESSING) {
    reader->SetOffset(startingOffset_);
  } else {
    state_ = ST_REQ_PROCESSING;
    need_ = 0;
  }
  onRequestTs_ = ts;
  return inStep_ ? processLoop(reader, "Request") : seekStep(reader);
}

DecoderResponse RedisConnectionState::OnResponse(tcp::Time ts, TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", origin_, int(state_), StateName(state_),
                OffsetText{startingOffset_});
  }
  if (reader != nullptr || !tcp::IsNoTime(ts)) {
    // A reply. One that comes after two values of a turn, or while a value after another is
    // still incomplete, shows a client that sends without waiting for replies.
    if (inStep_) {
      if (turnValues_ >= 2 || (turnValues_ >= 1 && state_ == ST_REQ_PROCESSING)) {
        pipelines_ = true;
      }
    } else {
      replied_ = endsLine_;
    }
    turnValues_ = 0;
  }
  sendEvents(ts);
  return DecoderDone;
}

void RedisConnectionState::sendEvents(tcp::Time end) {
  if (pendingEvents_.empty()) return;
  if (tcp::IsNoTime(end)) end = pendingEvents_.back()->Timestamp();
  for (auto& ev : pendingEvents_) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(end - ev->Timestamp());
    if (d < kMinDuration || d >= kMaxDuration) d = kMinDuration;
    ev->SetDuration(d);
    query::QueryEventPtr out = std::move(ev);
    if (Events_) Events_.Send(std::move(out));
  }
  pendingEvents_.clear();
}

// Events come back here when their last reader drops them, with their strings' capacity and the
// block that counts their references, which lives beside the event: once warm, a command costs no
// heap allocation. Each thread keeps its own free lists, so taking and returning an event is a
// few plain stores; threads trade full batches under one lock (the decoding thread takes what the
// metrics thread returns), and a thread that ends hands its events back.
constexpr size_t kBlockSize = 64;

class EventSlot {
 public:
  QueryEvent ev;
  alignas(std::max_align_t) unsigned char block[kBlockSize];
  EventSlot* next = nullptr;
};

class EventPool {
  using Slot = EventSlot;

 public:
  // A fresh event; Share hands it out, or Put takes it back unshared.
  static Slot* Take() {
    Local& l = local;
    Slot* s = l.take.Pop();
    return s != nullptr ? s : Refill(l);
  }
  // Appends the shared pointer to the slot's event, made in place.
  static void Share(Slot* s, std::vector<std::shared_ptr<QueryEvent>>* to) {
    to->emplace_back(&s->ev, Recycle{}, BlockAlloc<QueryEvent>{s});
  }
  static void PutUnshared(Slot* s) {
    s->ev.Recycle();
    Put(s);
  }

 private:
  static constexpr uint32_t kBatch = 64;
  // Free events kept in the shared batches; more are freed.
  static constexpr size_t kKeep = 4096;

  struct List {
    Slot* head;
    uint32_t n;
    Slot* Pop() {
      Slot* s = head;
      if (s != nullptr) {
        head = s->next;
        n--;
        // The next one is filled soon: its lines start coming now.
        if (head != nullptr) __builtin_prefetch(head);
      }
      return s;
    }
    void Push(Slot* s) {
      s->next = head;
      head = s;
      n++;
    }
    void FreeAll() {
      while (Slot* s = Pop()) delete s;
    }
  };

  enum State : uint8_t { kUnarmed, kLive, kDead };
  // Trivially destructible, so it stays usable after the thread's other locals are gone; Exit
  // runs its hand-back.
  struct Local {
    List take;  // events to hand out
    List give;  // events returned here, handed to the shared batches when full
    State state;
  };
  struct Exit {
    ~Exit() {
      Local& l = local;
      l.state = kDead;
      Give(l.take);
      Give(l.give);
      l.take = l.give = List{nullptr, 0};
    }
  };

  struct Shared {
    std::mutex mu;
    std::vector<List> batches;
    size_t slots = 0;
  };
  static Shared& TheShared() {
    static auto* shared = new Shared();  // events may be dropped while the process exits
    return *shared;
  }

  static inline thread_local constinit Local local{{nullptr, 0}, {nullptr, 0}, kUnarmed};

  static void Arm(Local& l) {
    thread_local Exit exit;
    (void)exit;
    l.state = kLive;
  }

  // Hands a batch to the shared list, or frees it when enough are kept.
  static void Give(List b) {
    if (b.head == nullptr) return;
    Shared& sh = TheShared();
    {
      std::lock_guard g(sh.mu);
      if (sh.slots + b.n <= kKeep) {
        sh.slots += b.n;
        sh.batches.push_back(b);
        return;
      }
    }
    b.FreeAll();
  }

  static Slot* Refill(Local& l) {
    if (l.state != kLive) {
      if (l.state == kDead) return new Slot();
      Arm(l);
    }
    // Events this thread dropped itself come back without a lock.
    if (l.give.head != nullptr) {
      std::swap(l.take, l.give);
      return l.take.Pop();
    }
    Shared& sh = TheShared();
    {
      std::lock_guard g(sh.mu);
      if (!sh.batches.empty()) {
        l.take = sh.batches.back();
        sh.batches.pop_back();
        sh.slots -= l.take.n;
      }
    }
    Slot* s = l.take.Pop();
    return s != nullptr ? s : new Slot();
  }

  static void Put(Slot* s) {
    Local& l = local;
    if (l.state != kLive) {
      if (l.state == kDead) {
        delete s;
        return;
      }
      Arm(l);
    }
    l.give.Push(s);
    if (l.give.n >= kBatch) {
      Give(l.give);
      l.give = List{nullptr, 0};
    }
  }

  // Runs when the last reference goes; the slot itself goes back when its block is released.
  struct Recycle {
    void operator()(QueryEvent* e) const { e->Recycle(); }
  };

  // The one allocation a shared pointer makes, its reference-count block, is the slot's own.
  template <class T>
  struct BlockAlloc {
    using value_type = T;
    Slot* slot;
    explicit BlockAlloc(Slot* s) : slot(s) {}
    template <class U>
    BlockAlloc(const BlockAlloc<U>& o) : slot(o.slot) {}  // NOLINT: rebinding
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));
      if (n != 1) rt::Panicf("event pool: %d blocks asked", n);
      return reinterpret_cast<T*>(slot->block);
    }
    void deallocate(T*, size_t) { Put(slot); }
    friend bool operator==(const BlockAlloc& a, const BlockAlloc& b) { return a.slot == b.slot; }
  };
};

RedisConnectionState::~RedisConnectionState() {
  if (spare_ != nullptr) EventPool::PutUnshared(spare_);
}

bool RedisConnectionState::addCommand(std::string_view cmd, std::span<const std::string_view> args,
                                      bool from_array, std::string_view label, int i, int level,
                                      bool prev_made) {
  if (spare_ == nullptr) spare_ = EventPool::Take();
  QueryEvent& ev = spare_->ev;
  if (!core::digest::redis::DigestTo(cmd, args, &ev.verb_, &ev.digest_)) {
    if (i > 0 && prev_made && log::Enabled(log::DEBUG)) {
      if (from_array) {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s]", origin_, label, i, level, OpaqueText(cmd));
      } else {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s] %+v", origin_, label, i, level, OpaqueText(cmd),
                    OpaqueText(cmd, args));
      }
    }
    return false;
  }
  if (full_text_) {
    // Of the commands the table knows, only these can carry a password.
    const std::string_view verb = ev.verb_;
    if (verb == "auth" || verb == "migrate" || verb == "config") {
      CommandTextTo(cmd, args, &ev.text_);
    } else {
      PlainCommandTextTo(cmd, args, &ev.text_);
    }
    ev.reason_ = &query::kEmpty;
  } else {
    ev.text_.clear();
    ev.reason_ = &QueryEvent::SamplingDisabledText();
  }
  ev.query_ = QueryId(ev.digest_);
  ev.origin_ = origin_;
  ev.timestamp_ = onRequestTs_;
  EventPool::Share(spare_, &pendingEvents_);
  spare_ = nullptr;
  return true;
}

DecoderResponse RedisConnectionState::processLoop(TcpReader* reader, std::string_view label) {
  const uint32_t avail = reader->PayloadStats().readableBytes;
  if (avail > 0 && avail < need_) {
    // The value that was incomplete cannot be complete yet: no copy, no parse.
    log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin_, label, 0, 1);
    startingOffset_ = reader->TrimAndSave();
    return DecoderNeedMore;
  }
  need_ = 0;
  const bool debug = log::Enabled(log::DEBUG);
  Scratch& sc = TheScratch();
  const tcp::Offset start = reader->GetOffset();
  // The values are parsed in place: from the packet itself when the readable run lies in one
  // (the cursor stays where it is), else from one copy of the run (the cursor moves past it).
  bool in_place;
  const std::string_view run = ReadableRun(reader, avail, &sc.buf, &in_place);
  const size_t n = run.size();
  Parser parser(run, &sc.ints, &sc.int_args, &sc.args);
  int i = 0;
  bool prev_made = false;
  size_t pos = 0;
  while (pos < n) {
    const size_t msg_start = pos;
    const RedisMsgType t = parser.Top(&pos);
    bool made = false;
    switch (t) {
      case kMsgIncomplete:
        log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin_, label, i, 1);
        if (!in_place) reader->SetOffset(start);
        (void)reader->Seek(int64_t(msg_start), 1);
        startingOffset_ = reader->TrimAndSave();
        need_ = parser.NeedEnd() - msg_start;
        turnValues_ += uint32_t(i);
        ShrinkScratch(sc);
        return DecoderNeedMore;
      case kMsgLineEnd:
        break;
      case kMsgString:
        made = addCommand(parser.Head(), {}, false, label, i, 1, prev_made);
        break;
      case kMsgArray: {
        if (parser.TopCount() == 0 || !parser.HasCommand()) break;
        const int level = parser.Level();
        if (parser.HeadMsg() != kMsgString) {
          log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin_, label, i, level,
                      int(parser.HeadMsg()));
          corrupt(run, i);
          if (in_place) (void)reader->Seek(int64_t(n), 1);
          ShrinkScratch(sc);
          return DecoderDone;
        }
        const std::string_view head = parser.Head();
        if (debug) {
          // Shown masked: a debug log must not carry passwords.
          auto known = !core::digest::redis::Digest(head).first.empty();
          log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", origin_, label, i, 1,
                      parser.TopCount(),
                      known ? CommandText(head, sc.args) : OpaqueText(head, sc.args));
          if (level > 1) {
            log::Debugf("{%s} %s[%d/%d] [arraylen:%d]", origin_, label, i, level,
                        parser.CommandCount());
          }
        }
        made = addCommand(head, sc.args, true, label, i, level + 1, prev_made);
        break;
      }
      default:
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin_, label, i, 1, int(t));
        corrupt(run, i);
        if (in_place) (void)reader->Seek(int64_t(n), 1);
        ShrinkScratch(sc);
        return DecoderDone;
    }
    prev_made = made;
    i++;
  }
  if (debug) log::Debugf("{%s} %s consumed packets containing %d msg", origin_, label, i);
  turnValues_ += uint32_t(i);
  state_ = ST_REQ_PROCESSED;
  startingOffset_.Reset();
  reader->Clear();
  ShrinkScratch(sc);
  return DecoderDone;
}

void RedisConnectionState::corrupt(std::string_view run, int i) {
  state_ = ST_CORRUPTED;
  startingOffset_.Reset();
  // Where the bad value ends is unknown: the decoder is out of step until it finds its place.
  turnValues_ += uint32_t(i) + 1;
  if (turnValues_ >= 2) pipelines_ = true;
  loseStep();
  state_ = ST_CORRUPTED;
  noteTail(run);
}

DecoderResponse RedisConnectionState::seekStep(TcpReader* reader) {
  const uint32_t avail = reader->PayloadStats().readableBytes;
  Scratch& sc = TheScratch();
  const tcp::Offset start = reader->GetOffset();
  bool in_place;
  const std::string_view run = ReadableRun(reader, avail, &sc.buf, &in_place);
  const size_t n = run.size();
  constexpr size_t kNone = std::string_view::npos;
  // Candidates are the line starts: after a CR LF, and the first byte when the bytes before it
  // ended a line. Bytes before a whole request array found there make no event.
  size_t cand = lineStart_ ? 0 : (afterCR_ && n > 0 && run[0] == '\n') ? 1 : kNone;
  size_t from = 0;
  for (;;) {
    if (cand == kNone) {
      const size_t k = run.find("\r\n", from);
      if (k == kNone) break;
      cand = k + 2;
    }
    if (cand >= n) break;
    if (run[cand] == '*') {
      const Whole w = WholeRequestArray(run, cand);
      if (w != Whole::kNo) {
        if (!in_place) reader->SetOffset(start);
        (void)reader->Seek(int64_t(cand), 1);
        if (w == Whole::kOpen) {
          // Perhaps a whole request once the rest arrives: wait for it here.
          startingOffset_ = reader->TrimAndSave();
          state_ = ST_REQ_PROCESSING;
          lineStart_ = true;
          afterCR_ = endsLine_ = false;
          ShrinkScratch(sc);
          return DecoderNeedMore;
        }
        log::Debugf("{%s} Request back in step", origin_);
        inStep_ = true;
        lineStart_ = afterCR_ = endsLine_ = false;
        state_ = ST_REQ_PROCESSING;
        need_ = 0;
        return processLoop(reader, "Request");
      }
    }
    from = cand;
    cand = kNone;
  }
  noteTail(run);
  state_ = ST_REQ_PROCESSED;
  startingOffset_.Reset();
  reader->Clear();
  ShrinkScratch(sc);
  return DecoderDone;
}

tcp::TcpConnectionHandlerFactory NewHandlerFactory(query::EventSender events, bool full_text) {
  return [events, full_text]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events, full_text);
    s->OnClear();
    return s;
  };
}

}  // namespace zr::proto::redis
