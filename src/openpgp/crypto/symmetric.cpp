/*
 * Maps each cipher identifier to its key and block size and wraps a backend stream cipher as
 * streaming CFB. One size table answers the size queries and the support test, so they cannot
 * disagree about which ciphers exist. Both Cfb factories run through one checked constructor path
 * that fixes the direction and settles the IV before the backend object is built. After that,
 * update only forwards data, and the stream position lives in the backend object the Cfb owns.
 */
#include "openpgp/crypto/symmetric.h"

#include "openpgp/crypto/backend/backend.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

#include <array>

namespace pypelvane::crypto {

namespace {
// Both sizes are in octets.
struct Sizes {
  std::size_t key;
  std::size_t block;
};

std::optional<Sizes> sizes(types::SymmetricAlgorithm a) {
  switch (a.kind()) {
    case types::SymmetricAlgorithm::Kind::IDEA: return Sizes{16, 8};
    case types::SymmetricAlgorithm::Kind::TripleDES: return Sizes{24, 8};
    case types::SymmetricAlgorithm::Kind::CAST5: return Sizes{16, 8};
    case types::SymmetricAlgorithm::Kind::Blowfish: return Sizes{16, 8};
    case types::SymmetricAlgorithm::Kind::AES128: return Sizes{16, 16};
    case types::SymmetricAlgorithm::Kind::AES192: return Sizes{24, 16};
    case types::SymmetricAlgorithm::Kind::AES256: return Sizes{32, 16};
    case types::SymmetricAlgorithm::Kind::Twofish: return Sizes{32, 16};
    case types::SymmetricAlgorithm::Kind::Camellia128: return Sizes{16, 16};
    case types::SymmetricAlgorithm::Kind::Camellia192: return Sizes{24, 16};
    case types::SymmetricAlgorithm::Kind::Camellia256: return Sizes{32, 16};
    // These kinds name no concrete cipher, so they fall out of the switch to nullopt, which the
    // callers turn into an error or false.
    case types::SymmetricAlgorithm::Kind::Unencrypted:
    case types::SymmetricAlgorithm::Kind::Private:
    case types::SymmetricAlgorithm::Kind::Unknown: break;
  }
  return std::nullopt;
}
}  // namespace

Result<std::size_t> key_size(types::SymmetricAlgorithm algorithm) {
  auto s = sizes(algorithm);
  if (!s) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(algorithm));
  }
  return s->key;
}

Result<std::size_t> block_size(types::SymmetricAlgorithm algorithm) {
  auto s = sizes(algorithm);
  if (!s) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(algorithm));
  }
  return s->block;
}

bool is_supported(types::SymmetricAlgorithm algorithm) { return sizes(algorithm).has_value(); }

Cfb::Cfb(types::SymmetricAlgorithm a, std::size_t bs, std::unique_ptr<backend::StreamCipher> impl)
    : algorithm_(a), block_size_(bs), impl_(std::move(impl)) {}
// Defaulted here rather than in the header, where StreamCipher is only forward-declared:
// destroying the unique_ptr needs the complete type.
Cfb::Cfb(Cfb&&) noexcept = default;
Cfb& Cfb::operator=(Cfb&&) noexcept = default;
Cfb::~Cfb() = default;

Result<Cfb> Cfb::make(types::SymmetricAlgorithm algorithm, bool encrypt, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> iv) {
  PV_TRY_ASSIGN(const std::size_t ks, key_size(algorithm));
  PV_TRY_ASSIGN(const std::size_t bs, crypto::block_size(algorithm));
  if (key.size() != ks) {
    return std::unexpected(
        Error::invalid_argument("Bad key size: " + fmt::dec(key.size()) + " expected: " + fmt::dec(ks)));
  }
  // Sixteen octets cover the largest block in the table; an 8-octet cipher such as CAST5 takes the
  // first 8. The buffer sits at function scope because iv becomes a view into it and is still read
  // by make_cfb below.
  std::array<std::uint8_t, 16> zero_iv{};
  if (iv.empty()) {
    iv = std::span<const std::uint8_t>(zero_iv).first(bs);
  } else if (iv.size() != bs) {
    return std::unexpected(
        Error::invalid_argument("Bad IV size: " + fmt::dec(iv.size()) + " expected: " + fmt::dec(bs)));
  }
  PV_TRY_ASSIGN(auto impl, backend::make_cfb(algorithm, encrypt, key, iv));
  return Cfb(algorithm, bs, std::move(impl));
}

Result<Cfb> Cfb::encryptor(types::SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> iv) {
  return make(algorithm, true, key, iv);
}

Result<Cfb> Cfb::decryptor(types::SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> iv) {
  return make(algorithm, false, key, iv);
}

void Cfb::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  PV_CHECK(out.size() == in.size(), "CFB output buffer has the wrong size");
  // An empty piece is valid and does not reach the backend, so the stream position stays where it
  // was.
  if (!in.empty()) {
    impl_->update(in, out);
  }
}

}  // namespace pypelvane::crypto
