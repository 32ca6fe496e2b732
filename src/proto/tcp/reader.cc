/*
 * Reads the bytes of one stream straight from the payloads of its kept packets. Bounded and
 * FindByte walk forward from a given position and step into the next packet only when Continues
 * allows it. The reads call them with the cursor and store the new position only on success, so a
 * decoder can repeat a short read once more packets have arrived. The cursor is an index into the
 * stream's packet list, so dropping packets and moving the cursor belong together, as in
 * TrimAndSave and Clear.
 */
#include "proto/tcp/reader.h"

#include <algorithm>
#include <cstring>

#include "rt/panic.h"

namespace zr::proto::tcp {

void TcpStream::validateStream(uint32_t ix, uint32_t offset) const {
  const size_t count = packets.size();
  if (ix >= count) {
    // For an empty stream the count is 0, so (0, 0) passes here and the cursor of a cleared stream
    // can be saved and restored.
    if (ix == count && offset == 0) return;
    rt::Panicf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix, count, offset);
  }
  const size_t len = packets[ix].Payload.size();
  // An offset equal to the length passes, because Bounded leaves the cursor there after a packet's
  // last byte.
  if (offset > len) {
    rt::Panicf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix, count, offset,
               len);
  }
}

bool TcpReader::Continues(uint32_t ix, uint32_t ack) const {
  const auto& p = s_->packets;
  // Adding to ix instead of subtracting from the size keeps an empty list from wrapping to a huge
  // unsigned number.
  if (ix + 1 >= p.size()) return false;
  const TcpPacket& prev = p[ix];
  const TcpPacket& next = p[ix + 1];
  // The sum is cut to 32 bits because TCP sequence numbers wrap: a packet at 0xFFFFFFFE with 4
  // bytes is continued by Seq 2.
  return next.AckSeq == ack && prev.AckSeq == ack &&
         next.Seq == uint32_t(prev.Seq + uint32_t(prev.Payload.size()));
}

// The caller compares the count with n and takes over *to only when it got enough. With packets
// "abc" and "de", n = 4 from (0, 1) takes "bc", then "de", and ends at (1, 2).
uint32_t TcpReader::Bounded(Pos from, uint32_t n, uint8_t* out, Pos* to) const {
  *to = from;
  const auto& p = s_->packets;
  if (from.ix >= p.size()) return 0;
  const uint32_t ack = p[from.ix].AckSeq;
  uint32_t taken = 0;
  Pos pos = from;
  for (;;) {
    const auto& pay = p[pos.ix].Payload;
    // A position at the payload's end yields 0 here, not an unsigned wrap, and the loop goes on to
    // the continuing packet.
    const uint32_t avail = pos.off < pay.size() ? uint32_t(pay.size()) - pos.off : 0;
    const uint32_t take = std::min(n - taken, avail);
    if (take > 0) {
      if (out != nullptr) std::memcpy(out + taken, pay.data() + pos.off, take);
      taken += take;
      pos.off += take;
      // A read that ends exactly at a packet's end rests there, not at the next packet's start.
      *to = pos;
    }
    if (taken == n) break;
    if (!Continues(pos.ix, ack)) break;
    pos = Pos{pos.ix + 1, 0};
  }
  return taken;
}

int64_t TcpReader::FindByte(Pos from, uint8_t b, Pos* at) const {
  const auto& p = s_->packets;
  if (from.ix >= p.size()) return -1;
  const uint32_t ack = p[from.ix].AckSeq;
  // Counts the bytes passed in earlier packets: with "ab" and "c:", the search for ':' returns 2 +
  // 1 = 3 and sets *at to (1, 1).
  int64_t dist = 0;
  Pos pos = from;
  for (;;) {
    const auto& pay = p[pos.ix].Payload;
    if (pos.off < pay.size()) {
      const uint8_t* start = pay.data() + pos.off;
      const size_t avail = pay.size() - pos.off;
      const void* hit = std::memchr(start, b, avail);
      if (hit != nullptr) {
        const size_t k = static_cast<const uint8_t*>(hit) - start;
        *at = Pos{pos.ix, uint32_t(pos.off + k)};
        return dist + int64_t(k);
      }
      dist += int64_t(avail);
    }
    if (!Continues(pos.ix, ack)) return -1;
    pos = Pos{pos.ix + 1, 0};
  }
}

Result<uint8_t> TcpReader::ReadByte() {
  uint8_t b = 0;
  Pos to;
  if (Bounded(Pos{ix_, offset_}, 1, &b, &to) != 1) return Err(EndOfStream());
  ix_ = to.ix;
  offset_ = to.off;
  return b;
}

ReadResult TcpReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  // A stream never holds 4 GiB; a larger buffer simply cannot be filled.
  const uint32_t want = uint32_t(std::min<size_t>(buf.size(), UINT32_MAX));
  Pos to;
  const uint32_t got = Bounded(Pos{ix_, offset_}, want, buf.data(), &to);
  // Compared with the full buffer size, not with want, so a buffer beyond the 32-bit limit is
  // reported as short.
  if (got < buf.size()) return {got, true};
  ix_ = to.ix;
  offset_ = to.off;
  return {got, false};
}

Result<std::string> TcpReader::ReadBytes(uint8_t delim) {
  Pos at;
  const int64_t d = FindByte(Pos{ix_, offset_}, delim, &at);
  if (d < 0) return Err(EndOfStream());
  // The distance d excludes the delimiter, hence one byte more: for "ab:" d is 2 and the result
  // has 3 bytes.
  std::string out(size_t(d + 1), '\0');
  Pos to;
  if (Bounded(Pos{ix_, offset_}, uint32_t(d + 1), reinterpret_cast<uint8_t*>(out.data()), &to) !=
      uint32_t(d + 1)) {
    return Err(EndOfStream());
  }
  ix_ = to.ix;
  offset_ = to.off;
  return out;
}

Result<std::string> TcpReader::ReadMultiBytes(std::string_view delim) {
  if (delim.empty()) return std::string();
  if (delim.size() == 1) return ReadBytes(uint8_t(delim[0]));
  const auto& p = s_->packets;
  const Pos cursor{ix_, offset_};
  Pos from = cursor;
  int64_t base = 0;  // distance from the cursor to `from`
  for (;;) {
    Pos at;
    const int64_t d = FindByte(from, uint8_t(delim[0]), &at);
    if (d < 0) return Err(EndOfStream());
    // Compare the rest of the delimiter with the bytes that follow the candidate in list order.
    Pos q{at.ix, at.off + 1};
    bool match = true;
    for (size_t k = 1; k < delim.size(); k++) {
      while (q.ix < p.size() && q.off >= p[q.ix].Payload.size()) q = Pos{q.ix + 1, 0};
      // A partial match at the end of the data is not a mismatch: the other bytes may still come,
      // and the unchanged cursor lets the same call find them then.
      if (q.ix >= p.size()) return Err(EndOfStream());
      if (p[q.ix].Payload[q.off] != uint8_t(delim[k])) {
        match = false;
        break;
      }
      q.off++;
    }
    if (match) {
      const uint64_t total = uint64_t(base + d) + delim.size();
      if (total > UINT32_MAX) return Err(EndOfStream());
      std::string out(size_t(total), '\0');
      Pos to;
      // The comparison above crossed packets without looking at Seq or AckSeq, so only this copy
      // proves that the match lies in the readable run.
      if (Bounded(cursor, uint32_t(total), reinterpret_cast<uint8_t*>(out.data()), &to) !=
          uint32_t(total)) {
        return Err(EndOfStream());  // the delimiter lay across a gap
      }
      ix_ = to.ix;
      offset_ = to.off;
      return out;
    }
    // Go on after the candidate. The search keeps the cursor packet's AckSeq as the reference for
    // continuation, so restart it from there with the distance carried over.
    base += d + 1;
    // With "a\rb\r" and "\nx", the first CR (d = 1) fails on 'b', so base becomes 2 and the search
    // restarts at (0, 2). The next CR has d = 1 again, and the total is 2 + 1 + 2 = 5 bytes.
    from = Pos{at.ix, at.off + 1};
    if (from.ix != cursor.ix && p[from.ix].AckSeq != p[cursor.ix].AckSeq) {
      return Err(EndOfStream());
    }
  }
}

PayloadStatsResult TcpReader::PayloadStatsWalk() const {
  const auto& p = s_->packets;
  if (ix_ >= p.size()) return {};
  PayloadStatsResult r;
  const size_t len = p[ix_].Payload.size();
  const uint32_t unread = offset_ < len ? uint32_t(len - offset_) : 0;
  // The cursor's own packet counts only while it has unread bytes.
  r.packets = uint32_t(p.size() - ix_) - (unread == 0 ? 1 : 0);
  r.readablePackets = unread > 0 ? 1 : 0;
  r.readableBytes = unread;
  const uint32_t ack = p[ix_].AckSeq;
  // Runs even when the cursor's packet is used up, since a cursor resting at its end still reads
  // on into the packet that continues it.
  for (uint32_t i = ix_; Continues(i, ack); i++) {
    r.readablePackets++;
    r.readableBytes += uint32_t(p[i + 1].Payload.size());
  }
  return r;
}

std::span<const uint8_t> TcpReader::ReadableInPlace() const {
  const auto& p = s_->packets;
  if (ix_ >= p.size() || Continues(ix_, p[ix_].AckSeq)) return {};
  const auto& pay = p[ix_].Payload;
  if (offset_ >= pay.size()) return {};
  return pay.subspan(offset_);
}

ReadResult TcpReader::Seek(int64_t offset, int whence) {
  if (whence == 0) {
    ix_ = 0;
    offset_ = 0;
  } else if (whence != 1) {
    return {0, true};
  }
  const uint32_t n = uint32_t(offset);
  Pos to;
  // Without an output buffer Bounded only counts and moves.
  const uint32_t got = Bounded(Pos{ix_, offset_}, n, nullptr, &to);
  if (got < n) return {got, true};
  ix_ = to.ix;
  offset_ = to.off;
  return {offset, false};
}

Offset TcpReader::TrimAndSave() {
  auto& p = s_->packets;
  if (ix_ > 0) {
    // A cursor just past the last packet drops them all; the cap keeps the erase in range should
    // the list be shorter than the cursor's index.
    const size_t drop = std::min<size_t>(ix_, p.size());
    p.erase(p.begin(), p.begin() + drop);
    ix_ = 0;
  }
  // The offset counts within the cursor's packet, which is now the first, so it needs no change.
  return {0, offset_};
}

void TcpReader::Clear() {
  s_->packets.clear();
  ix_ = 0;
  offset_ = 0;
}

std::string TcpReader::GetOrigin() const {
  // Taking the front of an empty vector is undefined, so this stops first.
  if (s_->packets.empty()) rt::Panicf("GetOrigin on an empty stream");
  return s_->packets.front().GetSrc();
}

void TcpReader::SetOffset(Offset o) {
  // Checked before the fields change, so a panic leaves the cursor where it was.
  s_->validateStream(o.packetIx, o.packetOffset);
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
}

}  // namespace zr::proto::tcp
