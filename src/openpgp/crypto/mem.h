// Secret memory: buffers that are wiped when released, and sealed (encrypted) storage for secret
// values that live longer than one operation.
//
//   SecretBuffer key(32);                    // zero-filled, wiped on destruction
//   auto sealed = SealedBytes::seal(key.span());
//   sealed.with_unsealed([](std::span<const std::uint8_t> plain) { ... });
#pragma once

#include "openpgp/types/secure_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace pypelvane::crypto {

// Overwrites `n` octets at `p` with zeros in a way the compiler cannot elide.
using pypelvane::secure_wipe;

// Compares two octet strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// An owned octet string for secret data (keys, shared secrets, plaintext secret values). Move-only;
// its memory is zeroed before it is released, on every path. Copies must be explicit (`clone`).
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  explicit SecretBuffer(std::span<const std::uint8_t> data);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer() { release(); }

  SecretBuffer clone() const { return SecretBuffer(span()); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Shortens the buffer to its first `n` octets, wiping the rest (n > size() is a no-op).
  void truncate(std::size_t n) noexcept;

  // Constant-time equality of contents.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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

  // Decrypts into a SecretBuffer that is wiped when this returns.
  template <class F>
  decltype(auto) with_unsealed(F&& f) const {
    SecretBuffer plain = unseal();
    return std::forward<F>(f)(std::as_const(plain).span());
  }

  // The plaintext in a SecretBuffer owned by the caller.
  SecretBuffer unseal() const;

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
