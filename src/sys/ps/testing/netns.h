// A network namespace made for one test (needs root): created with `ip netns add`, its loopback
// brought up, deleted with the object. Threads enter it one at a time; the rest of the test
// process stays in the host's namespace.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "rt/result.h"

namespace zr::sys::ps::testing {

class TestNetns {
 public:
  [[nodiscard]] static Result<TestNetns> Create();
  TestNetns(TestNetns&& o) noexcept;
  TestNetns& operator=(TestNetns&&) = delete;
  TestNetns(const TestNetns&) = delete;
  ~TestNetns();

  const std::string& name() const { return name_; }
  // /run/netns/<name>.
  std::string path() const;
  // Moves the calling thread into the namespace.
  [[nodiscard]] Status EnterThisThread() const;
  // Starts a thread that enters the namespace and runs fn (a failed entry fails the test).
  std::jthread Start(std::function<void(std::stop_token)> fn) const;

 private:
  TestNetns() = default;
  std::string name_;
};

}  // namespace zr::sys::ps::testing
