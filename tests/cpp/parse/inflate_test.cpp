// Bounded decompression: compression bombs fail early with the limit's error, legitimate content
// passes (with the limits raised where it is large), and nesting up to the recursion limit works.
#include <gtest/gtest.h>
#include <zlib.h>

#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane {
namespace {

using Octets = std::vector<std::uint8_t>;

void append(Octets& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

Octets concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Octets out;
  for (auto p : parts) {
    append(out, p);
  }
  return out;
}

// A new-format header with a five-octet length (RFC 9580 §4.2.1).
Octets header(types::Tag tag, std::uint32_t len) {
  return {static_cast<std::uint8_t>(0xC0 | tag.octet()), 0xFF, static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

Octets packet(types::Tag tag, std::span<const std::uint8_t> body) {
  return concat({header(tag, static_cast<std::uint32_t>(body.size())), body});
}

// Raw DEFLATE, built segment by segment. A full flush ends each segment and resets the
// compressor, so a segment compresses the same way wherever it stands: a stream holding a
// billion zero octets is one compressed megabyte of zeros, repeated.
class Deflater {
 public:
  explicit Deflater(int level = 9) {
    EXPECT_EQ(deflateInit2(&zs_, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  }
  ~Deflater() { deflateEnd(&zs_); }

  Octets segment(std::span<const std::uint8_t> in, int flush = Z_FULL_FLUSH) {
    Octets out;
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    std::uint8_t buf[65536];
    do {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      EXPECT_NE(deflate(&zs_, flush), Z_STREAM_ERROR);
      out.insert(out.end(), buf, buf + (sizeof buf - zs_.avail_out));
    } while (zs_.avail_out == 0);
    return out;
  }

 private:
  z_stream zs_{};
};

// Raw DEFLATE of `prefix` followed by `zeros` zero octets.
Octets deflate_zeros(std::span<const std::uint8_t> prefix, std::uint64_t zeros) {
  constexpr std::size_t kBlock = 1 << 20;
  static const Octets block_of_zeros(kBlock);
  Deflater d;
  Octets out = d.segment(prefix);
  const Octets block = d.segment(block_of_zeros);
  for (std::uint64_t i = 1; i < zeros / kBlock; ++i) {
    append(out, block);
  }
  if (zeros >= kBlock) {
    append(out, block);
  }
  append(out, d.segment(std::span(block_of_zeros).first(zeros % kBlock)));
  append(out, d.segment({}, Z_FINISH));
  return out;
}

// A compressed data packet (ZIP) holding a binary literal packet of `zeros` zero octets.
Octets zip_of_zero_literal(std::uint32_t zeros) {
  const Octets literal_head = concat({header(types::Tag::Literal, zeros + 6), Octets{'b', 0, 0, 0, 0, 0}});
  return packet(types::Tag::CompressedData, concat({Octets{1}, deflate_zeros(literal_head, zeros)}));
}

// A compressed data packet whose content is `inner`, compressed in one go.
Octets zip_of(std::span<const std::uint8_t> inner, int level = 9) {
  Deflater d(level);
  return packet(types::Tag::CompressedData, concat({Octets{1}, d.segment(inner, Z_FINISH)}));
}

// The first bomb: 1,000,000,000 zero octets in a compressed packet of about 950 KB.
Octets flat_bomb() { return zip_of_zero_literal(1'000'000'000); }
// The second: compressed data in compressed data, a few hundred octets for 200 MB.
Octets nested_bomb() { return zip_of(zip_of_zero_literal(200'000'000)); }

// Parses everything, reading each literal's content through the parser as a streaming reader
// does; returns the final error, if any, and how much was decompressed by then.
std::pair<Status, std::uint64_t> stream(std::span<const std::uint8_t> input, parse::PacketParserSettings settings = {},
                                        bool bound_size = false) {
  auto pp = parse::PacketParser::from_bytes(input, settings);
  if (!pp) {
    return {std::unexpected(pp.error()), 0};
  }
  if (bound_size) {
    pp->bound_decompressed_size();
  }
  auto run = [&]() -> Status {
    while (!pp->at_eof()) {
      if (pp->packet().get<packet::Literal>() != nullptr) {
        PV_TRY(pp->reader().skip_rest());
        pp->mark_content_read();
      }
      PV_TRY(pp->recurse());
    }
    return ok();
  };
  Status st = run();
  return {std::move(st), pp->decompression().decompressed()};
}

TEST(Decompression, BombsFailEarlyWithTheRatioLimit) {
  const struct {
    const char* name;
    Octets input;
    std::size_t max_input;
  } bombs[] = {
      {"1 GB of zeros in one compressed packet", flat_bomb(), 1'000'000},
      {"200 MB in compressed data in compressed data", nested_bomb(), 1'000},
  };
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    EXPECT_LT(bomb.input.size(), bomb.max_input);

    auto pile = parse::PacketPile::from_bytes(bomb.input);
    ASSERT_FALSE(pile);
    EXPECT_TRUE(pile.error().is(ErrorKind::MalformedMessage));
    EXPECT_EQ(pile.error().display(),
              "Malformed Message: Decompressed data exceeds limit of 100 times its compressed size "
              "(max_decompression_ratio)");

    // A streaming reader stops as early; it had decompressed little more than the 1 MiB that
    // any input may expand to before the ratio is checked.
    auto [st, decompressed] = stream(bomb.input);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::MalformedMessage)) << st.error().report();
    EXPECT_LT(decompressed, 2u << 20);
  }
}

TEST(Decompression, LimitsAreSettings) {
  // 8 MiB of zeros compress a thousandfold: more than the default ratio allows.
  constexpr std::uint32_t kSize = 8 << 20;
  const Octets input = zip_of_zero_literal(kSize);
  const std::string ratio_error = "max_decompression_ratio";
  const std::string size_error = "Decompressed data exceeds limit of 4194304 bytes (max_decompressed_size)";

  parse::PacketParserSettings raised;
  raised.max_decompression_ratio = 2000;
  parse::PacketParserSettings small = raised;
  small.max_decompressed_size = 4 << 20;
  const struct {
    const char* name;
    parse::PacketParserSettings settings;
    bool bound_size;
    std::string streaming_error;  // empty: parses
  } cases[] = {
      {"defaults", {}, false, ratio_error},
      {"ratio raised", raised, false, ""},
      {"size bound, streaming", small, false, ""},
      {"size bound, content kept", small, true, size_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, decompressed] = stream(input, c.settings, c.bound_size);
    if (c.streaming_error.empty()) {
      EXPECT_TRUE(st) << st.error().report();
      EXPECT_EQ(decompressed, kSize + 12u);  // the literal's header and fields, then its content
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().display().find(c.streaming_error), std::string::npos) << st.error().display();
    }
  }

  // The packet pile keeps the content, so the size bound always applies to it.
  auto parse_pile = [&](parse::PacketParserSettings s) {
    s.buffer_unread_content = true;
    return parse::PacketPile::from_parser(parse::PacketParser::from_bytes(input, s));
  };
  auto pile = parse_pile(raised);
  ASSERT_TRUE(pile) << pile.error().report();
  const std::size_t path[] = {0, 0};
  ASSERT_NE(pile->path_ref(path), nullptr);
  EXPECT_EQ(pile->path_ref(path)->get<packet::Literal>()->body.bytes(), Octets(kSize));

  auto bounded = parse_pile(small);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().display(), "Malformed Message: " + size_error);
}

// Incompressible octets, so that every layer of nested compression passes them on at their size.
Octets noise(std::size_t n) {
  Octets out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& o : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    o = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

TEST(Decompression, NestingUpToTheRecursionLimit) {
  // More than the 1 MiB after which the ratio counts, nested in as many compressed packets as the
  // parser enters (16) and in one more. The ratio is measured for the input as a whole, so 16
  // layers that each pass their content on at its size stay far below even a ratio of 2.
  const Octets content = noise((1 << 20) + 4096);
  Octets message = packet(types::Tag::Literal, concat({Octets{'b', 0, 0, 0, 0, 0}, content}));
  parse::PacketParserSettings tight;
  tight.max_decompression_ratio = 2;
  tight.buffer_unread_content = true;
  for (int layers = 1; layers <= 17; ++layers) {
    message = zip_of(message, 1);
    if (layers < 16) {
      continue;
    }
    SCOPED_TRACE(layers);
    auto pile = parse::PacketPile::from_parser(parse::PacketParser::from_bytes(message, tight));
    ASSERT_TRUE(pile) << pile.error().report();
    const auto flat = pile->flatten();
    ASSERT_EQ(flat.size(), 17u);
    if (layers == 16) {
      ASSERT_NE(flat.back().get<packet::Literal>(), nullptr);
      EXPECT_EQ(flat.back().get<packet::Literal>()->body.bytes(), content);
    } else {
      // The 17th compressed packet is at depth 16: not entered, its content stays compressed.
      ASSERT_NE(flat.back().get<packet::CompressedData>(), nullptr);
      EXPECT_EQ(flat.back().get<packet::CompressedData>()->body.state(), packet::ContainerBody::State::Unprocessed);
    }
  }
}

}  // namespace
}  // namespace pypelvane
