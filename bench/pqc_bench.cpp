// Operations per second of the post-quantum primitives, for bench/pqc.py.
//
// Prints one line per parameter set and operation: "OPS <scheme> <op> <operations per second>".
// Usage: pqc_bench [seconds per operation, default 0.5; 0: one call each] [scheme filter substring]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"

using namespace pypelvane::crypto::pqc;

namespace {

double g_seconds = 0.5;
std::string g_filter;

// Runs `f` in batches of about 20 ms for `g_seconds` and reports the rate of the fastest batch:
// on a shared machine the best batch is the closest to the speed of an idle one.
void run(const char* scheme, const char* op, const std::function<void()>& f) {
  if (!g_filter.empty() && std::string(scheme).find(g_filter) == std::string::npos) {
    return;
  }
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  auto t0 = clock::now();
  f();  // warm up and size the batches
  const double once = seconds_since(t0);
  if (g_seconds <= 0) {  // a smoke run: one call is enough to show the operation works
    std::printf("OPS %s %s %.3f\n", scheme, op, 1 / once);
    std::fflush(stdout);
    return;
  }
  const std::size_t batch = once >= 0.02 ? 1 : static_cast<std::size_t>(0.02 / std::max(once, 1e-7)) + 1;
  double best = 0;
  std::size_t batches = 0;
  const auto start = clock::now();
  do {
    const auto b = clock::now();
    for (std::size_t i = 0; i < batch; ++i) {
      f();
    }
    best = std::max(best, static_cast<double>(batch) / seconds_since(b));
    ++batches;
  } while (seconds_since(start) < g_seconds || batches < 3);
  std::printf("OPS %s %s %.3f\n", scheme, op, best);
  std::fflush(stdout);
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

template <class R>
void must(const R& r) {
  if (!r) {
    std::fprintf(stderr, "operation failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    g_seconds = std::atof(argv[1]);
  }
  if (argc > 2) {
    g_filter = argv[2];
  }
  const auto msg = bytes(32, 0x5a);  // an OpenPGP digest

  for (auto [p, name] : {std::pair{MlKemParams::MlKem768, "mlkem768"}, std::pair{MlKemParams::MlKem1024, "mlkem1024"}}) {
    const auto seed = bytes(64, 1);
    auto kp = mlkem_keygen(p, seed);
    must(kp);
    auto enc = mlkem_encaps(p, kp->encapsulation_key);
    must(enc);
    run(name, "keygen", [&] { must(mlkem_keygen(p, seed)); });
    run(name, "encaps", [&] { must(mlkem_encaps(p, kp->encapsulation_key)); });
    run(name, "decaps", [&] { must(mlkem_decaps(p, kp->decapsulation_key, enc->ciphertext)); });
  }

  for (auto [p, name] : {std::pair{MlDsaParams::MlDsa65, "mldsa65"}, std::pair{MlDsaParams::MlDsa87, "mldsa87"}}) {
    const auto seed = bytes(32, 2);
    auto kp = mldsa_keygen(p, seed);
    must(kp);
    auto sig = mldsa_sign(p, kp->secret_key, msg);
    must(sig);
    run(name, "keygen", [&] { must(mldsa_keygen(p, seed)); });
    run(name, "sign", [&] { must(mldsa_sign(p, kp->secret_key, msg)); });
    run(name, "verify", [&] { must(mldsa_verify(p, kp->public_key, msg, *sig)); });
  }

  for (auto [p, name] : {std::pair{SlhDsaParams::Shake128s, "slhdsa128s"}, std::pair{SlhDsaParams::Shake128f, "slhdsa128f"},
                         std::pair{SlhDsaParams::Shake256s, "slhdsa256s"}}) {
    const auto n = slhdsa_n(p);
    const auto s1 = bytes(n, 3), s2 = bytes(n, 4), s3 = bytes(n, 5);
    auto kp = slhdsa_keygen(p, s1, s2, s3);
    must(kp);
    auto sig = slhdsa_sign(p, kp->secret_key, msg);
    must(sig);
    run(name, "keygen", [&] { must(slhdsa_keygen(p, s1, s2, s3)); });
    run(name, "sign", [&] { must(slhdsa_sign(p, kp->secret_key, msg)); });
    run(name, "verify", [&] { must(slhdsa_verify(p, kp->public_key, msg, *sig)); });
  }
  return 0;
}
