#include "proto/tcp/sniffer/conn.h"

#include <algorithm>

#include "log/log.h"

namespace zr::proto::tcp::sniffer {

namespace {

std::atomic<uint32_t> g_stream_length_limit{100};

// Packets may wait behind a gap up to this many before an unforced flush drops the readable part.
constexpr uint32_t kMaxPacketsBehindGap = 16;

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

}  // namespace

void SetStreamLengthLimit(uint32_t limit) { g_stream_length_limit.store(limit); }
uint32_t StreamLengthLimit() { return g_stream_length_limit.load(std::memory_order_relaxed); }

Conn::PushResult Conn::pushPacket(const TcpPacket& P) {
  const bool isReq = P.IsRequest;
  TcpStream& S = isReq ? request : response;
  TcpStream& O = isReq ? response : request;
  const uint32_t L = StreamLengthLimit();
  size_t b = S.packets.size();
  size_t pos = 0;

  const bool continues =
      O.packets.empty() && P.AckSeq == S.lastAck && !(isReq && processingResponse);
  if (continues) {
    if (L > 0 && b == L && !S.packets.front().Payload.empty()) {
      const auto st = sendPartialPayload(isReq, true, true);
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
      if (pos == 0) {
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
    }
    return {};
  }

  const uint32_t len = uint32_t(P.Payload.size());
  // The outcome stays in two plain flags until the return, so that it never goes through memory
  // byte by byte.
  bool pending = false;
  if (isReq) {
    bool gaveUp = false;
    if (pos > 0) {
      Keep(S, pos, P);
      pending = true;
    } else {
      // The stream is empty here (every path to position 0 empties it): the decoder reads the
      // borrowed bytes, and only what it leaves is copied.
      PutFirst(S, P);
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
    while (sendPartialPayload(true, true, first) != PartialCleared) first = false;
  }
  request.packets.clear();
  if (skipResponse) {
    response.packets.clear();
    return;
  }
  if (!hadRequest && !response.packets.empty()) {
    bool useLast = lastTimeForResponse;
    while (sendPartialPayload(false, true, useLast) != PartialCleared) useLast = false;
  }
  handler->OnResponse(kNoTime, nullptr);
  response.packets.clear();
}

PartialSendStatus Conn::sendPartialPayload(bool isRequest, bool force, bool useLastTime) {
  TcpStream& S = isRequest ? request : response;
  // After a drop the flush goes on, unforced and with the empty time, on what is left. It is a
  // loop rather than recursion so that a long run of gaps cannot exhaust the stack; a nested
  // "keep waiting" reads as progress to the caller, since something was dropped.
  bool top = true;
  for (;;) {
    if (S.packets.empty()) return PartialCleared;
    TcpReader r(&S);
    const size_t T = S.packets.size();
    const uint32_t R = r.PayloadStats().readablePackets;
    const Time t = useLastTime && R > 0 ? S.packets[R - 1].Timestamp : kNoTime;
    if (isRequest) {
      handler->OnRequest(t, &r);
    } else {
      handler->OnResponse(t, &r);
    }
    processingResponse = !isRequest;
    if (S.packets.size() != T) return S.packets.empty() ? PartialCleared : PartialSent;
    if (!force && T - R <= kMaxPacketsBehindGap) return top ? PartialFail : PartialSent;
    // Drop the readable prefix: at least one packet, so a stream whose first packet lost its
    // payload to the overload rule still moves on.
    const size_t drop = std::min<size_t>(std::max<uint32_t>(R, 1), T);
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
  syncStatus.store(StatusClosed);
}

}  // namespace zr::proto::tcp::sniffer
