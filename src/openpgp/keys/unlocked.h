// Key pairs: a public key with its secret in the clear, ready to sign or to decrypt.
//
//   PV_TRY_ASSIGN(Key open, keys::decrypt_secret(key, keys::KeyRole::Subkey, password));
//   PV_TRY_ASSIGN(keys::UnlockedKey pair, keys::into_unlocked(std::move(open), keys::KeyRole::Subkey));
//   PV_TRY_ASSIGN(Signature s, sig::sign_direct_key(builder, pair, primary));
//
// The secret is held sealed (crypto::SealedBytes) and unsealed only for one operation. The key
// the cryptographic library imports from it is kept for the pair's lifetime, so repeated use does
// not import it again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/keys/protection.h"
#include "openpgp/packet/packet.h"
#include "openpgp/sig/signing.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::keys {

// A key that can recover a session key from a public-key encrypted session key packet.
class KeyDecryptor {
 public:
  virtual ~KeyDecryptor() = default;
  virtual const packet::Key& public_key() const = 0;
  // The plaintext the encrypted session key material `esk` protects (RFC 9580 §5.1.3 onwards);
  // `plaintext_len`, when the caller knows it, is the expected length.
  virtual Result<types::SecretBytes> decrypt(const packet::EskMaterial& esk, std::optional<std::size_t> plaintext_len) = 0;
};

class UnlockedKey final : public sig::KeySigner, public KeyDecryptor {
 public:
  UnlockedKey(UnlockedKey&&) noexcept;
  UnlockedKey& operator=(UnlockedKey&&) noexcept;
  ~UnlockedKey() override;

  // The public key (without secret material).
  const packet::Key& public_key() const override;
  KeyRole role() const;

  // MD5, SHA1, RipeMD, SHA256, SHA384, SHA512, SHA224 (by algorithm number).
  std::vector<types::HashAlgorithm> accepted_hashes() const override;

  Result<packet::SignatureMaterial> sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) override;

  // The plaintext of a PKESK's material (see keys::decrypt_esk): RSA, ECDH, X25519, X448 and the
  // ML-KEM composites.
  Result<types::SecretBytes> decrypt(const packet::EskMaterial& esk, std::optional<std::size_t> plaintext_len) override;

  // A copy of the key packet with its secret in the clear (unsealed for the copy).
  packet::Key to_key() const;

  struct Impl;

 private:
  friend Result<UnlockedKey> into_unlocked(packet::Key key, KeyRole role);
  explicit UnlockedKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key pair of `key`. InvalidArgument "secret key material is encrypted" when it is still
// protected, "no secret key" when it has none, "secret key is a GnuPG stub (S2K 101): its secret
// is not available here" for a stub.
Result<UnlockedKey> into_unlocked(packet::Key key, KeyRole role = KeyRole::Unspecified);

}  // namespace pypelvane::keys
