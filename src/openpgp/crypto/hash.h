// Hash contexts for every named hash algorithm.
//
//   PV_TRY_ASSIGN(auto ctx, hash::context(HashAlgorithm::SHA256));
//   ctx.update(data);
//   PV_TRY_ASSIGN(auto digest, std::move(ctx).finish());
//
// `digest_into` writes min(out.size(), digest_size()) octets and resets the context to the
// algorithm's initial state, so a context can be reused. The SHA1 context detects collision attacks
// (see sha1cd.h): on attacked input `digest_into` still writes the digest and resets, but returns the
// error "SHA-1 Collision detected". Callers that must go on with the digest regardless (fingerprints,
// S2K, the modification detection code, the digest a parser records) ignore that error, or ask for
// `hash::plain_sha1()`, which gives the same digest for every input and never reports.
//
// Which SHA-1 to use: signing and the per-kind signature checks must use hash::context(SHA1) and
// honour its report. Fingerprints, S2K, the modification detection code and the parser's recorded
// digest may use plain_sha1() (OpenSSL's SHA-1, several times faster than the detecting one) since
// they would ignore the report anyway; the parser's recorded digest should stay on the detecting
// context if the verifier is to learn of an attack from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "openpgp/crypto/backend/hash.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto::hash {

// The running state of one hash function: the backend's interface, implemented there and by the
// collision-detecting SHA-1.
using State = backend::HashState;

class Context {
 public:
  Context(types::HashAlgorithm algorithm, std::unique_ptr<State> state)
      : state_(std::move(state)), algorithm_(algorithm) {}
  Context(const Context& other);
  Context& operator=(const Context& other);
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context() = default;

  types::HashAlgorithm algorithm() const { return algorithm_; }
  // The signature version this context hashes material for (3, 4 or 6); absent for plain digests.
  std::optional<std::uint8_t> signature_version() const { return signature_version_; }
  void set_signature_version(std::uint8_t v) { signature_version_ = v; }

  void update(std::span<const std::uint8_t> data) { state_->update(data); }
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::size_t digest_size() const { return state_->digest_size(); }
  Status digest_into(std::span<std::uint8_t> out);
  Result<std::vector<std::uint8_t>> finish();

 private:
  std::unique_ptr<State> state_;
  types::HashAlgorithm algorithm_;
  std::optional<std::uint8_t> signature_version_;
};

// A context for `algorithm`; UnsupportedHashAlgorithm for Private and Unknown algorithms. SHA1 is
// the collision-detecting variant.
Result<Context> context(types::HashAlgorithm algorithm);
// SHA-1 without collision detection (same digest for every input; never reports an attack).
Context plain_sha1();

// Digest size in octets; UnsupportedHashAlgorithm for Private and Unknown algorithms.
Result<std::size_t> digest_size(types::HashAlgorithm algorithm);
bool is_supported(types::HashAlgorithm algorithm);
// The salt size of a version 6 signature over `algorithm` (RFC 9580 §9.5, Table 23); none for the
// algorithms v6 signatures do not use (MD5, SHA-1, RIPEMD-160) and for Private and Unknown ones.
std::optional<std::size_t> v6_salt_size(types::HashAlgorithm algorithm);
// The salt check of version 6 signature verification (RFC 9580 §5.2.3): UnsupportedHashAlgorithm
// when `algorithm` has no salt size, BadSignature "bad salt length, expected {} got {}" when the
// salt's size is not that size.
Status check_v6_salt(types::HashAlgorithm algorithm, std::span<const std::uint8_t> salt);

// One-shot digest (reports collision attacks like `finish`).
Result<std::vector<std::uint8_t>> digest(types::HashAlgorithm algorithm, std::span<const std::uint8_t> data);

}  // namespace pypelvane::crypto::hash
