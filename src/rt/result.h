// Result and Status: the value-or-error type of every fallible operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zr::rt {

// An error is its message: the text the system shows for it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  std::string String() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Err(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace zr::rt

namespace zr {
using rt::Err;
using rt::Error;
using rt::Ok;
using rt::Result;
using rt::Status;
}  // namespace zr
