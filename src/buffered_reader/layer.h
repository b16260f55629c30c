// The common part of readers that sit on top of another reader.
#pragma once

#include "buffered_reader/buffered_reader.h"

namespace pypelvane::br {

template <class C = EmptyCookie>
class Layer : public BufferedReader<C> {
 public:
  BufferedReader<C>* inner_mut() override { return inner_.get(); }
  const BufferedReader<C>* inner_ref() const override { return inner_.get(); }
  std::unique_ptr<BufferedReader<C>> unwrap_inner() override { return std::move(inner_); }

 protected:
  Layer(std::unique_ptr<BufferedReader<C>> inner, C cookie)
      : BufferedReader<C>(std::move(cookie)), inner_(std::move(inner)) {
    PV_CHECK(inner_ != nullptr, "a reader layer needs an inner reader");
  }

  // The inner reader; using a layer after unwrap_inner is a programming error.
  BufferedReader<C>& in() {
    if (!inner_) [[unlikely]] {
      this->unwrapped();
    }
    return *inner_;
  }
  const BufferedReader<C>& in() const {
    if (!inner_) [[unlikely]] {
      this->unwrapped();
    }
    return *inner_;
  }

  static constexpr std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  }

 private:
  std::unique_ptr<BufferedReader<C>> inner_;
};

}  // namespace pypelvane::br
