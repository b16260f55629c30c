// The engine's view of the cryptographic libraries. This header includes no third-party header;
// the implementations in this directory are the only code that does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/crypto/hash.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto::backend {

void random_bytes(std::span<std::uint8_t> out);

// OpenSSL's implementation of `algorithm` (SHA1 is plain SHA-1); nullptr for unsupported ones.
std::unique_ptr<hash::State> make_hash(types::HashAlgorithm algorithm);

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  virtual void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

// Full-block CFB; key and IV sizes have been checked by the caller.
Result<std::unique_ptr<StreamCipher>> make_cfb(types::SymmetricAlgorithm algorithm, bool encrypt,
                                               std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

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
  // Encryption: writes the 16-octet tag. Decryption: checks the tag given to reset.
  virtual Status finish(std::span<std::uint8_t> tag_out) = 0;
};

Result<std::unique_ptr<AeadState>> make_aead(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode,
                                             std::span<const std::uint8_t> key);

}  // namespace pypelvane::crypto::backend

namespace pypelvane::crypto::backend {

// Argon2id (version 0x13) with every input of RFC 9106, one thread. `memory_kib` is the memory
// size in KiB. Returns the primitive's error text on failure.
Status argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad, std::uint32_t t,
                    std::uint32_t p, std::uint32_t memory_kib, std::span<std::uint8_t> out);

}  // namespace pypelvane::crypto::backend
