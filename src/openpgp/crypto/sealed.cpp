/*
 * Seals and opens secrets held in memory. Sealing draws a salt, hashes it with the process-wide
 * pre-key into a key for that one object, and encrypts under a fixed nonce. Opening derives the
 * same key again from the stored salt, so the derived key itself is not kept in the object, and a
 * change to either the salt or the ciphertext makes authentication fail.
 */
#include "openpgp/crypto/sealed.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto {

namespace {

constexpr std::size_t kPreKeyPages = 4;
constexpr std::size_t kPageSize = 4096;
constexpr std::array<std::uint8_t, 15> kZeroNonce{};

// 4 × 4096 random octets, made once per process and never changed (thread-safe static init).
std::span<const std::uint8_t> pre_key() {
  // The allocation is never freed, so sealed values that outlive other statics can still derive
  // their key during process exit.
  static const types::SecretBytes* const key = [] {
    auto* k = new types::SecretBytes(kPreKeyPages * kPageSize);
    random_bytes(k->span());
    return k;
  }();
  return key->span();
}

Aead sealing_cipher(std::span<const std::uint8_t> salt) {
  auto ctx = hash::context(types::HashAlgorithm::SHA256);
  PV_CHECK(ctx.has_value(), "SHA-256 is unavailable");
  ctx->update(salt);
  ctx->update(pre_key());
  types::SecretBytes key(32);
  PV_CHECK(ctx->digest_into(key.span()).has_value(), "SHA-256 failed");
  auto aead = Aead::create(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::OCB, key.span());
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
  s.ciphertext_.resize(plaintext.size() + kTagSize);
  Aead cipher = sealing_cipher(s.salt_);
  PV_CHECK(cipher.encrypt(kZeroNonce, {}, plaintext, s.ciphertext_).has_value(), "sealing failed");
  return s;
}

types::SecretBytes SealedBytes::unseal() const {
  // A default object has no tag to check. A sealed empty value still holds 16 octets of tag and is
  // authenticated below.
  if (ciphertext_.empty()) {
    return types::SecretBytes();
  }
  types::SecretBytes plain(size());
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
  types::SecretBytes pa = a.unseal();
  types::SecretBytes pb = b.unseal();
  return pa == pb;
}

}  // namespace pypelvane::crypto
