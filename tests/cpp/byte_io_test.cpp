// ByteWriter and ByteReader together: the writer's layout is what the reader takes apart, its
// length encoding is as long as it claims, and expect_end tells used-up bodies from excess data.
#include <gtest/gtest.h>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/byte_writer.h"
#include "openpgp/packet/header.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;

TEST(ByteWriter, BigEndianFieldsReadBack) {
  std::vector<std::uint8_t> out = {0xEE};  // a writer appends
  ByteWriter w(out);
  const std::uint8_t tail[] = {9, 8};
  w.u8(0x01).be16(0x0203).be32(0x04050607).bytes(tail).text("ab");
  EXPECT_EQ(out, from_hex("ee 01 0203 04050607 0908 6162"));

  ByteReader r{std::span(out).subspan(1)};
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.be16(), 0x0203);
  EXPECT_EQ(r.be32(), 0x04050607u);
  ASSERT_TRUE(r.take(3));
  const Status excess = r.expect_end();
  ASSERT_FALSE(excess);
  EXPECT_TRUE(is_excess_data(excess.error()));
  EXPECT_EQ(excess.error().display(), "Invalid operation: Excess data after packet");
  ASSERT_TRUE(r.take(1));
  EXPECT_TRUE(r.expect_end());
  EXPECT_FALSE(is_excess_data(Error::invalid_operation("something else")));
}

TEST(ByteWriter, LengthIsAsLongAsPredicted) {
  for (const std::uint32_t n : {0u, 191u, 192u, 8383u, 8384u, 0xFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> out;
    ByteWriter(out).length(n);
    EXPECT_EQ(out.size(), ByteWriter::length_len(n));
    std::span<const std::uint8_t> in = out;
    EXPECT_EQ(parse_new_length(in), BodyLength::full(n));
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace pypelvane
