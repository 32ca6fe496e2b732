/*
 * Turns parsed option values into the settings sniffers are made with, and gives the statistics
 * task a reader that does not keep its sniffer alive. ConfigInit's range checks must come first,
 * since only the two VLAN values are checked here. The stream length limit is applied separately,
 * as package-wide state.
 */
#include "snifferagent/capture.h"

#include <cstdint>
#include <limits>

#include "proto/tcp/reader.h"
#include "proto/tcp/sniffer/conn.h"
#include "rt/text.h"

namespace zr::snifferagent {

namespace sniffer = proto::tcp::sniffer;

namespace {

// On failure *out keeps its value. A VLAN ID of 5000 fits and passes; a level of 9000000000 is
// refused.
template <class T>
Status FitInto(int64_t v, const char* option, T* out) {
  if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) {
    return Err(rt::Sprintf("invalid value %d for --%s: out of range", v, option));
  }
  *out = T(v);
  return Ok();
}

}  // namespace

Result<CaptureSettings> CaptureSettingsFrom(const AgentOptions& o, const Derived& d) {
  CaptureSettings c;
  // The start-up has held these to their ranges; the VLAN values go to the capture filter as
  // given, so only whether they fit its parameters is checked here.
  for (const Status& s : {
           FitInto(o.vlan_level, "vlan-level", &c.sniffer.vlanLevel),
           FitInto(o.vlan_id, "vlan-id", &c.sniffer.vlanID),
       }) {
    if (!s) return Err(s.error());
  }
  // A plain cast drops high bits: an unchecked 4294967296 would become 0 here.
  c.sniffer.bufLen = int32_t(o.capture_buflen);
  c.sniffer.snaplen = int32_t(o.capture_snaplen);
  c.sniffer.timeout = int32_t(o.capture_timeout);
  c.max_conn = decltype(c.max_conn)(o.max_conn);
  c.stream_length_limit = uint32_t(d.stream_length_limit);
  c.sniffer.supportIPv6 = d.ipv6_capture;
  c.sniffer.subsampling = uint8_t(o.capture_subsampling);
  // Converts by number, so both enums must give each mode the same value.
  c.sync_mode = sniffer::CapSyncMode(int(d.capture_sync_mode));
  c.dump_file = o.dump_file;
  c.pcap_helper = o.pcap_helper;
  c.capture_device = o.capture_device;
  c.binding = o.binding;
  return c;
}

void ApplyPackageSettings(const CaptureSettings& c) {
  sniffer::SetStreamLengthLimit(c.stream_length_limit);
}

queryagent::PacketStatsSource PacketStatsSourceFor(
    std::weak_ptr<sniffer::TcpConnectionSniffer> weak) {
  queryagent::PacketStatsSource src;
  src.packet_stats = [weak = std::move(weak)]() -> Result<sniffer::Stat> {
    auto s = weak.lock();
    // The locked pointer keeps the sniffer from being freed during the call below.
    if (!s) return Err(std::string(proto::tcp::kEOF), ErrorKind::kEndOfInput);
    return s->GetPacketStats();
  };
  src.global_stats = [] { return sniffer::GetGlobalStats(); };
  return src;
}

}  // namespace zr::snifferagent
