// Test helpers for tests that run other programs or touch the process environment: helper
// programs with their output in a file, free loopback ports, scoped environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zr::rt::testing {

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t FreePort();

// A helper program run for one test (argv[0] looked up in PATH), its standard output and error in
// a file, its input from `input_path` when given; killed when destroyed.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const std::string& output_path,
             const std::string& input_path = "");
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  bool running() const { return pid_ > 0; }
  // Signals the program and waits for it; its exit status (128 + signal when killed).
  int Stop(int sig);
  // Waits for the program to end; its exit status (128 + signal when killed), -1 when not running.
  int Wait();
  // Waits (at most `limit`) until 127.0.0.1:port accepts connections.
  static bool WaitForPort(uint16_t port, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
};

// The whole content of a file ("" when unreadable).
std::string ReadFile(const std::string& path);

}  // namespace zr::rt::testing
