// A reader layer that decodes a packet body with partial body lengths (RFC 9580 §4.2.1.4): the
// body is a sequence of chunks, each preceded by its length, the last one by a full length.
#pragma once

#include <functional>

#include "buffered_reader/layer.h"
#include "openpgp/packet/length.h"

namespace pypelvane::parse {

template <class C = br::EmptyCookie>
class BufferedReaderPartialBodyFilter final : public br::Layer<C> {
 public:
  // Called around the reading of every chunk header while chunk headers are not to be hashed:
  // with `false` just before the header is read from `below` (this layer's inner reader), and
  // with `true` right after it (whether or not reading succeeded). The parser uses it to switch
  // off the hashing layers below, so that signatures over a literal packet's contents never
  // cover the chunk headers.
  using HashingHook = std::function<void(br::BufferedReader<C>& below, bool hashing_enabled)>;

  // `inner` is positioned right after the header's partial length octet, which announced a first
  // chunk of `first_chunk_len` octets. `hash_headers` is false for Literal packets.
  BufferedReaderPartialBodyFilter(std::unique_ptr<br::BufferedReader<C>> inner, std::uint32_t first_chunk_len,
                                  bool hash_headers, C cookie = C{}, HashingHook hook = {})
      : br::Layer<C>(std::move(inner), std::move(cookie)),
        partial_body_length_(first_chunk_len),
        hash_headers_(hash_headers),
        hook_(std::move(hook)) {}

  Result<br::Bytes> data(std::size_t n) override { return helper(n, false, false); }
  Result<br::Bytes> data_strict(std::size_t n) override { return helper(n, true, false); }
  Result<br::Bytes> data_consume(std::size_t n) override { return helper(n, false, true); }
  Result<br::Bytes> data_consume_strict(std::size_t n) override { return helper(n, true, true); }

  br::Bytes buffer() const override {
    if (own_avail() > 0) {
      return own_view();
    }
    return cut(this->in().buffer(), partial_body_length_);
  }

  br::Bytes consume(std::size_t n) override {
    const std::size_t avail = own_avail();
    if (avail > 0) {
      PV_CHECK(n <= avail, "assertion failed: amount <= self.partial_body_length as usize");
      const br::Bytes view = own_view();
      pos_ += n;
      return view;
    }
    PV_CHECK(n <= partial_body_length_, "assertion failed: amount <= self.partial_body_length as usize");
    const std::size_t old = partial_body_length_;
    partial_body_length_ -= n;
    return cut(this->in().consume(n), old);
  }

  std::string_view kind_name() const override { return "PartialBodyFilter"; }

  // Whether the inner reader ended before the last chunk did.
  bool truncated() const { return truncated_; }
  // Whether the chunk being read is the last one.
  bool last() const { return last_; }

 private:
  static br::Bytes cut(br::Bytes d, std::size_t n) { return d.first(std::min(d.size(), n)); }
  static auto short_body() { return std::unexpected(Error::unexpected_eof("unexpected EOF")); }

  std::size_t own_avail() const { return own_.size() - pos_; }
  br::Bytes own_view() const { return br::Bytes(own_.data() + pos_, own_.size() - pos_); }

  // Reads the next chunk's length. Either the whole header is consumed or nothing is; if the
  // inner reader ends inside it, the body is truncated.
  Status next_chunk() {
    const bool hook = !hash_headers_ && hook_;
    if (hook) {
      hook_(this->in(), false);
    }
    Status s = read_chunk_header();
    if (hook) {
      hook_(this->in(), true);
    }
    return s;
  }

  Status read_chunk_header() {
    br::BufferedReader<C>& in = this->in();
    auto first = in.data_strict(1);
    if (!first) {
      return eof_or(std::move(first).error());
    }
    const std::size_t header_len = packet::new_length_size((*first)[0]);
    auto all = in.data_strict(header_len);
    if (!all) {
      return eof_or(std::move(all).error());
    }
    const packet::BodyLength len = packet::decode_new_length(all->first(header_len));
    partial_body_length_ = len.value();
    last_ = !len.is_partial();
    in.consume(header_len);
    return ok();
  }

  Status eof_or(Error e) {
    if (e.is_io(IoErrorKind::UnexpectedEof)) {
      truncated_ = true;
      return ok();
    }
    return std::unexpected(std::move(e));
  }

  // Skips exhausted chunks until one with data, the end of the last chunk, or truncation.
  Status settle() {
    while (partial_body_length_ == 0 && !last_ && !truncated_) {
      PV_TRY(next_chunk());
    }
    return ok();
  }

  Result<br::Bytes> helper(std::size_t n, bool strict, bool consume) {
    if (own_avail() == 0) {
      if (error_) {
        return take_error();
      }
      own_.clear();
      pos_ = 0;
      PV_TRY(settle());
      if (n <= partial_body_length_ || last_ || truncated_) {
        return passthrough(n, strict, consume);
      }
      // The request spans a chunk boundary: decode into our own buffer.
    }
    if (own_avail() < n) {
      fill(n);
    }
    const std::size_t avail = own_avail();
    if (error_ && ((strict && avail < n) || (!strict && avail == 0))) {
      return take_error();
    }
    if (strict && avail < n) {
      return short_body();
    }
    const br::Bytes view = own_view();
    if (consume) {
      pos_ += std::min(n, avail);
    }
    return view;
  }

  // Serves a request that the current chunk can answer (or that is past the last chunk) straight
  // from the inner reader's buffer, without copying.
  Result<br::Bytes> passthrough(std::size_t n, bool strict, bool consume) {
    br::BufferedReader<C>& in = this->in();
    const std::size_t want = std::min(n, partial_body_length_);
    br::Bytes d;
    if (strict && n > 0) {
      if (n > partial_body_length_) {
        return short_body();
      }
      auto r = in.data_strict(n);
      if (!r) {
        if (r.error().is_io(IoErrorKind::UnexpectedEof)) {
          truncated_ = true;
          return short_body();
        }
        return std::unexpected(std::move(r).error());
      }
      d = *r;
    } else {
      PV_TRY_ASSIGN(d, in.data(want));
      if (want > 0 && d.empty()) {
        truncated_ = true;
      }
    }
    const std::size_t avail = std::min(d.size(), partial_body_length_);
    if (!consume) {
      return d.first(avail);
    }
    const std::size_t old = partial_body_length_;
    const std::size_t k = std::min(n, avail);
    partial_body_length_ -= k;
    return cut(in.consume(k), old);
  }

  // Decodes into our own buffer until it holds `n` bytes, the body ends, or a read fails (the
  // failure is kept and reported once the bytes before it have been handed out).
  void fill(std::size_t n) {
    br::BufferedReader<C>& in = this->in();
    if (pos_ > 0) {
      own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    while (own_.size() < n && !error_) {
      if (partial_body_length_ == 0) {
        if (last_ || truncated_) {
          return;
        }
        Status s = next_chunk();
        if (!s) {
          error_ = std::move(s).error();
        }
        continue;
      }
      const std::size_t want = std::min(partial_body_length_, n - own_.size());
      auto r = in.data(want);
      if (!r) {
        error_ = std::move(r).error();
        return;
      }
      const std::size_t k = std::min(r->size(), want);
      if (k == 0) {
        truncated_ = true;
        return;
      }
      own_.insert(own_.end(), r->begin(), r->begin() + static_cast<std::ptrdiff_t>(k));
      in.consume(k);
      partial_body_length_ -= k;
    }
  }

  Result<br::Bytes> take_error() {
    Error e = std::move(*error_);
    error_.reset();
    return std::unexpected(std::move(e));
  }

  std::size_t partial_body_length_;  // what remains of the current chunk
  bool last_ = false;
  bool truncated_ = false;
  bool hash_headers_;
  HashingHook hook_;
  std::vector<std::uint8_t> own_;  // decoded bytes of a request that spanned chunks
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace pypelvane::parse
