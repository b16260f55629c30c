// Internal invariant failures.
//
// A broken invariant is a defect in this library, never a consequence of input. It is reported by
// throwing InvariantViolation, the engine's only exception type; the Python surface turns it into
// its panic exception. Input-driven failures are Results, never invariant checks.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pypelvane {

class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(std::string_view what,
                                   std::source_location where = std::source_location::current());

}  // namespace pypelvane

#define PV_CHECK(cond, what)                    \
  do {                                          \
    if (!(cond)) [[unlikely]] {                 \
      ::pypelvane::invariant_failed(what);      \
    }                                           \
  } while (false)
