/*
 * Parses a comma-separated list of endpoints, with or without a label as in "label@(a,b)", into
 * Bindings, and compares such values. ParseBindings splits off the label and hands the entries to
 * SanitizedBinds, which brings each into the form of the address helpers. Equal and Contains then
 * work on plain text, so they rely on that form being the same for the same endpoint.
 */
#include "sys/ps/bindings.h"

#include <algorithm>

#include "sys/ps/addr.h"

namespace zr::sys::ps {
namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

}  // namespace

std::string Bindings::GetBinds() const { return Join(bind_, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// Looks only at the first character, as normalised IPv6 endpoints start with a bracket. The
// wildcard "0:port" counts too, since it becomes "[::]:port".
bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::vector<std::string> SanitizedBinds(const std::vector<std::string>& entries, bool resolve) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (resolve) {
      std::vector<std::string> r = GetOrResolveBindStr(e);
      // One bad entry voids the whole list, so a caller never gets part of it.
      if (r.empty()) return {};
      out.insert(out.end(), r.begin(), r.end());
    } else {
      std::string b = GetBindStr(e);
      if (b.empty()) return {};
      out.push_back(std::move(b));
    }
  }
  // The resolver may return addresses in a different order each time; sorting keeps the joined
  // text stable. Without resolving, the written order stays.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string label;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    std::vector<std::string> parts = Split(text, "@(");
    // An "@" without "(" gives one part and a second "@(" gives three, so both are refused, as are
    // an empty label and an empty list.
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    label = parts[0];
    list = text.substr(label.size() + 2, parts[1].size() - 1);
  }
  std::vector<std::string> binds = SanitizedBinds(Split(list, ","), resolve);
  // An empty text ends here too: it splits into one empty entry, which is no endpoint.
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(label));
}

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  // An absent value compares as an empty text.
  return (a ? a->String() : std::string()) == (b ? b->String() : std::string());
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->GetNamespace() != b->GetNamespace()) return false;
  const auto& ab = a->GetRawBinds();
  const auto& bb = b->GetRawBinds();
  if (ab.size() < bb.size()) return false;
  // With equal counts the joined texts are compared, so here the order matters; the search below
  // ignores it.
  if (ab.size() == bb.size()) return Equal(a, b);
  const std::string hay = "|" + Join(ab, "|") + "|";
  return std::all_of(bb.begin(), bb.end(), [&](const std::string& e) {
    return hay.find("|" + e + "|") != std::string::npos;
  });
}

}  // namespace zr::sys::ps
