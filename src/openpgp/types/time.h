// OpenPGP times: 32-bit seconds since the Unix epoch (RFC 9580 §3.5) and 32-bit durations.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

#include "openpgp/types/error.h"

namespace pypelvane::types {

class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::uint32_t secs) : secs_(secs) {}

  // Fractional seconds are dropped; times before the epoch or at or after 2^32 seconds fail
  // with InvalidArgument.
  static Result<Timestamp> from_system_time(SystemTime t);
  // The current time. A clock outside the 32-bit range is an invariant failure.
  static Timestamp now();

  constexpr std::uint32_t secs() const { return secs_; }
  SystemTime to_system_time() const { return SystemTime{} + std::chrono::seconds(secs_); }

  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

 private:
  std::uint32_t secs_ = 0;
};

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::uint32_t secs) : secs_(secs) {}

  // Whole seconds; more than 2^32 - 1 seconds fails with InvalidArgument. Negative durations
  // are not durations and fail the same way.
  static Result<Duration> from_std(std::chrono::nanoseconds d);

  constexpr std::uint32_t secs() const { return secs_; }
  std::chrono::seconds to_std() const { return std::chrono::seconds(secs_); }

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  std::uint32_t secs_ = 0;
};

}  // namespace pypelvane::types
