#pragma once

#include <cstdint>
#include <span>

#include "openpgp/types/error.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::crypto::pqc {

// Whether a signature takes fresh randomness ("hedged" in FIPS 204 and FIPS 205) or none.
enum class SigningMode : std::uint8_t { Hedged, Deterministic };

// The context string of the pure signing interfaces is at most 255 octets (FIPS 204 Alg. 2,
// FIPS 205 Alg. 22).
inline Status check_context(std::span<const std::uint8_t> context) {
  if (context.size() > 255) {
    return std::unexpected(Error::invalid_argument("context string must be at most 255 octets, got " +
                                                   fmt::dec(static_cast<std::uint64_t>(context.size()))));
  }
  return ok();
}

}  // namespace pypelvane::crypto::pqc
