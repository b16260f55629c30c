/*
 * Turns a forward-only byte source into a buffer that can be looked at before it is consumed. A
 * request larger than the unconsumed rest starts a fill, which reads into a second allocation
 * behind a gap left for that rest, then swaps the two allocations and resets the cursor. End of
 * input and read errors are remembered between calls, so bytes that arrived before a failure can
 * still be handed out.
 */
#include "buffered_reader/generic.h"

#include <unistd.h>

#include <cerrno>

namespace pypelvane::br {

namespace {

constexpr std::size_t sat_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// How much a fill allocates beyond the buffered bytes before the source has delivered anything.
// A request for more grows the buffer as bytes arrive, so a short source asked for a huge amount
// (a claimed length, say) costs what it delivers, not what was asked.
constexpr std::size_t kEagerAllocation = std::size_t{1} << 20;

}  // namespace

FdSource::~FdSource() {
  if (owned_ && fd_ >= 0) {
    ::close(fd_);
  }
}

Result<std::size_t> FdSource::read(std::span<std::uint8_t> buf) {
  const std::size_t want = std::min<std::size_t>(buf.size(), 1u << 30);
  const ssize_t r = ::read(fd_, buf.data(), want);
  if (r < 0) {
    return std::unexpected(Error(IoError::from_errno(errno)));
  }
  return static_cast<std::size_t>(r);
}

GenericCore::GenericCore(std::unique_ptr<ByteSource> source, std::size_t preferred_chunk_size)
    : source_(std::move(source)), preferred_chunk_size_(preferred_chunk_size) {}

Result<Bytes> GenericCore::data_helper(std::size_t n, bool strict, bool consume) {
  const std::size_t have = buffer_.len - cursor_;
  if (have < n) {
    const std::size_t chunk = std::max(default_buf_size(), sat_add(preferred_chunk_size_, preferred_chunk_size_));
    const std::size_t capacity = sat_add(n, chunk);
    // With nothing buffered and n = 1 GiB this is `chunk` plus 1 MiB; the loop below enlarges it
    // only once that much has arrived.
    const std::size_t eager = std::min(capacity, sat_add(have, sat_add(chunk, kEagerAllocation)));

    RawBuffer fresh = std::move(unused_buffer_);
    if (fresh.capacity < eager) {
      fresh.data = std::make_unique_for_overwrite<std::uint8_t[]>(eager);
      fresh.capacity = eager;
    }
    fresh.len = 0;

    // New bytes go after room for the `have` unconsumed ones.
    std::size_t got = 0;
    if (!eof_ && !error_ && source_) {
      while (have + got < n) {
        const std::size_t window = std::min(fresh.capacity, capacity);
        if (have + got == window) {
          const std::size_t grown = std::min(capacity, sat_add(fresh.capacity, fresh.capacity));
          auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
          // Only the `got` new bytes move, as the gap in front of them is still unfilled.
          std::memcpy(bigger.get() + have, fresh.data.get() + have, got);
          fresh.data = std::move(bigger);
          fresh.capacity = grown;
          continue;
        }
        auto r = source_->read(std::span<std::uint8_t>(fresh.data.get() + have + got, window - have - got));
        if (!r) {
          if (r.error().is_io(IoErrorKind::Interrupted)) {
            continue;
          }
          // Kept rather than returned, since earlier passes may have delivered bytes; while it is
          // set, no fill reads the source.
          error_ = std::move(r).error();
          break;
        }
        if (*r == 0) {
          eof_ = true;
          break;
        }
        got += *r;
      }
    }

    // The unconsumed bytes are copied only if something new arrived; otherwise buffer_ and cursor_
    // stay as they were.
    if (got > 0) {
      if (have > 0) {
        std::memcpy(fresh.data.get(), buffer_.data.get() + cursor_, have);
      }
      fresh.len = have + got;
      unused_buffer_ = std::move(buffer_);
      unused_buffer_.len = 0;
      buffer_ = std::move(fresh);
      cursor_ = 0;
    } else {
      unused_buffer_ = std::move(fresh);
    }
  }

  const std::size_t avail = buffer_.len - cursor_;
  // With 10 bytes left after a failed read, a non-strict request for 20 returns the 10, while a
  // strict one returns the error. Reporting clears it, so a later fill tries the source again.
  if (error_ && ((strict && avail < n) || (!strict && avail == 0))) {
    Error e = std::move(*error_);
    error_.reset();
    return std::unexpected(std::move(e));
  }
  if (strict && avail < n) {
    return std::unexpected(Error::unexpected_eof("EOF"));
  }
  if (n == 0 || avail == 0) {
    return Bytes{};
  }
  // Taken before the cursor moves, so the view starts at the bytes being consumed; it may be
  // longer than n.
  const Bytes view = buffer();
  if (consume) {
    cursor_ += std::min(n, avail);
  }
  return view;
}

Bytes GenericCore::consume(std::size_t n) {
  const std::size_t avail = buffer_.len - cursor_;
  if (n > avail) [[unlikely]] {
    invariant_failed("buffer contains just " + fmt::dec(static_cast<std::uint64_t>(avail)) +
                     " bytes, but you are trying to consume " + fmt::dec(static_cast<std::uint64_t>(n)) +
                     " bytes.  Did you forget to call data()?");
  }
  const Bytes view = buffer();
  cursor_ += n;
  return view;
}

}  // namespace pypelvane::br
