// 16 MiB through the collision-detecting SHA-1 and through OpenSSL's SHA-1, in one run.
// Driven by bench/sha1cd.py. Prints "ROW <name> <MiB/s>" and "RATIO sha1cd_vs_sha1 <ours/openssl>".
// `--smoke`: 64 KiB, one round each (a run that only shows the binary still works).
#include <openssl/evp.h>

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"

namespace {

// Thread CPU time: other processes on a shared machine do not count against the measured code.
struct Clock {
  using time_point = std::chrono::duration<double>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  }
};

double best_of(int rounds, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, (Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pypelvane;
  const bool smoke = argc == 2 && std::string_view(argv[1]) == "--smoke";
  const std::size_t size = smoke ? 64U << 10 : 16U << 20;
  const int rounds = smoke ? 1 : 5;
  const auto data = crypto::random_vector(size);
  const double ours = best_of(smoke ? 1 : 3, [&] {
    auto ctx = crypto::hash::context(types::HashAlgorithm::SHA1);
    ctx->update(data);
    (void)ctx->finish();
  });
  const double plain = best_of(rounds, [&] {
    auto ctx = crypto::hash::plain_sha1();
    ctx.update(data);
    (void)ctx.finish();
  });
  const double ref = best_of(rounds, [&] {
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  });
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("ROW sha1cd %.1f\n", mib / ours);
  std::printf("ROW sha1_plain_context %.1f\n", mib / plain);
  std::printf("ROW openssl_sha1 %.1f\n", mib / ref);
  std::printf("RATIO sha1cd_vs_sha1 %.3f\n", ours / ref);
  return 0;
}
