/*
 * Formats log lines and hands them to one replaceable sink: stderr at first, or syslog, a log file
 * or a caller's own. Emit adds the level name and perhaps the pid, then Output adds the optional
 * date and source position and writes under the mutex that also guards the sink and its settings.
 * The level is a separate atomic, so reading it takes no lock. UseSyslog and UseLogfile swap the
 * sink once the new one is ready, so a failure leaves the old one in place.
 */
#include "log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "rt/process.h"

namespace zr::log {
namespace {

std::atomic<int> g_level{INFO};
// Serialises SetLevel, so that two callers cannot leave the level of one with the source-position
// setting of the other.
std::mutex g_set_mu;

class FdSink : public Sink {
 public:
  // The descriptor is borrowed and stays open when the sink goes, unlike in SyslogSink, which
  // closes its own.
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { rt::WriteAll(fd_, line); }

 private:
  int fd_;
};

// A client of the local syslog daemon: "<6>Mmm dd hh:mm:ss tag[pid]: msg".
class SyslogSink : public Sink {
 public:
  SyslogSink(int fd, std::string tag) : fd_(fd), tag_(std::move(tag)) {}
  ~SyslogSink() override { close(fd_); }
  void Write(std::string_view line) override {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char ts[32];
    strftime(ts, sizeof ts, "%b %e %H:%M:%S", &tm);
    std::string msg = rt::Sprintf("<%d>%s %s[%d]: %s", 6, ts, tag_, int(getpid()), line);
    // The newline separates messages on a stream socket. MSG_NOSIGNAL keeps a daemon that has gone
    // away from killing the process with SIGPIPE; the failed send just loses the line.
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    (void)send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_;
  std::string tag_;
};

// The log file as a destination; write errors lose the line.
class LogfileSink : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

// mu guards the three fields below and is held while a line is written, so lines from different
// threads do not mix.
struct Base {
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<FdSink>(2);
  bool datetime = true;
  bool sourcepos = false;
};
Base& B() {
  static Base* b = new Base();  // lives until _exit: tasks may log during shutdown
  return *b;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                               "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // Checked before the lookup, since the level indexes the table directly.
  if (level < 0 || level > 7) rt::Panicf("log level %d has no name", level);
  return names[level];
}

void BaseLogger::Output(std::string_view text, const rt::SourceLocation& loc) {
  Base& b = B();
  std::string line;
  std::lock_guard g(b.mu);
  if (b.datetime) line = rt::LogDatePrefix(std::chrono::system_clock::now());
  if (b.sourcepos) rt::AppendF(line, "%s:%d: ", BaseName(loc.file_name()), int(loc.line()));
  line.append(text);
  // Ends the line with a newline unless the text brought one, so an empty text still gives a line.
  if (line.empty() || line.back() != '\n') line += '\n';
  b.sink->Write(line);
}

void BaseLogger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard g(B().mu);
  B().sink = std::move(sink);
}
void BaseLogger::SetDateTime(bool on) {
  std::lock_guard g(B().mu);
  B().datetime = on;
}
void BaseLogger::SetSourcePos(bool on) {
  std::lock_guard g(B().mu);
  B().sourcepos = on;
}
bool BaseLogger::DateTime() const {
  std::lock_guard g(B().mu);
  return B().datetime;
}
bool BaseLogger::SourcePos() const {
  std::lock_guard g(B().mu);
  return B().sourcepos;
}
void BaseLogger::Flush() {
  // try_lock: a flush at exit must not wait behind a writer that is stuck
  if (B().mu.try_lock()) {
    B().sink->Flush();
    B().mu.unlock();
  }
}

BaseLogger& baseLogger() {
  static BaseLogger l;
  // A static initialiser runs once, so the exit hook is registered a single time however often the
  // logger is fetched.
  static bool hooked = [] {
    rt::AtExit([] { baseLogger().Flush(); });
    return true;
  }();
  (void)hooked;
  return l;
}

LogLevel Level() { return g_level.load(std::memory_order_relaxed); }

void SetLevel(LogLevel level) {
  std::lock_guard g(g_set_mu);
  level = std::clamp(level, 0, 7);
  // SOURCE is stored as DEBUG with source positions switched on, so Level does not return SOURCE.
  // Any other level switches the positions off again.
  if (level == SOURCE) {
    g_level.store(DEBUG);
    baseLogger().SetSourcePos(true);
  } else {
    g_level.store(level);
    baseLogger().SetSourcePos(false);
  }
}

Status UseSyslog(const std::string& tag) {
  std::string last_err = "Unix syslog delivery error";
  for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    // Datagram is tried before stream at each path, and the first socket that connects wins. On
    // success the sink takes over the descriptor; otherwise it is closed here.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        baseLogger().SetSink(std::make_shared<SyslogSink>(fd, tag));
        // The syslog line carries its own timestamp, so the date prefix would repeat it.
        baseLogger().SetDateTime(false);
        return Ok();
      }
      close(fd);
    }
  }
  return Err(last_err);
}

Status UseLogfile(const std::string& path, const logfile::Options& options) {
  auto w = logfile::New(path, options);
  if (!w) return Err(w.error());
  baseLogger().SetSink(std::make_shared<LogfileSink>(std::move(*w)));
  return Ok();
}

void UseSink(std::shared_ptr<Sink> sink) { baseLogger().SetSink(std::move(sink)); }

std::string AddExtra(std::string_view level_name, std::string_view text) {
  // The pid appears from INFO upwards: at WARN a line starts "[WARN] text", at INFO "[WARN]
  // pid[12] text".
  if (Level() < INFO) return rt::Sprintf("[%s] %s", level_name, text);
  return rt::Sprintf("[%s] pid[%d] %s", level_name, int(getpid()), text);
}

namespace detail {

void Emit(LogLevel, std::string_view name, std::string_view text, const rt::SourceLocation& loc) {
  baseLogger().Output(AddExtra(name, text), loc);
}

void FatalExit() { rt::Exit(1); }

}  // namespace detail
}  // namespace zr::log
