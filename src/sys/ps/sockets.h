// Listening TCP sockets of another process, read from /proc: the rows of its namespace's
// net/tcp and net/tcp6 files, tied to the process through the socket inodes of its descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::sys::ps {

// A TCP endpoint: 4 or 16 address bytes and a port.
struct TcpEndpoint {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  // "a.b.c.d:port" or "[ipv6]:port" (an IPv4-mapped address in its dotted form, unbracketed).
  std::string String() const;
};

using SocketRow = std::vector<std::string>;

// Field indexes of a socket row.
inline constexpr size_t kLocalAddressField = 1;
inline constexpr size_t kStateField = 3;
inline constexpr size_t kInodeField = 9;
inline constexpr std::string_view kStateListen = "0A";

// Rows of one /proc net/tcp-style file: the header skipped, lines of 10 or more fields kept.
std::vector<SocketRow> GetSocketsData(const std::string& path);
// Rows of <proc>/<pid>/net/tcp followed by those of tcp6.
std::vector<SocketRow> GetProcessSocketData(const std::string& proc, pid_t pid);
// Rows whose field at each criterion's index equals the criterion's text.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::vector<std::pair<size_t, std::string>>& criteria);
// Link targets of the process's descriptors, in name order.
std::vector<std::string> GetOpenFiles(const std::string& proc, pid_t pid);
// The listening-socket rows that belong to the process, in descriptor order.
std::vector<SocketRow> GetListenSockets(const std::string& proc, pid_t pid);

// "0100007F:18EB" -> 127.0.0.1:6379; none when malformed.
std::optional<TcpEndpoint> ParseAddrFromProc(std::string_view text);
std::optional<std::vector<uint8_t>> ParseIPFromProc(std::string_view hex);

}  // namespace zr::sys::ps
