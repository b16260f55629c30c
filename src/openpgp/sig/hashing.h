// What goes into a signature hash (RFC 9580 §5.2.4), and the checks of a signature against a key.
//
//   PV_TRY_ASSIGN(auto ctx, signature_context(sig));     // algorithm, version, v6 salt fed
//   PV_TRY(hash_userid_binding(ctx, primary, userid));   // the data the signature covers
//   PV_TRY(feed_signature_fields(ctx, sig));             // version fields, hashed area, trailer
//   PV_TRY_ASSIGN(auto digest, ctx.finish());
//
// or in one step: PV_TRY(verify_userid_binding(sig, signer, primary, userid)).
//
// Key feeding uses the prefix of the signature version the context hashes for (0x99 and a
// two-octet length for v3/v4, 0x9B and a four-octet length for v6), whatever the key's version.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/packet.h"
#include "openpgp/sig/verification_cache.h"
#include "openpgp/types/error.h"

namespace pypelvane::sig {

namespace hash = crypto::hash;

// --- hashing primitives ---------------------------------------------------------------------

// The public part of `key`, with the prefix of the context's signature version. InvalidOperation
// "cannot hash key without knowing the signature version" when the context has none, and
// " don't know how to hash key for v{} signatures" for a version other than 3, 4 and 6.
Status feed_key(hash::Context& ctx, const packet::Key& key);
// 0xB4, four-octet length, the value (every signature version).
void feed_user_id(hash::Context& ctx, const packet::UserID& uid);
// 0xD1, four-octet length, the attribute subpackets.
void feed_user_attribute(hash::Context& ctx, const packet::UserAttribute& ua);
// The version-specific fields, the hashed area and the trailer of `sig` (v3: type and creation
// time only).
Status feed_signature_fields(hash::Context& ctx, const packet::Signature& sig);

// A context for `sig`'s hash algorithm, with its signature version set and, for v6, its salt
// already fed. UnsupportedHashAlgorithm for algorithms without a context.
Result<hash::Context> signature_context(const packet::Signature& sig);

// Document data: binary as is, or text with every line ending (CR LF, CR, LF) hashed as CR LF,
// also when a CR LF is split across two updates.
class DocumentHashing {
 public:
  enum class Mode : std::uint8_t { Binary, Text };
  explicit DocumentHashing(Mode mode) : mode_(mode) {}
  // Text for signatures of type Text, binary for every other type.
  static DocumentHashing for_type(types::SignatureType type);

  Mode mode() const { return mode_; }
  void update(hash::Context& ctx, std::span<const std::uint8_t> data);

 private:
  Mode mode_;
  bool last_was_cr_ = false;
};

// --- per-kind hashing -------------------------------------------------------------------------
// Feed what a signature of each kind covers, after the salt and before the signature fields.

Status hash_direct_key(hash::Context& ctx, const packet::Key& primary);
Status hash_subkey_binding(hash::Context& ctx, const packet::Key& primary, const packet::Key& subkey);
Status hash_primary_key_binding(hash::Context& ctx, const packet::Key& primary, const packet::Key& subkey);
Status hash_userid_binding(hash::Context& ctx, const packet::Key& primary, const packet::UserID& uid);
Status hash_user_attribute_binding(hash::Context& ctx, const packet::Key& primary, const packet::UserAttribute& ua);

// The digest of `sig` over the data its type covers, from the signature's own fields (the
// certificate pre-screen compares its first two octets with the digest prefix). `subject` is the
// subkey, user ID or user attribute where the kind has one. Kinds as for the verify operations.
// Fails like the hashing does, and with "SHA-1 Collision detected" on attacked SHA-1 input; the
// signature type is not checked here.
Result<std::vector<std::uint8_t>> digest_direct_key(const packet::Signature& sig, const packet::Key& primary);
Result<std::vector<std::uint8_t>> digest_subkey_binding(const packet::Signature& sig, const packet::Key& primary, const packet::Key& subkey);
Result<std::vector<std::uint8_t>> digest_userid_binding(const packet::Signature& sig, const packet::Key& primary, const packet::UserID& uid);
Result<std::vector<std::uint8_t>> digest_user_attribute_binding(const packet::Signature& sig, const packet::Key& primary,
                                                                const packet::UserAttribute& ua);

// --- checking ---------------------------------------------------------------------------------

// Checks `sig` against `key` given the computed digest, in order: versions match, v6 salt and
// algorithm rules, creation time present and not before the key's, digest present, then the
// public-key check (through the process-wide verification cache). On success the hashed
// subpackets and the matching unhashed issuer subpackets are marked authenticated, the key's
// identity is added to the additional issuers, and the digest is stored on `sig`.
Status check_digest(packet::Signature& sig, const packet::Key& key, std::span<const std::uint8_t> digest);

// The public-key operation alone: `material` over `digest` made by `key`. ManipulatedMessage
// when it does not verify; MalformedPacket "unsupported combination of key {} and signature {}."
// for material that does not fit the key.
Status verify_material(const packet::Key& key, types::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                       const packet::SignatureMaterial& material, types::PublicKeyAlgorithm sig_algo);

// Per-kind checks: type check first (UnsupportedSignatureType), then hashing and check_digest.
//   direct key:            DirectKey, KeyRevocation
//   subkey binding:        SubkeyBinding, SubkeyRevocation
//   primary key binding:   PrimaryKeyBinding (checked with the subkey)
//   user ID / attribute binding: Generic/Persona/Casual/PositiveCertification, CertificationRevocation
//   user ID / attribute approval: CertificationApproval
Status verify_direct_key(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary);
Status verify_subkey_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::Key& subkey);
Status verify_primary_key_binding(packet::Signature& sig, const packet::Key& primary, const packet::Key& subkey);
Status verify_userid_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserID& uid);
Status verify_userid_approval(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserID& uid);
Status verify_user_attribute_binding(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserAttribute& ua);
Status verify_user_attribute_approval(packet::Signature& sig, const packet::Key& signer, const packet::Key& primary, const packet::UserAttribute& ua);

// --- the verification cache -------------------------------------------------------------------

// The counters of the process-wide cache check_digest goes through (its size is bounded; see
// verification_cache.h): lookups that hit and missed, checks added, entries evicted, and the
// entries held now.
VerificationCacheStats verification_cache_stats();

}  // namespace pypelvane::sig
