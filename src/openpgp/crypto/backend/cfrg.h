// The CFRG curves on the library: X25519 and X448 (RFC 7748), Ed25519 and Ed448 (RFC 8032, pure,
// empty context), with their native RFC 9580 encodings. crypto/cfrg.h adds the legacy OpenPGP
// encodings of Curve25519.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend::cfrg {

enum class Algorithm : std::uint8_t { X25519, X448, Ed25519, Ed448 };

// Public and secret key sizes: 32/32, 56/56, 32/32, 57/57. Ed25519 signatures are 64 octets, Ed448
// signatures 114.
std::size_t public_size(Algorithm a);
std::size_t secret_size(Algorithm a);
std::size_t signature_size(Algorithm a);

struct KeyPair {
  std::vector<std::uint8_t> pub;
  types::SecretBytes secret;
};

Result<KeyPair> generate(Algorithm a);
// The public key that belongs to `secret`.
Result<std::vector<std::uint8_t>> public_from_secret(Algorithm a, std::span<const std::uint8_t> secret);

// X25519 / X448 shared secret. Fails for a wrong-size key, and when the result is all zero (a
// low-order peer point). `own_pub`, when given, must be the public key of `secret`: it spares the
// library from recomputing it.
Result<types::SecretBytes> derive(Algorithm a, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer,
                            std::span<const std::uint8_t> own_pub = {});

// Ed25519 / Ed448 over `message` (OpenPGP signs the digest as the message). `pub`, when given, must
// be the public key of `secret` (it is part of the signature computation; passing it saves a
// scalar multiplication).
Result<std::vector<std::uint8_t>> sign(Algorithm a, std::span<const std::uint8_t> secret,
                                       std::span<const std::uint8_t> message, std::span<const std::uint8_t> pub = {});
// An Ed25519 or Ed448 secret imported into the library once, for repeated signatures. sign()
// above imports the secret for each call, and the library derives the public key from it every
// time (a scalar multiplication as costly as the signature). Here the public key is derived once,
// from the secret itself, so no mismatched public key can enter the signature computation. The
// library's copy of the secret lives as long as this object.
class PreparedSigner {
 public:
  // Fails like sign() for X25519, X448 and a secret of the wrong size.
  static Result<PreparedSigner> import(Algorithm a, std::span<const std::uint8_t> secret);
  PreparedSigner(PreparedSigner&&) noexcept;
  PreparedSigner& operator=(PreparedSigner&&) noexcept;
  ~PreparedSigner();

  // As sign() above.
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;
  // The public key derived from the secret.
  std::vector<std::uint8_t> public_key() const;

  struct Impl;

 private:
  explicit PreparedSigner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A signature that does not verify is ManipulatedMessage.
Status verify(Algorithm a, std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature);

}  // namespace pypelvane::crypto::backend::cfrg
