// Result and Status: the value-or-error type of every fallible operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zr::rt {

// What kind of failure an error reports, for callers that act on it. The text stays the message
// the system shows; a caller never recognises a kind by its text.
enum class ErrorKind {
  kOther,
  kEndOfInput,   // the input ended where a read began (the end of a capture, a stream, a body)
  kTimeout,      // a deadline or time limit passed
  kUnsupported,  // the platform does not offer what was asked for
  kUnknownName,  // a name that nothing is registered under
  kBusy,         // held by someone else (a lock another process has)
};

// An error is its message and its kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}
  const std::string& Text() const { return text_; }
  std::string String() const { return text_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The same kind with another message, for wrapping a cause in context.
  Error Wrap(std::string text) const { return Error(std::move(text), kind_); }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Err(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error(std::move(text), kind));
}
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace zr::rt

namespace zr {
using rt::Err;
using rt::Error;
using rt::ErrorKind;
using rt::Ok;
using rt::Result;
using rt::Status;
}  // namespace zr
