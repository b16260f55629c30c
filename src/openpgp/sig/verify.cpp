// Checking a signature against a public key (RFC 9580 §5.2.3, §5.2.4) and the process-wide cache of
// checks that succeeded.
#include <algorithm>
#include <array>

#include "openpgp/crypto/backend/dsa.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "openpgp/packet/key.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/kinds.h"
#include "openpgp/sig/verification_cache.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::sig {

namespace {

// --- the verification cache -------------------------------------------------------------------
//
// Successful checks only (see verification_cache.h); no lock is held during a public-key
// operation.

using CacheKey = VerificationCache::Key;

VerificationCache& cache() {
  static VerificationCache c;
  return c;
}

// SHA-512 over 0x00, the material's length (four octets, little-endian), the signature material,
// the hash algorithm, the digest, the public key material, and the key's and the signature's
// public-key algorithms; the first 32 octets. The algorithms belong in the key: material alone
// does not name the algorithm (an Ed25519 and an X25519 key are both 32 octets), and a hit must
// not let a key that cannot sign pass for one that made the signature.
Result<CacheKey> cache_key(const packet::Signature& sig, const packet::Key& key, std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(auto ctx, hash::context(types::HashAlgorithm::SHA512));
  std::vector<std::uint8_t> material;
  material.reserve(sig.mpis.serialized_len());
  PV_TRY(sig.mpis.serialize(material));
  const auto len = static_cast<std::uint32_t>(material.size());
  std::array<std::uint8_t, 5> head = {0x00};
  store_le(head.data() + 1, len);
  ctx.update(head);
  ctx.update(material);
  const std::array<std::uint8_t, 1> hash_octet = {sig.hash_algo.octet()};
  ctx.update(hash_octet);
  ctx.update(digest);
  material.clear();
  PV_TRY(key.mpis.serialize(material));
  ctx.update(material);
  const std::array<std::uint8_t, 2> algorithms = {key.pk_algo.octet(), sig.pk_algo.octet()};
  ctx.update(algorithms);
  CacheKey k{};
  // SHA-512 has no collision report to heed.
  (void)ctx.digest_into(k);
  return k;
}

// --- the public-key operations ----------------------------------------------------------------

Error unsupported_combination(types::PublicKeyAlgorithm key_algo, types::PublicKeyAlgorithm sig_algo) {
  return Error::malformed_packet("unsupported combination of key " + key_algo.display() + " and signature " +
                                 sig_algo.display() + ".");
}

// The post-quantum primitives report a signature that does not verify as BadSignature; to the
// signature layer that is a manipulated message like any other.
Status as_manipulated(Status s) {
  if (!s && s.error().is(ErrorKind::BadSignature)) {
    return std::unexpected(Error::manipulated_message());
  }
  return s;
}

// r ‖ s, each left-padded to `half` octets.
Result<std::vector<std::uint8_t>> legacy_eddsa_signature(const packet::SignatureMaterial& m, std::size_t half) {
  PV_TRY_ASSIGN(auto r, types::left_pad(m.field(0), half));
  PV_TRY_ASSIGN(auto s, types::left_pad(m.field(1), half));
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

}  // namespace

Status verify_material(const packet::Key& key, types::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                       const packet::SignatureMaterial& material, types::PublicKeyAlgorithm sig_algo) {
  using F = crypto::PkFamily;
  const crypto::PkDescriptor& d = crypto::describe(key.pk_algo);
  const packet::PublicMaterial& pub = key.mpis;
  // The key's algorithm and the signature's must agree (either RSA signing form for the other), and
  // both materials must have the shapes of the algorithm.
  const bool agree = key.pk_algo == sig_algo ||
                     (d.family == F::Rsa && crypto::describe(sig_algo).family == F::Rsa && crypto::signs(sig_algo));
  if (!d.signs || !agree || pub.size() != d.public_material.size() ||
      material.size() != d.signature_material.size()) {
    return std::unexpected(unsupported_combination(key.pk_algo, sig_algo));
  }
  switch (d.family) {
    case F::Rsa: {
      const crypto::backend::rsa::PublicKey rsa{{pub.field(0).begin(), pub.field(0).end()},
                                                {pub.field(1).begin(), pub.field(1).end()}};
      return crypto::backend::rsa::verify(rsa, hash, digest, material.field(0));
    }
    case F::Dsa: {
      const crypto::backend::dsa::PublicKey dsa{{pub.field(0).begin(), pub.field(0).end()},
                                                {pub.field(1).begin(), pub.field(1).end()},
                                                {pub.field(2).begin(), pub.field(2).end()},
                                                {pub.field(3).begin(), pub.field(3).end()}};
      return crypto::backend::dsa::verify(dsa, digest, material.field(0), material.field(1));
    }
    case F::Ecdsa:
      return crypto::backend::ec::verify(packet::material_curve(pub), pub.field(1), digest, material.field(0),
                                         material.field(1));
    case F::EdDsaLegacy: {
      const types::Curve curve = packet::material_curve(pub);
      const crypto::CurveDescriptor& c = crypto::describe(curve);
      if (!c.eddsa) {
        return std::unexpected(Error::unsupported_elliptic_curve(curve));
      }
      PV_TRY_ASSIGN(const auto point, crypto::cfrg::decode_legacy_point(pub.field(1)));
      PV_TRY_ASSIGN(const auto sig, legacy_eddsa_signature(material, crypto::cfrg::signature_size(*c.cfrg) / 2));
      return crypto::cfrg::verify(*c.cfrg, point, digest, sig);
    }
    case F::Ed: return crypto::cfrg::verify(*d.cfrg, pub.field(0), digest, material.field(0));
    case F::MlDsaComposite:
      // Composite (RFC 9980 §5.2): both components sign the same digest; both must verify.
      PV_TRY(crypto::cfrg::verify(*d.cfrg, pub.field(0), digest, material.field(0)));
      return as_manipulated(crypto::pqc::mldsa_verify(*d.mldsa, pub.field(1), digest, material.field(1)));
    case F::SlhDsa:
      return as_manipulated(crypto::pqc::slhdsa_verify(*d.slhdsa, pub.field(0), digest, material.field(0)));
    default: break;
  }
  return std::unexpected(unsupported_combination(key.pk_algo, sig_algo));
}

Status check_digest(packet::Signature& sig, const packet::Key& key, std::span<const std::uint8_t> digest) {
  if (sig.version == 6 ? key.version != 6 : key.version != 4) {
    return std::unexpected(Error::bad_signature("Signature (v" + fmt::dec(sig.version) + ") and key (v" +
                                                fmt::dec(key.version) + ") version mismatch"));
  }
  if (sig.version == 6) {
    PV_TRY(crypto::hash::check_v6_salt(sig.hash_algo, sig.salt));
    if (sig.pk_algo == types::PublicKeyAlgorithm::DSA) {
      return std::unexpected(Error::bad_signature("Version 6 signatures using DSA MUST be rejected"));
    }
  }
  const auto created = sig.creation_time();
  if (!created) {
    return std::unexpected(Error::bad_signature("Signature has no creation time subpacket"));
  }
  if (*created < key.creation_time) {
    return std::unexpected(Error::bad_signature("Signature (created " + fmt::time_text(created->to_system_time()) +
                                                ") predates key (" +
                                                fmt::time_text(key.creation_time.to_system_time()) + ")"));
  }
  if (digest.empty()) {
    return std::unexpected(Error::bad_signature("Hash not computed."));
  }

  PV_TRY_ASSIGN(const CacheKey ck, cache_key(sig, key, digest));
  if (!cache().contains(ck)) {
    PV_TRY(verify_material(key, sig.hash_algo, digest, sig.mpis, sig.pk_algo));
    cache().insert(ck);
  }

  // What the check covered: the hashed area, and the unhashed issuer subpackets that name the key.
  for (packet::Subpacket& p : sig.hashed_area.packets_mut()) {
    p.set_authenticated(true);
  }
  const auto fp = packet::key_fingerprint(key);
  if (fp) {
    const types::KeyID id = types::KeyID::from_fingerprint(*fp);
    for (packet::Subpacket& p : sig.unhashed_area.packets_mut()) {
      if (const auto* f = std::get_if<packet::sp::IssuerFingerprint>(&p.value()); f != nullptr && f->fp == *fp) {
        p.set_authenticated(true);
      } else if (const auto* i = std::get_if<packet::sp::Issuer>(&p.value()); i != nullptr && i->keyid == id) {
        p.set_authenticated(true);
      }
    }
    // Issuers are kept as key IDs; an issuer fingerprint names the key as well as its key ID.
    auto known = sig.issuers();
    for (const types::Fingerprint& f : sig.issuer_fingerprints()) {
      known.push_back(types::KeyID::from_fingerprint(f));
    }
    known.insert(known.end(), sig.additional_issuers.begin(), sig.additional_issuers.end());
    if (std::find(known.begin(), known.end(), id) == known.end()) {
      sig.additional_issuers.push_back(id);
    }
  }
  sig.computed_digest.emplace(digest.begin(), digest.end());
  return ok();
}

VerificationCacheStats verification_cache_stats() { return cache().stats(); }

// --- per-kind checks --------------------------------------------------------------------------

namespace {

// Type check, then the hashing of the kind, the signature fields, the digest and check_digest.
template <class Feed>
Status check_kind(packet::Signature& sig, const packet::Key& key, kinds::Types accepted, Feed&& feed) {
  PV_TRY(kinds::check_type(sig.type, accepted));
  PV_TRY_ASSIGN(auto ctx, signature_context(sig));
  PV_TRY(feed(ctx));
  PV_TRY(feed_signature_fields(ctx, sig));
  PV_TRY_ASSIGN(const auto digest, ctx.finish());
  return check_digest(sig, key, digest);
}

}  // namespace

Status verify_direct_key(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary) {
  return check_kind(sig, signer, kinds::kDirectKey,
                    [&](hash::Context& ctx) { return hash_direct_key(ctx, primary); });
}

Status verify_subkey_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::Key& subkey) {
  return check_kind(sig, signer, kinds::kSubkeyBinding,
                    [&](hash::Context& ctx) { return hash_subkey_binding(ctx, primary, subkey); });
}

Status verify_primary_key_binding(packet::Signature& sig, const packet::Key& primary, const packet::Key& subkey) {
  return check_kind(sig, subkey, kinds::kPrimaryKeyBinding,
                    [&](hash::Context& ctx) { return hash_primary_key_binding(ctx, primary, subkey); });
}

Status verify_userid_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserID& uid) {
  return check_kind(sig, signer, kinds::kCertification,
                    [&](hash::Context& ctx) { return hash_userid_binding(ctx, primary, uid); });
}

Status verify_userid_approval(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserID& uid) {
  return check_kind(sig, signer, kinds::kApproval,
                    [&](hash::Context& ctx) { return hash_userid_binding(ctx, primary, uid); });
}

Status verify_user_attribute_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserAttribute& ua) {
  return check_kind(sig, signer, kinds::kCertification,
                    [&](hash::Context& ctx) { return hash_user_attribute_binding(ctx, primary, ua); });
}

Status verify_user_attribute_approval(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary,
                                      const packet::UserAttribute& ua) {
  return check_kind(sig, signer, kinds::kApproval,
                    [&](hash::Context& ctx) { return hash_user_attribute_binding(ctx, primary, ua); });
}

}  // namespace pypelvane::sig
