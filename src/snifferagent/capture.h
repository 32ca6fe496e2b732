// What the capture options turn into: the settings every sniffer is made with, and the reader of
// a sniffer's statistics for the packet statistics task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/tcp/sniffer/setup.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/stats.h"
#include "rt/result.h"
#include "snifferagent/config_init.h"
#include "snifferagent/options.h"

namespace zr::snifferagent {

struct CaptureSettings {
  // Every sniffer's settings; the factory and clock are the run loop's.
  proto::tcp::sniffer::SnifferSettings sniffer;
  proto::tcp::sniffer::CapSyncMode sync_mode = proto::tcp::sniffer::CapSyncMode::kSync;
  std::string dump_file;       // capture file; empty: the helper or live capture
  std::string pcap_helper;     // capture helper; empty: live capture
  std::string capture_device;  // empty: every device that carries a binding
  std::string binding;         // the normalised bindings
  int32_t max_conn = 0;
  uint32_t stream_length_limit = 0;  // packets per stream and direction; 0: no limit
};

// The capture settings of the option values. The values reach libpcap as they were given, so
// libpcap refuses what it cannot use; a value that does not even fit the C parameter it is passed
// in is refused here with the option's name.
[[nodiscard]] Result<CaptureSettings> CaptureSettingsFrom(const AgentOptions& o, const Derived& d);

// Sets the values the sniffer package keeps for every sniffer (the stream length limit).
void ApplyPackageSettings(const CaptureSettings& c);

// The statistics reader of a sniffer the run loop owns. The run loop frees a sniffer when its Run
// has returned, while the statistics task may still be ticking: the reader then answers as for
// an ended capture.
queryagent::PacketStatsSource PacketStatsSourceFor(
    std::weak_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer);

}  // namespace zr::snifferagent
