// A list of self-signatures that are checked on first use.
//
// Loading a certificate only pre-screens its signatures (digest prefix); the public-key check of
// each entry happens the first time someone asks for the good entries, and its outcome is kept.
// The state octets sit behind the list's own mutex, so one certificate can be read from several
// threads at once.
//
//   for (const Signature* s : bundle.self_sigs.good(verifier)) { ... }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "openpgp/packet/signature.h"
#include "openpgp/types/error.h"

namespace pypelvane::cert {

class LazySignatures {
 public:
  enum class State : std::uint8_t { Unverified = 0, Good = 1, Bad = 2 };
  // Checks one signature over its component (may mark its subpackets authenticated).
  using Verifier = std::function<Status(packet::Signature&)>;

  LazySignatures();
  // Takes sorted, deduplicated signatures; every state starts unverified.
  explicit LazySignatures(std::vector<packet::Signature> sigs);
  LazySignatures(const LazySignatures& other);
  LazySignatures& operator=(const LazySignatures& other);
  LazySignatures(LazySignatures&& other) noexcept;
  LazySignatures& operator=(LazySignatures&& other) noexcept;
  ~LazySignatures();

  // Every entry, good, bad and unverified alike, in list order.
  const std::vector<packet::Signature>& signatures() const { return sigs_; }
  std::size_t size() const { return sigs_.size(); }
  bool empty() const { return sigs_.empty(); }

  // The entries that verify, checking the unverified ones on the way.
  std::vector<const packet::Signature*> good(const Verifier& verify) const;
  // The entries that do not verify, checking the unverified ones on the way.
  std::vector<const packet::Signature*> bad(const Verifier& verify) const;
  // Checks every unverified entry.
  void verify_all(const Verifier& verify) const;
  State state(std::size_t i) const;
  // Whether entry `i` verifies, checking it (alone) if it has not been checked yet.
  bool check(std::size_t i, const Verifier& verify) const;

  // Takes the signatures out (states are dropped), leaving the list empty.
  std::vector<packet::Signature> take();

 private:
  void verify_locked(const Verifier& verify) const;
  // Signatures gain authentication marks when they verify; that happens under the mutex, before
  // the state is set, and never again afterwards.
  mutable std::vector<packet::Signature> sigs_;
  mutable std::vector<std::uint8_t> states_;
  std::unique_ptr<std::mutex> mutex_;
};

}  // namespace pypelvane::cert
