/*
 * Checks how two secret containers, one sized at run time and one by its type, hand over their
 * contents. Type traits settle copying and moving at compile time; the tests then follow values
 * through moves, clones and edits. The last test covers wiping and comparing plain octets.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "crypto/crypto_vectors.h"
#include "openpgp/types/secret.h"

namespace pypelvane {
namespace {

using testing::Bytes;

// Secrets are never copied by accident: copies go through clone().
static_assert(!std::is_copy_constructible_v<types::SecretBytes> && !std::is_copy_assignable_v<types::SecretBytes>);
static_assert(!std::is_copy_constructible_v<types::SecretArray<8>> && !std::is_copy_assignable_v<types::SecretArray<8>>);
static_assert(std::is_nothrow_move_constructible_v<types::SecretBytes> && std::is_nothrow_move_constructible_v<types::SecretArray<8>>);

TEST(SecretBytes, OwnsAndMoves) {
  const Bytes data{1, 2, 3, 4, 5};
  types::SecretBytes a(data);
  ASSERT_EQ(a.size(), 5U);
  types::SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(Bytes(b.span().begin(), b.span().end()), data);
  types::SecretBytes c = b.clone();
  EXPECT_TRUE(c == b);
  // Changing the clone must leave b alone: if they shared storage, both would start with 9 and
  // still compare equal.
  c[0] = 9;
  EXPECT_FALSE(c == b);
  c.truncate(2);
  EXPECT_EQ(c.size(), 2U);
  EXPECT_EQ(types::SecretBytes(3).span()[2], 0);
  // The target still owns five octets, so this move assignment must replace both contents and
  // length.
  b = std::move(c);
  EXPECT_EQ(Bytes(b.span().begin(), b.span().end()), (Bytes{9, 2}));
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretArray, MoveLeavesZerosBehind) {
  types::SecretArray<4> a;
  EXPECT_EQ(Bytes(a.span().begin(), a.span().end()), Bytes(4, 0));
  a[0] = 7;
  a[3] = 8;
  types::SecretArray<4> b = a.clone();
  EXPECT_TRUE(a == b);
  types::SecretArray<4> c = std::move(a);
  EXPECT_TRUE(c == b);
  // The length is part of the type, so a moved-from array cannot become empty; its 7 and 8 must
  // read as zeros instead.
  EXPECT_EQ(Bytes(a.span().begin(), a.span().end()), Bytes(4, 0));  // NOLINT(bugprone-use-after-move)
  c[1] = 1;
  EXPECT_FALSE(c == b);
}

TEST(SecretBytes, WipeAndCompare) {
  Bytes v{7, 7, 7};
  types::secure_wipe(v.data(), v.size());
  EXPECT_EQ(v, Bytes(3, 0));
  EXPECT_TRUE(types::constant_time_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(types::constant_time_equal(Bytes{1, 2}, Bytes{1, 3}));
  // A matching prefix is not enough: different lengths compare unequal.
  EXPECT_FALSE(types::constant_time_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace pypelvane
