// WaitGroup: counts running pieces of work; any number of threads may wait until none is left.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zr::rt {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard g(mu_);
    n_++;
  }
  void Done() {
    std::lock_guard g(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // Returns once the count is zero (at once when nothing was added).
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace zr::rt
