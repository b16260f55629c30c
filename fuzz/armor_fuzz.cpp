// Fuzz target: arbitrary text through the armor reader in every mode, with and without the
// cleartext signature framework, read in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <span>

#include "buffered_reader/readers.h"
#include "openpgp/armor/reader.h"

namespace {

void drain(pypelvane::armor::ReaderMode mode, bool csf, std::span<const std::uint8_t> input) {
  using namespace pypelvane;
  armor::Reader<> r(std::make_unique<br::Memory<>>(input), mode, csf);
  (void)r.headers();
  std::size_t step = 1;
  for (;;) {
    auto d = r.data(step);
    if (!d || d->empty()) {
      return;
    }
    r.consume(std::min(d->size(), step));
    step = step * 3 % 4096 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pypelvane::armor::Kind;
  using pypelvane::armor::ReaderMode;
  const std::span<const std::uint8_t> input(data, size);
  drain(ReaderMode::very_tolerant(), true, input);
  drain(ReaderMode::very_tolerant(), false, input);
  drain(ReaderMode::tolerant(Kind::PublicKey), false, input);
  drain(ReaderMode::tolerant(), true, input);
  return 0;
}
