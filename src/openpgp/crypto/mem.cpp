/*
 * Holds secrets in wiped buffers and keeps longer-lived ones encrypted in memory.
 * SealedBytes::seal draws a fresh salt, derives a one-object key from it and the process-wide
 * pre-key, and stores ciphertext plus tag; unseal derives the same key again and authenticates
 * before handing back a SecretBuffer. Salt and pre-key must therefore stay unchanged for as long
 * as a sealed value lives.
 */
#include "openpgp/crypto/mem.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  // volatile keeps the compiler from leaving the loop once a difference is found. A differing bit
  // stays set: 0x0f against 0x0e ors in 0x01, and no later octet can clear it.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
  }
  return acc == 0;
}

// Size 0 allocates nothing, so an empty buffer has a null data().
SecretBuffer::SecretBuffer(std::size_t size) : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> data) : SecretBuffer(data.size()) {
  if (!data.empty()) {
    std::memcpy(data_, data.data(), data.size());
  }
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped and freed before its pointer is overwritten; the self-assignment
    // test keeps this from destroying the value being moved.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBuffer::truncate(std::size_t n) noexcept {
  if (n < size_) {
    // The allocation is not shrunk. The tail must be wiped now because release later wipes only
    // size_ octets.
    secure_wipe(data_ + n, size_ - n);
    size_ = n;
  }
}

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) {
    // Wipe the whole allocation, including octets dropped by truncate (already zero).
    secure_wipe(data_, size_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
  }
}

// --- sealed memory ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kPreKeyPages = 4;
constexpr std::size_t kPageSize = 4096;
constexpr std::array<std::uint8_t, 15> kZeroNonce{};

// 4 × 4096 random octets, made once per process and never changed (thread-safe static init).
std::span<const std::uint8_t> pre_key() {
  // The buffer is deliberately never deleted, so the returned span stays valid even during static
  // destruction.
  static const SecretBuffer* const key = [] {
    auto* k = new SecretBuffer(kPreKeyPages * kPageSize);
    random_bytes(k->span());
    return k;
  }();
  return key->span();
}

Aead sealing_cipher(std::span<const std::uint8_t> salt) {
  auto ctx = hash::context(HashAlgorithm::SHA256);
  PV_CHECK(ctx.has_value(), "SHA-256 is unavailable");
  ctx->update(salt);
  ctx->update(pre_key());
  SecretBuffer key(32);
  PV_CHECK(ctx->digest_into(key.span()).has_value(), "SHA-256 failed");
  auto aead = Aead::create(SymmetricAlgorithm::AES256, AEADAlgorithm::OCB, key.span());
  PV_CHECK(aead.has_value(), "AES-256-OCB is unavailable");
  return std::move(*aead);
}

}  // namespace

void fatal_memory_corruption() noexcept {
  std::fputs("Encrypted memory modified or corrupted\n", stderr);
  std::fflush(stderr);
  std::abort();
}

SealedBytes SealedBytes::seal(std::span<const std::uint8_t> plaintext) {
  SealedBytes s;
  s.salt_ = random_vector(kSaltSize);
  // Empty plaintext still yields a 16-octet tag, which tells it apart from a default object, whose
  // ciphertext is empty.
  s.ciphertext_.resize(plaintext.size() + kTagSize);
  Aead cipher = sealing_cipher(s.salt_);
  PV_CHECK(cipher.encrypt(kZeroNonce, {}, plaintext, s.ciphertext_).has_value(), "sealing failed");
  return s;
}

SecretBuffer SealedBytes::unseal() const {
  if (ciphertext_.empty()) {
    return SecretBuffer();
  }
  SecretBuffer plain(size());
  Aead cipher = sealing_cipher(salt_);
  if (!cipher.decrypt(kZeroNonce, {}, ciphertext_, plain.span()).has_value()) {
    fatal_memory_corruption();
  }
  return plain;
}

bool operator==(const SealedBytes& a, const SealedBytes& b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Equal plaintexts have different ciphertexts because the salts differ, so both sides must be
  // decrypted to compare them.
  SecretBuffer pa = a.unseal();
  SecretBuffer pb = b.unseal();
  return pa == pb;
}

}  // namespace pypelvane::crypto
