/*
 * Holds a pair of level bytes and the table index derived from them, updated together under one
 * mutex. Each public method takes the lock itself, so SetLevelsLocked must be called with it held.
 */
#include "proto/mongo/digestlevel/digestlevel.h"

namespace zr::proto::mongo::digestlevel {

void Level::SetLevelsLocked(uint8_t a, uint8_t b) {
  a_ = a;
  b_ = b;
  // The bytes 3,0 fail the first row (2,2) and fit the second (3,2), giving level 1; 4,0 fits none
  // and stays 3.
  level_ = 3;
  for (int i = 0; i < 3; i++) {
    if (kFirst[i] >= a && kSecond[i] >= b) {
      level_ = i;
      break;
    }
  }
}

bool Level::Increase() {
  std::lock_guard g(mu_);
  if (level_ >= 2) return false;
  const int next = level_ + 1;
  SetLevelsLocked(kFirst[next], kSecond[next]);
  return true;
}

void Level::Reset() {
  std::lock_guard g(mu_);
  SetLevelsLocked(kFirst[0], kSecond[0]);
}

void Level::SetLevels(uint8_t a, uint8_t b) {
  std::lock_guard g(mu_);
  SetLevelsLocked(a, b);
}

int Level::Get() const {
  std::lock_guard g(mu_);
  return level_;
}

std::pair<uint8_t, uint8_t> Level::Bytes() const {
  std::lock_guard g(mu_);
  return {a_, b_};
}

Level& MongoLevel() {
  static Level level;
  return level;
}

}  // namespace zr::proto::mongo::digestlevel
