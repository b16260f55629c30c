// Generating certificates: every cipher suite in both profiles read back through the valid view,
// the self-signature contents, the primary user ID rule, back signatures, the refusals and their
// texts, password protection and the revocation certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "openpgp/cert/builder.h"
#include "openpgp/cert/valid.h"
#include "openpgp/keys/protection.h"
#include "openpgp/policy/policy.h"
#include "openpgp/sig/hashing.h"
#include "sig/sig_test_util.h"

namespace pypelvane::cert {
namespace {

using policy::StandardPolicy;
using testing::expect_error;
using PK = types::PublicKeyAlgorithm;

constexpr std::uint32_t kCreated = 1700000000;
// Thirty days are 2592000 seconds, so a certificate created at kCreated expires at 1702592000. The
// tests on both sides of the expiry rest on this sum.
constexpr std::uint32_t kValidity = 30 * 86400;
// Marks in the suite table a combination that generate() must refuse. The test compares the
// expected signing algorithm with it to choose between the refusal and the full check.
const PK kRefused = PK::from_octet(0);

using testing::status_of;

packet::UserID uid(std::string_view s) { return packet::UserID{packet::Bytes(s.begin(), s.end())}; }

// The values are bit positions for KeyFlags::set, not octet masks, so several flags are given as a
// list. An empty list gives flags with nothing set.
types::KeyFlags flags(std::initializer_list<std::size_t> bits) {
  types::KeyFlags f;
  for (auto b : bits) {
    f.set(b);
  }
  return f;
}

// The certificate the Python layer asks for: certification-only primary key, a signing subkey and
// a transport+storage encryption subkey.
CertBuilder standard_builder(types::Profile profile, CipherSuite suite) {
  // The builder is returned by value, so a test can still add user IDs or a password before
  // generating. The profile and suite set here apply to the primary key and both subkeys.
  CertBuilder b;
  b.set_creation_time(types::Timestamp(kCreated))
      .set_profile(profile)
      .set_cipher_suite(suite)
      .set_validity_period(types::Duration(kValidity))
      .add_userid(uid("Alice <alice@example.org>"))
      .add_signing_subkey()
      .add_encryption_subkey();
  return b;
}

// Every signature of a certificate's components, by the primary key or embedded.
std::vector<const packet::Signature*> self_signatures(const Cert& cert) {
  // The pointers lead into the certificate passed in, so it must outlive the returned vector.
  std::vector<const packet::Signature*> out;
  const packet::Key& primary = cert.primary_key();
  // good_self_sigs returns just the signatures that verify against the primary key, so a count
  // over this list is also a check that none of them is broken. The lambda is generic because the
  // primary key, user IDs, attributes and subkeys are different bundle types with this same call.
  const auto add = [&](const auto& bundle) {
    for (const packet::Signature* s : bundle.good_self_sigs(primary)) {
      out.push_back(s);
    }
  };
  add(cert.primary());
  for (const auto& u : cert.user_ids()) {
    add(u);
  }
  for (const auto& u : cert.user_attributes()) {
    add(u);
  }
  for (const auto& k : cert.subkeys()) {
    add(k);
  }
  return out;
}

// The sign algorithm is expected for the primary key as well as for the signing subkey, the
// encrypt algorithm for the encryption subkey. The profiles have separate columns because a suite
// may map differently: Cv25519 gives EdDSA and ECDH in v4 keys but Ed25519 and X25519 in v6 keys.
struct SuiteCase {
  CipherSuite suite;
  const char* name;
  PK sign4, encrypt4, sign6, encrypt6;  // Unknown(0) for the v4 refusal
};

// RSA3k and RSA4k make certificates as RSA2k does, only slower (seconds per key, more under the
// sanitizers): their sizes are checked by RsaSuiteSizes without generating.
const SuiteCase kSuites[] = {
    {CipherSuite::Cv25519, "Cv25519", PK::EdDSA, PK::ECDH, PK::Ed25519, PK::X25519},
    {CipherSuite::Cv448, "Cv448", PK::Ed448, PK::X448, PK::Ed448, PK::X448},
    {CipherSuite::P256, "P256", PK::ECDSA, PK::ECDH, PK::ECDSA, PK::ECDH},
    {CipherSuite::P384, "P384", PK::ECDSA, PK::ECDH, PK::ECDSA, PK::ECDH},
    {CipherSuite::P521, "P521", PK::ECDSA, PK::ECDH, PK::ECDSA, PK::ECDH},
    {CipherSuite::RSA2k, "RSA2k", PK::RSAEncryptSign, PK::RSAEncryptSign, PK::RSAEncryptSign, PK::RSAEncryptSign},
    {CipherSuite::MLDSA65_Ed25519, "MLDSA65_Ed25519", kRefused, kRefused, PK::MLDSA65_Ed25519,
     PK::MLKEM768_X25519},
    {CipherSuite::MLDSA87_Ed448, "MLDSA87_Ed448", kRefused, kRefused, PK::MLDSA87_Ed448,
     PK::MLKEM1024_X448},
};

class CertBuilderSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(CertBuilderSuite, ValidatesInBothProfiles) {
  const SuiteCase& c = GetParam();
  for (const types::Profile profile : {types::Profile::RFC4880, types::Profile::RFC9580}) {
    const bool v6 = profile == types::Profile::RFC9580;
    SCOPED_TRACE(std::string(c.name) + (v6 ? " v6" : " v4"));
    auto g = standard_builder(profile, c.suite).generate();
    const PK sign = v6 ? c.sign6 : c.sign4;
    const PK encrypt = v6 ? c.encrypt6 : c.encrypt4;
    // The ML-DSA suites have no v4 form, so the error is the whole result for that profile, and
    // the loop goes on to v6, where the same suite must succeed.
    if (sign == kRefused) {
      expect_error(status_of(g), ErrorKind::InvalidOperation, "can't use algorithms for v4 keys");
      continue;
    }
    ASSERT_TRUE(g) << g.error().report();
    const Cert& cert = g->cert;
    EXPECT_TRUE(cert.has_secret_keys());

    // One second after creation, so the keys and their signatures, all dated kCreated, are already
    // in effect. The policy and the view get the same time, which keeps the result independent of
    // the clock.
    const types::Timestamp t(kCreated + 1);
    const StandardPolicy policy = StandardPolicy::at(t);
    auto vc = ValidCertView::make(cert, policy, t);
    ASSERT_TRUE(vc) << vc.error().report();
    ASSERT_TRUE(vc->alive());
    auto primary_uid = vc->primary_userid();
    ASSERT_TRUE(primary_uid);
    EXPECT_EQ(primary_uid->bundle->component, uid("Alice <alice@example.org>"));
    const SystemTime expires = types::Timestamp(kCreated).to_system_time() + std::chrono::seconds(kValidity);
    EXPECT_EQ(vc->expiration_time(), expires);

    // The primary key first, then the subkeys in canonical (not generation) order.
    const auto keys = vc->keys().collect();
    ASSERT_EQ(keys.size(), 3u);
    ASSERT_TRUE(keys[0].is_primary());
    // The primary key is at index 0, so the signing subkey is at 1 or 2 and the other one at 3 -
    // signing: 3 - 1 = 2 and 3 - 2 = 1. The expected flags and algorithms are placed by this rule,
    // whatever order the freshly generated subkeys sort into.
    const std::size_t signing = keys[1].for_signing() ? 1 : 2;
    // The primary key may certify and nothing else. Comparing whole flag sets, rather than asking
    // for single flags, also catches a flag that was set in addition.
    types::KeyFlags want[3] = {flags({types::KeyFlags::kCertify}), {}, {}};
    want[signing] = flags({types::KeyFlags::kSign});
    want[3 - signing] = flags({types::KeyFlags::kEncryptTransport, types::KeyFlags::kEncryptStorage});
    PK algos[3] = {sign, sign, sign};
    algos[3 - signing] = encrypt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(keys[i].key().version, v6 ? 6 : 4);
      EXPECT_EQ(keys[i].key().pk_algo, algos[i]) << keys[i].key().pk_algo.debug();
      EXPECT_EQ(keys[i].key().creation_time, types::Timestamp(kCreated));
      EXPECT_EQ(keys[i].key_flags(), want[i]);
      // The subkeys are given no period of their own, so the one set on the builder must reach
      // them too and all three keys end at the same moment.
      EXPECT_EQ(keys[i].key_expiration_time(), expires);
      EXPECT_TRUE(keys[i].alive());
      EXPECT_FALSE(keys[i].revocation_status().revoked());
    }
    // Still alive a second before the end, not at it.
    const types::Timestamp last(kCreated + kValidity - 1);
    const StandardPolicy policy_last = StandardPolicy::at(last);
    auto vc_last = ValidCertView::make(cert, policy_last, last);
    ASSERT_TRUE(vc_last);
    EXPECT_TRUE(vc_last->alive());
    EXPECT_EQ(vc_last->keys().alive().collect().size(), 3u);
    const types::Timestamp end(kCreated + kValidity);
    const StandardPolicy policy_end = StandardPolicy::at(end);
    auto vc_end = ValidCertView::make(cert, policy_end, end);
    // An expired certificate still gives a view: make() succeeds at 1702592000, and the expiry
    // shows in alive() alone. Callers therefore have to ask for both.
    ASSERT_TRUE(vc_end);
    EXPECT_FALSE(vc_end->alive());

    // The revocation is delivered beside the certificate and not in it, which is why the keys
    // above are not revoked. The checks use a copy, and g->revocation is inserted further down as
    // it was generated.
    packet::Signature rev = g->revocation;
    EXPECT_EQ(rev.type, types::SignatureType::KeyRevocation);
    EXPECT_EQ(rev.version, v6 ? 6 : 4);
    EXPECT_EQ(rev.creation_time(), types::Timestamp(kCreated));
    // The primary key appears twice because it is both the signer and the key being revoked.
    EXPECT_TRUE(sig::verify_direct_key(rev, cert.primary_key(), cert.primary_key()));
    const auto* reason = rev.hashed_area.get<packet::sp::ReasonForRevocation>();
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->code, types::ReasonForRevocation::Unspecified);
    EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()), "Unspecified");

    // Merged into the certificate, the revocation takes effect.
    Cert revoked = cert;
    // A bare signature packet is enough: a key revocation is over the primary key, so it needs no
    // key packet in front to be placed. Its creation time is kCreated, so it already applies at t,
    // one second later.
    ASSERT_TRUE(revoked.insert_packets({packet::Packet(types::Tag::Signature, g->revocation)}));
    auto vc_rev = ValidCertView::make(revoked, policy, t);
    ASSERT_TRUE(vc_rev);
    EXPECT_TRUE(vc_rev->revocation_status().revoked());
  }
}

// The suite name becomes part of the test name. GoogleTest allows only letters, digits and
// underscores there, so the names in the table have to keep to these and be unique.
INSTANTIATE_TEST_SUITE_P(CertBuilder, CertBuilderSuite, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<SuiteCase>& p) { return std::string(p.param.name); });

TEST(CertBuilder, RsaSuiteSizes) {
  for (const auto& [suite, bits] : {std::pair{CipherSuite::RSA2k, 2048u}, std::pair{CipherSuite::RSA3k, 3072u},
                                    std::pair{CipherSuite::RSA4k, 4096u}}) {
    for (const types::Profile profile : {types::Profile::RFC4880, types::Profile::RFC9580}) {
      // For other suites the flags decide between a signing and an encryption algorithm. RSA has
      // one algorithm for both, so certification, signing with encryption, and no flags at all
      // must give the same parameters.
      for (const types::KeyFlags& f : {flags({types::KeyFlags::kCertify}), flags({types::KeyFlags::kSign, types::KeyFlags::kEncryptStorage}), types::KeyFlags()}) {
        auto params = suite_key_params(suite, f, profile);
        ASSERT_TRUE(params) << params.error().report();
        EXPECT_EQ(params->algo, PK::RSAEncryptSign);
        EXPECT_EQ(params->bits, bits);
      }
    }
  }
}

TEST(CertBuilder, SelfSignatureContents) {
  for (const types::Profile profile : {types::Profile::RFC4880, types::Profile::RFC9580}) {
    SCOPED_TRACE(profile == types::Profile::RFC9580 ? "v6" : "v4");
    CertBuilder b = standard_builder(profile, CipherSuite::Cv25519);
    // A second user ID is added so that the primary user ID rule has something to choose between.
    b.add_userid(uid("Alice (second) <alice@example.net>"));
    auto g = std::move(b).generate();
    ASSERT_TRUE(g) << g.error().report();
    const Cert& cert = g->cert;
    const auto sigs = self_signatures(cert);
    ASSERT_EQ(sigs.size(), 5u);  // direct key, two user IDs, two subkeys
    // A v6 signature carries a random salt. Collecting them in a set drops repeats, so the set is
    // as large as the number of v6 signatures exactly when all salts differ: 5 and 5 for v6, 0 and
    // 0 for v4.
    std::set<std::string> v6_salts;
    std::size_t v6_count = 0;
    for (const packet::Signature* s : sigs) {
      EXPECT_EQ(s->hash_algo, types::HashAlgorithm::SHA512);
      EXPECT_EQ(s->creation_time(), types::Timestamp(kCreated));
      const packet::SubpacketArea& h = s->hashed_area;
      // The preferences, features and expiry are expected in the hashed area of all five
      // signatures, the subkey bindings included, and not just on the direct key signature.
      ASSERT_NE(h.get<packet::sp::PreferredHashAlgorithms>(), nullptr);
      EXPECT_EQ(h.get<packet::sp::PreferredHashAlgorithms>()->algos,
                (std::vector<types::HashAlgorithm>{types::HashAlgorithm::SHA512, types::HashAlgorithm::SHA256}));
      ASSERT_NE(h.get<packet::sp::PreferredSymmetricAlgorithms>(), nullptr);
      EXPECT_EQ(h.get<packet::sp::PreferredSymmetricAlgorithms>()->algos,
                (std::vector<types::SymmetricAlgorithm>{types::SymmetricAlgorithm::AES256, types::SymmetricAlgorithm::AES128}));
      ASSERT_NE(h.get<packet::sp::Features>(), nullptr);
      EXPECT_EQ(h.get<packet::sp::Features>()->features, types::Features(std::vector<std::uint8_t>{0x09}));
      // Options that were not set on the builder must leave no subpacket at all, instead of one
      // that spells out a default.
      EXPECT_EQ(h.lookup(packet::SubpacketTag::PreferredAEADCiphersuites), nullptr);
      EXPECT_EQ(h.lookup(packet::SubpacketTag::ExportableCertification), nullptr);
      ASSERT_NE(h.get<packet::sp::KeyExpirationTime>(), nullptr);
      // The subpacket holds the time from key creation to expiry, so the expected value is the
      // period itself and not the date at which it ends.
      EXPECT_EQ(h.get<packet::sp::KeyExpirationTime>()->duration, types::Duration(kValidity));
      if (s->version == 6) {
        v6_salts.insert(testing::to_hex(s->salt));
        ++v6_count;
      }
    }
    EXPECT_EQ(v6_count, profile == types::Profile::RFC9580 ? sigs.size() : 0u);
    EXPECT_EQ(v6_salts.size(), v6_count) << "a salt was reused";

    // Only the first user ID is primary.
    ASSERT_EQ(cert.user_ids().size(), 2u);
    for (const auto& u : cert.user_ids()) {
      const auto good = u.good_self_sigs(cert.primary_key());
      ASSERT_EQ(good.size(), 1u);
      // The user ID is recognised by its value, because its position in the certificate need not
      // be the order in which it was added.
      const bool first = u.component == uid("Alice <alice@example.org>");
      const auto* p = good[0]->hashed_area.get<packet::sp::PrimaryUserID>();
      // A missing subpacket and one that says false both count as not primary, so the comparison
      // treats them alike.
      EXPECT_EQ(p != nullptr && p->value, first);
      EXPECT_EQ(good[0]->type, types::SignatureType::PositiveCertification);
    }

    // The signing subkey's binding embeds a back signature in its hashed area; the encryption
    // subkey's does not.
    for (const auto& k : cert.subkeys()) {
      const auto good = k.good_self_sigs(cert.primary_key());
      ASSERT_EQ(good.size(), 1u);
      const auto* embedded = good[0]->hashed_area.get<packet::sp::EmbeddedSignature>();
      const bool signing = good[0]->key_flags()->for_signing();
      // The comparison works in both directions: a signing subkey without a back signature fails,
      // and so does an encryption subkey that carries one.
      ASSERT_EQ(embedded != nullptr, signing);
      if (signing) {
        packet::Signature back = *embedded->sig;
        EXPECT_EQ(back.type, types::SignatureType::PrimaryKeyBinding);
        EXPECT_EQ(back.creation_time(), types::Timestamp(kCreated));
        // The back signature is checked with the subkey as the signer, over the primary key and
        // that subkey. Without it the binding would not count as good for a signing subkey.
        EXPECT_TRUE(sig::verify_primary_key_binding(back, cert.primary_key(), k.component));
      }
      // The unhashed area is not covered by the binding signature, so the back signature must not
      // be placed there, not even as a second copy.
      EXPECT_EQ(good[0]->unhashed_area.lookup(packet::SubpacketTag::EmbeddedSignature), nullptr);
    }
  }
}

TEST(CertBuilder, DefaultCreationTimeIsAMinuteAgo) {
  // The clock is read on both sides of the generation, which may cross a second. If it read 1000
  // before and 1002 after, any creation time from 940 to 942 would pass.
  const auto before = types::Timestamp::now().secs();
  CertBuilder b;
  b.add_userid(uid("x")).add_signing_subkey().add_encryption_subkey();
  auto g = std::move(b).generate();
  const auto after = types::Timestamp::now().secs();
  ASSERT_TRUE(g) << g.error().report();
  const Cert& cert = g->cert;
  const auto created = cert.primary_key().creation_time.secs();
  EXPECT_GE(created, before - 60);
  EXPECT_LE(created, after - 60);
  EXPECT_EQ(cert.primary_key().version, 4);
  for (const auto& k : cert.subkeys()) {
    // The keys and signatures must share one creation time exactly, so the builder may not read
    // the clock anew for each of them.
    EXPECT_EQ(k.component.creation_time.secs(), created);
  }
  for (const packet::Signature* s : self_signatures(cert)) {
    EXPECT_EQ(s->creation_time(), types::Timestamp(created));
  }
  EXPECT_EQ(g->revocation.creation_time(), types::Timestamp(created));
  // No validity: nothing expires.
  const StandardPolicy policy;
  auto vc = ValidCertView::make(cert, policy, types::Timestamp::now());
  ASSERT_TRUE(vc) << vc.error().report();
  // Without a validity period there is no expiration time at all, rather than one far in the
  // future.
  EXPECT_EQ(vc->expiration_time(), std::nullopt);
  EXPECT_EQ(vc->keys().alive().collect().size(), 3u);
}

TEST(CertBuilder, RefusedKeys) {
  struct Case {
    const char* name;
    types::Profile profile;
    KeyBlueprint subkey;
    std::string_view text;
  };
  // Names an algorithm directly instead of leaving it to the suite. The signing flag is the same
  // for all of them, even for ElGamal and ML-KEM, which cannot sign; the expected texts still
  // speak of the key version, so that is the refusal that must be reported.
  const auto with = [](PK a) { return KeyBlueprint{flags({types::KeyFlags::kSign}), {}, {}, keys::KeyParams::of(a)}; };
  const auto v4 = types::Profile::RFC4880;
  const auto v6 = types::Profile::RFC9580;
  // The first five cases leave the algorithm to the suite: it has no single algorithm for signing
  // and encryption, no flag that tells it which to take, or no v4 form. The split key flag alone
  // counts as no flag for this purpose. The others name an algorithm that the key version does not
  // allow.
  const Case cases[] = {
      {"P256 sign+encrypt", v6,
       KeyBlueprint{flags({types::KeyFlags::kSign, types::KeyFlags::kEncryptStorage}), {}, CipherSuite::P256, {}},
       "Can't use key for encryption and signing"},
      {"Cv25519 authenticate+transport", v4,
       KeyBlueprint{flags({types::KeyFlags::kAuthenticate, types::KeyFlags::kEncryptTransport}), {}, {}, {}},
       "Can't use key for encryption and signing"},
      {"MLDSA no flags", v6, KeyBlueprint{types::KeyFlags(), {}, CipherSuite::MLDSA65_Ed25519, {}}, "No key flags set"},
      {"Cv448 split key only", v4, KeyBlueprint{flags({types::KeyFlags::kSplitKey}), {}, CipherSuite::Cv448, {}},
       "No key flags set"},
      {"MLDSA87 suite v4", v4, KeyBlueprint{flags({types::KeyFlags::kSign}), {}, CipherSuite::MLDSA87_Ed448, {}},
       "can't use algorithms for v4 keys"},
      {"v6 ElGamal", v6, with(PK::ElGamalEncrypt), "Can't generate v6 Elgamal keys"},
      {"v6 DSA", v6, KeyBlueprint{flags({types::KeyFlags::kSign}), {}, {}, keys::KeyParams::dsa(2048)},
       "Can't generate v6 DSA keys"},
      {"v6 legacy ECDH", v6,
       KeyBlueprint{flags({types::KeyFlags::kEncryptStorage}), {}, {},
                    keys::KeyParams::ecc(PK::ECDH, types::Curve(types::Curve::Kind::Cv25519))},
       "Can't generate a v6 Cv25519 key"},
      {"v6 legacy EdDSA", v6,
       KeyBlueprint{flags({types::KeyFlags::kSign}), {}, {}, keys::KeyParams::ecc(PK::EdDSA, types::Curve(types::Curve::Kind::Ed25519))},
       "Can't generate a v6 Ed25519 key"},
      {"v4 MLDSA65", v4, with(PK::MLDSA65_Ed25519), "Can't generate v4 MLDSA65+Ed25519 keys"},
      {"v4 MLDSA87", v4, with(PK::MLDSA87_Ed448), "Can't generate v4 MLDSA87+Ed448 keys"},
      {"v4 SLHDSA128s", v4, with(PK::SLHDSA128s), "Can't generate v4 SLHDSA128s keys"},
      {"v4 SLHDSA128f", v4, with(PK::SLHDSA128f), "Can't generate v4 SLHDSA128f keys"},
      {"v4 SLHDSA256s", v4, with(PK::SLHDSA256s), "Can't generate v4 SLHDSA256s keys"},
      {"v4 MLKEM1024", v4, with(PK::MLKEM1024_X448), "Can't generate v4 MLKEM1024+X448 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertBuilder b;
    // The refused key is added as a subkey, while the primary key keeps the defaults of its
    // profile, so the error can be traced to the blueprint under test.
    b.set_profile(c.profile).add_subkey(c.subkey);
    expect_error(status_of(std::move(b).generate()), ErrorKind::InvalidOperation, c.text);
  }

  // The same refusals hold for the primary key.
  CertBuilder primary_both;
  primary_both.set_primary_key_flags(flags({types::KeyFlags::kCertify, types::KeyFlags::kEncryptTransport}));
  expect_error(status_of(std::move(primary_both).generate()), ErrorKind::InvalidOperation,
               "Can't use key for encryption and signing");

  // A validity period of zero would be written as "never expires".
  CertBuilder zero;
  // Here the period belongs to the subkey alone and not to the builder. Just the kind of error is
  // checked, which differs from the InvalidOperation of the cases above.
  zero.add_subkey(flags({types::KeyFlags::kSign}), types::Duration(0));
  expect_error(status_of(std::move(zero).generate()), ErrorKind::InvalidArgument);
}

TEST(CertBuilder, AllowedSpecialCases) {
  // Under RSA one key serves signing and encryption.
  CertBuilder rsa;
  rsa.set_cipher_suite(CipherSuite::RSA2k)
      .set_creation_time(types::Timestamp(kCreated))
      .add_subkey(flags({types::KeyFlags::kSign, types::KeyFlags::kEncryptTransport}));
  auto g = std::move(rsa).generate();
  ASSERT_TRUE(g) << g.error().report();
  ASSERT_EQ(g->cert.subkeys().size(), 1u);
  const packet::Key& sub = g->cert.subkeys()[0].component;
  EXPECT_EQ(sub.pk_algo, PK::RSAEncryptSign);
  const auto good = g->cert.subkeys()[0].good_self_sigs(g->cert.primary_key());
  ASSERT_EQ(good.size(), 1u);
  // Both flags must arrive in one binding. As the subkey may sign, that binding also needs a back
  // signature, and good_self_sigs would not return it otherwise.
  EXPECT_EQ(good[0]->key_flags(), flags({types::KeyFlags::kSign, types::KeyFlags::kEncryptTransport}));

  // Explicit algorithms over the suite: RFC 9580 algorithms in v4 keys, and ML-KEM-768+X25519,
  // which is defined for v4 keys too; a subkey's own suite.
  CertBuilder explicit_algos;
  // The explicit algorithm wins over the suite: a v4 primary key from the Cv25519 suite would be
  // EdDSA, but Ed25519 is asked for and expected here.
  explicit_algos.set_primary_algorithm(keys::KeyParams::of(PK::Ed25519))
      .add_subkey(KeyBlueprint{flags({types::KeyFlags::kEncryptStorage}), {}, {}, keys::KeyParams::of(PK::MLKEM768_X25519)})
      .add_subkey(KeyBlueprint{flags({types::KeyFlags::kSign}), {}, CipherSuite::P384, {}});
  auto e = std::move(explicit_algos).generate();
  ASSERT_TRUE(e) << e.error().report();
  EXPECT_EQ(e->cert.primary_key().pk_algo, PK::Ed25519);
  EXPECT_EQ(e->cert.primary_key().version, 4);
  ASSERT_EQ(e->cert.subkeys().size(), 2u);
  std::vector<PK> sub_algos;
  for (const auto& k : e->cert.subkeys()) {
    sub_algos.push_back(k.component.pk_algo);
  }
  // Compared without regard to order, because the certificate may hold the subkeys in another
  // order than they were added.
  EXPECT_TRUE(std::ranges::is_permutation(sub_algos, std::vector<PK>{PK::MLKEM768_X25519, PK::ECDSA}));
  for (const auto& k : e->cert.subkeys()) {
    EXPECT_EQ(k.good_self_sigs(e->cert.primary_key()).size(), 1u);
  }
}

TEST(CertBuilder, TemplatesAndOptions) {
  // A template that claims primary for the second user ID keeps the first one from being made
  // primary; the template's own subpackets survive, its issuer does not.
  packet::Signature tmpl;
  // The template is never signed itself. It serves as a source of subpackets for the second user
  // ID's signature, so it needs no type, key or signature value.
  tmpl.hashed_area.add(packet::Subpacket(packet::sp::PrimaryUserID{true}, false));
  tmpl.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0x80, 0, 0, 0}, "note@example.org", {'h', 'i'}}, false));
  tmpl.hashed_area.add(packet::Subpacket(packet::sp::PreferredHashAlgorithms{{types::HashAlgorithm::SHA256}}, false));
  // The key ID is eight octets of 1 and belongs to no key in this test. Were it carried over, the
  // finished signature would name a second issuer.
  tmpl.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_octets(packet::Bytes(8, 1))}, false));

  const types::Fingerprint revoker = types::Fingerprint::from_octets(packet::Bytes(20, 0xAA));
  CertBuilder b;
  b.set_creation_time(types::Timestamp(kCreated))
      .add_userid(uid("first"))
      .add_userid(uid("second"), tmpl)
      .add_user_attribute(packet::UserAttribute{packet::Bytes{1, 2, 3}})
      .set_exportable(false)
      .set_features(types::Features(std::vector<std::uint8_t>{0x01}))
      .add_revocation_key(packet::sp::RevocationKey{0x80, PK::Ed25519, revoker});
  auto g = std::move(b).generate();
  ASSERT_TRUE(g) << g.error().report();
  const Cert& cert = g->cert;
  const types::Timestamp t(kCreated + 1);
  const StandardPolicy policy = StandardPolicy::at(t);
  auto vc = ValidCertView::make(cert, policy, t);
  ASSERT_TRUE(vc) << vc.error().report();
  auto primary = vc->primary_userid();
  ASSERT_TRUE(primary);
  // Were it not for the template, the first user ID would be primary, as in SelfSignatureContents.
  EXPECT_EQ(primary->bundle->component, uid("second"));
  const packet::Signature& second = *primary->binding;
  EXPECT_NE(second.hashed_area.get<packet::sp::NotationData>(), nullptr);
  // The template asked for SHA256 alone, but the builder's own preferences replace that entry. The
  // notation, for which the builder has no value, comes through unchanged.
  EXPECT_EQ(second.hashed_area.get<packet::sp::PreferredHashAlgorithms>()->algos,
            (std::vector<types::HashAlgorithm>{types::HashAlgorithm::SHA512, types::HashAlgorithm::SHA256}));
  EXPECT_EQ(second.issuers(), std::vector<types::KeyID>{cert.keyid()});
  for (const auto& u : cert.user_ids()) {
    if (u.component == uid("first")) {
      EXPECT_EQ(u.good_self_sigs(cert.primary_key())[0]->hashed_area.get<packet::sp::PrimaryUserID>(), nullptr);
    }
  }
  ASSERT_EQ(cert.user_attributes().size(), 1u);
  EXPECT_EQ(cert.user_attributes()[0].good_self_sigs(cert.primary_key()).size(), 1u);

  const auto sigs = self_signatures(cert);
  // One direct key signature, two on the user IDs and one on the attribute. There are no subkeys,
  // as none were asked for.
  ASSERT_EQ(sigs.size(), 4u);
  for (const packet::Signature* s : sigs) {
    // These options apply to the certificate as a whole, so they have to appear on each signature
    // and not just on the direct key signature.
    EXPECT_FALSE(s->exportable());
    EXPECT_EQ(s->hashed_area.get<packet::sp::Features>()->features, types::Features(std::vector<std::uint8_t>{0x01}));
    const auto* rk = s->hashed_area.get<packet::sp::RevocationKey>();
    ASSERT_NE(rk, nullptr);
    EXPECT_EQ(rk->fingerprint, revoker);
  }
  // Nothing of it leaves the system.
  auto exported = cert.to_packets(Cert::Form::Public, /*export_only=*/true);
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->empty());
}

TEST(CertBuilder, PasswordProtectsEveryKey) {
  const std::string pw = "correct horse";
  // The span does not own the password: it points into pw, which therefore has to live on through
  // generation and the decryptions below.
  const auto pw_bytes = std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size());
  for (const types::Profile profile : {types::Profile::RFC4880, types::Profile::RFC9580}) {
    SCOPED_TRACE(profile == types::Profile::RFC9580 ? "v6" : "v4");
    CertBuilder b = standard_builder(profile, CipherSuite::Cv25519);
    b.set_password(pw_bytes);
    auto g = std::move(b).generate();
    ASSERT_TRUE(g) << g.error().report();
    const Cert& cert = g->cert;
    // The lambda returns nothing because the fatal assertions of GoogleTest need a void function.
    // A failed one leaves the lambda but not the test, so the remaining keys are still checked.
    const auto check = [&](const packet::Key& k, keys::KeyRole role) {
      ASSERT_TRUE(k.secret.has_value());
      ASSERT_TRUE(std::holds_alternative<packet::EncryptedSecret>(*k.secret));
      // The usage octet shows how the secret part is protected: 253 is AEAD, expected for v6 keys,
      // and 254 is CFB with a SHA-1 check, expected for v4 keys.
      EXPECT_EQ(std::get<packet::EncryptedSecret>(*k.secret).usage, profile == types::Profile::RFC9580 ? 253 : 254);
      // The role has to match the key's place in the certificate, since under AEAD protection the
      // packet type goes into the key derivation and the authenticated data. A subkey opened as a
      // primary key would fail.
      auto open = keys::decrypt_secret(k, role, pw_bytes);
      ASSERT_TRUE(open) << open.error().report();
      EXPECT_TRUE(std::holds_alternative<packet::UnencryptedSecret>(*open->secret));
    };
    check(cert.primary_key(), keys::KeyRole::Primary);
    for (const auto& k : cert.subkeys()) {
      check(k.component, keys::KeyRole::Subkey);
    }
    // The signatures were made before protection and still hold.
    EXPECT_EQ(self_signatures(cert).size(), 4u);
  }
}

}  // namespace
}  // namespace pypelvane::cert
