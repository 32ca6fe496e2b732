/*
 * Checks that a task's name is in the registry while its body runs and gone once the task has been
 * joined.
 */
#include "rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "rt/channel.h"
#include "rt/panic.h"
#include "rt/process.h"

namespace zr::rt {
namespace {

using namespace std::chrono_literals;

TEST(Task, RegistryNamesRunningTasks) {
  Channel<int> started(4), release(1);
  auto t1 = Go("alpha", [&] {
    started.Send(1);
    release.Recv();
  });
  auto t2 = Go("beta", [&](std::stop_token st) {
    started.Send(2);
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  // RunTask registers the thread before it calls the body, so two received values prove that both
  // names are in.
  started.Recv();
  started.Recv();
  auto names = [] {
    std::vector<std::string> n;
    for (auto& t : RegisteredTasks()) n.push_back(t.name);
    return n;
  };
  auto n = names();
  EXPECT_NE(std::find(n.begin(), n.end(), "alpha"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "beta"), n.end());
  release.Close();
  // The entry is removed on the task's own thread, so only after the join is its absence certain.
  t1.join();
  t2.request_stop();
  t2.join();
  n = names();
  EXPECT_EQ(std::find(n.begin(), n.end(), "alpha"), n.end());
  EXPECT_EQ(std::find(n.begin(), n.end(), "beta"), n.end());
}

}  // namespace
}  // namespace zr::rt
