// ByteWriter and ByteReader together: the writer's layout is what the reader takes apart, its
// length encoding is as long as it claims, and expect_end tells used-up bodies from excess data.
#include <gtest/gtest.h>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/byte_writer.h"
#include "openpgp/packet/header.h"
#include "openpgp/types/endian.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;

// The fields are written in one chain, compared as raw octets, then read back through a reader, so
// a mistake shared by both sides would still show against the hex string.
TEST(ByteWriter, BigEndianFieldsReadBack) {
  std::vector<std::uint8_t> out = {0xEE};  // a writer appends
  packet::ByteWriter w(out);
  const std::uint8_t tail[] = {9, 8};
  w.u8(0x01).be16(0x0203).be32(0x04050607).bytes(tail).text("ab");
  EXPECT_EQ(out, from_hex("ee 01 0203 04050607 0908 6162"));

  // Skips the 0xEE that was in the vector before the writer was attached, so the reader starts at
  // the first written field.
  packet::ByteReader r{std::span(out).subspan(1)};
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.be16(), 0x0203);
  EXPECT_EQ(r.be32(), 0x04050607u);
  // Four octets remain here, 09 08 61 62. Taking three leaves 62, which expect_end must report as
  // excess; the failed check consumes nothing, so take(1) can still fetch that octet.
  ASSERT_TRUE(r.take(3));
  const Status excess = r.expect_end();
  ASSERT_FALSE(excess);
  EXPECT_TRUE(packet::is_excess_data(excess.error()));
  EXPECT_EQ(excess.error().display(), "Invalid operation: Excess data after packet");
  ASSERT_TRUE(r.take(1));
  EXPECT_TRUE(r.expect_end());
  // Same kind of error but another message: the predicate must not accept every invalid operation.
  EXPECT_FALSE(packet::is_excess_data(Error::invalid_operation("something else")));
}

TEST(ByteWriter, LengthIsAsLongAsPredicted) {
  // Values on both sides of each change of form: 191 is the last one-octet length, 192 to 8383
  // take two octets, and 8384 upwards takes five.
  for (const std::uint32_t n : {0u, 191u, 192u, 8383u, 8384u, 0xFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> out;
    packet::ByteWriter(out).length(n);
    EXPECT_EQ(out.size(), packet::ByteWriter::length_len(n));
    std::span<const std::uint8_t> in = out;
    // The parser shortens the span it is given by what it reads, so an empty span afterwards shows
    // that it used exactly the octets written.
    EXPECT_EQ(packet::parse_new_length(in), packet::BodyLength::full(n));
    EXPECT_TRUE(in.empty());
  }
}

TEST(ByteReader, ChildReadersAreBoundedAndAtomic) {
  const std::vector<std::uint8_t> in = from_hex("02 aabb 0003 ccddee 00000001 ff 07");
  packet::ByteReader r(in);
  auto one = r.u8_prefixed();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->remaining(), 2u);
  auto two = r.be16_prefixed();
  ASSERT_TRUE(two);
  EXPECT_EQ(testing::to_hex(two->peek_rest()), "ccddee");
  // A child ends where its field does, whatever follows in the parent.
  ASSERT_TRUE(two->take(3));
  EXPECT_FALSE(two->u8());
  EXPECT_TRUE(two->expect_end());
  auto four = r.be32_prefixed();
  ASSERT_TRUE(four);
  EXPECT_EQ(four->u8(), 0xFF);
  // A length beyond the end fails without moving the parent, as does a cut-off length.
  const std::size_t left = r.remaining();
  // Only 07 is left in the parent. The one-octet prefix reads as length 7 with nothing behind it,
  // while the two- and four-octet prefixes are themselves cut off. Each attempt must leave that
  // octet in place for the next one.
  for (const auto& read : {&packet::ByteReader::u8_prefixed, &packet::ByteReader::be16_prefixed, &packet::ByteReader::be32_prefixed}) {
    auto child = (r.*read)();
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().is_io(IoErrorKind::UnexpectedEof));
    EXPECT_EQ(r.remaining(), left);
  }
  EXPECT_FALSE(r.sub(2));
  auto sub = r.sub(1);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->u8(), 0x07);
  EXPECT_TRUE(r.empty());
}

TEST(Endian, LoadsAndStores) {
  const std::vector<std::uint8_t> o = from_hex("0102030405060708");
  EXPECT_EQ(load_be<std::uint16_t>(o.data()), 0x0102u);
  EXPECT_EQ(load_be<std::uint32_t>(o.data()), 0x01020304u);
  EXPECT_EQ(load_be<std::uint64_t>(o.data()), 0x0102030405060708u);
  EXPECT_EQ(load_le<std::uint16_t>(o.data()), 0x0201u);
  EXPECT_EQ(load_le<std::uint32_t>(o.data()), 0x04030201u);
  EXPECT_EQ(load_le<std::uint64_t>(o.data()), 0x0807060504030201u);
  // The counted forms use just the first n octets: 01 02 03 gives 0x010203 big-endian and 0x030201
  // little-endian. A count of zero yields 0.
  EXPECT_EQ(load_be_n(o.data(), 3), 0x010203u);
  EXPECT_EQ(load_le_n(o.data(), 3), 0x030201u);
  EXPECT_EQ(load_be_n(o.data(), 8), 0x0102030405060708u);
  EXPECT_EQ(load_be_n(o.data(), 0), 0u);

  std::vector<std::uint8_t> out(8);
  store_be<std::uint64_t>(out.data(), 0x0102030405060708u);
  EXPECT_EQ(out, o);
  store_le<std::uint64_t>(out.data(), 0x0807060504030201u);
  EXPECT_EQ(out, o);
  // Three stores fill neighbouring ranges of the same buffer: a1b2 at 0, c4c3c2c1 at 2 with its
  // octets reversed, and d1d2 at 6. A store that wrote too many octets or at the wrong place would
  // spoil the final string.
  store_be<std::uint16_t>(out.data(), 0xA1B2);
  store_le<std::uint32_t>(out.data() + 2, 0xC1C2C3C4u);
  store_be_n(out.data() + 6, 2, 0xFFFFD1D2u);  // only the low octets
  EXPECT_EQ(testing::to_hex(out), "a1b2c4c3c2c1d1d2");
}

}  // namespace
}  // namespace pypelvane
