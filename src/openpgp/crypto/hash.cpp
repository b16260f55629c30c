/*
 * Runs the hash algorithms behind a copyable context and answers the size questions that go with
 * them. context() picks the state for an algorithm, callers feed it through update(), and
 * digest_into() or finish() takes the result; digest() does all of this in one call. SHA-1 gets a
 * state of its own from make_sha1cd_state(), while the rest come from the backend. The digest and
 * salt sizes are fixed tables that do not ask the backend.
 */
#include "openpgp/crypto/hash.h"

#include <algorithm>

#include "openpgp/crypto/backend/hash.h"
#include "openpgp/crypto/sha1cd.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::hash {

// Cloning the state forks a running hash: both contexts hold what was fed so far and go on
// separately.
Context::Context(const Context& other)
    : state_(other.state_->clone()), algorithm_(other.algorithm_), signature_version_(other.signature_version_) {}

Context& Context::operator=(const Context& other) {
  if (this != &other) {
    state_ = other.state_->clone();
    algorithm_ = other.algorithm_;
    signature_version_ = other.signature_version_;
  }
  return *this;
}

Status Context::digest_into(std::span<std::uint8_t> out) {
  const std::size_t n = state_->digest_size();
  if (out.size() == n) {
    return state_->finalize(out);
  }
  // A shorter (or longer) buffer gets the digest's first octets; the full digest passes through a
  // local buffer that is wiped (digests of secrets, e.g. in S2K, are secret too).
  types::SecretBytes full(n);
  Status st = state_->finalize(full.span());
  const std::size_t k = std::min(out.size(), n);
  // With a 20-octet digest, a 16-octet out gets the first 16 octets, and a 32-octet out gets 20
  // with its last 12 untouched. The copy happens whatever finalize returned, so out counts only
  // when the status is ok.
  std::copy_n(full.data(), k, out.data());
  return st;
}

Result<std::vector<std::uint8_t>> Context::finish() {
  std::vector<std::uint8_t> out(digest_size());
  PV_TRY(digest_into(out));
  return out;
}

Result<Context> context(types::HashAlgorithm algorithm) {
  if (algorithm == types::HashAlgorithm::SHA1) {
    return Context(algorithm, make_sha1cd_state());
  }
  auto state = backend::make_hash(algorithm);
  if (state == nullptr) {
    return std::unexpected(Error::unsupported_hash_algorithm(algorithm));
  }
  return Context(algorithm, std::move(state));
}

// Bypasses the SHA-1 state that context() would choose, yet the result still carries SHA1 as its
// algorithm.
Context plain_sha1() {
  auto state = backend::make_hash(types::HashAlgorithm::SHA1);
  PV_CHECK(state != nullptr, "SHA-1 is unavailable");
  return Context(types::HashAlgorithm::SHA1, std::move(state));
}

Result<std::size_t> digest_size(types::HashAlgorithm algorithm) {
  switch (algorithm.kind()) {
    case types::HashAlgorithm::Kind::MD5: return 16;
    case types::HashAlgorithm::Kind::SHA1:
    case types::HashAlgorithm::Kind::RipeMD: return 20;
    case types::HashAlgorithm::Kind::SHA224: return 28;
    case types::HashAlgorithm::Kind::SHA256:
    case types::HashAlgorithm::Kind::SHA3_256: return 32;
    case types::HashAlgorithm::Kind::SHA384: return 48;
    case types::HashAlgorithm::Kind::SHA512:
    case types::HashAlgorithm::Kind::SHA3_512: return 64;
    case types::HashAlgorithm::Kind::Private:
    case types::HashAlgorithm::Kind::Unknown: break;
  }
  return std::unexpected(Error::unsupported_hash_algorithm(algorithm));
}

// Answers from the size table alone; context() can still fail if the backend has no
// implementation.
bool is_supported(types::HashAlgorithm algorithm) { return digest_size(algorithm).has_value(); }

// The salt is half the digest size except for SHA-224, which takes 16 octets and not 14, so it
// cannot be derived from digest_size().
std::optional<std::size_t> v6_salt_size(types::HashAlgorithm algorithm) {
  switch (algorithm.kind()) {
    case types::HashAlgorithm::Kind::SHA224:
    case types::HashAlgorithm::Kind::SHA256:
    case types::HashAlgorithm::Kind::SHA3_256: return 16;
    case types::HashAlgorithm::Kind::SHA384: return 24;
    case types::HashAlgorithm::Kind::SHA512:
    case types::HashAlgorithm::Kind::SHA3_512: return 32;
    case types::HashAlgorithm::Kind::MD5:
    case types::HashAlgorithm::Kind::SHA1:
    case types::HashAlgorithm::Kind::RipeMD:
    case types::HashAlgorithm::Kind::Private:
    case types::HashAlgorithm::Kind::Unknown: break;
  }
  return std::nullopt;
}

Status check_v6_salt(types::HashAlgorithm algorithm, std::span<const std::uint8_t> salt) {
  const auto want = v6_salt_size(algorithm);
  // A hash without a v6 salt size is an unsupported algorithm, whatever the salt. A wrong length
  // is a bad signature: 16 octets with SHA-512 gives "expected 32 got 16".
  if (!want) {
    return std::unexpected(Error::unsupported_hash_algorithm(algorithm));
  }
  if (salt.size() != *want) {
    return std::unexpected(
        Error::bad_signature("bad salt length, expected " + fmt::dec(*want) + " got " + fmt::dec(salt.size())));
  }
  return ok();
}

Result<std::vector<std::uint8_t>> digest(types::HashAlgorithm algorithm, std::span<const std::uint8_t> data) {
  PV_TRY_ASSIGN(auto ctx, context(algorithm));
  ctx.update(data);
  return ctx.finish();
}

}  // namespace pypelvane::crypto::hash
