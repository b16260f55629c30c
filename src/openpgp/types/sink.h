// Byte sinks: where writers (the packet serializer, the armor writer) put their output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/error.h"

namespace pypelvane {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `data` or fails.
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  virtual Status flush() { return ok(); }
};

// Collects everything written into a growing buffer.
class VecSink final : public Sink {
 public:
  VecSink() = default;
  explicit VecSink(std::size_t reserve) { buf_.reserve(reserve); }
  Status write(std::span<const std::uint8_t> data) override {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return ok();
  }
  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

// Writes into caller-provided memory of fixed size; writing past its end is an I/O error.
class SpanSink final : public Sink {
 public:
  explicit SpanSink(std::span<std::uint8_t> out) : out_(out) {}
  Status write(std::span<const std::uint8_t> data) override;
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace pypelvane
