// The MySQL digest level (see core::digest::SqlColumnsLevel).
#pragma once

#include "core/digest/digest.h"

namespace zr::proto::mysql::digestlevel {

using Level = core::digest::SqlColumnsLevel;

// The package's one level object.
Level& MysqlLevel();

}  // namespace zr::proto::mysql::digestlevel
