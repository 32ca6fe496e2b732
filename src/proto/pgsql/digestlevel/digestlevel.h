// The PostgreSQL digest level: level 1 strips the columns of selects, updates and inserts from
// PostgreSQL digests. Nothing in this agent digests PostgreSQL; the level exists for the distinct-digest
// watcher of an agent that does.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/digest/digest.h"

namespace zr::proto::pgsql::digestlevel {

// The digest flags of each level.
inline constexpr uint32_t kLevelFlags[2] = {
    0, core::digest::kStripSelectColumns | core::digest::kStripUpdateColumns |
           core::digest::kStripInsertColumns};

class Level final : public core::digest::DigestLevel {
 public:
  // At level 1: false, nothing changes. Otherwise level 1 and its flags.
  bool Increase() override;
  // Level 0 and its flags.
  void Reset() override;
  int Get() const;
  // The PostgreSQL digest-flags word.
  uint32_t Flags() const;

 private:
  mutable std::mutex mu_;
  int level_ = 0;
  uint32_t flags_ = kLevelFlags[0];
};

// The package's one level object.
Level& PgsqlLevel();

}  // namespace zr::proto::pgsql::digestlevel
