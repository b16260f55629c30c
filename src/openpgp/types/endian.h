// Loading and storing fixed-width unsigned integers in big-endian (network, OpenPGP) and
// little-endian (Keccak lanes, ML-KEM/ML-DSA sampling) octet order. Every multi-octet integer
// the engine reads from or writes to octets goes through these, so octet order is decided here
// and nowhere else.
//
//   const std::uint32_t created = load_be<std::uint32_t>(p);   // p: four readable octets
//   store_le<std::uint64_t>(lane_octets, lane);
//
// The pointer forms do no bounds checking: the caller has checked that the octets are there
// (packet bodies are read through ByteReader, which does). The `_n` forms take the width at run
// time (1 to 8 octets), for the odd sizes: CRC-24, base64 groups, 3-octet ML-DSA samples,
// SLH-DSA's digest slices.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pypelvane {

template <std::unsigned_integral T>
inline T load_be(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    v = std::byteswap(v);
  }
  return v;
}

template <std::unsigned_integral T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    v = std::byteswap(v);
  }
  return v;
}

template <std::unsigned_integral T>
inline void store_be(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    v = std::byteswap(v);
  }
  std::memcpy(p, &v, sizeof v);
}

template <std::unsigned_integral T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    v = std::byteswap(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// The `n` octets at `p` (n at most 8) as a big-endian number.
inline std::uint64_t load_be_n(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

// The `n` octets at `p` (n at most 8) as a little-endian number.
inline std::uint64_t load_le_n(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i > 0; --i) {
    v = (v << 8) | p[i - 1];
  }
  return v;
}

// Stores the low `n` octets of `v` (n at most 8) at `p`, most significant first.
inline void store_be_n(std::uint8_t* p, std::size_t n, std::uint64_t v) {
  for (std::size_t i = n; i > 0; --i) {
    p[i - 1] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace pypelvane
