#include "proto/redis/decoder.h"

#include <chrono>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/redis/text.h"

namespace zr::proto::redis {
namespace {

using sniffer::DecoderDone;
using sniffer::DecoderNeedMore;
using sniffer::DecoderResponse;
using sniffer::TcpReader;

enum class IntErr { kNone, kEOF, kEmpty, kCorrupt };

struct IntResult {
  int64_t value = 0;
  IntErr err = IntErr::kNone;
};

// A decimal integer ended by CR LF. Accumulates unsigned: an overlong number wraps instead of
// overflowing a signed integer.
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

// Formats a saved position only when a debug line is written.
struct OffsetText {
  const sniffer::Offset& o;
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
  const sniffer::Offset start = r->GetOffset();
  RedisPacket p = getMsgAt(r, depth);
  if (p.msg == kMsgCorrupt || p.msg == kMsgIncomplete) r->SetOffset(start);
  return p;
}

RedisConnectionState::RedisConnectionState(query::QueryEventChannel* events, bool full_text)
    : Events_(events), full_text_(full_text) {}

void RedisConnectionState::resetSteps() {
  startingOffset_.Reset();
  sendEvents(sniffer::kNoTime);
  state_ = origin_.empty() ? ST_INIT : ST_RESET;
}

void RedisConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", origin_, int(state_), StateName(state_));
  origin_.clear();
  resetSteps();
}

void RedisConnectionState::OnReset() { resetSteps(); }

DecoderResponse RedisConnectionState::OnRequest(sniffer::Time ts, TcpReader* reader) {
  if (origin_.empty() && reader != nullptr && reader->PayloadStats().packets > 0) {
    origin_ = reader->GetOrigin();
  }
  if (state_ == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET reader=%t", origin_, int(state_),
                StateName(state_), reader != nullptr);
    state_ = ST_RESET;
  } else {
    log::Debugf("{%s} #### OnRequest state %d %s ofs=%v reader=%t", origin_, int(state_),
                StateName(state_), OffsetText{startingOffset_}, reader != nullptr);
  }
  if (reader == nullptr) {
    startingOffset_.Reset();
    sendEvents(ts);
    return DecoderDone;
  }
  if (state_ == ST_CORRUPTED) {
    // The server drops a client after a protocol error: the rest of this turn is not commands.
    // Parsing it from a packet boundary would only find phantom commands inside the bad value.
    reader->Clear();
    return DecoderDone;
  }
  if (state_ == ST_REQ_PROCESSING) {
    reader->SetOffset(startingOffset_);
  } else {
    state_ = ST_REQ_PROCESSING;
  }
  onRequestTs_ = ts;
  return processLoop(reader, "Request");
}

DecoderResponse RedisConnectionState::OnResponse(sniffer::Time ts, TcpReader* reader) {
  log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", origin_, int(state_), StateName(state_),
              OffsetText{startingOffset_});
  sendEvents(ts);
  return DecoderDone;
}

void RedisConnectionState::sendEvents(sniffer::Time end) {
  if (pendingEvents_.empty()) return;
  if (sniffer::IsNoTime(end)) end = pendingEvents_.back()->Timestamp();
  for (auto& ev : pendingEvents_) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(end - ev->Timestamp());
    if (d < kMinDuration || d >= kMaxDuration) d = kMinDuration;
    ev->SetDuration(d);
    query::QueryEventPtr out = std::move(ev);
    if (Events_ != nullptr) Events_->Send(std::move(out));
  }
  pendingEvents_.clear();
}

bool RedisConnectionState::addCommand(std::string_view cmd, std::span<const std::string> args,
                                      bool from_array, std::string_view label, int i, int level,
                                      bool prev_made) {
  auto [verb, digest] = core::digest::redis::Digest(cmd, args);
  if (verb.empty()) {
    if (i > 0 && prev_made && log::Enabled(log::DEBUG)) {
      if (from_array) {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s]", origin_, label, i, level, OpaqueText(cmd, {}));
      } else {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s] %+v", origin_, label, i, level,
                    OpaqueText(cmd, {}), OpaqueText(cmd, args));
      }
    }
    return false;
  }
  std::string text;
  std::string reason;
  if (full_text_) {
    text = CommandText(cmd, args);
  } else {
    reason = kSamplingDisabled;
  }
  uint64_t id = core::ident::IDFromString(digest);
  pendingEvents_.push_back(std::make_shared<QueryEvent>(id, origin_, std::move(verb),
                                                        std::move(text), std::move(digest),
                                                        onRequestTs_, std::move(reason)));
  return true;
}

DecoderResponse RedisConnectionState::processLoop(TcpReader* reader, std::string_view label) {
  int i = 0;
  bool prev_made = false;
  std::vector<std::string> args;
  while (reader->PayloadStats().readableBytes > 0) {
    RedisPacket m = getMsg(reader, 0);
    bool made = false;
    switch (m.msg) {
      case kMsgIncomplete:
        log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin_, label, i, 1);
        startingOffset_ = reader->TrimAndSave();
        return DecoderNeedMore;
      case kMsgLineEnd:
        break;
      case kMsgString:
        made = addCommand(m.str, {}, false, label, i, 1, prev_made);
        break;
      case kMsgArray: {
        if (m.array.empty()) break;
        // A command whose first element is itself an array is that array's command.
        RedisPacket* arr = &m;
        int level = 1;
        while (!arr->array.empty() && arr->array[0].msg == kMsgArray) {
          arr = &arr->array[0];
          level++;
        }
        if (arr->array.empty()) break;
        const RedisPacket& head = arr->array[0];
        if (head.msg != kMsgString) {
          log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin_, label, i, level,
                      int(head.msg));
          state_ = ST_CORRUPTED;
          startingOffset_.Reset();
          return DecoderDone;
        }
        args.clear();
        for (size_t k = 1; k < arr->array.size(); k++) {
          RedisPacket& e = arr->array[k];
          if (e.msg == kMsgString) {
            args.push_back(std::move(e.str));
          } else if (e.msg == kMsgInteger) {
            args.push_back(std::to_string(e.integer));
          } else {
            args.emplace_back("?");
          }
        }
        if (log::Enabled(log::DEBUG)) {
          // Shown masked: a debug log must not carry passwords.
          auto known = !core::digest::redis::Digest(head.str, {}).first.empty();
          log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", origin_, label, i, 1,
                      m.array.size(),
                      known ? CommandText(head.str, args) : OpaqueText(head.str, args));
          if (level > 1) {
            log::Debugf("{%s} %s[%d/%d] [arraylen:%d]", origin_, label, i, level,
                        arr->array.size());
          }
        }
        made = addCommand(head.str, args, true, label, i, level + 1, prev_made);
        break;
      }
      default:
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin_, label, i, 1, int(m.msg));
        state_ = ST_CORRUPTED;
        startingOffset_.Reset();
        return DecoderDone;
    }
    prev_made = made;
    i++;
  }
  log::Debugf("{%s} %s consumed packets containing %d msg", origin_, label, i);
  state_ = ST_REQ_PROCESSED;
  startingOffset_.Reset();
  reader->Clear();
  return DecoderDone;
}

sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::QueryEventChannel* events,
                                                       bool full_text) {
  return [events, full_text]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events, full_text);
    s->OnClear();
    return s;
  };
}

}  // namespace zr::proto::redis
