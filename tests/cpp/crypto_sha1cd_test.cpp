#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crypto_vectors.h"
#include "openpgp/crypto/error.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/sha1cd.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;
using testing::hex;

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(PV_TEST_DATA_DIR) + "/sha1dc/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  std::string digest;
  bool detected;
};

Outcome sha1cd(std::span<const std::uint8_t> data) {
  auto ctx = hash::context(HashAlgorithm::SHA1);
  EXPECT_TRUE(ctx.has_value());
  ctx->update(data);
  std::array<std::uint8_t, 20> out{};
  Status st = ctx->digest_into(out);
  if (!st) {
    EXPECT_EQ(st.error().display(), "SHA-1 Collision detected");
    EXPECT_EQ(primitive_failure(st.error()), PrimitiveFailure::Collision);
  }
  return {hex(out), !st.has_value()};
}

std::string plain_sha1(std::span<const std::uint8_t> data) {
  auto ctx = hash::plain_sha1();
  ctx.update(data);
  return hex(*ctx.finish());
}

TEST(CryptoSha1Cd, DetectsPublishedCollisions) {
  // SHAttered (identical-prefix) and SHA-mbles (chosen-prefix): each file of a pair is detected on
  // its own, and the 20 octets written are still the ordinary SHA-1 value.
  for (auto [a, b, digest] : {std::tuple{"shattered-1.prefix.bin", "shattered-2.prefix.bin",
                                         "f92d74e3874587aaf443d1db961d4e26dde13e9c"},
                              std::tuple{"sha-mbles-1.bin", "sha-mbles-2.bin", "8ac60ba76f1999a1ab70223f225aefdc78d4ddc0"}}) {
    for (const char* name : {a, b}) {
      const Bytes data = read_file(name);
      const Outcome o = sha1cd(data);
      EXPECT_TRUE(o.detected) << name;
      EXPECT_EQ(o.digest, digest) << name;
      EXPECT_EQ(plain_sha1(data), digest);
    }
  }
}

TEST(CryptoSha1Cd, FinishReportsAndDigestIntoResets) {
  const Bytes data = read_file("shattered-1.prefix.bin");
  auto ctx = hash::context(HashAlgorithm::SHA1);
  ctx->update(data);
  hash::Context copy = *ctx;  // the detection state is copied too
  auto r = ctx->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "SHA-1 Collision detected");
  EXPECT_FALSE(copy.finish().has_value());
  // After the report the context is fresh: ordinary input hashes without a report.
  ctx->update(std::string_view("abc"));
  auto ok = ctx->finish();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(hex(*ok), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Data after the attacked blocks does not hide them.
  Bytes longer = data;
  longer.insert(longer.end(), 1000, 'x');
  EXPECT_TRUE(sha1cd(longer).detected);
}

TEST(CryptoSha1Cd, OrdinaryInputMatchesPlainSha1) {
  // Random inputs of many lengths, fed in arbitrary pieces: same digest, no detection. Includes the
  // reduced-round collision block, which is not an attack on full SHA-1.
  const Bytes reduced = read_file("sha1_reducedsha_coll.bin");
  EXPECT_EQ(sha1cd(reduced).digest, "a56374e1cf4c3746499bc7c0acb39498ad2ee185");
  EXPECT_FALSE(sha1cd(reduced).detected);
  const Bytes pool = random_vector(5000);
  std::size_t seed = pool[0];
  for (std::size_t len : {0U, 1U, 55U, 56U, 63U, 64U, 65U, 119U, 120U, 128U, 1000U, 4999U}) {
    const auto data = std::span(pool).first(len);
    const std::string expected = plain_sha1(data);
    EXPECT_EQ(sha1cd(data).digest, expected) << len;
    EXPECT_FALSE(sha1cd(data).detected) << len;
    auto ctx = hash::context(HashAlgorithm::SHA1);
    for (std::size_t i = 0; i < len;) {
      seed = seed * 1103515245 + 12345;
      const std::size_t n = std::min<std::size_t>(len - i, (seed >> 16) % 130);
      ctx->update(data.subspan(i, n));
      i += n;
    }
    auto d = ctx->finish();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(hex(*d), expected);
  }
  // The FIPS 180 two-block message.
  EXPECT_EQ(sha1cd(testing::bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")).digest,
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(CryptoSha1Cd, RecompressionReproducesOrdinaryBlocks) {
  // With no message difference, stepping back and forth from the saved states of both test steps
  // must land on the block's own chaining values.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(hash::sha1cd_self_check(random_vector(64)));
  }
}

}  // namespace
}  // namespace pypelvane::crypto
