/*
 * Tests SLH-DSA key generation, signing and verification against stored vectors, then with locally
 * made keys and deliberately damaged input. Signatures are long, so the signing vectors hold only
 * SHA3-256 digests, and each produced signature is also verified. Two interfaces are covered: the
 * external one, which takes a context and a random source, and the internal one, which takes the
 * message and randomness directly. Wrong lengths must give errors naming both sizes, while a
 * right-sized but false signature must give BadSignature.
 */
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/slhdsa.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::lower;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

// A name outside the three known ones records a failure and continues as SHAKE-256s, since a
// function with a return value cannot use ASSERT.
SlhDsaParams params_of(const std::string& name) {
  if (name == "SLH-DSA-SHAKE-128s") {
    return SlhDsaParams::Shake128s;
  }
  if (name == "SLH-DSA-SHAKE-128f") {
    return SlhDsaParams::Shake128f;
  }
  EXPECT_EQ(name, "SLH-DSA-SHAKE-256s");
  return SlhDsaParams::Shake256s;
}

// Reproducible filler: start = 1 gives 1, 30, 59 and so on, wrapped modulo 256. Different start
// values give different seeds.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(start + 29 * i);
  }
  return v;
}

}  // namespace

TEST(PqcSlhDsa, AcvpKeyGen) {
  const auto kats = read_kat("acvp/slhdsa-keygen.kat");
  ASSERT_EQ(kats.size(), 14u);
  for (const auto& t : kats) {
    auto kp = slhdsa_keygen(params_of(t.at("parameterSet")), unhex(t.at("skSeed")), unhex(t.at("skPrf")),
                            unhex(t.at("pkSeed")));
    ASSERT_TRUE(kp) << kp.error().display();
    EXPECT_EQ(hex(kp->public_key), lower(t.at("pk"))) << "tcId " << t.at("tcId");
    EXPECT_EQ(hex(kp->secret_key.span()), lower(t.at("sk"))) << "tcId " << t.at("tcId");
  }
}

TEST(PqcSlhDsa, AcvpSigGen) {
  // Pure external interface with the group's context, and the internal interface; deterministic
  // and with the given additional randomness.
  const auto kats = read_kat("acvp/slhdsa-siggen.kat");
  ASSERT_EQ(kats.size(), 12u);
  for (const auto& t : kats) {
    const auto p = params_of(t.at("parameterSet"));
    const auto sk = unhex(t.at("sk"));
    const auto msg = unhex(t.at("message"));
    const bool deterministic = t.at("deterministic") == "true";
    // Stays empty in the deterministic case; the internal interface below receives it as it is.
    const auto rnd = deterministic ? std::vector<std::uint8_t>{} : unhex(t.at("additionalRandomness"));
    // Holds an empty success until one of the two branches assigns the real result.
    Result<std::vector<std::uint8_t>> sig = std::vector<std::uint8_t>{};
    // The second half of the secret key is PK.seed ‖ PK.root, which is the public key, so no
    // separate field is needed.
    const auto pk = std::span(sk).subspan(sk.size() / 2);
    if (t.at("interface") == "external") {
      const auto ctx = unhex(t.at("context"));
      // Captures rnd by reference, which is enough because the source is used only within this
      // iteration.
      auto fixed = [&](std::span<std::uint8_t> out) -> Status {
        EXPECT_EQ(out.size(), rnd.size());
        std::copy(rnd.begin(), rnd.end(), out.begin());
        return ok();
      };
      sig = slhdsa_sign(p, sk, msg, ctx, deterministic ? SigningMode::Deterministic : SigningMode::Hedged, fixed);
      ASSERT_TRUE(sig) << sig.error().display();
      EXPECT_TRUE(slhdsa_verify(p, pk, msg, *sig, ctx)) << "tcId " << t.at("tcId");
    } else {
      sig = slhdsa_sign_internal(p, sk, msg, rnd);
      ASSERT_TRUE(sig) << sig.error().display();
      EXPECT_TRUE(slhdsa_verify_internal(p, pk, msg, *sig)) << "tcId " << t.at("tcId");
    }
    EXPECT_EQ(sha3_hex(*sig), t.at("signature_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcSlhDsa, AcvpSigVerInternal) {
  const auto kats = read_kat("acvp/slhdsa-sigver.kat");
  ASSERT_EQ(kats.size(), 7u);
  for (const auto& t : kats) {
    const auto st = slhdsa_verify_internal(params_of(t.at("parameterSet")), unhex(t.at("pk")),
                                           unhex(t.at("message")), unhex(t.at("signature")));
    if (t.at("testPassed") == "true") {
      // The streamed error text is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << "tcId " << t.at("tcId") << ": " << st.error().display();
    } else {
      // Wrong-size signatures are argument errors; the others fail verification.
      EXPECT_FALSE(st) << "tcId " << t.at("tcId") << " " << t.at("reason");
    }
  }
}

TEST(PqcSlhDsa, RoundTripAndManipulation) {
  const auto p = SlhDsaParams::Shake128f;
  auto kp = slhdsa_keygen(p, bytes(16, 1), bytes(16, 2), bytes(16, 3));
  ASSERT_TRUE(kp);
  const auto msg = bytes(33, 9);
  auto det = slhdsa_sign(p, kp->secret_key, msg, {}, SigningMode::Deterministic);
  auto det2 = slhdsa_sign(p, kp->secret_key, msg, {}, SigningMode::Deterministic);
  auto hedged = slhdsa_sign(p, kp->secret_key, msg);
  ASSERT_TRUE(det && det2 && hedged);
  EXPECT_EQ(*det, *det2);
  // With the default arguments fresh randomness enters the signature, so it differs from the
  // deterministic one although both verify.
  EXPECT_NE(*det, *hedged);
  EXPECT_TRUE(slhdsa_verify(p, kp->public_key, msg, *det));
  EXPECT_TRUE(slhdsa_verify(p, kp->public_key, msg, *hedged));
  const auto ctx = bytes(5, 0);
  // The signature was made with an empty context, and the context is bound into what is signed.
  EXPECT_FALSE(slhdsa_verify(p, kp->public_key, msg, *det, ctx));
  auto other = msg;
  other.back() ^= 0x80;
  EXPECT_FALSE(slhdsa_verify(p, kp->public_key, other, *det));
  // R, a FORS secret, a FORS path node, a WOTS chain value, the last XMSS path node.
  for (std::size_t pos : {std::size_t{3}, std::size_t{16}, std::size_t{40}, std::size_t{16 + 33 * 7 * 16 + 5},
                          det->size() - 1}) {
    // For SHAKE-128f the signature starts with 16 octets of R, then 33 FORS parts of 7 * 16 = 112
    // octets each. Offset 16 is thus the first secret, 40 lies in the first path node, and 16 +
    // 3696 + 5 = 3717 falls in the first WOTS chain value.
    auto bad = *det;
    bad[pos] ^= 0x01;
    const auto st = slhdsa_verify(p, kp->public_key, msg, bad);
    ASSERT_FALSE(st) << pos;
    EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature);
  }
}

TEST(PqcSlhDsa, BadInputsAreErrors) {
  const auto p = SlhDsaParams::Shake128f;
  auto kp = slhdsa_keygen(p, bytes(16, 1), bytes(16, 2), bytes(16, 3));
  ASSERT_TRUE(kp);
  const auto msg = bytes(3, 0);
  auto detail = [](const Status& s) { return s ? std::string("ok") : s.error().openpgp()->detail(); };
  // Reduces results of different types to a Status, so that detail can read the error text from
  // each of them.
  auto status_of = [](auto r) -> Status {
    if (r) {
      return ok();
    }
    return std::unexpected(r.error());
  };
  EXPECT_EQ(detail(status_of(slhdsa_keygen(SlhDsaParams::Shake256s, bytes(16, 1), bytes(32, 2), bytes(32, 3)))),
            "SLH-DSA-SHAKE-256s SK.seed must be 32 octets, got 16");
  EXPECT_EQ(detail(status_of(slhdsa_sign(SlhDsaParams::Shake128s, std::span(kp->secret_key.span()).first(63), msg))),
            "SLH-DSA-SHAKE-128s secret key must be 64 octets, got 63");
  // The context length is encoded in one octet, hence the limit of 255.
  EXPECT_EQ(detail(status_of(slhdsa_sign(p, kp->secret_key, msg, bytes(300, 0)))),
            "context string must be at most 255 octets, got 300");
  EXPECT_EQ(detail(status_of(slhdsa_sign_internal(p, kp->secret_key, msg, bytes(15, 0)))),
            "SLH-DSA-SHAKE-128f signing randomness must be 16 octets, got 15");
  const std::vector<std::uint8_t> sig(17088);
  // Key and signature both have the wrong size for this set; the expected text shows that the key
  // is checked first.
  EXPECT_EQ(detail(slhdsa_verify(SlhDsaParams::Shake256s, kp->public_key, msg, sig)),
            "SLH-DSA-SHAKE-256s public key must be 64 octets, got 32");
  // 7856 octets is the signature size of SHAKE-128s, so this is what a mix-up of the two sets
  // would look like.
  EXPECT_EQ(detail(slhdsa_verify(p, kp->public_key, msg, std::span(sig).first(7856))),
            "SLH-DSA-SHAKE-128f signature must be 17088 octets, got 7856");
  // An all-zero signature of the right size is a failed verification.
  const Status zero = slhdsa_verify(p, kp->public_key, msg, sig);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::BadSignature);
}
