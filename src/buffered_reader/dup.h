// A layer that reads ahead in its inner reader without consuming from it, so that a reading
// attempt can be rewound (or abandoned by unwrapping, leaving the inner reader untouched).
#pragma once

#include "buffered_reader/layer.h"

namespace pypelvane::br {

template <class C = EmptyCookie>
class Dup final : public Layer<C> {
 public:
  explicit Dup(std::unique_ptr<BufferedReader<C>> inner, C cookie = C{})
      : Layer<C>(std::move(inner), std::move(cookie)) {}

  Result<Bytes> data(std::size_t n) override {
    PV_TRY_ASSIGN(Bytes d, this->in().data(this->sat_add(cursor_, n)));
    return tail(d);
  }

  Result<Bytes> data_strict(std::size_t n) override {
    PV_TRY_ASSIGN(Bytes d, this->in().data_strict(this->sat_add(cursor_, n)));
    return tail(d);
  }

  Bytes buffer() const override { return tail(this->in().buffer()); }

  Bytes consume(std::size_t n) override {
    const Bytes d = tail(this->in().buffer());
    if (n > d.size()) [[unlikely]] {
      invariant_failed("Dup: attempt to consume " + fmt::dec(static_cast<std::uint64_t>(n)) + " bytes, but only " +
                       fmt::dec(static_cast<std::uint64_t>(d.size())) + " are buffered");
    }
    cursor_ += n;
    return d;
  }

  std::string_view kind_name() const override { return "Dup"; }

  // Bytes read through this layer (and not consumed from the inner reader).
  std::size_t total_out() const { return cursor_; }
  // Starts reading from where the inner reader stands again.
  void rewind() { cursor_ = 0; }

 private:
  Bytes tail(Bytes d) const { return d.size() > cursor_ ? d.subspan(cursor_) : Bytes{}; }

  std::size_t cursor_ = 0;
};

}  // namespace pypelvane::br
