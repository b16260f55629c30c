/*
 * Checks the RSA, DSA, NIST-curve and CFRG-curve primitives against recorded vectors and against
 * themselves. Most tests load records from a vector file, rebuild the key from hex fields and
 * compare deterministic results as hex strings. Results that depend on a random value are passed
 * to the inverse operation instead: a fresh signature is verified, a fresh ciphertext decrypted.
 * Negative cases then change one input and look at the error kind or the exact display text, so
 * rewording an error message breaks tests here. The last tests run the RFC 9580 samples through
 * several primitives in a row.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/dsa.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/backend/kdf.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::unhex;

// Copies the secret's octets into a plain vector, so that two secrets can be compared with
// EXPECT_EQ.
Bytes vec(const types::SecretBytes& b) { return Bytes(b.span().begin(), b.span().end()); }
// The record holds the hash as its OpenPGP algorithm number, which must fit in one octet because
// the cast keeps only the low eight bits.
types::HashAlgorithm hash_of(const testing::Record& r) {
  return types::HashAlgorithm::from_octet(static_cast<std::uint8_t>(r.num("hash")));
}
// Every name other than "p256" and "p384" ends up as P-521, so vectors for a further curve need a
// branch here first.
types::Curve curve_of(const std::string& name) {
  return types::Curve(name == "p256" ? types::Curve::Kind::NistP256 : name == "p384" ? types::Curve::Kind::NistP384 : types::Curve::Kind::NistP521);
}
// Demands the ManipulatedMessage kind and not just a failure, so a verify that stops early on a
// malformed key or an overlong input does not pass as a detected forgery. The ASSERT guards the
// call to error(), and when it fails it leaves only this helper: the calling test runs on.
void expect_bad_signature(const Status& st) {
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::ManipulatedMessage)) << st.error().display();
}

// --- RSA ------------------------------------------------------------------------------------------

struct RsaFixture {
  backend::rsa::PublicKey pub;
  // view() hands these over by position, so the order there must follow the fields of SecretView.
  // All four have the same type, and a swap of p and q would still compile.
  Bytes d, p, q, u;
  backend::rsa::SecretView view() const { return {d, p, q, u}; }
  explicit RsaFixture(const testing::Record& r)
      : pub{r.bytes("n"), r.bytes("e")}, d(r.bytes("d")), p(r.bytes("p")), q(r.bytes("q")), u(r.bytes("u")) {}
};

TEST(CryptoRsa, SignaturesMatchOracleExactly) {
  // PKCS#1 v1.5 is deterministic: our signatures equal `cryptography`'s.
  for (const auto& r : testing::load_vectors("pk.txt", "rsa-sig")) {
    RsaFixture k(r);
    const Bytes digest = r.bytes("digest");
    // The result can be compared octet for octet because this padding has no random part. The
    // recorded signature is verified separately below, so signing and verifying are each held to
    // the vector and not only to one another.
    auto sig = backend::rsa::sign(k.pub, k.view(), hash_of(r), digest);
    ASSERT_TRUE(sig.has_value()) << sig.error().display();
    EXPECT_EQ(hex(*sig), r.str("sig")) << hash_of(r).display();
    EXPECT_TRUE(backend::rsa::verify(k.pub, hash_of(r), digest, r.bytes("sig")).has_value());
    // Leading zeros of s (as an MPI would drop them) and extra zeros are accepted.
    EXPECT_TRUE(backend::rsa::verify(k.pub, hash_of(r), digest, types::strip_leading_zeros(*sig)).has_value());
    // Two zero octets in front leave the number unchanged but make the signature longer than the
    // modulus.
    Bytes longer{0, 0};
    longer.insert(longer.end(), sig->begin(), sig->end());
    EXPECT_TRUE(backend::rsa::verify(k.pub, hash_of(r), digest, longer).has_value());
    Bytes bad = digest;
    // One flipped bit keeps the digest length, so the refusal has to come from the comparison and
    // not from a length check.
    bad[0] ^= 1;
    expect_bad_signature(backend::rsa::verify(k.pub, hash_of(r), bad, *sig));
    // The DigestInfo names the hash: the same digest under another hash does not verify.
    const auto other = hash_of(r) == types::HashAlgorithm::SHA256 ? types::HashAlgorithm::SHA3_256 : types::HashAlgorithm::SHA256;
    // Only failure is asserted, not its kind, as the reason can differ. A SHA-256 record is
    // retried as SHA3-256, which sign refuses as not representable; the others are retried as
    // SHA-256, whose digest length may not match theirs.
    EXPECT_FALSE(backend::rsa::verify(k.pub, other, digest, *sig).has_value());
  }
}

TEST(CryptoRsa, NotRepresentableHashes) {
  const auto recs = testing::load_vectors("pk.txt", "rsa-sig");
  RsaFixture k(recs.front());
  // Key and digest are usable throughout, which leaves the hash algorithm as the only ground for
  // refusal.
  for (int octet : {12, 14, 100, 4}) {
    const auto h = types::HashAlgorithm::from_octet(static_cast<std::uint8_t>(octet));
    auto sig = backend::rsa::sign(k.pub, k.view(), h, Bytes(32));
    ASSERT_FALSE(sig.has_value());
    EXPECT_TRUE(sig.error().is(ErrorKind::InvalidArgument));
    EXPECT_EQ(sig.error().display(), "Invalid argument: Algorithm " + h.display() + " not representable");
  }
  // The loop builds its expected text from display(), so it would follow a change of that name.
  // This line pins the literal name.
  EXPECT_EQ(backend::rsa::sign(k.pub, k.view(), types::HashAlgorithm::SHA3_256, Bytes(32)).error().display(),
                     "Invalid argument: Algorithm SHA3-256 not representable");
}

TEST(CryptoRsa, Encryption) {
  for (const auto& r : testing::load_vectors("pk.txt", "rsa-enc")) {
    RsaFixture k(r);
    auto pt = backend::rsa::decrypt(k.pub, k.view(), r.bytes("ct"));
    ASSERT_TRUE(pt.has_value()) << pt.error().display();
    EXPECT_EQ(hex(pt->span()), r.str("pt"));
    // Our encryption (randomised) decrypts to the same plaintext; a stripped ciphertext is padded.
    auto ct = backend::rsa::encrypt(k.pub, r.bytes("pt"));
    ASSERT_TRUE(ct.has_value());
    // The ciphertext has the full length of a 2048-bit modulus even when its number is smaller.
    EXPECT_EQ(ct->size(), 256U);
    // A random ciphertext starts with a zero octet only about once in 128 to 256 runs, so in most
    // runs nothing is stripped and the full 256 octets are passed.
    auto back = backend::rsa::decrypt(k.pub, k.view(), types::strip_leading_zeros(*ct));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hex(back->span()), r.str("pt"));
  }
  RsaFixture k(testing::load_vectors("pk.txt", "rsa-enc").front());
  // PKCS#1 v1.5 encryption needs 11 octets of its own: 0x00, 0x02, at least eight padding octets
  // and a closing 0x00. With a 256-octet modulus that leaves 256 - 11 = 245 for the plaintext, so
  // 245 is the largest accepted size and 246 the first refused.
  EXPECT_TRUE(backend::rsa::encrypt(k.pub, Bytes(245)).has_value());
  auto big = backend::rsa::encrypt(k.pub, Bytes(246));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "Invalid argument: Plaintext data too large");
  // This length is right, so the refusal rests on the content. One octet more is an
  // InvalidOperation: short ciphertexts are padded, long ones are not cut.
  EXPECT_FALSE(backend::rsa::decrypt(k.pub, k.view(), Bytes(256, 0x11)).has_value());
  auto longct = backend::rsa::decrypt(k.pub, k.view(), Bytes(257, 0x11));
  ASSERT_FALSE(longct.has_value());
  EXPECT_TRUE(longct.error().is(ErrorKind::InvalidOperation));
}

TEST(CryptoRsa, GeneratedKeyWorks) {
  auto kp = backend::rsa::generate(2048);
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(backend::rsa::modulus_bits(kp->pub), 2048U);
  // The public exponent is 65537, held in three octets without leading zeros.
  EXPECT_EQ(hex(kp->pub.e), "010001");
  // p < q (OpenPGP's order, which u = p⁻¹ mod q refers to).
  ASSERT_EQ(kp->secret.p.size(), kp->secret.q.size());
  // Hex strings compare character by character, which agrees with the numeric order only when both
  // have the same length. That is why the sizes are asserted equal first.
  EXPECT_LT(hex(kp->secret.p.span()), hex(kp->secret.q.span()));
  const Bytes digest = *hash::digest(types::HashAlgorithm::SHA256, testing::bytes_of("hello"));
  auto sig = backend::rsa::sign(kp->pub, kp->secret.view(), types::HashAlgorithm::SHA256, digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(backend::rsa::verify(kp->pub, types::HashAlgorithm::SHA256, digest, *sig).has_value());
  auto ct = backend::rsa::encrypt(kp->pub, Bytes{9, 1, 2, 3});
  EXPECT_EQ(vec(*backend::rsa::decrypt(kp->pub, kp->secret.view(), *ct)), (Bytes{9, 1, 2, 3}));
  // The generator has a lower limit on the key size, and 512 bits is below it.
  EXPECT_FALSE(backend::rsa::generate(512).has_value());
}

// --- DSA ------------------------------------------------------------------------------------------

TEST(CryptoDsa, VerifiesOracleSignaturesAndRoundTrips) {
  for (const auto& r : testing::load_vectors("pk.txt", "dsa-sig")) {
    const backend::dsa::PublicKey pub{r.bytes("p"), r.bytes("q"), r.bytes("g"), r.bytes("y")};
    const Bytes digest = r.bytes("digest");
    EXPECT_TRUE(backend::dsa::verify(pub, digest, r.bytes("r"), r.bytes("s")).has_value());
    Bytes bad = digest;
    bad[3] ^= 4;
    expect_bad_signature(backend::dsa::verify(pub, bad, r.bytes("r"), r.bytes("s")));
    // Swapped values still have acceptable lengths, so they must reach the signature equation and
    // fail there as a bad signature.
    expect_bad_signature(backend::dsa::verify(pub, digest, r.bytes("s"), r.bytes("r")));
    // Our r and s depend on a per-signature nonce and need not equal the recorded ones, so the
    // signature is judged by verifying it.
    auto sig = backend::dsa::sign(pub, r.bytes("x"), digest);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(backend::dsa::verify(pub, digest, sig->r, sig->s).has_value());
    // A digest longer than q is cut to q's size (FIPS 186-4).
    if (digest.size() == 32) {
      // The digest must already fill the 32 octets of q for this to hold. Extended to 64 octets,
      // its first 32 are unchanged and the old signature still fits. A 20-octet digest would get
      // 12 octets of 0x5A inside the part that counts, hence the condition.
      Bytes longer = digest;
      longer.insert(longer.end(), 32, 0x5A);
      EXPECT_TRUE(backend::dsa::verify(pub, longer, sig->r, sig->s).has_value());
    }
    // The octets are 0x01 and not zero, so the value cannot be shortened to 32 by dropping leading
    // zeros. The text "33 > 32" also requires that every record in this set has a 256-bit q.
    auto too_long = backend::dsa::verify(pub, digest, Bytes(33, 1), sig->s);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().display(), "Invalid operation: Input value is longer than expected: 33 > 32");
  }
}

TEST(CryptoDsa, Generation) {
  auto kp = backend::dsa::generate(1024);
  ASSERT_TRUE(kp.has_value());
  // A 1024-bit p goes with a 160-bit q, which gives 128 and 20 octets. The digest below is 20
  // octets long, so nothing of it is cut.
  EXPECT_EQ(kp->pub.p.size(), 128U);
  EXPECT_EQ(kp->pub.q.size(), 20U);
  const Bytes digest(20, 0x42);
  auto sig = backend::dsa::sign(kp->pub, kp->x.span(), digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(backend::dsa::verify(kp->pub, digest, sig->r, sig->s).has_value());
  // Sizes between the supported ones are refused, not rounded.
  auto bad = backend::dsa::generate(1536);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Invalid argument: Key size 1536 is not supported");
}

// --- NIST curves ----------------------------------------------------------------------------------

TEST(CryptoEcdsa, VerifiesOracleSignaturesAndRoundTrips) {
  for (const auto& r : testing::load_vectors("pk.txt", "ecdsa")) {
    const types::Curve c = curve_of(r.str("curve"));
    const Bytes point = r.bytes("point"), digest = r.bytes("digest");
    EXPECT_TRUE(backend::ec::verify(c, point, digest, r.bytes("r"), r.bytes("s")).has_value()) << r.str("curve");
    Bytes bad = digest;
    // The first octet survives any cut to the field size, so this change always reaches the
    // verifier.
    bad[0] ^= 0x80;
    expect_bad_signature(backend::ec::verify(c, point, bad, r.bytes("r"), r.bytes("s")));
    auto sig = backend::ec::sign(c, r.bytes("scalar"), digest);
    ASSERT_TRUE(sig.has_value()) << sig.error().display();
    // r comes back padded to the width of the field: 32, 48 or 66 octets.
    EXPECT_EQ(sig->r.size(), *backend::ec::field_size(c));
    // Stripping matters most for P-521. Its 521 bits leave a single bit in the first of 66 octets,
    // so that octet is zero in about half of the signatures; on the other curves this happens
    // about once in 256.
    EXPECT_TRUE(backend::ec::verify(c, point, digest, types::strip_leading_zeros(sig->r), sig->s).has_value());
    const std::size_t fs = *backend::ec::field_size(c);
    // One octet over the field size, with a nonzero first octet, is refused before any curve
    // arithmetic can give a verdict: 33 > 32, 49 > 48 or 67 > 66.
    auto too_long = backend::ec::verify(c, point, digest, Bytes(fs + 1, 1), sig->s);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().display(), "Invalid operation: Input value is longer than expected: " +
                                              std::to_string(fs + 1) + " > " + std::to_string(fs));
  }
}

TEST(CryptoEcdsa, DigestIsCutToTheFieldSize) {
  auto kp = backend::ec::generate(types::Curve(types::Curve::Kind::NistP256));
  ASSERT_TRUE(kp.has_value());
  Bytes digest = random_vector(64);
  auto sig = backend::ec::sign(types::Curve(types::Curve::Kind::NistP256), kp->scalar.span(), digest);
  ASSERT_TRUE(sig.has_value());
  // Only the first 32 octets count.
  Bytes first(digest.begin(), digest.begin() + 32);
  // The signature was made over all 64 octets, so success with the 32-octet prefix shows that sign
  // does the cutting.
  EXPECT_TRUE(backend::ec::verify(types::Curve(types::Curve::Kind::NistP256), kp->point, first, sig->r, sig->s).has_value());
  // Octet 40 lies behind the 32 that count. The old signature must still fit, which shows that
  // verify cuts a long digest in the same way.
  digest[40] ^= 1;
  EXPECT_TRUE(backend::ec::verify(types::Curve(types::Curve::Kind::NistP256), kp->point, digest, sig->r, sig->s).has_value());
}

TEST(CryptoEcdh, MatchesOracleAndAgrees) {
  for (const auto& r : testing::load_vectors("pk.txt", "ecdh")) {
    const types::Curve c = curve_of(r.str("curve"));
    auto z = backend::ec::ecdh(c, r.bytes("scalar"), r.bytes("peer"));
    ASSERT_TRUE(z.has_value()) << z.error().display();
    // The shared secret is compared at full width, so leading zeros have to be kept.
    EXPECT_EQ(hex(z->span()), r.str("shared"));
  }
  for (auto k : {types::Curve::Kind::NistP256, types::Curve::Kind::NistP384, types::Curve::Kind::NistP521}) {
    const types::Curve c(k);
    auto a = backend::ec::generate(c);
    auto b = backend::ec::generate(c);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // An uncompressed point is the octet 0x04 followed by X and Y, each as wide as the field: 65,
    // 97 and 133 octets for the three curves.
    EXPECT_EQ(a->point.size(), 1 + 2 * *backend::ec::field_size(c));
    // Each side combines its own scalar with the other's point, and both must reach the same
    // secret.
    EXPECT_EQ(vec(*backend::ec::ecdh(c, a->scalar.span(), b->point)),
              vec(*backend::ec::ecdh(c, b->scalar.span(), a->point)));
  }
}

TEST(CryptoEc, PointEncodingErrors) {
  const types::Curve p256(types::Curve::Kind::NistP256);
  auto kp = backend::ec::generate(p256);
  ASSERT_TRUE(kp.has_value());
  struct Case {
    Bytes point;
    const char* text;
  };
  Bytes prefixed = kp->point;
  prefixed[0] = 0x40;
  // The prefix 0x04 stays in place and only the last octet goes, so the length is the one thing
  // wrong. The empty point is reported for its missing prefix, which shows that the prefix is
  // looked at before the length.
  Bytes shorter(kp->point.begin(), kp->point.end() - 1);
  for (const Case& cs : {Case{prefixed, "Malformed MPI: Bad prefix: Some(0x40) (expected Some(0x04))"},
                         Case{Bytes{}, "Malformed MPI: Bad prefix: None (expected Some(0x04))"},
                         Case{shorter, "Malformed MPI: Invalid length of MPI: 64 (expected 65)"}}) {
    auto st = backend::ec::check_point(p256, cs.point);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), cs.text);
    auto z = backend::ec::ecdh(p256, kp->scalar.span(), cs.point);
    ASSERT_FALSE(z.has_value());
    EXPECT_TRUE(z.error().is(ErrorKind::MalformedMPI));
    // Here only failure is asserted. Digest, r and s are fillers of the right length for P-256.
    EXPECT_FALSE(backend::ec::verify(p256, cs.point, Bytes(32), Bytes(32, 1), Bytes(32, 1)).has_value());
  }
  // Well-formed encoding of a point not on the curve.
  Bytes off = kp->point;
  // Octet 64 is the last octet of Y in the 65-octet encoding. For a given X only Y and p - Y are
  // on the curve, so flipping the lowest bit of Y leaves it, except with negligible probability.
  off[64] ^= 1;
  auto z = backend::ec::ecdh(p256, kp->scalar.span(), off);
  ASSERT_FALSE(z.has_value());
  EXPECT_TRUE(z.error().is(ErrorKind::MalformedMPI));
  // Curves that are not NIST curves.
  for (auto k : {types::Curve::Kind::Ed25519, types::Curve::Kind::Cv25519, types::Curve::Kind::BrainpoolP256}) {
    // Being a Weierstrass curve is not enough: Brainpool P-256 is refused with the same kind as
    // the two 25519 curves.
    auto g = backend::ec::generate(types::Curve(k));
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().is(ErrorKind::UnsupportedEllipticCurve));
  }
}

// --- CFRG curves --------------------------------------------------------------------------------

TEST(CryptoCfrg, KeyAgreementMatchesOracle) {
  for (const char* name : {"x25519", "x448"}) {
    const auto a = std::string(name) == "x25519" ? cfrg::Algorithm::X25519 : cfrg::Algorithm::X448;
    for (const auto& r : testing::load_vectors("pk.txt", name)) {
      EXPECT_EQ(hex(*cfrg::public_from_secret(a, r.bytes("secret"))), r.str("pub"));
      auto z = cfrg::derive(a, r.bytes("secret"), r.bytes("peer"));
      ASSERT_TRUE(z.has_value()) << z.error().display();
      EXPECT_EQ(hex(z->span()), r.str("shared"));
      // The optional last argument is the caller's own public key. Supplying it must not change
      // the secret.
      EXPECT_EQ(hex(cfrg::derive(a, r.bytes("secret"), r.bytes("peer"), r.bytes("pub"))->span()), r.str("shared"));
    }
    auto k1 = cfrg::generate(a);
    auto k2 = cfrg::generate(a);
    ASSERT_TRUE(k1.has_value() && k2.has_value());
    EXPECT_EQ(vec(*cfrg::derive(a, k1->secret.span(), k2->pub)), vec(*cfrg::derive(a, k2->secret.span(), k1->pub)));
    // A low-order peer (here the all-zero u-coordinate) is refused, as are wrong sizes.
    EXPECT_FALSE(cfrg::derive(a, k1->secret.span(), Bytes(cfrg::public_size(a), 0)).has_value());
    // A wrong size is reported as InvalidArgument. For the all-zero peer above only the failure
    // itself is asserted.
    auto bad = cfrg::derive(a, k1->secret.span(), Bytes(cfrg::public_size(a) + 1, 9));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is(ErrorKind::InvalidArgument));
  }
}

TEST(CryptoCfrg, SignaturesMatchOracle) {
  for (const char* name : {"ed25519", "ed448"}) {
    const auto a = std::string(name) == "ed25519" ? cfrg::Algorithm::Ed25519 : cfrg::Algorithm::Ed448;
    for (const auto& r : testing::load_vectors("pk.txt", name)) {
      const Bytes msg = r.bytes("msg");
      EXPECT_EQ(hex(*cfrg::public_from_secret(a, r.bytes("secret"))), r.str("pub"));
      auto sig = cfrg::sign(a, r.bytes("secret"), msg);
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(hex(*sig), r.str("sig"));  // deterministic
      // Passing the public key along must give the same signature as leaving it out.
      EXPECT_EQ(hex(*cfrg::sign(a, r.bytes("secret"), msg, r.bytes("pub"))), r.str("sig"));
      auto prepared = cfrg::PreparedSigner::import(a, r.bytes("secret"));
      ASSERT_TRUE(prepared.has_value());
      // Signing twice shows that the first signature leaves the prepared key unchanged and ready
      // for reuse.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(hex(*prepared->sign(msg)), r.str("sig"));
      }
      EXPECT_TRUE(cfrg::verify(a, r.bytes("pub"), msg, *sig).has_value());
      Bytes bad = *sig;
      // Octet 5 lies in the first half of the signature, the encoded point R, for both curves.
      bad[5] ^= 1;
      expect_bad_signature(cfrg::verify(a, r.bytes("pub"), msg, bad));
      // A signature of the wrong length counts as a bad signature, whereas derive reports a
      // wrongly sized key as InvalidArgument.
      expect_bad_signature(cfrg::verify(a, r.bytes("pub"), msg, Bytes(sig->begin(), sig->end() - 1)));
      Bytes other = msg;
      // An added zero octet changes the message even when the recorded one is empty, where there
      // would be no bit to flip.
      other.push_back(0);
      expect_bad_signature(cfrg::verify(a, r.bytes("pub"), other, *sig));
    }
    auto kp = cfrg::generate(a);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(kp->pub.size(), cfrg::public_size(a));
    auto sig = cfrg::sign(a, kp->secret.span(), Bytes{1, 2, 3});
    EXPECT_EQ(sig->size(), cfrg::signature_size(a));
    EXPECT_TRUE(cfrg::verify(a, kp->pub, Bytes{1, 2, 3}, *sig).has_value());
  }
  // Signing and key agreement must not accept each other's algorithms. The 32 and 56 octets are
  // the correct secret sizes for X25519 and X448, so only the algorithm can be the reason for
  // refusal; the 31 octets for Ed25519 are the one case of a wrong length.
  EXPECT_FALSE(cfrg::sign(cfrg::Algorithm::X25519, Bytes(32), Bytes{}).has_value());
  EXPECT_FALSE(cfrg::PreparedSigner::import(cfrg::Algorithm::X448, Bytes(56)).has_value());
  EXPECT_FALSE(cfrg::PreparedSigner::import(cfrg::Algorithm::Ed25519, Bytes(31)).has_value());
  EXPECT_FALSE(cfrg::derive(cfrg::Algorithm::Ed25519, Bytes(32), Bytes(32)).has_value());
}

TEST(CryptoCfrg, ManyPublicKeysInTurn) {
  // Imported public keys are kept for reuse: more keys than are kept, each used several times and
  // against the others, must all give the right answers.
  std::vector<cfrg::KeyPair> keys;
  std::vector<Bytes> sigs;
  const Bytes msg{7, 7, 7};
  for (int i = 0; i < 20; ++i) {
    keys.push_back(*cfrg::generate(cfrg::Algorithm::Ed25519));
    sigs.push_back(*cfrg::sign(cfrg::Algorithm::Ed25519, keys.back().secret.span(), msg));
  }
  // The second round returns to the first keys after all the others have been used, so a key that
  // was dropped in between has to be imported again correctly.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(cfrg::verify(cfrg::Algorithm::Ed25519, keys[i].pub, msg, sigs[i]).has_value());
      // Key i is tried with the signature of its neighbour, and the modulo pairs key 19 with
      // signature 0. The message is the same for all, so a lookup that returned the neighbour's
      // key would accept this signature and be noticed.
      expect_bad_signature(cfrg::verify(cfrg::Algorithm::Ed25519, keys[i].pub, msg, sigs[(i + 1) % keys.size()]));
    }
  }
}

TEST(CryptoCfrg, LegacyEncodings) {
  const Bytes pub(32, 0xAB);
  const Bytes mpi = cfrg::encode_legacy_point(pub);
  EXPECT_EQ(mpi.size(), 33U);
  EXPECT_EQ(mpi[0], 0x40);
  EXPECT_EQ(*cfrg::decode_legacy_point(mpi), pub);
  // These 32 octets begin with the expected 0x40, so only the size can be at fault.
  auto e = cfrg::decode_legacy_point(Bytes(32, 0x40));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "Malformed MPI: Bad size of Curve25519 key: 32 expected: 33");
  Bytes wrong = mpi;
  // Now the size is right and only the prefix is wrong, which selects the other message.
  wrong[0] = 0x04;
  e = cfrg::decode_legacy_point(wrong);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "Malformed MPI: Bad encoding of Curve25519 key");

  // The stored Cv25519 secret is the clamped scalar, big-endian.
  for (int i = 0; i < 8; ++i) {
    const Bytes native = random_vector(32);
    types::SecretBytes stored = cfrg::cv25519_secret_from_native(native);
    ASSERT_EQ(stored.size(), 32U);
    EXPECT_EQ(stored[31] & 0x07, 0);     // lowest three bits of the scalar
    EXPECT_EQ(stored[0] & 0xC0, 0x40);   // bit 255 clear, bit 254 set
    auto back = cfrg::cv25519_secret_to_native(stored.span());
    ASSERT_TRUE(back.has_value());
    // The way back yields the clamped scalar and not the original random octets: clamping has
    // overwritten the lowest three and the highest two bits, so the expected value must be clamped
    // as well.
    Bytes clamped = native;
    cfrg::clamp_x25519(clamped);
    EXPECT_EQ(vec(*back), clamped);
    // Same X25519 public key as the native scalar (X25519 clamps anyway).
    EXPECT_EQ(*cfrg::public_from_secret(cfrg::Algorithm::X25519, back->span()),
              *cfrg::public_from_secret(cfrg::Algorithm::X25519, native));
  }
  // An MPI that lost leading zero octets is padded back.
  EXPECT_EQ(vec(*cfrg::cv25519_secret_to_native(Bytes{0x01, 0x02})), [] {
    Bytes b(32);
    b[0] = 0x02;
    b[1] = 0x01;
    return b;
  }());
  // Missing octets are filled in, but 33 octets cannot be a 32-octet scalar.
  EXPECT_FALSE(cfrg::cv25519_secret_to_native(Bytes(33, 1)).has_value());
}

// --- RFC 9580 Appendix A ----------------------------------------------------------------------

TEST(CryptoRfc9580, V4Ed25519LegacyKeyAndSignature) {
  // A.1 / A.2: the legacy EdDSA key (0x40-prefixed point) and its signature over a SHA-256 digest.
  const Bytes d = unhex("1a8b1ff05ded48e18bf50166c664ab023ea70003d78d9e41f5758a91d850f8d2");
  const Bytes q = unhex("403f098994bdd916ed4053197934e4a87c80733a1280d62f8010992e43ee3b2406");
  auto pub = cfrg::decode_legacy_point(q);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*cfrg::public_from_secret(cfrg::Algorithm::Ed25519, d), *pub);
  // The signature is made over this digest: Ed25519 receives the 32 octets of the SHA-256 result
  // as its message, not the data that was hashed.
  const Bytes digest = unhex("f6220a3f757814f4c2176ffbb68b00249cd4ccdc059c4b34ad871f30b1740280");
  EXPECT_EQ(hex(*hash::digest(types::HashAlgorithm::SHA256, unhex("4f70656e504750040016080006050255f95f9504ff0000000c"))),
            hex(digest));
  Bytes sig = unhex("56f90cca98e2102637bd983fdb16c131dfd27ed82bf4dde5606e0d756aed3366");
  const Bytes s = unhex("d09c4fa11527f038e0f57f2201d82f2ea2c9033265fa6ceb489e854bae61b404");
  // Verification takes R and S as one string of 64 octets, so the two 32-octet halves are joined
  // in that order.
  sig.insert(sig.end(), s.begin(), s.end());
  EXPECT_TRUE(cfrg::verify(cfrg::Algorithm::Ed25519, *pub, digest, sig).has_value());
  EXPECT_EQ(*cfrg::sign(cfrg::Algorithm::Ed25519, d, digest), sig);
}

TEST(CryptoRfc9580, X25519KeyEncryption) {
  // A.8: X25519 exchange, HKDF-SHA256 KEK ("OpenPGP X25519"), AES-128 key unwrap.
  const auto r = testing::load_vectors("rfc9580.txt", "x25519-pkesk").front();
  const Bytes eph_pub = r.bytes("ephemeral_public"), rcp_pub = r.bytes("recipient_public");
  EXPECT_EQ(*cfrg::public_from_secret(cfrg::Algorithm::X25519, r.bytes("ephemeral_secret")), eph_pub);
  EXPECT_EQ(*cfrg::public_from_secret(cfrg::Algorithm::X25519, r.bytes("recipient_secret")), rcp_pub);
  auto z1 = cfrg::derive(cfrg::Algorithm::X25519, r.bytes("ephemeral_secret"), rcp_pub);
  auto z2 = cfrg::derive(cfrg::Algorithm::X25519, r.bytes("recipient_secret"), eph_pub);
  ASSERT_TRUE(z1.has_value() && z2.has_value());
  EXPECT_EQ(hex(z1->span()), r.str("shared_point"));
  EXPECT_EQ(hex(z2->span()), r.str("shared_point"));
  // The key material is ephemeral public key, recipient public key, shared secret, 96 octets in
  // all. The order is part of the scheme; any other order yields a different KEK.
  Bytes ikm = eph_pub;
  ikm.insert(ikm.end(), rcp_pub.begin(), rcp_pub.end());
  ikm.insert(ikm.end(), z2->span().begin(), z2->span().end());
  // No salt is given, and 16 octets are drawn because the KEK is an AES-128 key.
  auto kek = backend::hkdf(types::HashAlgorithm::SHA256, ikm, {}, testing::bytes_of("OpenPGP X25519"), 16);
  ASSERT_TRUE(kek.has_value());
  EXPECT_EQ(hex(kek->span()), r.str("kek_hkdf_output"));
  // AES key wrap carries an integrity check, so success already implies the right KEK; the
  // comparison then confirms the session key.
  auto sk = backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, kek->span(), r.bytes("wrapped"));
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(hex(sk->span()), r.str("session_key"));
}

TEST(CryptoRfc9580, LockedKeySecretsMatchTheirPublicKeys) {
  // A.5: the AEAD-decrypted secrets belong to the Ed25519 primary and the X25519 subkey.
  for (const auto& r : testing::load_vectors("rfc9580.txt", "locked-key")) {
    auto a = Aead::create(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::OCB, r.bytes("aead_key"));
    const Bytes ct = r.bytes("ct");
    // The last 16 octets of the ciphertext are the tag, so the plaintext buffer is that much
    // shorter.
    Bytes secret(ct.size() - 16);
    ASSERT_TRUE(a->decrypt(r.bytes("nonce"), r.bytes("ad"), ct, secret).has_value());
    // 27 is the OpenPGP algorithm number of Ed25519. Every other record is treated as X25519.
    const auto algo = r.num("algo") == 27 ? cfrg::Algorithm::Ed25519 : cfrg::Algorithm::X25519;
    EXPECT_EQ(hex(*cfrg::public_from_secret(algo, secret)), r.str("pub")) << r.str("role");
  }
}

}  // namespace
}  // namespace pypelvane::crypto
