// Capture through a helper program: an agent without the capture privilege runs a trusted helper
// that captures on "any" with the agent's filter and writes a pcap stream to its standard output,
// and reads that stream through a pipe. The helper lives exactly as long as the sniffer that reads
// it, and the agent interrupts itself when the helper ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proto/tcp/sniffer/setup.h"

namespace zr::proto::tcp::sniffer {

// The device name of the helper's sniffer.
inline constexpr const char* kHelperDevice = "helper";
// libpcap's link type of the "any" device (Linux cooked capture).
inline constexpr int32_t kDltLinuxSll = 113;
// How long the helper has to write the stream's header before the agent reads it.
inline constexpr std::chrono::seconds kHelperHeaderWait{2};

// What the helper road acts on; every unset member is the process's own.
struct HelperEnv {
  // Called once the helper process has ended, whatever its status: the agent interrupts itself so
  // that it shuts down and its supervisor starts it again.
  std::function<void()> interrupt;
  // The helper's standard error; -1: the agent's own (which is the log file when logging to one).
  int stderr_fd = -1;
  // The endpoints of the bindings on "any" (DenormalizeBindings, quietly).
  std::function<Result<std::vector<Endpoint>>(const std::string& bindings, bool ipv6)> endpoints;
};

// The helper's arguments after its path: "-i" "any" "-B" <bufLen in whole MiB> "-s" <snaplen>
// "-q" "-p" "-n" "-w" "-" "-f" <filter>.
std::vector<std::string> HelperArguments(int32_t bufLen, int32_t snaplen,
                                         const std::string& filter);

// Starts the helper at `helper` (opened and checked as a trusted executable, and run from that
// very descriptor), waits kHelperHeaderWait and makes a sniffer on the helper's stream. Errors: the
// filter composition's, "error creating pipe: %s", "Pcap Helper exec %q failed: %s" and
// "OpenOffline<%q> failed: %s"; after a failure no helper is left running.
NewSnifferResult NewTcpDumpHelper(const std::string& helper, const std::string& bindings,
                                  const SnifferSettings& s, const HelperEnv& env = {});

}  // namespace zr::proto::tcp::sniffer
