/*
 * Answers from /proc whether the process may capture and which kernel release it runs on.
 * HasPrivileges first settles what the requested privilege and the effective user id decide alone,
 * and only then reads the status file and tests one bit of the CapEff mask. A status file that
 * can't be read, or has no usable mask, counts as no privilege. The detail functions take the path
 * as an argument, and the public ones pass the real paths.
 */
#include "sys/privileges.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "rt/text.h"

namespace zr::sys {
namespace {

constexpr uint8_t kCapNetRawByteBit = 0x20;  // bit 13 of the mask: bit 5 of its second byte

// Reads a whole small /proc file (at most 1 MiB).
std::optional<std::string> ReadSmallFile(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[2048];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The limit is checked after the append, so the result can exceed 1 MiB by less than one
    // buffer. Reaching it is no error: the text is simply cut there.
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    // One bad digit voids the whole text, so a mask is never half decoded.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

namespace detail {

bool HasPrivileges(Privilege p, uid_t euid, const std::string& status_path) {
  if (p == Privilege::kNone) return true;
  if (euid == 0) return true;
  // Only raw capture can be granted by a capability; kRoot ends here for a non-zero user id.
  if (p != Privilege::kRawCapture) return false;
  int err = 0;
  std::optional<std::string> status = ReadSmallFile(status_path, &err);
  if (!status) return false;
  std::string_view rest = *status;
  // Only whole lines count: a last line without its newline is not looked at.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    std::string_view line = rest.substr(0, nl + 1);
    // The first test makes sure that the line holds the seven characters of the label.
    if (line.size() <= 6 || line.substr(0, 7) != "CapEff:") continue;
    // The rest of the line still has its leading tab and its newline, which Trim removes before
    // decoding.
    std::optional<std::vector<uint8_t>> mask = DecodeHex(Trim(line.substr(7)));
    // A mask that doesn't decode is passed over, and a later CapEff line may still count.
    if (!mask) continue;
    if (mask->size() < 2) return false;
    // The mask is written with its highest byte first, so bits 8 to 15 are in the last byte but
    // one. For "0000000000002000" that byte is 0x20, and the bit is set.
    return ((*mask)[mask->size() - 2] & kCapNetRawByteBit) != 0;
  }
  return false;
}

Result<std::string> ReadOsRelease(const std::string& path) {
  int err = 0;
  std::optional<std::string> text = ReadSmallFile(path, &err);
  if (!text) return Err(rt::Sprintf("open %s: %s", path, std::strerror(err)));
  // A text without a newline is returned whole, and an empty file gives an empty string, not an
  // error.
  size_t nl = text->find('\n');
  if (nl != std::string::npos) text->resize(nl);
  return *text;
}

}  // namespace detail

bool CurrentProcessHasPrivileges(Privilege p) {
  return detail::HasPrivileges(p, ::geteuid(), rt::Sprintf("/proc/%d/status", ::getpid()));
}

Result<std::string> GetOsRelease() { return detail::ReadOsRelease("/proc/sys/kernel/osrelease"); }

}  // namespace zr::sys
