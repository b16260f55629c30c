// Checking signatures against keys: the self-signatures that other implementations and the
// standards' vectors made, for every signing algorithm; the checks that come before the public-key
// operation; the verification cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "openpgp/packet/key.h"
#include "keys/keys_test_util.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/verification_cache.h"
#include "sig/sig_test_util.h"

namespace pypelvane::sig {
namespace {

using testing::BoundSignature;
using Octets = std::vector<std::uint8_t>;
using testing::expect_error;

// Checks fixture signatures and altered copies of them at three levels: whole certificates, single
// digests with a key, and raw signature material; then it checks the verification cache. For
// certificates, load_packets supplies the packets, bound_signatures pairs signatures with their
// components, this filter drops those that name other issuers, and check_bound picks the check for
// verify_self_signatures to tally. A BoundSignature points into the packet vector, so that vector
// must outlive it. Successful checks mark the signature they are given, so tests work on copies
// wherever the unmarked one is needed again. Some tests share the process-wide cache and compare
// its counters before and after; others build a cache of their own.
bool is_self_signature(const packet::Signature& sig, const packet::Key& primary) {
  const auto fp = packet::key_fingerprint(primary);
  const auto fps = sig.issuer_fingerprints();
  const auto ids = sig.issuers();
  // A signature that names no issuer is treated as the primary key's own, so it gets verified
  // instead of silently skipped.
  if (fps.empty() && ids.empty()) {
    return true;
  }
  // One match is enough, by fingerprint or by the key ID derived from it. A signature that carries
  // just a key ID is therefore still recognised.
  return std::find(fps.begin(), fps.end(), *fp) != fps.end() ||
         std::find(ids.begin(), ids.end(), types::KeyID::from_fingerprint(*fp)) != ids.end();
}

// Checks a signature by the kind of component it is bound to, made by the primary key.
Status check_bound(BoundSignature& b) {
  // The primary key is passed twice because it plays two roles: first the signer, then the key of
  // the certificate being signed. For a self-signature they are the same.
  switch (b.kind) {
    case BoundSignature::Kind::DirectKey: return verify_direct_key(b.sig, *b.primary, *b.primary);
    case BoundSignature::Kind::UserID:
      // A User ID can carry two kinds of signature with separate checks, so the component alone
      // does not decide; the signature type does.
      if (b.sig.type == types::SignatureType::CertificationApproval) {
        return verify_userid_approval(b.sig, *b.primary, *b.primary, *b.uid);
      }
      return verify_userid_binding(b.sig, *b.primary, *b.primary, *b.uid);
    case BoundSignature::Kind::UserAttribute:
      return verify_user_attribute_binding(b.sig, *b.primary, *b.primary, *b.ua);
    case BoundSignature::Kind::Subkey: return verify_subkey_binding(b.sig, *b.primary, *b.primary, *b.subkey);
  }
  // The enumerators all return above, so control gets here only if kind holds a value outside the
  // enum.
  return std::unexpected(Error::invalid_argument("unreachable"));
}

// Tallies only signatures that verified, so a minimum asked of a count fails both when signatures
// are absent and when they do not verify. A subkey binding with a good back signature adds to both
// subkey and backsig.
struct Counts {
  int direct = 0, uid = 0, ua = 0, subkey = 0, backsig = 0;
};

// Verifies every self-signature of the certificate(s) in `path`, and every back signature embedded
// in a subkey binding.
Counts verify_self_signatures(const std::string& path) {
  Counts n;
  // Held in a named local for the whole loop, because the bound signatures point to the keys and
  // user IDs stored in it.
  const auto packets = testing::load_packets(path);
  for (BoundSignature& b : testing::bound_signatures(packets)) {
    // Certifications by other keys cannot be checked with the primary key, so they are left out
    // instead of counted as failures.
    if (!is_self_signature(b.sig, *b.primary)) {
      continue;
    }
    SCOPED_TRACE(b.sig.type.display() + " (v" + std::to_string(b.sig.version) + ", " + b.sig.pk_algo.display() +
                 ", " + b.sig.hash_algo.display() + ")");
    // Taken before the check, which writes the digest and the marks into b.sig. This copy serves
    // as the reference for the comparison and as an unmarked signature for the wrong-digest check.
    const packet::Signature as_read = b.sig;
    const auto r = check_bound(b);
    // The streamed report is evaluated only when the expectation fails, so r.error() is not
    // touched on success.
    EXPECT_TRUE(r) << r.error().report();
    // The steps below dereference computed_digest, which only a successful check fills in; going
    // on also keeps the failed signature out of the counts.
    if (!r) {
      continue;
    }
    // What a successful check records: the digest, and the marks on what it covered.
    EXPECT_TRUE(b.sig.computed_digest.has_value());
    EXPECT_EQ(b.sig, as_read);  // the encoding is unchanged
    for (const auto& p : b.sig.hashed_area.packets()) {
      EXPECT_TRUE(p.authenticated()) << p.debug();
    }
    // The same signature over another digest does not verify (the first octet: DSA and ECDSA use
    // only the leftmost part of a long digest).
    packet::Signature other = as_read;
    // Starts from the digest the successful check recorded, so the wrong one has the right length
    // and differs in a single bit.
    Octets wrong = *b.sig.computed_digest;
    wrong.front() ^= 0x01;
    expect_error(check_digest(other, *b.primary, wrong),
                 ErrorKind::ManipulatedMessage);
    switch (b.kind) {
      case BoundSignature::Kind::DirectKey: ++n.direct; break;
      case BoundSignature::Kind::UserID: ++n.uid; break;
      case BoundSignature::Kind::UserAttribute: ++n.ua; break;
      case BoundSignature::Kind::Subkey: ++n.subkey; break;
    }
    if (b.kind == BoundSignature::Kind::Subkey) {
      // The lookup covers the hashed area only and gives null when there is no embedded signature,
      // as for a subkey that does not sign.
      if (const auto* e = b.sig.hashed_area.get<packet::sp::EmbeddedSignature>()) {
        // Copied because the embedded signature is const here and the check marks what it is
        // given.
        packet::Signature back = *e->sig;
        // The roles are reversed from the binding itself: here the subkey is the signer, vouching
        // for the primary key.
        const auto br = verify_primary_key_binding(back, *b.primary, *b.subkey);
        EXPECT_TRUE(br) << "back signature: " << br.error().report();
        n.backsig += br ? 1 : 0;
      }
    }
  }
  return n;
}

// Runs each certificate through verify_self_signatures and sets minimum counts, not exact ones, so
// a fixture may hold more signatures than the test names.
TEST(SigVerify, SelfSignaturesOfOtherImplementationsVerify) {
  struct Sample {
    const char* path;
    types::PublicKeyAlgorithm algo;  // of the primary key
    bool has_subkey;
  };
  // Producers: GnuPG 2.2.40, RNP 0.16.3, OpenPGP.js 6.3.2 (tests/data/interop).
  const Sample samples[] = {
      {"interop/keys/gpg/rsa2048.pub.pgp", types::PublicKeyAlgorithm::RSAEncryptSign, true},
      {"interop/keys/gpg/dsa2048.pub.pgp", types::PublicKeyAlgorithm::DSA, true},
      {"interop/keys/gpg/nistp256.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/gpg/nistp384.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/gpg/nistp521.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/gpg/ed25519.pub.pgp", types::PublicKeyAlgorithm::EdDSA, true},
      {"interop/keys/gpg/photo.pub.pgp", types::PublicKeyAlgorithm::RSAEncryptSign, true},
      {"interop/keys/rnp/rsa4096.pub.pgp", types::PublicKeyAlgorithm::RSAEncryptSign, true},
      {"interop/keys/rnp/dsa1024-elg.pub.pgp", types::PublicKeyAlgorithm::DSA, true},
      {"interop/keys/rnp/dsa3072-rsa.pub.pgp", types::PublicKeyAlgorithm::DSA, true},
      {"interop/keys/rnp/p256.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/rnp/p384.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/rnp/p521.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/rnp/ed25519.pub.pgp", types::PublicKeyAlgorithm::EdDSA, true},
      {"interop/keys/openpgpjs/v4-rsa3072.pub.pgp", types::PublicKeyAlgorithm::RSAEncryptSign, true},
      {"interop/keys/openpgpjs/v4-nistP256.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/openpgpjs/v4-nistP521.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/openpgpjs/v4-curve25519legacy.pub.pgp", types::PublicKeyAlgorithm::EdDSA, true},
      {"interop/keys/openpgpjs/v4-curve25519.pub.pgp", types::PublicKeyAlgorithm::Ed25519, true},
      {"interop/keys/openpgpjs/v4-curve448.pub.pgp", types::PublicKeyAlgorithm::Ed448, true},
      {"interop/keys/openpgpjs/v6-curve25519.pub.pgp", types::PublicKeyAlgorithm::Ed25519, true},
      {"interop/keys/openpgpjs/v6-curve448.pub.pgp", types::PublicKeyAlgorithm::Ed448, true},
      {"interop/keys/openpgpjs/v6-nistp384.pub.pgp", types::PublicKeyAlgorithm::ECDSA, true},
      {"interop/keys/openpgpjs/v6-rsa3072.pub.pgp", types::PublicKeyAlgorithm::RSAEncryptSign, true},
      {"interop/keys/openpgpjs/v6-multi-subkeys.pub.pgp", types::PublicKeyAlgorithm::Ed25519, true},
  };
  // Summed over all samples, since a certificate whose subkeys only encrypt has no back signature
  // and could not meet a minimum of its own.
  int backsigs = 0;
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.path);
    const auto packets = testing::load_packets(s.path);
    ASSERT_FALSE(packets.empty());
    // Guards the dereference on the next line. A failed ASSERT leaves the whole test, so later
    // samples are not tried.
    ASSERT_NE(packets[0].get<packet::Key>(), nullptr);
    EXPECT_EQ(packets[0].get<packet::Key>()->pk_algo, s.algo);
    const Counts n = verify_self_signatures(s.path);
    // The primary key may be covered by a direct key signature or by a user ID binding, depending
    // on the producer, so either one satisfies this.
    EXPECT_GE(n.uid + n.direct, 1);
    // With has_subkey set, at least one subkey binding must have verified; without it the minimum
    // is 0, which holds trivially.
    EXPECT_GE(n.subkey, s.has_subkey ? 1 : 0);
    backsigs += n.backsig;
  }
  // A signing subkey's binding embeds a back signature, checked with the subkey.
  EXPECT_GE(backsigs, 1);
  // The photo ID's binding is a user attribute binding.
  EXPECT_GE(verify_self_signatures("interop/keys/gpg/photo.pub.pgp").ua, 1);
}

TEST(SigVerify, StandardAndPostQuantumSamplesVerify) {
  struct Sample {
    const char* path;
    types::PublicKeyAlgorithm algo;
  };
  // RFC 9580 Appendix A; the OpenPGP post-quantum test vectors (RFC 9980).
  const Sample samples[] = {
      {"rfc9580/A.3-v6-cert.asc", types::PublicKeyAlgorithm::Ed25519},
      {"pqc/v4-eddsa-sample-pk.asc", types::PublicKeyAlgorithm::Ed25519},
      {"pqc/v6-eddsa-sample-pk.asc", types::PublicKeyAlgorithm::Ed25519},
      {"pqc/v6-mldsa-65-sample-pk.asc", types::PublicKeyAlgorithm::MLDSA65_Ed25519},
      {"pqc/v6-mldsa-87-sample-pk.asc", types::PublicKeyAlgorithm::MLDSA87_Ed448},
      {"pqc/v6-slhdsa-128s-sample-pk.asc", types::PublicKeyAlgorithm::SLHDSA128s},
      {"pqc/v6-slhdsa-128f-sample-pk.asc", types::PublicKeyAlgorithm::SLHDSA128f},
      {"pqc/v6-slhdsa-256s-sample-pk.asc", types::PublicKeyAlgorithm::SLHDSA256s},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.path);
    const auto packets = testing::load_packets(s.path);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].get<packet::Key>()->pk_algo, s.algo);
    const Counts n = verify_self_signatures(s.path);
    // One verified signature of these three kinds is enough here, where the test above asks for
    // the primary key and the subkeys separately.
    EXPECT_GE(n.direct + n.uid + n.subkey, 1);
  }
}

// The direct key signature of the ML-DSA-65 sample certificate, and its primary key.
struct Composite {
  // Owns what the pointers in bound refer to. Moving a Composite keeps them valid because the
  // vector's buffer moves along; a copy's bound would still point into the packets of the
  // original.
  std::vector<packet::Packet> packets;
  BoundSignature bound;
};

Composite mldsa_direct_key() {
  // The bound signature starts out empty with a null primary. If the fixture held no direct key
  // signature it would stay that way, which is why the caller asserts on primary first.
  Composite c{testing::load_packets("pqc/v6-mldsa-65-sample-pk.asc"), {}};
  for (auto& b : testing::bound_signatures(c.packets)) {
    if (b.kind == BoundSignature::Kind::DirectKey) {
      c.bound = std::move(b);
      break;
    }
  }
  return c;
}

// A composite signature must fail when either component fails. One bit is flipped in one half at a
// time while the other half stays valid, so accepting on a single good half would show up here.
TEST(SigVerify, CompositeNeedsBothHalves) {
  auto c = mldsa_direct_key();
  ASSERT_NE(c.bound.primary, nullptr);
  ASSERT_EQ(c.bound.sig.mpis.size(), 2u);
  {
    // The unaltered signature is verified first, so the failures below can only come from the
    // flipped bit.
    packet::Signature good = c.bound.sig;
    ASSERT_TRUE(verify_direct_key(good, *c.bound.primary, *c.bound.primary));
  }
  for (std::size_t half : {0u, 1u}) {
    SCOPED_TRACE(half == 0 ? "Ed25519 half corrupted" : "ML-DSA-65 half corrupted");
    packet::Signature bad = c.bound.sig;
    // The fields are edited in a copy and the material is rebuilt from them. Field 0 is the
    // Ed25519 signature and field 1 the ML-DSA-65 one.
    auto fields = bad.mpis.fields();
    fields[half].value[7] ^= 0x01;
    bad.mpis = packet::SignatureMaterial(fields);
    expect_error(verify_direct_key(bad, *c.bound.primary, *c.bound.primary), ErrorKind::ManipulatedMessage);
    // A failed check must leave no trace: neither a recorded digest nor an authenticated mark on a
    // hashed subpacket.
    EXPECT_FALSE(bad.computed_digest.has_value());
    EXPECT_FALSE(bad.hashed_area.packets().front().authenticated());
  }
}

// Each case starts from a signature, key and digest that belong together and breaks them with one
// edit, so the reported error shows which check caught it.
TEST(SigVerify, ChecksBeforeThePublicKeyOperation) {
  const auto v6 = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  const auto v4 = testing::load_packets("rfc9580/A.1-v4-ed25519legacy-pubkey.asc");
  const packet::Key& v6_key = *v6.at(0).get<packet::Key>();
  const packet::Key& v4_key = *v4.at(0).get<packet::Key>();
  const packet::Signature direct = *v6.at(1).get<packet::Signature>();
  ASSERT_EQ(direct.type, types::SignatureType::DirectKey);
  ASSERT_EQ(direct.hash_algo, types::HashAlgorithm::SHA512);
  // Computed once from the unedited signature and copied for each case, so the cases that leave
  // the digest alone really do present the right one.
  auto digest = digest_direct_key(direct, v6_key);
  ASSERT_TRUE(digest);

  struct Case {
    const char* name;
    // The edits work on per-case copies. The lambdas capture nothing, which lets them convert to a
    // plain function pointer.
    void (*edit)(packet::Signature&, packet::Key&, Octets&);
    ErrorKind kind;
    const char* text;
  };
  // Error kind and text pin down the order of the checks. The first row breaks two things, the
  // version and the digest, and must report the version. In the salt row, the 32-octet salt made
  // for SHA-512 is held against the 16 octets SHA-256 wants. In the age row, the key is moved one
  // second past the signature, from 16:08:03 to 16:08:04.
  const Case cases[] = {
      {"v6 signature, v4 key, no digest", [](packet::Signature&, packet::Key& k, Octets& d) { k.version = 4; d.clear(); },
       ErrorKind::BadSignature, "Signature (v6) and key (v4) version mismatch"},
      {"v4 signature, v6 key", [](packet::Signature& s, packet::Key&, Octets&) { s.version = 4; }, ErrorKind::BadSignature,
       "Signature (v4) and key (v6) version mismatch"},
      {"salt of the wrong size", [](packet::Signature& s, packet::Key&, Octets&) { s.hash_algo = types::HashAlgorithm::SHA256; },
       ErrorKind::BadSignature, "bad salt length, expected 16 got 32"},
      {"v6 with a hash that has no salt size", [](packet::Signature& s, packet::Key&, Octets&) { s.hash_algo = types::HashAlgorithm::SHA1; },
       ErrorKind::UnsupportedHashAlgorithm, ""},
      {"v6 DSA", [](packet::Signature& s, packet::Key&, Octets&) { s.pk_algo = types::PublicKeyAlgorithm::DSA; }, ErrorKind::BadSignature,
       "Version 6 signatures using DSA MUST be rejected"},
      {"no creation time",
       [](packet::Signature& s, packet::Key&, Octets&) { s.hashed_area.remove_all(std::uint8_t{2}); }, ErrorKind::BadSignature,
       "Signature has no creation time subpacket"},
      {"signature older than the key",
       [](packet::Signature& s, packet::Key& k, Octets&) { k.creation_time = types::Timestamp(s.creation_time()->secs() + 1); },
       ErrorKind::BadSignature, "Signature (created 2022-11-30T16:08:03Z) predates key (2022-11-30T16:08:04Z)"},
      {"no digest", [](packet::Signature&, packet::Key&, Octets& d) { d.clear(); }, ErrorKind::BadSignature, "Hash not computed."},
      {"another digest", [](packet::Signature&, packet::Key&, Octets& d) { d[0] ^= 1; }, ErrorKind::ManipulatedMessage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so one edit cannot leak into the next.
    packet::Signature s = direct;
    packet::Key k = v6_key;
    Octets d = *digest;
    c.edit(s, k, d);
    expect_error(check_digest(s, k, d), c.kind, c.text);
    EXPECT_FALSE(s.computed_digest.has_value());
  }

  // A v6 signature and a v4 signer: the mismatch is reported through the per-kind check too.
  packet::Signature s = direct;
  expect_error(verify_direct_key(s, v4_key, v6_key), ErrorKind::BadSignature,
               "Signature (v6) and key (v4) version mismatch");
  // The per-kind checks look at the type first.
  expect_error(verify_subkey_binding(s, v6_key, v6_key, v6_key), ErrorKind::UnsupportedSignatureType);
  // An empty User ID will do: the signature is a direct key signature, and its type is refused
  // before the component matters.
  expect_error(verify_userid_binding(s, v6_key, v6_key, packet::UserID{}), ErrorKind::UnsupportedSignatureType);
  expect_error(verify_primary_key_binding(s, v6_key, v6_key), ErrorKind::UnsupportedSignatureType);
  expect_error(verify_userid_approval(s, v6_key, v6_key, packet::UserID{}), ErrorKind::UnsupportedSignatureType);
}

// Calls verify_material directly, which bypasses the version, salt and time checks of
// check_digest. What is left is whether key, signature material and algorithm label agree with
// each other.
TEST(SigVerify, MaterialMustFitTheKey) {
  const auto rsa = testing::load_packets("interop/keys/gpg/rsa2048.pub.pgp");
  const auto eddsa = testing::load_packets("rfc9580/A.1-v4-ed25519legacy-pubkey.asc");
  const auto v6 = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  const packet::Key& rsa_key = *rsa.at(0).get<packet::Key>();
  const packet::Key& eddsa_key = *eddsa.at(0).get<packet::Key>();
  // The second bound signature of this certificate is the binding of its X25519 subkey, a key that
  // can only encrypt. The pointer stays valid as long as v6 does.
  const packet::Key* x25519 = testing::bound_signatures(v6).at(1).subkey;
  const packet::Signature& ed25519_sig = *v6.at(1).get<packet::Signature>();
  // The content does not matter, because these calls must be refused over the key or the material.
  const Octets digest(32, 0x11);

  packet::SignatureMaterial two_mpis({{crypto::FieldKind::Mpi, Octets(32, 1)}, {crypto::FieldKind::Mpi, Octets(32, 2)}});
  struct Case {
    const packet::Key* key;
    const packet::SignatureMaterial* material;
    types::PublicKeyAlgorithm sig_algo;
    const char* text;
  };
  // Each row breaks the match differently: an RSA key with an EdDSA label; a key and label that
  // agree on EdDSA but native Ed25519 material in place of two MPIs; a label and material that
  // agree with each other but not with the key; and a key that cannot sign at all.
  const Case cases[] = {
      {&rsa_key, &two_mpis, types::PublicKeyAlgorithm::EdDSA, "unsupported combination of key RSA and signature EdDSA."},
      {&eddsa_key, &ed25519_sig.mpis, types::PublicKeyAlgorithm::EdDSA,
       "unsupported combination of key EdDSA and signature EdDSA."},
      {&eddsa_key, &ed25519_sig.mpis, types::PublicKeyAlgorithm::Ed25519,
       "unsupported combination of key EdDSA and signature Ed25519."},
      {x25519, &ed25519_sig.mpis, types::PublicKeyAlgorithm::Ed25519,
       "unsupported combination of key X25519 and signature Ed25519."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(verify_material(*c.key, types::HashAlgorithm::SHA256, digest, *c.material, c.sig_algo),
                 ErrorKind::MalformedPacket, c.text);
  }
  // Legacy EdDSA exists on Ed25519 only.
  packet::Key other_curve = eddsa_key;
  // Field 0 of this key's material is the curve's OID. Only that is swapped for P-256, while the
  // public point and the algorithm stay those of the legacy EdDSA key.
  auto fields = other_curve.mpis.fields();
  const auto p256 = types::Curve(types::Curve::Kind::NistP256).oid();
  fields[0].value.assign(p256.begin(), p256.end());
  other_curve.mpis = packet::PublicMaterial(fields);
  expect_error(verify_material(other_curve, types::HashAlgorithm::SHA256, digest, two_mpis, types::PublicKeyAlgorithm::EdDSA),
               ErrorKind::UnsupportedEllipticCurve);
  // r and s longer than the field: InvalidOperation, not a crash.
  packet::SignatureMaterial long_mpis({{crypto::FieldKind::Mpi, Octets(33, 1)}, {crypto::FieldKind::Mpi, Octets(32, 2)}});
  // Here r has 33 octets and a nonzero leading one, so dropping leading zeros could not bring it
  // down to 32; s has the right length.
  expect_error(verify_material(eddsa_key, types::HashAlgorithm::SHA256, digest, long_mpis, types::PublicKeyAlgorithm::EdDSA),
               ErrorKind::InvalidOperation, "Input value is longer than expected: 33 > 32");
}

TEST(SigVerify, CacheSkipsRepeatedChecksAndKeepsOnlySuccesses) {
  // RFC 9580 A.2: a v4 legacy EdDSA signature over "OpenPGP" by the A.1 key. No other test checks
  // it, so the cache has not seen it.
  const auto key_packets = testing::load_packets("rfc9580/A.1-v4-ed25519legacy-pubkey.asc");
  const auto sig_packets = testing::load_packets("rfc9580/A.2-v4-ed25519legacy-sig-over-OpenPGP.asc");
  const packet::Key& key = *key_packets.at(0).get<packet::Key>();
  const packet::Signature& sig = *sig_packets.at(0).get<packet::Signature>();
  // Builds the digest by hand, as a verifier of a document does: a context made for this
  // signature, then the document's octets, then the signature's own fields. Feeding them in
  // another order would give another digest.
  auto ctx = signature_context(sig);
  ASSERT_TRUE(ctx);
  auto doc = DocumentHashing::for_type(sig.type);
  doc.update(*ctx, Octets{'O', 'p', 'e', 'n', 'P', 'G', 'P'});
  ASSERT_TRUE(feed_signature_fields(*ctx, sig));
  auto digest = ctx->finish();
  ASSERT_TRUE(digest);

  // A wrong digest fails every time: failures are not remembered.
  Octets wrong = *digest;
  wrong[5] ^= 0x80;
  auto before = verification_cache_stats();
  for (int i = 0; i < 2; ++i) {
    packet::Signature s = sig;
    expect_error(check_digest(s, key, wrong), ErrorKind::ManipulatedMessage);
  }
  auto after = verification_cache_stats();
  // Both lookups must miss. Had the first failure been stored, the second would have been a hit,
  // giving one miss and one insertion.
  EXPECT_EQ(after.misses - before.misses, 2u);
  EXPECT_EQ(after.insertions - before.insertions, 0u);
  EXPECT_EQ(after.hits - before.hits, 0u);

  // The right one: one public-key operation, then a hit.
  before = after;
  // Sets up the second round below: the issuer is named only in the unhashed area, so emptying
  // that area leaves the signature with no issuer at all.
  ASSERT_TRUE(sig.hashed_area.get<packet::sp::Issuer>() == nullptr && sig.hashed_area.get<packet::sp::IssuerFingerprint>() == nullptr);
  ASSERT_NE(sig.unhashed_area.get<packet::sp::Issuer>(), nullptr);
  // Round 0 misses, does the public-key operation and stores the success. Round 1 uses a new
  // unmarked copy, so its digest and issuer can only have been set by the call that hits the
  // cache.
  for (int i = 0; i < 2; ++i) {
    packet::Signature s = sig;
    if (i == 1) {
      // The unhashed area is not covered: without it, the cache key is the same.
      s.unhashed_area = packet::SubpacketArea();
    }
    ASSERT_TRUE(check_digest(s, key, *digest));
    // A hit marks the signature as a check would.
    EXPECT_EQ(s.computed_digest, *digest);
    if (i == 0) {
      EXPECT_TRUE(s.unhashed_area.packets().front().authenticated());
      EXPECT_TRUE(s.additional_issuers.empty());
    } else {
      // No issuer subpacket left: the checking key becomes an additional issuer.
      ASSERT_EQ(s.additional_issuers.size(), 1u);
      EXPECT_EQ(s.additional_issuers[0], *packet::key_id(key));
    }
  }
  after = verification_cache_stats();
  // These counts hold only if this is the first successful check of the signature in the process.
  // A test that checked it earlier would turn the miss and the insertion into a second hit.
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.insertions - before.insertions, 1u);
  EXPECT_EQ(after.hits - before.hits, 1u);
}

TEST(SigVerify, CacheHitNeedsTheSameAlgorithms) {
  // An X25519 key with the octets of an Ed25519 key that made a signature: the signature is
  // checked and refused, not taken from the cache as if that key had made it.
  const auto packets = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  auto bound = testing::bound_signatures(packets);
  ASSERT_FALSE(bound.empty());
  BoundSignature b = bound.front();
  ASSERT_EQ(b.primary->pk_algo, types::PublicKeyAlgorithm::Ed25519);
  // This success puts the signature in the cache. It is checked through the copy b, so
  // bound.front() stays unmarked for the second attempt.
  ASSERT_TRUE(check_bound(b));
  ASSERT_TRUE(b.sig.computed_digest);
  const Octets digest = *b.sig.computed_digest;

  packet::Key lookalike = *b.primary;
  // Only the algorithm changes; the key's octets, the signature and the digest are the same as in
  // the cached success. A cache key built without the key's algorithm would hit here and accept
  // the signature.
  lookalike.pk_algo = types::PublicKeyAlgorithm::X25519;
  packet::Signature s = bound.front().sig;
  expect_error(check_digest(s, lookalike, digest), ErrorKind::MalformedPacket,
               "unsupported combination of key X25519 and signature Ed25519.");
  EXPECT_FALSE(s.computed_digest);
}

TEST(SigVerify, SignatureAlgorithmMustBeTheKeys) {
  // Material a key made, labelled with another signing algorithm whose material has the same
  // shape: refused, not checked as if the label were the key's algorithm.
  using KP = keys::KeyParams;
  using PKA = types::PublicKeyAlgorithm;
  // The pairs are chosen so that the shape of the material cannot give the wrong label away. ECDSA
  // and legacy EdDSA, for example, both use two MPIs, r and s.
  const struct {
    const char* what;
    KP params;
    std::uint8_t version;
    PKA label;
  } cases[] = {
      {"ECDSA P-256 labelled EdDSA", KP::ecc(PKA::ECDSA, types::Curve(types::Curve::Kind::NistP256)), 4, PKA::EdDSA},
      {"EdDSA labelled ECDSA", KP::ecc(PKA::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4, PKA::ECDSA},
      {"Ed25519 labelled Ed448", KP::of(PKA::Ed25519), 6, PKA::Ed448},
      {"ML-DSA-65+Ed25519 labelled ML-DSA-87+Ed448", KP::of(PKA::MLDSA65_Ed25519), 6, PKA::MLDSA87_Ed448},
  };
  const auto digest = crypto::hash::digest(types::HashAlgorithm::SHA512, testing::text_bytes("labelled"));
  ASSERT_TRUE(digest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = testing::make_pair(c.params, c.version);
    auto material = pair.sign(types::HashAlgorithm::SHA512, *digest);
    ASSERT_TRUE(material) << material.error().report();
    const packet::Key& pub = pair.public_key();
    // The control: under the key's own algorithm the same material verifies, so the refusal below
    // is due to the label alone.
    ASSERT_TRUE(verify_material(pub, types::HashAlgorithm::SHA512, *digest, *material, pub.pk_algo));
    expect_error(verify_material(pub, types::HashAlgorithm::SHA512, *digest, *material, c.label), ErrorKind::MalformedPacket,
                 "unsupported combination of key " + pub.pk_algo.display() + " and signature " + c.label.display() +
                     ".");
  }
}

TEST(SigVerify, HostileCombinationsFailCleanly) {
  // Every key against every other fixture's signature material, and signatures with octets
  // changed: each check returns an error (or, for a change in the unhashed area, success), never
  // anything worse.
  const char* paths[] = {
      "interop/keys/gpg/rsa2048.pub.pgp",         "interop/keys/gpg/dsa2048.pub.pgp",
      "interop/keys/gpg/nistp521.pub.pgp",        "interop/keys/gpg/ed25519.pub.pgp",
      "interop/keys/openpgpjs/v4-curve448.pub.pgp", "rfc9580/A.3-v6-cert.asc",
      "pqc/v6-mldsa-87-sample-pk.asc",           "pqc/v6-slhdsa-128f-sample-pk.asc",
  };
  // Keeps the packets alive for the pointers in firsts. When this outer vector grows, the inner
  // vectors are moved and their buffers stay where they are, so pointers taken earlier remain
  // valid.
  std::vector<std::vector<packet::Packet>> keep;
  std::vector<BoundSignature> firsts;
  for (const char* p : paths) {
    keep.push_back(testing::load_packets(p));
    auto bound = testing::bound_signatures(keep.back());
    ASSERT_FALSE(bound.empty()) << p;
    firsts.push_back(bound.front());
  }
  // No key here signed this digest, so even the pairs with i equal to j, where key and signature
  // belong together, must fail.
  const Octets junk(64, 0x5C);
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    for (std::size_t j = 0; j < firsts.size(); ++j) {
      const packet::Signature& sig = firsts[j].sig;
      auto r = verify_material(*firsts[i].primary, sig.hash_algo, junk, sig.mpis, sig.pk_algo);
      EXPECT_FALSE(r) << paths[i] << " / " << paths[j];
    }
  }

  // A fixed seed gives the same mutations on each run, so a failure can be reproduced. The
  // unsigned arithmetic wraps modulo 2^32 by design, and the shift drops the low bits, which are
  // the least random ones in such a generator.
  std::uint32_t seed = 20261216;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int parsed = 0;
  for (const BoundSignature& b : firsts) {
    Octets body;
    ASSERT_TRUE(b.sig.serialize(body));
    for (int round = 0; round < 40; ++round) {
      Octets mutated = body;
      // Limits the change to the first 200 octets. In a post-quantum signature of many thousand
      // octets, an unrestricted choice would almost always land in the signature value and seldom
      // reach the header or the subpackets.
      const std::size_t at = next() % std::min<std::size_t>(mutated.size(), 200);
      // Flips exactly one bit; a draw of 3, for example, gives the mask 0x08.
      mutated[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      auto sig = packet::parse_signature(mutated);
      // A refusal by the parser is a fine outcome, but it leaves nothing to check.
      if (!sig) {
        continue;
      }
      ++parsed;
      // Keeps the component of the original signature and replaces only the signature. If the
      // mutation changed the type octet, the check for the old kind is still the one that runs.
      BoundSignature m = b;
      m.sig = std::move(*sig);
      (void)check_bound(m);  // any result but a crash
    }
  }
  // Of 8 signatures times 40 rounds, 320 in all, more than 100 must parse; otherwise the loop
  // would mostly exercise the parser and not the checks.
  EXPECT_GT(parsed, 100);
}

TEST(SigVerify, CacheUnderConcurrentChecks) {
  // Several threads check the same signatures at once; every check succeeds, and every lookup is
  // counted once as a hit or a miss.
  const auto packets = testing::load_packets("pqc/v6-eddsa-sample-pk.asc");
  auto bound = testing::bound_signatures(packets);
  ASSERT_GE(bound.size(), 2u);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  const auto before = verification_cache_stats();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        for (const BoundSignature& b : bound) {
          // Each thread marks its own copy; the shared vector is only read, so it needs no lock.
          BoundSignature mine = b;
          if (!check_bound(mine)) {
            failures.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& t : threads) {
    // All threads must be finished before the counters are read and before the locals they
    // captured by reference go away.
    t.join();
  }
  const auto after = verification_cache_stats();
  EXPECT_EQ(failures.load(), 0);
  // Each check makes exactly one lookup. With two signatures, that would be 4 * 25 * 2 = 200
  // lookups, however they split into hits and misses.
  EXPECT_EQ((after.hits - before.hits) + (after.misses - before.misses), kThreads * kRounds * bound.size());
  // An upper bound, not an exact count. Threads may miss on the same signature together, but only
  // one insertion counts, and another test that uses this fixture may have cached it already.
  EXPECT_LE(after.insertions - before.insertions, bound.size());
}

// Distinct cache keys, spread over the shards as digests are (SplitMix64 over the index).
VerificationCache::Key cache_key_of(std::uint64_t i) {
  // Fills the key eight octets at a time, which needs a key size divisible by 8. The mixing steps
  // are reversible, so two different indices already differ in the first word and never give the
  // same key.
  VerificationCache::Key k{};
  std::uint64_t x = i;
  for (std::size_t w = 0; w < k.size(); w += 8) {
    x += 0x9e3779b97f4a7c15u;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8; ++b) {
      // Written out from the low octet up, so the keys do not depend on the machine's byte order.
      k[w + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }
  return k;
}

TEST(SigVerify, CacheIsBoundedAndKeepsWhatIsUsed) {
  constexpr std::size_t kCapacity = 1024;
  // 40 * 1024 = 40960 insertions, enough to turn the whole cache over many times.
  constexpr std::uint64_t kInserted = 40 * kCapacity;
  VerificationCache c(kCapacity);
  // One entry looked up now and then stays, however many others come and go.
  const auto hot = cache_key_of(~std::uint64_t{0});
  c.insert(hot);
  for (std::uint64_t i = 0; i < kInserted; ++i) {
    c.insert(cache_key_of(i));
    // Checked after each insertion, so the bound may not be exceeded even for a moment between
    // evictions.
    ASSERT_LE(c.stats().entries, kCapacity) << i;
    if (i % 64 == 0) {
      ASSERT_TRUE(c.contains(hot)) << i;
    }
  }
  // The most recent entries hit; the first ones are gone.
  for (std::uint64_t i = kInserted - kCapacity / 4; i < kInserted; ++i) {
    EXPECT_TRUE(c.contains(cache_key_of(i))) << i;
  }
  std::size_t old_hits = 0;
  for (std::uint64_t i = 0; i < kCapacity; ++i) {
    old_hits += c.contains(cache_key_of(i)) ? 1 : 0;
  }
  EXPECT_EQ(old_hits, 0u);
  // Inserting what is held adds nothing.
  c.insert(cache_key_of(kInserted - 1));
  const auto s = c.stats();
  EXPECT_EQ(s.capacity, kCapacity);
  // The 40960 numbered keys plus the hot one make 40961; the repeated insertion just above is not
  // counted.
  EXPECT_EQ(s.insertions, kInserted + 1);
  EXPECT_EQ(s.evictions, s.insertions - s.entries);
  EXPECT_GE(s.entries, kCapacity * 3 / 4);
  // 40960 / 64 = 640 lookups of the hot entry plus the 256 newest keys, 896 hits in all. The 1024
  // lookups of the oldest keys are the misses. Another contains call in this test would change
  // these totals.
  EXPECT_EQ(s.hits, kInserted / 64 + kCapacity / 4);
  EXPECT_EQ(s.misses, kCapacity);
  // The process-wide cache has the default bound.
  EXPECT_EQ(verification_cache_stats().capacity, VerificationCache::kDefaultCapacity);
}

TEST(SigVerify, CacheEvictsUnderConcurrentUse) {
  // Threads insert and look up their own keys in a small cache at once: the counts add up and
  // the bound holds.
  constexpr std::size_t kCapacity = 256;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 8 * kCapacity;
  VerificationCache c(kCapacity);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      // Shifting the thread number into the upper half gives each thread its own range of indices.
      // No key is inserted twice, which is what makes the exact insertion count below possible.
      const std::uint64_t base = static_cast<std::uint64_t>(t) << 32;
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        // The lookup trails the insertion: at i = 100 it asks for key 50. Older keys may have been
        // evicted by then, so only the sum of hits and misses is fixed.
        c.insert(cache_key_of(base + i));
        (void)c.contains(cache_key_of(base + i / 2));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto s = c.stats();
  EXPECT_LE(s.entries, kCapacity);
  // 4 threads times 2048 keys make 8192 insertions. With at most 256 entries left, at least 7936
  // must have been evicted.
  EXPECT_EQ(s.insertions, kThreads * kPerThread);
  EXPECT_EQ(s.hits + s.misses, kThreads * kPerThread);
  EXPECT_EQ(s.evictions, s.insertions - s.entries);
}

TEST(SigVerify, OnlyIssuerSubpacketsNamingTheKeyAreAuthenticated) {
  const auto v6 = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  const packet::Key& key = *v6.at(0).get<packet::Key>();
  packet::Signature s = *v6.at(1).get<packet::Signature>();
  const auto fp = *packet::key_fingerprint(key);
  // Adds four subpackets after the signature was made: the key's fingerprint, its key ID, a key ID
  // that is not its own, and a notation. The signature must still verify, as the unhashed area is
  // not part of what it covers.
  s.unhashed_area.add(packet::Subpacket(packet::sp::IssuerFingerprint{fp}, false));
  s.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_fingerprint(fp)}, false));
  s.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_octets(Octets(8, 0x42))}, false));
  s.unhashed_area.add(packet::Subpacket(packet::sp::NotationData{{0, 0, 0, 0}, "x@example.org", {1}}, false));
  ASSERT_TRUE(verify_direct_key(s, key, key));
  const auto& u = s.unhashed_area.packets();
  // The fixture's signature has an empty unhashed area, so the indices below follow the order in
  // which the subpackets were added.
  ASSERT_EQ(u.size(), 4u);
  EXPECT_TRUE(u[0].authenticated());
  EXPECT_TRUE(u[1].authenticated());
  EXPECT_FALSE(u[2].authenticated());
  EXPECT_FALSE(u[3].authenticated());
  // The key's ID is already among the issuers: not repeated as an additional one.
  EXPECT_TRUE(s.additional_issuers.empty());

}

}  // namespace
}  // namespace pypelvane::sig
