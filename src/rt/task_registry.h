// Internal: the registry behind Go() and the stack dumper.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

namespace zr::rt::detail {

struct TaskRegistry {
  struct Entry {
    std::string name;
    int tid;
    pthread_t thread;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};
TaskRegistry& Registry();

}  // namespace zr::rt::detail
