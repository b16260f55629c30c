#include <gtest/gtest.h>

#include <array>
#include <random>
#include <utility>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mldsa_internal.h"
#include "crypto/pqc/pqc_test_util.h"

using namespace pypelvane;
using namespace pypelvane::crypto::pqc;
using pqc_test::hex;
using pqc_test::lower;
using pqc_test::read_kat;
using pqc_test::sha3_hex;
using pqc_test::unhex;

namespace {

MlDsaParams params_of(const std::string& name) {
  if (name == "ML-DSA-65") {
    return MlDsaParams::MlDsa65;
  }
  EXPECT_EQ(name, "ML-DSA-87");
  return MlDsaParams::MlDsa87;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(start + 13 * i);
  }
  return v;
}

}  // namespace

TEST(PqcMlDsa, DecomposeMatchesDefinitionForEveryResidue) {
  // FIPS 204 Alg. 36 with 2γ2 = (q − 1)/16, written out with divisions.
  constexpr std::int32_t q = mldsa_detail::kMlDsaQ;
  constexpr std::int32_t alpha = (q - 1) / 16;
  for (std::int32_t r = 0; r < q; ++r) {
    std::int32_t r0 = r % alpha;
    if (r0 > alpha / 2) {
      r0 -= alpha;
    }
    std::int32_t r1;
    if (r - r0 == q - 1) {
      r1 = 0;
      r0 -= 1;
    } else {
      r1 = (r - r0) / alpha;
    }
    std::int32_t g1, g0;
    mldsa_detail::decompose(r, g1, g0);
    ASSERT_EQ(g1, r1) << r;
    ASSERT_EQ(g0, r0) << r;
  }
}

TEST(PqcMlDsa, AcvpKeyGen) {
  const auto kats = read_kat("acvp/mldsa-keygen.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    auto kp = mldsa_keygen(params_of(t.at("parameterSet")), unhex(t.at("seed")));
    ASSERT_TRUE(kp) << kp.error().display();
    EXPECT_EQ(hex(kp->public_key), lower(t.at("pk"))) << "tcId " << t.at("tcId");
    EXPECT_EQ(sha3_hex(kp->secret_key.span()), t.at("sk_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlDsa, AcvpSigGenInternal) {
  const auto kats = read_kat("acvp/mldsa-siggen.kat");
  ASSERT_EQ(kats.size(), 16u);
  for (const auto& t : kats) {
    auto sig = mldsa_sign_internal(params_of(t.at("parameterSet")), unhex(t.at("sk")), unhex(t.at("message")),
                                   unhex(t.at("rnd")));
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sha3_hex(*sig), t.at("signature_sha3_256")) << "tcId " << t.at("tcId");
  }
}

TEST(PqcMlDsa, AcvpSigVerInternal) {
  const auto kats = read_kat("acvp/mldsa-sigver.kat");
  ASSERT_EQ(kats.size(), 30u);
  for (const auto& t : kats) {
    const auto st = mldsa_verify_internal(params_of(t.at("parameterSet")), unhex(t.at("pk")),
                                          unhex(t.at("message")), unhex(t.at("signature")));
    if (t.at("testPassed") == "true") {
      EXPECT_TRUE(st) << "tcId " << t.at("tcId") << ": " << st.error().display();
    } else {
      ASSERT_FALSE(st) << "tcId " << t.at("tcId");
      EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature) << "tcId " << t.at("tcId");
    }
  }
}

TEST(PqcMlDsa, ExternalInterfaceRoundTrip) {
  for (auto p : {MlDsaParams::MlDsa65, MlDsaParams::MlDsa87}) {
    const auto seed = bytes(32, 1);
    auto kp = mldsa_keygen(p, seed);
    ASSERT_TRUE(kp);
    const auto msg = bytes(100, 7);
    const auto ctx = bytes(9, 3);

    auto det1 = mldsa_sign(p, kp->secret_key, msg, {}, SigningMode::Deterministic);
    auto det2 = mldsa_sign_seed(p, seed, msg, {}, SigningMode::Deterministic);
    ASSERT_TRUE(det1 && det2);
    EXPECT_EQ(*det1, *det2);
    EXPECT_EQ(det1->size(), mldsa_signature_size(p));
    EXPECT_TRUE(mldsa_verify(p, kp->public_key, msg, *det1));
    // The external form is the internal one over M′ = 0 ‖ |ctx| ‖ ctx ‖ M with rnd = 0^32.
    std::vector<std::uint8_t> mprime{0, 0};
    mprime.insert(mprime.end(), msg.begin(), msg.end());
    auto internal = mldsa_sign_internal(p, kp->secret_key, mprime, std::vector<std::uint8_t>(32, 0));
    ASSERT_TRUE(internal);
    EXPECT_EQ(*internal, *det1);

    // Hedged signatures differ from each other and verify; a context binds the signature.
    auto h1 = mldsa_sign(p, kp->secret_key, msg, ctx);
    auto h2 = mldsa_sign(p, kp->secret_key, msg, ctx);
    ASSERT_TRUE(h1 && h2);
    EXPECT_NE(*h1, *h2);
    EXPECT_TRUE(mldsa_verify(p, kp->public_key, msg, *h1, ctx));
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, *h1));
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, *det1, ctx));

    // Manipulations: the message, the challenge, z, the hint area.
    auto other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(mldsa_verify(p, kp->public_key, other, *det1));
    for (std::size_t pos : {std::size_t{0}, std::size_t{100}, det1->size() - 1}) {
      auto bad = *det1;
      bad[pos] ^= 0x10;
      const auto st = mldsa_verify(p, kp->public_key, msg, bad);
      ASSERT_FALSE(st) << pos;
      EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature);
    }
  }
}

TEST(PqcMlDsa, BadInputsAreErrors) {
  const auto p = MlDsaParams::MlDsa65;
  auto kp = mldsa_keygen(p, bytes(32, 5));
  ASSERT_TRUE(kp);
  const auto msg = bytes(10, 0);
  auto sig = *mldsa_sign(p, kp->secret_key, msg);
  auto detail = [](const Status& s) { return s ? std::string("ok") : s.error().openpgp()->detail(); };
  auto status_of = [](auto r) -> Status {
    if (r) {
      return ok();
    }
    return std::unexpected(r.error());
  };
  EXPECT_EQ(detail(status_of(mldsa_keygen(p, bytes(31, 0)))), "ML-DSA-65 seed must be 32 octets, got 31");
  EXPECT_EQ(detail(status_of(mldsa_sign(p, std::span(kp->secret_key.span()).first(4031), msg))),
            "ML-DSA-65 secret key must be 4032 octets, got 4031");
  EXPECT_EQ(detail(status_of(mldsa_sign(p, kp->secret_key, msg, bytes(256, 0)))),
            "context string must be at most 255 octets, got 256");
  EXPECT_EQ(detail(mldsa_verify(MlDsaParams::MlDsa87, kp->public_key, msg, sig)),
            "ML-DSA-87 public key must be 2592 octets, got 1952");
  auto long_sig = sig;
  long_sig.push_back(0);
  EXPECT_EQ(detail(mldsa_verify(p, kp->public_key, msg, long_sig)), "ML-DSA-65 signature must be 3309 octets, got 3310");
  EXPECT_EQ(detail(mldsa_verify(p, kp->public_key, msg, std::span(sig).first(10))),
            "ML-DSA-65 signature must be 3309 octets, got 10");
  EXPECT_EQ(detail(status_of(mldsa_sign_internal(p, kp->secret_key, msg, bytes(31, 0)))),
            "ML-DSA-65 signing randomness must be 32 octets, got 31");

  // Malformed hint encodings (FIPS 204 Alg. 21) fail verification rather than crash.
  const std::size_t hint = 48 + 640 * 5;
  auto bad = sig;
  bad[hint + 55] = 56;  // first row claims more than ω positions
  const Status too_many = mldsa_verify(p, kp->public_key, msg, bad);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), ErrorKind::BadSignature);
  bad = sig;
  bad[hint + 54] = 1;  // non-zero padding after the last position
  EXPECT_FALSE(mldsa_verify(p, kp->public_key, msg, bad));
}

namespace {

// Signatures on the edges of the verifier's limits: ‖z‖∞ < γ1 − β (FIPS 204 Alg. 8) and at most ω
// hints (Alg. 21). They are made here, with the arithmetic written out from the definitions (the
// matrix product by evaluation at the roots of X^256 + 1, no NTT), for a key whose secret vectors are
// zero: s1 = s2 = 0, so t1 = 0 and the verifier's A·z − c·t1·2^d is A·z itself. Such a signer may pick
// every coefficient of z and every hint position, which a real key's signer cannot (its hints follow
// from c·t0), so a signature can sit exactly on a limit without any search.
namespace edge {

constexpr std::int64_t kQ = mldsa_detail::kMlDsaQ;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int64_t kGamma2 = (kQ - 1) / 32;

struct Set {
  MlDsaParams params;
  int k, l, beta, omega;
  std::size_t c_tilde;
};
constexpr Set kSets[] = {{MlDsaParams::MlDsa65, 6, 5, 196, 55, 48}, {MlDsaParams::MlDsa87, 8, 7, 120, 75, 64}};

using Poly = std::array<std::int64_t, 256>;

std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  for (b %= kQ; e > 0; e >>= 1, b = b * b % kQ) {
    if (e & 1) {
      r = r * b % kQ;
    }
  }
  return r;
}

// Decompose (Alg. 36) and UseHint (Alg. 40) for r in [0, q).
std::pair<std::int64_t, std::int64_t> decompose(std::int64_t r) {
  std::int64_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) {
    r0 -= 2 * kGamma2;
  }
  if (r - r0 == kQ - 1) {
    return {0, r0 - 1};
  }
  return {(r - r0) / (2 * kGamma2), r0};
}

std::int64_t use_hint(bool h, std::int64_t r) {
  const auto [r1, r0] = decompose(r);
  if (!h) {
    return r1;
  }
  return r0 > 0 ? (r1 + 1) % 16 : (r1 + 15) % 16;
}

struct Hint {
  int row;
  int index;  // rising within a row
};

class ZeroKeySigner {
 public:
  explicit ZeroKeySigner(const Set& s) : s_(s), pk_(32 + 320 * static_cast<std::size_t>(s.k), 0) {
    for (std::size_t i = 0; i < 32; ++i) {
      pk_[i] = static_cast<std::uint8_t>(0xa5 ^ (17 * i));  // ρ; t1 = 0 packs to zero octets
    }
    // ExpandA (Alg. 32) with RejNTTPoly (Alg. 30): Â[r][s] from SHAKE128(ρ ‖ s ‖ r).
    a_hat_.resize(static_cast<std::size_t>(s.k * s.l));
    for (int r = 0; r < s.k; ++r) {
      for (int c = 0; c < s.l; ++c) {
        Shake128 xof;
        xof.absorb(std::span(pk_).first(32));
        xof.absorb_byte(static_cast<std::uint8_t>(c));
        xof.absorb_byte(static_cast<std::uint8_t>(r));
        Poly& a = a_hat_[static_cast<std::size_t>(r * s.l + c)];
        for (std::size_t n = 0; n < 256;) {
          std::array<std::uint8_t, 3> b;
          xof.squeeze(b);
          const std::int64_t v = b[0] | b[1] << 8 | (b[2] & 0x7f) << 16;
          if (v < kQ) {
            a[n++] = v;
          }
        }
      }
    }
    // Entry i of an NTT image is the value at ζ^(2·BitRev8(i) + 1), ζ = 1753 (FIPS 204 §7.5).
    for (int i = 0; i < 256; ++i) {
      int rev = 0;
      for (int b = 0; b < 8; ++b) {
        rev |= ((i >> b) & 1) << (7 - b);
      }
      roots_[static_cast<std::size_t>(i)] = pow_mod(1753, 2 * rev + 1);
    }
  }

  const std::vector<std::uint8_t>& public_key() const { return pk_; }

  // σ = c̃ ‖ BitPack(z, γ1 − 1, γ1) ‖ HintBitPack(h) over M′. The hint octets are written the way
  // Alg. 20 lays them out even past ω positions, where the last ones land on the count octets; the
  // caller then has to choose positions that agree with the counts there.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message_prime, const std::vector<Poly>& z,
                                 const std::vector<Hint>& hints) const {
    const auto k = static_cast<std::size_t>(s_.k);
    const auto l = static_cast<std::size_t>(s_.l);
    // w = A·z: evaluate z at the roots, multiply by Â there, interpolate back.
    std::vector<Poly> z_hat(l);
    for (std::size_t c = 0; c < l; ++c) {
      for (std::size_t i = 0; i < 256; ++i) {
        std::int64_t acc = 0, x = 1;
        for (std::size_t j = 0; j < 256; ++j, x = x * roots_[i] % kQ) {
          acc = (acc + (z[c][j] % kQ + kQ) * x) % kQ;
        }
        z_hat[c][i] = acc;
      }
    }
    const std::int64_t inv256 = pow_mod(256, kQ - 2);
    std::vector<std::array<std::int64_t, 256>> w1(k);
    for (std::size_t r = 0; r < k; ++r) {
      Poly w_hat{};
      for (std::size_t i = 0; i < 256; ++i) {
        for (std::size_t c = 0; c < l; ++c) {
          w_hat[i] = (w_hat[i] + a_hat_[r * l + c][i] * z_hat[c][i]) % kQ;
        }
      }
      Poly w{};
      for (std::size_t i = 0; i < 256; ++i) {
        const std::int64_t inv_root = pow_mod(roots_[i], 511);
        std::int64_t x = 1;
        for (std::size_t j = 0; j < 256; ++j, x = x * inv_root % kQ) {
          w[j] = (w[j] + w_hat[i] * x) % kQ;
        }
      }
      for (std::size_t j = 0; j < 256; ++j) {
        w[j] = w[j] * inv256 % kQ;
      }
      for (std::size_t j = 0; j < 256; ++j) {
        w1[r][j] = use_hint(false, w[j]);
      }
      for (const Hint& h : hints) {
        if (h.row == static_cast<int>(r)) {
          w1[r][static_cast<std::size_t>(h.index)] = use_hint(true, w[static_cast<std::size_t>(h.index)]);
        }
      }
    }
    // μ = H(H(pk, 64) ‖ M′, 64); c̃ = H(μ ‖ w1Encode(w1), λ/4).
    std::array<std::uint8_t, 64> tr, mu;
    shake256(pk_, tr);
    Shake256 hm;
    hm.absorb(tr);
    hm.absorb(message_prime);
    hm.squeeze(mu);
    Shake256 hc;
    hc.absorb(mu);
    for (const auto& p : w1) {
      hc.absorb(pack(p, 4, 0));
    }
    std::vector<std::uint8_t> sig(s_.c_tilde);
    hc.squeeze(sig);
    for (const auto& p : z) {
      const auto packed = pack(p, 20, kGamma1);
      sig.insert(sig.end(), packed.begin(), packed.end());
    }
    const auto omega = static_cast<std::size_t>(s_.omega);
    std::vector<std::uint8_t> counts(k);
    for (const Hint& h : hints) {
      for (std::size_t r = static_cast<std::size_t>(h.row); r < k; ++r) {
        ++counts[r];
      }
    }
    std::vector<std::uint8_t> y(omega + k, 0);
    std::size_t at = 0;
    for (std::size_t r = 0; r < k; ++r) {
      for (const Hint& h : hints) {
        if (h.row == static_cast<int>(r)) {
          if (at >= omega) {
            EXPECT_EQ(h.index, counts[at - omega]) << "a position past ω must equal the count octet it lands on";
          }
          y[at++] = static_cast<std::uint8_t>(h.index);
        }
      }
    }
    std::copy(counts.begin(), counts.end(), y.begin() + static_cast<std::ptrdiff_t>(omega));
    sig.insert(sig.end(), y.begin(), y.end());
    return sig;
  }

 private:
  // Little-endian bit packing of `offset` − coefficient (Alg. 16, 17; offset 0 packs the value).
  static std::vector<std::uint8_t> pack(const Poly& p, int bits, std::int64_t offset) {
    std::vector<std::uint8_t> out(32 * static_cast<std::size_t>(bits), 0);
    std::size_t bit = 0;
    for (const std::int64_t c : p) {
      const std::int64_t v = offset == 0 ? c : offset - c;
      for (int b = 0; b < bits; ++b, ++bit) {
        out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | ((v >> b) & 1) << (bit % 8));
      }
    }
    return out;
  }

  Set s_;
  std::vector<std::uint8_t> pk_;
  std::vector<Poly> a_hat_;
  std::array<std::int64_t, 256> roots_{};
};

// A response with every coefficient strictly inside the bound.
std::vector<Poly> inside_response(const Set& s, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::int64_t m = kGamma1 - s.beta - 1;
  std::uniform_int_distribution<std::int64_t> coefficient(-m, m);
  std::vector<Poly> z(static_cast<std::size_t>(s.l));
  for (auto& p : z) {
    for (auto& c : p) {
      c = coefficient(rng);
    }
  }
  return z;
}

Status verify(const Set& s, const ZeroKeySigner& signer, std::span<const std::uint8_t> m, std::span<const std::uint8_t> sig) {
  return mldsa_verify_internal(s.params, signer.public_key(), m, sig);
}

}  // namespace edge
}  // namespace

TEST(PqcMlDsa, ResponseExactlyOnTheBoundIsRejected) {
  using namespace edge;
  const auto m = bytes(40, 9);
  for (const Set& s : kSets) {
    SCOPED_TRACE(mldsa_name(s.params));
    const ZeroKeySigner signer(s);
    const std::int32_t bound = kGamma1 - s.beta;
    struct Case {
      int poly, index;
      std::int64_t value;
      bool accepted;
    };
    const Case cases[] = {
        {0, 0, bound - 1, true},           {s.l - 1, 255, -(bound - 1), true},
        {0, 0, bound, false},              {s.l - 1, 255, -bound, false},
        {s.l / 2, 100, bound, false},      {s.l / 2, 100, kGamma1, false},
    };
    for (const Case& c : cases) {
      auto z = inside_response(s, static_cast<std::uint64_t>(c.poly * 1000 + c.index));
      z[static_cast<std::size_t>(c.poly)][static_cast<std::size_t>(c.index)] = c.value;
      // A few hints, so that the signature uses every part of the encoding.
      const auto sig = signer.sign(m, z, {{0, 3}, {0, 200}, {s.k - 1, 7}});
      ASSERT_EQ(sig.size(), mldsa_signature_size(s.params));
      const Status st = verify(s, signer, m, sig);
      EXPECT_EQ(st.has_value(), c.accepted) << "z[" << c.poly << "][" << c.index << "] = " << c.value;
      if (!c.accepted && !st) {
        EXPECT_EQ(st.error().kind(), ErrorKind::BadSignature);
      }
    }
  }
}

TEST(PqcMlDsa, HintCountLimitIsExact) {
  using namespace edge;
  const auto m = bytes(33, 4);
  for (const Set& s : kSets) {
    SCOPED_TRACE(mldsa_name(s.params));
    const ZeroKeySigner signer(s);
    const auto z = inside_response(s, 77);
    // Row 0 takes positions 0 … n − 1 and the last row 1 … n (ω + 1 hints in all) or 1 … n − 1 (ω).
    // With ω + 1 hints the last position, n, is also the count octet of row 0: the only layout in
    // which a verifier that allowed one more hint would find a consistent encoding.
    const int n = (s.omega + 1) / 2;
    for (const int total : {s.omega, s.omega + 1}) {
      std::vector<Hint> hints;
      for (int i = 0; i < n; ++i) {
        hints.push_back({0, i});
      }
      for (int i = 1; i <= total - n; ++i) {
        hints.push_back({s.k - 1, i});
      }
      const auto sig = signer.sign(m, z, hints);
      const Status st = verify(s, signer, m, sig);
      EXPECT_EQ(st.has_value(), total <= s.omega) << total << " hints";
    }
  }
}
