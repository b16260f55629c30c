// What the benchmark binaries share: this process's CPU time and memory figures, JSON strings, and
// stopping on an error.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>

namespace bench {

// CPU seconds this process has used.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM); -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(prefix)) {
      return std::stol(line.substr(prefix.size()));
    }
  }
  return -1;
}

// `s` as a JSON string on one line.
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

// Says what failed, with the program's name, and ends the process.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The value of a result, or fail() with `what` and its error.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    fail(std::string(what) + ": " + r.error().display());
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*r);
  }
}

}  // namespace bench
