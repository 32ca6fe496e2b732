#include "rt/panic.h"

#include "rt/stack.h"

namespace zr::rt {

Panic::Panic(std::string value) : value_(std::move(value)), stack_(CurrentStack(1)) {}

void ThrowPanic(std::string value) { throw Panic(std::move(value)); }

PanicInfo DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return {p.Value(), p.Stack()};
  } catch (const std::exception& x) {
    return {x.what(), CurrentStack(1)};
  } catch (...) {
    return {"unknown exception", CurrentStack(1)};
  }
}

}  // namespace zr::rt
