/*
 * Creates panics and turns a caught exception of any type into a PanicInfo.
 */
#include "rt/panic.h"

#include "rt/stack.h"

namespace zr::rt {

Panic::Panic(std::string value, SourceLocation loc)
    : value_(std::move(value)), stack_(CurrentStack(1)), loc_(loc) {}

void ThrowPanic(std::string value, SourceLocation loc) { throw Panic(std::move(value), loc); }

PanicInfo DescribeException(std::exception_ptr e) {
  try {
    // Rethrowing recovers the concrete type. Panic must be caught before its base std::exception,
    // or its recorded stack would be lost.
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return {p.Value(), p.Stack(), p.Location()};
  } catch (const std::exception& x) {
    return {x.what(), CurrentStack(1), {}};
  } catch (...) {
    return {"unknown exception", CurrentStack(1), {}};
  }
}

}  // namespace zr::rt
