// Reader layers that decrypt the content of a symmetrically encrypted and integrity protected
// data packet, so the parser can read it as packets.
//
// Version 1: CFB. A container small enough to hold is decrypted whole and authenticated (its
// modification detection code checked) before the layer releases anything. A longer one streams
// after the quick-check prefix was checked: the layer hashes what its reader consumes, so when the
// parser meets the modification detection code packet the running digest (digest()) covers the
// prefix, the packets before it and the MDC's two header octets, which is what the packet's digest
// must equal; after a failure on the way, authenticate_rest() tells whether the container was
// authentic all the same.
//
// Version 2: AEAD chunks. The layer releases a chunk's plaintext only after its tag checked out, and
// reports the end of the data only after the final tag checked out; any failure is returned by
// every read from then on. It holds one chunk of plaintext beyond what the reader asked for.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "buffered_reader/layer.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::parse {

namespace detail {

// The plaintext buffer both layers share: unconsumed octets at [pos, size).
class PlainBuffer {
 public:
  PlainBuffer() = default;
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;
  ~PlainBuffer() {
    if (data_) {
      types::secure_wipe(data_.get(), capacity_);
    }
  }

  br::Bytes view() const { return {data_.get() + pos_, size_ - pos_}; }
  std::size_t available() const { return size_ - pos_; }
  // Moves the unconsumed octets to the front and makes room for `n` more; returns where they go.
  // The room is not initialised: the caller writes all of it (or gives back what it did not).
  std::uint8_t* extend(std::size_t n) {
    if (pos_ > 0) {
      std::memmove(data_.get(), data_.get() + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
    }
    if (size_ + n > capacity_) {
      const std::size_t cap = std::max(size_ + n, capacity_ * 2);
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
      if (size_ > 0) {
        std::memcpy(bigger.get(), data_.get(), size_);
      }
      if (data_) {
        types::secure_wipe(data_.get(), capacity_);
      }
      data_ = std::move(bigger);
      capacity_ = cap;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void shrink_by(std::size_t n) { size_ -= n; }
  br::Bytes consume(std::size_t n) {
    PV_CHECK(n <= available(), "decrypting reader: attempt to consume more than is buffered");
    const br::Bytes v = view();
    pos_ += n;
    return v;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

inline constexpr std::size_t kDecryptStep = 32768;

}  // namespace detail

template <class C = br::EmptyCookie>
class Seipd1Reader final : public br::Layer<C> {
 public:
  // Streams: `inner` is positioned after the quick-check prefix that `decryptor` was created from.
  Seipd1Reader(std::unique_ptr<br::BufferedReader<C>> inner, crypto::Seipd1Decryptor decryptor, C cookie = C{})
      : br::Layer<C>(std::move(inner), std::move(cookie)), dec_(std::move(decryptor)) {}

  // Decrypts the whole body, the `n` octets `inner` holds (quick-check prefix included), and checks
  // its modification detection code before anything is released; the quick check is not
  // consulted. ManipulatedMessage when the code is missing or does not match, whatever the key or
  // the damage: nothing of the plaintext is looked at before it was authenticated. On success the
  // layer owns `inner`, read to its end; on failure `inner` is left as it was.
  static Result<std::unique_ptr<Seipd1Reader>> authenticated(std::unique_ptr<br::BufferedReader<C>>& inner,
                                                             types::SymmetricAlgorithm algo,
                                                             std::span<const std::uint8_t> key, std::size_t n,
                                                             C cookie = C{}) {
    PV_TRY_ASSIGN(const std::size_t prefix_size, crypto::Seipd1Decryptor::prefix_size(algo));
    PV_TRY_ASSIGN(const br::Bytes ciphertext, inner->data_strict(n));
    if (n < prefix_size + crypto::kMdcPacketSize) {
      return std::unexpected(Error::manipulated_message());
    }
    PV_TRY_ASSIGN(auto dec, crypto::Seipd1Decryptor::create(algo, key, ciphertext.first(prefix_size),
                                                            crypto::QuickCheck::Ignore));
    const auto body = ciphertext.subspan(prefix_size, n - prefix_size);
    std::unique_ptr<Seipd1Reader> r(new Seipd1Reader(std::move(inner), std::move(dec), std::move(cookie)));
    std::uint8_t* plain = r->buf_.extend(body.size());
    r->dec_.decrypt(body, std::span(plain, body.size()));
    r->dec_.hash(std::span<const std::uint8_t>(plain, body.size() - 20));
    const auto code = std::span<const std::uint8_t>(plain + body.size() - crypto::kMdcPacketSize,
                                                    crypto::kMdcPacketSize);
    const auto computed = r->dec_.digest();
    // The digest is compared whatever the header, so a wrong header takes as long as a wrong digest.
    const bool header_ok = code[0] == crypto::kMdcHeader[0] && code[1] == crypto::kMdcHeader[1];
    const bool digest_ok = types::constant_time_equal(computed, code.subspan(2));
    if (!(header_ok && digest_ok)) {
      inner = r->unwrap_inner();
      return std::unexpected(Error::manipulated_message());
    }
    r->in().consume(n);
    r->eof_ = true;
    r->authenticated_ = true;
    r->final_digest_ = computed;
    return r;
  }

  Result<br::Bytes> data(std::size_t n) override { return fill(n, false); }
  Result<br::Bytes> data_strict(std::size_t n) override { return fill(n, true); }
  br::Bytes buffer() const override { return buf_.view(); }
  br::Bytes consume(std::size_t n) override {
    const br::Bytes v = buf_.consume(n);
    if (!final_digest_) {
      dec_.hash(v.first(n));
    }
    return v;
  }
  std::string_view kind_name() const override { return "Seipd1Reader"; }

  // The SHA-1 over the prefix and every octet consumed so far; for a container authenticated
  // whole, the digest its modification detection code carries.
  std::array<std::uint8_t, 20> digest() const { return final_digest_ ? *final_digest_ : dec_.digest(); }

  // Whether the modification detection code was checked and matched.
  bool is_authenticated() const { return authenticated_; }

  // Reads, decrypts and hashes the rest of the container and checks its modification detection
  // code, whatever the layers above made of the plaintext so far: true when the container is
  // authentic. Costs a pass over the rest of the ciphertext, whether or not it is authentic.
  Result<bool> authenticate_rest() {
    if (authenticated_) {
      return true;
    }
    for (;;) {
      PV_TRY_ASSIGN(const br::Bytes d, fill(detail::kDecryptStep + crypto::kMdcPacketSize, false));
      if (eof_) {
        break;
      }
      consume(d.size() - crypto::kMdcPacketSize);
    }
    if (buf_.available() > crypto::kMdcPacketSize) {
      consume(buf_.available() - crypto::kMdcPacketSize);
    }
    const br::Bytes code = buf_.view();
    if (code.size() != crypto::kMdcPacketSize) {
      return false;
    }
    dec_.hash(code.first(2));
    const bool header_ok = code[0] == crypto::kMdcHeader[0] && code[1] == crypto::kMdcHeader[1];
    const bool digest_ok = types::constant_time_equal(dec_.digest(), code.subspan(2));
    buf_.consume(code.size());
    authenticated_ = header_ok && digest_ok;
    return authenticated_;
  }

 private:
  Result<br::Bytes> fill(std::size_t n, bool strict) {
    while (buf_.available() < n && !eof_) {
      PV_TRY_ASSIGN(const br::Bytes in, this->in().data(std::max(n - buf_.available(), detail::kDecryptStep)));
      if (in.empty()) {
        eof_ = true;
        break;
      }
      std::uint8_t* dst = buf_.extend(in.size());
      dec_.decrypt(in, std::span(dst, in.size()));
      this->in().consume(in.size());
    }
    if (strict && buf_.available() < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    return buf_.view();
  }

  crypto::Seipd1Decryptor dec_;
  detail::PlainBuffer buf_;
  bool eof_ = false;
  bool authenticated_ = false;
  std::optional<std::array<std::uint8_t, 20>> final_digest_;  // set when authenticated whole
};

template <class C = br::EmptyCookie>
class Seipd2Reader final : public br::Layer<C> {
 public:
  Seipd2Reader(std::unique_ptr<br::BufferedReader<C>> inner, crypto::Seipd2Decryptor decryptor, C cookie = C{})
      : br::Layer<C>(std::move(inner), std::move(cookie)), dec_(std::move(decryptor)) {}

  Result<br::Bytes> data(std::size_t n) override { return fill(n, false); }
  Result<br::Bytes> data_strict(std::size_t n) override { return fill(n, true); }
  br::Bytes buffer() const override { return buf_.view(); }
  br::Bytes consume(std::size_t n) override { return buf_.consume(n); }
  std::string_view kind_name() const override { return "Seipd2Reader"; }

  // Whether the final tag has been checked (the whole content was authenticated).
  bool authenticated() const { return dec_.done(); }

 private:
  Result<br::Bytes> fill(std::size_t n, bool strict) {
    if (error_) {
      return std::unexpected(*error_);
    }
    while (buf_.available() < n && !finished_) {
      if (auto st = step(); !st) {
        error_ = st.error();
        return std::unexpected(std::move(st).error());
      }
    }
    if (strict && buf_.available() < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    return buf_.view();
  }

  // Takes one chunk (or the final tag) from the inner reader.
  Status step() {
    PV_TRY_ASSIGN(const br::Bytes ahead, this->in().data(dec_.lookahead()));
    PV_TRY_ASSIGN(const std::size_t take, dec_.next_step(ahead.size()));
    if (take == 0) {
      finished_ = true;
      return ok();
    }
    if (ahead.size() == crypto::kAeadTagSize) {
      PV_TRY(dec_.check_final_tag(ahead.first(take)));
    } else {
      const std::size_t plain = take - crypto::kAeadTagSize;
      std::uint8_t* dst = buf_.extend(plain);
      if (auto st = dec_.open_chunk(ahead.first(take), std::span(dst, plain)); !st) {
        buf_.shrink_by(plain);
        return st;
      }
    }
    this->in().consume(take);
    return ok();
  }

  crypto::Seipd2Decryptor dec_;
  detail::PlainBuffer buf_;
  bool finished_ = false;
  std::optional<Error> error_;
};

// The verdict on a modification detection code packet read through a version 1 decrypting layer:
// ManipulatedMessage ("Message has been manipulated") unless its digest equals the one computed
// over what was decrypted before it. The comparison takes the same time wherever they differ.
inline Status check_mdc(const packet::MDC& mdc) {
  if (!mdc.computed_digest || !types::constant_time_equal(*mdc.computed_digest, mdc.digest)) {
    return std::unexpected(Error::manipulated_message());
  }
  return ok();
}

}  // namespace pypelvane::parse
