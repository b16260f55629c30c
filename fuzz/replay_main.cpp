// Replays files through a fuzz target's LLVMFuzzerTestOneInput without libFuzzer, so that every
// target builds with the normal compiler and its seeds and regression cases run in ctest (under the
// sanitizers in the sanitizer build).
//
//   NAME_replay [--seeds DIR]... [PATH]...
//
// --seeds DIR takes the files under DIR that fuzz/run would copy into the target's corpus (armored
// or binary OpenPGP data, below the corpus size limit); a plain PATH is a file, or a folder whose
// every file is replayed (regression cases keep the names libFuzzer gave them). A missing path and
// a replay of nothing are errors, so that a moved folder does not pass silently. The name of each
// input is printed before it runs: a sanitizer report follows the name of the input that caused it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "target.h"

namespace {

namespace fs = std::filesystem;

// fuzz/run's seed selection (its find) and -max_len.
constexpr std::uintmax_t kMaxSeedSize = 64 * 1024;
constexpr std::string_view kSeedExtensions[] = {".asc", ".pgp", ".sig", ".gpg"};

bool is_seed(const fs::path& p) {
  const std::string ext = p.extension().string();
  return std::find(std::begin(kSeedExtensions), std::end(kSeedExtensions), ext) != std::end(kSeedExtensions) &&
         fs::file_size(p) < kMaxSeedSize;
}

// The files under `root` (or `root` itself), in a stable order; false if it does not exist.
bool collect(const fs::path& root, bool seeds_only, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    out.push_back(root);
    return true;
  }
  if (!fs::is_directory(root, ec)) {
    return false;
  }
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && (!seeds_only || is_seed(e.path()))) {
      found.push_back(e.path());
    }
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool seeds = arg == "--seeds";
    if (seeds && ++i == argc) {
      std::fprintf(stderr, "usage: %s [--seeds DIR]... [PATH]...\n", argv[0]);
      return 2;
    }
    if (!collect(argv[i], seeds, inputs)) {
      std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  constexpr auto kSlow = std::chrono::milliseconds(250);
  std::vector<std::pair<long long, fs::path>> slow;
  const auto start = Clock::now();
  for (const auto& p : inputs) {
    std::fprintf(stderr, "replay: %s\n", p.c_str());
    std::ifstream f(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.eof() && f.fail()) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 2;
    }
    // A copy of its own, as libFuzzer gives: a read past the end is a sanitizer report.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const auto t0 = Clock::now();
    LLVMFuzzerTestOneInput(data.data(), data.size());
    const auto took = Clock::now() - t0;
    if (took >= kSlow) {
      slow.emplace_back(ms(took), p);
    }
  }
  std::printf("replayed %zu inputs in %lld ms\n", inputs.size(), ms(Clock::now() - start));
  // The inputs that make the replay slow, slowest first.
  std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [took, p] : slow) {
    std::printf("  %6lld ms  %s\n", took, p.c_str());
  }
  return 0;
}
