/*
 * Zeroes memory through explicit_bzero, skipping a null pointer or zero length.
 */
#include "openpgp/types/secure_bytes.h"

#include <cstring>

namespace pypelvane {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

}  // namespace pypelvane
