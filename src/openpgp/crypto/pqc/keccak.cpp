/*
 * Implements the Keccak-f[1600] permutation and the sponge that turns it into SHA-3 and SHAKE. The
 * sponge xors input into the state and permutes whenever a block of rate_ octets is full; the
 * first squeeze pads, permutes and switches it to output, after which absorbing is refused until
 * reset. pos_ is shared by both phases: the octets filled in the current input block, then the
 * octets already read from the current output block. The block handling relies on a rate that is a
 * multiple of 8.
 */
#include "openpgp/crypto/pqc/keccak.h"

#include <bit>
#include <cstring>

#include "openpgp/types/endian.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::pqc {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

}  // namespace

// On x86-64 the permutation is compiled twice, for the baseline and for x86-64-v3, whose andn
// and rorx save about a fifth of the instructions; the loader picks the one the CPU supports.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#define PV_KECCAK_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PV_KECCAK_CLONES
#endif

#if defined(__GNUC__)
using V4 = std::uint64_t __attribute__((vector_size(32)));
#endif

// Rotation by 1..63, for scalars (compiled to a rotate instruction) and vectors alike.
#define PV_ROTL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// One implementation for a single state (T = uint64_t) and for four states in the lanes of a
// vector (T = V4); always inlined so that each target clone gets its own code.
template <class T>
[[gnu::always_inline]] inline void permute(T* st) {
  // Lane (x, y) is s[x + 5y]. Each round is theta, rho and pi into b, chi back into s, iota
  // (FIPS 202 §3.2); rho's offsets are folded into the rotations below.
  T s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3], s4 = st[4];
  // Working on locals lets the compiler keep lanes in registers; the caller's array is written
  // only after the last round.
  T s5 = st[5], s6 = st[6], s7 = st[7], s8 = st[8], s9 = st[9];
  T s10 = st[10], s11 = st[11], s12 = st[12], s13 = st[13], s14 = st[14];
  T s15 = st[15], s16 = st[16], s17 = st[17], s18 = st[18], s19 = st[19];
  T s20 = st[20], s21 = st[21], s22 = st[22], s23 = st[23], s24 = st[24];
#pragma GCC unroll 2
  for (int round = 0; round < 24; ++round) {
    // Theta: c0 to c4 are the parities of the five columns, and each d combines the column to the
    // left with the one to the right rotated by one bit.
    const T c0 = s0 ^ s5 ^ s10 ^ s15 ^ s20;
    const T c1 = s1 ^ s6 ^ s11 ^ s16 ^ s21;
    const T c2 = s2 ^ s7 ^ s12 ^ s17 ^ s22;
    const T c3 = s3 ^ s8 ^ s13 ^ s18 ^ s23;
    const T c4 = s4 ^ s9 ^ s14 ^ s19 ^ s24;
    const T d0 = c4 ^ PV_ROTL(c1, 1);
    const T d1 = c0 ^ PV_ROTL(c2, 1);
    const T d2 = c1 ^ PV_ROTL(c3, 1);
    const T d3 = c2 ^ PV_ROTL(c4, 1);
    const T d4 = c3 ^ PV_ROTL(c0, 1);
    // Rho and pi in one step: lane (x, y) moves to (y, 2x + 3y mod 5). For example s5 is (0, 1)
    // and goes to (1, 3), which is b16. Lane 0 has offset 0 and skips PV_ROTL, whose right shift
    // by 64 would be undefined.
    const T b0 = s0 ^ d0;
    const T b16 = PV_ROTL(s5 ^ d0, 36);
    const T b7 = PV_ROTL(s10 ^ d0, 3);
    const T b23 = PV_ROTL(s15 ^ d0, 41);
    const T b14 = PV_ROTL(s20 ^ d0, 18);
    const T b10 = PV_ROTL(s1 ^ d1, 1);
    const T b1 = PV_ROTL(s6 ^ d1, 44);
    const T b17 = PV_ROTL(s11 ^ d1, 10);
    const T b8 = PV_ROTL(s16 ^ d1, 45);
    const T b24 = PV_ROTL(s21 ^ d1, 2);
    const T b20 = PV_ROTL(s2 ^ d2, 62);
    const T b11 = PV_ROTL(s7 ^ d2, 6);
    const T b2 = PV_ROTL(s12 ^ d2, 43);
    const T b18 = PV_ROTL(s17 ^ d2, 15);
    const T b9 = PV_ROTL(s22 ^ d2, 61);
    const T b5 = PV_ROTL(s3 ^ d3, 28);
    const T b21 = PV_ROTL(s8 ^ d3, 55);
    const T b12 = PV_ROTL(s13 ^ d3, 25);
    const T b3 = PV_ROTL(s18 ^ d3, 21);
    const T b19 = PV_ROTL(s23 ^ d3, 56);
    const T b15 = PV_ROTL(s4 ^ d4, 27);
    const T b6 = PV_ROTL(s9 ^ d4, 20);
    const T b22 = PV_ROTL(s14 ^ d4, 39);
    const T b13 = PV_ROTL(s19 ^ d4, 8);
    const T b4 = PV_ROTL(s24 ^ d4, 14);
    // Chi mixes within rows of five, with the indexes wrapping inside the row. Reading from the b
    // copies allows s to be overwritten at once; done in place, s3 and s4 would see values already
    // changed.
    s0 = b0 ^ (~b1 & b2);
    s1 = b1 ^ (~b2 & b3);
    s2 = b2 ^ (~b3 & b4);
    s3 = b3 ^ (~b4 & b0);
    s4 = b4 ^ (~b0 & b1);
    s5 = b5 ^ (~b6 & b7);
    s6 = b6 ^ (~b7 & b8);
    s7 = b7 ^ (~b8 & b9);
    s8 = b8 ^ (~b9 & b5);
    s9 = b9 ^ (~b5 & b6);
    s10 = b10 ^ (~b11 & b12);
    s11 = b11 ^ (~b12 & b13);
    s12 = b12 ^ (~b13 & b14);
    s13 = b13 ^ (~b14 & b10);
    s14 = b14 ^ (~b10 & b11);
    s15 = b15 ^ (~b16 & b17);
    s16 = b16 ^ (~b17 & b18);
    s17 = b17 ^ (~b18 & b19);
    s18 = b18 ^ (~b19 & b15);
    s19 = b19 ^ (~b15 & b16);
    s20 = b20 ^ (~b21 & b22);
    s21 = b21 ^ (~b22 & b23);
    s22 = b22 ^ (~b23 & b24);
    s23 = b23 ^ (~b24 & b20);
    s24 = b24 ^ (~b20 & b21);
    // Iota makes the rounds differ from one another. With T = V4 the scalar constant is applied to
    // all four lanes of the vector.
    s0 ^= kRoundConstants[round];
  }
  st[0] = s0, st[1] = s1, st[2] = s2, st[3] = s3, st[4] = s4;
  st[5] = s5, st[6] = s6, st[7] = s7, st[8] = s8, st[9] = s9;
  st[10] = s10, st[11] = s11, st[12] = s12, st[13] = s13, st[14] = s14;
  st[15] = s15, st[16] = s16, st[17] = s17, st[18] = s18, st[19] = s19;
  st[20] = s20, st[21] = s21, st[22] = s22, st[23] = s23, st[24] = s24;
}

#undef PV_ROTL

PV_KECCAK_CLONES void keccak_f1600(KeccakState& st) { permute(st.data()); }

// Permutes four independent states at once. They are interleaved: lane i of state j is at lanes[4
// * i + j], so lane 2 of state 3 is at index 11, and v[2] holds lane 2 of all four.
PV_KECCAK_CLONES void keccak_f1600_x4(KeccakState4& st) {
#if defined(__GNUC__)
  V4 v[25];
  // Copying avoids requiring the 32-byte alignment of V4 from the caller's storage.
  std::memcpy(v, st.lanes.data(), sizeof v);
  permute(v);
  std::memcpy(st.lanes.data(), v, sizeof v);
  // The copy holds the full states, which may derive from secrets.
  types::secure_wipe(v, sizeof v);
#else
  for (std::size_t j = 0; j < 4; ++j) {
    KeccakState one;
    for (std::size_t i = 0; i < 25; ++i) {
      one[i] = st.lanes[4 * i + j];
    }
    keccak_f1600(one);
    for (std::size_t i = 0; i < 25; ++i) {
      st.lanes[4 * i + j] = one[i];
    }
  }
#endif
}

KeccakSponge::~KeccakSponge() { types::secure_wipe(s_.data(), sizeof s_); }

void KeccakSponge::reset() {
  // Zeroing both removes the old data and restores the initial sponge state. The rate and suffix
  // are kept, so the object computes the same function again.
  types::secure_wipe(s_.data(), sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb_byte(std::uint8_t b) {
  PV_CHECK(!squeezing_, "Keccak sponge absorbs after squeezing");
  // Octets fill lanes in little-endian order: position 10 is lane 1, shifted by 16 bits.
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(b) << (8 * (pos_ % 8));
  // A full block is permuted at once, so pos_ stays below rate_ while absorbing and finish_absorb
  // always has room for the suffix.
  if (++pos_ == rate_) {
    keccak_f1600(s_);
    pos_ = 0;
  }
}

void KeccakSponge::absorb(std::span<const std::uint8_t> in) {
  PV_CHECK(!squeezing_, "Keccak sponge absorbs after squeezing");
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  // Octets up to the next lane boundary.
  while (n > 0 && pos_ % 8 != 0) {
    // Takes single octets until whole lanes can be used. From position 5, an input of 21 octets is
    // split into 3 single octets, 2 lanes and 2 single octets, ending at position 26.
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(*p++) << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  // Whole lanes.
  while (n >= 8) {
    s_[pos_ / 8] ^= load_le<std::uint64_t>(p);
    p += 8;
    n -= 8;
    pos_ += 8;
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  while (n > 0) {
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(*p++) << (8 * (pos_ % 8));
    --n;
    ++pos_;  // fewer than 8 octets, so the block cannot fill here
  }
}

void KeccakSponge::finish_absorb() {
  // pad10*1 after the function's suffix bits (FIPS 202 §5.1, §6).
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(suffix_) << (8 * (pos_ % 8));
  // The closing padding bit goes into the last octet of the block. Xor matters when that is also
  // the suffix octet: a suffix of 0x06 then gives 0x86.
  s_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

// Output is one continuous stream, so several short calls return the same octets as one long call.
void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    finish_absorb();
  }
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // The next permutation waits until more output is wanted, so reading exactly one block costs
    // no extra one.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      // At least 1, since pos_ is a lane boundary below rate_ and n is at least 8. With rate 136,
      // position 128 and n = 20, one lane ends the block, a permutation follows, then come one
      // more lane and 4 single octets.
      const std::size_t lanes = std::min(n, rate_ - pos_) / 8;
      for (std::size_t i = 0; i < lanes; ++i) {
        store_le(p, s_[pos_ / 8]);
        p += 8;
        pos_ += 8;
      }
      n -= lanes * 8;
      continue;
    }
    *p++ = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
    --n;
  }
}

// Fast path for whole blocks; out must have room for blocks * rate_ octets, which is not checked
// here.
void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t blocks) {
  if (!squeezing_) {
    finish_absorb();
  } else {
    PV_CHECK(pos_ == rate_ || pos_ == 0, "Keccak block squeeze off a block boundary");
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    // The state already holds the first block, so only later ones need a permutation: three blocks
    // take two here.
    if (b > 0) {
      keccak_f1600(s_);
    }
    for (std::size_t i = 0; i < rate_ / 8; ++i) {
      store_le(out + 8 * i, s_[i]);
    }
    out += rate_;
  }
  // Marks the last block as used up, so the next squeeze of either kind permutes first.
  pos_ = rate_;
}

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) {
  Sha3_256 h;
  h.absorb(in);
  h.finish(out);
}

void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) {
  Sha3_512 h;
  h.absorb(in);
  h.finish(out);
}

// All input is absorbed before any output is written, so out may overlap in. A shorter output is a
// prefix of a longer one for the same input.
void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out);
}

}  // namespace pypelvane::crypto::pqc
