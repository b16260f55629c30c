// SHA-1 (FIPS 180-4) with collision detection by counter-cryptanalysis (Stevens, "Counter-
// cryptanalysis", CRYPTO 2013; Stevens and Shumow, "Speeding up detection of SHA-1 collision
// attacks using unavoidable attack conditions", USENIX Security 2017).
//
// Every known practical SHA-1 collision attack builds its near-collision blocks along one of 32
// disturbance vectors. For each compressed block and each vector we form the message the attacker's
// other block would have (our expanded message XOR the vector's message differences), take our
// internal state at the vector's test step — where an attack's two computations have equal states —
// and recompute the other block's chaining input (stepping backwards) and output (stepping
// forwards). If that sister computation ends in the same chaining value as ours, the block is one
// half of a collision built by such an attack.
//
// The recompression is only run for vectors whose message-bit conditions hold for the block:
// relations between expanded message bits that attacks along the vector satisfy (derived by
// tools/gen_sha1dc_table.py from the vectors themselves; its comment gives the model and its
// margins). A random block passes all conditions of some vector with probability about 1/3, so
// the check costs a fraction of a compression per block on average.
#include "openpgp/crypto/sha1cd.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "openpgp/crypto/backend/error.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::hash {

namespace {

struct DisturbanceVector {
  int type;
  int k;
  int b;
  int test_step;
  int first_condition;
  int condition_count;
  std::array<std::uint32_t, 80> dm;
};

using Condition = Sha1CdCondition;

constexpr DisturbanceVector kVectors[] = {
#define PV_SHA1DC_VECTORS
#include "openpgp/crypto/sha1dc_table.inc"
#undef PV_SHA1DC_VECTORS
};
static_assert(std::size(kVectors) == 32);

constexpr Condition kConditions[] = {
#define PV_SHA1DC_CONDITIONS
#include "openpgp/crypto/sha1dc_table.inc"
#undef PV_SHA1DC_CONDITIONS
};

#define PV_SHA1DC_PREFILTER
#include "openpgp/crypto/sha1dc_table.inc"
#undef PV_SHA1DC_PREFILTER

bool conditions_hold(const DisturbanceVector& dv, const std::uint32_t* w) {
  for (int n = 0; n < dv.condition_count; ++n) {
    const Condition& c = kConditions[dv.first_condition + n];
    if ((((w[c.i] >> c.p) ^ (w[c.k] >> c.q)) & 1U) != c.c) {
      return false;
    }
  }
  return true;
}

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr std::uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// f + K of step I (known at compile time, so every step below is specialised).
template <int I>
inline std::uint32_t f_k(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if constexpr (I < 20) {
    return (d ^ (b & (c ^ d))) + kK[0];
  } else if constexpr (I < 40) {
    return (b ^ c ^ d) + kK[1];
  } else if constexpr (I < 60) {
    return ((b & c) | (d & (b | c))) + kK[2];
  } else {
    return (b ^ c ^ d) + kK[3];
  }
}

struct Sha1State {
  std::uint32_t a, b, c, d, e;
};

// Step I forward: the state before step I becomes the state before step I + 1.
template <int I>
inline void step(Sha1State& s, const std::uint32_t* w) {
  const std::uint32_t t = rotl(s.a, 5) + f_k<I>(s.b, s.c, s.d) + s.e + w[I];
  s = {t, s.a, rotl(s.b, 30), s.c, s.d};
}

// Step I backward: the state before step I + 1 becomes the state before step I.
template <int I>
inline void unstep(Sha1State& s, const std::uint32_t* w) {
  const std::uint32_t a = s.b;
  const std::uint32_t b = rotr(s.c, 30);
  s = {a, b, s.d, s.e, s.a - (rotl(a, 5) + f_k<I>(b, s.d, s.e) + w[I])};
}

template <int From, int... Is>
inline void forward_from(Sha1State& s, const std::uint32_t* w, std::integer_sequence<int, Is...>) {
  (step<From + Is>(s, w), ...);
}

template <int From, int... Is>
inline void backward_from(Sha1State& s, const std::uint32_t* w, std::integer_sequence<int, Is...>) {
  (unstep<From - 1 - Is>(s, w), ...);
}

// A sister block's chaining input and output.
struct Sister {
  Sha1State in;
  std::array<std::uint32_t, 5> out;
};

// The sister computation for test step T: from the state before step T, back to the chaining
// input and forward to the end.
template <int T>
Sister sister_from(const std::uint32_t* w2, const Sha1State& start) {
  Sha1State in2 = start;
  backward_from<T>(in2, w2, std::make_integer_sequence<int, T>{});
  Sha1State out2 = start;
  forward_from<T>(out2, w2, std::make_integer_sequence<int, 80 - T>{});
  return {in2, {in2.a + out2.a, in2.b + out2.b, in2.c + out2.c, in2.d + out2.d, in2.e + out2.e}};
}

// One block of SHA-1 with what the detection needs: the expanded message, the states before the
// test steps 58 and 65, and the output chaining value.
struct Compressed {
  std::uint32_t w[80];
  Sha1State at58;
  Sha1State at65;
  std::array<std::uint32_t, 5> out;
};

void compress_block(const std::array<std::uint32_t, 5>& ihv, const std::uint8_t* block, Compressed& r) {
  for (int i = 0; i < 16; ++i) {
    r.w[i] = load_be<std::uint32_t>(block + 4 * i);
  }
  // Our computation, keeping the states before steps 58 and 65 (the vectors' test steps). The
  // registers rotate through the names instead of being moved.
  std::uint32_t a = ihv[0], b = ihv[1], c = ihv[2], d = ihv[3], e = ihv[4];
  // The message expansion is done step by step, interleaved with the rounds: a separate loop gets
  // vectorised by the compiler into a chain of store-to-load stalls.
#define PV_SHA1_STEP(F, K, a, b, c, d, e, i)                                           \
  if ((i) >= 16) {                                                                   \
    r.w[i] = rotl(r.w[(i) - 3] ^ r.w[(i) - 8] ^ r.w[(i) - 14] ^ r.w[(i) - 16], 1);   \
  }                                                                                  \
  e += rotl(a, 5) + (F) + (K) + r.w[i];                                              \
  b = rotl(b, 30);
#define PV_F1(b, c, d) (d ^ (b & (c ^ d)))
#define PV_F2(b, c, d) (b ^ c ^ d)
#define PV_F3(b, c, d) ((b & c) | (d & (b | c)))
#define PV_ROUND5(F, K, i)                                  \
  PV_SHA1_STEP(F(b, c, d), K, a, b, c, d, e, (i))         \
  PV_SHA1_STEP(F(a, b, c), K, e, a, b, c, d, (i) + 1)     \
  PV_SHA1_STEP(F(e, a, b), K, d, e, a, b, c, (i) + 2)     \
  PV_SHA1_STEP(F(d, e, a), K, c, d, e, a, b, (i) + 3)     \
  PV_SHA1_STEP(F(c, d, e), K, b, c, d, e, a, (i) + 4)
  PV_ROUND5(PV_F1, kK[0], 0)
  PV_ROUND5(PV_F1, kK[0], 5)
  PV_ROUND5(PV_F1, kK[0], 10)
  PV_ROUND5(PV_F1, kK[0], 15)
  PV_ROUND5(PV_F2, kK[1], 20)
  PV_ROUND5(PV_F2, kK[1], 25)
  PV_ROUND5(PV_F2, kK[1], 30)
  PV_ROUND5(PV_F2, kK[1], 35)
  PV_ROUND5(PV_F3, kK[2], 40)
  PV_ROUND5(PV_F3, kK[2], 45)
  PV_ROUND5(PV_F3, kK[2], 50)
  // Steps 55..57, then the state before step 58.
  PV_SHA1_STEP(PV_F3(b, c, d), kK[2], a, b, c, d, e, 55)
  PV_SHA1_STEP(PV_F3(a, b, c), kK[2], e, a, b, c, d, 56)
  PV_SHA1_STEP(PV_F3(e, a, b), kK[2], d, e, a, b, c, 57)
  // After 58 steps (58 = 5 × 11 + 3) the names have rotated three times: A is in c.
  r.at58 = {c, d, e, a, b};
  PV_SHA1_STEP(PV_F3(d, e, a), kK[2], c, d, e, a, b, 58)
  PV_SHA1_STEP(PV_F3(c, d, e), kK[2], b, c, d, e, a, 59)
  PV_ROUND5(PV_F2, kK[3], 60)
  r.at65 = {a, b, c, d, e};
  PV_ROUND5(PV_F2, kK[3], 65)
  PV_ROUND5(PV_F2, kK[3], 70)
  PV_ROUND5(PV_F2, kK[3], 75)
#undef PV_ROUND5
#undef PV_F1
#undef PV_F2
#undef PV_F3
#undef PV_SHA1_STEP
  r.out = {ihv[0] + a, ihv[1] + b, ihv[2] + c, ihv[3] + d, ihv[4] + e};
}

// The sister block of `dv` for our block: our state before the vector's test step, message
// w ^ dm.
Sister sister_of(const DisturbanceVector& dv, const Compressed& r) {
  std::uint32_t w2[80];
  for (std::size_t i = 0; i < 80; ++i) {
    w2[i] = r.w[i] ^ dv.dm[i];
  }
  return dv.test_step == 58 ? sister_from<58>(w2, r.at58) : sister_from<65>(w2, r.at65);
}

// Does the sister block end in our chaining value?
bool recompression_collides(const DisturbanceVector& dv, const Compressed& r) { return sister_of(dv, r).out == r.out; }

// The vectors whose recompression a block needs (bit n for vector n): a few shared conditions rule
// out most vectors at once; the survivors get all their conditions checked.
std::uint32_t vectors_to_check(const std::uint32_t* w) {
  std::uint32_t need = 0;
  for (std::uint32_t m = candidate_vectors(w); m != 0; m &= m - 1) {
    const int n = std::countr_zero(m);
    if (conditions_hold(kVectors[n], w)) {
      need |= 1U << n;
    }
  }
  return need;
}

class Sha1Cd final : public State {
 public:
  Sha1Cd() { reset(); }
  Sha1Cd(const Sha1Cd&) = default;
  Sha1Cd& operator=(const Sha1Cd&) = delete;

  void update(std::span<const std::uint8_t> data) override {
    if (data.empty()) {
      return;  // (an empty span may carry a null pointer, which memcpy must not see)
    }
    total_ += data.size();
    if (buffered_ != 0) {
      const std::size_t n = std::min(data.size(), buffer_.size() - buffered_);
      std::memcpy(buffer_.data() + buffered_, data.data(), n);
      buffered_ += n;
      data = data.subspan(n);
      if (buffered_ < buffer_.size()) {
        return;
      }
      compress(buffer_.data());
      buffered_ = 0;
    }
    while (data.size() >= 64) {
      compress(data.data());
      data = data.subspan(64);
    }
    if (!data.empty()) {
      std::memcpy(buffer_.data(), data.data(), data.size());
    }
    buffered_ = data.size();
  }

  std::size_t digest_size() const override { return 20; }

  Status finalize(std::span<std::uint8_t> out) override {
    PV_CHECK(out.size() == 20, "digest buffer has the wrong size");
    const std::uint64_t bits = total_ * 8;
    std::array<std::uint8_t, 72> pad{};
    pad[0] = 0x80;
    const std::size_t padlen = (buffered_ < 56 ? 56 : 120) - buffered_;
    store_be(pad.data() + padlen, bits);
    update(std::span(pad).first(padlen + 8));
    for (std::size_t i = 0; i < 5; ++i) {
      store_be(out.data() + 4 * i, ihv_[i]);
    }
    const bool found = found_;
    reset();
    if (found) {
      return std::unexpected(
          backend::primitive_error(backend::PrimitiveFailure::Collision, "SHA-1 Collision detected"));
    }
    return ok();
  }

  std::unique_ptr<State> clone() const override { return std::make_unique<Sha1Cd>(*this); }

  ~Sha1Cd() override { types::secure_wipe(buffer_.data(), buffer_.size()); }

 private:
  void reset() {
    ihv_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    total_ = 0;
    buffered_ = 0;
    found_ = false;
  }

  void compress(const std::uint8_t* block) {
    Compressed r;
    compress_block(ihv_, block, r);
    for (std::uint32_t m = vectors_to_check(r.w); m != 0; m &= m - 1) {
      if (recompression_collides(kVectors[std::countr_zero(m)], r)) {
        found_ = true;
      }
    }
    ihv_ = r.out;
  }

  std::array<std::uint32_t, 5> ihv_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  bool found_ = false;
};

}  // namespace

std::unique_ptr<State> make_sha1cd_state() { return std::make_unique<Sha1Cd>(); }

bool sha1cd_self_check(std::span<const std::uint8_t> block) {
  PV_CHECK(block.size() == 64, "one block expected");
  const std::array<std::uint32_t, 5> ihv = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Compressed r;
  compress_block(ihv, block.data(), r);
  DisturbanceVector none{};
  bool ok = true;
  for (int t : {58, 65}) {
    none.test_step = t;
    ok = ok && recompression_collides(none, r);
  }
  return ok;
}

Sha1CdSister sha1cd_sister(std::size_t vector, const std::array<std::uint32_t, 5>& ihv,
                           std::span<const std::uint8_t> block) {
  PV_CHECK(vector < std::size(kVectors) && block.size() == 64, "a vector index and one block expected");
  Compressed r;
  compress_block(ihv, block.data(), r);
  const Sister s = sister_of(kVectors[vector], r);
  return {{s.in.a, s.in.b, s.in.c, s.in.d, s.in.e}, s.out, ((vectors_to_check(r.w) >> vector) & 1U) != 0};
}

std::span<const Sha1CdCondition> sha1cd_conditions(std::size_t vector) {
  PV_CHECK(vector < std::size(kVectors), "no such disturbance vector");
  const DisturbanceVector& dv = kVectors[vector];
  return std::span(kConditions).subspan(static_cast<std::size_t>(dv.first_condition),
                                         static_cast<std::size_t>(dv.condition_count));
}

}  // namespace pypelvane::crypto::hash
