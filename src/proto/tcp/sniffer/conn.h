// One tracked client connection and the reassembly of its two directions.
//
// Every data packet is filed in its direction's stream in sequence order; duplicates are dropped,
// the change from request to response and back ("turns") is detected, and the decoder is called
// whenever the data at the front of a stream may be complete. Data that stays unusable behind a gap
// is offered once more and then dropped so the decoder can resynchronise. A response is accepted
// only when it acknowledges exactly the end of the request bytes seen.
//
// Sequence numbers compare in serial-number arithmetic (RFC 1982), so a request that crosses 2^32
// stays in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "proto/tcp/handler.h"
#include "proto/tcp/reader.h"
#include "proto/tcp/sniffer/key.h"

namespace zr::proto::tcp::sniffer {

// a precedes b in sequence space.
inline bool SeqLess(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Packets a stream may hold per direction (0: no limit); the run loop sets it from its option.
void SetStreamLengthLimit(uint32_t limit);
uint32_t StreamLengthLimit();

// Payload bytes that the streams of all connections of the process may hold for unfinished
// requests and replies. Each stream is capped by the stream length limit, but a connection whose
// request never ends holds up to that many packets of up to 64 KiB (about 6.4 MiB), and with
// thousands of connections that is tens of gigabytes. 64 MiB lets 512 connections hold a whole
// value of the largest size the decoder accepts (128 KiB) at the same moment, far more than a
// server has half-received at once. When a connection's packets take the total past it, the
// connection holding the most drops what it holds, as a corrupt request is dropped.
inline constexpr uint64_t kHeldBudget = uint64_t{64} << 20;
// For tests: a smaller budget (0 restores kHeldBudget), and the bytes held now.
void SetHeldBudget(uint64_t bytes);
uint64_t HeldBytes();

// Processing status of a connection.
enum SyncStatus : uint32_t {
  StatusSync = 0,          // packets are filed on the capture thread
  StatusSyncGivenUp = 1,   // the decoder gave up; packets are dropped
  StatusAsync = 2,         // packets go to the connection's shard worker
  StatusAsyncGivenUp = 3,  // async, and the decoder gave up
  StatusAsyncClosing = 4,  // close requested; the worker finishes it
  StatusClosed = 5,        // handler and streams released
};

// Result of a partial flush.
enum PartialSendStatus : uint8_t {
  PartialFail = 0,     // nothing consumed, keep waiting
  PartialSent = 1,     // progress; packets remain
  PartialCleared = 2,  // the stream is empty
};

struct SnifferCore;

// Owned through shared_ptr (the table, and in asynchronous mode the shard worker); the capture
// thread works on a plain pointer while only it can drop the connection.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // What every packet reads and writes, first and together.
  TcpStream request;
  TcpStream response;
  std::unique_ptr<TcpConnectionHandler> handler;
  uint32_t nextSequenceNumber = 0;  // end of the request bytes seen
  // Where the request bytes not yet offered to the decoder begin: the end of what it consumed or
  // what was dropped, or the start of what it keeps. Known from the client's SYN or the first
  // request byte on, and kept across turns: a segment that arrives ahead of it waits for the hole
  // in front of it, and one wholly behind it is a retransmission.
  uint32_t reqFront = 0;
  bool haveReqFront = false;
  std::atomic<uint32_t> syncStatus{StatusSync};
  uint32_t usageListNode = 0xFFFFFFFF;
  // Whether nextSequenceNumber holds a value: after a reset no response is accepted. A flag, not
  // the value 0, since a request may well end exactly at sequence number 0.
  bool haveNextSequence = false;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  void ResetNextSequence() {
    nextSequenceNumber = 0;
    haveNextSequence = false;
  }

  // Payload bytes its streams held when last counted into the process total, and whether it was
  // picked to drop them (by whichever connection took the total over the budget).
  std::atomic<uint64_t> held{0};
  std::atomic<bool> dropHeld{false};
  // The capture that files its packets while it is synchronous.
  const void* owner = nullptr;

  ConnKey key;
  int64_t synTs = 0;  // Unix ns of the client's opening SYN
  int64_t ackTs = 0;  // Unix ns of the client's first pure ACK

  // Whether the sniffer's table holds it (written by the capture thread, read by any).
  std::atomic<bool> tracked{false};

  // Asynchronous mode: the task state, which belongs to the shard worker that runs the
  // connection. Its flush timer is due at `deadline`; the worker's timer heap holds an entry for
  // it due at `queuedDeadline` (no later) while `timerLive`.
  int shard = -1;
  bool touched = false;  // filed in the worker's current batch
  bool timerLive = false;
  uint64_t timer_gen = 0;
  std::chrono::system_clock::time_point deadline{};
  std::chrono::system_clock::time_point queuedDeadline{};
  std::chrono::nanoseconds wait{0};
  bool sameDirection = false;
  bool dirRequest = false;
  bool gaveUp = false;
  std::shared_ptr<SnifferCore> core;  // set while async

  struct PushResult {
    bool pending = false;  // P is kept waiting for more data
    bool gaveUp = false;   // the decoder answered DecoderGiveUp
  };
  // Files one packet that carries payload or SYN.
  PushResult pushPacket(const TcpPacket& P);
  // Final flush of both streams at a turn change or a close; both are empty afterwards.
  void pushFIN(bool lastTimeForResponse, bool skipResponse);
  // Offers the readable prefix of one direction to the decoder; drops it when the decoder takes
  // nothing and more than 16 packets wait behind a gap, or when forced.
  PartialSendStatus sendPartialPayload(bool isRequest, bool force, bool useLastTime);
  // Drops both streams' packets and resets the decoder: the requests it was reading are lost.
  void dropAll();
  // Sync close: final flush, OnClear, then the handler and streams are released. Panics raised
  // by the decoder here are swallowed.
  void closeSync();

 private:
  PushResult filePacket(const TcpPacket& P);
  PartialSendStatus partialPayload(bool isRequest, bool force, bool useLastTime);
  // Counts what the streams hold into the process total; true when that takes the total over
  // the budget and this connection holds the most (the one holding the most is told otherwise).
  bool settle();
  // The kept request packets wait for a hole in front of them.
  bool frontHeld() const;
  // Before the decoder reads the request stream: a front that does not begin at reqFront gives
  // the hole up, and the decoder is told that bytes are missing.
  void beforeOffer();
  // After it: `end` is where the packets offered ended, `beyondGap` whether some lay behind a gap
  // (the decoder's clear drops them unread).
  void afterOffer(uint32_t end, bool beyondGap);
};

}  // namespace zr::proto::tcp::sniffer
