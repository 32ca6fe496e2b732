// TcpReader: the cursor through which a decoder reads one reassembled direction of a connection.
//
// The bytes stay in the packets the stream keeps; the reader walks them in order and only across
// packets that continue each other (same AckSeq as the packet where the read started, Seq =
// previous Seq + previous payload length), so a decoder never reads across a sequence gap or into
// the next turn. Every read that runs out of readable bytes reports end-of-data and, except the
// partial copy of Read into the caller's buffer, leaves the cursor and the stream unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "rt/result.h"

namespace zr::proto::tcp {

using pcap::pkt::TcpPacket;

// The error every read reports when it runs out of readable bytes.
inline constexpr std::string_view kEOF = "EOF";
inline Error EndOfStream() { return Error(std::string(kEOF), ErrorKind::kEndOfInput); }
inline bool IsEOF(const Error& e) { return e.Is(ErrorKind::kEndOfInput); }

// A saved cursor position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool operator==(const Offset&) const = default;
};

// One direction of a connection: the kept packets of the current turn, ordered by sequence number.
// Every kept packet is a private copy (Saved).
struct TcpStream {
  std::vector<TcpPacket> packets;
  uint32_t lastAck = 0;  // AckSeq of the packet that began the current turn
  uint32_t lastSeq = 0;  // Seq of the packet last appended or that began the turn
  // Bytes in front of the kept packets were lost, dropped or never seen since the decoder last
  // asked (TcpReader::TakeDiscontinuity). A stream starts so: only the client's SYN tells where
  // its bytes begin.
  bool discontinuity = true;

  // Panics with the "validateStream ..." texts when (ix, offset) is not a valid position: ix below
  // the packet count with offset at most that packet's payload length, or ix equal to the count
  // with offset 0.
  void validateStream(uint32_t ix, uint32_t offset) const;
};

// What Read and Seek did: bytes moved over, and whether they ran out of readable data.
struct ReadResult {
  int64_t n = 0;
  bool eof = false;
};

struct PayloadStatsResult {
  uint32_t packets = 0;          // packets from the cursor's packet on
  uint32_t readablePackets = 0;  // of those, the ones in the readable run
  uint32_t readableBytes = 0;    // bytes in the readable run
  bool operator==(const PayloadStatsResult&) const = default;
};

class TcpReader {
 public:
  explicit TcpReader(TcpStream* stream) : s_(stream) {}

  // The next byte; kEOF at the end of the readable run.
  [[nodiscard]] Result<uint8_t> ReadByte();
  // Copies the next buf.size() readable bytes into buf and advances past them. When fewer are
  // readable, copies those and returns their count with eof set, leaving the cursor unchanged.
  ReadResult Read(std::span<uint8_t> buf);
  // The bytes from the cursor up to and including the first `delim` in the readable run.
  [[nodiscard]] Result<std::string> ReadBytes(uint8_t delim);
  // The bytes from the cursor up to and including the first occurrence of `delim` (empty delim:
  // an empty result and no error).
  [[nodiscard]] Result<std::string> ReadMultiBytes(std::string_view delim);
  // Packets from the cursor on, readable packets and readable bytes.
  PayloadStatsResult PayloadStats() const {
    const auto& p = s_->packets;
    // The common case, a cursor in the last packet, inline: nothing can continue it.
    if (ix_ + size_t{1} == p.size()) {
      const size_t len = p[ix_].Payload.size();
      const uint32_t unread = offset_ < len ? uint32_t(len - offset_) : 0;
      return {unread > 0 ? 1u : 0u, unread > 0 ? 1u : 0u, unread};
    }
    return PayloadStatsWalk();
  }
  // The whole readable run, in place, when it lies in the cursor's packet alone (no continuing
  // packet follows); empty otherwise. Valid until the stream changes; moves nothing, so a decoder
  // that parses from it advances with Seek or consumes with Clear or TrimAndSave.
  std::span<const uint8_t> ReadableInPlace() const;
  // whence 0: from the start, 1: from the cursor; advances `offset` readable bytes. Short: (bytes
  // available, eof) and no movement beyond the whence-0 rewind. Any other whence: (0, eof).
  ReadResult Seek(int64_t offset, int whence);
  // Drops every packet before the cursor's packet and returns the cursor, now (0, offset).
  Offset TrimAndSave();
  // Empties the stream, also beyond a gap, and puts the cursor at (0, 0).
  void Clear();
  // Source endpoint of the stream's first packet ("a.b.c.d:port" or "[v6]:port"); the stream must
  // not be empty.
  std::string GetOrigin() const;
  Offset GetOffset() const { return {ix_, offset_}; }
  // Whether bytes were lost or skipped in front of the readable data since the last call, so
  // that the data may start in the middle of anything; clears the mark.
  bool TakeDiscontinuity() { return std::exchange(s_->discontinuity, false); }
  // Restores a saved position; panics (validateStream) when it no longer fits the stream.
  void SetOffset(Offset o);

 private:
  struct Pos {
    uint32_t ix;
    uint32_t off;
  };
  // Moves up to n readable bytes from `from` (copying into `out` when given); returns the count
  // and sets *to to the position after the last byte taken.
  uint32_t Bounded(Pos from, uint32_t n, uint8_t* out, Pos* to) const;
  // Steps from the end of packet `p.ix` to the start of the next when that continues it.
  bool Continues(uint32_t ix, uint32_t ack) const;
  PayloadStatsResult PayloadStatsWalk() const;
  // Distance from the cursor to the first `b` in the readable run, or -1.
  int64_t FindByte(Pos from, uint8_t b, Pos* at) const;

  TcpStream* s_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace zr::proto::tcp
