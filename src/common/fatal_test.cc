#include "common/fatal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log/log.h"
#include "rt/panic.h"

namespace zr::common {
namespace {

TEST(FatalDeathTest, CodesAndLines) {
  // The pid is in the line even below INFO.
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);
        Fatalln(kExitNoAPIToken, "api-token flag required.");
      },
      testing::ExitedWithCode(3), "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.");
  EXPECT_EXIT(Fatalf(kExitBadProxy, "bad proxy: %v", "x"), testing::ExitedWithCode(4), "bad proxy: x");
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalln(kExitConfigFetch, "hidden");
      },
      testing::ExitedWithCode(7), "^$");
}

TEST(FatalDeathTest, CatchPanicExits125WithPanicLine) {
  EXPECT_EXIT(
      {
        try {
          rt::Panicf("main flow broke");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: main flow broke");
}

// At the SOURCE level the fatal line names the caller of the exit, or the place that panicked.
TEST(FatalDeathTest, LinesNameTheCallerNotTheHelper) {
  auto named = [](int line) {
    return "fatal_test\\.cc:" + std::to_string(line) + ": \\[FATAL\\] pid";
  };
  log::SetLevel(log::SOURCE);
  auto ln = [] { Fatalln(kExitBadProxy, "bad proxy:", "x"); };
  const int ln_line = __LINE__ - 1;
  auto f = [] { Fatalf(kExitBadProxy, "bad proxy: %s", "x"); };
  const int f_line = __LINE__ - 1;
  auto panic = [] { rt::ThrowPanic("broke"); };
  const int panic_line = __LINE__ - 1;
  auto caught = [&] {
    try {
      panic();
    } catch (...) {
      CatchPanic(std::current_exception());
    }
  };
  EXPECT_EXIT(ln(), testing::ExitedWithCode(4), named(ln_line));
  EXPECT_EXIT(f(), testing::ExitedWithCode(4), named(f_line));
  EXPECT_EXIT(caught(), testing::ExitedWithCode(125), named(panic_line) + ".* PANIC: broke");
  log::SetLevel(log::INFO);
}

// A line writer that never returns: the watchdog still ends the process with the code.
TEST(FatalDeathTest, WatchdogForcesExitWhenLoggingBlocks) {
  class Stuck : public log::Sink {
   public:
    void Write(std::string_view) override {
      for (;;) pause();
    }
  };
  EXPECT_EXIT(
      {
        log::UseSink(std::make_shared<Stuck>());
        Fatalln(kExitConfigFetch, "failed to get config from the API:", "x");
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zr::common
