// RSA (RFC 8017) as OpenPGP uses it: PKCS#1 v1.5 signatures over a digest with the DigestInfo of the
// hash algorithm (RFC 9580 §5.2.2), RSAES-PKCS1-v1_5 encryption, and key generation with
// e = 65537 and OpenPGP's u = p⁻¹ mod q (p < q).
//
// Integers are big-endian octet strings; leading zeros are allowed on input. Secrets are passed as
// views for the one operation and are handed to the library only for its duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend::rsa {

struct PublicKey {
  std::vector<std::uint8_t> n;
  std::vector<std::uint8_t> e;
};

struct SecretView {
  std::span<const std::uint8_t> d, p, q, u;
};

struct SecretKey {
  types::SecretBytes d, p, q, u;
  SecretView view() const { return {d.span(), p.span(), q.span(), u.span()}; }
};

struct KeyPair {
  PublicKey pub;
  SecretKey secret;
};

// A fresh key with a modulus of `bits` bits (1024 to 16384), e = 65537, p < q, u = p⁻¹ mod q.
Result<KeyPair> generate(std::size_t bits);

// The DER DigestInfo prefix for `hash` (RFC 9580 §5.2.2). SHA3-256, SHA3-512, Private and Unknown
// have none: InvalidArgument "Algorithm {} not representable".
Result<std::span<const std::uint8_t>> digest_info_prefix(types::HashAlgorithm hash);

// RSASSA-PKCS1-v1_5 over `digest`; the result has the modulus length.
Result<std::vector<std::uint8_t>> sign(const PublicKey& pub, const SecretView& secret, types::HashAlgorithm hash,
                                       std::span<const std::uint8_t> digest);
// Checks `s` (left-padded to the modulus length first). A signature that does not verify is
// ManipulatedMessage.
Status verify(const PublicKey& pub, types::HashAlgorithm hash, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> s);

// RSAES-PKCS1-v1_5. Plaintext longer than modulus length − 11: InvalidArgument "Plaintext data too large".
Result<std::vector<std::uint8_t>> encrypt(const PublicKey& pub, std::span<const std::uint8_t> plaintext);
// The ciphertext is left-padded to the modulus length first.
Result<types::SecretBytes> decrypt(const PublicKey& pub, const SecretView& secret, std::span<const std::uint8_t> ciphertext);

// A secret key imported into the library once, for repeated use: the import (the CRT values and
// Montgomery set-up) costs a good part of a signature. The library's copy of the secret lives as
// long as this object.
class PreparedKey {
 public:
  static Result<PreparedKey> import(const PublicKey& pub, const SecretView& secret);
  PreparedKey(PreparedKey&&) noexcept;
  PreparedKey& operator=(PreparedKey&&) noexcept;
  ~PreparedKey();

  // As sign() and decrypt() above.
  Result<std::vector<std::uint8_t>> sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) const;
  Result<types::SecretBytes> decrypt(std::span<const std::uint8_t> ciphertext) const;

  struct Impl;

 private:
  explicit PreparedKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Modulus length in bits.
std::size_t modulus_bits(const PublicKey& pub);

}  // namespace pypelvane::crypto::backend::rsa
