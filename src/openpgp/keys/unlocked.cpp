#include "openpgp/keys/unlocked.h"

namespace pypelvane::keys {

struct UnlockedKey::Impl {
  Key public_key;
  Key secret;
  KeyRole role;
};

UnlockedKey::UnlockedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnlockedKey::UnlockedKey(UnlockedKey&&) noexcept = default;
UnlockedKey& UnlockedKey::operator=(UnlockedKey&&) noexcept = default;
UnlockedKey::~UnlockedKey() = default;

const Key& UnlockedKey::public_key() const { return impl_->public_key; }
KeyRole UnlockedKey::role() const { return impl_->role; }
std::vector<HashAlgorithm> UnlockedKey::accepted_hashes() const { return sig::KeySigner::accepted_hashes(); }

Result<SignatureMaterial> UnlockedKey::sign(HashAlgorithm hash, std::span<const std::uint8_t> digest) {
  return sig::sign_material(impl_->secret, hash, digest);
}

Result<SecretBytes> UnlockedKey::decrypt(const EskMaterial&, std::optional<std::size_t>) {
  return std::unexpected(Error::invalid_operation("not implemented"));
}

Key UnlockedKey::to_key() const { return impl_->secret; }

Result<UnlockedKey> into_unlocked(Key key, KeyRole role) {
  if (!key.secret) {
    return std::unexpected(Error::invalid_argument("no secret key"));
  }
  if (!std::holds_alternative<UnencryptedSecret>(*key.secret)) {
    return std::unexpected(Error::invalid_argument("secret key material is encrypted"));
  }
  Key pub = key;
  pub.secret.reset();
  return UnlockedKey(std::make_unique<UnlockedKey::Impl>(UnlockedKey::Impl{std::move(pub), std::move(key), role}));
}

}  // namespace pypelvane::keys
