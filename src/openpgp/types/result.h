// Result types and propagation helpers used by every fallible engine operation.
//
//   Result<Packet> parse(...);
//   Status check(...);              // Result<void>
//
//   PV_TRY(check(x));               // return the error if check failed
//   PV_TRY_ASSIGN(auto p, parse(...));
#pragma once

#include <expected>
#include <utility>

namespace pypelvane {

class Error;

// A std::expected<T, Error> that may not be dropped: ignoring a returned Result is a compile
// error under -Werror. Discard one only on purpose, with (void) and a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

using Status = Result<void>;

}  // namespace pypelvane

#define PV_CONCAT_INNER(a, b) a##b
#define PV_CONCAT(a, b) PV_CONCAT_INNER(a, b)

#define PV_TRY(expr)                                        \
  do {                                                      \
    auto&& pv_try_result_ = (expr);                         \
    if (!pv_try_result_) {                                  \
      return std::unexpected(std::move(pv_try_result_).error()); \
    }                                                       \
  } while (false)

// Expands to several statements: do not use it as the body of an unbraced if.
#define PV_TRY_ASSIGN(lhs, expr) PV_TRY_ASSIGN_IMPL(PV_CONCAT(pv_try_tmp_, __LINE__), lhs, expr)
#define PV_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                    \
  if (!tmp) {                                           \
    return std::unexpected(std::move(tmp).error());     \
  }                                                     \
  lhs = std::move(tmp).value()
