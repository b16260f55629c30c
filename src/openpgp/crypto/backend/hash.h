// The running state of a hash function, and OpenSSL's implementations of it. crypto/hash.h builds
// its contexts on this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto::backend {

// The running state of one hash function; implemented here (OpenSSL) and by the collision-
// detecting SHA-1 of crypto/sha1cd.h.
class HashState {
 public:
  virtual ~HashState() = default;
  virtual void update(std::span<const std::uint8_t> data) = 0;
  virtual std::size_t digest_size() const = 0;
  // Writes exactly digest_size() octets to `out` and resets to the initial state. Returns the
  // error of an attacked input (collision detection), after writing and resetting.
  virtual Status finalize(std::span<std::uint8_t> out) = 0;
  virtual std::unique_ptr<HashState> clone() const = 0;
};

// OpenSSL's implementation of `algorithm` (SHA1 is plain SHA-1); nullptr for unsupported ones.
std::unique_ptr<HashState> make_hash(types::HashAlgorithm algorithm);

}  // namespace pypelvane::crypto::backend
