// Constant-time helpers and the annotations the constant-time check uses.
//
// The check builds these sources with PV_PQC_CT_CHECK defined and runs them under valgrind's
// memcheck with the secret inputs marked undefined: any branch or memory index that depends on a
// secret is then reported. Values that the algorithms make public on purpose (signature parts,
// rejection-loop decisions) are declared public at the point where they become public.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(PV_PQC_CT_CHECK)
#include <valgrind/memcheck.h>
#define PV_CT_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PV_CT_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define PV_CT_SECRET(p, n) static_cast<void>(0)
#define PV_CT_PUBLIC(p, n) static_cast<void>(0)
#endif

namespace pypelvane::crypto::pqc::ct {

// All ones if a != b, else zero, without a branch.
inline std::uint32_t ne_mask(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t x = a ^ b;
  return static_cast<std::uint32_t>(-static_cast<std::int32_t>((x | (0u - x)) >> 31));
}

// All ones if the octet strings differ, else zero; always reads all `n` octets.
inline std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  }
  return static_cast<std::uint8_t>(ne_mask(acc, 0));
}

// dst = mask ? src : dst, octet by octet; `mask` is 0x00 or 0xff.
inline void select_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t mask) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<std::uint8_t>(dst[i] ^ (mask & (dst[i] ^ src[i])));
  }
}

}  // namespace pypelvane::crypto::pqc::ct
