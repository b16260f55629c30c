// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512, SHAKE128, SHAKE256.
//
// The sponge absorbs and squeezes incrementally. ML-KEM, ML-DSA and SLH-DSA make very many short
// hashes, so the permutation is a plain 64-bit lane implementation with the rounds written out
// (also built for x86-64-v3 and chosen at load time), and the sponge works on whole lanes wherever
// it can. SLH-DSA's independent one-block hashes go four at a time through keccak_f1600_x4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pypelvane::crypto::pqc {

using KeccakState = std::array<std::uint64_t, 25>;

// The 24-round permutation (FIPS 202 §3.3).
void keccak_f1600(KeccakState& s);

// Four independent states, interleaved: lane i of state j is lanes[4i + j]. Permuting them
// together lets the compiler use 256-bit vectors where the CPU has them.
struct KeccakState4 {
  alignas(32) std::array<std::uint64_t, 100> lanes;
};
void keccak_f1600_x4(KeccakState4& s);

// A Keccak sponge with the rate and the domain-separation suffix of one FIPS 202 function.
// Absorb any number of times, then squeeze any number of times; the first squeeze pads.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void absorb(std::span<const std::uint8_t> in);
  void absorb_byte(std::uint8_t b);
  void squeeze(std::span<std::uint8_t> out);
  // Squeezes `blocks` whole blocks of `rate()` octets; only valid directly after a block boundary,
  // which holds for every squeeze that so far took whole blocks.
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks);
  // Back to the empty state, keeping the function.
  void reset();
  std::size_t rate() const { return rate_; }

 private:
  void finish_absorb();

  KeccakState s_{};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() : KeccakSponge(136, 0x06) {}
  void finish(std::span<std::uint8_t, 32> out) { squeeze(out); }
};

class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() : KeccakSponge(72, 0x06) {}
  void finish(std::span<std::uint8_t, 64> out) { squeeze(out); }
};

// One-shot forms.
void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out);
void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out);
void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace pypelvane::crypto::pqc
