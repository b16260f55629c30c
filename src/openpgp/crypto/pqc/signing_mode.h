#pragma once

#include <cstdint>

namespace pypelvane::pqc {

// Whether a signature takes fresh randomness ("hedged" in FIPS 204 and FIPS 205) or none.
enum class SigningMode : std::uint8_t { Hedged, Deterministic };

}  // namespace pypelvane::pqc
