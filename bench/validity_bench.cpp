// Validating every certificate of a keyring at one reference time, timed in one process. Driven by
// bench/validity.py.
//
//   validity_bench FILE TIME
//
// Splits FILE into certificates (not timed), then validates each at TIME (seconds since the epoch)
// under the standard policy judged at TIME: the valid view, its primary user ID, the keys that are
// alive and not revoked, the expiration time and the revocation state. A cold pass (nothing
// verified yet), then a warm pass over the same certificates (their lazy verification states set,
// the process-wide verification cache filled).
//
// The keyring repeats certificates, so the cold pass hits the verification cache on every copy
// after the first one of each certificate. To give the cold pass its real public-key work, the
// signatures of repeated certificates that the cold pass verified (lazy state good, digest kept;
// and the back signature of each good signing-subkey binding) are checked again with the public
// key alone, no cache, and timed: the cold pass without the cache costs about the pass as run plus
// these checks. The cache's hits and misses of each pass are reported next to the number of such
// checks.
//
// Prints one JSON object; times are the process's CPU time in seconds.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "openpgp/cert/cert.h"
#include "openpgp/cert/valid.h"
#include "openpgp/policy/policy.h"
#include "openpgp/sig/hashing.h"

namespace {

using namespace pypelvane;
using bench::cpu_seconds;
using bench::json_string;

// What one pass found, summed over the certificates (the same in both passes, or something is off).
struct Tally {
  std::size_t views = 0;
  std::size_t view_errors = 0;
  std::string first_view_error;
  std::size_t primary_uids = 0;
  std::size_t live_keys = 0;
  std::size_t expiring = 0;
  std::size_t revoked = 0;
  std::size_t not_alive = 0;

  bool operator==(const Tally&) const = default;
};

void validate(const cert::Cert& c, const policy::Policy& policy, types::Timestamp t, Tally& tally) {
  auto vc = cert::ValidCertView::make(c, policy, t);
  if (!vc) {
    if (tally.view_errors++ == 0) {
      tally.first_view_error = vc.error().display();
    }
    return;
  }
  ++tally.views;
  if (vc->primary_userid()) {
    ++tally.primary_uids;
  }
  tally.live_keys += vc->keys().alive().revoked(false).collect().size();
  if (vc->expiration_time()) {
    ++tally.expiring;
  }
  if (vc->revocation_status().revoked()) {
    ++tally.revoked;
  }
  if (!vc->alive()) {
    ++tally.not_alive;
  }
}

Tally validate_all(const std::vector<cert::Cert>& certs, const policy::Policy& policy, types::Timestamp t) {
  Tally tally;
  for (const cert::Cert& c : certs) {
    validate(c, policy, t, tally);
  }
  return tally;
}

// One public-key check, set up outside the timing: a verified signature (its digest kept) and the
// key that made it.
struct Check {
  const packet::Key* key;
  packet::Signature sig;
};

template <class B>
void collect_checks(const B& b, const packet::Key& primary, std::vector<Check>& out) {
  for (const cert::LazySignatures* list : {&b.self_sigs, &b.approvals, &b.self_revs}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const packet::Signature& s = list->signatures()[i];
      if (list->state(i) == cert::LazySignatures::State::Good && s.computed_digest) {
        out.push_back({&primary, s});
      }
    }
  }
}

// The back signature a good signing-subkey binding carries, as a check by the subkey (verified
// here through the cache, for its digest).
void collect_back_signatures(const cert::SubkeyBundle& b, const packet::Key& primary, std::vector<Check>& out) {
  for (std::size_t i = 0; i < b.self_sigs.size(); ++i) {
    const packet::Signature& s = b.self_sigs.signatures()[i];
    const auto* flags = s.hashed_area.get<packet::sp::KeyFlags>();
    if (b.self_sigs.state(i) != cert::LazySignatures::State::Good || s.type != types::SignatureType::SubkeyBinding ||
        flags == nullptr || !flags->flags.for_signing()) {
      continue;
    }
    for (const packet::SubpacketArea* area : {&s.hashed_area, &s.unhashed_area}) {
      const auto* emb = area->get<packet::sp::EmbeddedSignature>();
      if (emb == nullptr || emb->sig == nullptr) {
        continue;
      }
      packet::Signature back = *emb->sig;
      if (sig::verify_primary_key_binding(back, primary, b.component) && back.computed_digest) {
        out.push_back({&b.component, std::move(back)});
        break;
      }
    }
  }
}

// "RSA 4096", "ECDSA NIST P-256", "Ed25519": the algorithm with its size or curve.
std::string key_kind(const packet::Key& key) {
  using K = types::PublicKeyAlgorithm::Kind;
  switch (key.pk_algo.kind()) {
    case K::RSAEncryptSign:
    case K::RSASign:
    case K::DSA:
      return key.pk_algo.display() + " " + std::to_string(packet::mpi_bits(key.mpis.field(0)));
    case K::ECDSA:
    case K::EdDSA:
      return key.pk_algo.display() + " " + packet::material_curve(key.mpis).display();
    default:
      return key.pk_algo.display();
  }
}

struct Uncached {
  std::size_t checks = 0;
  std::size_t failed = 0;
  double seconds = 0;
  // Count and seconds per public-key and hash algorithm, to show where the time goes.
  std::map<std::string, std::pair<std::size_t, double>> by_kind;
};

// The public-key checks the cold pass took from the cache for certificates it had seen before.
Uncached check_repeats(const std::vector<cert::Cert>& certs) {
  std::vector<Check> checks;
  std::set<types::Fingerprint> seen;
  for (const cert::Cert& c : certs) {
    if (seen.insert(c.fingerprint()).second) {
      continue;  // the first copy paid for its checks
    }
    const packet::Key& pk = c.primary_key();
    collect_checks(c.primary(), pk, checks);
    for (const auto& b : c.user_ids()) {
      collect_checks(b, pk, checks);
    }
    for (const auto& b : c.user_attributes()) {
      collect_checks(b, pk, checks);
    }
    for (const auto& b : c.subkeys()) {
      collect_checks(b, pk, checks);
      collect_back_signatures(b, pk, checks);
    }
  }
  Uncached out;
  for (const Check& ch : checks) {
    const double t0 = cpu_seconds();
    if (!sig::verify_material(*ch.key, ch.sig.hash_algo, *ch.sig.computed_digest, ch.sig.mpis, ch.sig.pk_algo)) {
      ++out.failed;
    }
    const double dt = cpu_seconds() - t0;
    out.seconds += dt;
    auto& kind = out.by_kind[key_kind(*ch.key) + " " + ch.sig.hash_algo.display()];
    ++kind.first;
    kind.second += dt;
  }
  out.checks = checks.size();
  return out;
}

std::string tally_json(const Tally& t) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"views\": %zu, \"view_errors\": %zu, \"first_view_error\": %s, \"primary_uids\": %zu, "
                "\"live_keys\": %zu, \"expiring\": %zu, \"revoked\": %zu, \"not_alive\": %zu}",
                t.views, t.view_errors, json_string(t.first_view_error).c_str(), t.primary_uids, t.live_keys,
                t.expiring, t.revoked, t.not_alive);
  return buf;
}

std::string by_kind_json(const Uncached& u) {
  std::string out;
  for (const auto& [name, v] : u.by_kind) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", %zu, %.6f]", v.first, v.second);
    out += (out.empty() ? "[" : ", [") + json_string(name) + buf;
  }
  return out;
}

int run(const std::string& path, types::Timestamp t) {
  std::vector<cert::Cert> certs;
  std::size_t errors = 0;
  auto splitter = cert::CertSplitter::from_file(path);
  if (!splitter) {
    std::fprintf(stderr, "%s\n", splitter.error().display().c_str());
    return 1;
  }
  while (auto next = splitter->next()) {
    if (*next) {
      certs.push_back(std::move(**next));
    } else {
      ++errors;
    }
  }
  const auto policy = policy::StandardPolicy::at(t);

  const auto stats0 = sig::verification_cache_stats();
  double t0 = cpu_seconds();
  const Tally cold = validate_all(certs, policy, t);
  const double cold_seconds = cpu_seconds() - t0;
  const auto stats1 = sig::verification_cache_stats();
  t0 = cpu_seconds();
  const Tally warm = validate_all(certs, policy, t);
  const double warm_seconds = cpu_seconds() - t0;
  const auto stats2 = sig::verification_cache_stats();
  const Uncached repeats = check_repeats(certs);

  std::printf(
      "{\"certs\": %zu, \"errors\": %zu, \"cold\": %.6f, \"warm\": %.6f, \"tally\": %s, \"same_tally\": %s, "
      "\"cache_cold\": [%llu, %llu], \"cache_warm\": [%llu, %llu], \"repeat_checks\": %zu, "
      "\"repeat_checks_failed\": %zu, \"repeat_seconds\": %.6f, \"repeat_by_kind\": [%s]}\n",
      certs.size(), errors, cold_seconds, warm_seconds, tally_json(cold).c_str(), cold == warm ? "true" : "false",
      static_cast<unsigned long long>(stats1.hits - stats0.hits),
      static_cast<unsigned long long>(stats1.misses - stats0.misses),
      static_cast<unsigned long long>(stats2.hits - stats1.hits),
      static_cast<unsigned long long>(stats2.misses - stats1.misses), repeats.checks, repeats.failed,
      repeats.seconds, by_kind_json(repeats).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE TIME\n", argv[0]);
    return 2;
  }
  return run(argv[1], types::Timestamp(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10))));
}
