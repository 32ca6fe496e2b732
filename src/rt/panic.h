// Panic: a broken invariant. It records the stack where it was made; only the task boundaries
// the system defines catch it.
#pragma once

#include <exception>
#include <string>

#include "rt/source_location.h"
#include "rt/text.h"

namespace zr::rt {

class Panic : public std::exception {
 public:
  explicit Panic(std::string value, SourceLocation loc = SourceLocation::current());
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& Value() const { return value_; }
  const std::string& Stack() const { return stack_; }
  // Where the panic was raised.
  const SourceLocation& Location() const { return loc_; }

 private:
  std::string value_;
  std::string stack_;
  SourceLocation loc_;
};

[[noreturn]] void ThrowPanic(std::string value, SourceLocation loc = SourceLocation::current());

template <class... A>
[[noreturn]] void Panicf(FormatAt format, const A&... args) {
  ThrowPanic(Sprintf(format.text, args...), format.loc);
}

// The value and the stack of any exception caught at a task boundary: a Panic keeps the stack it
// recorded, anything else gets the stack of the catcher. `loc` is where a Panic was raised (no
// line for any other exception).
struct PanicInfo {
  std::string value;
  std::string stack;
  SourceLocation loc;
};
PanicInfo DescribeException(std::exception_ptr e);

}  // namespace zr::rt
