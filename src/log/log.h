// The one process-wide levelled logger. Formats are printf-style (rt/text.h).
//
//   log::Printf("listening on %s", addr);   // INFO
//   log::Warnf(...), log::Debugf(...), log::Fatalf(...) (ends with status 1), log::Panicf(...)
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "log/logfile/logfile.h"
#include "rt/panic.h"
#include "rt/result.h"
#include "rt/source_location.h"
#include "rt/text.h"

namespace zr::log {

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0, FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, VERBOSE = 5,
                          DEBUG = 6, SOURCE = 7;

// "DISABLED" .. "SOURCE"; a level outside 0..7 is a programming error (panics).
std::string_view LevelName(LogLevel level);

// Where finished lines go. Write gets one whole line (with its newline).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Flush() {}
};

// The line writer: destination, date-and-time and source-position options, one mutex.
class BaseLogger {
 public:
  // Writes `text` as one line: [date time ][file:line: ]text[\n].
  void Output(std::string_view text, const rt::SourceLocation& loc);
  void SetSink(std::shared_ptr<Sink> sink);
  void SetDateTime(bool on);
  void SetSourcePos(bool on);
  bool DateTime() const;
  bool SourcePos() const;
  void Flush();
};
BaseLogger& baseLogger();

// The configured level (starts at INFO).
LogLevel Level();
// Clamps to 0..7; SOURCE stores DEBUG and turns source positions on.
void SetLevel(LogLevel level);

// Replaces the destination with the syslog daemon (priority 6, `tag`); date and time off.
[[nodiscard]] Status UseSyslog(const std::string& tag);
// Replaces the destination with the size-rotated log file at `path`; on error nothing changes.
[[nodiscard]] Status UseLogfile(const std::string& path, const logfile::Options& options);
// Replaces the destination with `sink`.
void UseSink(std::shared_ptr<Sink> sink);

// Decorates the text for the configured level: "[%s] pid[%d] %s" from INFO on, else "[%s] %s".
std::string AddExtra(std::string_view level_name, std::string_view text);

namespace detail {
void Emit(LogLevel at, std::string_view name, std::string_view text, const rt::SourceLocation& loc);
[[noreturn]] void FatalExit();
}  // namespace detail

// A format with the caller's source position.
using Fmt = rt::FormatAt;
// The first operand of the print-style forms, with the caller's source position.
using First = rt::FirstOperand;

inline bool Enabled(LogLevel at) { return Level() >= at; }

// Every form names its caller's source position at the SOURCE level: the format forms take it
// with the format, the print forms with their first operand.
#define ZR_LOG_F(NAME, AT, LNAME)                                 \
  template <class... A>                                           \
  void NAME(Fmt f, const A&... args) {                            \
    if (!Enabled(AT)) return;                                     \
    detail::Emit(AT, LNAME, rt::Sprintf(f.text, args...), f.loc); \
  }
ZR_LOG_F(Debugf, DEBUG, "DEBUG")
ZR_LOG_F(Warnf, WARN, "WARN")
ZR_LOG_F(Printf, INFO, "INFO")
#undef ZR_LOG_F

template <class... A>
void Debugln(First first, const A&... args) {
  if (Enabled(DEBUG)) detail::Emit(DEBUG, "DEBUG", rt::SprintlnFrom(first, args...), first.loc);
}
template <class... A>
void Warn(First first, const A&... args) {
  if (Enabled(WARN)) detail::Emit(WARN, "WARN", rt::SprintFrom(first, args...), first.loc);
}
template <class... A>
void Warnln(First first, const A&... args) {
  if (Enabled(WARN)) detail::Emit(WARN, "WARN", rt::SprintlnFrom(first, args...), first.loc);
}
template <class... A>
void Print(First first, const A&... args) {
  if (Enabled(INFO)) detail::Emit(INFO, "INFO", rt::SprintFrom(first, args...), first.loc);
}
template <class... A>
void Println(First first, const A&... args) {
  if (Enabled(INFO)) detail::Emit(INFO, "INFO", rt::SprintlnFrom(first, args...), first.loc);
}

template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... args) {
  if (Enabled(FATAL)) detail::Emit(FATAL, "FATAL", rt::Sprintf(f.text, args...), f.loc);
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatal(First first, const A&... args) {
  if (Enabled(FATAL)) detail::Emit(FATAL, "FATAL", rt::SprintFrom(first, args...), first.loc);
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(First first, const A&... args) {
  if (Enabled(FATAL)) detail::Emit(FATAL, "FATAL", rt::SprintlnFrom(first, args...), first.loc);
  detail::FatalExit();
}

// Written from ERROR on with the name "FATAL"; then a Panic whose value is the undecorated text.
template <class... A>
[[noreturn]] void Panicf(Fmt f, const A&... args) {
  std::string text = rt::Sprintf(f.text, args...);
  if (Enabled(ERROR)) detail::Emit(ERROR, "FATAL", text, f.loc);
  rt::ThrowPanic(text, f.loc);
}
template <class... A>
[[noreturn]] void Panic(First first, const A&... args) {
  std::string text = rt::SprintFrom(first, args...);
  if (Enabled(ERROR)) detail::Emit(ERROR, "FATAL", text, first.loc);
  rt::ThrowPanic(text, first.loc);
}
template <class... A>
[[noreturn]] void Panicln(First first, const A&... args) {
  std::string text = rt::SprintlnFrom(first, args...);
  if (Enabled(ERROR)) detail::Emit(ERROR, "FATAL", text, first.loc);
  rt::ThrowPanic(text, first.loc);
}

// Written when the configured level is at least `level` (a level above 7 is never written).
template <class... A>
void Writef(LogLevel level, Fmt f, const A&... args) {
  if (!Enabled(level)) return;
  detail::Emit(level, LevelName(std::clamp(level, 0, 7)), rt::Sprintf(f.text, args...), f.loc);
}
template <class... A>
void Writeln(LogLevel level, First first, const A&... args) {
  if (!Enabled(level)) return;
  detail::Emit(level, LevelName(std::clamp(level, 0, 7)), rt::SprintlnFrom(first, args...),
               first.loc);
}

// The adapter handed to components that take a logger object.
struct Logger {
  template <class... A>
  void Warnf(Fmt f, const A&... a) const { log::Warnf(f, a...); }
  template <class... A>
  void Printf(Fmt f, const A&... a) const { log::Printf(f, a...); }
  template <class... A>
  void Println(First first, const A&... a) const { log::Println(first, a...); }
  template <class... A>
  void Warnln(First first, const A&... a) const { log::Warnln(first, a...); }
  template <class... A>
  void Debugf(Fmt f, const A&... a) const { log::Debugf(f, a...); }
};

}  // namespace zr::log
