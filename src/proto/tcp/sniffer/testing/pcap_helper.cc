// A capture helper for tests. With the agent's argument list ("-i" device "-B" MiB "-s" snaplen
// "-q" "-p" "-n" "-w" "-" "-f" filter) it captures on the device with the filter and writes the
// pcap stream to standard output, flushed as it comes, until it is killed or the reader
// goes away. The environment steers what a test needs besides:
//   ZR_HELPER_ARGS_FILE  the arguments after the program name are written there, one a line
//   ZR_HELPER_PID_FILE   its process id is written there
//   ZR_HELPER_ENV_FILE   its environment is written there, one variable a line
//   ZR_HELPER_MODE       "exit:<status>" ends at once without a stream; "replay:<file>" writes
//                        that capture file's packets instead of capturing and ends with 0;
//                        "hold:<file>" does the same and then waits until it is killed
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int Fail(const std::string& what, const char* why) {
  std::fprintf(stderr, "pcap_helper: %s: %s\n", what.c_str(), why);
  return 1;
}

void Dump(u_char* user, const pcap_pkthdr* h, const u_char* bytes) { pcap_dump(user, h, bytes); }

void OnPacket(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* d = reinterpret_cast<pcap_dumper_t*>(user);
  pcap_dump(user, h, bytes);
  // The reader is gone: end like the real helpers do.
  if (pcap_dump_flush(d) != 0) std::exit(1);
}

int Replay(const std::string& file, bool hold) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline(file.c_str(), err);
  if (!in) return Fail(file, err);
  pcap_dumper_t* d = pcap_dump_fopen(in, stdout);
  if (!d || pcap_dump_flush(d) != 0) return Fail("stdout", pcap_geterr(in));
  pcap_loop(in, -1, OnPacket, reinterpret_cast<u_char*>(d));
  pcap_dump_flush(d);
  if (hold) {
    for (;;) pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* f = std::getenv("ZR_HELPER_ARGS_FILE")) {
    std::ofstream out(f);
    for (const auto& a : args) out << a << "\n";
  }
  if (const char* f = std::getenv("ZR_HELPER_PID_FILE")) std::ofstream(f) << getpid() << "\n";
  if (const char* f = std::getenv("ZR_HELPER_ENV_FILE")) {
    std::ofstream out(f);
    for (char** e = environ; *e; e++) out << *e << "\n";
  }
  const std::string mode = std::getenv("ZR_HELPER_MODE") ? std::getenv("ZR_HELPER_MODE") : "";
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("replay:", 0) == 0) return Replay(mode.substr(7), false);
  if (mode.rfind("hold:", 0) == 0) return Replay(mode.substr(5), true);

  std::string device, filter;
  int mib = 0, snaplen = 262144;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-i") device = args[i + 1];
    if (args[i] == "-B") mib = std::atoi(args[i + 1].c_str());
    if (args[i] == "-s") snaplen = std::atoi(args[i + 1].c_str());
    if (args[i] == "-f") filter = args[i + 1];
  }
  if (device.empty() || filter.empty()) return Fail("arguments", "no -i or -f");
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(device.c_str(), err);
  if (!p) return Fail(device, err);
  pcap_set_snaplen(p, snaplen);
  if (mib > 0) pcap_set_buffer_size(p, mib << 20);
  pcap_set_promisc(p, 0);
  // Not immediate mode: that takes a ring of snaplen-sized slots, which a burst overruns. Packets
  // come in blocks at least every 10 ms instead, and each block is flushed whole.
  pcap_set_timeout(p, 10);
  if (pcap_activate(p) < 0) return Fail(device, pcap_geterr(p));
  bpf_program prog{};
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(p, &prog) != 0) {
    return Fail(filter, pcap_geterr(p));
  }
  pcap_freecode(&prog);
  // Privileges are needed only to open the capture.
  if (geteuid() == 0 && getuid() != 0 && setuid(getuid()) != 0) return Fail("setuid", "failed");
  pcap_dumper_t* d = pcap_dump_fopen(p, stdout);
  if (!d || pcap_dump_flush(d) != 0) return Fail("stdout", pcap_geterr(p));
  for (;;) {
    if (pcap_dispatch(p, -1, Dump, reinterpret_cast<u_char*>(d)) < 0) {
      return Fail("capture", pcap_geterr(p));
    }
    // The reader is gone: end like the real helpers do.
    if (pcap_dump_flush(d) != 0) return 1;
  }
}
