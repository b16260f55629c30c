// Loads a file as a packet pile, with the default decompression limits or the ones given, and
// prints the time, this process's peak resident memory and the outcome as JSON:
//   {"seconds": ..., "peak_kib": ..., "base_kib": ..., "literal_octets": ..., "error": "..." | null}
// bench/bombs.py runs it once per case, in a process of its own.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "openpgp/parse/parser.h"

namespace {

using bench::json_string;
using bench::status_kib;

}  // namespace

int main(int argc, char** argv) {
  using namespace pypelvane;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s FILE [MAX_DECOMPRESSED_SIZE MAX_DECOMPRESSION_RATIO]\n", argv[0]);
    return 2;
  }
  parse::PacketParserSettings settings = parse::PacketPile::parser_settings();
  if (argc == 4) {
    settings.max_decompressed_size = std::stoull(argv[2]);
    settings.max_decompression_ratio = static_cast<std::uint32_t>(std::stoul(argv[3]));
  }
  const long base = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto pile = parse::PacketPile::from_parser(parse::PacketParser::from_file(argv[1], settings));
  const auto t1 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");
  std::size_t literal_octets = 0;
  if (pile) {
    for (const packet::Packet* p : pile->descendants()) {
      if (const auto* l = p->get<packet::Literal>()) {
        literal_octets += l->body.bytes().size();
      }
    }
  }
  std::printf("{\"seconds\": %.6f, \"peak_kib\": %ld, \"base_kib\": %ld, \"literal_octets\": %zu, \"error\": %s}\n",
              std::chrono::duration<double>(t1 - t0).count(), peak, base, literal_octets,
              pile ? "null" : json_string(pile.error().display()).c_str());
  return 0;
}
