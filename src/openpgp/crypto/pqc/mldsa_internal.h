// Building blocks of ML-DSA, exposed for the unit tests of the arithmetic.
#pragma once

#include <cstdint>

namespace pypelvane::crypto::pqc::mldsa_detail {

inline constexpr std::int32_t kMlDsaQ = 8380417;

// Decompose (FIPS 204 Alg. 36) with 2γ2 = (q − 1)/16, for r in [0, q): r = r1 · 2γ2 + r0.
void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0);

}  // namespace pypelvane::crypto::pqc::mldsa_detail
