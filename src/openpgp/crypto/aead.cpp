/*
 * Puts a checked message protocol around a backend cipher state, which relies on its caller for
 * sizes and call order. A message runs start, aad, update, finish, and phase_ records how far it
 * has come, with DataFinal entered once an update ends inside a 16-octet block. direction_ keeps
 * an encryption from being finished as a decryption. The one-shot encrypt and decrypt are built
 * from the streaming calls, so both routes pass the same checks.
 */
#include "openpgp/crypto/aead.h"

#include "openpgp/crypto/backend/backend.h"
#include "openpgp/crypto/backend/error.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto {

Result<std::size_t> nonce_size(types::AEADAlgorithm mode) {
  switch (mode.kind()) {
    case types::AEADAlgorithm::Kind::EAX: return 16;
    case types::AEADAlgorithm::Kind::OCB: return 15;
    case types::AEADAlgorithm::Kind::GCM: return 12;
    case types::AEADAlgorithm::Kind::Private:
    case types::AEADAlgorithm::Kind::Unknown: break;
  }
  return std::unexpected(Error::unsupported_aead_algorithm(mode));
}

// An unknown mode is reported before the cipher is looked at, since nonce_size runs first and its
// value is dropped. Camellia-128 passes with OCB through other128, but with GCM only `aes` counts
// and it is refused.
Status check_aead_pair(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode) {
  PV_TRY(nonce_size(mode));
  using K = types::SymmetricAlgorithm::Kind;
  const K k = cipher.kind();
  const bool aes = k == K::AES128 || k == K::AES192 || k == K::AES256;
  const bool other128 = k == K::Twofish || k == K::Camellia128 || k == K::Camellia192 || k == K::Camellia256;
  const bool supported = mode == types::AEADAlgorithm::GCM ? aes : (aes || other128);
  if (!supported) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(cipher));
  }
  return ok();
}

bool is_aead_authentication_error(const Error& e) {
  return backend::primitive_failure(e) == backend::PrimitiveFailure::Authentication;
}

Aead::Aead(types::SymmetricAlgorithm c, types::AEADAlgorithm m, std::size_t ns, std::unique_ptr<backend::AeadState> s)
    : cipher_(c), mode_(m), nonce_size_(ns), state_(std::move(s)) {}
// Moving hands over state_ and leaves the source with none, so a moved-from object must not start
// or continue a message.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::create(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode, std::span<const std::uint8_t> key) {
  PV_TRY(check_aead_pair(cipher, mode));
  // The crypto:: qualifier is needed: inside the class, plain nonce_size finds the member
  // function, which takes no argument.
  PV_TRY_ASSIGN(const std::size_t ns, crypto::nonce_size(mode));
  PV_TRY_ASSIGN(const std::size_t ks, key_size(cipher));
  if (key.size() != ks) {
    return std::unexpected(
        Error::invalid_argument("Bad key size: " + fmt::dec(key.size()) + " expected: " + fmt::dec(ks)));
  }
  PV_TRY_ASSIGN(auto state, backend::make_aead(cipher, mode, key));
  return Aead(cipher, mode, ns, std::move(state));
}

Status Aead::start(Direction d, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) {
  if (nonce.size() != nonce_size_) {
    return std::unexpected(Error::invalid_argument("Bad nonce size: " + fmt::dec(nonce.size()) +
                                                   " expected: " + fmt::dec(nonce_size_)));
  }
  if (d == Direction::Decrypt && tag.size() != kAeadTagSize) {
    return std::unexpected(
        Error::invalid_argument("Bad tag size: " + fmt::dec(tag.size()) + " expected: " + fmt::dec(kAeadTagSize)));
  }
  // Idle until reset succeeds, so after a failure update and both finish calls refuse to run. The
  // size checks come first, so a call they reject leaves a running message as it was.
  phase_ = Phase::Idle;
  PV_TRY(state_->reset(d == Direction::Encrypt, nonce, tag));
  direction_ = d;
  phase_ = Phase::Aad;
  return ok();
}

Status Aead::start_encrypt(std::span<const std::uint8_t> nonce) { return start(Direction::Encrypt, nonce, {}); }

Status Aead::start_decrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) {
  return start(Direction::Decrypt, nonce, tag);
}

Status Aead::aad(std::span<const std::uint8_t> ad) {
  if (phase_ != Phase::Aad) {
    return std::unexpected(Error::invalid_operation("associated data after the message data"));
  }
  return ad.empty() ? ok() : state_->aad(ad);
}

Status Aead::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (phase_ != Phase::Aad && phase_ != Phase::Data) {
    return std::unexpected(Error::invalid_operation("AEAD update outside of a message"));
  }
  if (out.size() != in.size()) {
    return std::unexpected(Error::invalid_operation("invalid buffer length"));
  }
  // Only a length off the 16-octet grid closes the message: 32 octets leave the phase at Data, 5
  // more make it DataFinal, and a third update is refused. An empty update still moves Aad to
  // Data, which ends the associated data.
  const bool partial = in.size() % 16 != 0;
  phase_ = partial ? Phase::DataFinal : Phase::Data;
  if (in.empty()) {
    return ok();
  }
  return state_->update(in, out, partial);
}

// Also valid straight from Aad, which yields the tag of an empty message. A wrong tag size is
// refused before the phase changes, so the caller can retry.
Status Aead::finish_encrypt(std::span<std::uint8_t> tag) {
  if (phase_ == Phase::Idle || direction_ != Direction::Encrypt) {
    return std::unexpected(Error::invalid_operation("no AEAD encryption in progress"));
  }
  if (tag.size() != kAeadTagSize) {
    return std::unexpected(Error::invalid_operation("invalid buffer length"));
  }
  phase_ = Phase::Idle;
  return state_->finish(tag);
}

Status Aead::finish_decrypt() {
  if (phase_ == Phase::Idle || direction_ != Direction::Decrypt) {
    return std::unexpected(Error::invalid_operation("no AEAD decryption in progress"));
  }
  // Cleared before the check, so a failed message cannot be finished again. The backend has had
  // the expected tag since reset, hence the empty span.
  phase_ = Phase::Idle;
  return state_->finish({});
}

Status Aead::encrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return std::unexpected(Error::invalid_operation("invalid buffer length"));
  }
  PV_TRY(start_encrypt(nonce));
  PV_TRY(aad(ad));
  PV_TRY(update(plaintext, out.first(plaintext.size())));
  return finish_encrypt(out.subspan(plaintext.size()));
}

Status Aead::decrypt(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> ciphertext_and_tag, std::span<std::uint8_t> out) {
  // The first test keeps the unsigned subtraction from wrapping on short input. With 36 octets, n
  // is 20 and octets 20 to 35 are the tag.
  if (ciphertext_and_tag.size() < kAeadTagSize || out.size() != ciphertext_and_tag.size() - kAeadTagSize) {
    return std::unexpected(Error::invalid_operation("invalid buffer length"));
  }
  const std::size_t n = out.size();
  PV_TRY(start_decrypt(nonce, ciphertext_and_tag.subspan(n)));
  PV_TRY(aad(ad));
  // Kept in `st` because an early return through PV_TRY would skip the wipe below.
  Status st = update(ciphertext_and_tag.first(n), out);
  if (st) {
    st = finish_decrypt();
  }
  if (!st) {
    // Nothing of an unauthenticated message leaves this function.
    types::secure_wipe(out.data(), out.size());
  }
  return st;
}

}  // namespace pypelvane::crypto
