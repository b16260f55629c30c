// Byte sources with scripted or random behaviour, shared by the reader and framing tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "buffered_reader/generic.h"

namespace pypelvane::test {

// Delivers the steps in order: bytes (at most what the read asks for; the rest stays for the
// next read), an error of the given kind, or end of input. After the last step: end of input.
class ScriptedSource final : public br::ByteSource {
 public:
  struct Step {
    std::vector<std::uint8_t> bytes;
    std::optional<IoErrorKind> error;
  };

  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++calls;
    requested.push_back(buf.size());
    if (steps_.empty()) {
      return 0;
    }
    Step& s = steps_.front();
    if (s.error) {
      const IoErrorKind k = *s.error;
      steps_.pop_front();
      return std::unexpected(Error::io(k, "scripted failure"));
    }
    if (s.bytes.empty()) {
      steps_.pop_front();
      return 0;
    }
    const std::size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, buf.begin());
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.bytes.empty()) {
      steps_.pop_front();
    }
    return n;
  }

  std::size_t calls = 0;
  std::vector<std::size_t> requested;

 private:
  std::deque<Step> steps_;
};

// Delivers `data` in pieces of random size (1 to max_chunk), now and then failing with
// "interrupted" first (which a reader must retry).
class ChunkedSource final : public br::ByteSource {
 public:
  ChunkedSource(std::vector<std::uint8_t> data, std::uint32_t seed, std::size_t max_chunk)
      : data_(std::move(data)), rng_(seed), max_chunk_(max_chunk) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (std::uniform_int_distribution<int>(0, 9)(rng_) == 0) {
      return std::unexpected(Error::io(IoErrorKind::Interrupted, "interrupted"));
    }
    const std::size_t left = data_.size() - pos_;
    const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, max_chunk_)(rng_);
    const std::size_t n = std::min({buf.size(), left, piece});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::mt19937 rng_;
  std::size_t max_chunk_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

inline std::vector<std::uint8_t> to_vec(br::Bytes b) { return {b.begin(), b.end()}; }

}  // namespace pypelvane::test
