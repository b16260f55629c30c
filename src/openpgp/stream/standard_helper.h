// The standard helper of the decryptor: the session key from passwords and key pairs, the
// signers' certificates from a lookup the caller supplies, and the usual acceptance rule.
//
//   StandardHelper h({.certificates = [&](const auto& issuers) { return find(issuers); },
//                     .passwords = std::move(passwords),
//                     .keys = {{pair, cert.fingerprint()}}});
//   PV_TRY_ASSIGN(auto d, Decryptor::decrypt(input_bytes(msg), h, options));
//   ... read to the end ...
//   for (const GoodSignature& g : h.good_signatures()) { ... }
//
// Failures of its own: MissingSessionKey "No key to decrypt message" when no packet is for a key
// of the helper and there is no password to try; BadSignature "Signature verification failed: no
// valid signatures found." when a message that must be signed has no good signature;
// MalformedMessage "Unexpected message structure" for layers in another order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "openpgp/keys/unlocked.h"
#include "openpgp/stream/decryptor.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/secret.h"

namespace pypelvane::stream {

// The certificates that may hold the keys of `issuers` (see VerificationHelper::certificates).
using CertificateLookup = std::function<Result<std::vector<CertRef>>(const std::vector<packet::KeyHandle>& issuers)>;

// A key pair that decrypts, with the certificate it belongs to: the fingerprint that intended
// recipient subpackets must name when this key opens the message (none: not checked).
struct DecryptionKey {
  std::shared_ptr<keys::KeyDecryptor> key;
  std::optional<types::Fingerprint> cert;
};

// A signature that verified: the signer's certificate and the key (primary or subkey) that made it.
struct GoodSignature {
  types::Fingerprint cert;
  types::Fingerprint key;
};

class StandardHelper final : public VerificationHelper {
 public:
  struct Config {
    // Without a lookup every message is accepted and its signatures are neither looked up nor
    // reported. With one, the layers must be at most one encryption (outermost), at most one
    // compression (next), then the signature groups, and at least one signature must be good.
    CertificateLookup certificates;
    // Tried first, each on every SKESK.
    std::vector<types::SecretBytes> passwords;
    // Each PKESK is tried with the keys it names, an anonymous one with every key.
    std::vector<DecryptionKey> keys;
  };

  explicit StandardHelper(Config config);

  // The good signatures of the accepted message, in the order they were checked.
  const std::vector<GoodSignature>& good_signatures() const { return good_; }

  Result<std::vector<CertRef>> certificates(const std::vector<packet::KeyHandle>& issuers) override;
  Status check(const MessageStructure& structure) override;
  Result<std::optional<types::Fingerprint>> decrypt(const std::vector<packet::PKESK>& pkesks, const std::vector<packet::SKESK>& skesks,
                                             std::optional<types::SymmetricAlgorithm> container_algo,
                                             const SessionKeyTrial& trial, keys::DecryptionBudget& budget) override;

 private:
  Config config_;
  std::vector<GoodSignature> good_;
};

}  // namespace pypelvane::stream
