// Making signatures (RFC 9580 §5.2): the builder of a new signature, the signing interface of a
// key, and the signing operations per kind.
//
//   SignatureBuilder b(SignatureType::PositiveCertification);
//   PV_TRY_ASSIGN(Signature sig, sign_userid_binding(b, signer, primary, uid));
//
// Signing picks the version from the signing key (v4 key: v4 signature; v6 key: v6 with a salt
// of the hash's size), sets the creation time, adds the issuer subpackets that are missing and,
// for v4, a fresh salt notation, then hashes and asks the signer for the material.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/error.h"
#include "openpgp/types/time.h"

namespace pypelvane::sig {

namespace hash = crypto::hash;

// A key that can sign a digest: its public key, and the signature material over a digest.
class KeySigner {
 public:
  virtual ~KeySigner() = default;
  virtual const packet::Key& public_key() const = 0;
  // The hash algorithms the signer is willing to sign digests of, by algorithm number (default:
  // MD5, SHA1, RipeMD, SHA256, SHA384, SHA512, SHA224).
  virtual std::vector<types::HashAlgorithm> accepted_hashes() const;
  virtual Result<packet::SignatureMaterial> sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) = 0;
};

// The signature material over `digest` made with the unencrypted secret material of `key`
// (RFC 9580 §5.2.3; composites per RFC 9980: both halves sign the digest). InvalidOperation when
// the key carries no secret or an encrypted one; UnsupportedPublicKeyAlgorithm for algorithms that
// do not sign; InvalidArgument "Algorithm {} not representable" for RSA over SHA3 and unnamed
// hashes; UnsupportedEllipticCurve for legacy EdDSA on another curve than Ed25519.
Result<packet::SignatureMaterial> sign_material(const packet::Key& key_with_secret, types::HashAlgorithm hash,
                                        std::span<const std::uint8_t> digest);

// A KeySigner over a key packet that carries its secret material in the clear.
class SecretKeySigner final : public KeySigner {
 public:
  // InvalidOperation when `key` has no unencrypted secret material.
  static Result<SecretKeySigner> create(packet::Key key);

  const packet::Key& public_key() const override { return public_; }
  Result<packet::SignatureMaterial> sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) override {
    return sign_material(secret_, hash, digest);
  }

 private:
  SecretKeySigner(packet::Key public_key, packet::Key secret) : public_(std::move(public_key)), secret_(std::move(secret)) {}
  packet::Key public_;  // without the secret
  packet::Key secret_;
};

// The name of the notation that salts every version 4 signature (30 characters).
inline constexpr std::string_view kSaltNotationName = "salt@v4.notations.pypelvane.io";

// A signature under construction. Started from a type alone (version 4, algorithm Unknown(0),
// SHA512, empty areas) or from an existing signature, whose fields and areas it keeps (a template;
// not its salt: every v6 signature gets a fresh one).
class SignatureBuilder {
 public:
  explicit SignatureBuilder(types::SignatureType type);
  static SignatureBuilder from_template(const packet::Signature& sig);

  std::uint8_t version = 4;
  types::SignatureType type;
  types::PublicKeyAlgorithm pk_algo;
  types::HashAlgorithm hash_algo = types::HashAlgorithm::SHA512;
  packet::SubpacketArea hashed_area;
  packet::SubpacketArea unhashed_area;
  std::vector<std::uint8_t> salt;  // v6; empty: generated when signing

  // The creation time to use as given (no template rule, no "now").
  void set_creation_time(types::Timestamp t) { creation_time_ = t; }
  // The time signing takes as now (default: the clock).
  void set_reference_time(types::Timestamp t) { reference_time_ = t; }

  // The creation time signing uses: the explicit one; else now for a fresh builder; for a
  // template max(template time + 1 s, now − 60 s), failing with InvalidOperation "Cannot create
  // valid signature newer than SignatureBuilder template" when that is after now.
  Result<types::Timestamp> effective_creation_time() const;

 private:
  std::optional<types::Timestamp> creation_time_;
  std::optional<types::Timestamp> reference_time_;
  std::optional<types::Timestamp> template_time_;
};

// Pre-signing: version, salt, creation time, issuer subpackets, the v4 salt notation.
Status presign(SignatureBuilder& b, const packet::Key& signer_key);

// Signs `b` given a context into which everything that precedes the signature fields has been
// fed (for v6 the salt first). Runs pre-signing itself; pre-signing keeps a salt the builder
// already has, so for v6 run presign() first and feed `b.salt` into the context.
Result<packet::Signature> sign_with_context(SignatureBuilder b, KeySigner& signer, hash::Context ctx);

// Per-kind signing; the type is checked after pre-signing (UnsupportedSignatureType).
Result<packet::Signature> sign_direct_key(SignatureBuilder b, KeySigner& signer, const packet::Key& primary);
Result<packet::Signature> sign_subkey_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary, const packet::Key& subkey);
// Made by the subkey's signer (the back signature).
Result<packet::Signature> sign_primary_key_binding(SignatureBuilder b, KeySigner& subkey_signer, const packet::Key& primary,
                                           const packet::Key& subkey);
Result<packet::Signature> sign_userid_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary, const packet::UserID& uid);
Result<packet::Signature> sign_user_attribute_binding(SignatureBuilder b, KeySigner& signer, const packet::Key& primary,
                                              const packet::UserAttribute& ua);

}  // namespace pypelvane::sig
