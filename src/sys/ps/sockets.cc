/*
 * Finds the listening TCP sockets of a process by joining two views under a proc tree: the rows of
 * its tcp and tcp6 tables and the link targets of its descriptors. GetListenSockets drives the
 * join: it loads the rows, keeps those in the listen state, then looks up each descriptor's socket
 * inode among them. Rows stay as text fields throughout, and the local address is decoded there
 * only to check that it parses. Nothing here returns an error: unreadable files, odd lines and
 * vanished descriptors are logged or skipped, and the result is just shorter or empty.
 */
#include "sys/ps/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "rt/text.h"
#include "sys/ps/addr.h"

namespace zr::sys::ps {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits on runs of blanks, so padding never produces an empty field and the field indexes stay
// the same however the columns are aligned.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  const char* ws = " \t\r\n\v\f";
  size_t i = 0;
  while ((i = s.find_first_not_of(ws, i)) != std::string_view::npos) {
    size_t j = s.find_first_of(ws, i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Gives -1 for anything but a hex digit; callers must test for that before shifting the value in.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TcpEndpoint::String() const {
  std::string ip_text = IPText(ip);
  std::string port_text = std::to_string(port);
  // The brackets depend on the text, not the byte count, because a 16-byte address can come back
  // from IPText in dotted form.
  if (ip_text.find(':') != std::string::npos) return "[" + ip_text + "]:" + port_text;
  return ip_text + ":" + port_text;
}

std::vector<SocketRow> GetSocketsData(const std::string& path) {
  std::vector<SocketRow> rows;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugf("Warning: unable to open %s : %s", path, std::strerror(errno));
    return rows;
  }
  std::string buf(kReadBuffer, '\0');
  // Carries the unfinished tail of one read over to the next, so a line split across two reads is
  // still seen whole.
  std::string pending;
  std::string header;
  bool have_header = false;
  int line_no = 0;
  auto handle_line = [&](std::string_view raw) {
    if (!have_header) {
      header = std::string(raw);
      have_header = true;
      return;
    }
    ++line_no;
    std::string_view line = Trim(raw);
    std::vector<std::string> f = Fields(line);
    // Ten fields make index 9, the inode, valid; GetListenSockets indexes the kept rows without
    // checking their size again.
    if (f.size() >= 10) {
      rows.push_back(std::move(f));
      return;
    }
    // Blank lines, "0" and "0 0" are dropped silently; all_of is true for an empty list, which
    // covers the blank line.
    if (f.size() < 3 &&
        std::all_of(f.begin(), f.end(), [](const std::string& x) { return x == "0"; })) {
      return;
    }
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, line_no,
               std::string(line), f, header, "<nil>");
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the loop like end of file, and the rows read so far are
    // still returned.
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_line(std::string_view(pending).substr(start, nl - start));
    }
    // Erasing has to wait until every complete line is handled, since handle_line gets views into
    // pending. The rows hold their own copies.
    pending.erase(0, start);
  }
  ::close(fd);
  // A last line without its newline is not used.
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(const std::string& proc, pid_t pid) {
  std::vector<SocketRow> rows = GetSocketsData(rt::Sprintf("%s/%d/net/tcp", proc, pid));
  std::vector<SocketRow> six = GetSocketsData(rt::Sprintf("%s/%d/net/tcp6", proc, pid));
  rows.insert(rows.end(), std::make_move_iterator(six.begin()), std::make_move_iterator(six.end()));
  return rows;
}

std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::vector<std::pair<size_t, std::string>>& criteria) {
  std::vector<SocketRow> out;
  for (const SocketRow& r : rows) {
    bool ok = true;
    for (const auto& [idx, want] : criteria) {
      // An index beyond the row counts as a mismatch, so short rows are left out rather than read
      // past their end. With no criteria every row is kept.
      if (idx >= r.size() || r[idx] != want) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(r);
  }
  return out;
}

std::vector<std::string> GetOpenFiles(const std::string& proc, pid_t pid) {
  namespace fs = std::filesystem;
  std::string dir = rt::Sprintf("%s/%d/fd/", proc, pid);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::Warnf("Error opening  %s : %s", dir, ec.message());
    return {};
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // The names sort as text, so descriptor 10 comes before descriptor 3.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // A descriptor can be closed between the listing and this read; its link is then gone and the
    // entry is skipped.
    fs::path target = fs::read_symlink(dir + n, ec);
    if (ec) continue;
    out.push_back(target.string());
  }
  return out;
}

std::vector<SocketRow> GetListenSockets(const std::string& proc, pid_t pid) {
  std::vector<SocketRow> listening =
      SelectSockets(GetProcessSocketData(proc, pid), {{kStateField, std::string(kStateListen)}});
  std::vector<SocketRow> out;
  if (listening.empty()) return out;
  for (const std::string& target : GetOpenFiles(proc, pid)) {
    // "socket:[<inode>]"
    if (target.size() < 10 || target.compare(0, 8, "socket:[") != 0 || target.back() != ']') {
      continue;
    }
    // Removes the 8-character prefix and the closing bracket: "socket:[12345]" has 14 characters,
    // and 14 - 9 leaves the 5 digits.
    std::string inode = target.substr(8, target.size() - 9);
    if (inode.empty() ||
        !std::all_of(inode.begin(), inode.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::vector<SocketRow> match = SelectSockets(listening, {{kInodeField, inode}});
    if (match.empty()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, match.size(), inode);
    // An inode found in more than one listening row is ambiguous and is passed over.
    if (match.size() != 1) continue;
    auto ep = ParseAddrFromProc(match[0][kLocalAddressField]);
    if (!ep) {
      log::Debugf("GLS error parsing TCP address: %v", match[0][kLocalAddressField]);
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, ep->String());
    // There is no deduplication: a socket held by two descriptors is added once for each.
    out.push_back(match[0]);
  }
  return out;
}

// Takes 8 or 32 hex digits, decodes them pairwise and then flips each group of four bytes:
// 0100007F gives 01 00 00 7F, then 7F 00 00 01, which is 127.0.0.1.
std::optional<std::vector<uint8_t>> ParseIPFromProc(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> b;
  b.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (b.size() != 4 && b.size() != 16) return std::nullopt;
  // The kernel prints each 32-bit word in host order (little-endian here).
  for (size_t i = 0; i < b.size(); i += 4)
    std::reverse(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + 4);
  return b;
}

std::optional<TcpEndpoint> ParseAddrFromProc(std::string_view text) {
  size_t colon = text.find(':');
  // Exactly one colon is accepted; a second one anywhere makes the text malformed.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = ParseIPFromProc(text.substr(0, colon));
  std::string_view port_hex = text.substr(colon + 1);
  if (!ip || port_hex.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(d);
    // Checking after each digit keeps the 32-bit value from overflowing on long input, while
    // leading zeros stay harmless: 018EB is still 0x18EB = 6379, and 1FFFF fails at its fifth
    // digit.
    if (port > 0xffff) return std::nullopt;
  }
  return TcpEndpoint{std::move(*ip), static_cast<uint16_t>(port)};
}

}  // namespace zr::sys::ps
