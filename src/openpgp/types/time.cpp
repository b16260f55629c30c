/*
 * Narrows clock times and durations to unsigned 32-bit seconds and refuses what does not fit;
 * now() uses the same conversion but treats a refusal as an invariant failure.
 */
#include "openpgp/types/time.h"

#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::types {

Result<Timestamp> Timestamp::from_system_time(SystemTime t) {
  // floor rounds towards minus infinity: 4294967295.9 s becomes 4294967295 and still fits,
  // 4294967296 s does not.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t < SystemTime{} || secs > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(Error::invalid_argument("time " + fmt::debug(t) + " is not representable in OpenPGP"));
  }
  return Timestamp(static_cast<std::uint32_t>(secs));
}

Timestamp Timestamp::now() {
  auto t = from_system_time(std::chrono::system_clock::now());
  PV_CHECK(t.has_value(), "representable for the next hundred years");
  return *t;
}

Result<Duration> Duration::from_std(std::chrono::nanoseconds d) {
  auto secs = std::chrono::floor<std::chrono::seconds>(d).count();
  // The sign is tested on the nanoseconds, so even -1 ns is refused.
  if (d.count() < 0 || secs > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(Error::invalid_argument("Duration exceeds u32: " + fmt::debug(d)));
  }
  return Duration(static_cast<std::uint32_t>(secs));
}

}  // namespace pypelvane::types
