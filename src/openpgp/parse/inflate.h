// A reader layer that decompresses the content of a compressed data packet: raw DEFLATE
// (RFC 1951) for ZIP and the zlib format (RFC 1950) for ZLIB.
//
// Decompression is bounded: every decompressing layer of one input reports what it reads and
// produces to one DecompressionBudget, which fails the read once the input as a whole expands by
// more than a ratio (compression nested in compression multiplies its ratios, so a few hundred
// octets can otherwise stand for gigabytes), or, while the content is being kept in memory,
// decompresses to more than an absolute size.
//
//   auto budget = std::make_shared<DecompressionBudget>(max_size, max_ratio, /*size_bound=*/true);
//   auto content = std::make_unique<Inflate<Cookie>>(std::move(body), /*zlib_format=*/true, budget);
#pragma once

#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "buffered_reader/layer.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::parse {

// The account of one input's decompression, shared by all of its decompressing layers.
class DecompressionBudget {
 public:
  // The ratio is checked only once decompression has produced more than this: small content
  // that compresses extremely well (a page of blanks) passes whatever its ratio.
  static constexpr std::uint64_t kRatioFloor = std::uint64_t{1} << 20;

  // `max_size`: the most octets the input may decompress to while the size bound is on (see
  // bound_size). `max_ratio`: the most octets decompression may produce per compressed octet read.
  DecompressionBudget(std::uint64_t max_size, std::uint32_t max_ratio, bool size_bound)
      : max_size_(max_size), max_ratio_(max_ratio), size_bound_(size_bound) {}

  // The absolute bound holds while content is being buffered; a reader that streams the content
  // on needs only the ratio.
  void bound_size(bool on) { size_bound_ = on; }

  // Records that a layer read `in` more octets and produced `out` more. A `nested` layer reads what
  // another decompressing layer produced: its input was counted as output already, so only its
  // growth counts, and the ratio stays measured against the octets that entered the outermost
  // layers. Fails with MalformedMessage once a bound is exceeded.
  Status record(std::uint64_t in, std::uint64_t out, bool nested) {
    if (nested) {
      recycled_ += in;
    } else {
      compressed_ += in;
    }
    produced_ += out;
    const std::uint64_t total = decompressed();
    if (size_bound_ && total > max_size_) {
      return std::unexpected(Error::malformed_message("Decompressed data exceeds limit of " + fmt::dec(max_size_) +
                                                      " bytes (max_decompressed_size)"));
    }
    // compressed * ratio is compared without overflowing: when the product would not fit, no
    // total can exceed it.
    if (total > kRatioFloor &&
        (max_ratio_ == 0 || (compressed_ <= UINT64_MAX / max_ratio_ && total > compressed_ * max_ratio_))) {
      return std::unexpected(Error::malformed_message("Decompressed data exceeds limit of " +
                                                      fmt::dec(std::uint64_t{max_ratio_}) +
                                                      " times its compressed size (max_decompression_ratio)"));
    }
    return ok();
  }

  // Octets the input has decompressed to so far (the output of the innermost layers).
  std::uint64_t decompressed() const { return produced_ > recycled_ ? produced_ - recycled_ : 0; }
  // Compressed octets the outermost layers have read.
  std::uint64_t compressed() const { return compressed_; }

 private:
  std::uint64_t max_size_;
  std::uint32_t max_ratio_;
  bool size_bound_;
  std::uint64_t compressed_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t recycled_ = 0;
};

template <class C = br::EmptyCookie>
class Inflate final : public br::Layer<C> {
 public:
  // `zlib_format` selects RFC 1950; otherwise the stream is raw DEFLATE. `budget` is the account of
  // the input this layer belongs to.
  Inflate(std::unique_ptr<br::BufferedReader<C>> inner, bool zlib_format, std::shared_ptr<DecompressionBudget> budget,
          C cookie = C{})
      : br::Layer<C>(std::move(inner), std::move(cookie)), budget_(std::move(budget)) {
    PV_CHECK(budget_ != nullptr, "decompression needs a budget");
    for (const br::BufferedReader<C>* r = this->inner_ref(); r != nullptr; r = r->inner_ref()) {
      nested_ = nested_ || dynamic_cast<const Inflate*>(r) != nullptr;
    }
    init_ok_ = inflateInit2(&zs_, zlib_format ? 15 : -15) == Z_OK;
  }
  ~Inflate() override { inflateEnd(&zs_); }

  Result<br::Bytes> data(std::size_t n) override { return fill(n, false); }
  Result<br::Bytes> data_strict(std::size_t n) override { return fill(n, true); }
  br::Bytes buffer() const override { return view(); }
  br::Bytes consume(std::size_t n) override {
    PV_CHECK(n <= out_.size() - pos_, "Inflate: attempt to consume more than is buffered");
    const br::Bytes v = view();
    pos_ += n;
    return v;
  }
  std::string_view kind_name() const override { return "Inflate"; }

  // The compressed stream ended before its end marker.
  bool truncated() const { return truncated_; }
  // A bound of the budget stopped decompression.
  bool over_budget() const { return over_budget_.has_value(); }

 private:
  br::Bytes view() const { return br::Bytes(out_.data() + pos_, out_.size() - pos_); }

  Result<br::Bytes> fill(std::size_t n, bool strict) {
    if (!init_ok_) {
      return std::unexpected(Error(ForeignError{"decompressor initialisation failed", nullptr, nullptr}));
    }
    if (over_budget_) {
      return std::unexpected(*over_budget_);
    }
    while (out_.size() - pos_ < n && !done_) {
      // Keep the unconsumed output at the front and make room for more.
      if (pos_ > 0) {
        std::memmove(out_.data(), out_.data() + pos_, out_.size() - pos_);
        out_.resize(out_.size() - pos_);
        pos_ = 0;
      }
      PV_TRY_ASSIGN(const br::Bytes in, this->in().data(kChunk));
      // One step produces at most kChunk octets, so the budget is checked before the output can
      // grow much past a bound, however much the caller asked for.
      const std::size_t have = out_.size();
      out_.resize(have + kChunk);
      zs_.next_in = const_cast<Bytef*>(in.data());
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
      zs_.next_out = out_.data() + have;
      zs_.avail_out = static_cast<uInt>(kChunk);
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      const std::size_t used = in.size() - zs_.avail_in;
      const std::size_t produced = kChunk - zs_.avail_out;
      out_.resize(have + produced);
      this->in().consume(used);
      if (auto st = budget_->record(used, produced, nested_); !st) {
        done_ = true;
        over_budget_ = st.error();
        return std::unexpected(std::move(st).error());
      }
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc == Z_BUF_ERROR && in.empty()) {
        // The input ended inside the compressed stream.
        truncated_ = true;
        done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        done_ = true;
        return std::unexpected(Error(IoError(IoErrorKind::InvalidData,
                                             std::string("decompression failed: ") + (zs_.msg ? zs_.msg : "corrupt data"))));
      }
    }
    const br::Bytes v = view();
    if (strict && v.size() < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    return v;
  }

  static constexpr std::size_t kChunk = 32768;
  std::shared_ptr<DecompressionBudget> budget_;
  bool nested_ = false;
  z_stream zs_{};
  bool init_ok_ = false;
  bool done_ = false;
  bool truncated_ = false;
  std::optional<Error> over_budget_;
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace pypelvane::parse
