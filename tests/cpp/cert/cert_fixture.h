// Hand-made v4 Ed25519 certificates for the tests of what a certificate means at a time: a
// primary key, user IDs, subkeys and signatures with chosen creation times, validity periods,
// key flags, primary-user-ID flags, revocation reasons, hash algorithms and back signatures,
// signed through the signing layer.
//
//   CertFixture f(kT0);
//   f.userid("alice@example.org", {.created = kT0, .flags = kCertifySign});
//   auto& sub = f.subkey(kT0);
//   f.subkey_sig(0, {.created = kT0, .flags = kSign, .back = BackSig{.created = kT0}});
//   Cert cert = f.cert();
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/packet/key.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/signing.h"

namespace pypelvane::testing {

inline constexpr std::uint8_t kCertify = 0x01;
inline constexpr std::uint8_t kSign = 0x02;
inline constexpr std::uint8_t kCertifySign = 0x03;
inline constexpr std::uint8_t kEncrypt = 0x0c;
inline constexpr std::uint8_t kAuthenticate = 0x20;

// A key with, when the test holds its secret, a signer.
struct TestKey {
  packet::Key pub;
  std::shared_ptr<sig::SecretKeySigner> signer;

  static TestKey ed25519(std::uint32_t created) {
    auto kp = crypto::cfrg::generate(crypto::cfrg::Algorithm::Ed25519);
    if (!kp) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    packet::Key k;
    k.version = 4;
    k.creation_time = types::Timestamp(created);
    k.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    k.mpis = packet::PublicMaterial({packet::PublicMaterial::Field{crypto::FieldKind::Octets, kp->pub}});
    TestKey t;
    t.pub = k;
    std::vector<packet::SecretMaterial::Field> secret;
    secret.push_back(packet::SecretMaterial::Field{crypto::FieldKind::Octets, kp->secret.clone()});
    k.secret = packet::UnencryptedSecret(packet::SecretMaterial(std::move(secret)));
    auto signer = sig::SecretKeySigner::create(std::move(k));
    if (!signer) {
      throw std::runtime_error(signer.error().report());
    }
    t.signer = std::make_shared<sig::SecretKeySigner>(std::move(*signer));
    return t;
  }

  types::Fingerprint fingerprint() const { return *packet::key_fingerprint(pub); }
};

// The embedded primary key binding signature of a subkey binding, made by the subkey.
struct BackSig {
  std::uint32_t created = 0;
  types::HashAlgorithm hash = types::HashAlgorithm::SHA256;
  bool unhashed = false;  // in the unhashed area instead of the hashed one
};

// What a signature carries besides its creation time and issuer.
struct SigSpec {
  std::uint32_t created = 0;
  std::optional<std::uint32_t> sig_validity{};
  std::optional<std::uint32_t> key_validity{};
  std::optional<std::uint8_t> flags{};
  std::optional<bool> primary_uid{};
  std::optional<types::ReasonForRevocation> reason{};
  types::HashAlgorithm hash = types::HashAlgorithm::SHA256;
  std::optional<BackSig> back{};
  // Signed by hand with no creation time subpacket at all (the signing layer always adds one).
  bool no_creation_time = false;
  // One bit of the signature material flipped after signing: it passes the digest-prefix screen
  // and fails the public-key check.
  bool corrupt = false;
};

class CertFixture {
 public:
  explicit CertFixture(std::uint32_t created) : primary(TestKey::ed25519(created)) {}

  TestKey primary;

  // Adds a user ID, with a self-signature when `binding` is given; returns its index.
  std::size_t userid(std::string value, std::optional<SigSpec> binding = std::nullopt) {
    uids_.push_back({packet::UserID{packet::Bytes(value.begin(), value.end())}, {}});
    if (binding) {
      userid_sig(uids_.size() - 1, *binding);
    }
    return uids_.size() - 1;
  }
  // Adds a fresh Ed25519 subkey (or a given key packet, e.g. of another algorithm, that only
  // the primary key signs for).
  TestKey& subkey(std::uint32_t created) {
    subs_.push_back({TestKey::ed25519(created), {}});
    return subs_.back().key;
  }
  void subkey(packet::Key k) { subs_.push_back({TestKey{std::move(k), nullptr}, {}}); }
  TestKey& subkey_at(std::size_t i) { return subs_.at(i).key; }

  // Self-signatures and self-revocations, attached to their component and returned; `by` signs
  // instead of the primary key (a third party).
  packet::Signature direct_sig(const SigSpec& s, types::SignatureType type = types::SignatureType::DirectKey, const TestKey* by = nullptr) {
    const TestKey& signer = by != nullptr ? *by : primary;
    packet::Signature made = make(type, s, signer, [&](crypto::hash::Context& ctx) { return sig::hash_direct_key(ctx, primary.pub); },
                         [&](sig::SignatureBuilder b) { return sig::sign_direct_key(std::move(b), *signer.signer, primary.pub); });
    direct_.push_back(made);
    return made;
  }
  packet::Signature key_rev(const SigSpec& s, const TestKey* by = nullptr) {
    return direct_sig(s, types::SignatureType::KeyRevocation, by);
  }
  packet::Signature userid_sig(std::size_t i, const SigSpec& s, types::SignatureType type = types::SignatureType::PositiveCertification,
                       const TestKey* by = nullptr) {
    const TestKey& signer = by != nullptr ? *by : primary;
    const packet::UserID& uid = uids_.at(i).uid;
    packet::Signature made =
        make(type, s, signer, [&](crypto::hash::Context& ctx) { return sig::hash_userid_binding(ctx, primary.pub, uid); },
             [&](sig::SignatureBuilder b) { return sig::sign_userid_binding(std::move(b), *signer.signer, primary.pub, uid); });
    uids_.at(i).sigs.push_back(made);
    return made;
  }
  packet::Signature userid_rev(std::size_t i, const SigSpec& s, const TestKey* by = nullptr) {
    return userid_sig(i, s, types::SignatureType::CertificationRevocation, by);
  }
  packet::Signature subkey_sig(std::size_t i, const SigSpec& s, types::SignatureType type = types::SignatureType::SubkeyBinding,
                       const TestKey* by = nullptr) {
    const TestKey& signer = by != nullptr ? *by : primary;
    const TestKey& sub = subs_.at(i).key;
    SigSpec spec = s;
    std::optional<packet::Subpacket> embedded;
    if (spec.back) {
      sig::SignatureBuilder bb(types::SignatureType::PrimaryKeyBinding);
      bb.hash_algo = spec.back->hash;
      bb.set_creation_time(types::Timestamp(spec.back->created));
      auto back = sig::sign_primary_key_binding(std::move(bb), *sub.signer, primary.pub, sub.pub);
      if (!back) {
        throw std::runtime_error(back.error().report());
      }
      embedded.emplace(packet::sp::EmbeddedSignature{std::make_shared<const packet::Signature>(std::move(*back))}, false);
    }
    const bool unhashed = spec.back && spec.back->unhashed;
    packet::Signature made = make(
        type, spec, signer, [&](crypto::hash::Context& ctx) { return sig::hash_subkey_binding(ctx, primary.pub, sub.pub); },
        [&](sig::SignatureBuilder b) {
          if (embedded) {
            (unhashed ? b.unhashed_area : b.hashed_area).add(*embedded);
          }
          return sig::sign_subkey_binding(std::move(b), *signer.signer, primary.pub, sub.pub);
        });
    subs_.at(i).sigs.push_back(made);
    return made;
  }
  packet::Signature subkey_rev(std::size_t i, const SigSpec& s, const TestKey* by = nullptr) {
    return subkey_sig(i, s, types::SignatureType::SubkeyRevocation, by);
  }

  // The packets in the order of a transferable public key, and the certificate they make.
  std::vector<packet::Packet> packets() const {
    std::vector<packet::Packet> out{packet::Packet(types::Tag::PublicKey, primary.pub)};
    for (const auto& s : direct_) {
      out.emplace_back(types::Tag::Signature, s);
    }
    for (const auto& u : uids_) {
      out.emplace_back(types::Tag::UserID, u.uid);
      for (const auto& s : u.sigs) {
        out.emplace_back(types::Tag::Signature, s);
      }
    }
    for (const auto& k : subs_) {
      out.emplace_back(types::Tag::PublicSubkey, k.key.pub);
      for (const auto& s : k.sigs) {
        out.emplace_back(types::Tag::Signature, s);
      }
    }
    return out;
  }
  cert::Cert cert() const {
    auto c = cert::Cert::from_packets(packets());
    if (!c) {
      throw std::runtime_error(c.error().report());
    }
    return std::move(*c);
  }

 private:
  struct UserIDEntry {
    packet::UserID uid;
    std::vector<packet::Signature> sigs;
  };
  struct SubkeyEntry {
    TestKey key;
    std::vector<packet::Signature> sigs;
  };

  static packet::SubpacketArea extras(const SigSpec& s) {
    packet::SubpacketArea a;
    if (s.sig_validity) {
      a.add(packet::Subpacket(packet::sp::SignatureExpirationTime{types::Duration(*s.sig_validity)}, false));
    }
    if (s.key_validity) {
      a.add(packet::Subpacket(packet::sp::KeyExpirationTime{types::Duration(*s.key_validity)}, false));
    }
    if (s.flags) {
      const std::uint8_t octet = *s.flags;
      a.add(packet::Subpacket(packet::sp::KeyFlags{types::KeyFlags(std::span<const std::uint8_t>(&octet, 1))}, false));
    }
    if (s.primary_uid) {
      a.add(packet::Subpacket(packet::sp::PrimaryUserID{*s.primary_uid}, false));
    }
    if (s.reason) {
      a.add(packet::Subpacket(packet::sp::ReasonForRevocation{*s.reason, {}}, false));
    }
    return a;
  }

  template <class Feed, class Sign>
  static packet::Signature make(types::SignatureType type, const SigSpec& s, const TestKey& signer, Feed&& feed, Sign&& sign) {
    packet::Signature out = make_good(type, s, signer, feed, sign);
    if (s.corrupt) {
      auto fields = out.mpis.fields();
      fields.at(0).value.at(0) ^= 1;
      out.mpis = packet::SignatureMaterial(std::move(fields));
    }
    return out;
  }

  // Through the signing layer, or by hand for a signature without a creation time.
  template <class Feed, class Sign>
  static packet::Signature make_good(types::SignatureType type, const SigSpec& s, const TestKey& signer, Feed& feed, Sign& sign) {
    if (s.no_creation_time) {
      packet::Signature out;
      out.version = 4;
      out.type = type;
      out.pk_algo = signer.pub.pk_algo;
      out.hash_algo = s.hash;
      out.hashed_area = extras(s);
      out.hashed_area.add(packet::Subpacket(packet::sp::IssuerFingerprint{signer.fingerprint()}, false));
      auto ctx = sig::signature_context(out);
      if (!ctx || !feed(*ctx) || !sig::feed_signature_fields(*ctx, out)) {
        throw std::runtime_error("cannot hash a signature without creation time");
      }
      auto digest = ctx->finish();
      if (!digest) {
        throw std::runtime_error(digest.error().report());
      }
      auto material = signer.signer->sign(s.hash, *digest);
      if (!material) {
        throw std::runtime_error(material.error().report());
      }
      out.digest_prefix = {(*digest)[0], (*digest)[1]};
      out.mpis = std::move(*material);
      return out;
    }
    sig::SignatureBuilder b(type);
    b.hash_algo = s.hash;
    b.set_creation_time(types::Timestamp(s.created));
    b.hashed_area = extras(s);
    auto signed_ = sign(std::move(b));
    if (!signed_) {
      throw std::runtime_error(signed_.error().report());
    }
    return std::move(*signed_);
  }

  std::vector<packet::Signature> direct_;
  std::vector<UserIDEntry> uids_;
  std::deque<SubkeyEntry> subs_;
};

}  // namespace pypelvane::testing
