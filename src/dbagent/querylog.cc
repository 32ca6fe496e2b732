/*
 * Formats query events as CSV rows and appends them to a file through a buffer. LogQuery builds a
 * row with TimeText and AppendCsvField, then takes the mutex to add it to the buffer; Flush and
 * the destructor push out what is left. Both paths end in WriteOut, which needs the mutex held and
 * leaves the buffer empty whether or not the write succeeded.
 */
#include "dbagent/querylog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "log/log.h"
#include "rt/text.h"

namespace zr::dbagent {

void AppendCsvField(std::string& out, std::string_view field) {
  bool quote = !field.empty() && field[0] == ' ';
  if (!quote) quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 gives a negative remainder: -1 ns yields 0
  // s and -1, corrected to -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = rt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = rt::Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff / 60;
  // The sign is taken before off is made positive, so -480 minutes prints as -0800 and an offset
  // under an hour keeps its minus.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += rt::Sprintf(" %c%02d%02d %s", sign, off / 60, off % 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path, size_t buffer_size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(rt::Sprintf("open %s: %s", path, strerror(errno)));
  return std::unique_ptr<QueryLog>(new QueryLog(fd, buffer_size));
}

QueryLog::~QueryLog() {
  Flush();
  ::close(fd_);
}

Status QueryLog::WriteOut() {
  size_t done = 0;
  Status st;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    // A signal that interrupts the call before anything is written is no failure, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = Err(rt::Sprintf("write: %s", n < 0 ? strerror(errno) : "short write"));
      break;
    }
    done += size_t(n);
  }
  // What could not be written is dropped: a broken log must not grow without bound.
  buf_.clear();
  return st;
}

void QueryLog::LogQuery(const proto::query::QueryEvent& ev) {
  std::string row;
  AppendCsvField(row, TimeText(ev.Timestamp()));
  row += ',';
  row += std::to_string(ev.QueryID());
  row += ',';
  AppendCsvField(row, ev.Digest());
  row += ',';
  AppendCsvField(row, ev.Text());
  row += '\n';

  std::lock_guard g(mu_);
  // Writing the old rows first keeps the buffer within its size, except for a single row larger
  // than that, which the check after the append writes at once.
  if (!buf_.empty() && buf_.size() + row.size() > buffer_size_) {
    if (auto st = WriteOut(); !st) log::Debugf("Couldn't log query %v", st.error().Text());
  }
  buf_ += row;
  if (buf_.size() >= buffer_size_) {
    if (auto st = WriteOut(); !st) log::Debugf("Couldn't log query %v", st.error().Text());
  }
}

void QueryLog::Flush() {
  std::lock_guard g(mu_);
  if (buf_.empty()) return;
  if (auto st = WriteOut(); !st) log::Debugf("Couldn't log query %v", st.error().Text());
}

}  // namespace zr::dbagent
