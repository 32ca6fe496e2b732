// A stand-in for the local aggregator agent for the demo: listens on a unix stream socket,
// decodes the binary metric packets the agent writes, and prints the host-wide values of every
// second (all values with --all) until it is interrupted.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/aggregator/testing/packets.h"

namespace {

// With all unset, the first matching prefix decides: "host.verbs.get.tput" passes,
// "host.verbs.get.count" does not, and a name outside the three families is dropped.
bool Shown(std::string_view name, bool all) {
  if (all) return true;
  // The size check must come first: for a name shorter than the suffix the subtraction would wrap
  // and substr would throw.
  auto ends_with = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  // rfind with position 0 can match only at the start, so it is a prefix test that never scans the
  // rest of the name.
  if (name.rfind("host.totals.queries.", 0) == 0) return name.find(".band_") == name.npos;
  if (name.rfind("host.verbs.", 0) == 0) return ends_with(".tput");
  return name.rfind("agents.", 0) == 0 && name.find(".connections.") != name.npos;
}

}  // namespace

int main(int argc, char** argv) {
  using zr::core::aggregator::testing::DecodeStream;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [--all]\n", argv[0]);
    return 2;
  }
  const bool all = argc > 2 && std::string_view(argv[2]) == "--all";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating NUL, which the strcpy below relies on.
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  // The unlink after this copy clears a socket file left by an earlier run, because bind fails
  // when the path already exists.
  std::strcpy(addr.sun_path, argv[1]);
  ::unlink(argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("aggregator listening on %s\n", argv[1]);
  // Piped stdout is block-buffered, so without a flush a waiting script would not see this line.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Declared outside the read loop because a stream socket keeps no packet boundaries, and one
    // read may end mid-packet.
    std::string buf;
    char chunk[65536];
    uint32_t last_ts = 0;
    for (;;) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      // Zero means the peer closed and negative means an error; either ends this connection and
      // returns to accept.
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      for (const auto& p : DecodeStream(buf)) {
        // Consecutive packets with the same timestamp share one header.
        if (p.timestamp != last_ts) {
          time_t t = p.timestamp;
          char when[32];
          std::strftime(when, sizeof when, "%H:%M:%S", std::gmtime(&t));
          std::printf("--- second %s UTC (host %llu)\n", when,
                      static_cast<unsigned long long>(p.host));
          last_ts = p.timestamp;
        }
        for (const auto& r : p.records) {
          if (Shown(r.name, all)) std::printf("  %-48s %12g %c\n", r.name.c_str(), r.value, r.type);
        }
      }
      std::fflush(stdout);
    }
    ::close(c);
  }
}
