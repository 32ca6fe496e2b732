// Panic: a broken invariant. It records the stack where it was made; only the task boundaries
// the system defines catch it.
#pragma once

#include <exception>
#include <string>

#include "rt/text.h"

namespace zr::rt {

class Panic : public std::exception {
 public:
  explicit Panic(std::string value);
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& Value() const { return value_; }
  const std::string& Stack() const { return stack_; }

 private:
  std::string value_;
  std::string stack_;
};

[[noreturn]] void ThrowPanic(std::string value);

template <class... A>
[[noreturn]] void Panicf(std::string_view format, const A&... args) {
  ThrowPanic(Sprintf(format, args...));
}

// The value and the stack of any exception caught at a task boundary: a Panic keeps the stack it
// recorded, anything else gets the stack of the catcher.
struct PanicInfo {
  std::string value;
  std::string stack;
};
PanicInfo DescribeException(std::exception_ptr e);

}  // namespace zr::rt
