#include "snifferagent/capture.h"

#include <cstdint>
#include <algorithm>
#include <limits>

#include "proto/tcp/reader.h"
#include "proto/tcp/sniffer/conn.h"
#include "rt/text.h"

namespace zr::snifferagent {

namespace sniffer = proto::tcp::sniffer;

namespace {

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
  for (const Status& s : {
           FitInto(o.capture_buflen, "capture-buflen", &c.sniffer.bufLen),
           FitInto(o.capture_snaplen, "capture-snaplen", &c.sniffer.snaplen),
           FitInto(o.capture_timeout, "capture-timeout", &c.sniffer.timeout),
           FitInto(o.vlan_level, "vlan-level", &c.sniffer.vlanLevel),
           FitInto(o.vlan_id, "vlan-id", &c.sniffer.vlanID),
           FitInto(o.max_conn, "max-conn", &c.max_conn),
           FitInto(d.stream_length_limit, "stream-length-limit", &c.stream_length_limit),
       }) {
    if (!s) return Err(s.error());
  }
  c.sniffer.supportIPv6 = d.ipv6_capture;
  // The option is unsigned; the sniffer counts anything above 8 as 8.
  c.sniffer.subsampling = uint8_t(std::min<uint64_t>(o.capture_subsampling, 255));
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
    if (!s) return Err(std::string(proto::tcp::kEOF), ErrorKind::kEndOfInput);
    return s->GetPacketStats();
  };
  src.global_stats = [] { return sniffer::GetGlobalStats(); };
  return src;
}

}  // namespace zr::snifferagent
