// A reader layer that decompresses the content of a compressed data packet: raw DEFLATE
// (RFC 1951) for ZIP and the zlib format (RFC 1950) for ZLIB.
#pragma once

#include <zlib.h>

#include <cstring>
#include <vector>

#include "buffered_reader/layer.h"

namespace pypelvane {

template <class C = br::EmptyCookie>
class Inflate final : public br::Layer<C> {
 public:
  // `zlib_format` selects RFC 1950; otherwise the stream is raw DEFLATE.
  Inflate(std::unique_ptr<br::BufferedReader<C>> inner, bool zlib_format, C cookie = C{})
      : br::Layer<C>(std::move(inner), std::move(cookie)) {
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

 private:
  br::Bytes view() const { return br::Bytes(out_.data() + pos_, out_.size() - pos_); }

  Result<br::Bytes> fill(std::size_t n, bool strict) {
    if (!init_ok_) {
      return std::unexpected(Error(ForeignError{"decompressor initialisation failed", nullptr, nullptr}));
    }
    while (out_.size() - pos_ < n && !done_) {
      // Keep the unconsumed output at the front and make room for more.
      if (pos_ > 0) {
        std::memmove(out_.data(), out_.data() + pos_, out_.size() - pos_);
        out_.resize(out_.size() - pos_);
        pos_ = 0;
      }
      PV_TRY_ASSIGN(const br::Bytes in, this->in().data(kChunk));
      const std::size_t have = out_.size();
      const std::size_t room = std::max<std::size_t>(kChunk, n - have);
      out_.resize(have + room);
      zs_.next_in = const_cast<Bytef*>(in.data());
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
      zs_.next_out = out_.data() + have;
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      const std::size_t used = in.size() - zs_.avail_in;
      out_.resize(have + room - zs_.avail_out);
      this->in().consume(used);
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

 public:
  // The compressed stream ended before its end marker.
  bool truncated() const { return truncated_; }

 private:
  static constexpr std::size_t kChunk = 32768;
  z_stream zs_{};
  bool init_ok_ = false;
  bool done_ = false;
  bool truncated_ = false;
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace pypelvane
