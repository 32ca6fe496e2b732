// The caller's file and line, for log lines at the SOURCE level. Built on the compiler builtins
// rather than std::source_location, which clang 14 (the fuzzing compiler) cannot use with
// libstdc++ 12.
#pragma once

#if !defined(__clang__) || __clang_major__ >= 15
#include <source_location>
#define ZR_HAVE_STD_SOURCE_LOCATION 1
#endif

namespace zr::rt {

class SourceLocation {
 public:
  constexpr SourceLocation() = default;
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
#ifdef ZR_HAVE_STD_SOURCE_LOCATION
  constexpr SourceLocation(const std::source_location& l) : file_(l.file_name()), line_(l.line()) {}
#endif
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace zr::rt
