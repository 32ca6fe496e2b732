/*
 * Changes the level and the digester's flags together under one mutex, so of several concurrent
 * Increase calls one wins and the rest get false until Reset.
 */
#include "proto/redis/digestlevel/digestlevel.h"

#include "core/digest/redis/digester.h"

namespace zr::proto::redis::digestlevel {

namespace dr = core::digest::redis;

bool Level::Increase() {
  std::lock_guard g(mu_);
  if (level_ >= 1) return false;
  level_ = 1;
  dr::SwapDigestFlags(dr::kDigestCmdonly);
  return true;
}

void Level::Reset() {
  std::lock_guard g(mu_);
  level_ = 0;
  dr::SwapDigestFlags(dr::kDigestDefault);
}

int Level::Get() const {
  std::lock_guard g(mu_);
  return level_;
}

Level& RedisLevel() {
  static Level level;
  return level;
}

}  // namespace zr::proto::redis::digestlevel
