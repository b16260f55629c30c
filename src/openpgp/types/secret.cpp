/*
 * Overwrites memory and compares octet strings without stopping at a difference.
 */
#include "openpgp/types/secret.h"

#include <cstring>

namespace pypelvane::types {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are OR-ed together, so a mismatch in the first octet costs as much as one in the
    // last.
    acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
  }
  return acc == 0;
}

}  // namespace pypelvane::types
