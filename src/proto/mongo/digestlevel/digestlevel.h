// The MongoDB digest level: three levels, each a pair of level bytes for the MongoDB digester.
// Nothing in this agent digests MongoDB; the level exists for the distinct-digest watcher of an
// agent that does.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "core/digest/digest.h"

namespace zr::proto::mongo::digestlevel {

// The digester's two level bytes at each level.
inline constexpr uint8_t kFirst[3] = {2, 3, 3};
inline constexpr uint8_t kSecond[3] = {2, 2, 3};

class Level final : public core::digest::DigestLevel {
 public:
  // At level 2: false, nothing changes. Otherwise one level up and its bytes.
  bool Increase() override;
  // Level 0 and its bytes.
  void Reset() override;
  // Stores the two bytes; the level becomes the first whose bytes are both at least as high
  // (3 when none is).
  void SetLevels(uint8_t a, uint8_t b);
  int Get() const;
  std::pair<uint8_t, uint8_t> Bytes() const;

 private:
  void SetLevelsLocked(uint8_t a, uint8_t b);

  mutable std::mutex mu_;
  int level_ = 0;
  uint8_t a_ = kFirst[0];
  uint8_t b_ = kSecond[0];
};

// The package's one level object.
Level& MongoLevel();

}  // namespace zr::proto::mongo::digestlevel
