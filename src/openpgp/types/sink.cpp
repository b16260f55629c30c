/*
 * Copies writers' output into memory the caller provides: one sink refuses a write that does not
 * fit, the other splits it between its region and an overflow vector. Both keep a fill position
 * that stays within the memory, so subtracting it from the size cannot wrap.
 */
#include "openpgp/types/sink.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "openpgp/types/invariant.h"

namespace pypelvane::types {

Status SpanSink::write(std::span<const std::uint8_t> data) {
  // Tested before copying, so a refused write changes neither the buffer nor the position.
  if (data.size() > out_.size() - pos_) {
    return std::unexpected(Error::io(IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  if (!data.empty()) {
    std::memcpy(out_.data() + pos_, data.data(), data.size());
  }
  pos_ += data.size();
  return ok();
}

namespace {

void prefer_huge_pages(std::span<std::uint8_t> region) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (region.size() < 2 * kHuge) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(region.data());
  // Rounds inwards to 2 MiB boundaries; a region of at least 4 MiB still holds one whole aligned
  // page.
  const auto begin = (start + kHuge - 1) & ~(kHuge - 1);
  const auto end = (start + region.size()) & ~(kHuge - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)region;
#endif
}

}  // namespace

RegionSink::RegionSink(std::span<std::uint8_t> region) : region_(region) { prefer_huge_pages(region_); }

Status RegionSink::write(std::span<const std::uint8_t> data) {
  const std::size_t fits = std::min(data.size(), region_.size() - len_);
  if (fits != 0) {
    std::memcpy(region_.data() + len_, data.data(), fits);
  }
  len_ += fits;
  // With 10 octets of room, a write of 16 puts 10 in place and 6 here.
  spill_.insert(spill_.end(), data.begin() + static_cast<std::ptrdiff_t>(fits), data.end());
  return ok();
}

void RegionSink::advance(std::size_t n) {
  PV_CHECK(n <= region_.size() - len_, "claimed more than the room of a region");
  len_ += n;
}

}  // namespace pypelvane::types
