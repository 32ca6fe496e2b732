/*
 * Checks the supervisor flag against a set, an empty and a missing variable, and captures the log
 * through a sink to show that one of the four calls logs. The sink and the DEBUG level must be in
 * place before the first call.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/log.h"

namespace zr::options {
namespace {

class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(SupervisorTest, NonEmptyVariableMeansSupervisedAndFirstCallLogs) {
  auto lines = std::make_shared<Lines>();
  log::UseSink(lines);
  log::baseLogger().SetDateTime(false);
  log::SetLevel(log::DEBUG);
  setenv("__BM_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  setenv("__BM_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  unsetenv("__BM_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__BM_SUPERVISOR", "yes", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__BM_SUPERVISOR");
  log::SetLevel(log::INFO);
  log::baseLogger().SetDateTime(true);
  // The once flag lasts for the whole process, so this count needs the test's first call to be the
  // process's first.
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_NE(lines->lines[0].find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(lines->lines[0].find("] IsSupervisorChild true\n"), std::string::npos);
}

}  // namespace
}  // namespace zr::options
