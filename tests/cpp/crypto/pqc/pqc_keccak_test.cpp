/*
 * Checks the SHA-3 and SHAKE functions against fixed answers, then checks that the incremental
 * sponges produce the same stream as the one-shot calls. Both tests share one patterned 1000-octet
 * input, long enough to span several blocks. The incremental side feeds and drains a sponge in
 * changing piece sizes, or mixes whole-block with partial squeezing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "openpgp/crypto/pqc/keccak.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::sha3_hex;

namespace {

std::vector<std::uint8_t> sample_input() {
  std::vector<std::uint8_t> m(1000);
  for (std::size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<std::uint8_t>(i % 251);
  }
  return m;
}

// Absorbs and squeezes in uneven pieces, so lane-aligned and unaligned paths and block
// boundaries are crossed in every combination.
template <class Sponge>
std::vector<std::uint8_t> pieces(std::span<const std::uint8_t> m, std::size_t out_len) {
  Sponge s;
  std::size_t step = 1;
  for (std::size_t i = 0; i < m.size();) {
    const std::size_t n = std::min(step, m.size() - i);
    s.absorb(m.subspan(i, n));
    i += n;
    // Steps run 1, 4, 13, 6, 2 and so on; the added 1 keeps them within 1 to 17, so the loop
    // always advances.
    step = step * 3 % 17 + 1;
  }
  std::vector<std::uint8_t> out(out_len);
  step = 5;
  for (std::size_t i = 0; i < out_len;) {
    const std::size_t n = std::min(step, out_len - i);
    s.squeeze(std::span(out).subspan(i, n));
    i += n;
    step = step * 7 % 29 + 1;
  }
  return out;
}

}  // namespace

TEST(PqcKeccak, KnownAnswers) {
  std::array<std::uint8_t, 32> h32;
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  sha3_256(abc, h32);
  EXPECT_EQ(hex(h32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  std::vector<std::uint8_t> out(32);
  shake128({}, out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");

  // Multi-block inputs and outputs (values from Python's hashlib).
  const auto m = sample_input();
  sha3_256(m, h32);
  EXPECT_EQ(hex(h32), "48e66a01861d0eadaacdb7a6ae7db6b9ac79242ecced4154a9fbb33c4e3cc571");
  std::array<std::uint8_t, 64> h64;
  sha3_512(m, h64);
  EXPECT_EQ(hex(h64),
            "b8030d306ae990bc794bfb3a6100f67851889d6c272257afac7d1077a18660d6ea8d0da5d2299c3ebaa0d34baf62cc58ac1fd447"
            "6506cf512a4897bb083a6fc4");
  out.resize(1000);
  shake128(m, out);
  // Long outputs are compared through a digest, which keeps the expected value short.
  EXPECT_EQ(sha3_hex(out), "20239c115579653c431b23eedbb806e662e5edca555c8dc70e7335239c5d4c3f");
  shake256(m, out);
  EXPECT_EQ(sha3_hex(out), "3d146746a7c65b6c80e76fb75e96efcc077fdaefa102889640bc3c67ac046332");
}

TEST(PqcKeccak, IncrementalMatchesOneShot) {
  const auto m = sample_input();
  std::vector<std::uint8_t> one(1000);
  shake128(m, one);
  EXPECT_EQ(pieces<Shake128>(m, 1000), one);
  shake256(m, one);
  EXPECT_EQ(pieces<Shake256>(m, 1000), one);

  // Whole-block squeezing continues the same stream.
  Shake128 s;
  s.absorb(m);
  // With SHAKE128's rate of 168 this is 514 octets: three full blocks, then 10 that must come from
  // the fourth.
  std::vector<std::uint8_t> blocks(3 * Shake128::kRate + 10);
  s.squeeze_blocks(blocks.data(), 3);
  s.squeeze(std::span(blocks).subspan(3 * Shake128::kRate));
  // The buffer holds SHAKE256 output by now, so the SHAKE128 reference has to be computed again.
  shake128(m, one);
  EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), one.begin()));
}
