// Ciphers on OpenSSL's EVP interface, and the choice between OpenSSL and libgcrypt.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "openpgp/crypto/backend/backend.h"
#include "openpgp/crypto/backend/error.h"
#include "openpgp/crypto/backend/gcrypt.h"
#include "openpgp/crypto/backend/ossl.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend {

namespace {

// OpenSSL names of full-block CFB (CFB128 for 16-octet blocks, CFB64 for 8-octet blocks); null
// where OpenSSL lacks the cipher (IDEA is disabled in Debian's build; Twofish is not in OpenSSL).
const char* cfb_name(types::SymmetricAlgorithm a) {
  switch (a.kind()) {
    case types::SymmetricAlgorithm::Kind::TripleDES: return "DES-EDE3-CFB";
    case types::SymmetricAlgorithm::Kind::CAST5: return "CAST5-CFB";
    case types::SymmetricAlgorithm::Kind::Blowfish: return "BF-CFB";
    case types::SymmetricAlgorithm::Kind::AES128: return "AES-128-CFB";
    case types::SymmetricAlgorithm::Kind::AES192: return "AES-192-CFB";
    case types::SymmetricAlgorithm::Kind::AES256: return "AES-256-CFB";
    case types::SymmetricAlgorithm::Kind::Camellia128: return "CAMELLIA-128-CFB";
    case types::SymmetricAlgorithm::Kind::Camellia192: return "CAMELLIA-192-CFB";
    case types::SymmetricAlgorithm::Kind::Camellia256: return "CAMELLIA-256-CFB";
    default: return nullptr;
  }
}

const char* aes_aead_name(types::SymmetricAlgorithm a, types::AEADAlgorithm m) {
  const bool ocb = m == types::AEADAlgorithm::OCB;
  switch (a.kind()) {
    case types::SymmetricAlgorithm::Kind::AES128: return ocb ? "AES-128-OCB" : "AES-128-GCM";
    case types::SymmetricAlgorithm::Kind::AES192: return ocb ? "AES-192-OCB" : "AES-192-GCM";
    case types::SymmetricAlgorithm::Kind::AES256: return ocb ? "AES-256-OCB" : "AES-256-GCM";
    default: return nullptr;
  }
}

// EVP lengths are ints; feed very large inputs in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

class OsslCfb final : public StreamCipher {
 public:
  explicit OsslCfb(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}

  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    while (!in.empty()) {
      const std::size_t n = std::min(in.size(), kMaxPiece);
      int outl = 0;
      PV_CHECK(EVP_CipherUpdate(ctx_.get(), out.data(), &outl, in.data(), ilen(n)) == 1 &&
                   static_cast<std::size_t>(outl) == n,
               "EVP_CipherUpdate (CFB) failed");
      in = in.subspan(n);
      out = out.subspan(n);
    }
  }

 private:
  CipherCtxPtr ctx_;
};

class OsslAead final : public AeadState {
 public:
  OsslAead(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, std::size_t nonce_size)
      : cipher_(cipher), ctx_(EVP_CIPHER_CTX_new()), key_(key), nonce_size_(nonce_size) {
    PV_CHECK(ctx_ != nullptr, "EVP_CIPHER_CTX_new failed");
  }

  Status reset(bool encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) override {
    const int enc = encrypt ? 1 : 0;
    if (!initialised_ || nonce.size() != nonce_size_) {
      // The nonce length must be set before the nonce (OCB defaults to 12 octets). OpenPGP fixes it
      // per mode; other lengths only come from tests against the modes' own published vectors.
      nonce_size_ = nonce.size();
      std::size_t ivlen = nonce_size_;
      std::array<OSSL_PARAM, 2> params = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                                          OSSL_PARAM_construct_end()};
      if (EVP_CipherInit_ex2(ctx_.get(), cipher_, nullptr, nullptr, enc, params.data()) != 1) {
        return std::unexpected(openssl_error("AEAD initialisation failed"));
      }
      initialised_ = true;
    }
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key_.data(), nonce.data(), enc, nullptr) != 1) {
      return std::unexpected(openssl_error("AEAD initialisation failed"));
    }
    if (!encrypt) {
      std::array<std::uint8_t, kAeadTagSize> t{};
      std::copy(tag.begin(), tag.end(), t.begin());
      if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(t.size()), t.data()) != 1) {
        return std::unexpected(openssl_error("setting the AEAD tag failed"));
      }
    }
    encrypt_ = encrypt;
    finished_ = false;
    return ok();
  }

  Status aad(std::span<const std::uint8_t> ad) override {
    while (!ad.empty()) {
      const std::size_t n = std::min(ad.size(), kMaxPiece);
      int outl = 0;
      if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, ad.data(), ilen(n)) != 1) {
        return std::unexpected(openssl_error("AEAD associated data failed"));
      }
      ad = ad.subspan(n);
    }
    return ok();
  }

  Status update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool last) override {
    std::size_t done = 0;
    while (done < in.size()) {
      const std::size_t n = std::min(in.size() - done, kMaxPiece);
      int outl = 0;
      if (EVP_CipherUpdate(ctx_.get(), out.data() + done, &outl, in.data() + done, ilen(n)) != 1) {
        return std::unexpected(openssl_error("AEAD update failed"));
      }
      // OCB holds back a trailing partial block until the final call.
      PV_CHECK(static_cast<std::size_t>(outl) == n || (last && done + n == in.size()), "AEAD output out of step");
      done += static_cast<std::size_t>(outl);
      if (static_cast<std::size_t>(outl) != n) {
        break;
      }
    }
    if (last) {
      return final_into(out.subspan(done));
    }
    return ok();
  }

  Status finish(std::span<std::uint8_t> tag_out) override {
    if (!finished_) {
      PV_TRY(final_into({}));
    }
    if (!final_status_) {
      return final_status_;
    }
    if (encrypt_) {
      if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_out.size()), tag_out.data()) !=
          1) {
        return std::unexpected(openssl_error("reading the AEAD tag failed"));
      }
    }
    return ok();
  }

 private:
  // Runs EVP_CipherFinal_ex, which writes what the cipher held back into `rest` and, when
  // decrypting, checks the tag. The outcome is reported by finish().
  Status final_into(std::span<std::uint8_t> rest) {
    std::array<std::uint8_t, 32> scratch{};
    int outl = 0;
    const int rc = EVP_CipherFinal_ex(ctx_.get(), scratch.data(), &outl);
    finished_ = true;
    if (rc != 1) {
      if (encrypt_) {
        final_status_ = std::unexpected(openssl_error("AEAD finalisation failed"));
      } else {
        clear_openssl_errors();
        final_status_ = std::unexpected(aead_authentication_error());
      }
      return ok();
    }
    PV_CHECK(static_cast<std::size_t>(outl) == rest.size(), "AEAD final output out of step");
    std::copy_n(scratch.begin(), outl, rest.begin());
    types::secure_wipe(scratch.data(), scratch.size());
    final_status_ = ok();
    return ok();
  }

  const EVP_CIPHER* cipher_;
  CipherCtxPtr ctx_;
  types::SecretBytes key_;
  std::size_t nonce_size_;
  bool initialised_ = false;
  bool encrypt_ = true;
  bool finished_ = false;
  Status final_status_;
};

// CFB decryption by blocks at once. Each keystream block is the encryption of the ciphertext
// block before it (of the IV for the first), so the keystream of a run of whole blocks is one ECB
// encryption of the run shifted by a block, which the cipher computes in parallel, unlike OpenSSL's
// CFB decryption, which goes one block at a time. Pieces that end inside a block carry the
// position over, as CFB does.
class OsslCfbDecryptor final : public StreamCipher {
 public:
  OsslCfbDecryptor(CipherCtxPtr ecb, std::size_t block_size, std::span<const std::uint8_t> iv)
      : ecb_(std::move(ecb)), bs_(block_size) {
    std::copy(iv.begin(), iv.end(), reg_.begin());
  }
  ~OsslCfbDecryptor() override {
    types::secure_wipe(ks_.data(), ks_.size());
    if (!bulk_.empty()) {
      types::secure_wipe(bulk_.data(), bulk_.size());
    }
  }

  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    while (!in.empty()) {
      if (pos_ == 0 && in.size() >= bs_) {
        const std::size_t n = std::min(in.size() - in.size() % bs_, kBulk);
        bulk_run(in.first(n), out.first(n));
        in = in.subspan(n);
        out = out.subspan(n);
        continue;
      }
      // Inside a block, or a short piece: one octet at a time.
      if (pos_ == 0) {
        ecb(std::span<const std::uint8_t>(reg_.data(), bs_), std::span(ks_.data(), bs_));
      }
      const std::uint8_t c = in[0];
      out[0] = c ^ ks_[pos_];
      reg_[pos_] = c;  // the ciphertext block being read becomes the next register
      pos_ = (pos_ + 1) % bs_;
      in = in.subspan(1);
      out = out.subspan(1);
    }
  }

 private:
  static constexpr std::size_t kBulk = std::size_t{1} << 16;

  void ecb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    int outl = 0;
    PV_CHECK(EVP_EncryptUpdate(ecb_.get(), out.data(), &outl, in.data(), ilen(in.size())) == 1 &&
                 static_cast<std::size_t>(outl) == in.size(),
             "EVP_EncryptUpdate (ECB) failed");
  }

  // Whole blocks, starting at a block boundary. `out` may alias `in` exactly.
  void bulk_run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const std::size_t n = in.size();
    if (bulk_.size() < n) {
      bulk_.resize(kBulk);
    }
    // Keystream: E(register) for the first block, E(C[i-1]) for the others.
    ecb(std::span<const std::uint8_t>(reg_.data(), bs_), std::span(bulk_.data(), bs_));
    if (n > bs_) {
      ecb(in.first(n - bs_), std::span(bulk_.data() + bs_, n - bs_));
    }
    std::copy(in.end() - static_cast<std::ptrdiff_t>(bs_), in.end(), reg_.begin());
    // Whole blocks are multiples of 8 octets: XOR a word at a time.
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t c = 0, k = 0;
      std::memcpy(&c, in.data() + i, 8);
      std::memcpy(&k, bulk_.data() + i, 8);
      c ^= k;
      std::memcpy(out.data() + i, &c, 8);
    }
  }

  CipherCtxPtr ecb_;
  std::size_t bs_;
  std::array<std::uint8_t, 16> reg_{};  // the IV or the last ciphertext block
  std::array<std::uint8_t, 16> ks_{};   // the keystream of the block being read octet by octet
  std::size_t pos_ = 0;                 // octets of the current block already read
  std::vector<std::uint8_t> bulk_;
};

// OpenSSL's ECB name for the cipher of a CFB name ("AES-256-CFB" → "AES-256-ECB").
std::string ecb_name(const char* cfb) {
  std::string n(cfb);
  return n.substr(0, n.size() - 3) + "ECB";
}

}  // namespace

Result<std::unique_ptr<StreamCipher>> make_cfb(types::SymmetricAlgorithm algorithm, bool encrypt,
                                               std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  const char* name = cfb_name(algorithm);
  if (name == nullptr) {
    return gcrypt_cfb(algorithm, encrypt, key, iv);
  }
  if (!encrypt) {
    if (const EVP_CIPHER* ecb = fetch_cipher(ecb_name(name).c_str())) {
      CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
      PV_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
      if (EVP_EncryptInit_ex2(ctx.get(), ecb, nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_set_key_length(ctx.get(), ilen(key.size())) != 1 ||
          EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::unexpected(openssl_error("ECB initialisation failed"));
      }
      return std::make_unique<OsslCfbDecryptor>(std::move(ctx), iv.size(), iv);
    }
  }
  const EVP_CIPHER* cipher = fetch_cipher(name);
  if (cipher == nullptr) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(algorithm));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  PV_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), ilen(key.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return std::unexpected(openssl_error("CFB initialisation failed"));
  }
  return std::make_unique<OsslCfb>(std::move(ctx));
}

Result<std::unique_ptr<AeadState>> make_aead(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode,
                                             std::span<const std::uint8_t> key) {
  // AES-OCB and AES-GCM use OpenSSL's (faster) implementation; EAX, and OCB over Camellia and
  // Twofish, come from libgcrypt.
  if (mode == types::AEADAlgorithm::EAX || aes_aead_name(cipher, mode) == nullptr) {
    return gcrypt_aead(cipher, mode, key);
  }
  const EVP_CIPHER* c = fetch_cipher(aes_aead_name(cipher, mode));
  if (c == nullptr) {
    return std::unexpected(Error::unsupported_aead_algorithm(mode));
  }
  const std::size_t ns = mode == types::AEADAlgorithm::OCB ? 15 : 12;
  return std::make_unique<OsslAead>(c, key, ns);
}

}  // namespace pypelvane::crypto::backend
