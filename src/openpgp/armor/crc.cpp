#include <array>

#include "openpgp/armor/armor.h"
#include "openpgp/types/endian.h"

namespace pypelvane::armor {

namespace {

// The byte table and seven derived tables for processing eight octets per step. The register is
// kept left-aligned in 32 bits (CRC in bits 31..8), which turns the MSB-first update into the
// usual shift-and-xor slicing scheme.
struct Tables {
  std::array<std::uint32_t, 256> byte{};
  std::array<std::array<std::uint32_t, 256>, 8> slice{};  // left-aligned

  Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 16;
      for (int k = 0; k < 8; ++k) {
        r <<= 1;
        if (r & 0x1000000) {
          r ^= Crc24::kPoly;
        }
      }
      byte[i] = r & 0xFFFFFF;
      slice[0][i] = byte[i] << 8;
    }
    for (std::size_t t = 1; t < 8; ++t) {
      for (std::size_t i = 0; i < 256; ++i) {
        std::uint32_t prev = slice[t - 1][i];
        slice[t][i] = (prev << 8) ^ slice[0][prev >> 24];
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::uint32_t* crc24_table() { return tables().byte.data(); }

Crc24& Crc24::update(std::span<const std::uint8_t> data) {
  const auto& t = tables();
  std::uint32_t r = reg_ << 8;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    r ^= load_be<std::uint32_t>(p);
    r = t.slice[7][r >> 24] ^ t.slice[6][(r >> 16) & 0xFF] ^ t.slice[5][(r >> 8) & 0xFF] ^ t.slice[4][r & 0xFF] ^
        t.slice[3][p[4]] ^ t.slice[2][p[5]] ^ t.slice[1][p[6]] ^ t.slice[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    r = (r << 8) ^ t.slice[0][(r >> 24) ^ *p++];
  }
  reg_ = r >> 8;
  return *this;
}

}  // namespace pypelvane::armor
