/*
 * Derives the identifier lazily; concurrent first calls still compute it once.
 */
#include "common/malformed.h"

#include "core/ident/ident.h"

namespace zr::common {

uint64_t MalformedQueryID() {
  static const uint64_t id = core::ident::IDFromString(kMalformedQuery);
  return id;
}

}  // namespace zr::common
