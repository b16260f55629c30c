// Fuzz target: arbitrary bytes through the packet parser into a packet pile, every packet written
// back, and a streaming parse that enters containers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pypelvane;
  const std::span<const std::uint8_t> input(data, size);
  if (auto pile = parse::PacketPile::from_bytes(input)) {
    for (const auto& p : pile->flatten()) {
      std::vector<std::uint8_t> out;
      (void)serialize::serialize(p, out);  // either outcome is fine; the target looks for crashes
    }
  }
  if (auto pp = parse::PacketParser::from_bytes(input)) {
    while (!pp->at_eof()) {
      if (!pp->recurse()) {
        break;
      }
    }
  }
  return 0;
}
