/*
 * Checks ML-KEM from the bottom up: coefficient compression and the number-theoretic transform
 * first, then key generation, encapsulation and decapsulation, then the refusal of malformed
 * input. Expected values come from three places: exact integer formulas, vector files loaded
 * through read_kat, and relations between the calls, such as decapsulation giving back the
 * encapsulated secret. A 64-octet seed d ‖ z feeds key generation, and the tests use its second
 * half again to predict the rejection key. Error cases compare the kind and, in most places, the
 * exact detail text, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/mlkem_internal.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::lower;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

// An unknown name records a non-fatal failure and still returns ML-KEM-1024, because the ASSERT
// macros need a function returning void. The test then carries on with that set.
MlKemParams params_of(const std::string& name) {
  if (name == "ML-KEM-768") {
    return MlKemParams::MlKem768;
  }
  EXPECT_EQ(name, "ML-KEM-1024");
  return MlKemParams::MlKem1024;
}

}  // namespace

TEST(PqcMlKem, CompressionIsExactWithoutDivision) {
  using namespace mlkem_detail;
  // The widths 1, 4, 5, 10 and 11 are those ML-KEM uses for the message and for the two ciphertext
  // parts of these parameter sets.
  for (int d : {1, 4, 5, 10, 11}) {
    // Each reduced coefficient is tried, so a division-free shortcut that is off by one at a
    // single rounding boundary is caught. For d = 1, x = 832 gives 6657 / 6658 = 0 and x = 833
    // gives 6661 / 6658 = 1. At x = 2497 the quotient reaches 2 and the mask wraps it to 0.
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) mod 2^d computed with a division.
      const std::uint32_t want = (((x << (d + 1)) + 3329) / (2 * 3329)) & ((1u << d) - 1);
      ASSERT_EQ(compress(x, d), want) << "d=" << d << " x=" << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // Adding half the divisor before dividing rounds to nearest: d = 1, y = 1 gives (6658 + 2) /
      // 4 = 1665.
      const std::uint32_t want = (2 * y * 3329 + (1u << d)) / (2u << d);  // round(q y / 2^d)
      ASSERT_EQ(decompress(y, d), want);
    }
  }
}

TEST(PqcMlKem, NttRoundTrip) {
  using namespace mlkem_detail;
  Poly p, one;
  for (std::size_t i = 0; i < 256; ++i) {
    // Spreads the inputs over 0 to 3328; i = 3 gives 3722 mod 3329 = 393. They must be reduced,
    // because the final comparison is against the canonical residue.
    p.c[i] = static_cast<std::int16_t>((i * 1237 + 11) % 3329);
    one.c[i] = 0;
  }
  // The constant polynomial 1 is the neutral element of the ring, so the product taken in the
  // transform domain must still stand for p.
  one.c[0] = 1;
  Poly q = p;
  ntt(q);
  ntt(one);
  // inv_ntt expects the Montgomery factor of a base-case product: multiply by NTT(1) first.
  Poly r;
  // The product is accumulated into r, so it has to start from zero to be q times one and nothing
  // more.
  r.c.fill(0);
  basemul_acc(r, q, one);
  inv_ntt(r);
  for (std::size_t i = 0; i < 256; ++i) {
    // The remainder in C++ keeps the sign of the dividend, so a negative representative needs the
    // extra + 3329: -5 becomes 3324.
    ASSERT_EQ(((r.c[i] % 3329) + 3329) % 3329, p.c[i]) << i;
  }
}

TEST(PqcMlKem, AcvpKeyGen) {
  const auto kats = read_kat("acvp/mlkem-keygen.kat");
  // A vector file that cannot be opened yields an empty list; the exact count keeps the loop from
  // passing without testing anything.
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    auto seed = unhex(t.at("d"));
    const auto z = unhex(t.at("z"));
    // Key generation takes one seed of 64 octets, d first and z after it. Swapping the halves
    // would change both keys.
    seed.insert(seed.end(), z.begin(), z.end());
    auto kp = mlkem_keygen(params_of(t.at("parameterSet")), seed);
    ASSERT_TRUE(kp) << kp.error().display();
    EXPECT_EQ(hex(kp->encapsulation_key), lower(t.at("ek"))) << "tcId " << t.at("tcId");
    // The long decapsulation key is stored only as its SHA3-256 digest. A mismatch therefore says
    // that the key differs, not where.
    EXPECT_EQ(sha3_hex(kp->decapsulation_key.span()), t.at("dk_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlKem, AcvpEncapsulationAndDecapsulation) {
  const auto kats = read_kat("acvp/mlkem-encapdecap.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    const auto p = params_of(t.at("parameterSet"));
    if (t.at("function") == "encapsulation") {
      // The derandomized call takes m from the vector, which makes the ciphertext and the secret
      // reproducible.
      auto e = mlkem_encaps_derand(p, unhex(t.at("ek")), unhex(t.at("m")));
      ASSERT_TRUE(e) << e.error().display();
      EXPECT_EQ(hex(e->ciphertext), lower(t.at("c"))) << "tcId " << t.at("tcId");
      EXPECT_EQ(hex(e->shared_secret), lower(t.at("k"))) << "tcId " << t.at("tcId");
    } else {
      // The VAL group mixes valid ciphertexts and modified ones that must give J(z ‖ c).
      auto k = mlkem_decaps(p, unhex(t.at("dk")), unhex(t.at("c")));
      // A modified ciphertext of the right length is no error: decapsulation succeeds and returns
      // a different key, so only the comparison below tells the cases apart.
      ASSERT_TRUE(k) << k.error().display();
      EXPECT_EQ(hex(*k), lower(t.at("k"))) << "tcId " << t.at("tcId");
    }
  }
}

TEST(PqcMlKem, RoundTripAndImplicitRejection) {
  for (auto p : {MlKemParams::MlKem768, MlKemParams::MlKem1024}) {
    std::vector<std::uint8_t> seed(64);
    for (std::size_t i = 0; i < 64; ++i) {
      // The cast wraps modulo 256 (i = 37 gives 259, stored as 3), and the two halves of the seed
      // differ.
      seed[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto kp = mlkem_keygen(p, seed);
    ASSERT_TRUE(kp);
    auto e = mlkem_encaps(p, kp->encapsulation_key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ciphertext.size(), mlkem_ciphertext_size(p));
    auto k1 = mlkem_decaps(p, kp->decapsulation_key, e->ciphertext);
    // Decapsulating from the seed must agree with decapsulating from the expanded key.
    auto k2 = mlkem_decaps_seed(p, seed, e->ciphertext);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(hex(*k1), hex(e->shared_secret));
    EXPECT_EQ(hex(*k2), hex(e->shared_secret));

    // A flipped bit anywhere gives the rejection key J(z ‖ c'), not the encapsulated key.
    for (std::size_t pos : {std::size_t{0}, e->ciphertext.size() / 2, e->ciphertext.size() - 1}) {
      auto bad = e->ciphertext;
      bad[pos] ^= 0x01;
      auto kb = mlkem_decaps(p, kp->decapsulation_key, bad);
      ASSERT_TRUE(kb);
      // z is the second half of the seed, so the rejection key can be computed here independently:
      // 32 octets of SHAKE256 over z and the altered ciphertext.
      std::vector<std::uint8_t> zc(seed.begin() + 32, seed.end());
      zc.insert(zc.end(), bad.begin(), bad.end());
      std::vector<std::uint8_t> j(32);
      shake256(zc, j);
      EXPECT_EQ(hex(*kb), hex(j));
    }
  }
}

TEST(PqcMlKem, BadInputsAreErrors) {
  const auto p = MlKemParams::MlKem768;
  std::vector<std::uint8_t> seed(64, 3);
  auto kp = mlkem_keygen(p, seed);
  ASSERT_TRUE(kp);
  std::vector<std::uint8_t> m(32, 1);
  auto ek = kp->encapsulation_key;
  auto ct = mlkem_encaps_derand(p, ek, m)->ciphertext;

  struct Case {
    const char* name;
    Status status;
    ErrorKind kind;
    const char* text;
  };
  // Drops the value of a result and keeps its error, so that calls with different result types fit
  // in one table.
  auto status_of = [](auto r) -> Status {
    if (r) {
      return ok();
    }
    return std::unexpected(r.error());
  };
  auto ek_bad = ek;
  ek_bad[0] = 0xff;  // 12-bit value 0xfff > q
  // A coefficient takes octet 0 as its low eight bits and the low nibble of octet 1 as its high
  // four. The OR leaves the upper nibble alone, which belongs to the next coefficient.
  ek_bad[1] |= 0x0f;
  auto dk_bad = types::SecretBytes(kp->decapsulation_key.span());
  // The secret vector fills 384 octets for each of its three polynomials, so ek starts at offset
  // 1152.
  dk_bad[384 * 3] ^= 1;  // the copy of ek no longer matches H(ek)
  std::vector<std::uint8_t> short_ek(ek.begin(), ek.end() - 1);
  std::vector<std::uint8_t> long_ct(ct);
  long_ct.push_back(0);
  const Case cases[] = {
      {"short seed", status_of(mlkem_keygen(p, std::span(seed).first(63))), ErrorKind::InvalidArgument,
       "ML-KEM-768 seed must be 64 octets, got 63"},
      {"short ek", status_of(mlkem_encaps(p, short_ek)), ErrorKind::InvalidArgument,
       "ML-KEM-768 encapsulation key must be 1184 octets, got 1183"},
      {"ek of the other set", status_of(mlkem_encaps(MlKemParams::MlKem1024, ek)), ErrorKind::InvalidArgument,
       "ML-KEM-1024 encapsulation key must be 1568 octets, got 1184"},
      {"unreduced ek", status_of(mlkem_encaps(p, ek_bad)), ErrorKind::InvalidKey,
       "ML-KEM-768 encapsulation key has a coefficient not reduced modulo q"},
      {"short m", status_of(mlkem_encaps_derand(p, ek, std::span(m).first(31))), ErrorKind::InvalidArgument,
       "ML-KEM-768 encapsulation randomness must be 32 octets, got 31"},
      {"long ct", status_of(mlkem_decaps(p, kp->decapsulation_key, long_ct)), ErrorKind::InvalidArgument,
       "ML-KEM-768 ciphertext must be 1088 octets, got 1089"},
      {"long ct, seed", status_of(mlkem_decaps_seed(p, seed, long_ct)), ErrorKind::InvalidArgument,
       "ML-KEM-768 ciphertext must be 1088 octets, got 1089"},
      {"short dk", status_of(mlkem_decaps(p, std::span(kp->decapsulation_key.span()).first(100), ct)),
       ErrorKind::InvalidArgument, "ML-KEM-768 decapsulation key must be 2400 octets, got 100"},
      {"dk hash check", status_of(mlkem_decaps(p, dk_bad, ct)), ErrorKind::InvalidKey,
       "ML-KEM-768 decapsulation key fails the hash check"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.name;
    // Fatal, because the next line dereferences this pointer.
    ASSERT_NE(c.status.error().openpgp(), nullptr);
    EXPECT_EQ(c.status.error().openpgp()->detail(), c.text) << c.name;
  }
}

TEST(PqcMlKem, EncapsulationKeyModulusCheckAtQ) {
  // FIPS 203 §7.2: every 12-bit value of the encoded t̂ must be below q = 3329. The even and odd
  // coefficients of a 3-octet group are unpacked differently, so both are tried, at each end of t̂.
  for (auto p : {MlKemParams::MlKem768, MlKemParams::MlKem1024}) {
    SCOPED_TRACE(mlkem_name(p));
    auto kp = mlkem_keygen(p, std::vector<std::uint8_t>(64, 0x2a));
    ASSERT_TRUE(kp);
    // Two coefficients share three octets, after the 32-octet ρ is taken off: (1184 - 32) * 2 / 3
    // = 768, and 1024 for the larger set.
    const std::size_t coefficients = (kp->encapsulation_key.size() - 32) * 2 / 3;
    for (std::size_t index : {std::size_t{0}, std::size_t{1}, coefficients - 2, coefficients - 1}) {
      for (std::uint32_t value : {3328u, 3329u, 4095u}) {
        auto ek = kp->encapsulation_key;
        const std::size_t bit = 12 * index;
        for (std::size_t b = 0; b < 12; ++b) {
          // Writes the value bit by bit, lowest bit first, leaving neighbouring coefficients
          // untouched. With index 1 and value 3329 = 0xd01, bits 0 to 3 put 0x1 into the upper
          // nibble of octet 1 and bits 4 to 11 put 0xd0 into octet 2.
          const auto mask = static_cast<std::uint8_t>(1u << ((bit + b) % 8));
          auto& octet = ek[(bit + b) / 8];
          octet = static_cast<std::uint8_t>(((value >> b) & 1) ? octet | mask : octet & ~mask);
        }
        const Status check = mlkem_check_encapsulation_key(p, ek);
        // Encapsulation has to reach the same verdict as the separate check, so a caller that
        // skips the check is still refused.
        auto e = mlkem_encaps_derand(p, ek, std::vector<std::uint8_t>(32, 1));
        // 3328 is the largest reduced value and must pass; 3329 is the first that must not.
        if (value < 3329) {
          EXPECT_TRUE(check) << index << " = " << value;
          EXPECT_TRUE(e) << index << " = " << value;
          continue;
        }
        ASSERT_FALSE(check) << index << " = " << value;
        EXPECT_EQ(check.error().kind(), ErrorKind::InvalidKey);
        EXPECT_EQ(check.error().openpgp()->detail(),
                  std::string(mlkem_name(p)) + " encapsulation key has a coefficient not reduced modulo q");
        ASSERT_FALSE(e) << index << " = " << value;
        EXPECT_EQ(e.error().kind(), ErrorKind::InvalidKey);
      }
    }
  }
}

TEST(PqcMlKem, DecapsulationKeyHashCheck) {
  auto copy_of = [](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
  // FIPS 203 §7.3: dk = dk_PKE ‖ ek ‖ H(ek) ‖ z is refused when H(ek) does not match the ek beside
  // it, whichever of the two was changed, down to their last octets.
  for (auto p : {MlKemParams::MlKem768, MlKemParams::MlKem1024}) {
    SCOPED_TRACE(mlkem_name(p));
    auto kp = mlkem_keygen(p, std::vector<std::uint8_t>(64, 0x17));
    ASSERT_TRUE(kp);
    const auto ct = mlkem_encaps_derand(p, kp->encapsulation_key, std::vector<std::uint8_t>(32, 5))->ciphertext;
    // Offsets are counted from the end, where H(ek) and z take 32 octets each. For ML-KEM-768 that
    // is 2400 - 64 - 1184 = 1152 for ek and 2336 for the hash.
    const std::size_t ek_at = kp->decapsulation_key.size() - 64 - kp->encapsulation_key.size();
    const std::size_t hash_at = kp->decapsulation_key.size() - 64;
    // First and last octet of ek, then first and last octet of the hash.
    for (std::size_t pos : {ek_at, hash_at - 1, hash_at, hash_at + 31}) {
      auto dk = copy_of(kp->decapsulation_key.span());
      dk[pos] ^= 0x80;
      const auto k = mlkem_decaps(p, dk, ct);
      ASSERT_FALSE(k) << pos;
      EXPECT_EQ(k.error().kind(), ErrorKind::InvalidKey);
      EXPECT_EQ(k.error().openpgp()->detail(), std::string(mlkem_name(p)) + " decapsulation key fails the hash check");
    }
    // The unchanged key, and a change in z (outside the check), still decapsulate.
    EXPECT_TRUE(mlkem_decaps(p, kp->decapsulation_key, ct));
    auto other_z = copy_of(kp->decapsulation_key.span());
    other_z[other_z.size() - 1] ^= 1;
    // Only success is checked. z enters the result just when a ciphertext is rejected, and this
    // one is valid.
    EXPECT_TRUE(mlkem_decaps(p, other_z, ct));
  }
}
