// Constant-time check of the post-quantum secret-key operations.
//
// Built from the pqc sources with PV_PQC_CT_CHECK and run under valgrind's memcheck (ctest
// `pqc_constant_time`). Every secret input is marked undefined; memcheck then reports any
// conditional branch or memory address that depends on it. The code itself declares public, at the
// point where they become public, only values the schemes publish: ρ, t1, c̃, z and h of ML-DSA,
// ρ of ML-KEM, R, the tree roots and the signature parts of SLH-DSA, and the accept/reject
// decisions of the FIPS 204 rejection loops.
//
// Covered: ML-KEM-768/1024 key generation, encapsulation (secret m) and decapsulation of a valid
// and of a manipulated ciphertext (implicit rejection); ML-DSA-65/87 key generation and hedged and
// deterministic signing; SLH-DSA-SHAKE-128f key generation and hedged signing (the 128s and 256s
// sets run the same code with other sizes and take too long under valgrind).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"

using namespace pypelvane::crypto::pqc;

namespace {

int failures = 0;

void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void publish(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

void expect(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  failures += ok ? 0 : 1;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(start + 37 * i);
  }
  return v;
}

// A random source whose output memcheck treats as secret.
pypelvane::Status secret_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(i * 101 + 7);
  }
  secret(out.data(), out.size());
  return pypelvane::ok();
}

void check_mlkem(MlKemParams p) {
  auto seed = pattern(64, 1);
  secret(seed.data(), seed.size());
  auto kp = mlkem_keygen(p, seed);
  expect(kp.has_value(), "ML-KEM keygen");
  const std::size_t k = p == MlKemParams::MlKem768 ? 3 : 4;
  // ek and H(ek), inside dk too, are public.
  publish(kp->encapsulation_key.data(), kp->encapsulation_key.size());
  publish(kp->decapsulation_key.data() + 384 * k, 384 * k + 64);

  auto m = pattern(32, 9);
  secret(m.data(), m.size());
  auto enc = mlkem_encaps_derand(p, kp->encapsulation_key, m);
  expect(enc.has_value(), "ML-KEM encaps");
  publish(enc->ciphertext.data(), enc->ciphertext.size());

  auto key = mlkem_decaps(p, kp->decapsulation_key, enc->ciphertext);
  auto bad_ct = enc->ciphertext;
  bad_ct[5] ^= 1;
  auto rejected = mlkem_decaps(p, kp->decapsulation_key, bad_ct);
  expect(key.has_value() && rejected.has_value(), "ML-KEM decaps");
  publish(key->data(), 32);
  publish(rejected->data(), 32);
  publish(enc->shared_secret.data(), 32);
  expect(std::memcmp(key->data(), enc->shared_secret.data(), 32) == 0, "ML-KEM shared secret");
  expect(std::memcmp(rejected->data(), enc->shared_secret.data(), 32) != 0, "ML-KEM implicit rejection");
}

void check_mldsa(MlDsaParams p) {
  auto seed = pattern(32, 3);
  secret(seed.data(), seed.size());
  auto kp = mldsa_keygen(p, seed);
  expect(kp.has_value(), "ML-DSA keygen");
  publish(kp->public_key.data(), kp->public_key.size());
  publish(kp->secret_key.data(), 32);       // ρ
  publish(kp->secret_key.data() + 64, 64);  // tr
  const auto msg = pattern(50, 5);
  auto hedged = mldsa_sign(p, kp->secret_key, msg, {}, SigningMode::Hedged, secret_random);
  auto det = mldsa_sign(p, kp->secret_key, msg, {}, SigningMode::Deterministic);
  expect(hedged.has_value() && det.has_value(), "ML-DSA sign");
  expect(mldsa_verify(p, kp->public_key, msg, *hedged).has_value(), "ML-DSA hedged signature verifies");
  expect(mldsa_verify(p, kp->public_key, msg, *det).has_value(), "ML-DSA deterministic signature verifies");
}

void check_slhdsa() {
  const auto p = SlhDsaParams::Shake128f;
  auto sk_seed = pattern(16, 11);
  auto sk_prf = pattern(16, 12);
  const auto pk_seed = pattern(16, 13);
  secret(sk_seed.data(), sk_seed.size());
  secret(sk_prf.data(), sk_prf.size());
  auto kp = slhdsa_keygen(p, sk_seed, sk_prf, pk_seed);
  expect(kp.has_value(), "SLH-DSA keygen");
  publish(kp->public_key.data(), kp->public_key.size());
  publish(kp->secret_key.data() + 32, 32);  // PK.seed ‖ PK.root
  const auto msg = pattern(40, 7);
  auto sig = slhdsa_sign(p, kp->secret_key, msg, {}, SigningMode::Hedged, secret_random);
  expect(sig.has_value(), "SLH-DSA sign");
  expect(slhdsa_verify(p, kp->public_key, msg, *sig).has_value(), "SLH-DSA signature verifies");
}

// Proves that the harness sees a leak: a branch on a secret octet, which memcheck must report
// (ctest `pqc_constant_time_canary` expects this run to fail).
int canary() {
  auto s = pattern(4, 1);
  secret(s.data(), s.size());
  volatile int sink = 0;
  if (s[2] > 100) {
    sink = 1;
  }
  return sink * 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--canary") == 0) {
    return canary();
  }
  if (RUNNING_ON_VALGRIND == 0) {
    std::printf("note: not running under valgrind; only the functional checks are made\n");
  }
  check_mlkem(MlKemParams::MlKem768);
  check_mlkem(MlKemParams::MlKem1024);
  check_mldsa(MlDsaParams::MlDsa65);
  check_mldsa(MlDsaParams::MlDsa87);
  check_slhdsa();
  return failures == 0 ? 0 : 1;
}
