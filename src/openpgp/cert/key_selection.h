// Choosing the keys of a certificate for a use: the keys that sign, certify, decrypt or are
// encrypted to, judged by a valid view (its policy and reference time), and unlocking the chosen
// ones.
//
//   PV_TRY_ASSIGN(auto vc, ValidCertView::make(cert, policy, Timestamp::now()));
//   PV_TRY_ASSIGN(auto selected, select_keys(vc, KeyUse::Signing));
//   PV_TRY_ASSIGN(keys::UnlockedKey pair, unlock(selected.front(), password));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/cert/valid.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/key.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/error.h"

namespace pypelvane::cert {

enum class KeyUse : std::uint8_t { Signing, Certification, Decryption, Encryption };

// The keys of `vc` for `use`, in key order (primary key first, then the subkeys in certificate
// order): alive, not revoked, with the key flags of the use (an encryption use takes transport
// and storage alike), and, except to encrypt to, with secret material that is here (a GnuPG
// stub's secret lives on a card or another machine). A certificate its owner revoked offers none,
// whatever its keys' own states. When there is none: InvalidKey "No suitable signing subkey for
// {FINGERPRINT}" (certifying key, decryption subkey, encryption subkey for the other uses).
Result<std::vector<KeyAmalgamation>> select_keys(const ValidCertView& vc, KeyUse use);

// What the certificate announces it supports: the features of the primary user ID's binding,
// else of the direct key signature; none when neither carries them.
std::optional<types::Features> announced_features(const ValidCertView& vc);

// A key a message to the certificate is encrypted to, with the features the certificate
// announces.
struct EncryptionKey {
  packet::Key key;
  std::optional<types::Features> features;
};

// The keys a message to `vc`'s certificate is encrypted to: select_keys(vc, KeyUse::Encryption),
// each with announced_features(vc).
Result<std::vector<EncryptionKey>> encryption_keys(const ValidCertView& vc);

// The key pair of a selected key: its secret decrypted with `password` when one is given, else
// taken as it is (an encrypted secret then fails with InvalidArgument "secret key material is
// encrypted"). A wrong password fails as keys::decrypt_secret does, except that an AEAD tag that
// does not verify is InvalidPassword "Authentication failed".
Result<keys::UnlockedKey> unlock(const KeyAmalgamation& ka, std::optional<std::span<const std::uint8_t>> password);

// Every key of `selected` that unlocks, in order; keys the password does not open (another
// password protects them, or none is given and they are encrypted) are left out. When none
// unlocks, the first key's error.
Result<std::vector<keys::UnlockedKey>> unlock_all(std::span<const KeyAmalgamation> selected,
                                                  std::optional<std::span<const std::uint8_t>> password);

}  // namespace pypelvane::cert
