// The query log: one CSV row (time, query id, digest, text) for every digest newly queued for
// the service. The file holds query text, so it is created for the owner only and never through
// a symbolic link. Rows collect in a buffer that is written out when full and by Flush, which
// the run loop calls once a second and once more at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proto/query/query.h"
#include "rt/result.h"

namespace zr::dbagent {

class QueryLog {
 public:
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;
  // Flushes and closes.
  ~QueryLog();

  // Adds the event's row; a failed write is logged at DEBUG and otherwise ignored.
  void LogQuery(const proto::query::QueryEvent& ev);
  // Writes out what is buffered; a failure is logged at DEBUG and the rows are dropped.
  void Flush();

 private:
  friend Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path,
                                                        size_t buffer_size);
  QueryLog(int fd, size_t buffer_size) : fd_(fd), buffer_size_(buffer_size) {}
  // Writes buf_ out (mu_ held).
  Status WriteOut();

  std::mutex mu_;
  int fd_;
  size_t buffer_size_;
  std::string buf_;  // guarded by mu_
};

// Opens (appending, created with mode 0600) the query log at `path`. A symbolic link as the last
// component is refused. A buffer size below 1 writes every row at once.
[[nodiscard]] Result<std::unique_ptr<QueryLog>> OpenQueryLog(const std::string& path,
                                                             size_t buffer_size);

// One CSV field as the query log writes it: quoted (inner quotes doubled) when it holds a comma,
// a double quote, a carriage return or a line feed, or begins with a blank.
void AppendCsvField(std::string& out, std::string_view field);

// A time in its default text form in the local zone:
// "2026-12-18 05:31:42.5 +0000 UTC" (no fraction when it is zero, trailing zeros removed).
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace zr::dbagent
