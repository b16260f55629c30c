// Helpers of the certificate tests: packets of a file, octets of packets, and a small Ed25519
// signer for v4 signatures over certificate components (so that tests can make the signatures
// a fixture needs: non-exportable bindings, bindings without back signatures).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/sig/hashing.h"
#include "test_util.h"

namespace pypelvane::testing {

// A file that does not parse is recorded as a test failure and gives an empty vector, and the test
// goes on. A caller that indexes into the result should therefore check its size first.
inline std::vector<packet::Packet> packets_of_file(const std::filesystem::path& p) {
  auto pile = parse::PacketPile::from_file(p.string());
  EXPECT_TRUE(pile) << p << ": " << (pile ? "" : pile.error().report());
  return pile ? pile->children() : std::vector<packet::Packet>{};
}

inline std::vector<packet::Packet> packets_of(std::span<const std::uint8_t> data) {
  auto pile = parse::PacketPile::from_bytes(data);
  EXPECT_TRUE(pile) << (pile ? "" : pile.error().report());
  return pile ? pile->children() : std::vector<packet::Packet>{};
}

// The packets are written into one buffer in vector order. A packet that fails to serialize is
// recorded as a failure and the loop goes on, so after such a failure the octets are not a usable
// certificate.
inline std::vector<std::uint8_t> octets_of(const std::vector<packet::Packet>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    EXPECT_TRUE(serialize::serialize(p, out));
  }
  return out;
}

inline std::vector<std::uint8_t> octets_of(const packet::Packet& p) { return octets_of(std::vector<packet::Packet>{p}); }

inline std::vector<types::Tag> tags_of(const std::vector<packet::Packet>& packets) {
  std::vector<types::Tag> t;
  for (const auto& p : packets) {
    t.push_back(p.tag());
  }
  return t;
}

// v4 signatures made with an Ed25519 (algorithm 27) key.
class Ed25519Signer {
 public:
  // A fresh key (no secret kept in the Key; the signer holds it).
  static Ed25519Signer generate(std::uint32_t created = 1700000000) {
    auto kp = crypto::cfrg::generate(crypto::cfrg::Algorithm::Ed25519);
    EXPECT_TRUE(kp);
    Ed25519Signer s;
    s.key.version = 4;
    s.key.creation_time = types::Timestamp(created);
    s.key.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    s.key.mpis = packet::PublicMaterial({packet::PublicMaterial::Field{crypto::FieldKind::Octets, kp->pub}});
    s.secret_ = kp->secret.clone();
    return s;
  }
  // From a key packet that carries an unencrypted Ed25519 secret.
  static Ed25519Signer from_key(const packet::Key& k) {
    // Needs a key whose secret is present and unencrypted: the optional is dereferenced without a
    // check, and std::get throws std::bad_variant_access when the secret is held in another form.
    Ed25519Signer s;
    s.key = k;
    const auto& secret = std::get<packet::UnencryptedSecret>(*k.secret).values.field(0);
    s.secret_ = types::SecretBytes(secret);
    // The secret now lives in secret_, so the copy in the key is dropped and s.key can be put into
    // a certificate as a public key.
    s.key.secret.reset();
    return s;
  }

  types::Fingerprint fingerprint() const { return *packet::key_fingerprint(key); }

  // The hashed area every signature gets: creation time and issuer fingerprint, then `extra`.
  packet::SubpacketArea hashed(std::uint32_t created, std::vector<packet::Subpacket> extra = {}) const {
    packet::SubpacketArea a;
    a.add(packet::Subpacket(packet::sp::SignatureCreationTime{types::Timestamp(created)}, false));
    a.add(packet::Subpacket(packet::sp::IssuerFingerprint{fingerprint()}, false));
    // `extra` is taken by value, so its subpackets can be moved out without touching the caller's
    // vector.
    for (auto& e : extra) {
      a.add(std::move(e));
    }
    return a;
  }

  // Signs what `feed` hashes.
  template <class Feed>
  packet::Signature sign(types::SignatureType type, packet::SubpacketArea hashed_area, Feed&& feed) const {
    // The version, type, algorithms and hashed area are set before hashing starts, because the
    // context and the signature fields are taken from s. The digest prefix and the signature value
    // follow from the digest and so come last.
    packet::Signature s;
    s.version = 4;
    s.type = type;
    s.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    s.hash_algo = types::HashAlgorithm::SHA256;
    s.hashed_area = std::move(hashed_area);
    auto ctx = sig::signature_context(s);
    EXPECT_TRUE(ctx);
    EXPECT_TRUE(feed(*ctx));
    // The signature's own fields are hashed after the component that `feed` wrote. A verifier
    // hashes in that order too, so swapping the two calls would make signatures that do not
    // verify.
    EXPECT_TRUE(sig::feed_signature_fields(*ctx, s));
    auto digest = ctx->finish();
    EXPECT_TRUE(digest);
    // OpenPGP stores the first two digest octets in the clear, so that a reader can spot a
    // mismatch before doing the public key operation.
    s.digest_prefix = {(*digest)[0], (*digest)[1]};
    // Ed25519 is given the finished digest as its message, not the certificate octets.
    auto material = crypto::cfrg::sign(crypto::cfrg::Algorithm::Ed25519, secret_, *digest);
    EXPECT_TRUE(material);
    s.mpis = packet::SignatureMaterial({packet::SignatureMaterial::Field{crypto::FieldKind::Octets, *material}});
    return s;
  }

  // `primary` is passed apart from the signer's own key, so one signer can also certify another
  // key's user ID. Another type can be given to sign the same components under it.
  packet::Signature certify(const packet::Key& primary, const packet::UserID& uid, packet::SubpacketArea area,
                    types::SignatureType t = types::SignatureType::PositiveCertification) const {
    return sign(t, std::move(area), [&](auto& ctx) { return sig::hash_userid_binding(ctx, primary, uid); });
  }
  // The binding says just what `area` holds. A back signature has to be put there by the caller,
  // which is how a test gets a binding without one.
  packet::Signature bind_subkey(const packet::Key& primary, const packet::Key& subkey, packet::SubpacketArea area,
                        types::SignatureType t = types::SignatureType::SubkeyBinding) const {
    return sign(t, std::move(area), [&](auto& ctx) { return sig::hash_subkey_binding(ctx, primary, subkey); });
  }
  packet::Signature direct_key(const packet::Key& primary, packet::SubpacketArea area, types::SignatureType t = types::SignatureType::DirectKey) const {
    return sign(t, std::move(area), [&](auto& ctx) { return sig::hash_direct_key(ctx, primary); });
  }

  packet::Key key;

 private:
  // Empty until generate or from_key fills it, so signers should come from those two functions.
  types::SecretBytes secret_{std::size_t{0}};
};

}  // namespace pypelvane::testing
