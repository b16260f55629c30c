// A reader that is always at end of input.
#pragma once

#include "buffered_reader/buffered_reader.h"

namespace pypelvane::br {

// Stands for exhausted input: data and buffer give an empty view and no error, whatever length is
// asked for, while consume accepts only zero and treats a larger amount as a broken invariant.
template <class C = EmptyCookie>
class Eof final : public BufferedReader<C> {
 public:
  explicit Eof(C cookie = C{}) : BufferedReader<C>(std::move(cookie)) {}

  Result<Bytes> data(std::size_t) override { return Bytes{}; }
  Bytes buffer() const override { return Bytes{}; }
  Bytes consume(std::size_t n) override {
    if (n != 0) [[unlikely]] {
      invariant_failed("Attempt to consume " + fmt::dec(static_cast<std::uint64_t>(n)) +
                       " bytes from a reader at end of input");
    }
    return Bytes{};
  }
  std::string_view kind_name() const override { return "EOF"; }
};

}  // namespace pypelvane::br
