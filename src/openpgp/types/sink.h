// Byte sinks: where writers (the packet serializer, the armor writer) put their output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/error.h"

namespace pypelvane::types {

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

// Writes front to back into caller-provided memory, which can also be filled in place (room(),
// then advance()); what does not fit goes to a spill buffer, so writing never fails. The memory
// is expected to be fresh and written once: for a large region the constructor asks the kernel for
// huge pages, one page fault per 2 MiB instead of one per 4 KiB (a hint, ignored where the
// platform has none).
class RegionSink final : public Sink {
 public:
  explicit RegionSink(std::span<std::uint8_t> region);
  Status write(std::span<const std::uint8_t> data) override;

  // The part of the region not written yet (empty once it is full).
  std::span<std::uint8_t> room() const { return region_.subspan(len_); }
  // Claims `n` octets of room() as written.
  void advance(std::size_t n);

  // What went into the region, and what did not fit, in that order.
  std::span<const std::uint8_t> in_place() const { return region_.first(len_); }
  std::span<const std::uint8_t> spill() const { return spill_; }

 private:
  std::span<std::uint8_t> region_;
  std::size_t len_ = 0;
  std::vector<std::uint8_t> spill_;
};

}  // namespace pypelvane::types
