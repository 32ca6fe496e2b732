#include "proto/redis/text.h"

#include <cstring>
#include <vector>

namespace zr::proto::redis {
namespace {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Settings whose value is a secret.
bool IsPasswordSetting(std::string_view name) {
  for (std::string_view s :
       {"requirepass", "masterauth", "tls-key-file-pass", "tls-client-key-file-pass"}) {
    if (EqualFold(name, s)) return true;
  }
  return false;
}

// The space-separated words of the command string, then the arguments as they are.
template <typename Arg>
std::vector<std::string_view> Words(std::string_view cmd, std::span<const Arg> args) {
  std::vector<std::string_view> words;
  words.reserve(args.size() + 2);
  size_t i = 0;
  while (i <= cmd.size()) {
    size_t sp = cmd.find(' ', i);
    if (sp == std::string_view::npos) sp = cmd.size();
    std::string_view piece = Trim(cmd.substr(i, sp - i));
    if (!piece.empty()) words.push_back(piece);
    i = sp + 1;
  }
  for (const auto& a : args) words.emplace_back(a);
  return words;
}

template <typename Arg>
void JoinTo(std::string_view cmd, std::span<const Arg> args, std::string* out) {
  // Usually nothing is trimmed: the command starts with a letter and the last word ends with one.
  // Then the text is built in place, in one allocation at most.
  const std::string_view last = args.empty() ? cmd : std::string_view(args.back());
  if (!cmd.empty() && !IsSpace(cmd.front()) && !last.empty() && !IsSpace(last.back())) {
    size_t n = cmd.size();
    for (const auto& a : args) n += a.size() + 1;
    // Sized once and filled by plain copies: one library call, not one per word.
    out->resize(n);
    char* p = out->data();
    std::memcpy(p, cmd.data(), cmd.size());
    p += cmd.size();
    for (const auto& a : args) {
      const std::string_view w(a);
      *p++ = ' ';
      if (!w.empty()) std::memcpy(p, w.data(), w.size());
      p += w.size();
    }
    return;
  }
  // Otherwise built in a per-thread buffer and copied out trimmed.
  thread_local std::string buf;
  size_t n = cmd.size() + 1;
  for (const auto& a : args) n += a.size() + 1;
  buf.resize(n);
  char* p = buf.data();
  if (!cmd.empty()) std::memcpy(p, cmd.data(), cmd.size());
  p += cmd.size();
  *p++ = ' ';
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) *p++ = ' ';
    std::string_view a(args[i]);
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    p += a.size();
  }
  out->assign(Trim(std::string_view(buf.data(), size_t(p - buf.data()))));
  // A rare large command leaves no large buffer behind on the thread.
  if (buf.capacity() > 256 * 1024) std::string().swap(buf);
}

template <typename Arg>
std::string Join(std::string_view cmd, std::span<const Arg> args) {
  std::string out;
  JoinTo(cmd, args, &out);
  return out;
}

// The first word as Words would give it, without building the list.
template <typename Arg>
std::string_view FirstWord(std::string_view cmd, std::span<const Arg> args) {
  size_t i = 0;
  while (i <= cmd.size()) {
    size_t sp = cmd.find(' ', i);
    if (sp == std::string_view::npos) sp = cmd.size();
    std::string_view piece = Trim(cmd.substr(i, sp - i));
    if (!piece.empty()) return piece;
    i = sp + 1;
  }
  return args.empty() ? std::string_view() : std::string_view(args[0]);
}

template <typename Arg>
std::string OpaqueOf(std::string_view cmd, std::span<const Arg> args) {
  auto words = Words(cmd, args);
  if (words.empty()) return {};
  std::string out(words[0]);
  for (size_t i = 1; i < words.size(); i++) out += " ?";
  return out;
}

// Only AUTH, MIGRATE and CONFIG carry passwords; every other command is joined as it is.
template <typename Arg>
bool MayHoldPassword(std::string_view cmd, std::span<const Arg> args) {
  const std::string_view first = FirstWord(cmd, args);
  return EqualFold(first, "auth") || EqualFold(first, "migrate") || EqualFold(first, "config");
}

template <typename Arg>
std::string CommandTextOf(std::string_view cmd, std::span<const Arg> args) {
  if (!MayHoldPassword(cmd, args)) return Join(cmd, args);
  auto words = Words(cmd, args);
  if (words.empty()) return Join(cmd, args);
  if (EqualFold(words[0], "auth")) return OpaqueOf(cmd, args);

  std::vector<bool> masked;
  if (EqualFold(words[0], "migrate")) {
    masked.assign(words.size(), false);
    for (size_t i = 1; i < words.size(); i++) {
      size_t n = EqualFold(words[i], "auth") ? 1 : EqualFold(words[i], "auth2") ? 2 : 0;
      for (size_t k = 1; k <= n && i + k < words.size(); k++) masked[i + k] = true;
      i += n;
    }
  } else if (EqualFold(words[0], "config") && words.size() > 2 && EqualFold(words[1], "set")) {
    masked.assign(words.size(), false);
    for (size_t i = 2; i + 1 < words.size(); i += 2) {
      if (IsPasswordSetting(words[i])) masked[i + 1] = true;
    }
  }
  bool any = false;
  for (bool m : masked) any = any || m;
  if (!any) return Join(cmd, args);

  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    if (masked[i]) {
      out += '?';
    } else {
      out += words[i];
    }
  }
  return std::string(Trim(out));
}

}  // namespace

std::string OpaqueText(std::string_view cmd, std::span<const std::string> args) {
  return OpaqueOf(cmd, args);
}
std::string OpaqueText(std::string_view cmd, std::span<const std::string_view> args) {
  return OpaqueOf(cmd, args);
}
std::string CommandText(std::string_view cmd, std::span<const std::string> args) {
  return CommandTextOf(cmd, args);
}
std::string CommandText(std::string_view cmd, std::span<const std::string_view> args) {
  return CommandTextOf(cmd, args);
}
void PlainCommandTextTo(std::string_view cmd, std::span<const std::string_view> args,
                        std::string* out) {
  // A command string whose first byte could begin AUTH, MIGRATE or CONFIG is searched after all:
  // a wrong caller never leaks a password.
  const char c = cmd.empty() ? ' ' : cmd.front();
  const char folded = static_cast<char>(c | 0x20);
  if (IsSpace(c) || folded == 'a' || folded == 'm' || folded == 'c') {
    CommandTextTo(cmd, args, out);
    return;
  }
  JoinTo(cmd, args, out);
}
void CommandTextTo(std::string_view cmd, std::span<const std::string_view> args, std::string* out) {
  if (MayHoldPassword(cmd, args)) {
    *out = CommandTextOf(cmd, args);
  } else {
    JoinTo(cmd, args, out);
  }
}

}  // namespace zr::proto::redis
