// The standard policy: its default tables at their cut-off seconds, key classification, the
// ECDH parameters, critical subpackets and notations, packets with versions, and the texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "openpgp/packet/material.h"
#include "openpgp/packet/packet.h"
#include "openpgp/policy/policy.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/openpgp_error.h"
#include "cert/cert_test_util.h"
#include "test_util.h"

using namespace pypelvane;
using namespace pypelvane::policy;
using pypelvane::testing::data_dir;
using pypelvane::testing::from_hex;
using pypelvane::testing::packets_of_file;

namespace {

// 2557 days of 86400 seconds. It also serves as a date: an entry with cut-off 0 plus the tolerance
// ends at this second.
constexpr std::uint32_t k1977 = 220924800;  // the revocation tolerance itself
// Apart from the one date that names its day, the constants from here on up to k2030 are midnight
// UTC on the first of February of their year, so 1075593600 is 2004-02-01T00:00:00Z.
constexpr std::uint32_t k1997 = 854755200;
constexpr std::uint32_t k2004 = 1075593600;
constexpr std::uint32_t k2013 = 1359676800;
constexpr std::uint32_t k2014 = 1391212800;
constexpr std::uint32_t k2017 = 1485907200;
constexpr std::uint32_t k2020_02_02 = 1580601600;  // 2013-02-01 plus 2557 days
constexpr std::uint32_t k2021 = 1612137600;
constexpr std::uint32_t k2023 = 1675209600;
constexpr std::uint32_t k2025 = 1738368000;
// Used in two roles: as the cut-off of DSA keys from 2048 bits, and as that of SHA-1 revocations
// needing second pre-image resistance, since 1675209600 + 220924800 = 1896134400.
constexpr std::uint32_t k2030 = 1896134400;
// Timestamps count seconds in 32 bits, so this is the last moment a policy can be asked about.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Expected: accepted strictly before `until` (0: never; kMax + "always" below: no cut-off).
struct Boundary {
  std::uint8_t id;
  std::optional<std::uint32_t> until;  // none: always accepted
};

// Checks `pass(t)` one second before, at, and after the cut-off, and at the extremes.
template <class F>
void expect_boundary(const Boundary& b, F pass) {
  SCOPED_TRACE("id " + std::to_string(b.id));
  if (!b.until) {
    EXPECT_TRUE(pass(0));
    EXPECT_TRUE(pass(kMax));
    return;
  }
  const std::uint32_t u = *b.until;
  // For a cut-off of 0 there is no earlier second: u - 1 would wrap around to kMax and demand
  // acceptance at the end of time. Such entries are only checked for refusal.
  if (u > 0) {
    EXPECT_TRUE(pass(0));
    EXPECT_TRUE(pass(u - 1)) << "one second before the cut-off";
  }
  EXPECT_FALSE(pass(u)) << "at the cut-off";
  EXPECT_FALSE(pass(kMax));
}

// The policy judges what a signature declares, not whether it verifies, so type and hash algorithm
// are enough and no signature value is needed.
packet::Signature sig_with(types::SignatureType type, types::HashAlgorithm hash) {
  packet::Signature s;
  s.type = type;
  s.hash_algo = hash;
  return s;
}

// An MPI magnitude of exactly `bits` bits.
std::vector<std::uint8_t> mpi_of_bits(unsigned bits) {
  // The size is rounded up to whole octets, and the first octet then keeps a single bit, the
  // highest one needed. 2048 bits give 256 octets starting with 0x80, 2047 bits also 256 but
  // starting with 0x40, and 1 bit gives the one octet 0x01. The argument must be at least 1, or
  // there would be no first octet to write.
  std::vector<std::uint8_t> m((bits + 7) / 8, 0xFF);
  m[0] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
  return m;
}

packet::Key finite_field_key(types::PublicKeyAlgorithm algo, unsigned bits) {
  packet::Key k;
  k.pk_algo = algo;
  // The first MPI decides the size of the key. The second, 0x0101, is there to complete the pair
  // and stays at 9 bits whatever size is asked for, so it must not influence the class.
  std::vector<packet::PublicMaterial::Field> f{{crypto::FieldKind::Mpi, mpi_of_bits(bits)}, {crypto::FieldKind::Mpi, {0x01, 0x01}}};
  k.mpis = packet::PublicMaterial(std::move(f));
  return k;
}

// The defaults name SHA-256 (8) and AES-256 (9), which the policy accepts, so a test changes only
// the parameter it is about. Both are ignored unless the algorithm is ECDH.
packet::Key ecc_key(types::PublicKeyAlgorithm algo, types::Curve::Kind curve, std::uint8_t kdf_hash = 8, std::uint8_t wrap = 9) {
  packet::Key k;
  k.pk_algo = algo;
  auto oid = types::Curve(curve).oid();
  // The curve is recognized by its OID. The point after it is two octets long and no real point,
  // which is enough because the policy does not compute with the key.
  std::vector<packet::PublicMaterial::Field> f{{crypto::FieldKind::Oid, {oid.begin(), oid.end()}}, {crypto::FieldKind::Mpi, {0x40, 0x01}}};
  if (algo == types::PublicKeyAlgorithm::ECDH) {
    // In the KDF field of OpenPGP the first octet is a reserved 0x01, followed by the hash and the
    // key wrap cipher.
    f.push_back({crypto::FieldKind::Kdf, {0x01, kdf_hash, wrap}});
  }
  k.mpis = packet::PublicMaterial(std::move(f));
  return k;
}

// The outermost context and the violation below it.
void expect_texts(const Status& s, std::string_view context, std::string_view violation) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::PolicyViolation));
  // The chain runs from the outermost context to the cause. Only its two ends are compared here; a
  // test that cares about a context between them compares the whole chain itself.
  auto chain = s.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(), context);
  EXPECT_EQ(chain.back(), violation);
}

}  // namespace

TEST(PolicyCutoffList, LookupEditAndSaturation) {
  // The position in the table is the algorithm number: 0 is refused, 1 accepted, 2 accepted before
  // second 100.
  constexpr Cutoff table[] = {kReject, kAccept, types::Timestamp(100)};
  CutoffList l(table);
  EXPECT_EQ(l.cutoff(0), kReject);
  EXPECT_EQ(l.cutoff(1), kAccept);
  // No value means accepted. On refusal the result is the cut-off itself, not the time asked
  // about, and the error texts can then tell since when.
  EXPECT_EQ(l.violation(2, types::Timestamp(99)), std::nullopt);
  EXPECT_EQ(l.violation(2, types::Timestamp(100)), types::Timestamp(100));
  EXPECT_EQ(l.violation(0, types::Timestamp(0)), types::Timestamp(0)) << "a cut-off of 0 is never acceptable";
  EXPECT_EQ(l.cutoff(3), kReject) << "beyond the table";
  EXPECT_EQ(l.cutoff(std::numeric_limits<std::size_t>::max()), kReject);

  // Editing copies the shared default; the static table is untouched.
  CutoffList edited = l;
  // The list had entries 0 to 2, so setting number 5 also creates 3 and 4. They must be rejecting,
  // or an edit to one algorithm would let others in that nobody allowed.
  edited.set(5, kAccept);
  EXPECT_FALSE(edited.is_default());
  EXPECT_EQ(edited.cutoff(4), kReject) << "grown with rejecting entries";
  EXPECT_EQ(edited.cutoff(5), kAccept);
  EXPECT_EQ(l.cutoff(5), kReject);
  EXPECT_EQ(table[1], kAccept);
  // To hold this index the list would need one entry more than size_t can count, so the edit is
  // refused with an exception.
  EXPECT_THROW(edited.set(std::numeric_limits<std::size_t>::max(), kAccept), InvariantViolation);

  // Accepting has no end that could be moved, so it stays as it is. Rejecting is a cut-off of 0
  // and thus becomes 0 + 10 = 10.
  EXPECT_EQ(extend(kAccept, 10), kAccept);
  EXPECT_EQ(extend(kReject, 10), types::Timestamp(10));
  // In 32 bits, kMax - 5 plus 10 would wrap to 4 and turn a cut-off in the far future into one in
  // 1970.
  EXPECT_EQ(extend(types::Timestamp(kMax - 5), 10), types::Timestamp(kMax)) << "saturates instead of wrapping";
  EXPECT_EQ(extend(types::Timestamp(kMax), kMax), types::Timestamp(kMax));
}

TEST(PolicyCutoffList, VersionedEntriesBeforeTheTagTable) {
  constexpr Cutoff tags[] = {kReject, kAccept, types::Timestamp(50)};
  VersionedCutoffList l({}, CutoffList(tags));
  // The entries are added out of order, and the pair (2, 5) twice, to check both sorting and
  // replacement.
  l.set_versioned(2, 5, kReject);
  l.set_versioned(1, 9, types::Timestamp(7));
  l.set_versioned(2, 3, types::Timestamp(20));
  l.set_versioned(2, 5, types::Timestamp(30));  // replaces
  auto v = l.versioned_cutoffs();
  // Four calls leave three entries, because the last one took the place of the first. The order is
  // by tag and then by version: (1, 9), (2, 3), (2, 5).
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].tag == 1 && v[1].version == 3 && v[2].version == 5) << "kept sorted";
  EXPECT_EQ(l.cutoff(2, 3), types::Timestamp(20));
  EXPECT_EQ(l.cutoff(2, 5), types::Timestamp(30));
  EXPECT_EQ(l.cutoff(2, 4), types::Timestamp(50)) << "no exact match: by tag";
  EXPECT_EQ(l.cutoff(1, 9), types::Timestamp(7));
  // The entry for version 9 does not spread to version 0, for which the tag table decides.
  EXPECT_EQ(l.cutoff(1, 0), kAccept);
  // Neither list knows tag 200, and what is unknown is refused.
  EXPECT_EQ(l.cutoff(200, 3), kReject);
}

// Tables H1 and H2 at their cut-off seconds, for a non-revocation.
TEST(PolicyDefaults, HashTables) {
  // Each entry pairs a hash number with the first second at which it is refused: 0 means refused
  // from the start, empty braces mean accepted without end.
  const std::vector<Boundary> collision = {
      {0, 0}, {1, k1997}, {2, k2013}, {3, k2013}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, {}}, {9, {}},
      {10, {}}, {11, {}}, {12, {}}, {13, 0}, {14, {}}, {15, 0}, {100, 0}, {255, 0},
  };
  // Second pre-images are harder to find than collisions, so some entries last longer here: MD5
  // (1) until 2004 rather than 1997, SHA-1 (2) until 2023 rather than 2013. Number 3 ends in 2013
  // in both tables.
  const std::vector<Boundary> second = {
      {0, 0}, {1, k2004}, {2, k2023}, {3, k2013}, {4, 0}, {7, 0}, {8, {}}, {12, {}}, {13, 0}, {14, {}},
      {15, 0}, {100, 0},
  };
  for (auto [table, resistance] : {std::pair(&collision, types::HashResistance::Collision),
                                   std::pair(&second, types::HashResistance::SecondPreImage)}) {
    for (const auto& b : *table) {
      expect_boundary(b, [&](std::uint32_t t) {
        // Each time asked about gets a new policy set to that moment. The signature itself carries
        // no creation time, so the moment of the policy alone decides.
        auto p = StandardPolicy::at(types::Timestamp(t));
        return p.signature(sig_with(types::SignatureType::PositiveCertification, types::HashAlgorithm::from_octet(b.id)),
                           resistance).has_value();
      });
    }
  }
}

// Revocations get the tolerance on top of the cut-off, saturating.
TEST(PolicyDefaults, RevocationTolerance) {
  struct Case {
    types::SignatureType type;
    std::uint8_t hash;
    types::HashResistance resistance;
    std::optional<std::uint32_t> until;
  };
  // SHA-1 ends at 1359676800 for collisions; with the tolerance of 220924800 that becomes
  // 1580601600, or 2020-02-02. Hash 0 has cut-off 0, so as a revocation it is accepted until the
  // tolerance itself has passed. SHA-256 has no cut-off and the tolerance changes nothing.
  const Case cases[] = {
      {types::SignatureType::KeyRevocation, 2, types::HashResistance::Collision, k2020_02_02},
      {types::SignatureType::SubkeyRevocation, 2, types::HashResistance::Collision, k2020_02_02},
      {types::SignatureType::CertificationRevocation, 2, types::HashResistance::Collision, k2020_02_02},
      {types::SignatureType::KeyRevocation, 2, types::HashResistance::SecondPreImage, k2030},
      {types::SignatureType::KeyRevocation, 0, types::HashResistance::Collision, k1977},
      {types::SignatureType::KeyRevocation, 8, types::HashResistance::Collision, std::nullopt},
      // Not revocations: no tolerance.
      {types::SignatureType::DirectKey, 2, types::HashResistance::Collision, k2013},
      {types::SignatureType::Binary, 2, types::HashResistance::SecondPreImage, k2023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.display());
    expect_boundary({c.hash, c.until}, [&](std::uint32_t t) {
      return StandardPolicy::at(types::Timestamp(t)).signature(sig_with(c.type, types::HashAlgorithm::from_octet(c.hash)),
                                                        c.resistance).has_value();
    });
  }

  // A cut-off near the end of time plus the tolerance saturates instead of wrapping into the past.
  auto p = StandardPolicy::at(types::Timestamp(kMax - 1));
  // With wrapping, kMax - 100 plus 220924800 would come out as 220924699, in 1977, and the
  // revocation below would be refused. Saturated, the cut-off is kMax, and kMax - 1 is still
  // before it.
  p.collision_resistant_hash_algos_mut().set(8, types::Timestamp(kMax - 100));
  EXPECT_TRUE(p.signature(sig_with(types::SignatureType::KeyRevocation, types::HashAlgorithm::SHA256), types::HashResistance::Collision));
  // The same policy is moved on by one second, which keeps the edited table. Now the time equals
  // the saturated cut-off, and the comparison is strict.
  p.set_time(types::Timestamp(kMax));
  EXPECT_FALSE(p.signature(sig_with(types::SignatureType::KeyRevocation, types::HashAlgorithm::SHA256), types::HashResistance::Collision));
  // This type gets no tolerance, so its cut-off stays at kMax - 100, already past.
  EXPECT_FALSE(p.signature(sig_with(types::SignatureType::DirectKey, types::HashAlgorithm::SHA256), types::HashResistance::Collision));
}

TEST(PolicyDefaults, SymmetricAndAeadTables) {
  // A cut-off of 0, as for 5, 6 and the listed numbers from 14 up, means refused even at second 0.
  // The others either end at a date or are accepted to the end of time.
  const Boundary symmetric[] = {
      {0, 0},    {1, k2025}, {2, k2017}, {3, k2025}, {4, {}},  {5, 0},   {6, 0},
      {7, {}},   {8, {}},    {9, {}},    {10, {}},   {11, {}}, {12, {}}, {13, {}},
      {14, 0},   {100, 0},   {255, 0},
  };
  for (const auto& b : symmetric) {
    expect_boundary(b, [&](std::uint32_t t) {
      return StandardPolicy::at(types::Timestamp(t)).symmetric_algorithm(types::SymmetricAlgorithm::from_octet(b.id)).has_value();
    });
  }
  // Modes 1 to 3 have no cut-off. The neighbours 0 and 4 are refused, which pins down both edges
  // of the accepted range, and so is 100.
  const Boundary aead[] = {{0, 0}, {1, {}}, {2, {}}, {3, {}}, {4, 0}, {100, 0}};
  for (const auto& b : aead) {
    expect_boundary(b, [&](std::uint32_t t) {
      return StandardPolicy::at(types::Timestamp(t)).aead_algorithm(types::AEADAlgorithm::from_octet(b.id)).has_value();
    });
  }
}

TEST(PolicyDefaults, AsymmetricTable) {
  using AA = AsymmetricAlgorithm;
  // A sample of the key classes, with the first second of refusal for each. ElGamal ends earlier
  // than DSA of the same size, in 2025 and not 2030.
  const std::pair<AA, std::optional<std::uint32_t>> table[] = {
      {AA::RSA1024, k2014},     {AA::RSA2048, {}},        {AA::RSA4096, {}},       {AA::ElGamal1024, k2014},
      {AA::ElGamal2048, k2025}, {AA::ElGamal4096, k2025}, {AA::DSA1024, k2014},    {AA::DSA2048, k2030},
      {AA::DSA4096, k2030},     {AA::NistP521, {}},       {AA::BrainpoolP512, {}}, {AA::Cv25519, {}},
      {AA::EdDSA, {}},          {AA::MLKEM1024_X448, {}}, {AA::Unknown, 0},
  };
  StandardPolicy p;
  for (const auto& [a, until] : table) {
    SCOPED_TRACE(std::string(asymmetric_algorithm_name(a)));
    expect_boundary({static_cast<std::uint8_t>(a), until}, [&](std::uint32_t t) {
      // The table is asked directly by class, so no key has to be built for each entry; how a key
      // gets its class is tested separately.
      return !p.asymmetric_algos().violation(static_cast<std::size_t>(a), types::Timestamp(t));
    });
  }
  // Entries are found by the numeric value of the class, so the table must grow along with the
  // enumeration. A change in its length shows up here and the expected number has to follow.
  EXPECT_EQ(p.asymmetric_algos().entries().size(), 31u);
}

TEST(PolicyKey, ClassificationBoundaries) {
  using AA = AsymmetricAlgorithm;
  using P = types::PublicKeyAlgorithm;
  // Sizes are rounded down to the next class: 2047 bits count as RSA1024, 4095 as RSA3072. Below
  // the lowest step the class stays the lowest, so 1 bit is also RSA1024, and above 4096 it stays
  // RSA4096. The RSA variants for signing or encrypting share the same classes.
  const struct {
    P algo;
    unsigned bits;
    AA expected;
  } sized[] = {
      {P::RSAEncryptSign, 1024, AA::RSA1024}, {P::RSAEncryptSign, 2047, AA::RSA1024},
      {P::RSASign, 2048, AA::RSA2048},        {P::RSAEncrypt, 3071, AA::RSA2048},
      {P::RSAEncryptSign, 3072, AA::RSA3072}, {P::RSAEncryptSign, 4095, AA::RSA3072},
      {P::RSAEncryptSign, 4096, AA::RSA4096}, {P::RSAEncryptSign, 8192, AA::RSA4096},
      {P::RSAEncryptSign, 1, AA::RSA1024},    {P::DSA, 2047, AA::DSA1024},
      {P::DSA, 2048, AA::DSA2048},            {P::DSA, 4096, AA::DSA4096},
      {P::ElGamalEncrypt, 2048, AA::ElGamal2048}, {P::ElGamalEncryptSign, 3072, AA::ElGamal3072},
  };
  for (const auto& c : sized) {
    SCOPED_TRACE(c.algo.display() + " " + std::to_string(c.bits));
    EXPECT_EQ(classify(finite_field_key(c.algo, c.bits)), c.expected);
  }

  using C = types::Curve::Kind;
  // For these algorithms the curve decides, not the purpose: ECDSA and ECDH on NIST curves land in
  // the same kind of class. Ed25519 under the EdDSA algorithm goes by the class name EdDSA.
  const struct {
    P algo;
    C curve;
    AA expected;
  } curves[] = {
      {P::ECDSA, C::NistP256, AA::NistP256},          {P::ECDSA, C::NistP384, AA::NistP384},
      {P::ECDH, C::NistP521, AA::NistP521},           {P::ECDSA, C::BrainpoolP256, AA::BrainpoolP256},
      {P::ECDH, C::BrainpoolP384, AA::BrainpoolP384}, {P::ECDSA, C::BrainpoolP512, AA::BrainpoolP512},
      {P::ECDH, C::Cv25519, AA::Cv25519},             {P::EdDSA, C::Ed25519, AA::EdDSA},
  };
  for (const auto& c : curves) {
    SCOPED_TRACE(asymmetric_algorithm_name(c.expected));
    EXPECT_EQ(classify(ecc_key(c.algo, c.curve)), c.expected);
  }
  packet::Key unknown_curve = ecc_key(P::ECDSA, C::NistP256);
  // Replaces the material by one whose OID belongs to no curve the policy lists. The algorithm is
  // still ECDSA, yet the class must be Unknown, which the table refuses, and not some default
  // curve.
  unknown_curve.mpis = packet::PublicMaterial({{crypto::FieldKind::Oid, {0x2B, 0x06, 0x01}}, {crypto::FieldKind::Mpi, {0x01}}});
  EXPECT_EQ(classify(unknown_curve), AA::Unknown);

  // These algorithms fix their own parameters, so the class follows from the algorithm number
  // alone and the key needs no material. Numbers 99 and 100 have no class of their own.
  packet::Key k;
  for (auto [algo, expected] : {std::pair(P::X25519, AA::X25519), std::pair(P::Ed448, AA::Ed448),
                                std::pair(P::MLDSA65_Ed25519, AA::MLDSA65_Ed25519),
                                std::pair(P::SLHDSA256s, AA::SLHDSA256s), std::pair(P::from_octet(100), AA::Unknown),
                                std::pair(P::from_octet(99), AA::Unknown)}) {
    k.pk_algo = algo;
    EXPECT_EQ(classify(k), expected) << algo.debug();
  }
}

TEST(PolicyKey, SizesAgainstTheTable) {
  auto at = [](std::uint32_t t) { return StandardPolicy::at(types::Timestamp(t)); };
  const packet::Key rsa1024 = finite_field_key(types::PublicKeyAlgorithm::RSAEncryptSign, 1024);
  EXPECT_TRUE(at(k2014 - 1).key(rsa1024));
  // The moment in the text is the cut-off from the table, not the time at which the policy was
  // asked.
  expect_texts(at(k2014).key(rsa1024), "Policy rejected asymmetric algorithm",
               "RSA1024 is not considered secure since 2014-02-01T00:00:00Z");
  // RSA of 2048 bits has no cut-off and passes even at the last second, unlike DSA and ElGamal of
  // that size below.
  EXPECT_TRUE(at(kMax).key(finite_field_key(types::PublicKeyAlgorithm::RSAEncryptSign, 2048)));
  const packet::Key dsa2048 = finite_field_key(types::PublicKeyAlgorithm::DSA, 2048);
  EXPECT_TRUE(at(k2030 - 1).key(dsa2048));
  EXPECT_FALSE(at(k2030).key(dsa2048));
  const packet::Key elg2048 = finite_field_key(types::PublicKeyAlgorithm::ElGamalEncrypt, 2048);
  EXPECT_TRUE(at(k2025 - 1).key(elg2048));
  EXPECT_FALSE(at(k2025).key(elg2048));
  packet::Key unknown;
  unknown.pk_algo = types::PublicKeyAlgorithm::from_octet(100);
  // With a cut-off of 0 there is no date to name, so the text ends without a "since" part.
  expect_texts(at(0).key(unknown), "Policy rejected asymmetric algorithm", "Unknown is not considered secure");
}

TEST(PolicyKey, EcdhKdfParameters) {
  // In 2021 the tables refuse SHA-1 (since 2013) and 3DES (since 2017), while the curves used here
  // are accepted. A refusal therefore comes from the KDF parameters.
  const auto p = StandardPolicy::at(types::Timestamp(k2021));
  using C = types::Curve::Kind;
  EXPECT_TRUE(p.key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 8, 7)));
  EXPECT_TRUE(p.key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::NistP384, 10, 8)));

  // Camellia-256 is a good cipher, but not an AES key wrap.
  ASSERT_TRUE(p.symmetric_algorithm(types::SymmetricAlgorithm::Camellia256));
  expect_texts(p.key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 8, 13)),
               "Policy rejected ECDH key encapsulation algorithm", "Camellia-256 is not considered secure");
  // A wrap cipher the symmetric table rejects: that rejection, under the ECDH context.
  auto s = p.key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 8, 2));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(),
            (std::vector<std::string>{"Policy rejected ECDH key encapsulation algorithm",
                                      "Policy rejected symmetric encryption algorithm",
                                      "3DES is not considered secure since 2017-02-01T00:00:00Z"}));
  expect_texts(p.key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 2, 9)),
               "Policy rejected ECDH key derivation hash function",
               "SHA1 is not considered secure since 2013-02-01T00:00:00Z");
  // The tolerance of revocations never applies to the KDF, nor does the second pre-image table.
  EXPECT_FALSE(StandardPolicy::at(types::Timestamp(k2013)).key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 2, 9)));
  EXPECT_TRUE(StandardPolicy::at(types::Timestamp(k2013 - 1)).key(ecc_key(types::PublicKeyAlgorithm::ECDH, C::Cv25519, 2, 9)));
  // ECDSA keys carry no KDF parameters and are not asked about them.
  EXPECT_TRUE(p.key(ecc_key(types::PublicKeyAlgorithm::ECDSA, C::NistP256)));
}

TEST(PolicySignature, Texts) {
  auto at = [](std::uint32_t t) { return StandardPolicy::at(types::Timestamp(t)); };
  // Each case is asked at the very second its algorithm ends, the first moment at which there is a
  // refusal and so a text.
  const struct {
    types::SignatureType type;
    std::uint8_t hash;
    types::HashResistance r;
    std::uint32_t time;
    const char* context;
    const char* violation;
  } cases[] = {
      {types::SignatureType::KeyRevocation, 2, types::HashResistance::Collision, k2020_02_02,
       "Policy rejected revocation signature (KeyRevocation) requiring collision resistance",
       "SHA1 is not considered secure since 2020-02-02T00:00:00Z"},
      {types::SignatureType::SubkeyRevocation, 2, types::HashResistance::SecondPreImage, k2030,
       "Policy rejected revocation signature (SubkeyRevocation) requiring second pre-image resistance",
       "SHA1 is not considered secure since 2030-02-01T00:00:00Z"},
      {types::SignatureType::PositiveCertification, 2, types::HashResistance::Collision, k2013,
       "Policy rejected non-revocation signature (PositiveCertification) requiring collision resistance",
       "SHA1 is not considered secure since 2013-02-01T00:00:00Z"},
      {types::SignatureType::Binary, 1, types::HashResistance::SecondPreImage, k2004,
       "Policy rejected non-revocation signature (Binary) requiring second pre-image resistance",
       "MD5 is not considered secure since 2004-02-01T00:00:00Z"},
      {types::SignatureType::Text, 100, types::HashResistance::Collision, 0,
       "Policy rejected non-revocation signature (Text) requiring collision resistance",
       "Private/Experimental hash algorithm 100 is not considered secure"},
  };
  for (const auto& c : cases) {
    // For revocations the date in the text already includes the tolerance: SHA-1 is reported as
    // refused since 2020-02-02, while the certification in the same table says 2013-02-01. The
    // number of a private algorithm appears in its name, and its text has no date.
    expect_texts(at(c.time).signature(sig_with(c.type, types::HashAlgorithm::from_octet(c.hash)), c.r), c.context,
                 c.violation);
  }
  EXPECT_NE(StandardPolicy().debug().find("hash_revocation_tolerance: 220924800s"), std::string::npos);
}

TEST(PolicySignature, CriticalSubpackets) {
  const auto p = StandardPolicy::at(types::Timestamp(k2030));
  // Builds an otherwise acceptable signature with a single subpacket. SHA-256 has no cut-off, so
  // whatever is refused is refused because of the subpacket.
  auto with = [](std::uint8_t tag, bool critical, bool hashed = true) {
    packet::Signature s = sig_with(types::SignatureType::Binary, types::HashAlgorithm::SHA256);
    // The subpacket is given as unknown with one zero octet of content, whatever its number. The
    // check thus depends on the number and the critical flag, not on the content.
    packet::Subpacket sp(packet::sp::Unknown{tag, {0x00}}, critical);
    (hashed ? s.hashed_area : s.unhashed_area).add(sp);
    return s;
  };
  // Together the two lists cover 0 to 40 except 20, the notations, which have a test of their own.
  // 127 is the highest possible number, as the eighth bit of the type octet is the critical flag.
  const std::uint8_t rejected[] = {0, 1, 8, 10, 13, 14, 15, 17, 18, 19, 31, 34, 36, 38, 40, 100, 127};
  const std::uint8_t accepted[] = {2, 3, 4, 5, 6, 7, 9, 11, 12, 16, 21, 22, 23, 24, 25,
                                   26, 27, 28, 29, 30, 32, 33, 35, 37, 39};
  for (auto tag : rejected) {
    SCOPED_TRACE(int(tag));
    EXPECT_FALSE(p.signature(with(tag, true), types::HashResistance::Collision));
    // A refusal needs all three: a refused number, the critical flag and a place in the hashed
    // area. Dropping either the flag or the place lets the same number through.
    EXPECT_TRUE(p.signature(with(tag, false), types::HashResistance::Collision)) << "not critical";
    EXPECT_TRUE(p.signature(with(tag, true, false), types::HashResistance::Collision)) << "unhashed";
  }
  for (auto tag : accepted) {
    SCOPED_TRACE(int(tag));
    EXPECT_TRUE(p.signature(with(tag, true), types::HashResistance::Collision));
  }
  expect_texts(p.signature(with(31, true), types::HashResistance::Collision), "Policy rejected critical signature subpacket",
               "SignatureTarget is not considered secure");
  expect_texts(p.signature(with(38, true), types::HashResistance::Collision), "Policy rejected critical signature subpacket",
               "Reserved(38) is not considered secure");
  // A bad hash is reported before any subpacket.
  packet::Signature both = with(31, true);
  // The signature now has two faults. Exactly one is reported, and it must be the hash, since
  // changing the order of the checks would change the text users see.
  both.hash_algo = types::HashAlgorithm::MD5;
  expect_texts(p.signature(both, types::HashResistance::Collision),
               "Policy rejected non-revocation signature (Binary) requiring collision resistance",
               "MD5 is not considered secure since 1997-02-01T00:00:00Z");
}

TEST(PolicySignature, CriticalNotations) {
  auto notation = [](std::string name, bool critical) {
    packet::Signature s = sig_with(types::SignatureType::Binary, types::HashAlgorithm::SHA512);
    // An accepted critical subpacket comes first, so the check has to go on past it to reach the
    // notation.
    s.hashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::wildcard()}, true));
    s.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0x80, 0, 0, 0}, std::move(name), {}}, critical));
    return s;
  };
  StandardPolicy p;
  EXPECT_TRUE(p.signature(notation("salt@example.org", false), types::HashResistance::Collision));
  expect_texts(p.signature(notation("salt@example.org", true), types::HashResistance::Collision),
               "Policy rejected critical notation", "Critical notation \"salt@example.org\" is not considered secure");
  // Quotes, backslashes and line breaks in a name are escaped. The name comes from the signature,
  // and unescaped it could end the quoted part early or spread the message over two lines.
  expect_texts(p.signature(notation("a\"b\\c\n", true), types::HashResistance::Collision),
               "Policy rejected critical notation", "Critical notation \"a\\\"b\\\\c\\n\" is not considered secure");

  // The exception is for the exact name. Upper and lower case or a trailing space make it another
  // name, as the two refusals below show.
  p.add_good_critical_notation("salt@example.org");
  EXPECT_TRUE(p.signature(notation("salt@example.org", true), types::HashResistance::Collision));
  EXPECT_FALSE(p.signature(notation("Salt@example.org", true), types::HashResistance::Collision)) << "byte for byte";
  EXPECT_FALSE(p.signature(notation("salt@example.org ", true), types::HashResistance::Collision));
  // The subpacket table still decides first.
  p.critical_subpackets_mut().set(20, kReject);
  expect_texts(p.signature(notation("salt@example.org", true), types::HashResistance::Collision),
               "Policy rejected critical signature subpacket", "NotationData is not considered secure");
}

TEST(PolicyPacket, TagsAndVersions) {
  auto at = [](std::uint32_t t) { return StandardPolicy::at(types::Timestamp(t)); };
  // Only the version is set; everything else about the signature stays at its default, because
  // this check looks at the packet's tag and version and not at its hash.
  auto sig_packet = [](std::uint8_t version) {
    packet::Signature s;
    s.version = version;
    return packet::Packet(types::Tag::Signature, s);
  };
  // Only version 3 signatures have an end date; 4 and 6 are accepted throughout. The SED packet is
  // refused from 2004 on, and tag 0 and AED at any time, whatever the version.
  const struct {
    packet::Packet packet;
    std::optional<std::uint32_t> until;
  } cases[] = {
      {sig_packet(3), k2021},
      {sig_packet(4), {}},
      {sig_packet(6), {}},
      {packet::Packet(types::Tag::SED, packet::UnknownPacket{types::Tag::SED, Error::malformed_packet("x"), {}}), k2004},
      {packet::Packet(types::Tag::SEIP, packet::SEIP{}), {}},
      {packet::Packet(types::Tag::Padding, packet::Padding{}), {}},
      {packet::Packet(types::Tag::Marker, packet::Marker{}), {}},
      {packet::Packet(types::Tag::from_octet(0), packet::UnknownPacket{types::Tag::from_octet(0), Error::malformed_packet("x"), {}}), 0},
      {packet::Packet(types::Tag::AED, packet::UnknownPacket{types::Tag::AED, Error::malformed_packet("x"), {0x01}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet.tag().display());
    // The 0 is just the label in the trace. The packet stays the same while the policy is rebuilt
    // for each moment.
    expect_boundary({0, c.until}, [&](std::uint32_t t) { return at(t).packet(c.packet).has_value(); });
  }

  // Unassigned critical tags are rejected; the non-critical range 40-63 must be ignored by a
  // reader (RFC 9580 §4.3), so the policy lets it through.
  for (unsigned tag = 15; tag < 64; ++tag) {
    const auto t = types::Tag::from_octet(static_cast<std::uint8_t>(tag));
    // Of the critical numbers in this range 17 to 19 and 21 are accepted; 15, 16, 20 and 22 to 39
    // are refused. From 40 on everything passes.
    const bool expected = tag >= 40 || (tag >= 17 && tag <= 19) || tag == 21;
    // The packets are all of the unknown kind with a one-octet body, so acceptance follows from
    // the tag and not from a body that parsed.
    EXPECT_EQ(at(k2021).packet(packet::Packet(t, packet::UnknownPacket{t, Error::malformed_packet("x"), {0x01}})).has_value(),
              expected)
        << tag;
  }

  expect_texts(at(k2021).packet(sig_packet(3)), "Policy rejected packet type",
               "Signature Packet v3 is not considered secure since 2021-02-01T00:00:00Z");
  // The body is empty and holds no version octet, so the text shows version 0.
  expect_texts(at(k2004).packet(packet::Packet(types::Tag::SED, packet::UnknownPacket{types::Tag::SED, Error::malformed_packet("x"), {}})),
               "Policy rejected packet type",
               "Symmetrically Encrypted Data Packet v0 is not considered secure since 2004-02-01T00:00:00Z");
}

// A version 5 signature does not parse; it is still judged by the version octet it carries.
TEST(PolicyPacket, UnparsedBodiesShowTheirVersion) {
  StandardPolicy p;
  // Version 5, binary, EdDSA, SHA-256, no subpackets, digest prefix, nothing else.
  const auto v5 = packet::parse_body(types::Tag::Signature, from_hex("05001608000000000000000000"));
  ASSERT_TRUE(v5.is_unknown());
  // Version 5 is neither 3, 4 nor 6, and it is refused without a date. The version is taken from
  // the first octet of the stored body.
  expect_texts(p.packet(v5), "Policy rejected packet type", "Signature Packet v5 is not considered secure");
  const auto v4 = packet::parse_body(types::Tag::Signature, from_hex("04001608"));  // truncated: unknown, version 4
  ASSERT_TRUE(v4.is_unknown());
  // A body that could not be parsed is no reason for refusal by itself: version 4 is accepted, and
  // this check asks about nothing else.
  EXPECT_TRUE(p.packet(v4));
  const auto empty = packet::parse_body(types::Tag::Signature, {});
  ASSERT_TRUE(empty.is_unknown());
  EXPECT_TRUE(p.packet(empty)) << "no version octet: version 0, judged by tag";
}

// Keys as GnuPG writes them (tests/data/interop/keys/gpg): every key packet of each certificate,
// classified from its parsed material. secp256k1 is a curve the policy does not know.
TEST(PolicyKey, ParsedKeysFromAnotherImplementation) {
  const struct {
    const char* file;
    std::vector<std::string> classes;  // primary key first, then the subkeys in file order
  } cases[] = {
      {"rsa1024", {"RSA1024", "RSA1024"}},
      {"rsa2048", {"RSA2048", "RSA2048"}},
      {"rsa3072", {"RSA3072", "RSA3072"}},
      {"rsa4096", {"RSA4096", "RSA4096"}},
      {"dsa1024", {"DSA1024", "ElGamal1024"}},
      {"dsa2048", {"DSA2048", "ElGamal2048"}},
      {"nistp256", {"NistP256", "NistP256"}},
      {"nistp384", {"NistP384", "NistP384"}},
      {"nistp521", {"NistP521", "NistP521"}},
      {"bp256", {"BrainpoolP256", "BrainpoolP256"}},
      {"bp384", {"BrainpoolP384", "BrainpoolP384"}},
      {"bp512", {"BrainpoolP512", "BrainpoolP512"}},
      {"ed25519", {"EdDSA", "Cv25519"}},
      {"secp256k1", {"Unknown", "Unknown"}},
  };
  // 2021 lies after the end of the 1024-bit classes in 2014 and before that of ElGamal in 2025 and
  // DSA in 2030. So only the 1024-bit keys and the unknown curve fail, while dsa2048 still passes
  // with both of its keys.
  const auto p = StandardPolicy::at(types::Timestamp(k2021));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> classes;
    for (const auto& packet : packets_of_file(data_dir() / "interop/keys/gpg" / (std::string(c.file) + ".pub.pgp"))) {
      const packet::Key* key = packet.get<packet::Key>();
      // User IDs and signatures in the file are passed over; the list of classes covers key
      // packets only.
      if (key == nullptr) {
        continue;
      }
      const std::string cls(asymmetric_algorithm_name(classify(*key)));
      classes.push_back(cls);
      // Holds for the weak keys too, since this check looks at tag and version; strength is the
      // matter of key() below.
      EXPECT_TRUE(p.packet(packet));
      // ECDH subkeys also pass the KDF checks (SHA-256 or stronger, AES).
      EXPECT_EQ(p.key(*key).has_value(),
                cls != "Unknown" && cls != "RSA1024" && cls != "DSA1024" && cls != "ElGamal1024")
          << cls;
    }
    // Comparing the whole list also catches a key packet that is missing, extra or out of order,
    // which the checks inside the loop would not notice.
    EXPECT_EQ(classes, c.classes);
  }
}
