// The one codec of OpenPGP length fields (packet/length.h), at every boundary of every form:
// each encoding decodes to its value whether read from a span or from buffered input, the
// canonical ones are what the encoder writes, and input cut short at any octet fails as an
// unexpected end of file.
#include <gtest/gtest.h>

#include "buffered_reader/readers.h"
#include "openpgp/packet/header.h"
#include "openpgp/packet/length.h"
#include "openpgp/parse/framing.h"
#include "openpgp/types/openpgp_error.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;
using Octets = std::vector<std::uint8_t>;

// Copies the encoder's octets into a vector so that they can be compared with the expected
// encoding.
Octets octets_of(const packet::LengthOctets& l) { return {l.span().begin(), l.span().end()}; }

// Every strict prefix of `encoding` (at least `min` octets long) fails to read as an unexpected
// end of file.
template <class Read>
void expect_truncation_fails(const Octets& encoding, std::size_t min, Read read) {
  // The full encoding is left out because it must succeed. An empty encoding has no strict prefix,
  // so the loop then does not run at all.
  for (std::size_t n = min; n < encoding.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " octets");
    packet::ByteReader r{std::span(encoding).first(n)};
    auto got = read(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_io(IoErrorKind::UnexpectedEof)) << got.error().display();
  }
}

TEST(LengthCodec, NewFormat) {
  struct Case {
    Octets encoding;
    packet::BodyLength len;
    bool canonical;  // what the encoder writes for `len`
  };
  using L = packet::BodyLength;
  // In the two-octet form the value is ((first - 192) << 8) + second + 192. So c0ff is 0 + 255 +
  // 192 = 447, c100 is 256 + 0 + 192 = 448, and dfff is 7936 + 255 + 192 = 8383, the largest value
  // before the five-octet form takes over.
  std::vector<Case> cases = {
      {from_hex("00"), L::full(0), true},
      {from_hex("bf"), L::full(191), true},
      {from_hex("c000"), L::full(192), true},
      {from_hex("c0ff"), L::full(447), true},
      {from_hex("c100"), L::full(448), true},
      {from_hex("dfff"), L::full(8383), true},
      {from_hex("ff000020c0"), L::full(8384), true},
      {from_hex("ff00010000"), L::full(65536), true},
      {from_hex("ffffffffff"), L::full(0xFFFFFFFF), true},
      // The five-octet form of small values is read, never written.
      {from_hex("ff00000005"), L::full(5), false},
      {from_hex("ff000020bf"), L::full(8383), false},
  };
  // A partial length is a single octet, 224 + k, standing for 2^k. The exponent stops at 30
  // because 224 + 31 is 255, the octet that introduces the five-octet form.
  for (std::uint32_t k = 0; k <= 30; ++k) {
    cases.push_back({{static_cast<std::uint8_t>(224 + k)}, L::partial(std::uint32_t{1} << k), true});
  }
  for (const Case& c : cases) {
    const Octets& encoding = c.encoding;
    SCOPED_TRACE(testing::to_hex(encoding));
    // The first octet alone decides how long the encoding is, so a caller can tell how much to
    // read before it decodes.
    EXPECT_EQ(packet::new_length_size(encoding[0]), encoding.size());
    EXPECT_EQ(packet::decode_new_length(encoding), c.len);

    // From a span, with octets following.
    Octets followed = encoding;
    // The extra octet must stay unread, which is why one octet remains below and why the buffered
    // position stops short of it.
    followed.push_back(0xAA);
    packet::ByteReader r(followed);
    EXPECT_EQ(read_new_length(r), c.len);
    EXPECT_EQ(r.remaining(), 1u);

    // From buffered input, as part of a header.
    Octets header = {0xCB};
    // 0xCB has the two top bits set, which marks a new-format header, and tag 11 in the low six
    // bits. The length follows directly, so parsing ends at 1 + encoding.size().
    header.insert(header.end(), followed.begin(), followed.end());
    br::Memory<> m(header);
    const auto h = parse::parse_header(m);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->length, c.len);
    EXPECT_EQ(m.position(), 1 + encoding.size());

    // Other encodings are skipped because the encoder picks the shortest form: for 5 it writes the
    // single octet 05, not ff00000005.
    if (c.canonical) {
      const auto written = packet::encode_new_length(c.len);
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(octets_of(*written), encoding);
      // These two functions take a bare number and so cannot express a partial length; such cases
      // go through encode_new_length only.
      if (c.len.is_full()) {
        EXPECT_EQ(packet::full_length_size(c.len.value()), encoding.size());
        EXPECT_EQ(octets_of(packet::encode_full_length(c.len.value())), encoding);
      }
    }
    expect_truncation_fails(encoding, 0, [](packet::ByteReader& in) { return read_new_length(in); });
    // Drops the trailing 0xAA first. With it, the longest strict prefix would be a complete header
    // and would parse instead of failing.
    header.pop_back();
    expect_truncation_fails(header, 1, [](packet::ByteReader& in) { return packet::parse_header(in); });
  }
}

// Partial lengths must be powers of two with an exponent of at most 30. 2^31 passes the first
// condition and fails the second, so it gets an error of its own.
TEST(LengthCodec, NewFormatRefusals) {
  const struct {
    packet::BodyLength len;
    const char* error;
  } cases[] = {
      {packet::BodyLength::partial(0), "Invalid argument: Not a power of two: 0"},
      {packet::BodyLength::partial(3), "Invalid argument: Not a power of two: 3"},
      {packet::BodyLength::partial(std::uint32_t{1} << 31), "Invalid argument: Partial length too large: 2147483648"},
      {packet::BodyLength::indeterminate(), "Invalid argument: Indeterminate lengths are not support for new format packets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len.debug());
    const auto got = packet::encode_new_length(c.len);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// Unlike the new format, the octets do not tell their own size: the length type comes from
// outside, so each call that reads, decodes or encodes is given it. The indeterminate type has no
// length octets, so its encoding is empty.
TEST(LengthCodec, OldFormat) {
  using T = packet::OldLengthType;
  const struct {
    T type;
    const char* hex;
    packet::BodyLength len;
  } cases[] = {
      {T::OneOctet, "00", packet::BodyLength::full(0)},
      {T::OneOctet, "ff", packet::BodyLength::full(255)},
      {T::TwoOctets, "0100", packet::BodyLength::full(256)},
      {T::TwoOctets, "ffff", packet::BodyLength::full(65535)},
      {T::FourOctets, "00010000", packet::BodyLength::full(65536)},
      {T::FourOctets, "ffffffff", packet::BodyLength::full(0xFFFFFFFF)},
      {T::Indeterminate, "", packet::BodyLength::indeterminate()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " type " + std::to_string(static_cast<int>(c.type)));
    const Octets encoding = from_hex(c.hex);
    EXPECT_EQ(packet::old_length_size(c.type), encoding.size());
    EXPECT_EQ(packet::decode_old_length(c.type, encoding), c.len);
    packet::ByteReader r(encoding);
    EXPECT_EQ(packet::read_old_length(r, c.type), c.len);
    EXPECT_TRUE(r.empty());
    const auto written = packet::encode_old_length(c.len, c.type);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(octets_of(*written), encoding);
    expect_truncation_fails(encoding, 0, [&](packet::ByteReader& in) { return packet::read_old_length(in, c.type); });

    // The same length behind an old-format Literal CTB, through both header parsers.
    Octets header(1 + encoding.size());
    // 0xAC is 10 1011 00 in binary: an old-format header, tag 11, and two free low bits that take
    // the length type.
    header[0] = static_cast<std::uint8_t>(0xAC | static_cast<std::uint8_t>(c.type));
    std::copy(encoding.begin(), encoding.end(), header.begin() + 1);
    br::Memory<> m(header);
    const auto h = parse::parse_header(m);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->length, c.len);
    EXPECT_EQ(m.position(), header.size());
    expect_truncation_fails(header, 1, [](packet::ByteReader& in) { return packet::parse_header(in); });
  }
  // The one-octet row with partial(512) expects the complaint about size, although the length is
  // partial too, so the order of the encoder's checks is fixed here. With four octets 512 fits,
  // and the partial length itself is what is refused.
  const struct {
    packet::BodyLength len;
    T type;
    const char* error;
  } refusals[] = {
      {packet::BodyLength::full(256), T::OneOctet, "Invalid argument: Length does not fit one octet"},
      {packet::BodyLength::partial(512), T::OneOctet, "Invalid argument: Length does not fit one octet"},
      {packet::BodyLength::full(65536), T::TwoOctets, "Invalid argument: Length does not fit two octets"},
      {packet::BodyLength::partial(512), T::FourOctets, "Invalid argument: Old format lengths cannot be partial"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    const auto got = packet::encode_old_length(c.len, c.type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// Subpacket lengths have no partial form, so first octets 224 to 254 continue the two-octet form:
// e000 is (32 << 8) + 0 + 192 = 8384, and feff is (62 << 8) + 255 + 192 = 16319. 8384 is therefore
// readable in two ways, of which only ff000020c0 is canonical.
TEST(LengthCodec, Subpacket) {
  const struct {
    const char* hex;
    std::uint32_t value;
    bool canonical;
  } cases[] = {
      {"00", 0, true},
      {"bf", 191, true},
      {"c000", 192, true},
      {"dfff", 8383, true},
      // The two-octet form goes on past 8383 when the first octet is 224..254: read, and kept
      // apart as not canonical.
      {"e000", 8384, false},
      {"feff", 16319, false},
      {"ff000020c0", 8384, true},
      {"ffffffffff", 0xFFFFFFFF, true},
      {"ff00000005", 5, false},
      {"ff000020bf", 8383, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Octets encoding = from_hex(c.hex);
    EXPECT_EQ(packet::subpacket_length_size(encoding[0]), encoding.size());
    // The comparison covers the flag as well as the value, so a decoder that lost track of the
    // form used would fail here.
    const packet::SubpacketLength expected{c.value, c.canonical};
    EXPECT_EQ(packet::decode_subpacket_length(encoding), expected);
    packet::ByteReader r(encoding);
    EXPECT_EQ(packet::read_subpacket_length(r), expected);
    EXPECT_TRUE(r.empty());
    // Canonical subpacket lengths are written by the same encoder as full body lengths, since the
    // two agree on the shortest form for every value.
    if (c.canonical) {
      EXPECT_EQ(octets_of(packet::encode_full_length(c.value)), encoding);
    }
    expect_truncation_fails(encoding, 0, [](packet::ByteReader& in) { return packet::read_subpacket_length(in); });
  }
}

}  // namespace
}  // namespace pypelvane
