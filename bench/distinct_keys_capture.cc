// Writes a capture of GET commands whose keys are all different (letters only, so each one is a
// digest of its own): N commands over 50 client connections to 10.0.0.2:6379, 10,000 a second.
// With K, the keys repeat after K of them.
//   distinct_keys_capture FILE [N [K]]
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/pcap/testing/capture_writer.h"

namespace pt = zr::proto::pcap::testing;
using namespace std::chrono_literals;

namespace {

std::string Key(long n) {
  std::string k = "key";
  do {
    k += char('g' + n % 20);
    n /= 20;
  } while (n > 0);
  return k;
}

void Dump(pcap_dumper_t* d, const pt::Segment& s) {
  pt::Frame f = pt::MakeFrame(s, pt::Link::kEthernet);
  pcap_pkthdr h{};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(f.ts.time_since_epoch());
  h.ts.tv_sec = time_t(us.count() / 1000000);
  h.ts.tv_usec = suseconds_t(us.count() % 1000000);
  h.caplen = bpf_u_int32(f.bytes.size());
  h.len = h.caplen;
  pcap_dump(reinterpret_cast<u_char*>(d), &h, f.bytes.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [N [K]]\n", argv[0]);
    return 2;
  }
  const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long k = argc > 3 ? std::atol(argv[3]) : n;
  constexpr int kConns = 50;
  pcap_t* p = pcap_open_dead(pt::Dlt(pt::Link::kEthernet), 65535);
  pcap_dumper_t* d = pcap_dump_open(p, argv[1]);
  if (!d) {
    std::fprintf(stderr, "%s\n", pcap_geterr(p));
    return 1;
  }
  auto t = std::chrono::system_clock::time_point(1700000000s);
  std::vector<pt::TcpFlow> flows;
  for (int c = 0; c < kConns; c++) {
    flows.emplace_back("10.0.1." + std::to_string(c + 1), uint16_t(40000 + c), "10.0.0.2", 6379,
                       1000u * c, 900000, t, 10us);
    for (auto& s : flows.back().Open()) Dump(d, s);
  }
  for (long i = 0; i < n; i++) {
    auto& f = flows[size_t(i % kConns)];
    f.set_time(t + std::chrono::microseconds(100 * i));  // 10,000 commands a second
    const std::string key = Key(k > 0 ? i % k : i);
    Dump(d, f.Request("*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
                      "\r\n"));
    Dump(d, f.Response("$-1\r\n"));
  }
  for (auto& f : flows) {
    for (auto& s : f.Close()) Dump(d, s);
  }
  pcap_dump_close(d);
  pcap_close(p);
  return 0;
}
