// Fuzz target: arbitrary bytes read as a keyring, and every certificate of it judged at several
// times (the epoch, its primary key's creation, the creation times of its first signatures and
// the second before each, the end of 32-bit time): binding signatures, primary user ID, user IDs, revocation, liveness, expiration and the
// valid keys with every filter. Traps when an answer contradicts another (a live certificate past
// its expiration) or when asking again gives a different answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/cert/valid.h"

namespace {

using namespace pypelvane;
using cert::Cert;
using cert::CertSplitter;
using cert::ValidCertView;

// Everything the view says at one time, as text, so two runs can be compared.
std::string judge(const Cert& c, const policy::Policy& p, types::Timestamp t) {
  auto vc = ValidCertView::make(c, p, t);
  if (!vc) {
    return "invalid: " + vc.error().report();
  }
  std::string out;
  auto add = [&out](const std::string& s) { out += s + "\n"; };
  const auto alive = vc->alive();
  const auto exp = vc->expiration_time();
  if (alive && exp && *exp <= t.to_system_time()) {
    __builtin_trap();
  }
  add(alive ? "alive" : alive.error().report());
  add(exp ? std::to_string(exp->time_since_epoch().count()) : "never");
  add(std::to_string(static_cast<int>(vc->revocation_status().status)));
  if (auto uid = vc->primary_userid()) {
    add(std::string(uid->bundle->component.value.begin(), uid->bundle->component.value.end()));
  } else {
    add(uid.error().report());
  }
  for (const auto& u : vc->user_ids()) {
    add(std::to_string(static_cast<int>(u.revocation.status)));
  }
  for (const auto& ka : vc->keys().collect()) {
    const auto f = ka.key_flags();
    add(std::to_string(ka.amalgamation().index()) + (f ? f->debug() : "") +
        (ka.alive() ? "+" : "-") + std::to_string(static_cast<int>(ka.revocation_status().status)));
  }
  for (const auto& ka : vc->keys().supported().alive().revoked(false).for_signing().secret().collect()) {
    if (!ka.for_signing() || !ka.key().secret) {
      __builtin_trap();
    }
  }
  for (const auto& ka : vc->keys().for_transport_encryption().for_storage_encryption().revoked(true).collect()) {
    if (!ka.revocation_status().revoked()) {
      __builtin_trap();
    }
  }
  return out;
}

// The times worth judging a certificate at: where its signatures start to count.
std::vector<types::Timestamp> times_of(const Cert& c) {
  std::vector<types::Timestamp> out{types::Timestamp(0), c.primary_key().creation_time, types::Timestamp(0xFFFFFFFF)};
  auto add = [&out](const auto& bundles) {
    for (const auto& b : bundles) {
      for (const auto* list : {&b.self_sigs, &b.self_revs}) {
        for (const auto& s : list->signatures()) {
          if (out.size() >= 12) {
            return;
          }
          if (auto ct = s.creation_time()) {
            out.push_back(*ct);
            out.push_back(types::Timestamp(ct->secs() == 0 ? 0 : ct->secs() - 1));
          }
        }
      }
    }
  };
  add(std::span(&c.primary(), 1));
  add(c.user_ids());
  add(c.subkeys());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto split = CertSplitter::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!split) {
    return 0;
  }
  while (auto c = split->next()) {
    if (!*c) {
      continue;
    }
    const Cert& cert = **c;
    for (const types::Timestamp t : times_of(cert)) {
      const auto p = policy::StandardPolicy::at(t);
      // The first run verifies lazily; the second finds the states it left.
      if (judge(cert, p, t) != judge(cert, p, t)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
