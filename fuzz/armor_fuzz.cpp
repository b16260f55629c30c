// Fuzz target: arbitrary text through the armor reader in every mode, with and without the
// cleartext signature framework (and its synthesis into packets), read in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "buffered_reader/readers.h"
#include "openpgp/armor/reader.h"
#include "openpgp/parse/cleartext.h"

namespace {

void drain(pypelvane::armor::ReaderMode mode, bool csf, std::span<const std::uint8_t> input) {
  using namespace pypelvane;
  armor::Reader<> r(std::make_unique<br::Memory<>>(input), mode, csf);
  (void)r.headers();  // a failure is sticky: the first read meets it again
  std::vector<std::uint8_t> block;
  std::size_t step = 1;
  for (;;) {
    auto d = r.data(step);
    if (!d) {
      return;
    }
    if (d->empty()) {
      break;
    }
    const std::size_t n = std::min(d->size(), step);
    block.insert(block.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
    r.consume(n);
    step = step * 3 % 4096 + 1;
  }
  if (r.is_cleartext()) {
    // What the parser makes of a cleartext-signed message; failing is as fine as succeeding.
    std::vector<std::uint8_t> packets;
    (void)parse::synthesize_cleartext(block, r.cleartext(), r.cleartext_hashes(), packets);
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
