// Tasks: named std::jthreads started through Go(), kept in a registry so that the stacks of all
// tasks can be dumped. An exception that escapes a task is an unhandled panic: the process writes
// it with the stacks of all tasks to standard error and ends with status 2.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/profiling.h"

namespace zr::rt {

namespace detail {
void RunTask(const std::string& name, const std::function<void(std::stop_token)>& fn,
             std::stop_token st);
}  // namespace detail

// Starts `fn` (taking nothing or a std::stop_token) as a task. Destroying the returned jthread
// requests a stop and joins; call detach() for a task that lives as long as the process.
template <class F>
std::jthread Go(std::string name, F&& fn) {
  std::function<void(std::stop_token)> f;
  if constexpr (std::is_invocable_v<F, std::stop_token>) {
    f = std::forward<F>(fn);
  } else {
    f = [g = std::forward<F>(fn)](std::stop_token) mutable { g(); };
  }
  profiling::NoteThreadCreate(0);
  return std::jthread([name = std::move(name), f = std::move(f)](std::stop_token st) {
    detail::RunTask(name, f, st);
  });
}

// The calling thread joins the registry (the main flow does so in InitProcess).
void RegisterCurrentThread(const std::string& name);
void UnregisterCurrentThread();

struct TaskInfo {
  std::string name;
  int tid;
};
std::vector<TaskInfo> RegisteredTasks();

// The registered name of the calling thread ("" when unregistered).
std::string CurrentTaskName();

// Writes "panic: <value>", its stack and the stacks of all tasks to standard error, then ends the
// process with status 2.
[[noreturn]] void DieOfPanic(const std::string& value, const std::string& stack);

}  // namespace zr::rt
