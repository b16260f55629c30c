/*
 * Checks hashing against stored and published digests, and the random source by a few simple
 * properties. A hash::Context collects input through update and gives the digest either as the
 * return value of finish or through digest_into, which fills a caller's buffer and resets the
 * context for another message. Copying a context forks its state. Algorithms that cannot be used
 * are refused when the context is requested, not at the first update.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;
using testing::hex;

TEST(CryptoHash, MatchesIndependentImplementation) {
  // pycryptodome digests of random messages around the block boundaries of every algorithm.
  for (const auto& r : testing::load_vectors("hash.txt")) {
    const auto algo = types::HashAlgorithm::from_octet(static_cast<std::uint8_t>(r.num("hash")));
    auto ctx = hash::context(algo);
    ASSERT_TRUE(ctx.has_value()) << algo.display();
    const Bytes msg = r.bytes("msg");
    ctx->update(msg);
    EXPECT_EQ(ctx->digest_size(), r.bytes("digest").size());
    auto d = ctx->finish();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(hex(*d), r.str("digest")) << algo.display() << " len " << msg.size();
    // Split into uneven pieces: same digest.
    auto ctx2 = hash::context(algo);
    for (std::size_t i = 0; i < msg.size();) {
      // Lengths repeat as 1, 2, 4, covering 7 octets per round. That drifts against the hash
      // blocks: the piece starting at octet 127 is 2 long and crosses the boundary at 128.
      const std::size_t n = std::min<std::size_t>(msg.size() - i, 1 + i % 7);
      ctx2->update(std::span(msg).subspan(i, n));
      i += n;
    }
    EXPECT_EQ(hex(*ctx2->finish()), r.str("digest"));
  }
}

TEST(CryptoHash, DigestIntoTruncatesAndResets) {
  auto ctx = hash::context(types::HashAlgorithm::SHA256);
  ASSERT_TRUE(ctx.has_value());
  ctx->update(std::string_view("abc"));
  // Shorter than the 32-octet digest, so only its leading 8 octets are expected.
  std::array<std::uint8_t, 8> short_out{};
  ASSERT_TRUE(ctx->digest_into(short_out).has_value());
  EXPECT_EQ(hex(short_out), "ba7816bf8f01cfea");  // FIPS 180-2 "abc"
  // The context was reset: hashing "abc" again gives the full known digest.
  ctx->update(std::string_view("abc"));
  // Eight octets longer than the digest. The array starts zeroed, and the surplus must still read
  // as zero afterwards.
  std::array<std::uint8_t, 40> long_out{};
  ASSERT_TRUE(ctx->digest_into(long_out).has_value());
  EXPECT_EQ(hex(std::span(long_out).first(32)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(std::span(long_out).subspan(32)), "0000000000000000");
  // An empty buffer is allowed and still resets.
  ctx->update(std::string_view("zzz"));
  ASSERT_TRUE(ctx->digest_into({}).has_value());
  // This is the SHA-256 digest of no input, which shows that "zzz" was discarded.
  EXPECT_EQ(hex(*ctx->finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoHash, CopiesAreIndependent) {
  auto a = hash::context(types::HashAlgorithm::SHA512);
  ASSERT_TRUE(a.has_value());
  // The version is stored in the context next to the hash state and has to survive the copy.
  a->set_signature_version(4);
  a->update(std::string_view("ab"));
  // Copied after the shared prefix "ab", so the two contexts go on to hash "abc" and "abx" without
  // disturbing each other.
  hash::Context b = *a;
  EXPECT_EQ(b.signature_version(), 4);
  a->update(std::string_view("c"));
  b.update(std::string_view("x"));
  EXPECT_EQ(hex(*a->finish()), hex(*hash::digest(types::HashAlgorithm::SHA512, testing::bytes_of("abc"))));
  EXPECT_EQ(hex(*b.finish()), hex(*hash::digest(types::HashAlgorithm::SHA512, testing::bytes_of("abx"))));
}

TEST(CryptoHash, UnsupportedAlgorithms) {
  for (int octet : {0, 4, 5, 6, 7, 13, 100, 110, 200}) {
    const auto algo = types::HashAlgorithm::from_octet(static_cast<std::uint8_t>(octet));
    auto ctx = hash::context(algo);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_TRUE(ctx.error().is(ErrorKind::UnsupportedHashAlgorithm));
    // The size lookup, the support query and context creation must all agree that an algorithm is
    // unavailable.
    EXPECT_FALSE(hash::digest_size(algo).has_value());
    EXPECT_FALSE(hash::is_supported(algo));
  }
  EXPECT_EQ(hash::context(types::HashAlgorithm::from_octet(100)).error().display(),
            "Unsupported hash algorithm: Private/Experimental hash algorithm 100");
}

TEST(CryptoHash, DigestSizesMatchContexts) {
  for (auto a : {types::HashAlgorithm::MD5, types::HashAlgorithm::SHA1, types::HashAlgorithm::RipeMD, types::HashAlgorithm::SHA256,
                 types::HashAlgorithm::SHA384, types::HashAlgorithm::SHA512, types::HashAlgorithm::SHA224, types::HashAlgorithm::SHA3_256,
                 types::HashAlgorithm::SHA3_512}) {
    // The size is available without a context, so the two sources have to be kept in step.
    EXPECT_EQ(*hash::digest_size(a), hash::context(a)->digest_size()) << a.display();
  }
  // plain_sha1 returns a context directly, with no result to check first.
  EXPECT_EQ(hash::plain_sha1().digest_size(), 20U);
}

TEST(CryptoRandom, ProducesDistinctOutput) {
  auto a = random_vector(32);
  auto b = random_vector(32);
  // Two honest 32-octet draws coincide with probability 2^-256, so this comparison does not make
  // the test flaky.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_EQ(random_secret(17).size(), 17U);
  random_bytes({});  // empty request is fine
}

}  // namespace
}  // namespace pypelvane::crypto
