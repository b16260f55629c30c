// The one standard policy behind every certificate object of the module.
//
//   PolicyHandle policy = shared_policy();     // created on first use, kept for the process
//   {
//     auto lock = policy->read();
//     PV_TRY_ASSIGN(auto vc, cert::ValidCertView::make(cert, policy->get(), Timestamp::now()));
//     ...
//   }
//
// Cert, Tsk and UserId objects each hold a handle, so the policy they were made under stays the
// one they answer with. Nothing edits the policy once it is shared (Python has no way to), so
// validity computations take the lock shared and run side by side; an edit would take it
// exclusively. Code holding the lock must not call back into Python.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "openpgp/policy/policy.h"

namespace pypelvane::bindings {

class SharedPolicy {
 public:
  // The defaults, judged at the clock.
  SharedPolicy() = default;
  SharedPolicy(const SharedPolicy&) = delete;
  SharedPolicy& operator=(const SharedPolicy&) = delete;

  // Held for the duration of one validity computation.
  [[nodiscard]] std::shared_lock<std::shared_mutex> read() const { return std::shared_lock(lock_); }
  const policy::StandardPolicy& get() const { return policy_; }

 private:
  mutable std::shared_mutex lock_;
  policy::StandardPolicy policy_;
};

using PolicyHandle = std::shared_ptr<const SharedPolicy>;

// The process-wide policy, created by the first caller (thread-safe, and needs no Python).
inline PolicyHandle shared_policy() {
  static const PolicyHandle policy = std::make_shared<const SharedPolicy>();
  return policy;
}

}  // namespace pypelvane::bindings
