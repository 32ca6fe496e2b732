// Internal: the registry behind Go() and the stack dumper.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "rt/profiling.h"

namespace zr::rt::detail {

struct TaskRegistry {
  struct Entry {
    std::string name;
    int tid;
    pthread_t thread;
  };
  profiling::Mutex mu;
  std::vector<Entry> entries;
};
TaskRegistry& Registry();

}  // namespace zr::rt::detail
