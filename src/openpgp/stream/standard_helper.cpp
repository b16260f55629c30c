#include "openpgp/stream/standard_helper.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "openpgp/keys/session.h"
#include "openpgp/packet/key.h"

namespace pypelvane::stream {

namespace {

// Whether `p` is for `key`: it names the key (by fingerprint, key ID or the wildcard key ID) or
// no recipient at all.
bool names(const packet::PKESK& p, const packet::Key& key) {
  if (!p.recipient) {
    return true;
  }
  auto fp = packet::key_fingerprint(key);
  if (!fp) {
    return false;
  }
  return std::visit(
      [&fp](const auto& h) {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, types::Fingerprint>) {
          return h == *fp;
        } else {
          return h == types::KeyID::wildcard() || h == types::KeyID::from_fingerprint(*fp);
        }
      },
      *p.recipient);
}

}  // namespace

StandardHelper::StandardHelper(Config config) : config_(std::move(config)) {}

Result<std::vector<CertRef>> StandardHelper::certificates(const std::vector<packet::KeyHandle>& issuers) {
  if (!config_.certificates) {
    return std::vector<CertRef>{};
  }
  return config_.certificates(issuers);
}

Status StandardHelper::check(const MessageStructure& structure) {
  good_.clear();
  if (!config_.certificates) {
    return ok();
  }
  std::size_t i = 0;
  if (i < structure.size() && std::holds_alternative<EncryptionLayer>(structure[i])) {
    ++i;
  }
  if (i < structure.size() && std::holds_alternative<CompressionLayer>(structure[i])) {
    ++i;
  }
  for (; i < structure.size(); ++i) {
    const auto* layer = std::get_if<SignatureLayer>(&structure[i]);
    if (layer == nullptr) {
      good_.clear();
      return std::unexpected(Error::with_text(ErrorKind::MalformedMessage, "Unexpected message structure"));
    }
    for (const VerificationResult& r : layer->results) {
      if (!r.verified()) {
        continue;
      }
      auto fp = packet::key_fingerprint(*r.key());
      if (fp) {
        good_.push_back({r.cert->fingerprint(), std::move(*fp)});
      }
    }
  }
  if (good_.empty()) {
    return std::unexpected(
        Error::with_text(ErrorKind::BadSignature, "Signature verification failed: no valid signatures found."));
  }
  return ok();
}

// The passwords first, every SKESK with every password; then every PKESK with the keys it names.
// Whether a packet gave a session key is never told: one that does not offers a random key
// instead, which the encrypted data refuses like a wrong one, and when nothing opens the message
// the decryptor reports its one failure. "No key to decrypt message" says only what the packets
// say openly: none is for a key of the helper, and there is no password to try.
Result<std::optional<types::Fingerprint>> StandardHelper::decrypt(const std::vector<packet::PKESK>& pkesks,
                                                           const std::vector<packet::SKESK>& skesks,
                                                           std::optional<types::SymmetricAlgorithm> container_algo,
                                                           const SessionKeyTrial& trial,
                                                           keys::DecryptionBudget& budget) {
  bool tried = false;
  auto stop = [&budget]() -> Status {
    if (budget.exhausted()) {
      return std::unexpected(*budget.exhausted());
    }
    return ok();
  };
  for (const packet::SKESK& s : skesks) {
    for (const types::SecretBytes& password : config_.passwords) {
      PV_TRY(stop());
      tried = true;
      auto found = keys::decrypt_with_password(s, password.span(), budget);
      if (!found) {
        PV_TRY(stop());
        PV_TRY_ASSIGN(found, keys::decoy_session_key(container_algo));
      }
      if (trial(found->algo, found->key.span())) {
        return std::optional<types::Fingerprint>{};
      }
    }
  }
  for (const packet::PKESK& p : pkesks) {
    for (const DecryptionKey& k : config_.keys) {
      const packet::Key& key = k.key->public_key();
      if (!names(p, key) || p.pk_algo != key.pk_algo) {
        continue;
      }
      tried = true;
      PV_TRY(budget.charge_pkesk());
      auto found = keys::decrypt_session_key_or_random(p, *k.key, container_algo);
      if (found && trial(found->algo, found->key.span())) {
        // Signatures that name their intended recipients must name the certificate whose key
        // decrypted the message: a message signed for someone else and passed on is not the
        // signer's word to us.
        return k.cert;
      }
    }
  }
  PV_TRY(stop());
  if (!tried) {
    return std::unexpected(Error::with_text(ErrorKind::MissingSessionKey, "No key to decrypt message"));
  }
  return std::optional<types::Fingerprint>{};
}

}  // namespace pypelvane::stream
