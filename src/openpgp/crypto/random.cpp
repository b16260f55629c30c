/*
 * Serves callers from the backend's generator: the vector and secret forms allocate n octets and
 * let random_bytes fill them in place.
 */
#include "openpgp/crypto/random.h"

#include "openpgp/crypto/backend/backend.h"

namespace pypelvane::crypto {

void random_bytes(std::span<std::uint8_t> out) { backend::random_bytes(out); }

std::vector<std::uint8_t> random_vector(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_bytes(v);
  return v;
}

types::SecretBytes random_secret(std::size_t n) {
  types::SecretBytes b(n);
  random_bytes(b.span());
  return b;
}

}  // namespace pypelvane::crypto
