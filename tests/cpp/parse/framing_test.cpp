/*
 * Exercises packet framing in the order a parser meets it: decode a header, check that its tag and
 * length may go together, probe whether the octets behind it look like that packet, then decode a
 * body sent in partial chunks. The header tests are tables of input and expected result, with
 * boundary values in neighbouring rows. The chunk tests build their input with encode_partial,
 * which keeps the plain body beside the encoded stream, so that whatever the filter returns can be
 * compared with the body. The first chunk's length is not in that stream and has to be given to
 * the filter separately. Random data comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "buffered_reader/readers.h"
#include "openpgp/parse/framing.h"
#include "openpgp/parse/partial_body.h"
#include "openpgp/types/openpgp_error.h"
#include "reader_test_util.h"

namespace pypelvane {
namespace {

using br::Bytes;
using test::ChunkedSource;
using test::random_bytes;
using test::ScriptedSource;
using test::to_vec;
using Octets = std::vector<std::uint8_t>;

// Falls back to the general text when the error carries no OpenPGP detail, so an error of the
// wrong kind shows up as a readable mismatch instead of a null dereference.
std::string detail_of(const Error& e) {
  const types::OpenPgpError* o = e.openpgp();
  return o ? o->detail() : e.display();
}

// --- reading headers ----------------------------------------------------------------------------

TEST(Framing, ParseHeader) {
  struct Case {
    Octets input;
    packet::Header expected;
    // Counts the CTB octet as well as the length octets. For an indeterminate length it is 1,
    // because no length octet follows the CTB: in {0xA3, 0x01} the 0x01 already belongs to the
    // body.
    std::size_t consumed;
  };
  const auto old_ctb = [](types::Tag t, packet::OldLengthType l) { return packet::CTB{t, false, l}; };
  const auto new_ctb = [](types::Tag t) { return packet::CTB::new_format_for(t); };
  // Two-octet new lengths decode as ((a - 192) << 8) + b + 192, so 0xDF 0xFF gives (31 << 8) + 255
  // + 192 = 8383. A partial length is 1 shifted by the low five bits, so 0xE9 gives 1 << 9 = 512.
  // In the old format 0x99 is 0b10011001: tag bits 0110 are 6, a public key, and length type 01
  // means two octets. The 8192 row uses five length octets where two would do, and must still be
  // accepted.
  const Case cases[] = {
      // New format.
      {{0xC2, 0x05}, {new_ctb(types::Tag::Signature), packet::BodyLength::full(5)}, 2},
      {{0xCB, 0xBF}, {new_ctb(types::Tag::Literal), packet::BodyLength::full(191)}, 2},
      {{0xCB, 0xC0, 0x00}, {new_ctb(types::Tag::Literal), packet::BodyLength::full(192)}, 3},
      {{0xCB, 0xDF, 0xFF}, {new_ctb(types::Tag::Literal), packet::BodyLength::full(8383)}, 3},
      {{0xCB, 0xFF, 0x00, 0x00, 0x20, 0x00}, {new_ctb(types::Tag::Literal), packet::BodyLength::full(8192)}, 6},
      {{0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {new_ctb(types::Tag::Literal), packet::BodyLength::full(0xFFFFFFFF)}, 6},
      {{0xCB, 0xE9}, {new_ctb(types::Tag::Literal), packet::BodyLength::partial(512)}, 2},
      {{0xCB, 0xE0}, {new_ctb(types::Tag::Literal), packet::BodyLength::partial(1)}, 2},
      {{0xCB, 0xFE}, {new_ctb(types::Tag::Literal), packet::BodyLength::partial(1u << 30)}, 2},
      {{0xC0, 0x00}, {new_ctb(types::Tag::Reserved), packet::BodyLength::full(0)}, 2},
      {{0xFF, 0x01}, {new_ctb(types::Tag::from_octet(63)), packet::BodyLength::full(1)}, 2},
      // Old format: tag in bits 5..2, length type in bits 1..0.
      {{0x88, 0x05}, {old_ctb(types::Tag::Signature, packet::OldLengthType::OneOctet), packet::BodyLength::full(5)}, 2},
      {{0x99, 0x01, 0x00}, {old_ctb(types::Tag::PublicKey, packet::OldLengthType::TwoOctets), packet::BodyLength::full(256)}, 3},
      {{0xAE, 0x00, 0x01, 0x00, 0x01},
       {old_ctb(types::Tag::Literal, packet::OldLengthType::FourOctets), packet::BodyLength::full(65537)},
       5},
      {{0xA3, 0x01}, {old_ctb(types::Tag::CompressedData, packet::OldLengthType::Indeterminate), packet::BodyLength::indeterminate()}, 1},
      {{0xBC, 0x07}, {old_ctb(types::Tag::from_octet(15), packet::OldLengthType::OneOctet), packet::BodyLength::full(7)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::hex(c.input));
    br::Memory<> r(c.input);
    auto h = parse::parse_header(r);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(*h, c.expected) << h->length.debug();
    EXPECT_EQ(r.position(), c.consumed);
    // The header parser over a span, which the headerless-armor probe uses, agrees.
    packet::ByteReader span_reader(c.input);
    auto s = packet::parse_header(span_reader);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, c.expected);
    // The span reader is asked for what remains, so the consumed count is the difference from the
    // input size. Both parsers have to stop at the same octet, not just return equal headers.
    EXPECT_EQ(c.input.size() - span_reader.remaining(), c.consumed);
  }
  // The catch-all tags keep their numbers.
  const Octets private63 = {0xFF, 0x00};
  br::Memory<> r(private63);
  const types::Tag t = parse::parse_header(r)->ctb.tag;
  EXPECT_TRUE(t.is_private());
  EXPECT_EQ(t.octet(), 63);
  // 0xBC is 0b10111100: an old-format CTB whose tag bits 1111 give 15. The old format has four tag
  // bits, so a private tag such as 63 can only be written in the new format.
  const Octets unknown15 = {0xBC, 0x00};
  br::Memory<> r2(unknown15);
  EXPECT_TRUE(parse::parse_header(r2)->ctb.tag.is_unknown());
}

TEST(Framing, ParseHeaderFailures) {
  struct Case {
    Octets input;
    const char* malformed;  // nullptr: an unexpected end of file
  };
  // The first three rows fail on the CTB itself, whose top bit has to be set; the octet 0x2D is an
  // ASCII dash and gets an extra hint about armor. The other rows end early at different points:
  // before the CTB, before the first length octet, or inside a longer length, such as 0x8A, which
  // announces four length octets and is followed by three.
  const Case cases[] = {
      {{0x2D, 0x2D}, "Malformed CTB: MSB of ptag (0b00101101) not set (ptag is a dash, perhaps this is an ASCII-armor "
                     "encoded message)."},
      {{0x3F, 0x00}, "Malformed CTB: MSB of ptag (0b00111111) not set."},
      {{0x00}, "Malformed CTB: MSB of ptag (0b00000000) not set."},
      {{}, nullptr},
      {{0xCB}, nullptr},
      {{0xCB, 0xC0}, nullptr},
      {{0xCB, 0xFF, 0x00, 0x00, 0x20}, nullptr},
      {{0x88}, nullptr},
      {{0x89, 0x01}, nullptr},
      {{0x8A, 0x00, 0x00, 0x01}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::hex(c.input));
    br::Memory<> r(c.input);
    auto h = parse::parse_header(r);
    ASSERT_FALSE(h);
    if (c.malformed) {
      EXPECT_TRUE(h.error().is(ErrorKind::MalformedPacket));
      EXPECT_EQ(detail_of(h.error()), c.malformed);
      EXPECT_EQ(r.position(), 1u);  // the CTB octet is consumed
    } else {
      EXPECT_TRUE(h.error().is_io(IoErrorKind::UnexpectedEof)) << h.error().display();
    }
    packet::ByteReader span_reader(c.input);
    auto s = packet::parse_header(span_reader);
    ASSERT_FALSE(s);
    // Comparing the display texts ties the two parsers together for short input too, so a changed
    // message in one of them has to be changed in the other.
    EXPECT_EQ(s.error().display(), h.error().display());
    EXPECT_FALSE(packet::starts_with_valid_header(c.input));
  }
}

TEST(Framing, NewLengthsRoundTrip) {
  // Holds values on both sides of each change of form: 191 is the last one-octet length, 192 the
  // first with two octets, 8383 the last of those, and 8384 (0x20C0) the first that needs the 0xFF
  // marker and four octets. The writer is thus expected to choose the shortest form.
  const struct {
    packet::BodyLength len;
    Octets encoding;
  } cases[] = {
      {packet::BodyLength::full(0), {0x00}},
      {packet::BodyLength::full(191), {0xBF}},
      {packet::BodyLength::full(192), {0xC0, 0x00}},
      {packet::BodyLength::full(8383), {0xDF, 0xFF}},
      {packet::BodyLength::full(8384), {0xFF, 0x00, 0x00, 0x20, 0xC0}},
      {packet::BodyLength::full(0xFFFFFFFF), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {packet::BodyLength::partial(1), {0xE0}},
      {packet::BodyLength::partial(512), {0xE9}},
      {packet::BodyLength::partial(1u << 30), {0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len.debug());
    Octets out;
    ASSERT_TRUE(packet::write_new_length(c.len, out));
    EXPECT_EQ(out, c.encoding);
    br::Memory<> r(out);
    EXPECT_EQ(parse::read_new_length(r), c.len);
    // Being at the end shows that the reader took the whole encoding; a length decoded correctly
    // from too few octets would leave some behind.
    EXPECT_EQ(r.at_eof(), true);
  }
}

// --- header validity ------------------------------------------------------------------------------

TEST(Framing, CheckHeader) {
  struct Case {
    std::uint8_t tag;
    packet::BodyLength len;
    // Relaxes two rules in this table. Unknown and private tags pass instead of being unsupported,
    // though not tag 0, and a one-pass signature may have sizes such as 15 that fit no known
    // version, as long as they stay below 1024. Partial lengths remain forbidden for a private
    // tag.
    bool future_compatible;
    const char* error;  // nullptr: valid; "" : UnsupportedPacketType
  };
  using L = packet::BodyLength;
  // Most limits come as a pair of rows, the last size refused and the first accepted or the
  // reverse: a signature needs at least 10 octets and at most 196617. The data packets 8, 9, 11
  // and 18 may be chunked, but a first chunk below 512 octets is refused. Messages are compared in
  // full, so rewording one in the checker means changing its row here.
  const Case cases[] = {
      {0, L::full(10), false, ""},
      {0, L::full(10), true, ""},
      {15, L::full(10), false, ""},
      {15, L::full(10), true, nullptr},
      {60, L::full(100000), false, ""},
      {60, L::full(100000), true, nullptr},
      {60, L::partial(512), true, "Partial Body Chunking not allowed for Private/Experimental Packet 60 packets"},
      {1, L::full(4), false, "Invalid size (4 bytes) for a Public-Key Encrypted Session Key Packet packet"},
      {1, L::full(5), false, nullptr},
      {1, L::full(10239), false, nullptr},
      {1, L::full(10240), false, "Invalid size (10240 bytes) for a Public-Key Encrypted Session Key Packet packet"},
      {2, L::full(9), false, "Invalid size (9 bytes) for a Signature Packet packet"},
      {2, L::full(10), false, nullptr},
      {2, L::full(196617), false, nullptr},
      {2, L::full(196618), false, "Invalid size (196618 bytes) for a Signature Packet packet"},
      {2, L::partial(512), false, "Partial Body Chunking not allowed for Signature Packet packets"},
      {2, L::indeterminate(), false, "Indeterminite length encoding not allowed for Signature Packet packets"},
      {3, L::full(2), false, "Invalid size (2 bytes) for a Symmetric-Key Encrypted Session Key Packet packet"},
      {3, L::full(3), false, nullptr},
      {3, L::full(10240), false, "Invalid size (10240 bytes) for a Symmetric-Key Encrypted Session Key Packet packet"},
      {4, L::full(13), false, nullptr},
      {4, L::full(15), false, "Invalid size (15 bytes) for a One-Pass Signature Packet packet"},
      {4, L::full(15), true, nullptr},
      {4, L::full(37), false, "Invalid size (37 bytes) for a One-Pass Signature Packet packet"},
      {4, L::full(38), false, nullptr},
      {4, L::full(293), false, nullptr},
      {4, L::full(294), false, "Invalid size (294 bytes) for a One-Pass Signature Packet packet"},
      {4, L::full(1023), true, nullptr},
      {4, L::full(1024), true, "Invalid size (1024 bytes) for a One-Pass Signature Packet packet"},
      {5, L::full(6), false, "Invalid size (6 bytes) for a Secret-Key Packet packet"},
      {5, L::full(7), false, nullptr},
      {6, L::full(1048575), false, nullptr},
      {14, L::full(1048576), false, "Invalid size (1048576 bytes) for a Public-Subkey Packet packet"},
      {7, L::indeterminate(), false, "Indeterminite length encoding not allowed for Secret-Subkey Packet packets"},
      {10, L::full(3), false, nullptr},
      {10, L::full(4), false, "Invalid size (4 bytes) for a Marker Packet packet"},
      {13, L::full(32767), false, nullptr},
      {13, L::full(32768), false, "Invalid size (32768 bytes) for a User ID Packet packet"},
      {17, L::full(1), false, "Invalid size (1 bytes) for a User Attribute Packet packet"},
      {17, L::full(2), false, nullptr},
      {19, L::full(20), false, nullptr},
      {19, L::full(21), false, "Invalid size (21 bytes) for a Modification Detection Code Packet packet"},
      {12, L::full(0), false, nullptr},
      {21, L::full(100000), false, nullptr},
      {21, L::partial(4096), false, "Partial Body Chunking not allowed for Padding Packet packets"},
      // Data packets.
      {11, L::partial(256), false, "Partial body length must be at least 512 (got: 256)"},
      {11, L::partial(512), false, nullptr},
      {11, L::indeterminate(), false, nullptr},
      {11, L::full(5), false, "Literal Data Packet packet's length must be at least 6 bytes (got: (5)"},
      {11, L::full(6), false, nullptr},
      {9, L::full(15),
       false, "Symmetrically Encrypted Data Packet packet's length must be at least 16 bytes in length (got: 15)"},
      {9, L::full(16), false, nullptr},
      {18, L::full(36), false,
       "Sym. Encrypted and Integrity Protected Data Packet packet's length minus 1 must be at least 37 bytes in "
       "length (got: 36)"},
      {18, L::full(37), false, nullptr},
      {18, L::partial(1u << 30), false, nullptr},
      {8, L::full(0), false, "Compressed Data Packet packet's length must be at least 1 byte (got (0)"},
      {8, L::full(1), false, nullptr},
      {8, L::partial(1), false, "Partial body length must be at least 512 (got: 1)"},
      {20, L::full(0), false, nullptr},
  };
  for (const Case& c : cases) {
    const types::Tag tag = types::Tag::from_octet(c.tag);
    SCOPED_TRACE(tag.debug() + " " + c.len.debug() + (c.future_compatible ? " future-compatible" : ""));
    // The CTB is built in the new format even for indeterminate lengths, which that format cannot
    // express on the wire. This works because the check takes a ready-made header and no octets
    // are parsed.
    const Status s = packet::check_header(packet::Header{packet::CTB::new_format_for(tag), c.len}, c.future_compatible);
    // The null test has to come first, since the next branch reads the first character of the
    // string.
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().display();
    } else if (*c.error == '\0') {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(ErrorKind::UnsupportedPacketType));
      // The unsupported error carries the tag itself as its value, so a caller can tell which
      // packet type was refused.
      EXPECT_EQ(s.error().openpgp()->value(), types::OpenPgpError::Value(tag));
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(ErrorKind::MalformedPacket));
      EXPECT_EQ(detail_of(s.error()), c.error);
    }
  }
}

// --- plausibility ---------------------------------------------------------------------------------

TEST(Framing, Plausibility) {
  struct Case {
    std::uint8_t tag;
    packet::BodyLength len;
    // The octets that follow the header. Rows refused for their tag or length form leave this
    // empty, which shows that those checks give their verdict before any body octet is needed.
    Octets ahead;
    const char* error;  // nullptr: plausible
  };
  using L = packet::BodyLength;
  // Fills a four-octet signature prefix up to 11 octets, the amount the signature probe needs.
  // With six zeros there are only 10 and the result is "Short read", whereas a declared length of
  // 10 gives "Packet too short".
  const Octets z7(7, 0);
  // Takes the first vector by value, so the append changes a copy and not the caller's data.
  const auto cat = [](Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A version 6 key: created at `t`, algorithm Ed25519, key material of `km` octets.
  const auto v6 = [](std::uint32_t t, std::uint32_t km) {
    // Writes the two numbers in big-endian order: v6(1722376800, 32) becomes 6, 0x66, 0xA9, 0x62,
    // 0x60, 27, 0, 0, 0, 32. These ten octets are enough for the version 6 probe, while the
    // hand-written row with eight is a short read.
    return Octets{6, std::uint8_t(t >> 24), std::uint8_t(t >> 16), std::uint8_t(t >> 8), std::uint8_t(t), 27,
                  std::uint8_t(km >> 24), std::uint8_t(km >> 16), std::uint8_t(km >> 8), std::uint8_t(km)};
  };
  // The version 6 key rows pin two limits. A creation time of 1722376800 passes and one second
  // earlier fails; key material of 49 octets passes in a body of 50, but 50 does not, since the
  // claimed size has to be smaller than the body. A version 4 key is judged on six octets, version
  // and algorithm included.
  const Case cases[] = {
      {0, L::full(20), {}, "Looks like garbage"},
      {15, L::full(20), {}, "Looks like garbage"},
      {61, L::full(20), {}, "Looks like garbage"},
      {13, L::full(20), {'a'}, "Can't make an educated case"},
      {11, L::full(20), {'b'}, "Can't make an educated case"},
      // Signatures: version 4, a known type, a known or private algorithm and hash.
      {2, L::full(20), cat({4, 0x00, 1, 8}, z7), nullptr},
      {2, L::full(20), cat({4, 0x13, 100, 110}, z7), nullptr},
      {2, L::full(11), cat({4, 0x18, 22, 10}, z7), nullptr},
      {2, L::full(20), cat({4, 0x03, 1, 8}, z7), "Invalid or unsupported data"},
      {2, L::full(20), cat({4, 0x00, 21, 8}, z7), "Invalid or unsupported data"},
      {2, L::full(20), cat({4, 0x00, 1, 4}, z7), "Invalid or unsupported data"},
      {2, L::full(20), cat({6, 0x00, 27, 8}, z7), "Invalid or unsupported data"},
      {2, L::full(20), cat({4, 0x00, 1, 8}, Octets(6, 0)), "Short read"},
      {2, L::full(10), cat({4, 0x00, 1, 8}, z7), "Packet too short"},
      {2, L::partial(512), {}, "Unexpected body length encoding: Partial(512)"},
      {2, L::indeterminate(), {}, "Unexpected body length encoding: Indeterminate"},
      // Keys.
      {6, L::full(50), {4, 0, 0, 0, 0, 16}, nullptr},
      {14, L::full(50), {4, 0, 0, 0, 0, 101}, nullptr},
      {5, L::full(50), {4, 0, 0, 0, 0, 21}, "Invalid or unsupported data"},
      {7, L::full(50), {4, 0, 0, 0, 0}, "Short read"},
      {6, L::full(5), {4, 0, 0, 0, 0}, "Packet too short (5 bytes)"},
      {6, L::partial(512), {}, "Unexpected body length encoding: Partial(512)"},
      {6, L::full(50), {5, 0, 0, 0, 0, 1}, "Unknown version 5"},
      {6, L::full(50), {3, 0, 0, 0, 0, 1}, "Unknown version 3"},
      {6, L::full(50), v6(1722376800, 32), nullptr},
      {6, L::full(50), v6(1722376799, 32), "Invalid or unsupported data"},
      {6, L::full(50), v6(1722376800, 50), "Invalid or unsupported data"},
      {6, L::full(50), v6(1722376800, 49), nullptr},
      {6, L::full(50), Octets{6, 0x70, 0, 0, 0, 27, 0, 0}, "Short read"},
      // Marker.
      {10, L::full(3), {'P', 'G', 'P'}, nullptr},
      {10, L::full(3), {'P', 'G', 'X'}, "Invalid or unsupported data"},
      {10, L::full(3), {'P', 'G'}, "Short read"},
      {10, L::full(4), {'P', 'G', 'P', 0}, "Unexpected packet length 4"},
      {10, L::indeterminate(), {}, "Unexpected body length encoding: Indeterminate"},
  };
  for (const Case& c : cases) {
    const packet::Header h{packet::CTB::new_format_for(types::Tag::from_octet(c.tag)), c.len};
    SCOPED_TRACE(h.ctb.tag.debug() + " " + c.len.debug() + " " + fmt::hex(c.ahead));
    // Through a reader, with more bytes after the ones the probe sees, which it must not consume.
    Octets input = c.ahead;
    br::Memory<> r(input);
    const Status s = parse::plausible(r, h);
    // The probe may only peek. If it consumed anything, a caller that went on to parse the body
    // after a positive answer would start in the wrong place.
    EXPECT_EQ(r.position(), 0u);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().display();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(ErrorKind::MalformedPacket));
      EXPECT_EQ(detail_of(s.error()), c.error);
    }
  }
}

// --- partial body decoding ------------------------------------------------------------------------

// The octets that follow a header announcing a partial first chunk of `chunks[0]` octets: that
// chunk, the later partial chunks (powers of two) with their length octets, and a last chunk of
// `last` octets whose length is written in `last_form` (1, 2 or 5) octets.
struct Encoded {
  Octets body;
  Octets stream;
  std::size_t first_chunk;
  std::vector<std::size_t> header_ends;  // stream offset after each chunk header
  std::vector<std::size_t> header_lens;
};

// Needs at least one exponent, or at(0) throws, and none above 30, because 224 + 31 is 255, the
// marker of the five-octet form. For exponents {9, 0}, last 192 and last_form 2 the body has 512 +
// 1 + 192 = 705 octets. The stream has 708: 512 octets, 0xE0, one octet, 0xC0 0x00, then 192
// octets. That gives header_ends {513, 516} and header_lens {1, 2}.
Encoded encode_partial(const std::vector<unsigned>& exponents, std::size_t last, int last_form, std::uint32_t seed) {
  Encoded e;
  std::size_t total = last;
  for (const unsigned x : exponents) {
    total += std::size_t{1} << x;
  }
  e.body = random_bytes(total, seed);
  e.first_chunk = std::size_t{1} << exponents.at(0);
  std::size_t at = 0;
  // Copies the next n body octets and moves the shared cursor on, so chunks follow each other in
  // the body without gaps while length octets go into the stream alone.
  const auto put_chunk = [&](std::size_t n) {
    e.stream.insert(e.stream.end(), e.body.begin() + static_cast<std::ptrdiff_t>(at),
                    e.body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  };
  put_chunk(e.first_chunk);
  for (std::size_t i = 1; i < exponents.size(); ++i) {
    e.stream.push_back(static_cast<std::uint8_t>(224 + exponents[i]));
    e.header_lens.push_back(1);
    e.header_ends.push_back(e.stream.size());
    put_chunk(std::size_t{1} << exponents[i]);
  }
  const auto n = static_cast<std::uint32_t>(last);
  if (last_form == 1) {
    // EXPECT is used here and below because the ASSERT macros return without a value and so do not
    // compile in a function that returns an Encoded.
    EXPECT_LT(last, 192u);
    e.stream.push_back(static_cast<std::uint8_t>(n));
  } else if (last_form == 2) {
    EXPECT_TRUE(last >= 192 && last < 8384);
    // Inverse of the two-octet decoding. For 5000, n - 192 is 4808, which is 18 * 256 + 200, so
    // the octets are 210 and 200.
    e.stream.push_back(static_cast<std::uint8_t>(((n - 192) >> 8) + 192));
    e.stream.push_back(static_cast<std::uint8_t>((n - 192) & 0xFF));
  } else {
    // Takes any length that fits 32 bits, short ones included: 100000 becomes 0xFF 0x00 0x01 0x86
    // 0xA0, and 7 becomes 0xFF 0x00 0x00 0x00 0x07.
    e.stream.insert(e.stream.end(), {0xFF, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                     std::uint8_t(n)});
  }
  // The form number is also the header's size in octets. The end offset has to be recorded before
  // the chunk is copied, or it would point behind the data instead of behind the header.
  e.header_lens.push_back(static_cast<std::size_t>(last_form));
  e.header_ends.push_back(e.stream.size());
  put_chunk(last);
  return e;
}

// Stands for whatever comes after the packet. A filter that read past the last chunk would lose
// some of these octets from the inner reader.
const Octets kTrailer = {'n', 'e', 'x', 't'};

// After the last chunk the filter is at end of input, and strict reads say so.
void expect_no_more(parse::BufferedReaderPartialBodyFilter<>& f) {
  EXPECT_EQ(f.at_eof(), true);
  auto d = f.data_strict(1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is_io(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(d.error().io()->message(), "unexpected EOF");
}

struct ChunkCase {
  std::vector<unsigned> exponents;
  std::size_t last;
  int last_form;
};

// Each row begins with a chunk of at least 512 octets, while later chunks may be as small as one.
// The second row adds up to 512 + 1 + 2 + 4 + 1 + 4096 + 100 = 4716 body octets.
const ChunkCase kChunkCases[] = {
    {{9}, 0, 1},                         // one partial chunk, then an empty last chunk
    {{9, 0, 1, 2, 0, 12}, 100, 1},       // many chunks, some of one octet
    {{10, 10, 10}, 5000, 2},             // two-octet last length
    {{9, 13, 3}, 191, 1},
    {{9, 0}, 192, 2},
    {{9, 5, 16}, 100000, 5},             // five-octet last length
    {{9}, 7, 5},                         // a short last chunk in the five-octet form
    {{15, 15, 15, 15}, 40000, 5},        // chunks larger than a request
};

TEST(PartialBody, DecodesChunkedBodies) {
  std::uint32_t seed = 1;
  for (const ChunkCase& c : kChunkCases) {
    const Encoded e = encode_partial(c.exponents, c.last, c.last_form, seed++);
    SCOPED_TRACE("body " + std::to_string(e.body.size()) + " last form " + std::to_string(c.last_form));
    Octets input = e.stream;
    input.insert(input.end(), kTrailer.begin(), kTrailer.end());

    // Everything at once, over memory.
    {
      // The last argument is the hash_headers switch. It is on here, so chunk headers are read
      // without calling a hook and none has to be supplied.
      parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(input),
                                          static_cast<std::uint32_t>(e.first_chunk), true);
      auto all = f.take_rest();
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, e.body);
      EXPECT_FALSE(f.truncated());
      expect_no_more(f);
      // The inner reader stands right after the packet.
      auto inner = f.unwrap_inner();
      EXPECT_EQ(inner->take_rest(), kTrailer);
    }

    // Random requests over a source that delivers random pieces.
    std::mt19937 rng(seed);
    for (int round = 0; round < 4; ++round) {
      parse::BufferedReaderPartialBodyFilter<> f(
          std::make_unique<br::Generic<>>(std::make_unique<ChunkedSource>(input, seed + 100u * round, 700)),
          static_cast<std::uint32_t>(e.first_chunk), true);
      Octets out;
      // A request can be for 0 octets, so a step need not make progress. The step limit turns a
      // filter that stalls into a failed comparison below instead of an endless loop.
      for (int steps = 0; steps < 100000 && out.size() < e.body.size(); ++steps) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
          case 0: {
            auto d = f.data(n);
            ASSERT_TRUE(d);
            // A non-strict read can return more than was asked for, or less near the end. Only k
            // octets are kept and consumed, so the surplus has to turn up again in the next read.
            const std::size_t k = std::min(n, d->size());
            // Reading must leave the octets unconsumed: buffer() still has to begin with what
            // data() just returned.
            ASSERT_EQ(to_vec(f.buffer().first(d->size())), to_vec(*d));
            out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(k));
            f.consume(k);
            break;
          }
          case 1: {
            auto d = f.data_consume(n);
            ASSERT_TRUE(d);
            // The span may reach beyond the n octets that were consumed. Appending all of it would
            // duplicate the surplus, which later reads return again.
            out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(std::min(n, d->size())));
            break;
          }
          default: {
            auto d = f.data_consume_strict(n);
            if (d) {
              ASSERT_GE(d->size(), n);
              out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
            } else {
              EXPECT_TRUE(d.error().is_io(IoErrorKind::UnexpectedEof));
              EXPECT_EQ(d.error().io()->message(), "unexpected EOF");
              // A strict read may fail only if it asks for more than is left. It must not drop the
              // remainder either, since later steps still have to complete the body.
              EXPECT_GT(n, e.body.size() - out.size());
            }
          }
        }
      }
      EXPECT_EQ(out, e.body);
      EXPECT_EQ(f.at_eof(), true);
      auto inner = f.unwrap_inner();
      EXPECT_EQ(inner->take_rest(), kTrailer);
    }
  }
}

TEST(PartialBody, TruncatedBodies) {
  // Encodes to 20 octets: 4, then 1 + 2, 1 + 2, 1 + 1 and 5 + 3. Cuts at 13 to 16 fall inside the
  // five-octet length, and a cut at 17 leaves a complete length with no data. The first chunk has
  // just 4 octets, so the filter itself does not insist on the 512 that check_header asks of data
  // packets.
  const Encoded e = encode_partial({2, 1, 1, 0}, 3, 5, 77);  // 4 + 2 + 2 + 1 + 3 octets of body
  for (std::size_t cut = 0; cut < e.stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Octets input(e.stream.begin(), e.stream.begin() + static_cast<std::ptrdiff_t>(cut));
    {
      parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(input),
                                          static_cast<std::uint32_t>(e.first_chunk), true);
      auto all = f.take_rest();  // non-strict reads return what there is
      ASSERT_TRUE(all);
      // Even the longest cut lacks the final body octet, so the result is strictly shorter. The
      // comparison below relies on this, as it walks the body for as many octets as were returned.
      ASSERT_LT(all->size(), e.body.size());
      EXPECT_TRUE(std::equal(all->begin(), all->end(), e.body.begin()));
      // A short result from take_rest is still a success, so this flag is what tells a cut body
      // from a complete one.
      EXPECT_TRUE(f.truncated());
      auto strict = f.data_strict(1);
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().io()->message(), "unexpected EOF");
    }
    {
      parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(input),
                                          static_cast<std::uint32_t>(e.first_chunk), true);
      // Asks for the whole body in one strict read, which has to fail at each cut, wherever in a
      // chunk or a length it falls.
      auto strict = f.data_consume_strict(e.body.size());
      ASSERT_FALSE(strict);
      EXPECT_TRUE(strict.error().is_io(IoErrorKind::UnexpectedEof));
      EXPECT_EQ(strict.error().io()->message(), "unexpected EOF");
    }
  }
}

TEST(PartialBody, HashingIsSwitchedOffAroundEveryChunkHeader) {
  const Encoded e = encode_partial({9, 0, 3, 11, 1}, 300, 2, 5);
  for (const bool hash_headers : {false, true}) {
    SCOPED_TRACE(hash_headers ? "hashing headers" : "not hashing headers");
    struct Event {
      bool enabled;
      std::size_t position;
    };
    std::vector<Event> events;
    // Receives the reader below the filter and notes how far it has been consumed. The cast is to
    // a reference, so a reader of another type would throw std::bad_cast instead of recording a
    // wrong position.
    auto hook = [&](br::BufferedReader<>& below, bool enabled) {
      events.push_back({enabled, dynamic_cast<br::Memory<>&>(below).position()});
    };
    parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(e.stream),
                                        static_cast<std::uint32_t>(e.first_chunk), hash_headers, {}, hook);
    // Small reads, so that both the copying and the direct paths cross chunk headers.
    Octets out;
    for (;;) {
      auto d = f.data_consume(100);
      ASSERT_TRUE(d);
      // An empty result marks the end of the body; a read that returns fewer than 100 octets does
      // not.
      if (d->empty()) {
        break;
      }
      out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(100, d->size())));
    }
    EXPECT_EQ(out, e.body);
    if (hash_headers) {
      // When headers are to be hashed there is nothing to switch, so the hook must not be called
      // at all.
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Off just before each header, on again right after it and nothing else.
    ASSERT_EQ(events.size(), 2 * e.header_ends.size());
    for (std::size_t i = 0; i < e.header_ends.size(); ++i) {
      EXPECT_FALSE(events[2 * i].enabled);
      EXPECT_EQ(events[2 * i].position, e.header_ends[i] - e.header_lens[i]);
      EXPECT_TRUE(events[2 * i + 1].enabled);
      EXPECT_EQ(events[2 * i + 1].position, e.header_ends[i]);
    }
  }
}

TEST(PartialBody, SourceErrorsAreReportedOnceAfterTheBytesBeforeThem) {
  const Encoded e = encode_partial({9, 9}, 10, 1, 9);
  using Step = ScriptedSource::Step;
  // The first chunk, the next chunk's header and 100 octets; a failure; the rest.
  const std::size_t split = e.first_chunk + 1 + 100;
  auto src = std::make_unique<ScriptedSource>(std::deque<Step>{
      {Octets(e.stream.begin(), e.stream.begin() + static_cast<std::ptrdiff_t>(split)), {}},
      {{}, IoErrorKind::Other},
      {Octets(e.stream.begin() + static_cast<std::ptrdiff_t>(split), e.stream.end()), {}}});
  parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Generic<>>(std::move(src)),
                                      static_cast<std::uint32_t>(e.first_chunk), true);
  Octets out;
  int errors = 0;
  // Each request exceeds the whole body of 1034 octets, so the filter meets the failure while it
  // still holds good data. It has to hand that out first, report the error once, and then deliver
  // the other 422 octets. The limit of 100 keeps an error that repeats from looping forever.
  for (int i = 0; i < 100; ++i) {
    auto d = f.data_consume(4096);
    if (!d) {
      EXPECT_TRUE(d.error().is_io(IoErrorKind::Other));
      EXPECT_EQ(out.size(), split - 1);  // everything before the failure came first
      ++errors;
      continue;
    }
    if (d->empty()) {
      break;
    }
    out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4096, d->size())));
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(out, e.body);
}

TEST(PartialBody, ConsumingTooMuchIsAnInvariantFailure) {
  const Encoded e = encode_partial({9, 9}, 10, 1, 11);
  const std::string text = "assertion failed: amount <= self.partial_body_length as usize";
  {
    // Within the first chunk (served without copying).
    parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(e.stream), 512, true);
    // Asking for 10 octets returns the whole first chunk of 512 but nothing beyond it, because a
    // chunk header lies behind it. Consuming 513 therefore goes one past what was handed out.
    ASSERT_EQ(f.data(10)->size(), 512u);
    // EXPECT_THROW would check the type alone; catching the exception by hand gives access to its
    // message.
    try {
      f.consume(513);
      ADD_FAILURE() << "no invariant failure";
    } catch (const InvariantViolation& ex) {
      EXPECT_NE(std::string(ex.what()).find(text), std::string::npos) << ex.what();
    }
  }
  {
    // Across chunks (served from the decoded copy).
    parse::BufferedReaderPartialBodyFilter<> f(std::make_unique<br::Memory<>>(e.stream), 512, true);
    // 600 octets do not fit in the first chunk, so data from two chunks has to be joined. The
    // amount returned may be larger than requested, and the limit for consume is that amount, not
    // the 600 asked for.
    const std::size_t got = f.data(600)->size();
    EXPECT_GE(got, 600u);
    EXPECT_THROW(f.consume(got + 1), InvariantViolation);
  }
}

}  // namespace
}  // namespace pypelvane
