// A layer that withholds the last `reserve` bytes of its inner reader (a trailer that must be
// kept apart from the data it protects).
#pragma once

#include "buffered_reader/layer.h"

namespace pypelvane::br {

template <class C = EmptyCookie>
class Reserve final : public Layer<C> {
 public:
  Reserve(std::unique_ptr<BufferedReader<C>> inner, std::size_t reserve, C cookie = C{})
      : Layer<C>(std::move(inner), std::move(cookie)), reserve_(reserve) {}

  Result<Bytes> data(std::size_t n) override {
    PV_TRY_ASSIGN(Bytes d, this->in().data(this->sat_add(n, reserve_)));
    return withhold(d);
  }

  Result<Bytes> data_strict(std::size_t n) override {
    PV_TRY_ASSIGN(Bytes d, this->in().data_strict(this->sat_add(n, reserve_)));
    return withhold(d);
  }

  Bytes buffer() const override { return withhold(this->in().buffer()); }

  Bytes consume(std::size_t n) override {
    PV_CHECK(n <= buffer().size(), "assertion failed: amount <= self.buffer().len()");
    return withhold(this->in().consume(n));
  }

  std::string_view kind_name() const override { return "Reserve"; }

  std::size_t reserve() const { return reserve_; }

 private:
  Bytes withhold(Bytes d) const { return d.size() > reserve_ ? d.first(d.size() - reserve_) : Bytes{}; }

  std::size_t reserve_;
};

}  // namespace pypelvane::br
