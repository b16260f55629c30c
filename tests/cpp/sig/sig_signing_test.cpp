// Making signatures: pre-signing (version, salt, creation time, issuers, the v4 salt notation),
// the creation-time rule of templates, the material per algorithm, and round trips through the
// checks with the secret keys of other implementations and of the standards' vectors.
#include <gtest/gtest.h>

#include <chrono>

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/key.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/signing.h"
#include "sig/sig_test_util.h"

namespace pypelvane::sig {
namespace {

using Octets = std::vector<std::uint8_t>;
using testing::expect_error;

using testing::status_of;

// The primary key of a fixture (public or secret).
packet::Key primary_of(const std::string& path) {
  const auto packets = testing::load_packets(path);
  // gtest's ASSERT_ macros need a void function, so a missing or empty fixture is recorded with
  // EXPECT_ and the caller carries on with an empty key.
  EXPECT_FALSE(packets.empty());
  const packet::Key* k = packets.empty() ? nullptr : packets[0].get<packet::Key>();
  EXPECT_NE(k, nullptr) << path;
  // Returned as a copy, because the packet list that owns the key ends with this function.
  return k != nullptr ? *k : packet::Key{};
}

// Collects the notations named kSaltNotationName in area order. The pointers lead into the area
// itself, so they hold only while the area lives and is not changed.
std::vector<const packet::sp::NotationData*> salt_notations(const packet::SubpacketArea& area) {
  std::vector<const packet::sp::NotationData*> out;
  for (const auto& p : area.packets()) {
    if (const auto* n = std::get_if<packet::sp::NotationData>(&p.value()); n != nullptr && n->name == kSaltNotationName) {
      out.push_back(n);
    }
  }
  return out;
}

// Pre-signs builders for a v4 and a v6 key and checks what presign fills in. Version and algorithm
// come from the key; the salt, the issuer subpackets and the salt notation depend on the key's
// version.
TEST(SigSigning, PresignFollowsTheSigningKey) {
  const packet::Key v4 = primary_of("interop/keys/gpg/ed25519.pub.pgp");
  const packet::Key v6 = primary_of("rfc9580/A.3-v6-cert.asc");
  const auto v4_fp = *packet::key_fingerprint(v4);
  const auto v6_fp = *packet::key_fingerprint(v6);

  // v4: no salt (a supplied one is dropped); issuer key ID and fingerprint; one salt notation.
  SignatureBuilder b4(types::SignatureType::PositiveCertification);
  b4.salt = Octets(16, 7);
  ASSERT_TRUE(presign(b4, v4));
  EXPECT_EQ(b4.version, 4);
  EXPECT_EQ(b4.pk_algo, types::PublicKeyAlgorithm::EdDSA);
  // The builder named no hash, so this is the default.
  EXPECT_EQ(b4.hash_algo, types::HashAlgorithm::SHA512);
  EXPECT_TRUE(b4.salt.empty());
  ASSERT_NE(b4.hashed_area.get<packet::sp::IssuerFingerprint>(), nullptr);
  EXPECT_EQ(b4.hashed_area.get<packet::sp::IssuerFingerprint>()->fp, v4_fp);
  ASSERT_NE(b4.hashed_area.get<packet::sp::Issuer>(), nullptr);
  EXPECT_EQ(b4.hashed_area.get<packet::sp::Issuer>()->keyid, types::KeyID::from_fingerprint(v4_fp));
  EXPECT_EQ(salt_notations(b4.hashed_area).size(), 1u);
  EXPECT_TRUE(b4.unhashed_area.empty());
  // The creation time comes first.
  EXPECT_EQ(b4.hashed_area.packets().front().tag(), 2);

  // v6: a salt of the hash's size; the issuer fingerprint only; no salt notation.
  for (auto [hash, size] : {std::pair{types::HashAlgorithm::SHA512, 32u}, std::pair{types::HashAlgorithm::SHA256, 16u},
                            std::pair{types::HashAlgorithm::SHA3_256, 16u}}) {
    // A new builder for each hash: a salt left from an earlier pass would count as supplied and be
    // kept, so its size would prove nothing.
    SignatureBuilder b6(types::SignatureType::DirectKey);
    b6.hash_algo = hash;
    ASSERT_TRUE(presign(b6, v6));
    EXPECT_EQ(b6.version, 6);
    EXPECT_EQ(b6.salt.size(), size);
    EXPECT_EQ(b6.hashed_area.get<packet::sp::IssuerFingerprint>()->fp, v6_fp);
    EXPECT_EQ(b6.hashed_area.get<packet::sp::Issuer>(), nullptr);
    EXPECT_TRUE(salt_notations(b6.hashed_area).empty());
  }
  // Two fresh salts differ; a supplied salt is kept as given, whatever its size.
  SignatureBuilder x(types::SignatureType::DirectKey), y(types::SignatureType::DirectKey), given(types::SignatureType::DirectKey);
  // Five octets match neither of the salt sizes seen above, which shows that presign does not
  // measure or pad a supplied salt.
  given.salt = Octets(5, 9);
  ASSERT_TRUE(presign(x, v6) && presign(y, v6) && presign(given, v6));
  EXPECT_NE(x.salt, y.salt);
  EXPECT_EQ(given.salt, Octets(5, 9));

  // Issuer information already present in either area is not added again.
  SignatureBuilder named(types::SignatureType::DirectKey);
  // The key ID is made up and does not belong to the signing key: the presence of an issuer
  // decides, not whether it matches.
  named.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_octets(Octets(8, 1))}, false));
  ASSERT_TRUE(presign(named, v4));
  EXPECT_EQ(named.hashed_area.get<packet::sp::Issuer>(), nullptr);
  EXPECT_EQ(named.hashed_area.get<packet::sp::IssuerFingerprint>(), nullptr);
  // ... but for v6 only a fingerprint counts.
  SignatureBuilder named6(types::SignatureType::DirectKey);
  named6.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_octets(Octets(8, 1))}, false));
  ASSERT_TRUE(presign(named6, v6));
  // The same made-up Issuer as before, but it does not keep presign from adding the fingerprint,
  // since v6 signatures name their issuer by fingerprint.
  EXPECT_NE(named6.hashed_area.get<packet::sp::IssuerFingerprint>(), nullptr);

  // A v6 key and a hash without a salt size.
  for (auto h : {types::HashAlgorithm::SHA1, types::HashAlgorithm::MD5, types::HashAlgorithm::RipeMD, types::HashAlgorithm::from_octet(101)}) {
    SignatureBuilder b(types::SignatureType::DirectKey);
    b.hash_algo = h;
    expect_error(presign(b, v6), ErrorKind::UnsupportedHashAlgorithm);
    // Per-kind signing runs pre-signing first: the type is not looked at yet.
    SignatureBuilder wrong_type(types::SignatureType::Binary);
    // Two things are wrong with this builder, its Binary type and its hash. The error that comes
    // back tells which check ran first; a type check ahead of presign would give
    // UnsupportedSignatureType.
    wrong_type.hash_algo = h;
    struct NoSigner final : KeySigner {
      const packet::Key* key;
      explicit NoSigner(const packet::Key* k) : key(k) {}
      const packet::Key& public_key() const override { return *key; }
      Result<packet::SignatureMaterial> sign(types::HashAlgorithm, std::span<const std::uint8_t>) override {
        return std::unexpected(Error::invalid_operation("not reached"));
      }
    } signer(&v6);
    expect_error(status_of(sign_direct_key(wrong_type, signer, v6)), ErrorKind::UnsupportedHashAlgorithm);
  }
}

// A template may carry salt notations from its earlier signing, here even two. Reusing them would
// make the salt predictable, so presign removes them and adds one fresh value, leaving other
// notations alone.
TEST(SigSigning, SaltNotationIsReplacedByAFreshOne) {
  const packet::Key v4 = primary_of("interop/keys/gpg/ed25519.pub.pgp");
  packet::Signature old;
  old.type = types::SignatureType::PositiveCertification;
  old.pk_algo = types::PublicKeyAlgorithm::EdDSA;
  old.hash_algo = types::HashAlgorithm::SHA256;
  old.hashed_area.add(packet::Subpacket(packet::sp::SignatureCreationTime{types::Timestamp(1000)}, false));
  old.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0, 0, 0, 0}, std::string(kSaltNotationName), Octets(32, 0xAB)}, false));
  old.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0x80, 0, 0, 0}, "note@example.org", {'h', 'i'}}, false));
  old.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0, 0, 0, 0}, std::string(kSaltNotationName), Octets(32, 0xCD)}, false));

  auto b = SignatureBuilder::from_template(old);
  // A fixed clock well past the template's time of 1000, so that pre-signing has a valid creation
  // time to choose: 5000 less 60 seconds is 4940, which is later than 1000.
  b.set_reference_time(types::Timestamp(5000));
  ASSERT_TRUE(presign(b, v4));
  const auto salts = salt_notations(b.hashed_area);
  // Two salt notations went in and one comes out, so replacing just the first match would not be
  // enough.
  ASSERT_EQ(salts.size(), 1u);
  EXPECT_EQ(salts[0]->value.size(), 32u);
  // Compared with both old values, since either of them could have been the one left behind.
  EXPECT_NE(salts[0]->value, Octets(32, 0xAB));
  EXPECT_NE(salts[0]->value, Octets(32, 0xCD));
  EXPECT_EQ(salts[0]->flags, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(kSaltNotationName.size(), 30u);
  // The other notation stays.
  int others = 0;
  for (const auto& p : b.hashed_area.packets()) {
    if (const auto* n = std::get_if<packet::sp::NotationData>(&p.value()); n != nullptr && n->name == "note@example.org") {
      ++others;
    }
    // Subpacket type 20 is notation data, so this covers the fresh salt as well as the notation
    // that was kept. A critical notation unknown to a reader would make it reject the signature.
    if (p.tag() == 20) {
      EXPECT_FALSE(p.critical());
    }
  }
  EXPECT_EQ(others, 1);
  // Signing again replaces it again.
  const Octets first = salts[0]->value;
  // The first salt was copied out above because this call rewrites the hashed area, after which
  // the pointers in salts must not be used.
  ASSERT_TRUE(presign(b, v4));
  ASSERT_EQ(salt_notations(b.hashed_area).size(), 1u);
  EXPECT_NE(salt_notations(b.hashed_area)[0]->value, first);
}

// Covers the time chosen when a signature is made from an older one: the new one has to be later
// than its template, yet not later than the reference time.
TEST(SigSigning, CreationTimeOfTemplates) {
  packet::Signature tmpl;
  tmpl.type = types::SignatureType::PositiveCertification;
  tmpl.hashed_area.add(packet::Subpacket(packet::sp::SignatureCreationTime{types::Timestamp(1'000'000)}, false));

  struct Case {
    const char* name;
    std::optional<std::uint32_t> template_time;  // none: a fresh builder
    std::uint32_t now;
    std::optional<std::uint32_t> explicit_time;
    std::optional<std::uint32_t> expected;  // none: the template error
  };
  // The template rows follow one rule: take the later of now - 60 and template + 1, and fail if
  // that lies after now. With now 1'000'500 the choice is 1'000'440 over 1'000'001; with now
  // 1'000'010 it is 1'000'001 over 999'950; with now 1'000'000 the earliest allowed time,
  // 1'000'001, is still to come, hence the error. A fresh builder is not backdated.
  const Case cases[] = {
      {"fresh builder: now", std::nullopt, 2'000'000, std::nullopt, 2'000'000},
      {"template a while ago: backdated by 60 s", 1'000'000, 1'000'500, std::nullopt, 1'000'440},
      {"template just now: one second after it", 1'000'000, 1'000'010, std::nullopt, 1'000'001},
      {"template one second ago", 1'000'000, 1'000'001, std::nullopt, 1'000'001},
      {"template at the same second", 1'000'000, 1'000'000, std::nullopt, std::nullopt},
      {"template in the future", 1'000'000, 999'000, std::nullopt, std::nullopt},
      {"explicit time wins", 1'000'000, 999'000, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureBuilder b = c.template_time ? SignatureBuilder::from_template(tmpl)
                                         : SignatureBuilder(types::SignatureType::PositiveCertification);
    // Fixing the reference time keeps the results independent of the real clock.
    b.set_reference_time(types::Timestamp(c.now));
    if (c.explicit_time) {
      // An explicit time skips the template rule altogether: the last row gets 5, far before its
      // template and with a clock that would otherwise fail.
      b.set_creation_time(types::Timestamp(*c.explicit_time));
    }
    auto t = b.effective_creation_time();
    if (c.expected) {
      ASSERT_TRUE(t) << t.error().report();
      EXPECT_EQ(t->secs(), *c.expected);
    } else {
      expect_error(status_of(t), ErrorKind::InvalidOperation,
                   "Cannot create valid signature newer than SignatureBuilder template");
    }
  }

  // Renewing from the same template: at most 60 times within one second.
  SignatureBuilder renew = SignatureBuilder::from_template(tmpl);
  const packet::Key v4 = primary_of("interop/keys/gpg/ed25519.pub.pgp");
  packet::Signature current = tmpl;
  int renewed = 0;
  // The clock stands still at 1'000'060. The first pass gives 1'000'001, since now - 60 is only
  // the template's own time, and each later pass adds one second. The 60th reaches 1'000'060; the
  // 61st would need 1'000'061 and fails. The bound of 100 just has to exceed that, so that the
  // loop ends by the failure.
  for (int i = 0; i < 100; ++i) {
    SignatureBuilder next = SignatureBuilder::from_template(current);
    next.set_reference_time(types::Timestamp(1'000'060));
    if (!presign(next, v4)) {
      break;
    }
    // The hashed area holds the creation time, so copying it is enough to make this result the
    // template of the next pass.
    current.hashed_area = next.hashed_area;
    ++renewed;
  }
  EXPECT_EQ(renewed, 60);
  EXPECT_EQ(current.creation_time()->secs(), 1'000'060u);
}

// A signer for the primary key of a secret key fixture.
SecretKeySigner signer_for(const packet::Key& key) {
  // The signer has to keep its own key: callers pass temporaries, as in
  // signer_for(primary_of(...)), and use public_key() after these are gone.
  auto s = SecretKeySigner::create(key);
  EXPECT_TRUE(s) << s.error().report();
  return std::move(s).value();
}

// Goes through the refusals in signing, from the key material up to the per-kind operations, and
// pins the error kind of each, as callers tell the cases apart by it.
TEST(SigSigning, MaterialErrors) {
  // RSA has no DigestInfo for SHA3.
  const packet::Key rsa = primary_of("interop/keys/gpg/rsa2048.sec.pgp");
  // The content is arbitrary, since each sign_material call in this test is expected to fail. It
  // is not even the length of a SHA3-512 digest, but the error named is still the algorithm.
  const Octets digest(32, 0x42);
  for (auto h : {types::HashAlgorithm::SHA3_256, types::HashAlgorithm::SHA3_512}) {
    expect_error(status_of(sign_material(rsa, h, digest)), ErrorKind::InvalidArgument,
                 "Algorithm " + h.display() + " not representable");
  }
  auto signer = signer_for(rsa);
  SignatureBuilder b(types::SignatureType::DirectKey);
  b.hash_algo = types::HashAlgorithm::SHA3_256;
  // The same refusal, now through the per-kind operation: it arises after pre-signing has accepted
  // the hash and must come up unchanged.
  expect_error(status_of(sign_direct_key(b, signer, signer.public_key())), ErrorKind::InvalidArgument,
               "Algorithm SHA3-256 not representable");

  // No secret, or an encrypted one.
  expect_error(status_of(SecretKeySigner::create(primary_of("interop/keys/gpg/rsa2048.pub.pgp"))),
               ErrorKind::InvalidOperation);
  // A password-protected secret is refused at creation, so a signer is not made first to fail
  // later in sign().
  expect_error(status_of(SecretKeySigner::create(primary_of("interop/keys/gpg/rsa2048.sec-pw.asc"))),
               ErrorKind::InvalidOperation);
  // sign_material can be called without a SecretKeySigner, so it has to notice a missing secret
  // itself.
  expect_error(status_of(sign_material(primary_of("interop/keys/gpg/rsa2048.pub.pgp"), types::HashAlgorithm::SHA256, digest)),
               ErrorKind::InvalidOperation);

  // An encryption-only key does not sign.
  const auto packets = testing::load_packets("interop/keys/gpg/nistp256.sec.pgp");
  // The primary key of this fixture is ECDSA, so the ECDH key has to be searched for. The pointer
  // leads into packets, which must stay alive until it has been used.
  const packet::Key* ecdh = nullptr;
  for (const auto& p : packets) {
    if (const packet::Key* k = p.get<packet::Key>(); k != nullptr && k->pk_algo == types::PublicKeyAlgorithm::ECDH) {
      ecdh = k;
    }
  }
  ASSERT_NE(ecdh, nullptr);
  // This key does have its secret; the algorithm is what rules it out. round_trip relies on this
  // error kind to recognize encryption subkeys.
  expect_error(status_of(sign_material(*ecdh, types::HashAlgorithm::SHA256, digest)),
               ErrorKind::UnsupportedPublicKeyAlgorithm);

  // DSA signatures of version 6 are not made.
  packet::Key dsa6 = primary_of("interop/keys/gpg/dsa2048.sec.pgp");
  ASSERT_EQ(dsa6.pk_algo, types::PublicKeyAlgorithm::DSA);
  // Changing the version of the copy is enough: the material is still valid, so the signer is
  // created, and presign takes version 6 from the key. The refusal therefore comes from signing
  // itself.
  dsa6.version = 6;
  auto dsa_signer = signer_for(dsa6);
  expect_error(status_of(sign_direct_key(SignatureBuilder(types::SignatureType::DirectKey), dsa_signer, dsa6)),
               ErrorKind::BadSignature, "Version 6 signatures using DSA MUST NOT be created");

  // The per-kind operations accept their own types only.
  expect_error(status_of(sign_direct_key(SignatureBuilder(types::SignatureType::SubkeyBinding), signer, rsa)),
               ErrorKind::UnsupportedSignatureType);
  // The empty user ID plays no part, as the type is refused. The key and the default hash pass
  // pre-signing, so the type check is what answers here.
  expect_error(status_of(sign_userid_binding(SignatureBuilder(types::SignatureType::CertificationApproval), signer, rsa,
                                             packet::UserID{})),
               ErrorKind::UnsupportedSignatureType);
  expect_error(status_of(sign_primary_key_binding(SignatureBuilder(types::SignatureType::SubkeyBinding), signer, rsa, rsa)),
               ErrorKind::UnsupportedSignatureType);
}

// SHA-1 is still accepted for signing, but input that carries the marks of a collision attack must
// yield an error and no signature.
TEST(SigSigning, Sha1CollisionMakesASignatureImpossible) {
  // The SHAttered prefix (RFC 9580 signatures over SHA-1 hash the document first, so the attack
  // blocks meet the detector exactly as in the published collision).
  const Octets attacked = testing::read_file(testing::data_dir() / "sha1dc/shattered-1.prefix.bin");
  ASSERT_EQ(attacked.size(), 320u);
  auto signer = signer_for(primary_of("interop/keys/gpg/rsa2048.sec.pgp"));

  SignatureBuilder b(types::SignatureType::Binary);
  b.hash_algo = types::HashAlgorithm::SHA1;
  // The context is built by hand, as a caller hashing a document would do, and its algorithm has
  // to be the one set in the builder.
  auto ctx = crypto::hash::context(types::HashAlgorithm::SHA1);
  ASSERT_TRUE(ctx);
  ctx->update(attacked);
  // The context is moved in and used up: signing finishes the hash, so each signature needs a
  // context of its own.
  auto r = sign_with_context(b, signer, std::move(*ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SHA-1 Collision detected");

  // Harmless data signs and verifies under the same key and hash.
  auto plain = crypto::hash::context(types::HashAlgorithm::SHA1);
  plain->update(std::string_view("harmless"));
  // The builder is the one from the failed attempt, so what changes the outcome is the data and
  // not the key, the hash or the settings.
  auto good = sign_with_context(b, signer, std::move(*plain));
  ASSERT_TRUE(good) << good.error().report();
  packet::Signature s = *good;
  // Checks against the digest kept at signing, so the document need not be hashed again.
  ASSERT_TRUE(check_digest(s, signer.public_key(), *good->computed_digest));
}

// A secret key fixture and the algorithm its primary key must have, so that a swapped or wrongly
// parsed file does not pass for the intended case.
struct RoundTrip {
  const char* path;
  types::PublicKeyAlgorithm algo;
};

// Totals over several fixtures. Subkeys are skipped without a failure where they do not apply, so
// the tests set lower bounds on these counts to notice when nothing was exercised.
struct Made {
  int subkey_bindings = 0;
  int back_signatures = 0;
};

// Signs every kind the fixture allows with its own keys, and checks the results.
void round_trip(const RoundTrip& t, Made& made) {
  SCOPED_TRACE(t.path);
  const auto packets = testing::load_packets(t.path);
  // A failed ASSERT_ leaves just this function; the calling loop goes on with the next fixture.
  ASSERT_FALSE(packets.empty());
  const packet::Key& primary_secret = *packets[0].get<packet::Key>();
  ASSERT_EQ(primary_secret.pk_algo, t.algo);
  auto signer = signer_for(primary_secret);
  const packet::Key& primary = signer.public_key();
  const std::uint8_t version = primary.version;

  // Properties shared by the direct key and user ID signatures. A failed ASSERT_ in here ends the
  // lambda, not round_trip, so the checks after the call still run.
  const auto expect_shape = [&](const packet::Signature& s) {
    EXPECT_EQ(s.version, version);
    EXPECT_EQ(s.pk_algo, t.algo);
    ASSERT_TRUE(s.computed_digest.has_value());
    // The two stored octets let a reader discard a wrong digest before doing any public key work,
    // so they must be the start of the digest that was signed.
    EXPECT_EQ(s.digest_prefix[0], (*s.computed_digest)[0]);
    EXPECT_EQ(s.digest_prefix[1], (*s.computed_digest)[1]);
    EXPECT_EQ(salt_notations(s.hashed_area).size(), version == 4 ? 1u : 0u);
    EXPECT_EQ(s.salt.size(), version == 6 ? *crypto::hash::v6_salt_size(s.hash_algo) : 0u);
    // Written and read back: the same signature.
    Octets body;
    ASSERT_TRUE(s.serialize(body));
    auto parsed = packet::parse_signature(body);
    ASSERT_TRUE(parsed) << parsed.error().report();
    // The parser sees the signature body alone and cannot know the digest kept at signing, so
    // equality has to hold without it.
    EXPECT_EQ(*parsed, s);
  };

  // Direct key signature.
  auto direct = sign_direct_key(SignatureBuilder(types::SignatureType::DirectKey), signer, primary);
  ASSERT_TRUE(direct) << direct.error().report();
  expect_shape(*direct);
  {
    packet::Signature s = *direct;
    // Without the kept digest, the check has to work it out again from the key and the signature
    // fields.
    s.computed_digest.reset();
    EXPECT_TRUE(verify_direct_key(s, primary, primary)) << verify_direct_key(s, primary, primary).error().report();
  }

  // User ID binding, over a user ID of our own; another user ID does not match it.
  const packet::UserID uid{Octets{'R', 'o', 'u', 'n', 'd', ' ', '<', 't', '@', 'x', '>'}};
  SignatureBuilder cert(types::SignatureType::PositiveCertification);
  // Differs from the default SHA512, so the check below shows that the builder's choice is used
  // and not replaced. On v6 keys it also calls for a 16-octet salt in place of 32.
  cert.hash_algo = types::HashAlgorithm::SHA256;
  auto binding = sign_userid_binding(cert, signer, primary, uid);
  ASSERT_TRUE(binding) << binding.error().report();
  expect_shape(*binding);
  EXPECT_EQ(binding->hash_algo, types::HashAlgorithm::SHA256);
  {
    packet::Signature s = *binding;
    auto r = verify_userid_binding(s, primary, primary, uid);
    EXPECT_TRUE(r) << r.error().report();
    packet::Signature other = *binding;
    // The copy still carries the digest from signing. The expected failure means that verification
    // must hash the user ID it is given and not rely on that stored value.
    expect_error(verify_userid_binding(other, primary, primary, packet::UserID{Octets{'x'}}), ErrorKind::ManipulatedMessage);
  }

  // Subkey binding and, for subkeys that can sign, the back signature.
  for (const packet::Packet& p : packets) {
    const packet::Key* sub = p.get<packet::Key>();
    // The primary key also passes get<packet::Key>(), so the tag is needed to keep it from being
    // bound to itself as a subkey.
    if (sub == nullptr || p.tag() != types::Tag::SecretSubkey) {
      continue;
    }
    // The same key without its secret, given by the last field. The binding covers public parts
    // only, so signing and checking can both work from this copy.
    packet::Key sub_public{sub->version, sub->creation_time, sub->pk_algo, sub->mpis, std::nullopt};
    auto sb = sign_subkey_binding(SignatureBuilder(types::SignatureType::SubkeyBinding), signer, primary, sub_public);
    ASSERT_TRUE(sb) << sb.error().report();
    packet::Signature s = *sb;
    EXPECT_TRUE(verify_subkey_binding(s, primary, primary, sub_public));
    ++made.subkey_bindings;

    // Creating the signer succeeds for encryption subkeys too, since they have a usable secret;
    // whether the algorithm can sign shows in the next call.
    auto sub_signer = SecretKeySigner::create(*sub);
    ASSERT_TRUE(sub_signer);
    // The roles turn round here: the subkey signs, over the same primary key and subkey, to show
    // that its holder agrees to the binding.
    auto back = sign_primary_key_binding(SignatureBuilder(types::SignatureType::PrimaryKeyBinding), *sub_signer, primary,
                                         sub_public);
    // Just this error kind means that the subkey cannot sign. Other errors fall through to the
    // ASSERT below, so a broken signing subkey is not skipped.
    if (!back && back.error().is(ErrorKind::UnsupportedPublicKeyAlgorithm)) {
      continue;  // an encryption subkey
    }
    ASSERT_TRUE(back) << back.error().report();
    packet::Signature bs = *back;
    // No separate signer argument, unlike the other checks: a back signature is made by the subkey
    // itself.
    EXPECT_TRUE(verify_primary_key_binding(bs, primary, sub_public));
    ++made.back_signatures;
  }
}

TEST(SigSigning, RoundTripWithClassicalKeys) {
  // Unprotected secret keys made by GnuPG 2.2.40, RNP 0.16.3 and OpenPGP.js 6.3.2.
  const RoundTrip keys[] = {
      {"interop/keys/gpg/rsa2048.sec.pgp", types::PublicKeyAlgorithm::RSAEncryptSign},
      {"interop/keys/gpg/dsa2048.sec.pgp", types::PublicKeyAlgorithm::DSA},
      {"interop/keys/gpg/nistp256.sec.pgp", types::PublicKeyAlgorithm::ECDSA},
      {"interop/keys/rnp/p384.sec.pgp", types::PublicKeyAlgorithm::ECDSA},
      {"interop/keys/gpg/nistp521.sec.pgp", types::PublicKeyAlgorithm::ECDSA},
      {"interop/keys/gpg/ed25519.sec.pgp", types::PublicKeyAlgorithm::EdDSA},
      {"interop/keys/rnp/dsa3072-rsa.sec.pgp", types::PublicKeyAlgorithm::DSA},
      {"interop/keys/openpgpjs/v4-curve25519.sec.pgp", types::PublicKeyAlgorithm::Ed25519},
      {"interop/keys/openpgpjs/v4-curve448.sec.pgp", types::PublicKeyAlgorithm::Ed448},
      {"interop/keys/openpgpjs/v6-curve25519.sec.pgp", types::PublicKeyAlgorithm::Ed25519},
      {"interop/keys/openpgpjs/v6-curve448.sec.pgp", types::PublicKeyAlgorithm::Ed448},
      {"interop/keys/openpgpjs/v6-rsa3072.sec.pgp", types::PublicKeyAlgorithm::RSAEncryptSign},
      {"interop/keys/openpgpjs/v6-nistp384.sec.pgp", types::PublicKeyAlgorithm::ECDSA},
      {"interop/keys/openpgpjs/v6-multi-subkeys.sec.pgp", types::PublicKeyAlgorithm::Ed25519},
  };
  Made made;
  for (const auto& k : keys) {
    round_trip(k, made);
  }
  // There are 14 fixtures, so this asks for one subkey binding per fixture on average. The second
  // bound makes sure that some subkeys got past the encryption-only exit.
  EXPECT_GE(made.subkey_bindings, 14);
  EXPECT_GE(made.back_signatures, 2);
}

TEST(SigSigning, RoundTripWithPostQuantumKeys) {
  // The OpenPGP post-quantum test vectors' secret keys (RFC 9980).
  const RoundTrip keys[] = {
      {"pqc/v6-mldsa-65-sample-sk.asc", types::PublicKeyAlgorithm::MLDSA65_Ed25519},
      {"pqc/v6-mldsa-87-sample-sk.asc", types::PublicKeyAlgorithm::MLDSA87_Ed448},
      {"pqc/v6-slhdsa-128f-sample-sk.asc", types::PublicKeyAlgorithm::SLHDSA128f},
  };
  Made made;
  for (const auto& k : keys) {
    round_trip(k, made);
  }
  // Three fixtures, so one binding each on average. Back signatures have no lower bound here.
  EXPECT_GE(made.subkey_bindings, 3);
}

TEST(SigSigning, SmallSlhDsaSignatures) {
  // The "s" parameter sets sign slowly: one direct key signature each.
  for (const char* path : {"pqc/v6-slhdsa-128s-sample-sk.asc", "pqc/v6-slhdsa-256s-sample-sk.asc"}) {
    SCOPED_TRACE(path);
    auto signer = signer_for(primary_of(path));
    // The full round trip would sign several times per key; one signature and its check still
    // cover the parameter set.
    auto sig = sign_direct_key(SignatureBuilder(types::SignatureType::DirectKey), signer, signer.public_key());
    ASSERT_TRUE(sig) << sig.error().report();
    packet::Signature s = *sig;
    EXPECT_TRUE(verify_direct_key(s, signer.public_key(), signer.public_key()));
  }
}

}  // namespace
}  // namespace pypelvane::sig
