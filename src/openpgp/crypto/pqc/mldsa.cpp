/*
 * Generates ML-DSA-65 and ML-DSA-87 keys, signs with them and verifies signatures, using
 * polynomials of 256 coefficients modulo q. The exported functions check lengths and build the
 * message prefix, then a dispatcher picks the parameter set, whose static methods work on raw
 * buffers and rely on those checks. Products are taken in the NTT domain with Montgomery
 * reduction, so a stray factor 2^-32 travels from each pointwise product into the inverse
 * transform, which removes it. Coefficients are reduced lazily, and the range one helper leaves is
 * what the next one needs. Secret-bearing scratch memory is wiped when its owner is destroyed.
 */
#include "openpgp/crypto/pqc/mldsa.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "openpgp/crypto/pqc/ct.h"
#include "openpgp/crypto/pqc/keccak.h"
#include "openpgp/crypto/pqc/mldsa_internal.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::crypto::pqc {

namespace mldsa_detail {

namespace {

constexpr std::int32_t kQ = kMlDsaQ;
constexpr std::int32_t kD = 13;
// q^-1 mod 2^32.
constexpr std::uint32_t kQInv = 58728449u;
// montgomery_reduce depends on this product wrapping to exactly 1; with another constant its low
// 32 bits would not cancel and the results would be silently wrong.
static_assert(static_cast<std::uint32_t>(kQ) * kQInv == 1u);
// 2^32 mod q: Montgomery form of 1.
constexpr std::int64_t kMont = (std::int64_t{1} << 32) % kQ;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;  // both parameter sets

// Square-and-multiply, evaluated at compile time. Both factors stay below q, so their product fits
// easily in 64 bits. With e = q - 2 it yields the inverse of b, because q is prime.
constexpr std::int64_t pow_mod(std::int64_t b, int e) {
  std::int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) {
      r = r * b % kQ;
    }
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

// Mirrors the low eight bits: 6 = 00000110 becomes 01100000 = 96.
constexpr int bit_reverse8(int i) {
  int r = 0;
  for (int b = 0; b < 8; ++b) {
    r |= ((i >> b) & 1) << (7 - b);
  }
  return r;
}

// ζ^BitRev8(i) mod q with ζ = 1753 (FIPS 204 §7.5), in Montgomery form, centred.
constexpr std::array<std::int32_t, 256> make_zetas() {
  std::array<std::int32_t, 256> z{};
  for (int i = 0; i < 256; ++i) {
    std::int64_t v = pow_mod(1753, bit_reverse8(i)) * kMont % kQ;
    // Centring keeps |zeta| at or below q/2, so zeta times any 32-bit coefficient stays inside the
    // input range of montgomery_reduce.
    if (v > kQ / 2) {
      v -= kQ;
    }
    z[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
  }
  return z;
}

constexpr std::array<std::int32_t, 256> kZetas = make_zetas();

struct Poly {
  std::array<std::int32_t, 256> c;
};

// a · 2^-32 mod q for |a| < 2^31 · q; result in (-q, q).
inline std::int32_t montgomery_reduce(std::int64_t a) {
  // t is chosen so that t · q and a agree in their low 32 bits. The difference is then a multiple
  // of 2^32, and the shift below divides without losing anything.
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q with |r| <= 6283009, for |a| < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
  // Rounds a / 2^23 to the nearest integer, which works as a quotient because q is only 8191 below
  // 2^23. For a = 5000000, t is 1 and the result is -3380417. The bound on a keeps the addition
  // from overflowing.
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value.
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

// Works in place on ordinary coefficients. The zetas carry a factor 2^32 that the reduction
// removes, so the output has no extra factor. The index is incremented before use, so entries 1 to
// 255 are consumed and entry 0 is not.
void ntt(Poly& p) {
  // FIPS 204 Alg. 41 with Montgomery multiplications. Outputs grow by at most 8q.
  std::size_t m = 0;
  for (std::size_t len = 128; len >= 1; len >>= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int64_t z = kZetas[++m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(z * p.c[j + len]);
        p.c[j + len] = p.c[j] - t;
        p.c[j] = p.c[j] + t;
      }
    }
  }
}

void inv_ntt(Poly& p) {
  // FIPS 204 Alg. 42 for inputs |a| < q. The final factor is 256^-1 times 2^64 mod q, which also
  // removes the 2^-32 that the Montgomery products carry into this function.
  constexpr std::int64_t kF = kMont * kMont % kQ * pow_mod(256, kQ - 2) % kQ;
  // Walks the zetas in the opposite order to ntt, from entry 255 down to 1, and negates them to
  // undo its butterflies.
  std::size_t m = 256;
  for (std::size_t len = 1; len < 256; len <<= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int64_t z = -kZetas[--m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = p.c[j];
        // Sums are not reduced, so their bound doubles in each of the eight layers: from q it
        // reaches 256q = 2145386752, just under 2^31. Input that has not been brought below q
        // first could overflow here.
        p.c[j] = t + p.c[j + len];
        p.c[j + len] = montgomery_reduce(z * (t - p.c[j + len]));
      }
    }
  }
  for (auto& c : p.c) {
    // Leaves values in (-q, q), so a single caddq is enough to reach [0, q).
    c = montgomery_reduce(kF * c);
  }
}

// r = a ∘ b (with the factor 2^-32).
void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < 256; ++i) {
    r.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
  }
}

// r = Σ a[j] ∘ b[j] over n terms, accumulated before one reduction.
void pointwise_acc(Poly& r, const Poly* a, const Poly* b, std::size_t n) {
  for (std::size_t i = 0; i < 256; ++i) {
    std::int64_t acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The sum needs no reduction on the way: matrix entries are below q and ntt outputs below
      // 9q, so seven terms stay under 63q², while montgomery_reduce accepts about 256q².
      acc += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
    }
    r.c[i] = montgomery_reduce(acc);
  }
}

// Power2Round (FIPS 204 Alg. 35) for r in [0, q).
inline void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  // Leaves r0 in (-4096, 4096]. For r = 4096 this gives r1 = 0 and r0 = 4096; for r = 4097 it
  // gives r1 = 1 and r0 = -4095. The largest r, q - 1, gives r1 = 1023, so r1 fits in 10 bits.
  r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
}

// UseHint (FIPS 204 Alg. 40) with m = 16; public data.
inline std::int32_t use_hint(bool h, std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (!h) {
    return r1;
  }
  // The sign of r0 tells which neighbouring bucket is nearer. The mask wraps at both ends: 15
  // moves up to 0, and 0 moves down to 15.
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// 1 if some coefficient has a centred absolute value >= bound, read without a branch on the
// coefficients. Inputs are reduce32 outputs; the bounds used are at most (q - 1)/8, below which a
// non-centred representative can never be mistaken for a small value.
inline std::uint32_t exceeds(const Poly& p, std::int32_t bound) {
  std::uint32_t bad = 0;
  for (const std::int32_t c : p.c) {
    const std::int32_t m = c >> 31;
    const std::int32_t a = c - (m & (2 * c));
    // The subtraction goes negative exactly when a >= bound, and its sign bit becomes the flag.
    // With bound 100, a = 99 gives 0 and a = 100 gives -1, hence 1. The loop has no early exit, so
    // the position of a large value does not show in the timing.
    bad |= static_cast<std::uint32_t>(bound - 1 - a) >> 31;
  }
  return bad;
}

// Packs 256 values in [0, 2^bits) little-endian, bit by bit (FIPS 204 Alg. 16, 17).
void pack_bits(std::uint8_t* out, const std::int32_t* v, int bits) {
  std::uint64_t acc = 0;
  int n = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    // Values are not masked, so one outside [0, 2^bits) would corrupt its neighbours. At most 7
    // bits are left over between values, and 256 · bits is a multiple of 8, so the output is
    // exactly 32 · bits octets with nothing left to flush.
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(v[i])) << n;
    n += bits;
    while (n >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

// Inverse of pack_bits. Reads exactly 32 · bits octets and accepts any bit pattern; range checks
// are left to the caller.
void unpack_bits(std::int32_t* v, const std::uint8_t* in, int bits) {
  std::uint64_t acc = 0;
  int n = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::size_t i = 0; i < 256; ++i) {
    while (n < bits) {
      acc |= static_cast<std::uint64_t>(*in++) << n;
      n += 8;
    }
    v[i] = static_cast<std::int32_t>(acc & mask);
    acc >>= bits;
    n -= bits;
  }
}

// BitPack(w, a, b): stores b − w_i (FIPS 204 Alg. 17).
void bit_pack(std::uint8_t* out, const Poly& p, std::int32_t b, int bits) {
  // Maps the signed range [b - 2^bits + 1, b] onto unsigned fields. With b = 4096 and 13 bits,
  // 4096 is stored as 0 and -4095 as 8191.
  std::array<std::int32_t, 256> t;
  for (std::size_t i = 0; i < 256; ++i) {
    t[i] = b - p.c[i];
  }
  pack_bits(out, t.data(), bits);
  // The copy may hold coefficients of s1, s2 or t0.
  types::secure_wipe(t.data(), sizeof t);
}

// BitUnpack (FIPS 204 Alg. 19).
void bit_unpack(Poly& p, const std::uint8_t* in, std::int32_t b, int bits) {
  unpack_bits(p.c.data(), in, bits);
  for (auto& c : p.c) {
    c = b - c;
  }
}

// RejNTTPoly (FIPS 204 Alg. 30) from SHAKE128(ρ ‖ s ‖ r). Public data.
void rej_ntt_poly(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t s, std::uint8_t r) {
  Shake128 xof;
  xof.absorb(rho);
  xof.absorb_byte(s);
  xof.absorb_byte(r);
  // Five blocks are 840 octets, or 280 candidates. About 99.9% of candidates are accepted, so a
  // refill is rarely needed.
  std::array<std::uint8_t, 5 * Shake128::kRate> buf;
  xof.squeeze_blocks(buf.data(), 5);
  std::size_t avail = buf.size();
  std::size_t pos = 0;
  std::size_t n = 0;
  while (n < 256) {
    // Both 840 and 168 are multiples of 3, so a refill happens with no octets left over and no
    // candidate straddles two blocks.
    if (pos + 3 > avail) {
      xof.squeeze_blocks(buf.data(), 1);
      avail = Shake128::kRate;
      pos = 0;
    }
    const auto z = static_cast<std::int32_t>(load_le_n(buf.data() + pos, 3) & 0x7FFFFF);
    pos += 3;
    // Skipping values from q up to 2^23 - 1, instead of reducing them, keeps the coefficients
    // uniform. The result is used directly as an NTT-domain polynomial, so it is never passed to
    // ntt.
    if (z < kQ) {
      p.c[n++] = z;
    }
  }
}

// RejBoundedPoly (FIPS 204 Alg. 31) from SHAKE256(ρ′ ‖ IntegerToBytes(r, 2)). Whether a half-octet
// is rejected does not depend on the accepted values, so only those decisions are made public.
template <int ETA>
void rej_bounded_poly(Poly& p, std::span<const std::uint8_t, 64> rho, std::uint16_t r) {
  Shake256 xof;
  xof.absorb(rho);
  std::uint8_t r_le[2];
  store_le(r_le, r);
  xof.absorb(r_le);
  // 272 octets give 544 half-octets. On average 510 are accepted for ETA 2 and 306 for ETA 4, so
  // the refill below matters more for ETA 4.
  types::SecretArray<2 * Shake256::kRate> buf;
  xof.squeeze_blocks(buf.data(), 2);
  std::size_t avail = buf.size();
  std::size_t pos = 0;
  std::size_t n = 0;
  auto take = [&](std::uint32_t b) {
    std::uint32_t accept;
    std::int32_t value;
    if constexpr (ETA == 2) {
      // For b below 15 the unsigned subtraction wraps and sets the top bit, giving 1; b = 15 gives
      // 0.
      accept = (b - 15) >> 31;  // b < 15
      // The multiply and shift compute ⌊b / 5⌋ for these small b. For b = 14: 2870 >> 10 = 2, 14 -
      // 10 = 4, and the value is -2.
      value = 2 - static_cast<std::int32_t>(b - 5 * ((b * 205) >> 10));  // 2 − (b mod 5)
    } else {
      accept = (b - 9) >> 31;  // b < 9
      value = 4 - static_cast<std::int32_t>(b);
    }
    PV_CT_PUBLIC(&accept, sizeof accept);
    // The outer loop tests n once per octet, but an octet yields two candidates. Without the
    // second condition the high half could be written past the end after the low half filled the
    // last slot.
    if (accept != 0 && n < 256) {
      p.c[n++] = value;
    }
  };
  while (n < 256) {
    if (pos == avail) {
      xof.squeeze_blocks(buf.data(), 1);
      avail = Shake256::kRate;
      pos = 0;
    }
    const std::uint32_t z = buf[pos++];
    take(z & 15);
    take(z >> 4);
  }
}

// SampleInBall (FIPS 204 Alg. 29). The challenge hash is public (it is part of the signature).
template <int TAU>
void sample_in_ball(Poly& c, std::span<const std::uint8_t> c_tilde) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, Shake256::kRate> buf;
  xof.squeeze_blocks(buf.data(), 1);
  // The first 8 octets supply 64 sign bits, enough for the at most 60 that TAU asks for; positions
  // are read from octet 8 on.
  std::uint64_t signs = load_le<std::uint64_t>(buf.data());
  std::size_t pos = 8;
  c.c.fill(0);
  for (std::size_t i = 256 - TAU; i < 256; ++i) {
    std::size_t j;
    do {
      if (pos == buf.size()) {
        xof.squeeze_blocks(buf.data(), 1);
        pos = 0;
      }
      // Positions above i are redrawn rather than reduced, which keeps j uniform over 0..i.
      j = buf[pos++];
    } while (j > i);
    // Slot i is still zero here, so moving c[j] into it and then writing ±1 at j adds exactly one
    // nonzero coefficient. This also holds when j == i. The result has exactly TAU nonzero
    // coefficients.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace

void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  // r1 = round(r / 2γ2) computed as ⌈r / 128⌉ · 1025 / 2^22 (2γ2 = 128 · 4092 and
  // 2^22 / 1025 ≈ 4092.003); the value 16 wraps to 0 as FIPS 204 Alg. 36 requires when
  // r − r0 = q − 1, and r0 then moves down by q.
  std::int32_t a1 = (r + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  // Trace for r = q - 1 = 8380416: the first step gives 65472, the second 16, and the mask 0. a0
  // is then 8380416, above (q - 1)/2, so subtracting q leaves r0 = -1.
  a1 &= 15;
  std::int32_t a0 = r - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  r1 = a1;
  r0 = a0;
}

namespace {

// BETA is TAU · ETA (49 · 4 = 196 here, 60 · 2 = 120 below): the largest absolute value a
// coefficient of c · s1 or c · s2 can have. OMEGA caps the number of hint bits in a signature.
struct P65 {
  static constexpr int K = 6, L = 5, ETA = 4, TAU = 49, BETA = 196, OMEGA = 55, LAMBDA = 192;
};
struct P87 {
  static constexpr int K = 8, L = 7, ETA = 2, TAU = 60, BETA = 120, OMEGA = 75, LAMBDA = 256;
};

constexpr std::int32_t kGamma1 = 1 << 19;  // both parameter sets

// One parameter set's algorithms as static functions with no state. They take raw pointers and
// check no lengths, so buffers must already have the sizes kPk, kSk and kSig.
template <class P>
struct Scheme {
  static constexpr std::size_t K = P::K, L = P::L;
  // Stored values run from 0 to 2 · ETA: 0..4 needs 3 bits and 0..8 needs 4.
  static constexpr int kEtaBits = P::ETA == 2 ? 3 : 4;
  static constexpr std::size_t kEtaPoly = 32 * kEtaBits;
  static constexpr std::size_t kCTilde = P::LAMBDA / 4;
  // These sizes come to 1952, 4032 and 3309 octets for P65, and 2592, 4896 and 4627 for P87.
  static constexpr std::size_t kPk = 32 + 320 * K;
  static constexpr std::size_t kSk = 128 + kEtaPoly * (K + L) + 416 * K;
  static constexpr std::size_t kSig = kCTilde + 640 * L + P::OMEGA + K;

  struct Matrix {
    std::array<std::array<Poly, L>, K> a;
  };

  // ExpandA (FIPS 204 Alg. 32).
  static void expand_a(Matrix& m, std::span<const std::uint8_t, 32> rho) {
    for (std::size_t r = 0; r < K; ++r) {
      for (std::size_t s = 0; s < L; ++s) {
        // The column goes in before the row. Swapping them would produce a different matrix and
        // break agreement with existing keys.
        rej_ntt_poly(m.a[r][s], rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r));
      }
    }
  }

  // w1Encode (FIPS 204 Alg. 28): 4 bits per coefficient.
  static void absorb_w1(Shake256& h, const std::array<Poly, K>& w1) {
    std::array<std::uint8_t, 128> buf;
    for (const auto& p : w1) {
      pack_bits(buf.data(), p.c.data(), 4);
      h.absorb(buf);
    }
  }

  // ML-DSA.KeyGen_internal (FIPS 204 Alg. 6).
  static void keygen(std::uint8_t* pk, std::uint8_t* sk, std::span<const std::uint8_t, 32> xi) {
    // Layout: octets 0-31 are ρ, 32-95 are ρ′ and 96-127 are the signing secret K stored in the
    // secret key.
    types::SecretArray<128> seeds;
    {
      Shake256 h;
      h.absorb(xi);
      // Binding the dimensions into the hash makes the same seed give unrelated keys for the two
      // parameter sets.
      h.absorb_byte(static_cast<std::uint8_t>(K));
      h.absorb_byte(static_cast<std::uint8_t>(L));
      h.squeeze(seeds.span());
    }
    std::span<const std::uint8_t, 32> rho(seeds.data(), 32);
    std::span<const std::uint8_t, 64> rho_prime(seeds.data() + 32, 64);
    PV_CT_PUBLIC(seeds.data(), 32);  // ρ is published in pk

    // Kept on the heap because each Poly takes 1 KiB and the P87 matrix alone has 56 of them. The
    // destructor wipes the secrets on every way out.
    struct Work {
      Matrix m;
      std::array<Poly, L> s1, s1_hat;
      std::array<Poly, K> s2, t1, t0;
      ~Work() { types::secure_wipe(this, sizeof *this); }
    };
    auto w = std::make_unique<Work>();
    expand_a(w->m, rho);
    for (std::size_t r = 0; r < L; ++r) {
      rej_bounded_poly<P::ETA>(w->s1[r], rho_prime, static_cast<std::uint16_t>(r));
      w->s1_hat[r] = w->s1[r];
      ntt(w->s1_hat[r]);
    }
    for (std::size_t r = 0; r < K; ++r) {
      // Numbering continues after the L polynomials of s1; reusing an index would make a
      // polynomial of s2 equal to one of s1.
      rej_bounded_poly<P::ETA>(w->s2[r], rho_prime, static_cast<std::uint16_t>(r + L));
    }
    for (std::size_t i = 0; i < K; ++i) {
      Poly t;
      pointwise_acc(t, w->m.a[i].data(), w->s1_hat.data(), L);
      inv_ntt(t);
      for (std::size_t j = 0; j < 256; ++j) {
        // t = A · s1 + s2. The two reductions bring it into [0, q), the range power2round
        // requires.
        const std::int32_t v = caddq(reduce32(t.c[j] + w->s2[i].c[j]));
        power2round(v, w->t1[i].c[j], w->t0[i].c[j]);
      }
      // t still determines t0, which goes into the secret key and not into the public key.
      types::secure_wipe(&t, sizeof t);
    }
    // pkEncode (Alg. 22).
    std::memcpy(pk, rho.data(), 32);
    for (std::size_t i = 0; i < K; ++i) {
      PV_CT_PUBLIC(w->t1[i].c.data(), sizeof w->t1[i].c);
      pack_bits(pk + 32 + 320 * i, w->t1[i].c.data(), 10);
    }
    // skEncode (Alg. 24).
    std::memcpy(sk, rho.data(), 32);
    std::memcpy(sk + 32, seeds.data() + 96, 32);  // K
    // Hashes the finished public key, so pk must be fully written before this point.
    shake256(std::span<const std::uint8_t>(pk, kPk), std::span<std::uint8_t>(sk + 64, 64));  // tr
    std::uint8_t* o = sk + 128;
    for (std::size_t r = 0; r < L; ++r, o += kEtaPoly) {
      bit_pack(o, w->s1[r], P::ETA, kEtaBits);
    }
    for (std::size_t r = 0; r < K; ++r, o += kEtaPoly) {
      bit_pack(o, w->s2[r], P::ETA, kEtaBits);
    }
    for (std::size_t r = 0; r < K; ++r, o += 416) {
      bit_pack(o, w->t0[r], 1 << (kD - 1), kD);
    }
  }

  // μ = H(tr ‖ M′, 64) where M′ = prefix ‖ message (the prefix is empty for the internal interface).
  static void message_representative(std::span<std::uint8_t, 64> mu, std::span<const std::uint8_t> tr,
                                     std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> message) {
    // Absorbing the parts one after another equals hashing their concatenation, so the message is
    // never copied.
    Shake256 h;
    h.absorb(tr);
    h.absorb(prefix);
    h.absorb(message);
    h.squeeze(mu);
  }

  // ML-DSA.Sign_internal (FIPS 204 Alg. 7) from μ.
  static void sign(std::uint8_t* sig, const std::uint8_t* sk, std::span<const std::uint8_t, 64> mu,
                   std::span<const std::uint8_t, 32> rnd) {
    struct Work {
      Matrix m;
      std::array<Poly, L> s1_hat, y, z;
      std::array<Poly, K> s2_hat, t0_hat, w, w1, r1, cs2, ct0;
      Poly c_hat, cs1, r0;
      ~Work() { types::secure_wipe(this, sizeof *this); }
    };
    auto w = std::make_unique<Work>();
    std::span<const std::uint8_t, 32> rho(sk, 32);
    expand_a(w->m, rho);
    const std::uint8_t* o = sk + 128;
    for (std::size_t r = 0; r < L; ++r, o += kEtaPoly) {
      bit_unpack(w->s1_hat[r], o, P::ETA, kEtaBits);
      ntt(w->s1_hat[r]);
    }
    for (std::size_t r = 0; r < K; ++r, o += kEtaPoly) {
      bit_unpack(w->s2_hat[r], o, P::ETA, kEtaBits);
      ntt(w->s2_hat[r]);
    }
    for (std::size_t r = 0; r < K; ++r, o += 416) {
      bit_unpack(w->t0_hat[r], o, 1 << (kD - 1), kD);
      ntt(w->t0_hat[r]);
    }
    types::SecretArray<64> rho2;
    {
      Shake256 h;
      h.absorb(std::span<const std::uint8_t>(sk + 32, 32));  // K
      h.absorb(rnd);
      h.absorb(mu);
      h.squeeze(rho2.span());
    }
    std::array<std::uint8_t, kCTilde> c_tilde;
    // Each pass is one signing attempt. Advancing κ by L gives every polynomial of y a new counter
    // value; reusing a mask for two different challenges would expose s1.
    for (std::uint32_t kappa = 0;; kappa += L) {
      // y = ExpandMask(ρ″, κ) (Alg. 34): 20-bit values from 640 octets each.
      for (std::size_t r = 0; r < L; ++r) {
        Shake256 h;
        h.absorb(rho2);
        const std::uint32_t v = kappa + static_cast<std::uint32_t>(r);
        std::uint8_t v_le[2];
        store_le(v_le, static_cast<std::uint16_t>(v));
        h.absorb(v_le);
        types::SecretArray<5 * Shake256::kRate> buf;  // 680 >= 640
        h.squeeze_blocks(buf.data(), 5);
        bit_unpack(w->y[r], buf.data(), kGamma1, 20);
        // y itself is kept, since z = y + c · s1 needs it in the normal domain.
        w->z[r] = w->y[r];
        ntt(w->z[r]);  // ŷ, kept in z until z is computed
      }
      // w = NTT^-1(Â ∘ ŷ), w1 = HighBits(w).
      for (std::size_t i = 0; i < K; ++i) {
        pointwise_acc(w->w[i], w->m.a[i].data(), w->z.data(), L);
        inv_ntt(w->w[i]);
        for (std::size_t j = 0; j < 256; ++j) {
          // decompose expects [0, q), and inv_ntt returns (-q, q).
          w->w[i].c[j] = caddq(w->w[i].c[j]);
          std::int32_t lo;
          decompose(w->w[i].c[j], w->w1[i].c[j], lo);
        }
      }
      {
        Shake256 h;
        h.absorb(mu);
        absorb_w1(h, w->w1);
        h.squeeze(c_tilde);
      }
      // The challenge is published with the signature; a rejected one reveals nothing of the key.
      PV_CT_PUBLIC(c_tilde.data(), c_tilde.size());
      Poly c;
      sample_in_ball<P::TAU>(c, c_tilde);
      w->c_hat = c;
      ntt(w->c_hat);

      // Failures are collected over all polynomials and acted on once, so timing does not tell
      // which check or coefficient failed.
      std::uint32_t reject = 0;
      for (std::size_t r = 0; r < L; ++r) {
        Poly& cs1 = w->cs1;
        pointwise(cs1, w->c_hat, w->s1_hat[r]);
        inv_ntt(cs1);
        for (std::size_t j = 0; j < 256; ++j) {
          w->z[r].c[j] = reduce32(w->y[r].c[j] + cs1.c[j]);
        }
        // For P65 the limit is 524288 - 196 = 524092. Inside it, every z is equally likely
        // whatever c · s1 was, so a published z does not depend on the key.
        reject |= exceeds(w->z[r], kGamma1 - P::BETA);
      }
      for (std::size_t i = 0; i < K; ++i) {
        pointwise(w->cs2[i], w->c_hat, w->s2_hat[i]);
        inv_ntt(w->cs2[i]);
        Poly& r0 = w->r0;
        for (std::size_t j = 0; j < 256; ++j) {
          // w − cs2, its HighBits kept for the hint below.
          w->cs2[i].c[j] = caddq(reduce32(w->w[i].c[j] - w->cs2[i].c[j]));
          decompose(w->cs2[i].c[j], w->r1[i].c[j], r0.c[j]);
        }
        // With the low part below γ2 - β, adding c · s2 back cannot move a coefficient into
        // another bucket, so the high bits of w - cs2 equal w1.
        reject |= exceeds(r0, kGamma2 - P::BETA);
      }
      PV_CT_PUBLIC(&reject, sizeof reject);
      if (reject != 0) {
        continue;
      }
      // h = MakeHint(−ct0, w − cs2 + ct0) (Alg. 39): the high bits of w − cs2 + ct0 differ from
      // those of w − cs2.
      std::uint32_t hints = 0;
      for (std::size_t i = 0; i < K; ++i) {
        pointwise(w->ct0[i], w->c_hat, w->t0_hat[i]);
        inv_ntt(w->ct0[i]);
        for (auto& x : w->ct0[i].c) {
          x = reduce32(x);
        }
        // A shift by less than γ2 moves the high part by at most one bucket, which is all that a
        // single hint bit can express.
        reject |= exceeds(w->ct0[i], kGamma2);
        for (std::size_t j = 0; j < 256; ++j) {
          std::int32_t v1, v0;
          decompose(caddq(reduce32(w->cs2[i].c[j] + w->ct0[i].c[j])), v1, v0);
          const std::uint32_t hint = ct::ne_mask(static_cast<std::uint32_t>(v1),
                                                 static_cast<std::uint32_t>(w->r1[i].c[j])) & 1u;
          w->w1[i].c[j] = static_cast<std::int32_t>(hint);  // w1 is free now: it holds h
          hints += hint;
        }
      }
      // The subtraction is negative when there are too many hints: for P65, 55 hints give 0 and 56
      // give -1, whose sign bit sets reject. Passing this check also guarantees that the positions
      // written below fit in OMEGA octets.
      reject |= static_cast<std::uint32_t>(P::OMEGA - static_cast<std::int32_t>(hints)) >> 31;
      PV_CT_PUBLIC(&reject, sizeof reject);
      if (reject != 0) {
        continue;
      }
      // sigEncode (Alg. 26): c̃ ‖ BitPack(z, γ1 − 1, γ1) ‖ HintBitPack(h).
      std::memcpy(sig, c_tilde.data(), kCTilde);
      std::uint8_t* out = sig + kCTilde;
      for (std::size_t r = 0; r < L; ++r, out += 640) {
        PV_CT_PUBLIC(w->z[r].c.data(), sizeof w->z[r].c);
        bit_pack(out, w->z[r], kGamma1, 20);
      }
      // Unused position slots must be zero, because hint_unpack rejects anything else there.
      std::memset(out, 0, P::OMEGA + K);
      std::size_t index = 0;
      for (std::size_t i = 0; i < K; ++i) {
        PV_CT_PUBLIC(w->w1[i].c.data(), sizeof w->w1[i].c);
        for (std::size_t j = 0; j < 256; ++j) {
          if (w->w1[i].c[j] != 0) {
            out[index++] = static_cast<std::uint8_t>(j);
          }
        }
        // Stores a running total, not a count per polynomial: with 2, 0 and 3 hints the first
        // three totals are 2, 2 and 5.
        out[P::OMEGA + i] = static_cast<std::uint8_t>(index);
      }
      return;
    }
  }

  // HintBitUnpack (FIPS 204 Alg. 21); false where the encoding is malformed.
  static bool hint_unpack(std::array<Poly, K>& h, const std::uint8_t* y) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < K; ++i) {
      h[i].c.fill(0);
      const std::size_t end = y[P::OMEGA + i];
      // Totals may not decrease or exceed OMEGA; this also keeps the reads below within the
      // position area.
      if (end < index || end > static_cast<std::size_t>(P::OMEGA)) {
        return false;
      }
      const std::size_t first = index;
      while (index < end) {
        // Positions within one polynomial must strictly increase. Together with the zero padding
        // checked below, this leaves one valid encoding per hint, so a signature cannot be
        // rewritten into another valid form.
        if (index > first && y[index - 1] >= y[index]) {
          return false;
        }
        h[i].c[y[index]] = 1;
        ++index;
      }
    }
    for (std::size_t i = index; i < static_cast<std::size_t>(P::OMEGA); ++i) {
      if (y[i] != 0) {
        return false;
      }
    }
    return true;
  }

  // ML-DSA.Verify_internal (FIPS 204 Alg. 8) from the message parts.
  static bool verify(const std::uint8_t* pk, std::span<const std::uint8_t> prefix,
                     std::span<const std::uint8_t> message, const std::uint8_t* sig) {
    // Holds values derived from public inputs, so unlike the work areas for key generation and
    // signing it is not wiped.
    struct Work {
      Matrix m;
      std::array<Poly, L> z;
      std::array<Poly, K> h, t1, w;
      Poly c_hat;
    };
    auto w = std::make_unique<Work>();
    const std::uint8_t* c_tilde = sig;
    for (std::size_t r = 0; r < L; ++r) {
      bit_unpack(w->z[r], sig + kCTilde + 640 * r, kGamma1, 20);
    }
    // The format and range checks come before the hashing and matrix expansion, so malformed input
    // is refused cheaply.
    if (!hint_unpack(w->h, sig + kCTilde + 640 * L)) {
      return false;
    }
    for (const auto& p : w->z) {
      if (exceeds(p, kGamma1 - P::BETA) != 0) {
        return false;
      }
    }
    std::array<std::uint8_t, 64> tr, mu;
    shake256(std::span<const std::uint8_t>(pk, kPk), tr);
    message_representative(mu, tr, prefix, message);

    expand_a(w->m, std::span<const std::uint8_t, 32>(pk, 32));
    Poly c;
    sample_in_ball<P::TAU>(c, std::span<const std::uint8_t>(c_tilde, kCTilde));
    w->c_hat = c;
    ntt(w->c_hat);
    for (auto& p : w->z) {
      ntt(p);
    }
    for (std::size_t i = 0; i < K; ++i) {
      unpack_bits(w->t1[i].c.data(), pk + 32 + 320 * i, 10);
      for (auto& x : w->t1[i].c) {
        // Restores the scale removed by power2round; the maximum, 1023 · 8192 = 8380416, is still
        // below q.
        x <<= kD;
      }
      ntt(w->t1[i]);
      Poly az, ct1;
      pointwise_acc(az, w->m.a[i].data(), w->z.data(), L);
      pointwise(ct1, w->c_hat, w->t1[i]);
      for (std::size_t j = 0; j < 256; ++j) {
        // Because t1 · 2^13 = t - t0, this is the transform of w - cs2 + ct0, the value the signer
        // computed its hints for. Both products carry the same 2^-32, so they can be subtracted
        // directly, and reduce32 meets the input bound of inv_ntt.
        w->w[i].c[j] = reduce32(az.c[j] - ct1.c[j]);
      }
      inv_ntt(w->w[i]);
      for (std::size_t j = 0; j < 256; ++j) {
        // Applying the hints recovers the signer's w1, which is written over w and hashed below.
        w->w[i].c[j] = use_hint(w->h[i].c[j] != 0, caddq(reduce32(w->w[i].c[j])));
      }
    }
    std::array<std::uint8_t, kCTilde> c2;
    Shake256 h;
    h.absorb(mu);
    absorb_w1(h, w->w);
    h.squeeze(c2);
    return std::memcmp(c2.data(), c_tilde, kCTilde) == 0;
  }
};

using MlDsa65 = Scheme<P65>;
using MlDsa87 = Scheme<P87>;

}  // namespace

}  // namespace mldsa_detail

namespace {

using namespace mldsa_detail;

// f receives an empty Scheme object purely to carry its type, which callers read with decltype.
// Both calls must return the same type. Any value other than MlDsa65 selects ML-DSA-87.
template <class F>
auto dispatch(MlDsaParams p, F&& f) {
  if (p == MlDsaParams::MlDsa65) {
    return f(MlDsa65{});
  }
  return f(MlDsa87{});
}

Status check_size(MlDsaParams p, const char* what, std::size_t got, std::size_t want) {
  if (got != want) {
    return std::unexpected(Error::invalid_argument(std::string(mldsa_name(p)) + " " + what + " must be " +
                                                   fmt::dec(static_cast<std::uint64_t>(want)) + " octets, got " +
                                                   fmt::dec(static_cast<std::uint64_t>(got))));
  }
  return ok();
}


// Shared by the context-based and the internal entry point. The length of rnd is not checked here:
// callers must pass 32 octets, because the fixed-size span below is built from the pointer alone.
Result<std::vector<std::uint8_t>> sign_parts(MlDsaParams p, std::span<const std::uint8_t> sk,
                                             std::span<const std::uint8_t> prefix,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> rnd) {
  PV_TRY(check_size(p, "secret key", sk.size(), mldsa_secret_key_size(p)));
  std::vector<std::uint8_t> sig(mldsa_signature_size(p));
  dispatch(p, [&](auto s) {
    using S = decltype(s);
    std::array<std::uint8_t, 64> mu;
    // Octets 64-127 of the secret key hold tr, the public key hash stored by keygen, so signing
    // does not need the public key.
    S::message_representative(mu, sk.subspan(64, 64), prefix, message);
    S::sign(sig.data(), sk.data(), mu, std::span<const std::uint8_t, 32>(rnd.data(), 32));
  });
  return sig;
}

// Wrong lengths are reported as invalid arguments, while a malformed or non-matching signature of
// the right length yields the bad-signature error.
Status verify_parts(MlDsaParams p, std::span<const std::uint8_t> pk, std::span<const std::uint8_t> prefix,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
  PV_TRY(check_size(p, "public key", pk.size(), mldsa_public_key_size(p)));
  PV_TRY(check_size(p, "signature", sig.size(), mldsa_signature_size(p)));
  const bool good = dispatch(p, [&](auto s) { return decltype(s)::verify(pk.data(), prefix, message, sig.data()); });
  if (!good) {
    return std::unexpected(Error::bad_signature(std::string(mldsa_name(p)) + " signature does not verify"));
  }
  return ok();
}

}  // namespace

// The selection must stay in step with dispatch, since buffers sized here are filled through raw
// pointers there.
std::size_t mldsa_public_key_size(MlDsaParams p) { return p == MlDsaParams::MlDsa65 ? MlDsa65::kPk : MlDsa87::kPk; }
std::size_t mldsa_secret_key_size(MlDsaParams p) { return p == MlDsaParams::MlDsa65 ? MlDsa65::kSk : MlDsa87::kSk; }
std::size_t mldsa_signature_size(MlDsaParams p) { return p == MlDsaParams::MlDsa65 ? MlDsa65::kSig : MlDsa87::kSig; }
const char* mldsa_name(MlDsaParams p) { return p == MlDsaParams::MlDsa65 ? "ML-DSA-65" : "ML-DSA-87"; }

// Deterministic: the same seed and parameter set give the same key pair, which lets
// mldsa_sign_seed rebuild the key on demand.
Result<MlDsaKeyPair> mldsa_keygen(MlDsaParams p, std::span<const std::uint8_t> seed) {
  PV_TRY(check_size(p, "seed", seed.size(), kMlDsaSeedSize));
  MlDsaKeyPair kp;
  kp.public_key.resize(mldsa_public_key_size(p));
  kp.secret_key = types::SecretBytes(mldsa_secret_key_size(p));
  dispatch(p, [&](auto s) {
    decltype(s)::keygen(kp.public_key.data(), kp.secret_key.data(), std::span<const std::uint8_t, 32>(seed.data(), 32));
  });
  return kp;
}

Result<std::vector<std::uint8_t>> mldsa_sign(MlDsaParams p, std::span<const std::uint8_t> secret_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> context, SigningMode mode,
                                             const RandomSource& rng) {
  // The context is checked before its length is narrowed to one octet for the prefix.
  PV_TRY(check_context(context));
  types::SecretArray<kMlDsaRandomnessSize> rnd;
  if (mode == SigningMode::Hedged) {
    // A failing random source ends the call here, before anything is signed.
    PV_TRY(rng(rnd.span()));
  }
  // M′ = 0 ‖ |ctx| ‖ ctx ‖ M (FIPS 204 Alg. 2 line 10).
  std::vector<std::uint8_t> prefix{0, static_cast<std::uint8_t>(context.size())};
  prefix.insert(prefix.end(), context.begin(), context.end());
  return sign_parts(p, secret_key, prefix, message, rnd);
}

// Runs full key generation on each call, so callers need to store just the seed; the expanded
// secret key lives until the call returns.
Result<std::vector<std::uint8_t>> mldsa_sign_seed(MlDsaParams p, std::span<const std::uint8_t> seed,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> context, SigningMode mode,
                                                  const RandomSource& rng) {
  PV_TRY_ASSIGN(auto kp, mldsa_keygen(p, seed));
  return mldsa_sign(p, kp.secret_key, message, context, mode, rng);
}

Status mldsa_verify(MlDsaParams p, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  PV_TRY(check_context(context));
  // Must match the prefix built in mldsa_sign octet for octet; a context "abc" gives 0, 3, 'a',
  // 'b', 'c'. A different context therefore fails verification.
  std::vector<std::uint8_t> prefix{0, static_cast<std::uint8_t>(context.size())};
  prefix.insert(prefix.end(), context.begin(), context.end());
  return verify_parts(p, public_key, prefix, message, signature);
}

// Signs message_prime exactly as given, with no prefix added. Its signatures match those of
// mldsa_sign only if the caller has put the prefix in place.
Result<std::vector<std::uint8_t>> mldsa_sign_internal(MlDsaParams p, std::span<const std::uint8_t> secret_key,
                                                      std::span<const std::uint8_t> message_prime,
                                                      std::span<const std::uint8_t> rnd) {
  PV_TRY(check_size(p, "signing randomness", rnd.size(), kMlDsaRandomnessSize));
  return sign_parts(p, secret_key, {}, message_prime, rnd);
}

Status mldsa_verify_internal(MlDsaParams p, std::span<const std::uint8_t> public_key,
                             std::span<const std::uint8_t> message_prime, std::span<const std::uint8_t> signature) {
  return verify_parts(p, public_key, {}, message_prime, signature);
}

}  // namespace pypelvane::crypto::pqc
