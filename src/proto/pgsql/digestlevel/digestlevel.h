// The PostgreSQL digest level (see core::digest::SqlColumnsLevel).
#pragma once

#include "core/digest/digest.h"

namespace zr::proto::pgsql::digestlevel {

using Level = core::digest::SqlColumnsLevel;

// The package's one level object.
Level& PgsqlLevel();

}  // namespace zr::proto::pgsql::digestlevel
