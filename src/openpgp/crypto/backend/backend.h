// The engine's view of the cryptographic libraries: random numbers, CFB and AEAD ciphers. hash.h,
// kdf.h, error.h and the public-key families (rsa.h, dsa.h, ec.h, cfrg.h) declare the rest. These
// headers include no third-party header and nothing of crypto/ outside this directory; the
// implementations here (with ossl.h, gcrypt.h and pk_common.h, which only they include) are the
// only code that includes a library's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto::backend {

// Fills `out` with random octets. A generator failure is an internal error (InvariantViolation).
void random_bytes(std::span<std::uint8_t> out);

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  virtual void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

// Full-block CFB; key and IV sizes have been checked by the caller.
Result<std::unique_ptr<StreamCipher>> make_cfb(types::SymmetricAlgorithm algorithm, bool encrypt,
                                               std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

// Every AEAD mode here has tags of this size.
inline constexpr std::size_t kAeadTagSize = 16;

// One AEAD key; messages are restarted with `reset`. Sizes and the call order have been checked by
// the caller (crypto::Aead): non-final updates are multiples of 16 octets.
class AeadState {
 public:
  virtual ~AeadState() = default;
  // For decryption, `tag` is the expected tag.
  virtual Status reset(bool encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) = 0;
  virtual Status aad(std::span<const std::uint8_t> ad) = 0;
  // `last` is set for the final update of a message when its length is not a multiple of 16.
  virtual Status update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool last) = 0;
  // Encryption: writes the 16-octet tag. Decryption: checks the tag given to reset (a mismatch is
  // aead_authentication_error(), see error.h).
  virtual Status finish(std::span<std::uint8_t> tag_out) = 0;
};

Result<std::unique_ptr<AeadState>> make_aead(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode,
                                             std::span<const std::uint8_t> key);

}  // namespace pypelvane::crypto::backend
