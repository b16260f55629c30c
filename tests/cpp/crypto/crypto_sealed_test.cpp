/*
 * Exercises a container that holds its bytes encrypted in memory and decrypts them on request. The
 * tests compare the unsealed bytes with the input, and the raw stored form with the plaintext and
 * with a second sealing.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/sealed.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;

TEST(CryptoSealedBytes, RoundTripsAndHidesPlaintext) {
  // The sizes cover empty input, both sides of 16 octets and a large buffer.
  for (std::size_t n : {0U, 1U, 15U, 16U, 17U, 100U, 5000U}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    SealedBytes s = SealedBytes::seal(plain);
    EXPECT_EQ(s.size(), n);
    const Bytes back = s.with_unsealed([](std::span<const std::uint8_t> p) { return Bytes(p.begin(), p.end()); });
    EXPECT_EQ(back, plain);
    // Very short outputs could equal the plaintext by chance.
    if (n >= 16) {
      // Stored form is not the plaintext.
      auto raw = s.raw_for_testing();
      EXPECT_NE(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n)), plain);
    }
  }
}

TEST(CryptoSealedBytes, SaltIsPerObject) {
  const Bytes plain(32, 0xAB);
  SealedBytes a = SealedBytes::seal(plain);
  SealedBytes b = SealedBytes::seal(plain);
  EXPECT_NE(Bytes(a.raw_for_testing().begin(), a.raw_for_testing().end()),
            Bytes(b.raw_for_testing().begin(), b.raw_for_testing().end()));
  EXPECT_TRUE(a == b);  // equal plaintexts
  EXPECT_FALSE(a == SealedBytes::seal(Bytes(32, 0xAC)));
  SealedBytes copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(SealedBytes() == SealedBytes::seal({}));
}

TEST(CryptoSealedBytesDeathTest, CorruptionStopsTheProcess) {
  // In this style the child process runs the test again from the start, so it seals and corrupts
  // its own object.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SealedBytes s = SealedBytes::seal(Bytes(24, 1));
  s.raw_for_testing()[3] ^= 1;
  EXPECT_DEATH((void)s.unseal(), "Encrypted memory modified or corrupted");
}

}  // namespace
}  // namespace pypelvane::crypto
