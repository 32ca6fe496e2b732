/*
 * Turns metric observations into a text line appended to a string, or into one binary packet at
 * the start of a caller's buffer. The binary encoder makes two passes: the first finds how many
 * leading observations fit, the second writes the header and records. Both passes must skip long
 * names by the same test and use the same record size, or the lengths in the header would disagree
 * with the bytes that follow.
 */
#include "core/aggregator/encode.h"

#include <bit>
#include <cstring>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/text.h"

namespace zr::core::aggregator {

namespace {

// Format 'f' with precision -1 writes as many digits as the value needs and no exponent: 1e-7
// becomes 0.0000001.
void AppendValue(double v, std::string& buf) { buf += rt::FormatFloat(v, 'f', -1); }

// Shifting puts the high byte first whatever the byte order of the machine.
void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

}  // namespace

void encodeObservation(const telemetry::Observation& o, std::string& buf) {
  if (o.Host != 0) {
    buf += std::to_string(o.Host);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  switch (o.Type) {
    case telemetry::kInterval:
    case telemetry::kCounter:
    case telemetry::kGauge:
      AppendValue(o.Value, buf);
      break;
    case telemetry::kTiming:
      AppendValue(o.Value / 1000, buf);
      buf += "us";
      break;
    default:
      // The name is already in buf at this point, so a caller that catches the panic finds a
      // partial line there.
      rt::ThrowPanic("unimplemented type" + std::string(1, static_cast<char>(o.Type)));
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

BinEncoded encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                    std::span<char> buf) {
  // Count what fits first, so a packet is only written when it holds something.
  size_t total = kPacketHeaderSize;
  size_t taken = 0, records = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxNameLen) {
      // total starts at the header size, so a buffer shorter than a header takes nothing, not even
      // an observation that would be dropped.
      if (total > buf.size()) break;
      taken++;
      continue;
    }
    size_t candidate = total + kRecordHeaderSize + o.Name.size();
    // With 40-byte names a record is 50 bytes, so a 508-byte buffer takes nine (16 + 450 = 466); a
    // tenth would need 516.
    if (candidate > buf.size()) break;
    total = candidate;
    taken++;
    records++;
  }
  if (taken == 0) return {};
  if (records == 0) {
    for (size_t i = 0; i < taken; i++) {
      log::Warnf("dropping metric %q: a name of %d bytes is longer than %d", obs[i].Name,
                 obs[i].Name.size(), kMaxNameLen);
    }
    return {taken, 0, {}};
  }

  char* p = buf.data();
  // One host and timestamp stand for the whole packet, so the observations passed in must share
  // both.
  const auto& first = obs[0];
  // The length travels in 16 bits, so the packet, and with it the size of buf, has to stay within
  // 65535 bytes.
  PutU16(p, static_cast<uint16_t>(total));
  PutU16(p + 2, static_cast<uint16_t>(records));
  PutU64(p + 4, first.Host);
  PutU32(p + 12, first.Timestamp);
  p += kPacketHeaderSize;
  for (size_t i = 0; i < taken; i++) {
    const auto& o = obs[i];
    if (o.Name.size() > kMaxNameLen) {
      log::Warnf("dropping metric %q: a name of %d bytes is longer than %d", o.Name, o.Name.size(),
                 kMaxNameLen);
      continue;
    }
    PutU64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = static_cast<char>(o.Type);
    p[9] = static_cast<char>(o.Name.size());
    std::memcpy(p + kRecordHeaderSize, o.Name.data(), o.Name.size());
    p += kRecordHeaderSize + o.Name.size();
  }
  // The packet is a view into buf and holds good only until the buffer is written again.
  return {taken, records, std::string_view(buf.data(), total)};
}

}  // namespace zr::core::aggregator
