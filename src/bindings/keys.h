// The key pairs Tsk hands out: PySigner signs and certifies, PyDecryptor recovers session keys.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bindings/shared_policy.h"
#include "openpgp/cert/cert.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/stream/encryptor.h"
#include "openpgp/sig/signing.h"

namespace pypelvane::bindings {

// An unlocked key pair, shared by the Python objects that hold it and by the operations that use
// it. Operations run without the interpreter lock, so Python threads may use one pair side by
// side; the pair keeps per-key state (the key its cryptographic library imported), so they take
// turns.
class SharedKeyPair final : public sig::KeySigner, public keys::KeyDecryptor {
 public:
  explicit SharedKeyPair(keys::UnlockedKey key) : key_(std::move(key)) {}

  const packet::Key& public_key() const override { return key_.public_key(); }
  std::vector<types::HashAlgorithm> accepted_hashes() const override { return key_.accepted_hashes(); }
  Result<packet::SignatureMaterial> sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) override {
    std::lock_guard lock(mutex_);
    return key_.sign(hash, digest);
  }
  Result<types::SecretBytes> decrypt(const packet::EskMaterial& esk, std::optional<std::size_t> plaintext_len) override {
    std::lock_guard lock(mutex_);
    return key_.decrypt(esk, plaintext_len);
  }

 private:
  std::mutex mutex_;
  keys::UnlockedKey key_;
};

struct PySigner {
  std::shared_ptr<SharedKeyPair> pair;
};

// Every key of the certificate that was selected for decryption, in the certificate's key order:
// a certificate in the middle of a key rotation has more than one, and a message may be
// encrypted to any of them.
struct PyDecryptor {
  std::vector<std::shared_ptr<SharedKeyPair>> pairs;
  // The certificate the keys belong to: the recipient that signatures naming their intended
  // recipients must name.
  std::optional<types::Fingerprint> cert_fingerprint;
};

// The keys a message to `c` is encrypted to, chosen under `p` now: every alive, unrevoked key
// with an encryption flag (transport or storage), each with the features the certificate
// announces (its primary user ID's binding, else its direct key signature). Fails with "No
// suitable encryption subkey for {fingerprint}" when there is none (always for a revoked
// certificate), or as the certificate's valid view does.
Result<std::vector<stream::MessageRecipient>> encryption_recipients(const cert::Cert& c, const SharedPolicy& p);

}  // namespace pypelvane::bindings
