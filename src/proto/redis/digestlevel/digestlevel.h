// The Redis digest level: level 1 switches the Redis digester to cmdonly.
#pragma once

#include <mutex>

#include "core/digest/digest.h"

namespace zr::proto::redis::digestlevel {

class Level final : public core::digest::DigestLevel {
 public:
  // At level 1: false, nothing changes. Otherwise level 1, the mode word becomes cmdonly.
  bool Increase() override;
  // Level 0 and the mode word default (also when it was hexterminator before).
  void Reset() override;
  int Get() const;

 private:
  mutable std::mutex mu_;
  int level_ = 0;
};

// The package's one level object.
Level& RedisLevel();

}  // namespace zr::proto::redis::digestlevel
