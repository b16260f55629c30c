// RegionSink: output goes into the caller's memory in place while it has room, and what does not
// fit is kept, in order, after it.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "openpgp/types/invariant.h"
#include "openpgp/types/sink.h"

namespace pypelvane {
namespace {

std::vector<std::uint8_t> joined(const types::RegionSink& s) {
  std::vector<std::uint8_t> out(s.in_place().begin(), s.in_place().end());
  out.insert(out.end(), s.spill().begin(), s.spill().end());
  return out;
}

TEST(RegionSink, WritesInPlaceThenSpillsInOrder) {
  std::vector<std::uint8_t> region(5, 0xEE);
  types::RegionSink s(region);
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {4, 5, 6, 7};
  ASSERT_TRUE(s.write(a));
  ASSERT_TRUE(s.write(b));  // two octets fit, two spill
  ASSERT_TRUE(s.write({}));
  EXPECT_EQ(region, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.in_place().size(), 5u);
  EXPECT_EQ(s.spill().size(), 2u);
  EXPECT_TRUE(s.room().empty());
  EXPECT_EQ(joined(s), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(RegionSink, FilledThroughRoomAndAdvance) {
  std::vector<std::uint8_t> region(4);
  types::RegionSink s(region);
  auto room = s.room();
  ASSERT_EQ(room.size(), 4u);
  room[0] = 9;
  room[1] = 8;
  s.advance(2);
  const std::uint8_t c[] = {7, 6, 5};
  ASSERT_TRUE(s.write(c));
  EXPECT_EQ(joined(s), (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_THROW(s.advance(1), InvariantViolation);  // no room left to claim
}

// A region large enough for the huge-page hint still takes every octet (the hint changes no
// content), and an empty region spills everything.
TEST(RegionSink, LargeAndEmptyRegions) {
  std::vector<std::uint8_t> big((std::size_t{5} << 20) + 3);
  std::vector<std::uint8_t> data(big.size());
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  types::RegionSink s(big);
  ASSERT_TRUE(s.write(data));
  EXPECT_EQ(big, data);
  EXPECT_TRUE(s.spill().empty());

  types::RegionSink none(std::span<std::uint8_t>{});
  const std::uint8_t d[] = {1, 2};
  ASSERT_TRUE(none.write(d));
  EXPECT_TRUE(none.in_place().empty());
  EXPECT_EQ(joined(none), (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace pypelvane
