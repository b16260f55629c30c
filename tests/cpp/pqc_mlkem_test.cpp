/*
 * Tests ML-KEM-768 and ML-KEM-1024 from the arithmetic upwards: coefficient compression and the
 * number-theoretic transform first, then key generation, encapsulation and decapsulation against
 * stored ACVP records. Fresh round trips then check that both sides reach the same secret, from
 * the expanded key as well as from the seed, and that a changed ciphertext yields the rejection
 * key. A final table pins the error kind and exact text for malformed inputs.
 */
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/mlkem_internal.h"
#include "pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::pqc;
using pqc_test::hex;
using pqc_test::lower;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

// An unknown name is reported without stopping the test, which then runs with ML-KEM-1024.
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
  // Width 1 is for message bits, 10 and 4 are the ciphertext widths of ML-KEM-768, and 11 and 5
  // those of ML-KEM-1024.
  for (int d : {1, 4, 5, 10, 11}) {
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) mod 2^d computed with a division.
      const std::uint32_t want = (((x << (d + 1)) + 3329) / (2 * 3329)) & ((1u << d) - 1);
      ASSERT_EQ(compress(x, d), want) << "d=" << d << " x=" << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // Halves round up: for d = 1 and y = 1 this is (6658 + 2) / 4 = 1665.
      const std::uint32_t want = (2 * y * 3329 + (1u << d)) / (2u << d);  // round(q y / 2^d)
      ASSERT_EQ(decompress(y, d), want);
    }
  }
}

TEST(PqcMlKem, NttRoundTrip) {
  using namespace mlkem_detail;
  Poly p, one;
  for (std::size_t i = 0; i < 256; ++i) {
    // 3329 is prime, so the 256 coefficients are all different (11, 1248, 2485, 393, ...) and a
    // swapped pair would show up.
    p.c[i] = static_cast<std::int16_t>((i * 1237 + 11) % 3329);
    one.c[i] = 0;
  }
  one.c[0] = 1;
  // The transform works in place, so p is kept as the reference for the comparison at the end.
  Poly q = p;
  ntt(q);
  ntt(one);
  // inv_ntt expects the Montgomery factor of a base-case product: multiply by NTT(1) first.
  Poly r;
  r.c.fill(0);
  basemul_acc(r, q, one);
  inv_ntt(r);
  for (std::size_t i = 0; i < 256; ++i) {
    // The % operator keeps the sign in C++, so adding 3329 and reducing again maps a negative
    // representative into 0..3328. For example, −3318 becomes 11.
    ASSERT_EQ(((r.c[i] % 3329) + 3329) % 3329, p.c[i]) << i;
  }
}

TEST(PqcMlKem, AcvpKeyGen) {
  const auto kats = read_kat("acvp/mlkem-keygen.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    auto seed = unhex(t.at("d"));
    const auto z = unhex(t.at("z"));
    // The seed is d followed by z, 64 octets in all. The order matters, because the two halves
    // play different parts in the key.
    seed.insert(seed.end(), z.begin(), z.end());
    auto kp = mlkem_keygen(params_of(t.at("parameterSet")), seed);
    ASSERT_TRUE(kp) << kp.error().display();
    EXPECT_EQ(hex(kp->encapsulation_key), lower(t.at("ek"))) << "tcId " << t.at("tcId");
    EXPECT_EQ(sha3_hex(kp->decapsulation_key.span()), t.at("dk_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlKem, AcvpEncapsulationAndDecapsulation) {
  const auto kats = read_kat("acvp/mlkem-encapdecap.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    const auto p = params_of(t.at("parameterSet"));
    if (t.at("function") == "encapsulation") {
      // Taking m from the record instead of drawing it makes both the ciphertext and the shared
      // secret reproducible.
      auto e = mlkem_encaps_derand(p, unhex(t.at("ek")), unhex(t.at("m")));
      ASSERT_TRUE(e) << e.error().display();
      EXPECT_EQ(hex(e->ciphertext), lower(t.at("c"))) << "tcId " << t.at("tcId");
      EXPECT_EQ(hex(e->shared_secret), lower(t.at("k"))) << "tcId " << t.at("tcId");
    } else {
      // The VAL group mixes valid ciphertexts and modified ones that must give J(z ‖ c).
      auto k = mlkem_decaps(p, unhex(t.at("dk")), unhex(t.at("c")));
      // Decapsulation must succeed for the modified ciphertexts too; only the returned key tells
      // the two kinds apart.
      ASSERT_TRUE(k) << k.error().display();
      EXPECT_EQ(hex(*k), lower(t.at("k"))) << "tcId " << t.at("tcId");
    }
  }
}

TEST(PqcMlKem, RoundTripAndImplicitRejection) {
  for (auto p : {MlKemParams::MlKem768, MlKemParams::MlKem1024}) {
    std::vector<std::uint8_t> seed(64);
    for (std::size_t i = 0; i < 64; ++i) {
      seed[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto kp = mlkem_keygen(p, seed);
    ASSERT_TRUE(kp);
    auto e = mlkem_encaps(p, kp->encapsulation_key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ciphertext.size(), mlkem_ciphertext_size(p));
    auto k1 = mlkem_decaps(p, kp->decapsulation_key, e->ciphertext);
    // Uses the seed alone, so it also checks that the key derived again matches the expanded one
    // used for k1.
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
      // z is the second half of the key seed. The hash input uses the changed ciphertext, not the
      // one that was encapsulated.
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

  // One row per refused call. The table expects InvalidArgument for a wrong length and InvalidKey
  // for a key of the right length with bad contents.
  struct Case {
    const char* name;
    Status status;
    ErrorKind kind;
    const char* text;
  };
  auto status_of = [](auto r) -> Status {
    if (r) {
      return ok();
    }
    return std::unexpected(r.error());
  };
  auto ek_bad = ek;
  ek_bad[0] = 0xff;  // 12-bit value 0xfff > q
  // The low four bits of octet 1 are the top of the first coefficient. The OR leaves the high four
  // bits, which belong to the second coefficient, unchanged.
  ek_bad[1] |= 0x0f;
  auto dk_bad = SecretBytes(kp->decapsulation_key.span());
  // The secret vector takes 3 · 384 = 1152 octets, so this is the first octet of the embedded
  // encapsulation key. Its 1184 octets, the 32-octet hash and the 32-octet z complete the 2400.
  dk_bad[384 * 3] ^= 1;  // the copy of ek no longer matches H(ek)
  std::vector<std::uint8_t> short_ek(ek.begin(), ek.end() - 1);
  std::vector<std::uint8_t> long_ct(ct);
  long_ct.push_back(0);
  // Building the array runs the calls, so they have all finished before the loop looks at the
  // first result.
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
    // Fatal, because the lines below read the error, which a successful status does not have. The
    // null check further down protects the detail() call in the same way.
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.name;
    ASSERT_NE(c.status.error().openpgp(), nullptr);
    EXPECT_EQ(c.status.error().openpgp()->detail(), c.text) << c.name;
  }
}
