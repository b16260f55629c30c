// Block ciphers and OpenPGP CFB.
//
// OpenPGP's CFB (RFC 9580 §5.13, without the legacy resynchronisation) is standard full-block CFB:
// segment size = block size, arbitrary total length, streaming. The encryptor and decryptor keep
// their position between calls, so data can be fed in pieces of any size.
//
//   PV_TRY_ASSIGN(auto enc, Cfb::encryptor(SymmetricAlgorithm::AES256, key, iv));
//   enc.update(plain, out);   // out.size() == plain.size(); in place is allowed
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto {

// Key size in octets; UnsupportedSymmetricAlgorithm for Unencrypted, Private and Unknown.
Result<std::size_t> key_size(types::SymmetricAlgorithm algorithm);
// Block size in octets (8 or 16); UnsupportedSymmetricAlgorithm as for key_size.
Result<std::size_t> block_size(types::SymmetricAlgorithm algorithm);
bool is_supported(types::SymmetricAlgorithm algorithm);

namespace backend {
class StreamCipher;
}

class Cfb {
 public:
  // `iv` must be one block; an empty `iv` means the all-zero IV. Wrong key or IV sizes fail with
  // InvalidArgument ("Bad key size: {} expected: {}", "Bad IV size: {} expected: {}").
  static Result<Cfb> encryptor(types::SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> iv = {});
  static Result<Cfb> decryptor(types::SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> iv = {});

  Cfb(Cfb&&) noexcept;
  Cfb& operator=(Cfb&&) noexcept;
  ~Cfb();

  types::SymmetricAlgorithm algorithm() const { return algorithm_; }
  std::size_t block_size() const { return block_size_; }

  // Transforms `in` into `out` (same size; `out` may alias `in` exactly).
  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // In place.
  void update(std::span<std::uint8_t> data) { update(data, data); }

 private:
  Cfb(types::SymmetricAlgorithm a, std::size_t bs, std::unique_ptr<backend::StreamCipher> impl);
  static Result<Cfb> make(types::SymmetricAlgorithm algorithm, bool encrypt, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> iv);
  types::SymmetricAlgorithm algorithm_;
  std::size_t block_size_;
  std::unique_ptr<backend::StreamCipher> impl_;
};

}  // namespace pypelvane::crypto
