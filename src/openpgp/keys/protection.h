// Secret key protection (RFC 9580 §3.7, §5.5.3): deriving symmetric keys from passwords with
// string-to-key specifiers, and encrypting and decrypting the secret material of key packets.
//
//   PV_TRY_ASSIGN(Key locked, keys::encrypt_secret(key, keys::KeyRole::Primary, password));
//   PV_TRY_ASSIGN(Key open, keys::decrypt_secret(locked, keys::KeyRole::Primary, password));
//
// Key packets do not know whether they are a primary key or a subkey (the packet tag says so), but
// the AEAD protection of RFC 9580 §5.5.3 binds the tag: callers say which role the key has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "openpgp/packet/packet.h"
#include "openpgp/packet/s2k.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::keys {

// The place of a key in a certificate. Unspecified keys can be protected with CFB only.
enum class KeyRole : std::uint8_t { Primary, Subkey, Unspecified };

// The octet that starts the AEAD info and associated data: 0xC0 | packet tag (5 for a primary
// secret key, 7 for a secret subkey). Unspecified has none.
std::optional<std::uint8_t> aead_tag_octet(KeyRole role);

// Bounds on the Argon2 parameters of a specifier we are asked to derive with (RFC 9106 allows far
// more than unlocking a key should ever cost). Memory is 2^m KiB: at most 2^21 KiB = 2 GiB. Passes:
// at most 64, and passes × memory at most 2^24 KiB (16 GiB of memory traffic: 8 passes over 2 GiB,
// 64 over 256 MiB). RFC 9106 §4 recommends 1 pass over 2 GiB or 3 over 64 MiB, and OpenPGP
// implementations use such settings; the bounds keep a hostile key from costing minutes.
inline constexpr std::uint8_t kMaxArgon2MemoryExponent = 21;
inline constexpr std::uint8_t kMaxArgon2Passes = 64;
inline constexpr std::uint8_t kMaxArgon2WorkExponent = 24;

// The symmetric key of `key_size` octets that `s2k` derives from `password` (RFC 9580 §3.7.1).
// Private and unknown specifiers are MalformedPacket "Unknown S2K type {}"; GnuPG's stub (type
// 101) is one of them. Argon2 outside the bounds above is InvalidArgument before any work.
Result<types::SecretBytes> derive_key(const packet::S2K& s2k, std::span<const std::uint8_t> password, std::size_t key_size);

// Whether `key` carries secret material that can be unlocked and used: not a public key, and not a
// stub whose secret lives elsewhere (GnuPG's S2K type 101 "gnu-dummy" and its smartcard form).
bool has_usable_secret(const packet::Key& key);
// Whether `key` carries a GnuPG stub in place of its secret.
bool is_secret_stub(const packet::Key& key);

// Protects the unencrypted secret of `key` with `password`: v4 keys get iterated-and-salted
// SHA256 (count 65011712), AES-256 CFB and a SHA-1 checksum (usage 254); v6 keys AES-128 OCB
// (usage 253), which needs the role. Errors: InvalidArgument "secret key is encrypted" (already
// protected) or "no secret key"; InvalidOperation "cannot encrypt key with unspecified
// role" (v6 with Unspecified).
Result<packet::Key> encrypt_secret(const packet::Key& key, KeyRole role, std::span<const std::uint8_t> password);

// Unlocks the encrypted secret of `key` with `password`. Errors: InvalidArgument "secret key is
// not encrypted"; InvalidOperation for a GnuPG stub; the checks of RFC 9580 §5.5.3 (Argon2 without AEAD, Simple or Implicit S2K or
// malleable CFB with v6 keys) as InvalidOperation; MalformedMPI "checksum wrong" for a wrong
// password under CFB, the AEAD authentication error for a wrong password under AEAD.
Result<packet::Key> decrypt_secret(const packet::Key& key, KeyRole role, std::span<const std::uint8_t> password);

}  // namespace pypelvane::keys
