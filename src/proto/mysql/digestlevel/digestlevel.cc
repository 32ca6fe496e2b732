/*
 * Provides the process-wide MySQL level, created on first use.
 */
#include "proto/mysql/digestlevel/digestlevel.h"

namespace zr::proto::mysql::digestlevel {

Level& MysqlLevel() {
  static Level level;
  return level;
}

}  // namespace zr::proto::mysql::digestlevel
