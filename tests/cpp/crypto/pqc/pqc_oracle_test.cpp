// Differential tests against the pure-Python reference implementations (kyber-py, dilithium-py,
// slh-dsa), whose outputs for seeded random inputs were generated once by
// tools/pqc/oracle_vectors.py.
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

// Stands in for the random generator with octets from a vector. The vector is captured by value,
// so the returned source stays usable after the caller's temporary is gone. The request must have
// exactly the stored length, otherwise the expectation fails.
RandomSource fixed(std::vector<std::uint8_t> v) {
  return [v](std::span<std::uint8_t> out) -> Status {
    EXPECT_EQ(out.size(), v.size());
    std::copy(v.begin(), v.end(), out.begin());
    return ok();
  };
}

}  // namespace

TEST(PqcOracle, MlKem) {
  const auto kats = read_kat("pqc/oracle-mlkem.kat");
  ASSERT_EQ(kats.size(), 8u);
  for (const auto& t : kats) {
    const auto p = t.at("params") == "ML-KEM-768" ? MlKemParams::MlKem768 : MlKemParams::MlKem1024;
    auto kp = mlkem_keygen(p, unhex(t.at("seed")));
    ASSERT_TRUE(kp);
    EXPECT_EQ(sha3_hex(kp->encapsulation_key), t.at("ek_sha3_256"));
    EXPECT_EQ(sha3_hex(kp->decapsulation_key.span()), t.at("dk_sha3_256"));
    // Goes through the ordinary randomized entry point; the fixed source supplies m, so the result
    // can be compared with the reference.
    auto enc = mlkem_encaps(p, kp->encapsulation_key, fixed(unhex(t.at("m"))));
    ASSERT_TRUE(enc);
    EXPECT_EQ(sha3_hex(enc->ciphertext), t.at("c_sha3_256"));
    EXPECT_EQ(hex(enc->shared_secret), t.at("k"));
    auto bad = enc->ciphertext;
    // Position and mask are decimal numbers from the record. The changed ciphertext keeps its
    // length, so decapsulation must succeed and yield the rejection key.
    bad[std::stoul(t.at("flip_pos"))] ^= static_cast<std::uint8_t>(std::stoul(t.at("flip_mask")));
    auto k = mlkem_decaps(p, kp->decapsulation_key, bad);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(*k), t.at("k_rejected"));
  }
}

TEST(PqcOracle, MlDsa) {
  const auto kats = read_kat("pqc/oracle-mldsa.kat");
  ASSERT_EQ(kats.size(), 8u);
  for (const auto& t : kats) {
    const auto p = t.at("params") == "ML-DSA-65" ? MlDsaParams::MlDsa65 : MlDsaParams::MlDsa87;
    auto kp = mldsa_keygen(p, unhex(t.at("seed")));
    ASSERT_TRUE(kp);
    EXPECT_EQ(sha3_hex(kp->public_key), t.at("pk_sha3_256"));
    EXPECT_EQ(sha3_hex(kp->secret_key.span()), t.at("sk_sha3_256"));
    const auto msg = unhex(t.at("message"));
    const auto ctx = unhex(t.at("context"));
    // Both modes sign the same message and context with the same key; only the hedged one is
    // handed the recorded randomness.
    auto det = mldsa_sign(p, kp->secret_key, msg, ctx, SigningMode::Deterministic);
    auto hedged = mldsa_sign(p, kp->secret_key, msg, ctx, SigningMode::Hedged, fixed(unhex(t.at("rnd"))));
    ASSERT_TRUE(det && hedged);
    EXPECT_EQ(sha3_hex(*det), t.at("deterministic_sha3_256"));
    EXPECT_EQ(sha3_hex(*hedged), t.at("hedged_sha3_256"));
    // Verification needs the same context as signing, here passed as the last argument.
    EXPECT_TRUE(mldsa_verify(p, kp->public_key, msg, *hedged, ctx));
  }
}

TEST(PqcOracle, SlhDsa) {
  const auto kats = read_kat("pqc/oracle-slhdsa.kat");
  ASSERT_EQ(kats.size(), 4u);
  for (const auto& t : kats) {
    const auto p = SlhDsaParams::Shake128f;
    // The parameter set is fixed in the code, so a record for another set has to stop the test
    // rather than be run under the wrong one.
    ASSERT_EQ(t.at("params"), "SLH-DSA-SHAKE-128f");
    auto kp = slhdsa_keygen(p, unhex(t.at("sk_seed")), unhex(t.at("sk_prf")), unhex(t.at("pk_seed")));
    ASSERT_TRUE(kp);
    // The public key is PK.seed followed by PK.root. The seed is an input, so the root is the part
    // that proves the computation.
    EXPECT_EQ(hex(kp->public_key), t.at("pk_seed") + t.at("pk_root"));
    const auto msg = unhex(t.at("message"));
    const auto ctx = unhex(t.at("context"));
    // The fixed source supplies the additional randomness, without which a hedged signature could
    // not be matched to a stored digest.
    auto sig = slhdsa_sign(p, kp->secret_key, msg, ctx, SigningMode::Hedged, fixed(unhex(t.at("addrnd"))));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sha3_hex(*sig), t.at("signature_sha3_256"));
    EXPECT_TRUE(slhdsa_verify(p, kp->public_key, msg, *sig, ctx));
  }
}
