// Generating certificates: a primary key, subkeys, user IDs and user attributes bound by fresh
// self-signatures (RFC 9580 §10.1), and a revocation certificate for the new primary key.
//
//   CertBuilder b;
//   b.set_profile(Profile::RFC9580).set_cipher_suite(CipherSuite::Cv25519).set_validity_period(Duration(86400));
//   b.add_userid(UserID{to_bytes("Alice <alice@example.org>")});
//   b.add_signing_subkey().add_subkey(KeyFlags().set(KeyFlags::kEncryptTransport).set(KeyFlags::kEncryptStorage));
//   PV_TRY_ASSIGN(GeneratedCert g, std::move(b).generate());
//
// Every key and every signature gets one creation time: the builder's, or else now − 60 s.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/crypto/sealed.h"
#include "openpgp/keys/generate.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/error.h"
#include "openpgp/types/profile.h"
#include "openpgp/types/time.h"

namespace pypelvane::cert {

// The algorithms of a generated key, chosen by what its flags ask for: signing-type use
// (certification, signing, authentication) or encryption (transport, storage).
//
//   suite            RFC 4880 profile (v4)                  RFC 9580 profile (v6)
//   Cv25519          EdDSA on Ed25519 / ECDH on Curve25519   Ed25519 / X25519
//   Cv448            Ed448 / X448                            Ed448 / X448
//   RSA2k/3k/4k      RSA of that size, whatever the flags    the same
//   P256/P384/P521   ECDSA / ECDH on that NIST curve         the same
//   MLDSA65_Ed25519  refused                                 ML-DSA-65+Ed25519 / ML-KEM-768+X25519
//   MLDSA87_Ed448    refused                                 ML-DSA-87+Ed448 / ML-KEM-1024+X448
enum class CipherSuite : std::uint8_t {
  Cv25519,
  Cv448,
  RSA3k,
  P256,
  P384,
  P521,
  RSA2k,
  RSA4k,
  MLDSA65_Ed25519,
  MLDSA87_Ed448,
};

// How to make one key of the certificate. The algorithm is the explicit one if set, else the
// key's own suite, else the builder's.
struct KeyBlueprint {
  types::KeyFlags flags;
  std::optional<types::Duration> validity;  // none: the primary key's (for the primary key: never expires)
  std::optional<CipherSuite> suite;
  std::optional<keys::KeyParams> algorithm;
};

// A new certificate with all its secret keys, and a key revocation signature for it.
struct GeneratedCert {
  Cert cert;
  packet::Signature revocation;
};

class CertBuilder {
 public:
  // No creation time, the RFC 4880 profile, Cv25519, a certification-only primary key that never
  // expires, no user IDs, user attributes or subkeys, features SEIPD v1 and v2 (0x09),
  // exportable self-signatures, no revocation keys, no password.
  CertBuilder();

  CertBuilder& set_creation_time(types::Timestamp t);
  CertBuilder& set_profile(types::Profile p);
  CertBuilder& set_cipher_suite(CipherSuite cs);

  CertBuilder& set_primary_key_flags(types::KeyFlags flags);
  // The primary key's validity period, which subkeys without their own inherit. Zero is refused
  // by generate() (a key expiration time of zero would mean "never expires").
  CertBuilder& set_validity_period(std::optional<types::Duration> validity);
  CertBuilder& set_primary_cipher_suite(CipherSuite cs);
  CertBuilder& set_primary_algorithm(keys::KeyParams algorithm);

  CertBuilder& add_subkey(KeyBlueprint blueprint);
  CertBuilder& add_subkey(types::KeyFlags flags, std::optional<types::Duration> validity = std::nullopt,
                          std::optional<CipherSuite> suite = std::nullopt);
  CertBuilder& add_signing_subkey();
  // Transport and storage encryption.
  CertBuilder& add_encryption_subkey();

  // A user ID or user attribute, bound by a positive certification made from `signature_template`
  // when given (its subpackets are kept; those the builder sets are replaced, issuers dropped).
  CertBuilder& add_userid(packet::UserID uid, std::optional<packet::Signature> signature_template = std::nullopt);
  CertBuilder& add_user_attribute(packet::UserAttribute ua, std::optional<packet::Signature> signature_template = std::nullopt);

  CertBuilder& set_features(types::Features features);
  CertBuilder& set_exportable(bool exportable);
  CertBuilder& add_revocation_key(packet::sp::RevocationKey key);
  // Protects every secret key with `password` (kept sealed until generation).
  CertBuilder& set_password(std::optional<std::span<const std::uint8_t>> password);

  // The certificate (with unencrypted secrets unless a password is set) and its revocation
  // certificate (reason Unspecified, "Unspecified"). Fails with the first key generation or
  // protection error; nothing partial is returned.
  Result<GeneratedCert> generate() &&;

  const KeyBlueprint& primary() const { return primary_; }
  const std::vector<KeyBlueprint>& subkeys() const { return subkeys_; }

 private:
  std::optional<types::Timestamp> creation_time_;
  types::Profile profile_ = types::Profile::RFC4880;
  CipherSuite suite_ = CipherSuite::Cv25519;
  KeyBlueprint primary_;
  std::vector<KeyBlueprint> subkeys_;
  std::vector<std::pair<packet::UserID, std::optional<packet::Signature>>> userids_;
  std::vector<std::pair<packet::UserAttribute, std::optional<packet::Signature>>> user_attributes_;
  types::Features features_;
  bool exportable_ = true;
  std::vector<packet::sp::RevocationKey> revocation_keys_;
  std::optional<crypto::SealedBytes> password_;
};

// The parameters of the key `suite` makes for `flags` under `profile` (see CipherSuite).
// InvalidOperation "Can't use key for encryption and signing" and "No key flags set" for curve
// and post-quantum suites; "can't use algorithms for v4 keys" for post-quantum suites with
// RFC 4880.
Result<keys::KeyParams> suite_key_params(CipherSuite suite, const types::KeyFlags& flags, types::Profile profile);

// A new key of the version `profile` stands for, made from `blueprint` (falling back on
// `default_suite`), created at `creation_time`, with its secret unencrypted.
Result<packet::Key> generate_blueprint_key(const KeyBlueprint& blueprint, CipherSuite default_suite, types::Profile profile,
                                   types::Timestamp creation_time);

}  // namespace pypelvane::cert
