// Making signatures (RFC 9580 §5.2): pre-signing, hashing, and the signature material per
// algorithm.
#include "openpgp/sig/signing.h"

#include <algorithm>

#include "openpgp/crypto/backend/dsa.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "openpgp/crypto/random.h"
#include "openpgp/packet/key.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/kinds.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::sig {

// --- the builder ------------------------------------------------------------------------------

SignatureBuilder::SignatureBuilder(types::SignatureType t) : type(t), pk_algo(types::PublicKeyAlgorithm::from_octet(0)) {}

// Copies the areas as they stand, the old creation time, issuer and salt notation included;
// presign() later sorts out which of these survive. The version and public-key algorithm are
// provisional too, since presign() overwrites both from the signing key.
SignatureBuilder SignatureBuilder::from_template(const packet::Signature& sig) {
  SignatureBuilder b(sig.type);
  b.version = sig.version;
  b.pk_algo = sig.pk_algo;
  b.hash_algo = sig.hash_algo;
  b.hashed_area = sig.hashed_area;
  b.unhashed_area = sig.unhashed_area;
  // The salt is not taken over: every v6 signature gets a fresh one (RFC 9580 §5.2.3).
  b.template_time_ = sig.creation_time();
  return b;
}

// Precedence: an explicit time wins outright, even over the template rule. Otherwise "now" is the
// reference time or the clock, and a template's own time sets a lower bound.
Result<types::Timestamp> SignatureBuilder::effective_creation_time() const {
  if (creation_time_) {
    return *creation_time_;
  }
  const types::Timestamp now = reference_time_ ? *reference_time_ : types::Timestamp::now();
  if (!template_time_) {
    return now;
  }
  // One second newer than the template, backdated by up to a minute so that a template can be
  // renewed several times within one second.
  const std::uint64_t after_template = std::uint64_t{template_time_->secs()} + 1;
  // Guards the unsigned subtraction: a reference time below 60 would wrap to a huge value. With a
  // template at 1000 and now at 1030, the candidates are 1001 and 970, giving 1001; with now at
  // 5000 they are 1001 and 4940, giving 4940.
  const std::uint64_t backdated = now.secs() >= 60 ? now.secs() - 60 : 0;
  const std::uint64_t t = std::max(after_template, backdated);
  // Only the template can push the result past now: a template at 1000 signed at 1000 needs 1001
  // and fails.
  if (t > now.secs()) {
    return std::unexpected(
        Error::invalid_operation("Cannot create valid signature newer than SignatureBuilder template"));
  }
  // The narrowing loses nothing, because the value is at most now, itself a 32-bit time. The sum
  // above is done in 64 bits so that a template at the largest 32-bit time does not wrap to zero.
  return types::Timestamp(static_cast<std::uint32_t>(t));
}

// --- pre-signing ------------------------------------------------------------------------------

Status presign(SignatureBuilder& b, const packet::Key& signer_key) {
  // The key decides, whatever the builder or its template held: the algorithm and version fields
  // must describe the key that makes the signature.
  b.pk_algo = signer_key.pk_algo;
  if (signer_key.version == 4) {
    b.version = 4;
    // An empty salt is how finish_signing() recognises version 4, so one left in the builder would
    // turn the result into a version 6 signature.
    b.salt.clear();
  } else if (signer_key.version == 6) {
    b.version = 6;
    // A salt already present is kept because the caller may have hashed it before signing;
    // replacing it would make the signature's salt differ from the one in the digest.
    if (b.salt.empty()) {
      const auto size = hash::v6_salt_size(b.hash_algo);
      // A hash algorithm without a defined salt size cannot be used for version 6 at all, so this
      // fails before any hashing.
      if (!size) {
        return std::unexpected(Error::unsupported_hash_algorithm(b.hash_algo));
      }
      b.salt = crypto::random_vector(*size);
    }
  } else {
    return std::unexpected(Error::invalid_operation("cannot sign with a v" + std::to_string(signer_key.version) +
                                                    " key"));
  }

  // The creation time goes first in the hashed area; any earlier one is dropped.
  PV_TRY_ASSIGN(const types::Timestamp created, b.effective_creation_time());
  const auto creation_tag = static_cast<std::uint8_t>(packet::SubpacketTag::SignatureCreationTime);
  // Built as a new list so that the creation time comes first and occurs once; the remaining
  // hashed subpackets keep their relative order.
  std::vector<packet::Subpacket> hashed;
  hashed.reserve(b.hashed_area.packets().size() + 4);
  hashed.emplace_back(packet::sp::SignatureCreationTime{created}, false);
  for (const packet::Subpacket& p : b.hashed_area.packets()) {
    if (p.tag() != creation_tag) {
      hashed.push_back(p);
    }
  }
  b.hashed_area = packet::SubpacketArea(std::move(hashed));

  // Both areas count, so an issuer placed in the unhashed area also prevents a second one from
  // being added.
  const auto has = [&](packet::SubpacketTag tag) {
    return b.hashed_area.lookup(tag) != nullptr || b.unhashed_area.lookup(tag) != nullptr;
  };
  const bool v4 = b.version == 4;
  // A version 4 signature is satisfied by either form of issuer; a version 6 one needs the
  // fingerprint, and an Issuer key ID alone does not stop it from being added.
  if (!has(packet::SubpacketTag::IssuerFingerprint) && !(v4 && has(packet::SubpacketTag::Issuer))) {
    PV_TRY_ASSIGN(const types::Fingerprint fp, packet::key_fingerprint(signer_key));
    b.hashed_area.add(packet::Subpacket(packet::sp::IssuerFingerprint{fp}, false));
    // The key ID is derived from the same fingerprint, so the two subpackets agree. It accompanies
    // version 4 signatures only.
    if (v4) {
      b.hashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_fingerprint(fp)}, false));
    }
  }

  if (v4) {
    // A v4 signature has no salt of its own: a notation of random octets makes it unpredictable.
    std::vector<packet::Subpacket> kept;
    kept.reserve(b.hashed_area.packets().size() + 1);
    // Drops a salt notation inherited from a template or from an earlier presign() on the same
    // builder. Without this, each renewal would add another one and carry the old random octets
    // along.
    for (const packet::Subpacket& p : b.hashed_area.packets()) {
      const auto* n = std::get_if<packet::sp::NotationData>(&p.value());
      if (n == nullptr || n->name != kSaltNotationName) {
        kept.push_back(p);
      }
    }
    kept.emplace_back(packet::sp::NotationData{{0, 0, 0, 0}, std::string(kSaltNotationName), crypto::random_vector(32)}, false);
    b.hashed_area = packet::SubpacketArea(std::move(kept));
  }
  return ok();
}

// --- signing ----------------------------------------------------------------------------------

namespace {

// Steps after pre-signing: the signature fields, the digest, the material.
Result<packet::Signature> finish_signing(const SignatureBuilder& b, KeySigner& signer, hash::Context ctx) {
  // Matters for sign_with_context(), where the caller made the context. A mismatch would yield a
  // digest of one algorithm under the label of another, which no verifier could reproduce.
  // sign_kind() creates its context from the same field.
  if (ctx.algorithm() != b.hash_algo) {
    return std::unexpected(Error::invalid_argument("the hash context computes " + ctx.algorithm().display() +
                                                   ", the signature uses " + b.hash_algo.display()));
  }
  packet::Signature sig;
  // Relies on presign() having run: it leaves the salt empty for version 4 and filled for version
  // 6.
  sig.version = b.salt.empty() ? 4 : 6;
  sig.type = b.type;
  sig.pk_algo = b.pk_algo;
  sig.hash_algo = b.hash_algo;
  sig.hashed_area = b.hashed_area;
  sig.unhashed_area = b.unhashed_area;
  sig.salt = b.salt;
  // The fields that are hashed must all be set on the signature by now; the material, digest
  // prefix and stored digest are filled in afterwards because they depend on the result.
  PV_TRY(feed_signature_fields(ctx, sig));
  PV_TRY_ASSIGN(auto digest, ctx.finish());
  // Stands before the call to the signer, so no DSA material is produced for a version 6 key.
  if (sig.version == 6 && sig.pk_algo == types::PublicKeyAlgorithm::DSA) {
    return std::unexpected(Error::bad_signature("Version 6 signatures using DSA MUST NOT be created"));
  }
  PV_TRY_ASSIGN(sig.mpis, signer.sign(sig.hash_algo, digest));
  // Read before the move on the next line, which empties the digest.
  sig.digest_prefix = {digest[0], digest[1]};
  sig.computed_digest = std::move(digest);
  return sig;
}

// The shared path of the per-kind functions. The builder is taken by value, so pre-signing does
// not alter the caller's copy. The feed callback supplies only the data the kind covers and runs
// between the salt and the signature fields, the order a verifier repeats.
template <class Feed>
Result<packet::Signature> sign_kind(SignatureBuilder b, KeySigner& signer, kinds::Types accepted,
                            Feed&& feed) {
  PV_TRY(presign(b, signer.public_key()));
  PV_TRY(kinds::check_type(b.type, accepted));
  PV_TRY_ASSIGN(auto ctx, hash::context(b.hash_algo));
  // Must precede the feed: hashing a key picks its prefix from this version and fails when the
  // context has none.
  ctx.set_signature_version(b.version);
  if (b.version == 6) {
    // The salt has to be the first data in the hash, ahead of any key.
    ctx.update(b.salt);
  }
  PV_TRY(feed(ctx));
  return finish_signing(b, signer, std::move(ctx));
}

}  // namespace

// Pre-signing runs again here even if the caller already did it, giving a new creation time and,
// for version 4, a new salt notation. That does not disturb the context, which holds nothing from
// the signature fields yet. Unlike the per-kind functions, this accepts any signature type.
Result<packet::Signature> sign_with_context(SignatureBuilder b, KeySigner& signer, hash::Context ctx) {
  PV_TRY(presign(b, signer.public_key()));
  return finish_signing(b, signer, std::move(ctx));
}

Result<packet::Signature> sign_direct_key(SignatureBuilder b, KeySigner& signer, const packet::Key& primary) {
  return sign_kind(std::move(b), signer, kinds::kDirectKey,
                   [&](hash::Context& ctx) { return hash_direct_key(ctx, primary); });
}

Result<packet::Signature> sign_subkey_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary, const packet::Key& subkey) {
  return sign_kind(std::move(b), signer, kinds::kSubkeyBinding,
                   [&](hash::Context& ctx) { return hash_subkey_binding(ctx, primary, subkey); });
}

// Version, algorithm and issuer all come from the subkey here, since presign() is given the public
// key of the subkey's signer; the primary key is only hashed data.
Result<packet::Signature> sign_primary_key_binding(SignatureBuilder b, KeySigner& subkey_signer, const packet::Key& primary,
                                           const packet::Key& subkey) {
  return sign_kind(std::move(b), subkey_signer, kinds::kPrimaryKeyBinding,
                   [&](hash::Context& ctx) { return hash_primary_key_binding(ctx, primary, subkey); });
}

// Takes the four certification types and their revocation. CertificationApproval is not in the
// accepted list and fails with UnsupportedSignatureType.
Result<packet::Signature> sign_userid_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary, const packet::UserID& uid) {
  return sign_kind(std::move(b), signer, kinds::kCertification,
                   [&](hash::Context& ctx) { return hash_userid_binding(ctx, primary, uid); });
}

Result<packet::Signature> sign_user_attribute_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary,
                                              const packet::UserAttribute& ua) {
  return sign_kind(std::move(b), signer, kinds::kCertification,
                   [&](hash::Context& ctx) { return hash_user_attribute_binding(ctx, primary, ua); });
}

// --- signature material -----------------------------------------------------------------------

namespace {

// An MPI carries no leading zeros, so 00 12 34 is stored as 12 34. A reader that needs a fixed
// width has to pad the value again.
packet::SignatureMaterial::Field mpi(std::span<const std::uint8_t> v) {
  const auto m = types::strip_leading_zeros(v);
  return {crypto::FieldKind::Mpi, std::vector<std::uint8_t>(m.begin(), m.end())};
}

// For signatures of fixed layout: leading zeros are part of the value and stay, unlike in mpi().
packet::SignatureMaterial::Field octets(std::vector<std::uint8_t> v) { return {crypto::FieldKind::Octets, std::move(v)}; }

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

}  // namespace

Result<packet::SignatureMaterial> sign_material(const packet::Key& key, types::HashAlgorithm hash, std::span<const std::uint8_t> digest) {
  using F = crypto::PkFamily;
  // Null both for a key without a secret and for an encrypted one; the message below tells the two
  // apart.
  const auto* secret = key.secret ? std::get_if<packet::UnencryptedSecret>(&*key.secret) : nullptr;
  if (secret == nullptr) {
    return std::unexpected(Error::invalid_operation(key.secret ? "secret key material is encrypted"
                                                               : "no secret key material"));
  }
  const crypto::PkDescriptor& d = crypto::describe(key.pk_algo);
  if (!d.signs) {
    return std::unexpected(Error::unsupported_public_key_algorithm(key.pk_algo));
  }
  const packet::PublicMaterial& pub = key.mpis;
  const packet::SecretMaterial& sec = secret->values;
  // The shapes are fixed by the algorithm when parsed; a key assembled otherwise may not fit.
  const auto fits = [&]() -> Status {
    if (pub.size() != d.public_material.size() || sec.size() != d.secret_material.size()) {
      return std::unexpected(
          Error::invalid_argument("key material does not fit its algorithm " + key.pk_algo.display()));
    }
    return ok();
  };

  switch (d.family) {
    case F::Rsa: {
      PV_TRY(fits());
      const crypto::backend::rsa::PublicKey rsa{copy(pub.field(0)), copy(pub.field(1))};
      const crypto::backend::rsa::SecretView view{sec.field(0), sec.field(1), sec.field(2), sec.field(3)};
      // RSA alone is handed the hash algorithm, as its padding encodes which hash was used; the
      // other families sign the digest octets as they are.
      PV_TRY_ASSIGN(const auto s, crypto::backend::rsa::sign(rsa, view, hash, digest));
      return packet::SignatureMaterial({mpi(s)});
    }
    case F::Dsa: {
      PV_TRY(fits());
      const crypto::backend::dsa::PublicKey dsa{copy(pub.field(0)), copy(pub.field(1)), copy(pub.field(2)),
                                                copy(pub.field(3))};
      PV_TRY_ASSIGN(const auto rs, crypto::backend::dsa::sign(dsa, sec.field(0), digest));
      return packet::SignatureMaterial({mpi(rs.r), mpi(rs.s)});
    }
    case F::Ecdsa: {
      PV_TRY(fits());
      PV_TRY_ASSIGN(const auto rs, crypto::backend::ec::sign(packet::material_curve(pub), sec.field(0), digest));
      return packet::SignatureMaterial({mpi(rs.r), mpi(rs.s)});
    }
    case F::EdDsaLegacy: {
      PV_TRY(fits());
      const types::Curve curve = packet::material_curve(pub);
      const crypto::CurveDescriptor& c = crypto::describe(curve);
      // Checked before the curve's cfrg entry is dereferenced below; other curves may not have
      // one.
      if (!c.eddsa) {
        return std::unexpected(Error::unsupported_elliptic_curve(curve));
      }
      // The secret is stored as an MPI, so leading zeros may be missing: a 32-octet secret
      // starting with 00 arrives as 31 octets and is padded back to full size.
      PV_TRY_ASSIGN(const types::SecretBytes scalar, types::left_pad_secret(sec.field(0), crypto::cfrg::secret_size(*c.cfrg)));
      // The public key is derived from the secret rather than taken from the packet: signing with a
      // public key that does not belong to the secret would give the secret away.
      PV_TRY_ASSIGN(const auto sig, crypto::cfrg::sign(*c.cfrg, scalar, digest));
      const std::span<const std::uint8_t> rs(sig);
      // The signature is two halves of equal length, R then S, stored as separate MPIs in this
      // legacy format; a 64-octet signature splits at 32.
      const std::size_t half = rs.size() / 2;
      return packet::SignatureMaterial({mpi(rs.first(half)), mpi(rs.subspan(half))});
    }
    case F::Ed: {
      PV_TRY(fits());
      PV_TRY_ASSIGN(auto sig, crypto::cfrg::sign(*d.cfrg, sec.field(0), digest));
      return packet::SignatureMaterial({octets(std::move(sig))});
    }
    case F::MlDsaComposite: {
      PV_TRY(fits());
      // Composite (RFC 9980 §5.2): the traditional and the ML-DSA component sign the same digest.
      PV_TRY_ASSIGN(auto ed, crypto::cfrg::sign(*d.cfrg, sec.field(0), digest));
      PV_TRY_ASSIGN(auto ml, crypto::pqc::mldsa_sign_seed(*d.mldsa, sec.field(1), digest));
      return packet::SignatureMaterial({octets(std::move(ed)), octets(std::move(ml))});
    }
    case F::SlhDsa: {
      PV_TRY(fits());
      PV_TRY_ASSIGN(auto sig, crypto::pqc::slhdsa_sign(*d.slhdsa, sec.field(0), digest));
      return packet::SignatureMaterial({octets(std::move(sig))});
    }
    default: break;
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(key.pk_algo));
}

// A default for signers without limits of their own; override it to narrow the choice. The signing
// functions here do not consult it and use the builder's hash algorithm as set.
std::vector<types::HashAlgorithm> KeySigner::accepted_hashes() const {
  return {types::HashAlgorithm::MD5,    types::HashAlgorithm::SHA1,   types::HashAlgorithm::RipeMD,
          types::HashAlgorithm::SHA256, types::HashAlgorithm::SHA384, types::HashAlgorithm::SHA512,
          types::HashAlgorithm::SHA224};
}

// Checking here means a signer that exists holds usable secret material, so the same check in
// sign_material() does not fail for it later.
Result<SecretKeySigner> SecretKeySigner::create(packet::Key key) {
  if (!key.secret || !std::holds_alternative<packet::UnencryptedSecret>(*key.secret)) {
    return std::unexpected(Error::invalid_operation(key.secret ? "secret key material is encrypted"
                                                               : "no secret key material"));
  }
  // Copied field by field with no secret, and before the key is moved from, so public_key() never
  // exposes secret material.
  packet::Key pub{key.version, key.creation_time, key.pk_algo, key.mpis, std::nullopt};
  return SecretKeySigner(std::move(pub), std::move(key));
}

}  // namespace pypelvane::sig
