/*
 * Tests ML-DSA-65 and ML-DSA-87 at three levels: the rounding step against a model that uses
 * division, the key generation and internal sign and verify calls against stored ACVP records, and
 * the public calls on keys made in the test. The record tests turn hex fields into octets, run one
 * operation and compare its output or verdict with the record. The remaining tests tie the public
 * calls to the internal ones, then damage inputs and check how they are refused.
 */
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mldsa_internal.h"
#include "pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::pqc;
using pqc_test::hex;
using pqc_test::lower;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

// Fatal gtest assertions need a void function, so an unknown name is recorded as a failure here
// and the caller still goes on with ML-DSA-87.
MlDsaParams params_of(const std::string& name) {
  if (name == "ML-DSA-65") {
    return MlDsaParams::MlDsa65;
  }
  EXPECT_EQ(name, "ML-DSA-87");
  return MlDsaParams::MlDsa87;
}

// Repeatable filler: octet i is start + 13·i modulo 256. bytes(100, 7) begins 7, 20, 33 and first
// wraps at index 20, where 267 becomes 11.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(start + 13 * i);
  }
  return v;
}

}  // namespace

TEST(PqcMlDsa, DecomposeMatchesDefinitionForEveryResidue) {
  // FIPS 204 Alg. 36 with 2γ2 = (q − 1)/16, written out with divisions.
  constexpr std::int32_t q = mldsa_detail::kMlDsaQ;
  constexpr std::int32_t alpha = (q - 1) / 16;
  for (std::int32_t r = 0; r < q; ++r) {
    std::int32_t r0 = r % alpha;
    // Centres the remainder in (−alpha/2, alpha/2]. With q = 8380417, alpha is 523776: a remainder
    // of 261888 stays as it is, while 261889 becomes −261887.
    if (r0 > alpha / 2) {
      r0 -= alpha;
    }
    std::int32_t r1;
    // The topmost residues would give r1 = 16. They wrap to 0 instead, and r0 drops by one so that
    // r1·alpha + r0 still equals r modulo q. For r = q − 1, r0 goes from 0 to −1.
    if (r - r0 == q - 1) {
      r1 = 0;
      r0 -= 1;
    } else {
      r1 = (r - r0) / alpha;
    }
    std::int32_t g1, g0;
    mldsa_detail::decompose(r, g1, g0);
    ASSERT_EQ(g1, r1) << r;
    ASSERT_EQ(g0, r0) << r;
  }
}

TEST(PqcMlDsa, AcvpKeyGen) {
  const auto kats = read_kat("acvp/mldsa-keygen.kat");
  // Pins the record count, since an empty or truncated file would otherwise let the loop pass with
  // little or nothing checked.
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    auto kp = mldsa_keygen(params_of(t.at("parameterSet")), unhex(t.at("seed")));
    ASSERT_TRUE(kp) << kp.error().display();
    EXPECT_EQ(hex(kp->public_key), lower(t.at("pk"))) << "tcId " << t.at("tcId");
    // The record holds a digest of the secret key, so a mismatch shows that the key differs but
    // not where.
    EXPECT_EQ(sha3_hex(kp->secret_key.span()), t.at("sk_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlDsa, AcvpSigGenInternal) {
  const auto kats = read_kat("acvp/mldsa-siggen.kat");
  ASSERT_EQ(kats.size(), 16u);
  for (const auto& t : kats) {
    // The 32 random octets come from the record, which makes the signature reproducible. The
    // message goes in as it stands, without a context prefix.
    auto sig = mldsa_sign_internal(params_of(t.at("parameterSet")), unhex(t.at("sk")), unhex(t.at("message")),
                                   unhex(t.at("rnd")));
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sha3_hex(*sig), t.at("signature_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlDsa, AcvpSigVerInternal) {
  const auto kats = read_kat("acvp/mldsa-sigver.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    const auto st = mldsa_verify_internal(params_of(t.at("parameterSet")), unhex(t.at("pk")),
                                          unhex(t.at("message")), unhex(t.at("signature")));
    if (t.at("testPassed") == "true") {
      // gtest evaluates the streamed operands only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << "tcId " << t.at("tcId") << ": " << st.error().display();
    } else {
      ASSERT_FALSE(st) << "tcId " << t.at("tcId");
      // The kind matters: a refusal for a wrong length or a bad key would not count as the
      // expected verdict.
      EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature) << "tcId " << t.at("tcId");
    }
  }
}

TEST(PqcMlDsa, ExternalInterfaceRoundTrip) {
  for (auto p : {MlDsaParams::MlDsa65, MlDsaParams::MlDsa87}) {
    const auto seed = bytes(32, 1);
    auto kp = mldsa_keygen(p, seed);
    ASSERT_TRUE(kp);
    const auto msg = bytes(100, 7);
    const auto ctx = bytes(9, 3);

    auto det1 = mldsa_sign(p, kp->secret_key, msg, {}, SigningMode::Deterministic);
    // Signing from the seed must lead to the same secret key. Deterministic mode fixes the
    // randomness, so the two signatures can be compared octet for octet.
    auto det2 = mldsa_sign_seed(p, seed, msg, {}, SigningMode::Deterministic);
    ASSERT_TRUE(det1 && det2);
    EXPECT_EQ(*det1, *det2);
    EXPECT_EQ(det1->size(), mldsa_signature_size(p));
    EXPECT_TRUE(mldsa_verify(p, kp->public_key, msg, *det1));
    // The external form is the internal one over M′ = 0 ‖ |ctx| ‖ ctx ‖ M with rnd = 0^32.
    std::vector<std::uint8_t> mprime{0, 0};
    // The second zero octet is the length of the empty context. With the message, mprime grows to
    // 102 octets.
    mprime.insert(mprime.end(), msg.begin(), msg.end());
    auto internal = mldsa_sign_internal(p, kp->secret_key, mprime, std::vector<std::uint8_t>(32, 0));
    ASSERT_TRUE(internal);
    EXPECT_EQ(*internal, *det1);

    // Hedged signatures differ from each other and verify; a context binds the signature.
    auto h1 = mldsa_sign(p, kp->secret_key, msg, ctx);
    auto h2 = mldsa_sign(p, kp->secret_key, msg, ctx);
    ASSERT_TRUE(h1 && h2);
    EXPECT_NE(*h1, *h2);
    EXPECT_TRUE(mldsa_verify(p, kp->public_key, msg, *h1, ctx));
    // Leaving out the context, or adding one that was not signed, changes M′, so both calls must
    // fail.
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, *h1));
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, *det1, ctx));

    // Manipulations: the message, the challenge, z, the hint area.
    auto other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, other, *det1));
    // The challenge takes 48 octets in ML-DSA-65 and 64 in ML-DSA-87, so position 100 lies in z
    // for both. The last octet is a hint row count.
    for (std::size_t pos : {std::size_t{0}, std::size_t{100}, det1->size() - 1}) {
      auto bad = *det1;
      bad[pos] ^= 0x10;
      const auto st = mldsa_verify(p, kp->public_key, msg, bad);
      ASSERT_FALSE(st) << pos;
      EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature);
    }
  }
}

TEST(PqcMlDsa, BadInputsAreErrors) {
  const auto p = MlDsaParams::MlDsa65;
  auto kp = mldsa_keygen(p, bytes(32, 5));
  ASSERT_TRUE(kp);
  const auto msg = bytes(10, 0);
  auto sig = *mldsa_sign(p, kp->secret_key, msg);
  // Returns "ok" for a success, so a call that wrongly succeeds fails the text comparison instead
  // of reaching error().
  auto detail = [](const Status& s) { return s ? std::string("ok") : s.error().openpgp()->detail(); };
  auto status_of = [](auto r) -> Status {
    if (r) {
      return ok();
    }
    return std::unexpected(r.error());
  };
  EXPECT_EQ(detail(status_of(mldsa_keygen(p, bytes(31, 0)))), "ML-DSA-65 seed must be 32 octets, got 31");
  EXPECT_EQ(detail(status_of(mldsa_sign(p, std::span(kp->secret_key.span()).first(4031), msg))),
            "ML-DSA-65 secret key must be 4032 octets, got 4031");
  EXPECT_EQ(detail(status_of(mldsa_sign(p, kp->secret_key, msg, bytes(256, 0)))),
            "context string must be at most 255 octets, got 256");
  // The signature also has the wrong length for ML-DSA-87, so this text fixes the order too: the
  // key length is checked first.
  EXPECT_EQ(detail(mldsa_verify(MlDsaParams::MlDsa87, kp->public_key, msg, sig)),
            "ML-DSA-87 public key must be 2592 octets, got 1952");
  auto long_sig = sig;
  long_sig.push_back(0);
  EXPECT_EQ(detail(mldsa_verify(p, kp->public_key, msg, long_sig)), "ML-DSA-65 signature must be 3309 octets, got 3310");
  EXPECT_EQ(detail(mldsa_verify(p, kp->public_key, msg, std::span(sig).first(10))),
            "ML-DSA-65 signature must be 3309 octets, got 10");
  EXPECT_EQ(detail(status_of(mldsa_sign_internal(p, kp->secret_key, msg, bytes(31, 0)))),
            "ML-DSA-65 signing randomness must be 32 octets, got 31");

  // Malformed hint encodings (FIPS 204 Alg. 21) fail verification rather than crash.
  const std::size_t hint = 48 + 640 * 5;
  auto bad = sig;
  bad[hint + 55] = 56;  // first row claims more than ω positions
  EXPECT_EQ(mldsa_verify(p, kp->public_key, msg, bad).error().kind(), ErrorKind::BadSignature);
  // Starts again from the intact signature, so the row count changed above cannot cause this
  // failure.
  bad = sig;
  bad[hint + 54] = 1;  // non-zero padding after the last position
  EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, bad));
}
