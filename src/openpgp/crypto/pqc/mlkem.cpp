/*
 * Implements ML-KEM key generation, encapsulation and decapsulation on polynomials of 256
 * coefficients modulo q. The public functions check input sizes and keys, then use dispatch to
 * pick a Scheme instance, whose static functions work on raw pointers and do no checking of their
 * own. Scheme wraps the K-PKE routines, which sample polynomials, multiply them in the NTT domain
 * and pack the results into octets. Decapsulation runs the encryption again and compares
 * ciphertexts, so kpke_encrypt must be deterministic. Coefficients are signed 16-bit values
 * reduced only where needed, so each helper's range limits matter to its callers.
 */
#include "openpgp/crypto/pqc/mlkem.h"

#include <array>
#include <cstring>
#include <string>

#include "openpgp/crypto/pqc/ct.h"
#include "openpgp/crypto/pqc/keccak.h"
#include "openpgp/crypto/pqc/mlkem_internal.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::crypto::pqc {

namespace mlkem_detail {

namespace {

constexpr std::int32_t kQ = kMlKemQ;
// q^-1 mod 2^16, as a signed 16-bit value.
constexpr std::int32_t kQInv = -3327;
// 2^16 mod q: Montgomery form of 1.
constexpr std::int32_t kMont = (1 << 16) % kQ;

// Mirrors the low seven bits: bit b moves to position 6 − b, so 1 becomes 64 and 3 becomes 96. The
// table built with it can be read in sequence by ntt and inv_ntt.
constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) {
    r |= ((i >> b) & 1) << (6 - b);
  }
  return r;
}

// ζ^BitRev7(i) mod q with ζ = 17 (FIPS 203 §4.3), in Montgomery form, centred.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t v = 1;
    for (int e = 0; e < bit_reverse7(i); ++e) {
      v = v * 17 % kQ;
    }
    v = v * kMont % kQ;
    // Centring keeps every entry within ±1664, which leaves room in the 16-bit products. For i = 1
    // the power is 17^64 = 1729 mod q; times 2285 that is 2571, stored as −758.
    if (v > kQ / 2) {
      v -= kQ;
    }
    z[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v);
  }
  return z;
}

constexpr std::array<std::int16_t, 128> kZetas = make_zetas();

// a · 2^-16 mod q for |a| < 2^15 · q; result in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) {
  // t is a · q^-1 mod 2^16, so a − t · q has sixteen zero low bits and the shift below is exact: a
  // = 65536 gives t = 0 and result 1, while a = 3329 gives t = 1 and result 0. Narrowing a first
  // keeps the product with kQInv inside 32 bits.
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// Multiplies and leaves a factor 2^-16 in the result, unless one operand is in Montgomery form and
// cancels it, as the zetas do. The bound of montgomery_reduce holds when one operand is below q in
// magnitude; the other may then be any 16-bit value.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// A representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  // v is 2^26 / q rounded to the nearest integer (20159), so t is a / q rounded to nearest without
  // a division. 1664 gives t = 0 and stays, 1665 gives t = 1 and becomes −1664. The largest |v ·
  // a| is about 2^29.3, so 32 bits are enough.
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// The representative in [0, q) of a value in (-q, q).
inline std::int16_t to_unsigned(std::int16_t a) {
  // The shift spreads the sign bit into a mask of all ones or all zeros, so q is added to negative
  // values only and without a branch: −1 becomes 3328, 5 stays 5.
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

}  // namespace

// Expects x in [0, q), which callers get from barrett_reduce followed by to_unsigned. With d = 11
// the numerator is at most 3328 · 4096 + 3329 = 13634817, still under the 2^24 limit that the
// multiplication needs.
std::uint32_t compress(std::uint32_t x, int d) {
  // round(2^d · x / q) = floor((2^(d+1) · x + q) / 2q); the division is a multiplication by
  // ceil(2^37 / 2q), exact for every numerator below 2^24, so no division instruction sees the
  // (secret) value.
  constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 37) + 2 * kQ - 1) / (2 * kQ);
  const std::uint64_t num = (static_cast<std::uint64_t>(x) << (d + 1)) + kQ;
  const auto quotient = static_cast<std::uint32_t>((num * kMagic) >> 37);
  // Rounding can reach 2^d, which has to wrap to 0. For d = 1, x = 832 gives 0, 833 to 2496 give
  // 1, and 2497 gives a quotient of 2 that the mask turns into 0.
  return quotient & ((1u << d) - 1);
}

// Computes q · y / 2^d rounded to nearest, for y in [0, 2^d) and d of at least 1. The result stays
// below q, as ntt requires: y = 1 with d = 1 gives 1665, and y = 2047 with d = 11 gives 3327.
std::uint32_t decompress(std::uint32_t y, int d) {
  return (y * static_cast<std::uint32_t>(kQ) + (1u << (d - 1))) >> d;
}

void ntt(Poly& p) {
  // FIPS 203 Alg. 9 with Montgomery multiplications; inputs |a| < q, outputs reduced.
  std::size_t k = 1;
  // Seven layers, using kZetas[1] to kZetas[127] in order. Each layer adds less than q to a
  // coefficient's magnitude, so inputs below q stay below 8q = 26632 and fit 16 bits without
  // reduction inside the loops. Stopping at len = 2 leaves pairs of coefficients, which
  // basemul_acc multiplies as linear polynomials.
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, p.c[j + len]);
        p.c[j + len] = static_cast<std::int16_t>(p.c[j] - t);
        p.c[j] = static_cast<std::int16_t>(p.c[j] + t);
      }
    }
  }
  for (auto& c : p.c) {
    c = barrett_reduce(c);
  }
}

void inv_ntt(Poly& p) {
  // FIPS 203 Alg. 10. The final factor is 128^-1 times 2^32 mod q, which also removes the
  // 2^-16 that the Montgomery base-case products carry into this function.
  constexpr std::int16_t kF = static_cast<std::int16_t>(
      static_cast<std::int64_t>(kMont) * kMont % kQ * 3303 % kQ);  // 3303 = 128^-1 mod q
  // Walks the zeta table backwards, undoing the layers of ntt in reverse order. The (upper −
  // lower) order of the difference below belongs with these zetas; swapping it would flip the
  // sign.
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = p.c[j];
        // The sum is formed in 16 bits before it is reduced, so the inputs must be small enough
        // for two of them to add up. This is why callers run poly_reduce on accumulated products
        // first.
        p.c[j] = barrett_reduce(static_cast<std::int16_t>(t + p.c[j + len]));
        p.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(p.c[j + len] - t));
      }
    }
  }
  for (auto& c : p.c) {
    c = fqmul(c, kF);
  }
}

// r += a ∘ b in the NTT domain (FIPS 203 Alg. 11, 12); the products carry a factor 2^-16.
void basemul_acc(Poly& r, const Poly& a, const Poly& b) {
  // Each pair is a product modulo X² − z: the constant term is a0·b0 + a1·b1·z and the linear term
  // a0·b1 + a1·b0. Neighbouring pairs use z and −z, so 64 table entries serve 128 pairs. One call
  // adds less than 2q in magnitude to a coefficient, so four calls on a zeroed r stay below 8q and
  // fit; a fifth could overflow. K is at most 4 here.
  for (std::size_t i = 0; i < 64; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t o = 4 * i + 2 * h;
      const std::int16_t z = h == 0 ? zeta : static_cast<std::int16_t>(-zeta);
      const std::int16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
      // The a1·b1 product goes through fqmul twice, but z is in Montgomery form and cancels one
      // factor, so both terms carry the same 2^-16 and may be added.
      r.c[o] = static_cast<std::int16_t>(r.c[o] + fqmul(fqmul(a1, b1), z) + fqmul(a0, b0));
      r.c[o + 1] = static_cast<std::int16_t>(r.c[o + 1] + fqmul(a0, b1) + fqmul(a1, b0));
    }
  }
}

namespace {

void poly_reduce(Poly& p) {
  for (auto& c : p.c) {
    c = barrett_reduce(c);
  }
}

// Adds without reducing; the caller must keep the sums within 16 bits and reduce before packing.
void poly_add(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < 256; ++i) {
    r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
  }
}

void poly_sub(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < 256; ++i) {
    r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
  }
}

// ByteEncode_d of coefficients that are already in [0, 2^d) (FIPS 203 Alg. 5).
void byte_encode(std::uint8_t* out, const Poly& p, int d) {
  // Packs values lowest bit first through an accumulator and writes 32 · d octets. With d = 4, the
  // values 1 and 2 become the octet 0x21. A negative or too large coefficient would spill bits
  // into its neighbours, so callers compress or reduce first.
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(p.c[i])) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d (FIPS 203 Alg. 6), without the reduction mod q for d = 12.
void byte_decode(Poly& p, const std::uint8_t* in, int d) {
  // Mirrors byte_encode and reads 32 · d octets, fetching a new octet only when fewer than d bits
  // are left. With d = 12 a result can be as large as 4095; for encapsulation keys passed in by a
  // caller, modulus_check has already refused values from q upwards.
  std::uint64_t acc = 0;
  int bits = 0;
  const std::uint64_t mask = (std::uint64_t{1} << d) - 1;
  for (std::size_t i = 0; i < 256; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint64_t>(*in++) << bits;
      bits += 8;
    }
    p.c[i] = static_cast<std::int16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Encodes a polynomial with coefficients in (-q, q) as 12-bit values in [0, q).
void encode12(std::uint8_t* out, const Poly& p) {
  Poly t;
  for (std::size_t i = 0; i < 256; ++i) {
    // barrett_reduce must come first because to_unsigned adds q at most once. The sums from
    // kpke_keygen may lie outside (-q, q).
    t.c[i] = to_unsigned(barrett_reduce(p.c[i]));
  }
  byte_encode(out, t, 12);
}

// SampleNTT (FIPS 203 Alg. 7) from SHAKE128(ρ ‖ a ‖ b). Works on public data only.
void sample_ntt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t a, std::uint8_t b) {
  Shake128 xof;
  xof.absorb(rho);
  xof.absorb_byte(a);
  xof.absorb_byte(b);
  std::array<std::uint8_t, 3 * Shake128::kRate> buf;
  // Three blocks are 504 octets, or 336 candidates of 12 bits. About 81% of them fall below q, so
  // roughly 273 are expected to pass and a refill is seldom needed.
  xof.squeeze_blocks(buf.data(), 3);
  std::size_t avail = buf.size();
  std::size_t pos = 0;
  std::size_t n = 0;
  while (n < 256) {
    // The block size of 168 is a multiple of 3, so a buffer runs out exactly between triples and
    // the refill drops no octets.
    if (pos + 3 > avail) {
      xof.squeeze_blocks(buf.data(), 1);
      avail = Shake128::kRate;
      pos = 0;
    }
    // Three octets hold two candidates: 01 23 45 gives d1 = 0x301 = 769 and d2 = 0x452 = 1106.
    // Values of q or more are skipped, not reduced, which keeps the distribution uniform.
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) {
      p.c[n++] = static_cast<std::int16_t>(d1);
    }
    // d1 may just have filled the last slot, so n is tested again before d2 is stored.
    if (d2 < kQ && n < 256) {
      p.c[n++] = static_cast<std::int16_t>(d2);
    }
  }
}

// SamplePolyCBD_2 (FIPS 203 Alg. 8) of PRF_2(s, nonce) = SHAKE256(s ‖ nonce, 128 octets).
void sample_cbd2(Poly& p, std::span<const std::uint8_t, 32> s, std::uint8_t nonce) {
  Shake256 prf;
  prf.absorb(s);
  prf.absorb_byte(nonce);
  types::SecretArray<128> buf;
  prf.squeeze(buf.span());
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint32_t t = load_le<std::uint32_t>(buf.data() + 4 * i);
    // Adds neighbouring bits in parallel, leaving a count of 0 to 2 in every two-bit field with no
    // carry between fields. Each coefficient is one field minus the next, so it lies in [-2, 2]:
    // the nibble 0111 gives counts 2 and 1, hence 1.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

template <int K>
void gen_matrix(std::array<std::array<Poly, K>, K>& a, std::span<const std::uint8_t, 32> rho, bool transposed) {
  // Â[i][j] = SampleNTT(ρ ‖ j ‖ i) (FIPS 203 Alg. 13 line 6); the transpose swaps the indices.
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      const auto bi = static_cast<std::uint8_t>(i);
      const auto bj = static_cast<std::uint8_t>(j);
      sample_ntt(a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], rho, transposed ? bi : bj,
                 transposed ? bj : bi);
    }
  }
}

// K polynomials that are wiped when the object goes out of scope, on any path. The wipe covers the
// whole array, so it also clears intermediate values left by in-place steps.
template <int K>
struct Vec {
  std::array<Poly, K> p;
  ~Vec() { types::secure_wipe(p.data(), sizeof p); }
};

struct SecretPoly {
  Poly p;
  ~SecretPoly() { types::secure_wipe(&p, sizeof p); }
};

// K-PKE.KeyGen (FIPS 203 Alg. 13): writes ek_PKE (384k + 32) and dk_PKE (384k).
template <int K>
void kpke_keygen(std::uint8_t* ek, std::uint8_t* dk, std::span<const std::uint8_t, 32> d) {
  types::SecretArray<64> g;
  {
    Sha3_512 h;
    h.absorb(d);
    // Hashing K along with d makes the same d yield unrelated keys for the two parameter sets.
    h.absorb_byte(static_cast<std::uint8_t>(K));
    h.finish(g.span());
  }
  std::span<const std::uint8_t, 32> rho(g.data(), 32);
  std::span<const std::uint8_t, 32> sigma(g.data() + 32, 32);
  PV_CT_PUBLIC(g.data(), 32);  // ρ is published in ek

  std::array<std::array<Poly, K>, K> a;
  gen_matrix<K>(a, rho, false);
  Vec<K> s, e, t;
  // The counter runs on from s to e, giving nonces 0 to K − 1 and K to 2K − 1. Restarting it would
  // make e equal to s.
  std::uint8_t nonce = 0;
  for (auto& poly : s.p) {
    sample_cbd2(poly, sigma, nonce++);
    ntt(poly);
  }
  for (auto& poly : e.p) {
    sample_cbd2(poly, sigma, nonce++);
    ntt(poly);
  }
  constexpr std::int16_t kMont2 = static_cast<std::int16_t>(static_cast<std::int64_t>(kMont) * kMont % kQ);
  for (std::size_t i = 0; i < K; ++i) {
    Poly& ti = t.p[i];
    // basemul_acc adds to its target, so the accumulator has to start at zero.
    std::memset(&ti, 0, sizeof ti);
    for (std::size_t j = 0; j < K; ++j) {
      basemul_acc(ti, a[i][j], s.p[j]);
    }
    for (auto& c : ti.c) {
      // kMont2 is 2^32 mod q = 1353, and fqmul removes 2^16 of it, so the net factor 2^16 cancels
      // the one left by the products. Without this step t would not be on the same scale as e,
      // which is added next.
      c = fqmul(c, kMont2);  // back to the plain domain: the products carried 2^-16
    }
    poly_add(ti, e.p[i]);
    encode12(ek + 384 * i, ti);
    encode12(dk + 384 * i, s.p[i]);
  }
  std::memcpy(ek + 384 * K, rho.data(), 32);
}

// K-PKE.Encrypt (FIPS 203 Alg. 14) with t̂ and Â^T already decoded.
template <int K, int DU, int DV>
void kpke_encrypt(std::uint8_t* c, const std::array<Poly, K>& t_hat, const std::array<std::array<Poly, K>, K>& at,
                  std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r) {
  Vec<K> y, u;
  SecretPoly e2, v, mu, tmp;
  // Nonces 0 to K − 1 go to y, K to 2K − 1 to e1 and 2K to e2. Decapsulation must reproduce the
  // same ciphertext from m and r, so the sampling order is part of the format.
  std::uint8_t nonce = 0;
  for (auto& poly : y.p) {
    sample_cbd2(poly, r, nonce++);
    ntt(poly);
  }
  for (std::size_t i = 0; i < K; ++i) {
    Poly& ui = u.p[i];
    std::memset(&ui, 0, sizeof ui);
    for (std::size_t j = 0; j < K; ++j) {
      basemul_acc(ui, at[i][j], y.p[j]);
    }
    // The K products may have grown to nearly 2K · q, up to 26632 for K = 4; inv_ntt could
    // overflow when adding two such values.
    poly_reduce(ui);
    inv_ntt(ui);
    sample_cbd2(tmp.p, r, nonce++);  // e1[i]
    poly_add(ui, tmp.p);
  }
  sample_cbd2(e2.p, r, nonce++);
  std::memset(&v.p, 0, sizeof v.p);
  for (std::size_t j = 0; j < K; ++j) {
    basemul_acc(v.p, t_hat[j], y.p[j]);
  }
  poly_reduce(v.p);
  inv_ntt(v.p);
  poly_add(v.p, e2.p);
  // μ = Decompress_1(ByteDecode_1(m)): each bit becomes 0 or ⌈q/2⌉ without a branch.
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1u;
    mu.p.c[i] = static_cast<std::int16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  poly_add(v.p, mu.p);

  for (std::size_t i = 0; i < K; ++i) {
    for (auto& co : u.p[i].c) {
      // Barrett reduction and the shift to [0, q) meet the input range of compress, whose DU-bit
      // result then meets that of byte_encode. For K = 3 the parts take 3 · 320 octets for u and
      // 128 for v, 1088 in total.
      co = static_cast<std::int16_t>(compress(static_cast<std::uint32_t>(to_unsigned(barrett_reduce(co))), DU));
    }
    byte_encode(c + 32 * DU * i, u.p[i], DU);
  }
  for (auto& co : v.p.c) {
    co = static_cast<std::int16_t>(compress(static_cast<std::uint32_t>(to_unsigned(barrett_reduce(co))), DV));
  }
  byte_encode(c + 32 * DU * K, v.p, DV);
}

// K-PKE.Decrypt (FIPS 203 Alg. 15).
template <int K, int DU, int DV>
void kpke_decrypt(std::span<std::uint8_t, 32> m, const std::uint8_t* dk_pke, const std::uint8_t* c) {
  Vec<K> s_hat, u;
  SecretPoly w, v;
  for (std::size_t i = 0; i < K; ++i) {
    byte_decode(u.p[i], c + 32 * DU * i, DU);
    for (auto& co : u.p[i].c) {
      co = static_cast<std::int16_t>(decompress(static_cast<std::uint32_t>(co), DU));
    }
    // Only u needs a transform, since the secret key is stored in the NTT domain already.
    ntt(u.p[i]);
    byte_decode(s_hat.p[i], dk_pke + 384 * i, 12);
  }
  byte_decode(v.p, c + 32 * DU * K, DV);
  for (auto& co : v.p.c) {
    co = static_cast<std::int16_t>(decompress(static_cast<std::uint32_t>(co), DV));
  }
  std::memset(&w.p, 0, sizeof w.p);
  for (std::size_t i = 0; i < K; ++i) {
    basemul_acc(w.p, s_hat.p[i], u.p[i]);
  }
  poly_reduce(w.p);
  inv_ntt(w.p);
  Poly& r = v.p;
  // v − sᵀu leaves the message polynomial plus small noise. r is an alias of v.p, so v is
  // overwritten here. The difference lies in (-q, 2q) and fits 16 bits.
  poly_sub(r, w.p);
  std::memset(m.data(), 0, 32);
  for (std::size_t i = 0; i < 256; ++i) {
    // A set message bit was encoded as 1665 and a clear one as 0. Values from 833 to 2496 read as
    // 1, the rest as 0, so noise of up to about q/4 is absorbed.
    const std::uint32_t bit = compress(static_cast<std::uint32_t>(to_unsigned(barrett_reduce(r.c[i]))), 1);
    m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | (bit << (i % 8)));
  }
}

template <int K>
void decode_ek(std::array<Poly, K>& t_hat, std::array<std::array<Poly, K>, K>& at, const std::uint8_t* ek) {
  for (std::size_t i = 0; i < K; ++i) {
    byte_decode(t_hat[i], ek + 384 * i, 12);
  }
  // Rebuilds the matrix from the ρ stored behind t̂, with swapped indices because encryption
  // multiplies by the transpose.
  gen_matrix<K>(at, std::span<const std::uint8_t, 32>(ek + 384 * K, 32), true);
}

// Binds one parameter set to its sizes and operations. The expanded key is dk_PKE, ek, H(ek), z;
// for K = 3 these start at octets 0, 1152, 2336 and 2368. Callers must pass buffers of exactly
// these sizes, as nothing is checked here.
template <int K, int DU, int DV>
struct Scheme {
  static constexpr std::size_t kEk = 384 * K + 32;
  static constexpr std::size_t kDk = 768 * K + 96;
  static constexpr std::size_t kCt = 32 * (DU * K + DV);

  // ML-KEM.KeyGen_internal (FIPS 203 Alg. 16).
  static void keygen(std::uint8_t* ek, std::uint8_t* dk, const std::uint8_t* seed) {
    // Must run first: the copy and the hash below read the finished ek. It takes d, the first half
    // of the seed, while z, the second half, is stored unchanged.
    kpke_keygen<K>(ek, dk, std::span<const std::uint8_t, 32>(seed, 32));
    std::memcpy(dk + 384 * K, ek, kEk);
    sha3_256(std::span<const std::uint8_t>(ek, kEk), std::span<std::uint8_t, 32>(dk + 768 * K + 32, 32));
    std::memcpy(dk + 768 * K + 64, seed + 32, 32);
  }

  // ML-KEM.Encaps_internal (FIPS 203 Alg. 17).
  static void encaps(std::uint8_t* c, std::uint8_t* key, const std::uint8_t* ek, const std::uint8_t* m) {
    types::SecretArray<64> kr;
    {
      std::array<std::uint8_t, 32> h;
      sha3_256(std::span<const std::uint8_t>(ek, kEk), h);
      Sha3_512 g;
      g.absorb(std::span<const std::uint8_t>(m, 32));
      g.absorb(h);
      // The 64 octets split into the shared key and the encryption randomness r. Hashing H(ek)
      // with m ties both to this recipient's key.
      g.finish(kr.span());
    }
    std::array<Poly, K> t_hat;
    std::array<std::array<Poly, K>, K> at;
    decode_ek<K>(t_hat, at, ek);
    kpke_encrypt<K, DU, DV>(c, t_hat, at, std::span<const std::uint8_t, 32>(m, 32),
                            std::span<const std::uint8_t, 32>(kr.data() + 32, 32));
    std::memcpy(key, kr.data(), 32);
  }

  // ML-KEM.Decaps_internal (FIPS 203 Alg. 18).
  static void decaps(std::uint8_t* key, const std::uint8_t* dk, const std::uint8_t* c) {
    const std::uint8_t* dk_pke = dk;
    const std::uint8_t* ek = dk + 384 * K;
    const std::uint8_t* h = dk + 768 * K + 32;
    const std::uint8_t* z = dk + 768 * K + 64;
    types::SecretArray<32> m;
    kpke_decrypt<K, DU, DV>(m.span(), dk_pke, c);
    types::SecretArray<64> kr;
    {
      Sha3_512 g;
      g.absorb(m);
      // Uses the stored hash rather than computing it again, so it relies on mlkem_decaps having
      // compared it with ek, or on keygen having just written it.
      g.absorb(std::span<const std::uint8_t>(h, 32));
      g.finish(kr.span());
    }
    types::SecretArray<32> k_bar;
    {
      Shake256 j;
      j.absorb(std::span<const std::uint8_t>(z, 32));
      j.absorb(std::span<const std::uint8_t>(c, kCt));
      // The rejection key is computed for every ciphertext, before the comparison, so the amount
      // of work does not show which key is returned.
      j.squeeze(k_bar.span());
    }
    std::array<Poly, K> t_hat;
    std::array<std::array<Poly, K>, K> at;
    decode_ek<K>(t_hat, at, ek);
    std::array<std::uint8_t, kCt> c2;
    kpke_encrypt<K, DU, DV>(c2.data(), t_hat, at, m.span(), std::span<const std::uint8_t, 32>(kr.data() + 32, 32));
    // Implicit rejection: K' if the ciphertext re-encrypts to itself, else K̄, chosen without a
    // branch on the comparison.
    const std::uint8_t differ = ct::differ_mask(c, c2.data(), kCt);
    std::memcpy(key, kr.data(), 32);
    ct::select_into(key, k_bar.data(), 32, differ);
    // c2 is a plain std::array holding data derived from the decrypted message, so it needs an
    // explicit wipe.
    types::secure_wipe(c2.data(), c2.size());
  }
};

using MlKem768 = Scheme<3, 10, 4>;
using MlKem1024 = Scheme<4, 11, 5>;

}  // namespace

}  // namespace mlkem_detail

namespace {

using namespace mlkem_detail;

Status check_size(MlKemParams p, const char* what, std::size_t got, std::size_t want) {
  if (got != want) {
    return std::unexpected(Error::invalid_argument(std::string(mlkem_name(p)) + " " + what + " must be " +
                                                   fmt::dec(static_cast<std::uint64_t>(want)) + " octets, got " +
                                                   fmt::dec(static_cast<std::uint64_t>(got))));
  }
  return ok();
}

// Modulus check (FIPS 203 §7.2): every 12-bit value of the encoded t̂ is below q.
bool modulus_check(std::span<const std::uint8_t> ek) {
  // The caller must have checked the size, or this subtraction could wrap. What remains is 384
  // octets per polynomial, a multiple of 3, so the loop covers it completely. The octets 01 0d 00
  // give d1 = 0xd01 = 3329 and are refused.
  const std::size_t n = ek.size() - 32;
  for (std::size_t i = 0; i + 3 <= n; i += 3) {
    const std::uint32_t d1 = ek[i] | static_cast<std::uint32_t>(ek[i + 1] & 0x0f) << 8;
    const std::uint32_t d2 = static_cast<std::uint32_t>(ek[i + 1] >> 4) | static_cast<std::uint32_t>(ek[i + 2]) << 4;
    if (d1 >= static_cast<std::uint32_t>(kQ) || d2 >= static_cast<std::uint32_t>(kQ)) {
      return false;
    }
  }
  return true;
}

// Turns the runtime parameter into a type: f receives an empty Scheme object and reaches the
// static functions through decltype. Both branches are compiled, so f must return the same type
// for each.
template <class F>
auto dispatch(MlKemParams p, F&& f) {
  if (p == MlKemParams::MlKem768) {
    return f(MlKem768{});
  }
  return f(MlKem1024{});
}

}  // namespace

std::size_t mlkem_encapsulation_key_size(MlKemParams p) {
  return p == MlKemParams::MlKem768 ? MlKem768::kEk : MlKem1024::kEk;
}

std::size_t mlkem_decapsulation_key_size(MlKemParams p) {
  return p == MlKemParams::MlKem768 ? MlKem768::kDk : MlKem1024::kDk;
}

std::size_t mlkem_ciphertext_size(MlKemParams p) {
  return p == MlKemParams::MlKem768 ? MlKem768::kCt : MlKem1024::kCt;
}

const char* mlkem_name(MlKemParams p) { return p == MlKemParams::MlKem768 ? "ML-KEM-768" : "ML-KEM-1024"; }

Result<MlKemKeyPair> mlkem_keygen(MlKemParams p, std::span<const std::uint8_t> seed) {
  PV_TRY(check_size(p, "seed", seed.size(), kMlKemSeedSize));
  MlKemKeyPair kp;
  // The buffers are sized before the call because Scheme::keygen writes through raw pointers.
  kp.encapsulation_key.resize(mlkem_encapsulation_key_size(p));
  kp.decapsulation_key = types::SecretBytes(mlkem_decapsulation_key_size(p));
  dispatch(p, [&](auto s) {
    decltype(s)::keygen(kp.encapsulation_key.data(), kp.decapsulation_key.data(), seed.data());
  });
  return kp;
}

Status mlkem_check_encapsulation_key(MlKemParams p, std::span<const std::uint8_t> ek) {
  PV_TRY(check_size(p, "encapsulation key", ek.size(), mlkem_encapsulation_key_size(p)));
  if (!modulus_check(ek)) {
    return std::unexpected(Error::invalid_key(std::string(mlkem_name(p)) +
                                              " encapsulation key has a coefficient not reduced modulo q"));
  }
  return ok();
}

Result<MlKemEncapsulation> mlkem_encaps_derand(MlKemParams p, std::span<const std::uint8_t> ek,
                                               std::span<const std::uint8_t> m) {
  PV_TRY(mlkem_check_encapsulation_key(p, ek));
  PV_TRY(check_size(p, "encapsulation randomness", m.size(), kMlKemRandomnessSize));
  MlKemEncapsulation out;
  out.ciphertext.resize(mlkem_ciphertext_size(p));
  dispatch(p, [&](auto s) { decltype(s)::encaps(out.ciphertext.data(), out.shared_secret.data(), ek.data(), m.data()); });
  return out;
}

Result<MlKemEncapsulation> mlkem_encaps(MlKemParams p, std::span<const std::uint8_t> ek, const RandomSource& rng) {
  // Checked before any randomness is drawn, so a bad key never reaches the generator. A failing
  // rng ends the call before anything is encapsulated.
  PV_TRY(mlkem_check_encapsulation_key(p, ek));
  types::SecretArray<kMlKemRandomnessSize> m;
  PV_TRY(rng(m.span()));
  return mlkem_encaps_derand(p, ek, m);
}

Result<MlKemSharedSecret> mlkem_decaps(MlKemParams p, std::span<const std::uint8_t> dk,
                                       std::span<const std::uint8_t> ciphertext) {
  PV_TRY(check_size(p, "ciphertext", ciphertext.size(), mlkem_ciphertext_size(p)));
  PV_TRY(check_size(p, "decapsulation key", dk.size(), mlkem_decapsulation_key_size(p)));
  // Hash check (FIPS 203 §7.3): H(ek) stored in dk matches the ek stored beside it.
  const std::size_t k = p == MlKemParams::MlKem768 ? 3 : 4;
  std::array<std::uint8_t, 32> h;
  // The size check above makes these offsets valid. For k = 3 this hashes the 1184 octets from
  // 1152 on and compares the digest with the 32 octets at 2336.
  sha3_256(dk.subspan(384 * k, 384 * k + 32), h);
  if (std::memcmp(h.data(), dk.data() + 768 * k + 32, 32) != 0) {
    return std::unexpected(
        Error::invalid_key(std::string(mlkem_name(p)) + " decapsulation key fails the hash check"));
  }
  MlKemSharedSecret key;
  dispatch(p, [&](auto s) { decltype(s)::decaps(key.data(), dk.data(), ciphertext.data()); });
  return key;
}

Result<MlKemSharedSecret> mlkem_decaps_seed(MlKemParams p, std::span<const std::uint8_t> seed,
                                            std::span<const std::uint8_t> ciphertext) {
  PV_TRY(check_size(p, "ciphertext", ciphertext.size(), mlkem_ciphertext_size(p)));
  // A seed of the wrong size is reported by mlkem_keygen. The hash check is not needed here,
  // because H(ek) was computed from this very ek a moment ago.
  PV_TRY_ASSIGN(auto kp, mlkem_keygen(p, seed));
  MlKemSharedSecret key;
  dispatch(p, [&](auto s) { decltype(s)::decaps(key.data(), kp.decapsulation_key.data(), ciphertext.data()); });
  return key;
}

}  // namespace pypelvane::crypto::pqc
