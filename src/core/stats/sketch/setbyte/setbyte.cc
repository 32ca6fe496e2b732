/*
 * Reduces a byte string to a 64-bit checksum with liblzma and uses that checksum as the sketch's
 * key.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include <lzma.h>

namespace zr::core::stats::sketch::setbyte {

uint64_t Crc64(std::string_view bytes, uint64_t crc) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), crc);
}

set::SeenCertainty Update(set::Sketch& s, std::string_view bytes) { return s.Update(Crc64(bytes)); }

}  // namespace zr::core::stats::sketch::setbyte
