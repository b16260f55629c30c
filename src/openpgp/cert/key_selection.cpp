/*
 * Picks the keys of a certificate that fit a use and turns them into something a caller can
 * encrypt to or sign and decrypt with. select_keys does the filtering through the valid view;
 * encryption_keys builds on it and attaches the announced features, while unlock and unlock_all
 * take the amalgamations it returns and open their secrets. A successful selection is never empty,
 * since finding no key is reported as an error.
 */
#include "openpgp/cert/key_selection.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "openpgp/crypto/aead.h"
#include "openpgp/keys/protection.h"
#include "openpgp/packet/signature.h"

namespace pypelvane::cert {

namespace {

Error no_suitable_key(KeyUse use, const Cert& c) {
  // Indexed by the numeric value of KeyUse, so the order must follow the enum: Decryption is 2 and
  // picks the third text. A new use needs an entry here.
  constexpr std::array<std::string_view, 4> kTexts{"No suitable signing subkey for ", "No suitable certifying key for ",
                                                   "No suitable decryption subkey for ",
                                                   "No suitable encryption subkey for "};
  return Error::with_text(ErrorKind::InvalidKey,
                          std::string(kTexts[static_cast<std::size_t>(use)]) + c.fingerprint().to_hex());
}

types::KeyFlags flags_for(KeyUse use) {
  types::KeyFlags flags;
  switch (use) {
    case KeyUse::Signing:
      flags.set(types::KeyFlags::kSign);
      break;
    case KeyUse::Certification:
      flags.set(types::KeyFlags::kCertify);
      break;
    case KeyUse::Decryption:
    case KeyUse::Encryption:
      flags.set(types::KeyFlags::kEncryptTransport).set(types::KeyFlags::kEncryptStorage);
      break;
  }
  return flags;
}

}  // namespace

Result<std::vector<KeyAmalgamation>> select_keys(const ValidCertView& vc, KeyUse use) {
  const bool needs_secret = use != KeyUse::Encryption;
  std::vector<KeyAmalgamation> out;
  // Revocation of the whole certificate is tested apart from that of the single keys. Skipping the
  // search leaves `out` empty, so the caller gets the same InvalidKey error as when no key
  // matches.
  if (!vc.revocation_status().revoked()) {
    auto it = vc.keys();
    it.key_flags(flags_for(use)).alive().revoked(false);
    if (needs_secret) {
      it.secret();
    }
    for (const ValidKeyAmalgamation& ka : it.collect()) {
      // The secret() filter alone is not enough: a stub whose secret is kept elsewhere must be
      // dropped too, as it could not be unlocked.
      if (!needs_secret || keys::has_usable_secret(ka.key())) {
        out.push_back(ka.amalgamation());
      }
    }
  }
  if (out.empty()) {
    return std::unexpected(no_suitable_key(use, vc.cert()));
  }
  return out;
}

// Falls through to the direct key signature also when a primary user ID exists but its binding has
// no Features subpacket. Only hashed areas are read, because the signature does not cover the
// unhashed one.
std::optional<types::Features> announced_features(const ValidCertView& vc) {
  if (auto uid = vc.primary_userid()) {
    if (const auto* f = uid->binding->hashed_area.get<packet::sp::Features>()) {
      return f->features;
    }
  }
  if (const packet::Signature* direct = vc.primary_key().direct_key_signature()) {
    if (const auto* f = direct->hashed_area.get<packet::sp::Features>()) {
      return f->features;
    }
  }
  return std::nullopt;
}

Result<std::vector<EncryptionKey>> encryption_keys(const ValidCertView& vc) {
  PV_TRY_ASSIGN(auto selected, select_keys(vc, KeyUse::Encryption));
  // Looked up once, as the features belong to the certificate and are the same for each selected
  // key.
  const std::optional<types::Features> features = announced_features(vc);
  std::vector<EncryptionKey> out;
  out.reserve(selected.size());
  for (const KeyAmalgamation& ka : selected) {
    out.push_back({ka.key(), features});
  }
  return out;
}

Result<keys::UnlockedKey> unlock(const KeyAmalgamation& ka, std::optional<std::span<const std::uint8_t>> password) {
  const keys::KeyRole role = ka.is_primary() ? keys::KeyRole::Primary : keys::KeyRole::Subkey;
  packet::Key key = ka.key();
  // Tests whether a password was given, not whether it has any octets: an empty one still goes
  // through decrypt_secret.
  if (password) {
    auto open = keys::decrypt_secret(ka.key(), role, *password);
    if (!open) {
      // An AEAD-protected secret whose tag does not verify was, as far as anyone can tell,
      // opened with the wrong password.
      if (crypto::is_aead_authentication_error(open.error())) {
        return std::unexpected(Error::with_text(ErrorKind::InvalidPassword, "Authentication failed"));
      }
      return std::unexpected(std::move(open.error()));
    }
    key = std::move(*open);
  }
  return keys::into_unlocked(std::move(key), role);
}

// The result can be shorter than `selected`, so indexes need not match: if the second of three
// keys fails, two pairs come back and its error is dropped. Errors surface only when no key opens.
Result<std::vector<keys::UnlockedKey>> unlock_all(std::span<const KeyAmalgamation> selected,
                                                  std::optional<std::span<const std::uint8_t>> password) {
  std::vector<keys::UnlockedKey> out;
  std::optional<Error> first_error;
  for (const KeyAmalgamation& ka : selected) {
    auto pair = unlock(ka, password);
    if (pair) {
      out.push_back(std::move(*pair));
    } else if (!first_error) {
      first_error = std::move(pair.error());
    }
  }
  if (out.empty()) {
    // With nothing unlocked and no error recorded, the loop never ran, so `selected` was empty.
    if (!first_error) {
      return std::unexpected(Error::invalid_argument("no key to unlock"));
    }
    return std::unexpected(std::move(*first_error));
  }
  return out;
}

}  // namespace pypelvane::cert
