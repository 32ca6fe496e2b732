// The writer behind the logger's file target: an append-only file that is opened again when
// something outside moves, deletes or replaces it, that rotates before a write would take it past
// a size limit, and that keeps a bounded number of backups named by the UTC minute of their
// rotation (app.log.20210302.1405, then app.log.20210302.1405.1 within the same minute).
//
// Not synchronised: its one caller, the logger's line writer, calls it under its own mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/clock.h"
#include "rt/result.h"

namespace zr::log::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: never rotate
  int MaxBackups = 0;          // below 1: never delete a backup
  bool CaptureStderr = false;  // make descriptor 2 the file (and follow it on every reopen)
  bool CaptureStdout = false;  // the same for descriptor 1
};

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends `bytes` whole, rotating or reopening the file first when needed.
  [[nodiscard]] Result<size_t> Write(std::string_view bytes);
  // Closes the file; "invalid argument" when none is open.
  [[nodiscard]] Status Close();

  const std::string& Path() const { return file_name_; }

 private:
  friend Result<std::unique_ptr<Writer>> New(std::string path, Options options,
                                             const rt::Clock& clock);
  struct BackupInfo {
    std::string ts;  // "20210302.1405"
    int index = 0;   // 0: none
    std::string name;
  };

  Writer(std::string path, Options options, const rt::Clock& clock);
  [[nodiscard]] Status CheckFile(size_t n);
  void Rotate();
  std::vector<BackupInfo> Backups() const;
  std::string BackupName(const BackupInfo& b) const;
  void CloseFile();

  std::string file_name_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  std::optional<BackupInfo> last_backup_;
  const rt::Clock& clock_;
};

// Makes the writer and opens (or creates, mode 0640, never through a symbolic link) the file.
[[nodiscard]] Result<std::unique_ptr<Writer>> New(std::string path, Options options,
                                                  const rt::Clock& clock = rt::RealClock());

}  // namespace zr::log::logfile
