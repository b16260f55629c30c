// A layer that lets at most a given number of bytes through (one packet body, say).
#pragma once

#include "buffered_reader/layer.h"

namespace pypelvane::br {

template <class C = EmptyCookie>
class Limitor final : public Layer<C> {
 public:
  Limitor(std::unique_ptr<BufferedReader<C>> inner, std::uint64_t limit, C cookie = C{})
      : Layer<C>(std::move(inner), std::move(cookie)), limit_(limit) {}

  Result<Bytes> data(std::size_t n) override {
    if (limit_ == 0) {
      // At the limit the layer is at end of input, whatever the inner reader holds or fails with.
      return Bytes{};
    }
    PV_TRY_ASSIGN(Bytes d, this->in().data(clamp(n)));
    return cut(d, limit_);
  }

  Result<Bytes> data_strict(std::size_t n) override {
    if (n > limit_) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    if (n == 0) {
      return data(0);
    }
    PV_TRY_ASSIGN(Bytes d, this->in().data_strict(n));
    return cut(d, limit_);
  }

  Result<Bytes> data_consume(std::size_t n) override {
    if (limit_ == 0) {
      return Bytes{};
    }
    const std::size_t want = clamp(n);
    PV_TRY_ASSIGN(Bytes d, this->in().data_consume(want));
    const std::uint64_t old = limit_;
    limit_ -= std::min(want, d.size());
    return cut(d, old);
  }

  Result<Bytes> data_consume_strict(std::size_t n) override {
    if (n > limit_) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    if (n == 0) {
      return data(0);
    }
    PV_TRY_ASSIGN(Bytes d, this->in().data_consume_strict(n));
    const std::uint64_t old = limit_;
    limit_ -= n;
    return cut(d, old);
  }

  Bytes buffer() const override { return cut(this->in().buffer(), limit_); }

  Bytes consume(std::size_t n) override {
    PV_CHECK(n <= limit_, "assertion failed: amount as u64 <= self.limit");
    const std::uint64_t old = limit_;
    limit_ -= n;
    return cut(this->in().consume(n), old);
  }

  std::string_view kind_name() const override { return "Limitor"; }

  // How many more bytes may be read through this layer.
  std::uint64_t limit() const { return limit_; }

 private:
  std::size_t clamp(std::size_t n) const { return static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_)); }
  static Bytes cut(Bytes d, std::uint64_t limit) {
    return d.first(static_cast<std::size_t>(std::min<std::uint64_t>(d.size(), limit)));
  }

  std::uint64_t limit_;
};

}  // namespace pypelvane::br
