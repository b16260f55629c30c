// Hash functions on OpenSSL's EVP digest interface.
#include "openpgp/crypto/backend/hash.h"

#include "openpgp/crypto/backend/ossl.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto::backend {

namespace {

class OsslHash final : public HashState {
 public:
  OsslHash(const EVP_MD* md, MdCtxPtr ctx) : md_(md), ctx_(std::move(ctx)), size_(static_cast<std::size_t>(EVP_MD_get_size(md))) {}

  // An empty span may carry a null data pointer, so it is skipped; the hash state does not change
  // either way.
  void update(std::span<const std::uint8_t> data) override {
    if (!data.empty()) {
      PV_CHECK(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1, "EVP_DigestUpdate failed");
    }
  }

  std::size_t digest_size() const override { return size_; }

  // A finished context takes no more updates, so it is initialised again with the same digest. The
  // object can then hash the next message straight away.
  Status finalize(std::span<std::uint8_t> out) override {
    PV_CHECK(out.size() == size_, "digest buffer has the wrong size");
    PV_CHECK(EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) == 1, "EVP_DigestFinal_ex failed");
    PV_CHECK(EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) == 1, "EVP_DigestInit_ex2 failed");
    return ok();
  }

  // Copies the running state into a fresh context, so both objects can go on from the same prefix
  // independently.
  std::unique_ptr<HashState> clone() const override {
    MdCtxPtr copy(EVP_MD_CTX_new());
    PV_CHECK(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) == 1, "EVP_MD_CTX_copy_ex failed");
    return std::make_unique<OsslHash>(md_, std::move(copy));
  }

 private:
  // Borrowed from fetch_md's cache, which lives as long as the process; it is never freed here.
  const EVP_MD* md_;
  MdCtxPtr ctx_;
  std::size_t size_;
};

}  // namespace

// The null check also covers digests that the loaded providers lack, not just unknown identifiers.
std::unique_ptr<HashState> make_hash(types::HashAlgorithm algorithm) {
  const EVP_MD* md = fetch_md(algorithm);
  if (md == nullptr) {
    return nullptr;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  PV_CHECK(ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1, "EVP_DigestInit_ex2 failed");
  return std::make_unique<OsslHash>(md, std::move(ctx));
}

}  // namespace pypelvane::crypto::backend
