// libgcrypt parts of the backend (IDEA, Twofish, EAX, OCB over Camellia and Twofish).
#pragma once

#include <memory>
#include <span>

#include "openpgp/crypto/backend/backend.h"

namespace pypelvane::crypto::backend {

Result<std::unique_ptr<StreamCipher>> gcrypt_cfb(types::SymmetricAlgorithm algorithm, bool encrypt,
                                                 std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
Result<std::unique_ptr<AeadState>> gcrypt_aead(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode,
                                               std::span<const std::uint8_t> key);

}  // namespace pypelvane::crypto::backend
