#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <iterator>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/backend/error.h"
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
  auto ctx = hash::context(types::HashAlgorithm::SHA1);
  EXPECT_TRUE(ctx.has_value());
  ctx->update(data);
  std::array<std::uint8_t, 20> out{};
  Status st = ctx->digest_into(out);
  if (!st) {
    EXPECT_EQ(st.error().display(), "SHA-1 Collision detected");
    EXPECT_EQ(backend::primitive_failure(st.error()), backend::PrimitiveFailure::Collision);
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
  auto ctx = hash::context(types::HashAlgorithm::SHA1);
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
    auto ctx = hash::context(types::HashAlgorithm::SHA1);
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

// The 32 disturbance vectors of the published table, in its order: type (I or II), K, b and the
// test step at which an attack's two computations share their state.
struct Vector {
  int type, k, b, test_step;
};
constexpr Vector kVectors[hash::kSha1CdVectors] = {
    {1, 43, 0, 58}, {1, 44, 0, 58}, {1, 45, 0, 58}, {1, 46, 0, 58}, {1, 46, 2, 58}, {1, 47, 0, 58}, {1, 47, 2, 58},
    {1, 48, 0, 58}, {1, 48, 2, 58}, {1, 49, 0, 58}, {1, 49, 2, 58}, {1, 50, 0, 65}, {1, 50, 2, 65}, {1, 51, 0, 65},
    {1, 51, 2, 65}, {1, 52, 0, 65}, {2, 45, 0, 58}, {2, 46, 0, 58}, {2, 46, 2, 58}, {2, 47, 0, 58}, {2, 48, 0, 58},
    {2, 49, 0, 58}, {2, 49, 2, 58}, {2, 50, 0, 65}, {2, 50, 2, 65}, {2, 51, 0, 65}, {2, 51, 2, 65}, {2, 52, 0, 65},
    {2, 53, 0, 65}, {2, 54, 0, 65}, {2, 55, 0, 65}, {2, 56, 0, 65}};

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return n % 32 == 0 ? x : (x << (n % 32)) | (x >> (32 - n % 32)); }

// The message differences of a vector, derived from its definition: the vector D is a SHA-1 message
// expansion fixed by its 16 words from K on, all zero but 2^b in word K + 15 and, for type II, 2^(31+b)
// in words K + 1 and K + 3; each of its bits starts a local collision, whose message corrections give
// dm_i = D_i ^ rotl(D_i−1, 5) ^ D_i−2 ^ rotl(D_i−3, 30) ^ rotl(D_i−4, 30) ^ rotl(D_i−5, 30).
std::array<std::uint32_t, 80> message_differences(const Vector& v) {
  std::array<std::uint32_t, 85> d{};  // d[i + 5] = D_i for i in -5..79
  auto at = [&](int i) -> std::uint32_t& { return d[static_cast<std::size_t>(i + 5)]; };
  at(v.k + 15) = rotl(1, v.b);
  if (v.type == 2) {
    at(v.k + 1) = at(v.k + 3) = rotl(1, 31 + v.b);
  }
  for (int i = v.k + 16; i < 80; ++i) {
    at(i) = rotl(at(i - 3) ^ at(i - 8) ^ at(i - 14) ^ at(i - 16), 1);
  }
  for (int i = v.k - 1; i >= -5; --i) {  // D_i from D_i+16 = rotl(D_i+13 ^ D_i+8 ^ D_i+2 ^ D_i, 1)
    at(i) = rotl(at(i + 16), 31) ^ at(i + 13) ^ at(i + 8) ^ at(i + 2);
  }
  std::array<std::uint32_t, 80> dm{};
  for (int i = 0; i < 80; ++i) {
    dm[static_cast<std::size_t>(i)] = at(i) ^ rotl(at(i - 1), 5) ^ at(i - 2) ^ rotl(at(i - 3), 30) ^
                                      rotl(at(i - 4), 30) ^ rotl(at(i - 5), 30);
  }
  return dm;
}

// SHA-1 as FIPS 180-4 §6.1.2 writes it, one step at a time in both directions.
using State = std::array<std::uint32_t, 5>;  // a, b, c, d, e

std::uint32_t f_k(int t, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if (t < 20) {
    return ((b & c) ^ (~b & d)) + 0x5a827999;
  }
  if (t < 40) {
    return (b ^ c ^ d) + 0x6ed9eba1;
  }
  if (t < 60) {
    return ((b & c) ^ (b & d) ^ (c & d)) + 0x8f1bbcdc;
  }
  return (b ^ c ^ d) + 0xca62c1d6;
}

void step(State& s, int t, std::uint32_t w) {
  const std::uint32_t temp = rotl(s[0], 5) + f_k(t, s[1], s[2], s[3]) + s[4] + w;
  s = {temp, s[0], rotl(s[1], 30), s[2], s[3]};
}

// The state before step t from the state after it.
void unstep(State& s, int t, std::uint32_t w) {
  const std::uint32_t a = s[1], b = rotl(s[2], 2), c = s[3], d = s[4];
  s = {a, b, c, d, s[0] - rotl(a, 5) - f_k(t, b, c, d) - w};
}

std::array<std::uint32_t, 80> expand(std::span<const std::uint8_t> block) {
  std::array<std::uint32_t, 80> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  }
  for (std::size_t i = 16; i < 80; ++i) {
    w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  return w;
}

TEST(CryptoSha1Cd, EveryVectorRecompressesFromItsTestStep) {
  // For random chaining values and blocks, each vector's sister computation — our state before the
  // vector's test step, message W ^ dm, stepped back to its chaining input and forward to its output —
  // must be the one recomputed here from the definitions. A wrong test step, a wrong or misplaced
  // message difference, or a wrong step in either direction gives other values.
  std::mt19937 rng(1703);
  for (std::size_t n = 0; n < hash::kSha1CdVectors; ++n) {
    const Vector& v = kVectors[n];
    SCOPED_TRACE("vector " + std::to_string(n) + ": " + (v.type == 1 ? "I(" : "II(") + std::to_string(v.k) + "," +
                 std::to_string(v.b) + ")");
    const auto dm = message_differences(v);
    for (int trial = 0; trial < 4; ++trial) {
      State ihv;
      for (auto& x : ihv) {
        x = static_cast<std::uint32_t>(rng());
      }
      Bytes block(64);
      for (auto& x : block) {
        x = static_cast<std::uint8_t>(rng());
      }
      const auto w = expand(block);
      State s = ihv;
      for (int t = 0; t < v.test_step; ++t) {
        step(s, t, w[static_cast<std::size_t>(t)]);
      }
      State in = s, out = s;
      for (int t = v.test_step - 1; t >= 0; --t) {
        unstep(in, t, w[static_cast<std::size_t>(t)] ^ dm[static_cast<std::size_t>(t)]);
      }
      for (int t = v.test_step; t < 80; ++t) {
        step(out, t, w[static_cast<std::size_t>(t)] ^ dm[static_cast<std::size_t>(t)]);
      }
      for (std::size_t i = 0; i < 5; ++i) {
        out[i] += in[i];
      }
      const auto sister = hash::sha1cd_sister(n, ihv, block);
      ASSERT_EQ(sister.input, in) << "trial " << trial;
      ASSERT_EQ(sister.output, out) << "trial " << trial;
    }
  }
}

TEST(CryptoSha1Cd, BlocksMeetingAVectorsConditionsAreRecompressed) {
  // The recompression is skipped for blocks that fail one of a vector's message-bit conditions, with
  // a shared pre-filter in front. Every block that meets all conditions of a vector must still get
  // that vector's recompression. The conditions are linear in the message bits, so such blocks are
  // drawn by solving them over GF(2); random blocks are checked against the conditions too.
  using Form = std::bitset<512>;  // a linear form over the 512 bits of the block (bit 32 j + p of word j)
  auto pivot_of = [](const Form& f) {
    std::size_t j = 0;
    while (!f[j]) {
      ++j;
    }
    return j;
  };
  std::array<std::array<Form, 32>, 80> bit_of{};
  for (std::size_t i = 0; i < 80; ++i) {
    for (std::size_t p = 0; p < 32; ++p) {
      if (i < 16) {
        bit_of[i][p].set(32 * i + p);
      } else {
        const std::size_t r = (p + 31) % 32;  // W_i = rotl(..., 1)
        bit_of[i][p] = bit_of[i - 3][r] ^ bit_of[i - 8][r] ^ bit_of[i - 14][r] ^ bit_of[i - 16][r];
      }
    }
  }
  auto to_block = [](const Form& x) {
    Bytes block(64, 0);
    for (std::size_t j = 0; j < 512; ++j) {
      if (x[j]) {
        block[(j / 32) * 4 + 3 - (j % 32) / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
      }
    }
    return block;
  };
  std::mt19937_64 rng(58);
  auto random_form = [&] {
    Form x;
    for (std::size_t j = 0; j < 512; ++j) {
      x[j] = (rng() & 1) != 0;
    }
    return x;
  };
  const State ihv = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (std::size_t n = 0; n < hash::kSha1CdVectors; ++n) {
    SCOPED_TRACE("vector " + std::to_string(n));
    const auto conditions = hash::sha1cd_conditions(n);
    ASSERT_FALSE(conditions.empty());
    // Reduced row echelon form: each row's pivot appears in no other row.
    std::vector<std::pair<Form, bool>> rows;
    for (const auto& c : conditions) {
      std::pair<Form, bool> row{bit_of[c.i][c.p] ^ bit_of[c.k][c.q], c.c != 0};
      for (const auto& [form, rhs] : rows) {
        const std::size_t pivot = pivot_of(form);
        if (row.first[pivot]) {
          row.first ^= form;
          row.second ^= rhs;
        }
      }
      if (row.first.none()) {
        ASSERT_FALSE(row.second) << "contradictory conditions";
        continue;
      }
      const std::size_t pivot = pivot_of(row.first);
      for (auto& [form, rhs] : rows) {
        if (form[pivot]) {
          form ^= row.first;
          rhs ^= row.second;
        }
      }
      rows.push_back(row);
    }
    for (int trial = 0; trial < 16; ++trial) {
      Form x = random_form();
      for (const auto& [form, rhs] : rows) {
        if (((form & x).count() % 2 == 1) != rhs) {
          x.flip(pivot_of(form));
        }
      }
      const Bytes block = to_block(x);
      const auto w = expand(block);
      for (const auto& c : conditions) {
        ASSERT_EQ(((w[c.i] >> c.p) ^ (w[c.k] >> c.q) ^ c.c) & 1, 0u);
      }
      EXPECT_TRUE(hash::sha1cd_sister(n, ihv, block).checked) << "trial " << trial;
    }
    for (int trial = 0; trial < 16; ++trial) {
      const Bytes block = to_block(random_form());
      const auto w = expand(block);
      bool all = true;
      for (const auto& c : conditions) {
        all = all && (((w[c.i] >> c.p) ^ (w[c.k] >> c.q) ^ c.c) & 1) == 0;
      }
      EXPECT_EQ(hash::sha1cd_sister(n, ihv, block).checked, all) << "random trial " << trial;
    }
  }
}

}  // namespace
}  // namespace pypelvane::crypto
