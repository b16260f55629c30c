// Session keys and the packets that carry them: public-key encrypted session keys (PKESK
// version 3 and 6, RFC 9580 §5.1) and password-encrypted ones (SKESK version 4 and 6, §5.3).
//
//   PV_TRY_ASSIGN(SecretBytes sk, keys::generate_session_key(SymmetricAlgorithm::AES256));
//   PV_TRY_ASSIGN(PKESK p, keys::make_pkesk(recipient, SymmetricAlgorithm::AES256, sk.span()));  // v3
//   ...
//   PV_TRY_ASSIGN(auto found, keys::decrypt_session_key(p, unlocked_key));
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/packet.h"
#include "openpgp/packet/s2k.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::keys {

// The symmetric key of one message: key size of its algorithm octets, wiped when released.
using SessionKey = SecretBytes;

// A fresh session key of the key size of `algo` (UnsupportedSymmetricAlgorithm otherwise).
Result<SessionKey> generate_session_key(SymmetricAlgorithm algo);

// A recovered session key: its algorithm when the packet names it (PKESK v3, SKESK v4).
struct SessionKeyFound {
  std::optional<SymmetricAlgorithm> algo;
  SessionKey key;
};

// --- public-key encrypted session keys ----------------------------------------------------------

// The plaintext a PKESK to a key of `pk_algo` encrypts: [algorithm octet, version 3 only] ‖ session
// key ‖ Sum16 for RSA, ElGamal and ECDH; the session key alone for X25519, X448 and the ML-KEM
// composites. `algo` present means version 3. Errors: UnsupportedPublicKeyAlgorithm.
Result<SecretBytes> pkesk_plaintext(PublicKeyAlgorithm pk_algo, std::optional<SymmetricAlgorithm> algo,
                                    std::span<const std::uint8_t> session_key);

// Encrypts `session_key` to `recipient` (a public or secret key packet): the algorithm-specific
// material of a PKESK, version 3 when `algo` is given, version 6 when not (for X25519, X448 and
// ML-KEM-768+X25519 the version 3 material carries the algorithm octet in clear before the wrapped
// key). Errors: InvalidOperation "MUST NOT encrypt with version 6 ElGamal keys" and "{} is not an
// encryption algorithm"; UnsupportedPublicKeyAlgorithm (ElGamal, ML-KEM-1024+X448 in version 3,
// private and unknown algorithms); the errors of the constructions.
Result<EskMaterial> encrypt_session_key(const Key& recipient, std::optional<SymmetricAlgorithm> algo,
                                        std::span<const std::uint8_t> session_key);

// A whole PKESK packet to `recipient`: version 3 (naming the recipient's key ID) when `algo` is
// given, version 6 (naming its fingerprint) when not. `anonymous` leaves the recipient out.
Result<PKESK> make_pkesk(const Key& recipient, std::optional<SymmetricAlgorithm> algo,
                         std::span<const std::uint8_t> session_key, bool anonymous = false);

// Recovers the session key of `pkesk` with `decryptor`. Errors: UnsupportedPublicKeyAlgorithm;
// MalformedPacket "Short ESK", "session key has the wrong size (got: {}, expected: {})", "key
// checksum wrong"; the decryptor's errors (a wrong key typically fails the unwrap or the padding).
Result<SessionKeyFound> decrypt_session_key(const PKESK& pkesk, KeyDecryptor& decryptor);

// The plaintext of `esk` for the key `key` (public part) with its secret values `secret`: what a
// KeyDecryptor computes. RSA, ECDH, X25519, X448 and the ML-KEM composites; ElGamal and others
// fail with UnsupportedPublicKeyAlgorithm.
Result<SecretBytes> decrypt_esk(const Key& key, const SecretMaterial& secret, const EskMaterial& esk,
                                std::optional<std::size_t> plaintext_len);

// --- password-encrypted session keys -------------------------------------------------------------

// SKESK version 4: `session_key` (of `payload_algo`) encrypted with CFB under the key `s2k` derives
// from `password` for `esk_algo`. Errors: InvalidArgument "Invalid size of session key, got {} want
// {}"; UnsupportedSymmetricAlgorithm; the errors of derive_key.
Result<SKESK> encrypt_with_password(SymmetricAlgorithm esk_algo, const S2K& s2k, std::span<const std::uint8_t> password,
                                    SymmetricAlgorithm payload_algo, std::span<const std::uint8_t> session_key);
// SKESK version 6: `session_key` sealed with `mode` under a key HKDF derives from the S2K output.
Result<SKESK> encrypt_with_password(SymmetricAlgorithm algo, AEADAlgorithm mode, const S2K& s2k,
                                    std::span<const std::uint8_t> password, std::span<const std::uint8_t> session_key);

// The session key of `skesk` (version 4 with its algorithm, version 6 without). Errors:
// UnsupportedSymmetricAlgorithm (also what a wrong password usually gives for version 4);
// InvalidArgument "Encryption session key too small, got {} bytes"; the AEAD authentication error
// for a wrong password with version 6.
Result<SessionKeyFound> decrypt_with_password(const SKESK& skesk, std::span<const std::uint8_t> password);

}  // namespace pypelvane::keys
