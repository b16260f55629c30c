// The primitives against the OpenPGP post-quantum sample keys, messages and signatures: seeds
// expand to the stored public keys, the PKESK ciphertexts decapsulate to the published key shares,
// and the detached signatures verify over their digests with the empty context OpenPGP uses.
#include <gtest/gtest.h>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::read_kat;
using pqc_test::unhex;

namespace {

// Each of these lookups maps a name it does not recognise to its last parameter set without
// reporting it.
MlKemParams mlkem(const std::string& s) { return s == "ML-KEM-768" ? MlKemParams::MlKem768 : MlKemParams::MlKem1024; }
MlDsaParams mldsa(const std::string& s) { return s == "ML-DSA-65" ? MlDsaParams::MlDsa65 : MlDsaParams::MlDsa87; }
SlhDsaParams slhdsa(const std::string& s) {
  if (s == "SLH-DSA-SHAKE-128s") {
    return SlhDsaParams::Shake128s;
  }
  return s == "SLH-DSA-SHAKE-128f" ? SlhDsaParams::Shake128f : SlhDsaParams::Shake256s;
}

}  // namespace

// Each record names its kind, which selects the primitive to run and the fields to read from it.
TEST(PqcOpenPgpSamples, KeysKeySharesAndSignatures) {
  const auto kats = read_kat("pqc/openpgp-samples.kat");
  // Pins the number of records, so a shortened or unreadable file cannot pass by running fewer
  // checks.
  ASSERT_EQ(kats.size(), 23u);
  for (const auto& t : kats) {
    const auto& kind = t.at("kind");
    // Many records share the assertions below; the trace tells which one failed.
    SCOPED_TRACE(kind + " " + t.at("source"));
    if (kind == "mlkem-keygen") {
      auto kp = mlkem_keygen(mlkem(t.at("params")), unhex(t.at("seed")));
      ASSERT_TRUE(kp);
      EXPECT_EQ(hex(kp->encapsulation_key), t.at("ek"));
    } else if (kind == "mlkem-decaps") {
      // Works from the stored seed, so the key expansion is exercised along with the
      // decapsulation.
      auto k = mlkem_decaps_seed(mlkem(t.at("params")), unhex(t.at("seed")), unhex(t.at("ciphertext")));
      ASSERT_TRUE(k);
      EXPECT_EQ(hex(*k), t.at("key_share"));
    } else if (kind == "mldsa-keygen") {
      auto kp = mldsa_keygen(mldsa(t.at("params")), unhex(t.at("seed")));
      ASSERT_TRUE(kp);
      EXPECT_EQ(hex(kp->public_key), t.at("pk"));
    } else if (kind == "mldsa-verify") {
      const auto p = mldsa(t.at("params"));
      auto digest = unhex(t.at("digest"));
      const auto sig = unhex(t.at("signature"));
      EXPECT_TRUE(mldsa_verify(p, unhex(t.at("pk")), digest, sig));
      // The same signature over a digest with one changed bit must fail, which shows that the
      // success above depends on the digest.
      digest[0] ^= 1;
      EXPECT_FALSE(mldsa_verify(p, unhex(t.at("pk")), digest, sig));
    } else if (kind == "slhdsa-keygen") {
      const auto p = slhdsa(t.at("params"));
      const auto sk = unhex(t.at("sk"));
      const std::size_t n = slhdsa_n(p);
      // The secret key is four parts of n octets: SK.seed, SK.prf, PK.seed and PK.root. The first
      // three are the inputs, at offsets 0, 16 and 32 when n is 16. The root is recomputed, and
      // comparing the whole key below checks it.
      auto kp = slhdsa_keygen(p, std::span(sk).first(n), std::span(sk).subspan(n, n), std::span(sk).subspan(2 * n, n));
      ASSERT_TRUE(kp);
      EXPECT_EQ(hex(kp->public_key), t.at("pk"));
      EXPECT_EQ(hex(kp->secret_key.span()), t.at("sk"));
    } else if (kind == "slhdsa-verify") {
      const auto p = slhdsa(t.at("params"));
      auto digest = unhex(t.at("digest"));
      const auto sig = unhex(t.at("signature"));
      EXPECT_TRUE(slhdsa_verify(p, unhex(t.at("pk")), digest, sig));
      digest[0] ^= 1;
      EXPECT_FALSE(slhdsa_verify(p, unhex(t.at("pk")), digest, sig));
    } else {
      // A misspelt or new kind fails here instead of being skipped.
      ADD_FAILURE() << "unknown kind";
    }
  }
}
