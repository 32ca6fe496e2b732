#include "proto/mysql/digestlevel/digestlevel.h"

namespace zr::proto::mysql::digestlevel {

bool Level::Increase() {
  std::lock_guard g(mu_);
  if (level_ >= 1) return false;
  level_ = 1;
  flags_ = kLevelFlags[1];
  return true;
}

void Level::Reset() {
  std::lock_guard g(mu_);
  level_ = 0;
  flags_ = kLevelFlags[0];
}

int Level::Get() const {
  std::lock_guard g(mu_);
  return level_;
}

uint32_t Level::Flags() const {
  std::lock_guard g(mu_);
  return flags_;
}

Level& MysqlLevel() {
  static Level level;
  return level;
}

}  // namespace zr::proto::mysql::digestlevel
