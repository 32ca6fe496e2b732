// The text forms of the system's messages: printf-style formats with the verbs %v %+v %#v %s %q
// %d %x %X %o %b %c %f %e %g %t %p %%, widths, precisions and the flags "-+# 0"; durations such as
// "1m30s"; the shortest float text; date and time prefixes.
//
// A type joins by defining one of (searched in this order):
//   void FormatTo(std::string& out, const zr::rt::FmtSpec& spec) const;  // %v, %+v (spec.plus), %#v
//   std::string String() const;
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rt/source_location.h"

namespace zr::rt {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int prec = -1;
};

// strconv-style float text: fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the shortest text that reads
// back to the same value.
std::string FormatFloat(double v, char fmt, int prec);
// Shortest float text ("%v" of a float): 1, 0.5, 1e+06, 1.5e-05, +Inf, NaN.
inline std::string FloatText(double v) { return FormatFloat(v, 'g', -1); }

// Duration text: "0s", "1.5s", "1m30s", "1h0m0s", "100ms", "2µs", "-3ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same forms (and "300ms", "1.5h", "2h45m"); false on bad input.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// A double-quoted text with escapes: printable characters as they are, \a \b \f \n \r \t \v \\ \",
// other bytes as \xNN, other characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// "2006-01-02 15:04:05.999999999 -0700 MST" in local time (trailing fraction zeros dropped).
std::string FormatTime(std::chrono::system_clock::time_point t);
// "2006/01/02 15:04:05 " in local time: the log line prefix.
std::string LogDatePrefix(std::chrono::system_clock::time_point t);

namespace detail {

void PadTo(std::string& out, std::string_view body, const FmtSpec& s);
void FormatInt(std::string& out, const FmtSpec& s, bool neg, uint64_t mag);
void FormatDouble(std::string& out, const FmtSpec& s, double v);
void FormatString(std::string& out, const FmtSpec& s, std::string_view v);
void FormatBool(std::string& out, const FmtSpec& s, bool v);
void FormatPointer(std::string& out, const FmtSpec& s, const void* p);
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value);

template <class T>
concept HasFormatTo = requires(const T& v, std::string& o, const FmtSpec& s) { v.FormatTo(o, s); };
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace detail

template <class T>
void FormatValue(std::string& out, const FmtSpec& s, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    detail::FormatBool(out, s, v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    detail::PadTo(out, "<nil>", s);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      bool neg = v < 0;
      uint64_t mag = neg ? uint64_t(0) - uint64_t(int64_t(v)) : uint64_t(v);
      detail::FormatInt(out, s, neg, mag);
    } else {
      detail::FormatInt(out, s, false, uint64_t(v));
    }
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (detail::HasString<D>) {
      detail::FormatString(out, s, v.String());
    } else {
      FormatValue(out, s, static_cast<std::underlying_type_t<D>>(v));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    detail::FormatDouble(out, s, double(v));
  } else if constexpr (detail::HasFormatTo<D>) {
    if (s.verb == 'v' || s.verb == 's') {
      if (s.width < 0) {
        v.FormatTo(out, s);
      } else {
        std::string tmp;
        v.FormatTo(tmp, s);
        detail::PadTo(out, tmp, s);
      }
    } else {
      std::string tmp;
      v.FormatTo(tmp, FmtSpec{});
      detail::FormatString(out, s, tmp);
    }
  } else if constexpr (detail::HasString<D>) {
    detail::FormatString(out, s, v.String());
  } else if constexpr (detail::StringLike<D>) {
    detail::FormatString(out, s, std::string_view(v));
  } else if constexpr (detail::IsDuration<D>::value) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (s.verb == 'd') {
      FormatValue(out, s, int64_t(ns.count()));
    } else {
      detail::FormatString(out, s, FormatDuration(ns));
    }
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    detail::FormatString(out, s, FormatTime(v));
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v) {
      FormatValue(out, s, *v);
    } else {
      detail::PadTo(out, "<nil>", s);
    }
  } else if constexpr (detail::IsSmartPtr<D>::value) {
    if (v) {
      FormatValue(out, s, *v);
    } else {
      detail::PadTo(out, "<nil>", s);
    }
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    detail::FormatString(out, s, v.what());
  } else if constexpr (std::is_pointer_v<D>) {
    detail::FormatPointer(out, s, static_cast<const void*>(v));
  } else if constexpr (detail::IsVector<D>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, s, e);
    }
    out += ']';
  } else if constexpr (detail::IsMap<D>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, s, k);
      out += ':';
      FormatValue(out, s, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(D) == 0, "type has no text form: add FormatTo or String()");
  }
}

namespace detail {

struct Arg {
  void (*fn)(std::string&, const FmtSpec&, const void*);
  const void* p;
  bool is_string;
};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  return Arg{[](std::string& o, const FmtSpec& s, const void* p) {
               FormatValue(o, s, *static_cast<const T*>(p));
             },
             &v, StringLike<D> && !std::is_same_v<D, std::nullptr_t>};
}

void FormatImpl(std::string& out, std::string_view format, const Arg* args, size_t n);
void PrintImpl(std::string& out, const Arg* args, size_t n, bool ln);

}  // namespace detail

// printf-style with the verbs above.
template <class... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::FormatImpl(out, format, nullptr, 0);
  } else {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::FormatImpl(out, format, arr, sizeof...(A));
  }
}
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// The operands in their %v form, a blank only between two operands that are both not texts.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::PrintImpl(out, arr, sizeof...(A), false);
  }
  return out;
}
// The operands in their %v form separated by blanks, and a newline.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::PrintImpl(out, arr, sizeof...(A), true);
  } else {
    out = "\n";
  }
  return out;
}

// A format text with the source position of the call it was written in, for the printf-style
// functions that log or panic: the position is taken where the text is passed.
struct FormatAt {
  std::string_view text;
  SourceLocation loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
};

// The first operand of a print-style call with the source position of that call. A variadic
// function cannot take a defaulted position after its operands, so the first one brings it.
struct FirstOperand {
  detail::Arg arg;
  SourceLocation loc;
  template <class T>
  FirstOperand(const T& v, SourceLocation l = SourceLocation::current())
      : arg(detail::MakeArg(v)), loc(l) {}
};

// Sprint and Sprintln of `first` followed by `rest`.
template <class... A>
std::string SprintFrom(const FirstOperand& first, const A&... rest) {
  std::string out;
  const detail::Arg arr[] = {first.arg, detail::MakeArg(rest)...};
  detail::PrintImpl(out, arr, 1 + sizeof...(A), false);
  return out;
}
template <class... A>
std::string SprintlnFrom(const FirstOperand& first, const A&... rest) {
  std::string out;
  const detail::Arg arr[] = {first.arg, detail::MakeArg(rest)...};
  detail::PrintImpl(out, arr, 1 + sizeof...(A), true);
  return out;
}

}  // namespace zr::rt

namespace zr {
using rt::Sprint;
using rt::Sprintf;
using rt::Sprintln;
}  // namespace zr
