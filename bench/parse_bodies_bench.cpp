// Frames and parses every packet of a file (headers through the buffered reader, bodies into the
// packet model) and prints the best time of several runs as JSON:
//   {"seconds": ..., "packets": ..., "bytes": ..., "unknown": ...}
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "buffered_reader/readers.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/framing.h"

namespace {

struct Count {
  std::size_t packets = 0;
  std::size_t unknown = 0;
};

// Walks the input once, packet by packet. A failed read or header parse returns its error at once
// and drops the counts so far.
pypelvane::Result<Count> parse_all(std::span<const std::uint8_t> input) {
  using namespace pypelvane;
  br::Memory<> r(input);
  Count c;
  for (;;) {
    // The end of input is accepted only here, between packets, so an empty file gives zero counts.
    PV_TRY_ASSIGN(const bool eof, r.at_eof());
    if (eof) {
      return c;
    }
    PV_TRY_ASSIGN(const packet::Header h, parse::parse_header(r));
    PV_TRY_ASSIGN(const auto body, r.data_consume_strict(h.length.value()));
    // The view is cut to the header's length, so the body parser sees no octets of the next
    // packet. An unknown packet is counted below and the loop goes on.
    const packet::Packet p = packet::parse_body(h.ctb.tag, body.first(h.length.value()));
    ++c.packets;
    c.unknown += p.is_unknown() ? 1 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Larger than a real run, so the first time replaces it.
  double best = 1e30;
  Count count;
  // The file is already in memory, so reading it is not timed. Runs of 0.012, 0.010 and 0.011 s
  // report 0.010.
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = parse_all(input);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "parse failed: %s\n", r.error().report().c_str());
      return 1;
    }
    // Overwritten, not summed: the counts describe one pass.
    count = *r;
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("{\"seconds\": %.6f, \"packets\": %zu, \"bytes\": %zu, \"unknown\": %zu}\n", best, count.packets,
              input.size(), count.unknown);
  return 0;
}
