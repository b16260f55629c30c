// What the benchmark binaries share: this process's CPU time and memory figures, and JSON strings.
#pragma once

#include <time.h>

#include <fstream>
#include <string>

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

}  // namespace bench
