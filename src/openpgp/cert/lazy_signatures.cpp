/*
 * Keeps signatures beside a parallel list of verdicts and runs the caller's verifier on an entry
 * only when its verdict is first needed. The verdicts are filled in by const methods, so the mutex
 * guards them against concurrent readers. sigs_ and states_ must stay equal in length, which each
 * constructor, assignment and take() preserves.
 */
#include "openpgp/cert/lazy_signatures.h"

#include "openpgp/types/invariant.h"

namespace pypelvane::cert {

LazySignatures::LazySignatures() : mutex_(std::make_unique<std::mutex>()) {}

// The size is read from sigs_ after the parameter was moved into it, so sigs_ has to be declared
// before states_.
LazySignatures::LazySignatures(std::vector<packet::Signature> sigs)
    : sigs_(std::move(sigs)), states_(sigs_.size(), static_cast<std::uint8_t>(State::Unverified)),
      mutex_(std::make_unique<std::mutex>()) {}

// The lists are copied in the body, not the initialiser list, so that they are read under the
// other object's lock. Verdicts come along and are not computed again.
LazySignatures::LazySignatures(const LazySignatures& other) : mutex_(std::make_unique<std::mutex>()) {
  std::lock_guard lock(*other.mutex_);
  sigs_ = other.sigs_;
  states_ = other.states_;
}

LazySignatures& LazySignatures::operator=(const LazySignatures& other) {
  if (this != &other) {
    LazySignatures copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Neither move takes a lock, so the caller must have both objects to itself. The source keeps its
// own mutex and ends up as an empty, usable list.
LazySignatures::LazySignatures(LazySignatures&& other) noexcept
    : sigs_(std::move(other.sigs_)), states_(std::move(other.states_)), mutex_(std::make_unique<std::mutex>()) {
  other.sigs_.clear();
  other.states_.clear();
}

LazySignatures& LazySignatures::operator=(LazySignatures&& other) noexcept {
  if (this != &other) {
    sigs_ = std::move(other.sigs_);
    states_ = std::move(other.states_);
    other.sigs_.clear();
    other.states_.clear();
  }
  return *this;
}

LazySignatures::~LazySignatures() = default;

// The caller must hold mutex_. The verifier runs under that lock and must not call back into this
// object. Settled entries are skipped: with Good, Unverified, Bad only the second is verified, and
// a different verifier passed later changes nothing.
void LazySignatures::verify_locked(const Verifier& verify) const {
  PV_CHECK(states_.size() == sigs_.size(), "LazySignatures invariant violated");
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    switch (static_cast<State>(states_[i])) {
      case State::Unverified:
        states_[i] = static_cast<std::uint8_t>(verify(sigs_[i]) ? State::Good : State::Bad);
        break;
      case State::Good:
      case State::Bad: break;
      default: invariant_failed("LazySignatures invariant violated");
    }
  }
}

void LazySignatures::verify_all(const Verifier& verify) const {
  std::lock_guard lock(*mutex_);
  verify_locked(verify);
}

// The pointers refer into sigs_ and outlive the lock, so they hold only until that vector
// reallocates or is destroyed.
std::vector<const packet::Signature*> LazySignatures::good(const Verifier& verify) const {
  std::lock_guard lock(*mutex_);
  verify_locked(verify);
  std::vector<const packet::Signature*> out;
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    if (states_[i] == static_cast<std::uint8_t>(State::Good)) {
      out.push_back(&sigs_[i]);
    }
  }
  return out;
}

std::vector<const packet::Signature*> LazySignatures::bad(const Verifier& verify) const {
  std::lock_guard lock(*mutex_);
  verify_locked(verify);
  std::vector<const packet::Signature*> out;
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    if (states_[i] == static_cast<std::uint8_t>(State::Bad)) {
      out.push_back(&sigs_[i]);
    }
  }
  return out;
}

// Reports the verdict without verifying, so Unverified is a possible answer. An index out of range
// throws from at().
LazySignatures::State LazySignatures::state(std::size_t i) const {
  std::lock_guard lock(*mutex_);
  const auto s = states_.at(i);
  PV_CHECK(s <= static_cast<std::uint8_t>(State::Bad), "LazySignatures invariant violated");
  return static_cast<State>(s);
}

// Settles just this entry and leaves the others unverified, unlike good() and bad().
bool LazySignatures::check(std::size_t i, const Verifier& verify) const {
  std::lock_guard lock(*mutex_);
  PV_CHECK(i < sigs_.size() && states_.size() == sigs_.size(), "LazySignatures invariant violated");
  if (states_[i] == static_cast<std::uint8_t>(State::Unverified)) {
    states_[i] = static_cast<std::uint8_t>(verify(sigs_[i]) ? State::Good : State::Bad);
  }
  return states_[i] == static_cast<std::uint8_t>(State::Good);
}

std::vector<packet::Signature> LazySignatures::take() {
  std::lock_guard lock(*mutex_);
  // Cleared together with the move out of sigs_, so both lists end up empty and their lengths
  // still agree.
  states_.clear();
  return std::move(sigs_);
}

}  // namespace pypelvane::cert
