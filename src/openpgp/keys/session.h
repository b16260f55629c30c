// Session keys and the packets that carry them: public-key encrypted session keys (PKESK
// version 3 and 6, RFC 9580 §5.1) and password-encrypted ones (SKESK version 4 and 6, §5.3).
//
//   PV_TRY_ASSIGN(SecretBytes sk, keys::generate_session_key(SymmetricAlgorithm::AES256));
//   PV_TRY_ASSIGN(PKESK p, keys::make_pkesk(recipient, SymmetricAlgorithm::AES256, sk.span()));  // v3
//   ...
//   PV_TRY_ASSIGN(auto found, keys::decrypt_session_key(p, unlocked_key));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/packet.h"
#include "openpgp/packet/s2k.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::keys {

// The symmetric key of one message: key size of its algorithm octets, wiped when released.
using SessionKey = types::SecretBytes;

// A fresh session key of the key size of `algo` (UnsupportedSymmetricAlgorithm otherwise).
Result<SessionKey> generate_session_key(types::SymmetricAlgorithm algo);

// A recovered session key: its algorithm when the packet names it (PKESK v3, SKESK v4).
struct SessionKeyFound {
  std::optional<types::SymmetricAlgorithm> algo;
  SessionKey key;
};

// --- public-key encrypted session keys ----------------------------------------------------------

// The plaintext a PKESK to a key of `pk_algo` encrypts: [algorithm octet, version 3 only] ‖ session
// key ‖ Sum16 for RSA, ElGamal and ECDH; the session key alone for X25519, X448 and the ML-KEM
// composites. `algo` present means version 3. Errors: UnsupportedPublicKeyAlgorithm.
Result<types::SecretBytes> pkesk_plaintext(types::PublicKeyAlgorithm pk_algo, std::optional<types::SymmetricAlgorithm> algo,
                                    std::span<const std::uint8_t> session_key);

// Encrypts `session_key` to `recipient` (a public or secret key packet): the algorithm-specific
// material of a PKESK, version 3 when `algo` is given, version 6 when not (for X25519, X448 and
// ML-KEM-768+X25519 the version 3 material carries the algorithm octet in clear before the wrapped
// key). Errors: InvalidOperation "MUST NOT encrypt with version 6 ElGamal keys" and "{} is not an
// encryption algorithm"; UnsupportedPublicKeyAlgorithm (ElGamal, ML-KEM-1024+X448 in version 3,
// private and unknown algorithms); the errors of the constructions.
Result<packet::EskMaterial> encrypt_session_key(const packet::Key& recipient, std::optional<types::SymmetricAlgorithm> algo,
                                        std::span<const std::uint8_t> session_key);

// A whole PKESK packet to `recipient`: version 3 (naming the recipient's key ID) when `algo` is
// given, version 6 (naming its fingerprint) when not. `anonymous` leaves the recipient out.
Result<packet::PKESK> make_pkesk(const packet::Key& recipient, std::optional<types::SymmetricAlgorithm> algo,
                         std::span<const std::uint8_t> session_key, bool anonymous = false);

// Recovers the session key of `pkesk` with `decryptor`. Errors: UnsupportedPublicKeyAlgorithm;
// MalformedPacket "Short ESK", "session key has the wrong size (got: {}, expected: {})", "key
// checksum wrong"; the decryptor's errors (a wrong key typically fails the unwrap or the padding).
Result<SessionKeyFound> decrypt_session_key(const packet::PKESK& pkesk, KeyDecryptor& decryptor);

// The plaintext of `esk` for the key `key` (public part) with its secret values `secret`: what a
// KeyDecryptor computes. RSA, ECDH, X25519, X448 and the ML-KEM composites; ElGamal and others
// fail with UnsupportedPublicKeyAlgorithm.
Result<types::SecretBytes> decrypt_esk(const packet::Key& key, const packet::SecretMaterial& secret, const packet::EskMaterial& esk,
                                std::optional<std::size_t> plaintext_len);

// --- password-encrypted session keys -------------------------------------------------------------

// SKESK version 4: `session_key` (of `payload_algo`) encrypted with CFB under the key `s2k` derives
// from `password` for `esk_algo`. Errors: InvalidArgument "Invalid size of session key, got {} want
// {}"; UnsupportedSymmetricAlgorithm; the errors of derive_key.
Result<packet::SKESK> encrypt_with_password(types::SymmetricAlgorithm esk_algo, const packet::S2K& s2k, std::span<const std::uint8_t> password,
                                    types::SymmetricAlgorithm payload_algo, std::span<const std::uint8_t> session_key);
// SKESK version 6: `session_key` sealed with `mode` under a key HKDF derives from the S2K output.
Result<packet::SKESK> encrypt_with_password(types::SymmetricAlgorithm algo, types::AEADAlgorithm mode, const packet::S2K& s2k,
                                    std::span<const std::uint8_t> password, std::span<const std::uint8_t> session_key);

// The session key of `skesk` (version 4 with its algorithm, version 6 without). Errors:
// UnsupportedSymmetricAlgorithm (also what a wrong password usually gives for version 4);
// InvalidArgument "Encryption session key too small, got {} bytes"; the AEAD authentication error
// for a wrong password with version 6.
Result<SessionKeyFound> decrypt_with_password(const packet::SKESK& skesk, std::span<const std::uint8_t> password);

// --- the work of finding a message's session key ---------------------------------------------------

// Bounds on the work one message may ask of the reader looking for its session key. Everything a
// message asks for is chosen by its sender: without bounds, fifty session key packets demanding
// the costliest password derivation take a quarter of an hour. The defaults are far above what a
// message to a few recipients and passwords needs.
struct DecryptionLimits {
  // Session keys offered to the encrypted data: each costs a quick check, the first chunk of
  // version 2 data or, for short version 1 data, a pass over it.
  std::size_t max_session_key_trials = 32;
  // Public-key decryptions of session key packets (RSA at 4096 bits takes about 5 ms).
  std::size_t max_pkesk_decryptions = 32;
  // Password derivations, in KiB of work: Argon2 costs passes × memory, iterated and salted
  // hashing one unit per KiB hashed, the other specifiers one unit. Each specifier is derived once
  // per password, however many packets repeat it. 2^25 is two derivations at the largest
  // parameters we accept at all (16 GiB of memory traffic each) or sixteen at the first
  // recommendation of RFC 9106 (one pass over 2 GiB); the iterated form at its largest count is 63,488.
  std::uint64_t max_password_work = std::uint64_t{1} << 25;
};

// The work spent on one message so far, against its limits. Once a limit is reached every further
// charge fails with the same InvalidOperation "Decryption work limit reached: {what}".
class DecryptionBudget {
 public:
  explicit DecryptionBudget(DecryptionLimits limits = {}) : limits_(limits) {}
  DecryptionBudget(const DecryptionBudget&) = delete;
  DecryptionBudget& operator=(const DecryptionBudget&) = delete;

  const DecryptionLimits& limits() const { return limits_; }
  // Charges one offer of a session key to the encrypted data.
  Status charge_trial();
  // Charges one public-key decryption.
  Status charge_pkesk();
  // The key `s2k` derives from `password`: derived once per specifier, password and size, within
  // the password work limit, and remembered for the rest of the message.
  Result<types::SecretBytes> derive(const packet::S2K& s2k, std::span<const std::uint8_t> password, std::size_t key_size);
  // The error of the limit that was reached, if one was.
  const std::optional<Error>& exhausted() const { return exhausted_; }

  // The work units `s2k` costs (see DecryptionLimits::max_password_work).
  static std::uint64_t password_work(const packet::S2K& s2k);

 private:
  Status refuse(std::string what);
  Status charge(std::size_t& used, std::size_t limit, std::string_view what);
  struct Derived {
    packet::S2K s2k;
    types::SecretBytes password;
    std::size_t key_size;
    types::SecretBytes key;
  };
  DecryptionLimits limits_;
  std::size_t trials_ = 0;
  std::size_t pkesks_ = 0;
  std::uint64_t work_ = 0;
  std::vector<Derived> derived_;
  std::optional<Error> exhausted_;
};

// decrypt_with_password, with the derivation charged to `budget` (its error when the limit is
// reached) and shared with every other packet of the message that uses the same specifier.
Result<SessionKeyFound> decrypt_with_password(const packet::SKESK& skesk, std::span<const std::uint8_t> password,
                                              DecryptionBudget& budget);

// A session key that opens nothing, for a packet that did not decrypt: random, of the size `algo`
// needs (AES-256 when it is absent or not supported), with the algorithm it was made for.
Result<SessionKeyFound> decoy_session_key(std::optional<types::SymmetricAlgorithm> algo);

// Recovers the session key of `pkesk` with `decryptor` without saying whether that worked: when the
// packet does not decrypt, or its padding, algorithm octet, checksum or size is wrong, the result is
// a random key of the size `fallback` (the encrypted data's algorithm, or AES-256) needs, which the
// encrypted data then refuses like any wrong key. So a damaged or forged packet and a well-formed
// one under the wrong key cannot be told apart by what follows. Errors: only a mismatch between the
// packet's and the key's algorithm, which the packet says openly.
Result<SessionKeyFound> decrypt_session_key_or_random(const packet::PKESK& pkesk, KeyDecryptor& decryptor,
                                                      std::optional<types::SymmetricAlgorithm> fallback);

}  // namespace pypelvane::keys
