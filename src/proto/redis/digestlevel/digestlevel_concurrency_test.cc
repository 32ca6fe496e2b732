#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/digester.h"
#include "proto/redis/digestlevel/digestlevel.h"

namespace zr::proto::redis::digestlevel {
namespace dr = core::digest::redis;
namespace {

// Capture flows digest while the digest level switches the mode: every digest is the one of some
// whole mode, never a mix, and the switch is seen by the next commands.
TEST(RedisDigestConcurrency, ModeSwitchUnderLoad) {
  dr::SetDigestFlags(dr::kDigestHexterminator);
  core::digest::SetCollapsibleIdPrefix({"user"});
  dr::ProcessCollapsibleSubpartPrefixes();
  const std::vector<std::string> args{"userid:7", "xyzab12", "f00d"};
  const std::string kHex = "mget user? xyz? f?", kDefault = "mget userid:? xyzab? f?",
                    kCmdonly = "mget ?";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> flows;
  for (int t = 0; t < 4; t++) {
    flows.emplace_back([&] {
      while (!stop.load()) {
        auto [verb, d] = dr::Digest("MGET", args);
        if (verb != "mget" || (d != kHex && d != kDefault && d != kCmdonly)) bad++;
      }
    });
  }
  auto& level = RedisLevel();
  for (int i = 0; i < 2000; i++) {
    EXPECT_TRUE(level.Increase());
    EXPECT_EQ(dr::Digest("MGET", args).second, kCmdonly);
    level.Reset();
    EXPECT_EQ(dr::Digest("MGET", args).second, kDefault);
  }
  stop = true;
  for (auto& f : flows) f.join();
  EXPECT_EQ(bad.load(), 0);
  dr::SetDigestFlags(dr::kDigestDefault);
  core::digest::SetCollapsibleIdPrefix({});
  dr::ProcessCollapsibleSubpartPrefixes();
}

}  // namespace
}  // namespace zr::proto::redis::digestlevel
