/*
 * Runs a set of functions over one unix socket connection after another until an end signal
 * closes. ConnectAgents fills a shared State and starts Body, which starts a watcher task and then
 * loops on dialling or accepting. A new connection is kept in `current` and gets one task per
 * remaining function, whose return code may close `restart` or `int_end`. The loop checks
 * `int_end` under `mu` before it starts tasks, and the watcher takes `mu` after `int_end` has
 * closed, so a connection made during the ending is stopped by one of them.
 */
#include "common/link/link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "checkin/checkin.h"
#include "log/log.h"
#include "robustly/robustly.h"
#include "rt/task.h"
#include "rt/text.h"
#include "rt/waitgroup.h"

namespace zr::common::link {
namespace {

// At the default 250 ms between failed dials, 240 failures make about one log line a minute.
constexpr uint32_t kWarnEvery = 240;

Error SysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed struct supplies: with a
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(a.sun_path)) {
    return Err(rt::Sprintf("invalid socket path %q", path));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// The directory part of a path as a file-path function would give it: "." without a slash, "/"
// for a name directly in the root.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct State : std::enable_shared_from_this<State> {
  std::string socket;
  std::string checkin_name;
  bool active = true;
  Options opts;
  const rt::Clock* clock = nullptr;
  std::shared_ptr<rt::Channel<bool>> exit_request, exit_completed;

  std::mutex mu;  // guards everything below but the funcs list between connections
  std::vector<CommFunc> funcs;
  std::vector<bool> done;  // funcs[i] returned 1
  // `previous` serves the passive side: it holds the connection whose functions may still run
  // while the next accept is pending.
  std::shared_ptr<Conn> current, previous;
  std::shared_ptr<MulticloseChan> restart;
  std::vector<std::jthread> tasks;  // function tasks of the current connection
  int listener = -1;

  rt::WaitGroup wg;  // running function tasks (and, passively, the pending accept)
  // Once closed it stays closed, and both loops leave only when they find it so.
  std::shared_ptr<MulticloseChan> int_end;
  std::shared_ptr<rt::Channel<bool>> body_done;
  uint32_t failures = 0;
  bool refused_before = false;

  // Called without `mu` held, so a slow callback does not hold up the function tasks.
  void Report(std::string_view status) {
    if (!checkin_name.empty()) {
      if (opts.update) {
        opts.update(checkin_name, status);
      } else {
        checkin::Update(checkin_name, status);
      }
    }
    if (opts.on_status) opts.on_status(status);
  }

  // Waits for every function task of the connection, then forgets their threads.
  void WaitFunctions() {
    wg.Wait();
    std::vector<std::jthread> ended;
    {
      std::lock_guard g(mu);
      ended.swap(tasks);
    }
    // The wait group reaches zero just before the threads return, so they still have to be joined.
    for (auto& t : ended) t.join();
  }

  // Between connections, when no function task runs: drops the functions that are done.
  void Prune() {
    // With three functions of which the second is done, the first and third stay and become 0 and
    // 1; `done` is rebuilt to the same length because both lists share the index.
    std::vector<CommFunc> keep;
    for (size_t i = 0; i < funcs.size(); i++) {
      if (!done[i]) keep.push_back(std::move(funcs[i]));
    }
    funcs = std::move(keep);
    done.assign(funcs.size(), false);
    if (funcs.empty()) int_end->close();
  }

  // Sleeps for the retry delay; returns early when the link is to end.
  void Pause() {
    // Only a target for the receive: nothing is ever sent on int_end, so that case fires on its
    // close alone.
    bool b;
    (void)rt::Select({rt::RecvCase(int_end->Ch(), b)}, clock->Now() + opts.retry_delay, *clock);
  }

  void Failed(const char* what, const Error& err, bool refused) {
    Report(checkin::kError);
    failures++;
    // The count is never reset by a success, so warnings come at failures 240, 480 and so on over
    // the link's whole life. The first refused peer is logged at once, later refusals only by the
    // count.
    if (failures % kWarnEvery == 0 || (refused && !refused_before)) {
      log::Warnln(what, err.Text());
    }
    if (refused) refused_before = true;
  }

  // Under mu: a new restart signal and one task per unfinished function.
  void SpawnLocked(const char* restart_name) {
    restart = std::make_shared<MulticloseChan>(restart_name);
    for (size_t i = 0; i < funcs.size(); i++) {
      // Counted before the task starts, so a wait that begins right afterwards cannot miss it.
      wg.Add();
      tasks.push_back(rt::Go("CommFunc", [self = shared_from_this(), i, conn = current,
                                          r = restart] { self->RunFunction(i, conn, r); }));
    }
  }

  void RunFunction(size_t i, std::shared_ptr<Conn> conn, std::shared_ptr<MulticloseChan> r) {
    // Runs without the lock, since a function may block for as long as the connection lives.
    const CommFuncExitcode code = funcs[i](conn, *r);
    {
      std::lock_guard g(mu);
      if (code == 0) {
        // The shutdown wakes functions blocked in a read or write, the restart signal those
        // waiting on something else. Passively the loop stays in accept, so the functions start
        // again only when the next client arrives.
        conn->Shutdown();
        restart->close();
      } else if (code == 1) {
        // vector<bool> packs its elements into shared words, so even tasks writing different
        // indices need the lock.
        done[i] = true;
        bool all = true;
        for (bool d : done) all = all && d;
        // Passively the loop sits in accept and would not notice the last one.
        if (!active && all) int_end->close();
      } else {
        conn->Shutdown();
        restart->close();
        int_end->close();
      }
    }
    wg.Done();
  }

  void ExitWatcher() {
    bool b;
    auto r = rt::Select({rt::RecvCase(*exit_request, b), rt::RecvCase(int_end->Ch(), b)});
    // Closed before taking the lock: a loop that locks later sees the end and starts nothing, and
    // one that locked earlier has left its connection and restart signal to be closed below.
    if (r.index == 0) int_end->close();
    {
      std::lock_guard g(mu);
      // Shutting the listening socket down makes a blocked accept return; closing it is left to
      // Body.
      if (!active && listener >= 0) ::shutdown(listener, SHUT_RDWR);
      if (current) current->Shutdown();
      if (previous) previous->Shutdown();
      restart->close();
    }
    wg.Wait();
    // The tasks can be gone before the loop has returned; waiting here puts the "Exited" status
    // ahead of the completion signal.
    body_done->Recv();
    exit_completed->Close();
  }

  void ActiveLoop() {
    // True only after a successful dial. A failed dial has already paused, so the next pass must
    // not pause again.
    bool reconnect = false;
    for (;;) {
      WaitFunctions();
      Prune();
      // A peer that accepts and closes at once must not make the link spin.
      if (reconnect && !int_end->isClosed()) Pause();
      {
        std::lock_guard g(mu);
        if (current) current->Shutdown();
        current.reset();
        restart->close();
      }
      if (int_end->isClosed()) return;
      auto conn = Dial(socket);
      {
        std::lock_guard g(mu);
        // Stored before the functions start, so that the watcher can shut it down from now on.
        if (conn && !int_end->isClosed()) current = *conn;
      }
      if (int_end->isClosed()) {
        if (conn) (*conn)->Shutdown();
        return;
      }
      if (!conn) {
        const bool refused = conn.error().Is(ErrorKind::kBusy);
        Failed("error dialing connection:", conn.error(), refused);
        reconnect = false;
        Pause();
        continue;
      }
      Report(checkin::kOK);
      reconnect = true;
      std::lock_guard g(mu);
      // Checked again because the link may have ended while the status was reported. Without tasks
      // the next pass waits for nothing and returns.
      if (current && !int_end->isClosed()) SpawnLocked("restartActive2");
    }
  }

  int Listen() {
    const std::string dir = DirOf(socket);
    // Refuses "ipc", "/ipc" and also "/a//ipc", whose directory part comes out as "/a/".
    if (dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", socket);
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is not taken for a socket and
    // stays in place.
    if (::lstat(socket.c_str(), &st) == 0) {
      // Only an old socket is replaced: a file or directory there is somebody else's.
      if (S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      // Sets the mode whatever the umask, also on a directory that already existed without the
      // socket. Parents created on the way keep their default mode.
      if (!ec) ::chmod(dir.c_str(), 0755);
      if (ec) log::Fatalln("error creating run dir:", ec.message());
    }
    auto addr = Address(socket);
    if (!addr) log::Fatalln(addr.error().Text());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) log::Fatalln(SysError("socket", errno).Text());
    // The socket file takes the mode of the socket's inode: 0700 from the moment it exists,
    // without touching the process-wide umask.
    (void)::fchmod(fd, 0700);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd, 16) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      log::Fatalln(SysError("listen unix " + socket, err).Text());
    }
    (void)::chmod(socket.c_str(), 0700);
    return fd;
  }

  void PassiveLoop(int fd) {
    while (!int_end->isClosed()) {
      {
        std::lock_guard g(mu);
        previous = current;
        current.reset();
        wg.Add();  // the pending accept
      }
      std::shared_ptr<Conn> conn;
      Error err;
      bool refused = false;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        err = SysError("accept unix " + socket, errno);
      } else {
        conn = std::make_shared<Conn>(c);
        if (auto s = CheckPeer(c); !s) {
          err = s.error();
          refused = true;
          conn->Shutdown();
          conn.reset();
        }
      }
      {
        std::lock_guard g(mu);
        if (conn) {
          // The watcher may already have made its round and would not see this connection, so it
          // is shut down here.
          if (int_end->isClosed()) {
            conn->Shutdown();
          } else {
            current = conn;
          }
        }
        if (previous && conn) {
          // The old connection's functions end; also those waiting on something else than it.
          previous->Shutdown();
          restart->close();
        }
        if (conn) previous.reset();
      }
      wg.Done();
      if (conn) WaitFunctions();
      Prune();
      // Tested before the failure is reported, so an accept broken off by the end of the link does
      // not count as an error.
      if (int_end->isClosed()) return;
      if (!conn) {
        Failed("error accepting connection:", err, refused);
        Pause();
        continue;
      }
      Report(checkin::kOK);
      std::lock_guard g(mu);
      if (current && !int_end->isClosed()) SpawnLocked("restartPassive2");
    }
  }

  void Body() {
    Report(checkin::kStarted);
    int_end = std::make_shared<MulticloseChan>(active ? "intActive" : "intPassive");
    body_done = std::make_shared<rt::Channel<bool>>(1);
    int fd = -1;
    if (!active) {
      fd = Listen();
      std::lock_guard g(mu);
      listener = fd;
    }
    // Must exist before the watcher starts, because the watcher closes it without a null check.
    restart = std::make_shared<MulticloseChan>(active ? "restartActive" : "restartPassive");
    std::jthread watcher =
        rt::Go("ConnectAgentsExit", [self = shared_from_this()] { self->ExitWatcher(); });
    if (active) {
      ActiveLoop();
    } else {
      PassiveLoop(fd);
    }
    Report(checkin::kExited);
    int_end->close();
    body_done->Close();
    // The watcher may still shut the listener down, so it has to finish before the descriptor is
    // closed and its number can be reused.
    watcher.join();
    if (fd >= 0) {
      std::lock_guard g(mu);
      listener = -1;
      ::close(fd);
    }
  }
};

}  // namespace

Conn::~Conn() { ::close(fd_); }

Result<size_t> Conn::Read(char* p, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    return Err(SysError("read", errno));
  }
}

Status Conn::Write(std::string_view b) {
  while (!b.empty()) {
    // A send may take only part: of 10 bytes with 4 taken, 6 go round again. MSG_NOSIGNAL turns a
    // vanished peer into an error where SIGPIPE would by default end the process.
    ssize_t r = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", errno));
    }
    b.remove_prefix(size_t(r));
  }
  return Ok();
}

// Leaves the descriptor open, so its number cannot pass to another file while a task still uses
// it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Status CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Err(SysError("peer credentials", errno));
  }
  const uid_t me = ::geteuid();
  // For a process running as uid 1000, peers with uid 0 or 1000 pass and 1001 is refused. The
  // kBusy kind is how ActiveLoop tells a refusal from other dial errors.
  if (cred.uid != 0 && cred.uid != me) {
    return Err(rt::Sprintf("peer process %d runs as uid %d, neither root nor uid %d", cred.pid,
                           cred.uid, me),
               ErrorKind::kBusy);
  }
  return Ok();
}

Result<std::shared_ptr<Conn>> Dial(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Err(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(SysError("socket", errno));
  // Owns the descriptor from here on, so the error returns below close it.
  auto conn = std::make_shared<Conn>(fd);
  // Non-blocking: a peer whose backlog is full fails the dial instead of holding the link.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Err(SysError("dial unix " + path, errno));
  }
  // Back to blocking mode: Read and Write would otherwise report a lack of data or buffer space as
  // an error.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Err(SysError("dial unix " + path, errno));
  }
  if (auto s = CheckPeer(fd); !s) return Err(s.error());
  return conn;
}

Link ConnectAgents(std::string socket, std::string checkinName, bool active, Runner runner,
                   std::vector<CommFunc> funcs, Options options) {
  Link l;
  l.exitRequest = std::make_shared<rt::Channel<bool>>(1);
  l.exitCompleted = std::make_shared<rt::Channel<bool>>(1);
  if (funcs.empty()) {
    l.exitCompleted->Close();
    return l;
  }
  auto s = std::make_shared<State>();
  s->socket = std::move(socket);
  s->checkin_name = std::move(checkinName);
  s->active = active;
  s->opts = std::move(options);
  s->clock = s->opts.clock ? s->opts.clock : &rt::RealClock();
  s->exit_request = l.exitRequest;
  s->exit_completed = l.exitCompleted;
  s->funcs = std::move(funcs);
  s->done.assign(s->funcs.size(), false);
  // The closure holds the State, which keeps it alive after ConnectAgents has returned.
  std::function<void()> body = [s] { s->Body(); };
  if (runner) {
    // A runner that calls the body directly makes ConnectAgents return only after the link has
    // ended.
    runner(std::move(body));
  } else {
    rt::Go("ConnectAgents", [body] { robustly::Run(body); }).detach();
  }
  return l;
}

}  // namespace zr::common::link
