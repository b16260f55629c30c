// AEAD modes EAX, OCB and GCM (RFC 9580 §5.13.2–§5.13.4) with 16-octet tags, for exactly these
// pairs: EAX and OCB over AES-128/192/256, Twofish and Camellia-128/192/256; GCM over AES only.
//
// One object holds one key schedule; each message starts with a fresh nonce, so the SEIPD v2
// chunks of one message reuse the key. One-shot:
//
//   PV_TRY_ASSIGN(auto a, Aead::create(SymmetricAlgorithm::AES128, AEADAlgorithm::OCB, key));
//   PV_TRY(a.encrypt(nonce, ad, plaintext, out));     // out = ciphertext ‖ tag
//   PV_TRY(a.decrypt(nonce, ad, ciphertext_and_tag, plain));
//
// Chunk-wise (streaming within one message): start_encrypt(nonce) or start_decrypt(nonce, tag),
// aad (any number of calls, before the first update), update (in and out of the same size; every
// update but the last must be a multiple of 16 octets), then finish_encrypt(tag out) or
// finish_decrypt(). The decryptor takes the expected tag up front (OpenPGP always has the whole
// chunk and its tag before decrypting); it hands out plaintext before the tag is checked, so
// callers must not release it before finish_decrypt succeeds (the one-shot decrypt wipes `out` on
// failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/crypto/backend/backend.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto {

using backend::kAeadTagSize;

// Nonce size: EAX 16, OCB 15, GCM 12; UnsupportedAEADAlgorithm otherwise.
Result<std::size_t> nonce_size(types::AEADAlgorithm mode);
// Whether `mode` over `cipher` is one of the supported pairs. Errors: UnsupportedAEADAlgorithm for
// an unknown mode, UnsupportedSymmetricAlgorithm for a cipher the mode is not offered with.
Status check_aead_pair(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode);

// Whether `e` is the error an AEAD decryption returns when the tag does not authenticate.
bool is_aead_authentication_error(const Error& e);

class Aead {
 public:
  static Result<Aead> create(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode, std::span<const std::uint8_t> key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  types::SymmetricAlgorithm cipher() const { return cipher_; }
  types::AEADAlgorithm mode() const { return mode_; }
  std::size_t nonce_size() const { return nonce_size_; }
  static constexpr std::size_t tag_size() { return kAeadTagSize; }

  // One-shot encryption: `out` must be plaintext.size() + 16 octets ("invalid buffer length").
  Status encrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                 std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // One-shot decryption of ciphertext ‖ tag: `out` must be exactly ciphertext.size() − 16 octets
  // (InvalidOperation "invalid buffer length"). On a tag mismatch `out` is zeroed and the
  // authentication error is returned.
  Status decrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                 std::span<const std::uint8_t> ciphertext_and_tag, std::span<std::uint8_t> out);

  // Streaming (see above).
  Status start_encrypt(std::span<const std::uint8_t> nonce);
  Status start_decrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag);
  Status aad(std::span<const std::uint8_t> ad);
  Status update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  Status finish_encrypt(std::span<std::uint8_t> tag);
  Status finish_decrypt();

 private:
  enum class Direction : bool { Encrypt, Decrypt };
  Aead(types::SymmetricAlgorithm c, types::AEADAlgorithm m, std::size_t ns, std::unique_ptr<backend::AeadState> s);
  Status start(Direction d, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag);
  types::SymmetricAlgorithm cipher_;
  types::AEADAlgorithm mode_;
  std::size_t nonce_size_;
  Direction direction_ = Direction::Encrypt;
  std::unique_ptr<backend::AeadState> state_;
  enum class Phase : std::uint8_t { Idle, Aad, Data, DataFinal } phase_ = Phase::Idle;
};

}  // namespace pypelvane::crypto
