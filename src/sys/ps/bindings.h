// Bindings: the Redis server's listening endpoints as the binding option names them, normalised,
// optionally tied to the label of the container whose network namespace the server runs in
// ("HN=0123456789ab@(10.0.0.1:6379)").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::sys::ps {

class Bindings {
 public:
  Bindings() = default;
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  // "e1,e2" or "label@(e1,e2)".
  std::string String() const;
  // The entries joined by ",", without the label.
  std::string GetBinds() const;
  const std::string& GetNamespace() const { return namespace_; }
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  // Any entry is an IPv6 endpoint.
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Parses the binding option; none when the text is malformed, an entry is neither an endpoint
// nor (with resolve) a resolvable "host:port", or nothing is left. With resolve the entries are
// sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Normalised entries, or empty when any entry yields nothing.
std::vector<std::string> SanitizedBinds(const std::vector<std::string>& entries, bool resolve);

// Equal text forms (an absent value has the empty text).
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
// Whether a's sockets include all of b's (equal counts compare the text forms).
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

}  // namespace zr::sys::ps
