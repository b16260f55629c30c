// Sealed (encrypted) storage for secret values that live longer than one operation.
//
//   SecretBytes key(32);
//   auto sealed = SealedBytes::seal(key.span());
//   sealed.with_unsealed([](std::span<const std::uint8_t> plain) { ... });
#pragma once

#include "openpgp/types/secret.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pypelvane::crypto {

// A secret value kept encrypted in memory. Each object has its own random 32-octet salt; its key is
// SHA-256(salt ‖ pre-key), where the pre-key is 4 × 4096 random octets made once per process. The
// value is sealed with AES-256-OCB under that key and the all-zero 15-octet nonce (the key is unique
// per object, so the nonce is never reused under one key).
//
// If the sealed ciphertext fails to authenticate, memory has been corrupted: the process stops
// with "Encrypted memory modified or corrupted" (the only deliberate process stop in the engine).
class SealedBytes {
 public:
  SealedBytes() = default;  // seals the empty string lazily
  static SealedBytes seal(std::span<const std::uint8_t> plaintext);

  // Plaintext length.
  std::size_t size() const { return ciphertext_.empty() ? 0 : ciphertext_.size() - kTagSize; }
  bool empty() const { return size() == 0; }

  // Decrypts into a SecretBytes that is wiped when this returns.
  template <class F>
  decltype(auto) with_unsealed(F&& f) const {
    types::SecretBytes plain = unseal();
    return std::forward<F>(f)(std::as_const(plain).span());
  }

  // The plaintext in a SecretBytes owned by the caller.
  types::SecretBytes unseal() const;

  // Compares plaintexts (constant time in the content).
  friend bool operator==(const SealedBytes& a, const SealedBytes& b);

  static constexpr std::size_t kSaltSize = 32;
  static constexpr std::size_t kTagSize = 16;

  // Exposed for tests of the corruption path: the stored salt and ciphertext ‖ tag.
  std::span<std::uint8_t> raw_for_testing() { return ciphertext_; }

 private:
  std::vector<std::uint8_t> salt_;
  std::vector<std::uint8_t> ciphertext_;  // ciphertext ‖ tag; empty for a default object
};

// Stops the process because sealed memory failed to authenticate.
[[noreturn]] void fatal_memory_corruption() noexcept;

}  // namespace pypelvane::crypto
