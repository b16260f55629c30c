// Key generation for every algorithm: well-formed packets that we read back, key pairs that sign
// what their public keys verify, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/keys_test_util.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/keys/generate.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/key.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane::keys {
namespace {

using K = types::PublicKeyAlgorithm;
using testing::expect_error;

using testing::status_of;

types::Curve curve(types::Curve::Kind k) { return types::Curve(k); }

// Writes `key` as a secret key packet and as a public key packet and reads both back.
void expect_reads_back(const packet::Key& key) {
  std::vector<std::uint8_t> body;
  // A failed ASSERT returns from this helper alone, so the calling test carries on and still tries
  // to sign with the same key.
  ASSERT_TRUE(packet::write_body(key, body));
  auto secret = packet::parse_key(types::Tag::SecretKey, body);
  ASSERT_TRUE(secret) << secret.error().report();
  EXPECT_EQ(*secret, key);
  packet::Key pub = key;
  // The secret is removed from a copy, so the second round trip writes only the public part. It is
  // read under a subkey tag although nothing marks the key as a subkey: the parsed key must
  // compare equal whichever public tag carried it.
  pub.secret.reset();
  body.clear();
  ASSERT_TRUE(packet::write_body(pub, body));
  auto reread = packet::parse_key(types::Tag::PublicSubkey, body);
  ASSERT_TRUE(reread) << reread.error().report();
  EXPECT_EQ(*reread, pub);
  // Only success is checked here, not the fingerprint's value.
  EXPECT_TRUE(packet::key_fingerprint(pub));
}

// One row per algorithm and curve, tried for each listed version. An algorithm listed with a
// single version is limited to it; Refusals holds the matching errors for several of these, such
// as v6 Cv25519 or v4 MLKEM1024+X448.
TEST(KeysGenerate, EveryAlgorithm) {
  struct Case {
    KeyParams params;
    std::vector<std::uint8_t> versions;
    // The sums follow the wire layout. For ECDSA on P-256: 1 octet of OID length, 8 of OID, 2 of
    // MPI bit count and 65 of uncompressed point (1 + 32 + 32). ECDH adds 4: a length octet and
    // the three KDF octets. Ed25519 legacy and Cv25519 points take 33, a prefix octet and 32 of
    // key. Native keys have no OID or MPI header, and composite ones are the two public keys end
    // to end, such as 32 + 1184. DSA stays at 0 because MPIs drop leading zeros, so its length can
    // vary.
    std::size_t public_size;  // octets of the public material as written, 0: not checked
  } cases[] = {
      {KeyParams::rsa(2048), {4, 6}, 0},
      {KeyParams::dsa(1024), {4}, 0},
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::NistP256)), {4, 6}, 1 + 8 + 2 + 65},
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::NistP384)), {4, 6}, 1 + 5 + 2 + 97},
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::NistP521)), {4, 6}, 1 + 5 + 2 + 133},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::NistP256)), {4, 6}, 1 + 8 + 2 + 65 + 4},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::NistP384)), {4, 6}, 1 + 5 + 2 + 97 + 4},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::NistP521)), {4, 6}, 1 + 5 + 2 + 133 + 4},
      {KeyParams::ecc(K::EdDSA, curve(types::Curve::Kind::Ed25519)), {4}, 1 + 9 + 2 + 33},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::Cv25519)), {4}, 1 + 10 + 2 + 33 + 4},
      {KeyParams::of(K::X25519), {4, 6}, 32},
      {KeyParams::of(K::X448), {4, 6}, 56},
      {KeyParams::of(K::Ed25519), {4, 6}, 32},
      {KeyParams::of(K::Ed448), {4, 6}, 57},
      {KeyParams::of(K::MLKEM768_X25519), {4, 6}, 32 + 1184},
      {KeyParams::of(K::MLKEM1024_X448), {6}, 56 + 1568},
      {KeyParams::of(K::MLDSA65_Ed25519), {6}, 32 + 1952},
      {KeyParams::of(K::MLDSA87_Ed448), {6}, 57 + 2592},
      {KeyParams::of(K::SLHDSA128s), {6}, 32},
      {KeyParams::of(K::SLHDSA128f), {6}, 32},
      {KeyParams::of(K::SLHDSA256s), {6}, 64},
  };
  const types::Timestamp created(1700000000);
  for (const auto& c : cases) {
    for (const std::uint8_t version : c.versions) {
      SCOPED_TRACE(c.params.algo.display() + (c.params.curve ? " " + c.params.curve->display() : "") + " v" +
                   std::to_string(version));
      // The ASSERT below ends the whole test, so one failed generation hides the rows after it.
      auto key = generate_key(c.params, version, created);
      ASSERT_TRUE(key) << key.error().report();
      EXPECT_EQ(key->version, version);
      EXPECT_EQ(key->creation_time, created);
      EXPECT_EQ(key->pk_algo, c.params.algo);
      if (c.public_size != 0) {
        EXPECT_EQ(key->mpis.serialized_len(), c.public_size);
      }
      expect_reads_back(*key);
      // The "s" parameter sets of SLH-DSA sign slowly; their key generation is what is checked.
      if (testing::signs(c.params.algo) && c.params.algo != K::SLHDSA128s && c.params.algo != K::SLHDSA256s) {
        auto pair = into_unlocked(*key, KeyRole::Primary);
        ASSERT_TRUE(pair);
        testing::expect_signs_and_verifies(*pair);
      }
    }
  }
}

TEST(KeysGenerate, RsaShape) {
  auto key = generate_key(KeyParams::rsa(3072), 4, types::Timestamp(1));
  ASSERT_TRUE(key);
  // 3072 / 8 = 384. An MPI carries no leading zero octets, so a modulus of 3064 bits or fewer
  // would show up here as 383 or less.
  EXPECT_EQ(key->mpis.field(0).size(), 384u);
  // 0x010001 is the public exponent 65537.
  EXPECT_EQ(testing::to_hex(key->mpis.field(1)), "010001");
  // The fields are d, p, q and u in OpenPGP order, so field(1) and field(2) below are the primes.
  const auto& s = std::get<packet::UnencryptedSecret>(*key->secret).values;
  ASSERT_EQ(s.size(), 4u);
  // p < q (the primes are the same length, so compare as big-endian strings).
  ASSERT_EQ(s.field(1).size(), s.field(2).size());
  // The comparison is strict, so equal primes fail as well.
  EXPECT_TRUE(std::lexicographical_compare(s.field(1).begin(), s.field(1).end(), s.field(2).begin(), s.field(2).end()));
  // u = p⁻¹ mod q is what the CRT signature uses: a wrong u gives a signature that does not verify.
  auto pair = into_unlocked(*key);
  ASSERT_TRUE(pair);
  testing::expect_signs_and_verifies(*pair);
}

TEST(KeysGenerate, Cv25519SecretIsClampedAndBigEndian) {
  // Keys are random, so one could meet the clamping checks by luck: three low bits clear, bit 255
  // clear and bit 254 set has a chance of 1 in 32. Over four keys that falls to about 1 in a
  // million.
  for (int i = 0; i < 4; ++i) {
    auto key = generate_key(KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::Cv25519)), 4, types::Timestamp(1));
    ASSERT_TRUE(key);
    const auto stored = std::get<packet::UnencryptedSecret>(*key->secret).values.field(0);
    ASSERT_EQ(stored.size(), 32u);  // bit 254 set: no leading zero octet was dropped
    // The packet stores the secret as a big-endian MPI while X25519 takes little-endian octets.
    // After the reversal le[0] is the least significant octet and le[31] the most significant,
    // which the bit checks and the derivation below rely on.
    std::vector<std::uint8_t> le(stored.rbegin(), stored.rend());
    // The low three bits are clear, so the scalar is a multiple of 8.
    EXPECT_EQ(le[0] & 7, 0);
    EXPECT_EQ(le[31] & 0x80, 0);
    EXPECT_EQ(le[31] & 0x40, 0x40);
    // The secret belongs to the public point.
    auto pub = crypto::cfrg::public_from_secret(crypto::cfrg::Algorithm::X25519, le);
    ASSERT_TRUE(pub);
    // field(0) is the curve OID and field(1) the prefixed 33-octet point, so the raw 32-octet
    // result has to be encoded before the two can be compared.
    EXPECT_EQ(crypto::cfrg::encode_legacy_point(*pub),
              std::vector<std::uint8_t>(key->mpis.field(1).begin(), key->mpis.field(1).end()));
    // KDF parameters: SHA256 and AES-128.
    EXPECT_EQ(testing::to_hex(key->mpis.field(2)), "010807");
  }
  auto p521 = generate_key(KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::NistP521)), 6, types::Timestamp(1));
  ASSERT_TRUE(p521);
  // P-521 takes the stronger pair: 0a is SHA512 and 09 is AES-256, after the same leading 01.
  EXPECT_EQ(testing::to_hex(p521->mpis.field(2)), "010a09");
}

// The rows cover curves that do not fit the algorithm or cannot be generated, a missing curve, key
// sizes, and algorithms not allowed in a version. Some pin which check wins: ElGamal is refused
// for its version in v6 but as an unsupported algorithm in v4, and 2048-bit DSA in v6 fails on the
// version.
TEST(KeysGenerate, Refusals) {
  struct Case {
    KeyParams params;
    std::uint8_t version;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::BrainpoolP256)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::BrainpoolP512)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::Cv25519)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::ecc(K::ECDSA, curve(types::Curve::Kind::Ed25519)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::ecc(K::EdDSA, curve(types::Curve::Kind::NistP256)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::Ed25519)), 4, ErrorKind::UnsupportedEllipticCurve, ""},
      {KeyParams::of(K::ECDH), 4, ErrorKind::InvalidArgument, ""},
      {KeyParams::dsa(2048), 6, ErrorKind::InvalidOperation, "Can't generate v6 DSA keys"},
      {KeyParams::dsa(1536), 4, ErrorKind::InvalidArgument, "Key size 1536 is not supported"},
      {KeyParams::ecc(K::ECDH, curve(types::Curve::Kind::Cv25519)), 6, ErrorKind::InvalidOperation,
       "Can't generate a v6 Cv25519 key"},
      {KeyParams::ecc(K::EdDSA, curve(types::Curve::Kind::Ed25519)), 6, ErrorKind::InvalidOperation,
       "Can't generate a v6 Ed25519 key"},
      {KeyParams::of(K::MLDSA65_Ed25519), 4, ErrorKind::InvalidOperation, "Can't generate v4 MLDSA65+Ed25519 keys"},
      {KeyParams::of(K::MLDSA87_Ed448), 4, ErrorKind::InvalidOperation, "Can't generate v4 MLDSA87+Ed448 keys"},
      {KeyParams::of(K::MLKEM1024_X448), 4, ErrorKind::InvalidOperation, "Can't generate v4 MLKEM1024+X448 keys"},
      {KeyParams::of(K::SLHDSA128s), 4, ErrorKind::InvalidOperation, "Can't generate v4 SLHDSA128s keys"},
      {KeyParams::of(K::SLHDSA256s), 4, ErrorKind::InvalidOperation, "Can't generate v4 SLHDSA256s keys"},
      {KeyParams::of(K::ElGamalEncrypt), 6, ErrorKind::InvalidOperation, "Can't generate v6 Elgamal keys"},
      {KeyParams::of(K::ElGamalEncrypt), 4, ErrorKind::UnsupportedPublicKeyAlgorithm, ""},
      {KeyParams::of(K::from_octet(99)), 4, ErrorKind::UnsupportedPublicKeyAlgorithm, ""},
      {KeyParams::rsa(512), 4, ErrorKind::InvalidArgument, "Key size 512 is not supported"},
      {KeyParams::of(K::Ed25519), 5, ErrorKind::InvalidArgument, "cannot generate version 5 keys"},
  };
  for (const auto& c : cases) {
    // The text is part of the trace because several rows share algorithm and version, such as the
    // two v4 DSA or ECDH cases; rows with an empty text can still look alike.
    SCOPED_TRACE(c.params.algo.display() + " v" + std::to_string(c.version) + " " + c.text);
    expect_error(status_of(generate_key(c.params, c.version, types::Timestamp(1))), c.kind, c.text);
  }
}

}  // namespace
}  // namespace pypelvane::keys
