// libgcrypt: the ciphers and modes Debian's OpenSSL lacks.
#include "openpgp/crypto/backend/gcrypt.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>

#include "openpgp/crypto/backend/error.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend {

namespace {

// The work sits in the initialiser of a local static, so it runs once per process and concurrent
// first callers wait for it to end.
void init_gcrypt() {
  static const bool done = [] {
    // Another component of the process may have initialised the library already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      // The version check also initialises the library's internals, so it has to precede the other
      // setup calls.
      PV_CHECK(gcry_check_version(GCRYPT_VERSION) != nullptr, "libgcrypt is older than the headers");
      // Secrets are held in our own wiped buffers; libgcrypt's secure heap is not needed.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      // Comes last, as it declares the setup complete.
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)done;
}

struct HandleCloser {
  void operator()(gcry_cipher_hd_t h) const noexcept { gcry_cipher_close(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, HandleCloser>;

// GCRY_CIPHER_NONE marks an algorithm without a counterpart here; open_keyed turns it into an
// unsupported-algorithm error.
int algo_id(types::SymmetricAlgorithm a) {
  switch (a.kind()) {
    case types::SymmetricAlgorithm::Kind::IDEA: return GCRY_CIPHER_IDEA;
    case types::SymmetricAlgorithm::Kind::TripleDES: return GCRY_CIPHER_3DES;
    case types::SymmetricAlgorithm::Kind::CAST5: return GCRY_CIPHER_CAST5;
    case types::SymmetricAlgorithm::Kind::Blowfish: return GCRY_CIPHER_BLOWFISH;
    case types::SymmetricAlgorithm::Kind::AES128: return GCRY_CIPHER_AES128;
    case types::SymmetricAlgorithm::Kind::AES192: return GCRY_CIPHER_AES192;
    case types::SymmetricAlgorithm::Kind::AES256: return GCRY_CIPHER_AES256;
    case types::SymmetricAlgorithm::Kind::Twofish: return GCRY_CIPHER_TWOFISH;
    case types::SymmetricAlgorithm::Kind::Camellia128: return GCRY_CIPHER_CAMELLIA128;
    case types::SymmetricAlgorithm::Kind::Camellia192: return GCRY_CIPHER_CAMELLIA192;
    case types::SymmetricAlgorithm::Kind::Camellia256: return GCRY_CIPHER_CAMELLIA256;
    default: return GCRY_CIPHER_NONE;
  }
}

Error gcrypt_error(const char* what, gcry_error_t err) {
  std::string text = what;
  text += ": ";
  text += gcry_strerror(err);
  return primitive_error(PrimitiveFailure::Library, std::move(text));
}

// Returns a handle with the key set but no IV or nonce; the callers supply that.
Result<Handle> open_keyed(types::SymmetricAlgorithm a, int mode, std::span<const std::uint8_t> key) {
  init_gcrypt();
  const int algo = algo_id(a);
  if (algo == GCRY_CIPHER_NONE) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(a));
  }
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_error_t err = gcry_cipher_open(&raw, algo, mode, 0); err != 0) {
    return std::unexpected(gcrypt_error("gcry_cipher_open", err));
  }
  // Ownership is taken before the key is set, so a rejected key still closes the handle.
  Handle h(raw);
  if (gcry_error_t err = gcry_cipher_setkey(h.get(), key.data(), key.size()); err != 0) {
    return std::unexpected(gcrypt_error("gcry_cipher_setkey", err));
  }
  return h;
}

// The handle carries the CFB chaining state from one update() to the next, so a message can be
// passed in consecutive pieces. Key and IV are already set when the object is built, and the
// direction is fixed.
class GcryCfb final : public StreamCipher {
 public:
  GcryCfb(Handle h, bool encrypt) : h_(std::move(h)), encrypt_(encrypt) {}

  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    // libgcrypt takes in-place operation as a null input.
    const bool in_place = in.data() == out.data();
    // With a null input libgcrypt transforms the out buffer itself and takes the length from
    // out.size(), so both spans must cover the same octets.
    const void* src = in_place ? nullptr : in.data();
    const std::size_t srclen = in_place ? 0 : in.size();
    const gcry_error_t err = encrypt_ ? gcry_cipher_encrypt(h_.get(), out.data(), out.size(), src, srclen)
                                      : gcry_cipher_decrypt(h_.get(), out.data(), out.size(), src, srclen);
    // update() has no way to return an error, and CFB checks no tag, so a failure here is treated
    // as a broken invariant.
    PV_CHECK(err == 0, "libgcrypt CFB failed");
  }

 private:
  Handle h_;
  bool encrypt_;
};

// One keyed handle serves many messages. For each, the order is reset(), aad(), update() for the
// pieces, then finish(), which produces the tag when encrypting and checks it when decrypting.
class GcryAead final : public AeadState {
 public:
  GcryAead(Handle h, bool ocb) : h_(std::move(h)), ocb_(ocb) {}

  Status reset(bool encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) override {
    // Clears the previous message's state but keeps the key, which avoids a new key setup per
    // message. It must come before the nonce is set, or it would discard it.
    gcry_cipher_reset(h_.get());
    if (gcry_error_t err = gcry_cipher_setiv(h_.get(), nonce.data(), nonce.size()); err != 0) {
      return std::unexpected(gcrypt_error("gcry_cipher_setiv", err));
    }
    encrypt_ = encrypt;
    finalized_ = false;
    if (!encrypt) {
      // Kept until finish(), since the tag can be compared only after all the ciphertext has gone
      // through. It must fit in kAeadTagSize octets.
      std::copy(tag.begin(), tag.end(), tag_.begin());
    }
    return ok();
  }

  Status aad(std::span<const std::uint8_t> ad) override {
    if (gcry_error_t err = gcry_cipher_authenticate(h_.get(), ad.data(), ad.size()); err != 0) {
      return std::unexpected(gcrypt_error("gcry_cipher_authenticate", err));
    }
    return ok();
  }

  Status update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool last) override {
    // Until told otherwise, OCB accepts only whole 16-octet blocks. A 40-octet message can go in
    // as 32 octets, then 8 with last set; without the announcement the 8 would be refused. EAX
    // needs no such notice.
    if (last && ocb_) {
      // OCB in libgcrypt must be told before the final (partial) piece.
      gcry_cipher_final(h_.get());
      finalized_ = true;
    }
    return crypt(in, out);
  }

  Status finish(std::span<std::uint8_t> tag_out) override {
    // Reached when no update() had last set, for example for an empty message. The flag keeps a
    // message that was already finalised from being finalised again.
    if (ocb_ && !finalized_) {
      // Block-aligned message: finalise with an empty last piece so the tag covers the checksum.
      gcry_cipher_final(h_.get());
      finalized_ = true;
      // The array only provides a valid address: both spans have length zero, so nothing is read
      // or written.
      std::array<std::uint8_t, 1> none{};
      PV_TRY(crypt(std::span<const std::uint8_t>(none).first(0), std::span<std::uint8_t>(none).first(0)));
    }
    if (encrypt_) {
      if (gcry_error_t err = gcry_cipher_gettag(h_.get(), tag_out.data(), tag_out.size()); err != 0) {
        return std::unexpected(gcrypt_error("gcry_cipher_gettag", err));
      }
      return ok();
    }
    // update() has already handed out plaintext by now, so a caller must not rely on it until
    // finish() succeeds.
    gcry_error_t err = gcry_cipher_checktag(h_.get(), tag_.data(), tag_.size());
    // Only a checksum mismatch counts as an authentication failure; other codes are reported as
    // library errors, so callers can tell the two apart.
    if (gcry_err_code(err) == GPG_ERR_CHECKSUM) {
      return std::unexpected(aead_authentication_error());
    }
    if (err != 0) {
      return std::unexpected(gcrypt_error("gcry_cipher_checktag", err));
    }
    return ok();
  }

 private:
  // Same in-place convention as in GcryCfb, but errors are returned, as the AeadState methods
  // carry a Status.
  Status crypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const bool in_place = in.data() == out.data();
    const void* src = in_place ? nullptr : in.data();
    const std::size_t srclen = in_place ? 0 : in.size();
    const gcry_error_t err = encrypt_ ? gcry_cipher_encrypt(h_.get(), out.data(), out.size(), src, srclen)
                                      : gcry_cipher_decrypt(h_.get(), out.data(), out.size(), src, srclen);
    if (err != 0) {
      return std::unexpected(gcrypt_error(encrypt_ ? "gcry_cipher_encrypt" : "gcry_cipher_decrypt", err));
    }
    return ok();
  }

  Handle h_;
  bool ocb_;
  // Set by each reset(), so the same object can encrypt one message and decrypt the next.
  bool encrypt_ = true;
  bool finalized_ = false;
  std::array<std::uint8_t, kAeadTagSize> tag_{};
};

}  // namespace

// The IV is set once, here, so each new CFB message needs a new cipher object.
Result<std::unique_ptr<StreamCipher>> gcrypt_cfb(types::SymmetricAlgorithm algorithm, bool encrypt,
                                                 std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  PV_TRY_ASSIGN(Handle h, open_keyed(algorithm, GCRY_CIPHER_MODE_CFB, key));
  if (gcry_error_t err = gcry_cipher_setiv(h.get(), iv.data(), iv.size()); err != 0) {
    return std::unexpected(gcrypt_error("gcry_cipher_setiv", err));
  }
  return std::make_unique<GcryCfb>(std::move(h), encrypt);
}

Result<std::unique_ptr<AeadState>> gcrypt_aead(types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode,
                                               std::span<const std::uint8_t> key) {
  int m = 0;
  switch (mode.kind()) {
    case types::AEADAlgorithm::Kind::EAX: m = GCRY_CIPHER_MODE_EAX; break;
    case types::AEADAlgorithm::Kind::OCB: m = GCRY_CIPHER_MODE_OCB; break;
    // Modes other than EAX and OCB are refused before a handle is opened.
    default: return std::unexpected(Error::unsupported_aead_algorithm(mode));
  }
  PV_TRY_ASSIGN(Handle h, open_keyed(cipher, m, key));
  // No nonce is set yet, so reset() has to run before any data is passed. The flag turns on the
  // finalisation steps that only OCB requires.
  return std::make_unique<GcryAead>(std::move(h), mode == types::AEADAlgorithm::OCB);
}

}  // namespace pypelvane::crypto::backend
