/*
 * Keeps one Level, built on first use and shared by all callers.
 */
#include "proto/pgsql/digestlevel/digestlevel.h"

namespace zr::proto::pgsql::digestlevel {

Level& PgsqlLevel() {
  static Level level;
  return level;
}

}  // namespace zr::proto::pgsql::digestlevel
