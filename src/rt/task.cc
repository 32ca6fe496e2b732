/*
 * Keeps a mutex-guarded list of named threads and runs task bodies inside it. RunTask enters its
 * thread in the list, calls the body and takes the entry out when the body returns; an exception
 * goes to DieOfPanic instead, which does not come back. The name is held twice: in the list for
 * other threads, read under the lock, and in a thread-local that its own thread reads without one.
 */
#include "rt/task.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "rt/panic.h"
#include "rt/process.h"
#include "rt/stack.h"
#include "rt/task_registry.h"

namespace zr::rt {

namespace detail {

TaskRegistry& Registry() {
  static TaskRegistry* r = new TaskRegistry();  // never destroyed: tasks may outlive main
  return *r;
}

void RunTask(const std::string& name, const std::function<void(std::stop_token)>& fn,
             std::stop_token st) {
  RegisterCurrentThread(name);
  try {
    fn(st);
  } catch (...) {
    // The panicking thread is still registered here, since UnregisterCurrentThread runs only after
    // a normal return.
    PanicInfo p = DescribeException(std::current_exception());
    DieOfPanic(p.value, p.stack);
  }
  UnregisterCurrentThread();
}

}  // namespace detail

namespace {
thread_local std::string tls_name;
}

void RegisterCurrentThread(const std::string& name) {
  tls_name = name;
  auto& r = detail::Registry();
  std::lock_guard g(r.mu);
  int tid = int(syscall(SYS_gettid));
  // Registering a thread again only renames its entry, so the list holds one entry per tid.
  for (auto& e : r.entries) {
    if (e.tid == tid) {
      e.name = name;
      return;
    }
  }
  r.entries.push_back({name, tid, pthread_self()});
}

void UnregisterCurrentThread() {
  auto& r = detail::Registry();
  std::lock_guard g(r.mu);
  int tid = int(syscall(SYS_gettid));
  std::erase_if(r.entries, [tid](const auto& e) { return e.tid == tid; });
}

std::vector<TaskInfo> RegisteredTasks() {
  auto& r = detail::Registry();
  std::lock_guard g(r.mu);
  std::vector<TaskInfo> out;
  for (auto& e : r.entries) out.push_back({e.name, e.tid});
  return out;
}

std::string CurrentTaskName() { return tls_name; }

void DieOfPanic(const std::string& value, const std::string& stack) {
  static std::mutex once;
  once.lock();  // a second panicking task waits here until the process ends
  std::string text = "panic: " + value + "\n\n" + "task " + Quote(tls_name) + ":\n" + stack + "\n";
  WriteAll(2, text);
  WriteAllStacks(2);
  Exit(2);
}

}  // namespace zr::rt
