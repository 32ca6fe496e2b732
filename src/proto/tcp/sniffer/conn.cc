#include "proto/tcp/sniffer/conn.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "log/log.h"

namespace zr::proto::tcp::sniffer {

namespace {

std::atomic<uint32_t> g_stream_length_limit{100};

// Packets may wait behind a gap up to this many before an unforced flush drops the readable part.
constexpr uint32_t kMaxPacketsBehindGap = 16;

// How far from the request front a segment may lie and still be taken for a retransmission
// (behind) or for data after a hole (ahead); beyond it the sequence numbers are taken to have
// started over, as when a port is reused unseen. Far above any receive window.
constexpr uint32_t kSeqWindow = 1u << 24;

uint32_t EndSeq(const TcpPacket& p) { return p.Seq + uint32_t(p.Payload.size()); }

void Keep(TcpStream& s, size_t pos, const TcpPacket& p) {
  TcpPacket q = p;
  q.Save();
  s.packets.insert(s.packets.begin() + long(pos), std::move(q));
}

// Files the borrowed packet at the front of the stream for a decoder call (the stream is empty
// there in every path; an append is the cheap form of that insert).
void PutFirst(TcpStream& s, const TcpPacket& p) {
  if (s.packets.empty()) [[likely]] {
    s.packets.push_back(p);
  } else {
    s.packets.insert(s.packets.begin(), p);
  }
}

// Whatever the decoder left in the stream outlives the capture buffer: copy it now. A packet the
// decoder consumed at once is never copied.
void SaveKept(TcpStream& s) {
  for (auto& q : s.packets) q.Save();
}

// Also when the decoder panics: the stream may be flushed again while the connection closes.
struct SaveOnExit {
  TcpStream& s;
  explicit SaveOnExit(TcpStream& st) : s(st) {}
  ~SaveOnExit() { SaveKept(s); }
};

// The connections whose streams hold payload, to find the one holding the most; guarded by
// g_holders_mu, which also keeps each listed connection alive while it is looked at.
std::mutex g_holders_mu;
std::unordered_set<Conn*>& Holders() {
  static auto* h = new std::unordered_set<Conn*>();  // connections may end while the process exits
  return *h;
}
std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_held_budget{kHeldBudget};

uint64_t StreamBytes(const TcpStream& s) {
  uint64_t n = 0;
  for (const auto& q : s.packets) n += q.Payload.size();
  return n;
}

}  // namespace

void SetHeldBudget(uint64_t bytes) { g_held_budget.store(bytes == 0 ? kHeldBudget : bytes); }
uint64_t HeldBytes() { return g_held.load(); }

Conn::~Conn() {
  const uint64_t h = held.load(std::memory_order_relaxed);
  if (h == 0) return;
  g_held.fetch_sub(h);
  std::lock_guard g(g_holders_mu);
  Holders().erase(this);
}

bool Conn::settle() {
  if (request.packets.empty() && response.packets.empty() &&
      held.load(std::memory_order_relaxed) == 0) [[likely]] {
    return false;
  }
  const uint64_t now = StreamBytes(request) + StreamBytes(response);
  const uint64_t before = held.load(std::memory_order_relaxed);
  if (now == before) return false;
  if (before == 0 || now == 0) {
    std::lock_guard g(g_holders_mu);
    held.store(now);
    if (now == 0) {
      Holders().erase(this);
    } else {
      Holders().insert(this);
    }
  } else {
    held.store(now);
  }
  if (now < before) {
    g_held.fetch_sub(before - now);
    return false;
  }
  if (g_held.fetch_add(now - before) + (now - before) <= g_held_budget.load()) return false;
  // Over the budget: the connection holding the most drops it. One that this thread runs too (a
  // synchronous connection of the same capture) drops it now; any other is told to, and does so
  // before it files its next packet.
  Conn* most = nullptr;
  {
    uint64_t mostHeld = 0;
    std::lock_guard g(g_holders_mu);
    for (Conn* c : Holders()) {
      const uint64_t h = c->held.load(std::memory_order_relaxed);
      if (h > mostHeld && (c == this || !c->dropHeld.load(std::memory_order_relaxed))) {
        most = c;
        mostHeld = h;
      }
    }
    if (most == nullptr || most == this) return most == this;
    most->dropHeld.store(true);
    if (owner == nullptr || most->owner != owner || syncStatus.load() != StatusSync ||
        most->syncStatus.load() != StatusSync) {
      return false;
    }
  }
  // Both are filed on this capture thread alone, so `most` cannot end meanwhile.
  most->dropAll();
  return false;
}

void Conn::dropAll() {
  dropHeld.store(false);
  log::Debugf(
      "unfinished requests over %d bytes: dropped %d bytes of the connection holding the most",
      g_held_budget.load(), held.load());
  if (!request.packets.empty()) {
    // What follows starts anywhere in the requests dropped.
    reqFront = EndSeq(request.packets.back());
    haveReqFront = true;
    request.discontinuity = true;
  }
  request.packets.clear();
  response.packets.clear();
  processingResponse = false;
  (void)settle();
  if (handler) handler->OnReset();
}

Conn::PushResult Conn::pushPacket(const TcpPacket& P) {
  if (dropHeld.load(std::memory_order_relaxed)) [[unlikely]]
    dropAll();
  PushResult r = filePacket(P);
  if (settle()) [[unlikely]] {
    dropAll();
    r.pending = false;
  }
  return r;
}

PartialSendStatus Conn::sendPartialPayload(bool isRequest, bool force, bool useLastTime) {
  const PartialSendStatus st = partialPayload(isRequest, force, useLastTime);
  // A flush only lets go of packets: nothing new to enforce.
  (void)settle();
  return st;
}

void SetStreamLengthLimit(uint32_t limit) { g_stream_length_limit.store(limit); }
uint32_t StreamLengthLimit() { return g_stream_length_limit.load(std::memory_order_relaxed); }

bool Conn::frontHeld() const {
  return haveReqFront && !request.packets.empty() && SeqLess(reqFront, request.packets.front().Seq);
}

void Conn::beforeOffer() {
  const uint32_t front = request.packets.front().Seq;
  if (!haveReqFront || front != reqFront) {
    request.discontinuity = true;
    reqFront = front;
    haveReqFront = true;
  }
}

void Conn::afterOffer(uint32_t end, bool beyondGap) {
  if (!request.packets.empty()) {
    reqFront = request.packets.front().Seq;
    return;
  }
  reqFront = end;
  if (beyondGap) request.discontinuity = true;
}

Conn::PushResult Conn::filePacket(const TcpPacket& P) {
  const bool isReq = P.IsRequest;
  TcpStream& S = isReq ? request : response;
  TcpStream& O = isReq ? response : request;
  const uint32_t L = StreamLengthLimit();
  size_t b = S.packets.size();
  size_t pos = 0;
  // Whether P waits for a hole in front of it instead of reaching the decoder.
  bool hold = false;

  if (isReq && haveReqFront && !P.Payload.empty() && (P.Flags & pcap::pkt::kFlagSYN) == 0) {
    const uint32_t behind = reqFront - P.Seq;
    if (behind != 0 && behind < kSeqWindow) {
      // Starts before the front: what the decoder was offered already is dropped, the rest filed.
      if (behind >= P.Payload.size()) return {};
      TcpPacket rest = P;
      rest.Seq = reqFront;
      rest.Payload = P.Payload.subspan(behind);
      return filePacket(rest);
    }
  }

  const bool continues =
      O.packets.empty() && P.AckSeq == S.lastAck && !(isReq && processingResponse);
  if (continues) {
    if (L > 0 && b == L && !S.packets.front().Payload.empty()) {
      const auto st = partialPayload(isReq, true, true);
      if (st != PartialFail && S.packets.size() != b) b = S.packets.size();
    }
    if (b == 0) {
      if (P.Seq == S.lastSeq && S.lastSeq != 0) return {};  // late duplicate of consumed data
      S.lastSeq = P.Seq;
      pos = 0;
    } else if (L != 0 && b >= L) {
      // Overload: keep the records (and so the turn's bookkeeping) but no more data until the
      // stream is flushed.
      if (!S.packets.front().Payload.empty()) {
        for (auto& q : S.packets) q.Payload = {};
        S.discontinuity = true;
      }
      return {};
    } else if (SeqLess(S.packets.back().Seq, P.Seq)) {
      pos = b;
      S.lastSeq = P.Seq;
    } else {
      auto it =
          std::lower_bound(S.packets.begin(), S.packets.end(), P.Seq,
                           [](const TcpPacket& q, uint32_t seq) { return SeqLess(q.Seq, seq); });
      pos = size_t(it - S.packets.begin());
      if (it != S.packets.end() && it->Seq == P.Seq) return {};  // retransmission
      if (pos == 0 && isReq && frontHeld() && !SeqLess(P.Seq, reqFront)) {
        // P falls in the hole in front of the kept packets: it goes in at its place, and reaches
        // the decoder with them once nothing is missing in front of it.
        const uint32_t room = S.packets.front().Seq - P.Seq;
        if (room < P.Payload.size()) {
          TcpPacket head = P;
          head.Payload = P.Payload.first(room);
          return filePacket(head);
        }
        hold = P.Seq != reqFront;
      } else if (pos == 0) {
        // In front of everything kept: what is kept cannot continue into it; start over.
        pushFIN(false, false);
        handler->OnClear();
        processingResponse = false;
        O.packets.clear();
        ResetNextSequence();
        b = 0;
      }
    }
  } else {
    // A turn change.
    if (!O.packets.empty() || !S.packets.empty()) {
      const bool sHeld = !S.packets.empty();
      const bool wasProcessing = processingResponse;
      if (!isReq && S.packets.empty() && !processingResponse) {
        // The response acknowledging exactly the readable request bytes ends the request without
        // an end-of-turn call.
        bool complete = S.lastAck == 0;
        if (!complete && SeqLess(S.lastAck, P.AckSeq)) {
          TcpReader r(&O);
          complete = r.PayloadStats().readableBytes == uint32_t(P.AckSeq - S.lastAck);
        }
        pushFIN(true, complete);
      } else {
        pushFIN(true, false);
      }
      if (isReq) {
        handler->OnReset();
        processingResponse = false;
        ResetNextSequence();
      } else if (sHeld || wasProcessing) {
        handler->OnReset();
        processingResponse = false;
      }
      b = 0;
    } else if (isReq || processingResponse) {
      const bool dirChange = isReq != processingResponse;
      if (dirChange && P.AckSeq != S.lastAck) pushFIN(true, false);
      handler->OnReset();
      processingResponse = false;
    }
    O.packets.clear();
    S.lastAck = P.AckSeq;
    S.lastSeq = P.Seq;
    pos = 0;
  }

  if (P.Flags & pcap::pkt::kFlagSYN) {
    pushFIN(false, false);
    handler->OnClear();
    processingResponse = false;
    if (isReq) {
      nextSequenceNumber = P.Seq + 1;
      haveNextSequence = true;
      // Followed from its start: the decoder knows where every byte belongs.
      reqFront = P.Seq + 1;
      haveReqFront = true;
      S.discontinuity = false;
    } else if ((P.Flags & pcap::pkt::kFlagACK) && !haveReqFront) {
      // The server's SYN-ACK tells where the client's bytes begin, though its SYN was missed.
      reqFront = P.AckSeq;
      haveReqFront = true;
      O.discontinuity = false;
    }
    return {};
  }

  const uint32_t len = uint32_t(P.Payload.size());
  // The outcome stays in two plain flags until the return, so that it never goes through memory
  // byte by byte.
  bool pending = false;
  if (isReq) {
    bool gaveUp = false;
    // A segment that starts a stream ahead of the front waits for the bytes in front of it (they
    // are late, or lost: then a flush gives the hole up).
    if (pos == 0 && S.packets.empty() && haveReqFront && P.Seq - reqFront - 1 < kSeqWindow - 1) {
      hold = true;
    }
    if (pos > 0 || hold) {
      Keep(S, pos, P);
      pending = true;
    } else {
      // The stream is empty here, or holds what waited for P to fill the hole in front of it:
      // the decoder reads the borrowed bytes, and only what it leaves is copied.
      PutFirst(S, P);
      uint32_t end = P.Seq + len;
      bool beyondGap = false;
      if (S.packets.size() > 1) [[unlikely]] {
        end = EndSeq(S.packets.back());
        beyondGap = TcpReader(&S).PayloadStats().readablePackets < S.packets.size();
      }
      beforeOffer();
      TcpReader r(&S);
      const SaveOnExit save(S);
      switch (handler->OnRequest(P.Timestamp, &r)) {
        case DecoderNeedMore:
          pending = true;
          break;
        case DecoderDone:
          S.packets.clear();
          break;
        case DecoderGiveUp:
          S.packets.clear();
          gaveUp = true;
          break;
        default:
          break;
      }
      afterOffer(end, beyondGap);
    }
    O.packets.clear();
    processingResponse = false;
    const uint32_t E = P.Seq + len;
    if (!haveNextSequence || SeqLess(nextSequenceNumber, E)) {
      nextSequenceNumber = E;
      haveNextSequence = true;
    }
    return PushResult{pending, gaveUp};
  }

  if (!haveNextSequence || P.AckSeq != nextSequenceNumber) {
    if (!S.packets.empty() || !O.packets.empty()) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
          "cntOtherPackets=%d",
          nextSequenceNumber, P.AckSeq, pos, S.packets.size(), O.packets.size());
    }
    pushFIN(true, false);
    handler->OnReset();
    processingResponse = false;
    ResetNextSequence();
    return {};
  }
  if (pos > 0) {
    Keep(S, pos, P);
    pending = true;
  } else {
    PutFirst(S, P);
    TcpReader r(&S);
    const SaveOnExit save(S);
    if (handler->OnResponse(P.Timestamp, &r) == DecoderDone) {
      S.packets.clear();
    } else {
      pending = true;
    }
  }
  O.packets.clear();
  processingResponse = true;
  return PushResult{pending, false};
}

void Conn::pushFIN(bool lastTimeForResponse, bool skipResponse) {
  const bool hadRequest = !request.packets.empty();
  if (hadRequest) {
    bool first = true;
    while (partialPayload(true, true, first) != PartialCleared) first = false;
  }
  request.packets.clear();
  if (skipResponse) {
    response.packets.clear();
    return;
  }
  if (!hadRequest && !response.packets.empty()) {
    bool useLast = lastTimeForResponse;
    while (partialPayload(false, true, useLast) != PartialCleared) useLast = false;
  }
  handler->OnResponse(kNoTime, nullptr);
  response.packets.clear();
}

PartialSendStatus Conn::partialPayload(bool isRequest, bool force, bool useLastTime) {
  TcpStream& S = isRequest ? request : response;
  // After a drop the flush goes on, unforced and with the empty time, on what is left. It is a
  // loop rather than recursion so that a long run of gaps cannot exhaust the stack; a nested
  // "keep waiting" reads as progress to the caller, since something was dropped.
  bool top = true;
  for (;;) {
    if (S.packets.empty()) return PartialCleared;
    TcpReader r(&S);
    const size_t T = S.packets.size();
    // Packets waiting for a hole in front of them wait like packets behind a gap.
    if (isRequest && !force && T <= kMaxPacketsBehindGap && frontHeld()) {
      return top ? PartialFail : PartialSent;
    }
    const uint32_t R = r.PayloadStats().readablePackets;
    const Time t = useLastTime && R > 0 ? S.packets[R - 1].Timestamp : kNoTime;
    const uint32_t end = EndSeq(S.packets.back());
    if (isRequest) {
      beforeOffer();
      handler->OnRequest(t, &r);
    } else {
      handler->OnResponse(t, &r);
    }
    processingResponse = !isRequest;
    if (S.packets.size() != T) {
      if (isRequest) afterOffer(end, R < T);
      return S.packets.empty() ? PartialCleared : PartialSent;
    }
    if (!force && T - R <= kMaxPacketsBehindGap) return top ? PartialFail : PartialSent;
    // Drop the readable prefix: at least one packet, so a stream whose first packet lost its
    // payload to the overload rule still moves on.
    const size_t drop = std::min<size_t>(std::max<uint32_t>(R, 1), T);
    if (isRequest) {
      // What the decoder was reading is gone: the bytes after it start anywhere.
      request.discontinuity = true;
      reqFront = drop < T ? S.packets[drop].Seq : EndSeq(S.packets[drop - 1]);
    }
    S.packets.erase(S.packets.begin(), S.packets.begin() + long(drop));
    if (isRequest) {
      handler->OnRequest(t, nullptr);
    } else {
      handler->OnResponse(t, nullptr);
    }
    if (S.packets.empty()) return PartialCleared;
    force = false;
    useLastTime = false;
    top = false;
  }
}

void Conn::closeSync() {
  try {
    if (syncStatus.load() == StatusSync) pushFIN(false, false);
    handler->OnClear();
    processingResponse = false;
  } catch (...) {
    // A panic while closing is swallowed without a log line.
  }
  handler.reset();
  request.packets.clear();
  response.packets.clear();
  (void)settle();
  syncStatus.store(StatusClosed);
}

}  // namespace zr::proto::tcp::sniffer
