// Building blocks of ML-KEM, exposed for the unit tests of the arithmetic.
#pragma once

#include <array>
#include <cstdint>

namespace pypelvane::crypto::pqc::mlkem_detail {

inline constexpr std::int32_t kMlKemQ = 3329;

struct Poly {
  std::array<std::int16_t, 256> c;
};

// Compress_d and Decompress_d (FIPS 203 §4.2.1) for x in [0, q) and y in [0, 2^d).
std::uint32_t compress(std::uint32_t x, int d);
std::uint32_t decompress(std::uint32_t y, int d);

// NTT and its inverse (FIPS 203 Alg. 9, 10) as used inside the scheme: the inverse multiplies by an
// extra 2^16, compensating the Montgomery factor of base-case products.
void ntt(Poly& p);
void inv_ntt(Poly& p);
void basemul_acc(Poly& r, const Poly& a, const Poly& b);

}  // namespace pypelvane::crypto::pqc::mlkem_detail
