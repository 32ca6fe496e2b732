/*
 * Appends log bytes to a file and rotates it by size. Before a write, CheckFile compares the open
 * descriptor with what the path now names and the file's size with the limit; it then closes,
 * rotates or reopens as needed. Rotate expects the file to be closed already and leaves the path
 * free for CheckFile to open anew. The descriptor, its device and inode, and the last backup's
 * stamp and index carry over between calls.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/os/os.h"

namespace zr::log::logfile {
namespace {

// Empty input is refused, so a suffix with a trailing dot, as in "20210302.1405.", is no backup.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part after "<file>." of a backup: 8 digits "." 4 digits, optionally "." and digits.
bool IsBackupSuffix(std::string_view s) {
  // The length test comes first because the fixed positions after it need 13 characters.
  if (s.size() < 13 || !AllDigits(s.substr(0, 8)) || s[8] != '.' || !AllDigits(s.substr(9, 4))) {
    return false;
  }
  if (s.size() == 13) return true;
  return s[13] == '.' && AllDigits(s.substr(14));
}

// UTC keeps local clock changes out of the names. The result has the 13-character form that
// IsBackupSuffix accepts.
std::string Stamp(rt::Clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

// "app.log" gives "." and "/app.log" gives "/", so opendir gets a usable directory in both cases.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The clock is held by reference and must outlive the writer.
Writer::Writer(std::string path, Options options, const rt::Clock& clock)
    : file_name_(std::move(path)), opts_(options), clock_(clock) {}

Writer::~Writer() { CloseFile(); }

void Writer::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Writer>> New(std::string path, Options options, const rt::Clock& clock) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), options, clock));
  // With no descriptor yet, this just opens the file; an oversized one is rotated at the first
  // write, not here.
  if (auto s = w->CheckFile(0); !s) return Err(s.error());
  return w;
}

Result<size_t> Writer::Write(std::string_view bytes) {
  // The whole size is checked once up front, so one call's bytes are not split across a rotation.
  if (auto s = CheckFile(bytes.size()); !s) return Err(s.error());
  size_t done = 0;
  // write may accept fewer bytes than asked, so the rest is sent again. On an error, an earlier
  // part may already be in the file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write " + file_name_ + ": " + core::os::ErrnoText(errno));
    }
    done += size_t(n);
  }
  return done;
}

// Closing is not final: a later Write finds no descriptor and opens the path again.
Status Writer::Close() {
  if (fd_ < 0) return Err("invalid argument");
  CloseFile();
  return Ok();
}

Status Writer::CheckFile(size_t n) {
  if (fd_ >= 0) {
    struct stat on_disk, open_file;
    // A rename or unlink leaves the descriptor on the old file, so device and inode tell whether
    // the path still names it.
    if (stat(file_name_.c_str(), &on_disk) != 0 || on_disk.st_dev != dev_ ||
        on_disk.st_ino != ino_) {
      CloseFile();  // moved, deleted or replaced: start a new file at the path
    } else if (opts_.MaxSize > 0 && fstat(fd_, &open_file) == 0 && open_file.st_size > 0 &&
               open_file.st_size + int64_t(n) > opts_.MaxSize) {
      // An empty file is not rotated: that would only turn a real backup into an empty one.
      CloseFile();
      Rotate();
    }
  }
  if (fd_ < 0) {
    // O_APPEND keeps writes at the end even when captured streams share the file. O_CLOEXEC covers
    // this descriptor, not the dup2 copies below, which child processes inherit.
    int fd = open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return Err("open " + file_name_ + ": " + core::os::ErrnoText(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
      // close may change errno, so it is saved first.
      int err = errno;
      close(fd);
      return Err("stat " + file_name_ + ": " + core::os::ErrnoText(err));
    }
    // Set after both calls succeeded, so a failure leaves the writer closed and the next write
    // tries again.
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Repeated at each open: descriptors 1 and 2 stay on the old file until they are pointed at
    // the new one.
    if (opts_.CaptureStderr) (void)dup2(fd_, STDERR_FILENO);
    if (opts_.CaptureStdout) (void)dup2(fd_, STDOUT_FILENO);
  }
  return Ok();
}

std::vector<Writer::BackupInfo> Writer::Backups() const {
  std::vector<BackupInfo> out;
  std::string prefix = BaseOf(file_name_) + ".";
  DIR* dir = opendir(DirOf(file_name_).c_str());
  if (dir == nullptr) return out;
  while (struct dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!IsBackupSuffix(rest)) continue;
    BackupInfo b{std::string(rest.substr(0, 13)), 0, std::string(name)};
    if (rest.size() > 13) {
      std::string_view idx = rest.substr(14);
      auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      // An index too large for int is skipped as well, so such a file is neither counted nor
      // deleted.
      if (ec != std::errc() || p != idx.data() + idx.size()) continue;  // not an int
    }
    out.push_back(std::move(b));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    // Stamps have a fixed width, so comparing them as strings orders them by time, newest first.
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string Writer::BackupName(const BackupInfo& b) const {
  std::string name = file_name_ + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

void Writer::Rotate() {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = Backups();
    // One place is left for the backup about to be made: a limit of 3 keeps 2 here.
    size_t keep = size_t(opts_.MaxBackups) - 1;
    if (listed->size() > keep) {
      std::string dir = DirOf(file_name_);
      for (size_t i = keep; i < listed->size(); i++) {
        (void)unlink((dir + "/" + (*listed)[i].name).c_str());
      }
      listed->resize(keep);
    }
  }
  std::string stamp = Stamp(clock_.Now());
  // On this writer's first rotation the newest backup on disk sets the numbering: after
  // 20210302.1405.3, the same minute continues with index 4.
  if (!last_backup_) {
    if (!listed) listed = Backups();
    last_backup_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  if (last_backup_->ts == stamp) {
    last_backup_->index++;
  } else {
    last_backup_->ts = stamp;
    last_backup_->index = 0;
  }
  // Never rename over an existing backup (the clock may have been set back).
  std::string target = BackupName(*last_backup_);
  struct stat st;
  // lstat also counts a dangling symbolic link as a taken name; the cap ends the search.
  while (lstat(target.c_str(), &st) == 0 && last_backup_->index < 1000000) {
    last_backup_->index++;
    target = BackupName(*last_backup_);
  }
  (void)rename(file_name_.c_str(), target.c_str());
}

}  // namespace zr::log::logfile
