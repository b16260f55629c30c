// Certificate assembly and self-signature verification over a keyring file, timed in one process.
// Driven by bench/certs.py.
//
//   certs_bench keyring FILE   split FILE into certificates and verify every lazy self-signature;
//                              then verify the same certificates again (their kept states); then
//                              assemble and verify a second time from scratch (the process-wide
//                              verification cache); SHA-256 over the file's octets as the reference
//   certs_bench single FILE    load FILE as one certificate and verify it (the flood certificate)
//
// The verification cache's hits and misses are reported after each verification pass of `keyring`
// (cumulative): a keyring that repeats certificates hits the cache within its first pass already.
// So `keyring` also times the public-key check alone (no cache) of every good self-signature by the
// primary key, over the digests the first pass computed: a verification without the cache costs
// about the cached pass plus these checks.
// Prints one JSON object. Times are the process's CPU time in seconds, so that other processes on
// a shared machine do not count; peak_kib and base_kib are the resident set's high-water mark
// after the first verification and its size at the start.
#include <openssl/evp.h>

#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "openpgp/cert/cert.h"
#include "openpgp/sig/hashing.h"

namespace {

using namespace pypelvane;

using bench::cpu_seconds;
using bench::json_string;
using bench::status_kib;

struct Split {
  std::vector<cert::Cert> certs;
  std::size_t errors = 0;
  std::string first_error;
};

Split split(const std::string& path) {
  Split out;
  auto splitter = cert::CertSplitter::from_file(path);
  if (!splitter) {
    out.errors = 1;
    out.first_error = splitter.error().display();
    return out;
  }
  while (auto next = splitter->next()) {
    if (*next) {
      out.certs.push_back(std::move(**next));
    } else if (out.errors++ == 0) {
      out.first_error = next->error().display();
    }
  }
  return out;
}

void verify(const std::vector<cert::Cert>& certs) {
  for (const cert::Cert& c : certs) {
    c.verify_lazy_signatures();
  }
}

// Lazy entries that verified and that did not, over every bundle.
struct Tally {
  std::size_t good = 0;
  std::size_t bad = 0;
  std::size_t signatures = 0;  // every signature kept, in or out of the lazy lists

  template <class B>
  void add(const B& b, const packet::Key& primary) {
    good += b.good_self_sigs(primary).size() + b.good_approvals(primary).size() + b.good_self_revs(primary).size();
    bad += b.bad_lazy_sigs(primary).size();
    signatures += b.self_sigs.size() + b.other_certs.size() + b.approvals.size() + b.self_revs.size() +
                  b.other_revs.size();
  }
  void add(const cert::Cert& c) {
    const packet::Key& pk = c.primary_key();
    add(c.primary(), pk);
    for (const auto& b : c.user_ids()) {
      add(b, pk);
    }
    for (const auto& b : c.user_attributes()) {
      add(b, pk);
    }
    for (const auto& b : c.subkeys()) {
      add(b, pk);
    }
    for (const auto& b : c.unknowns()) {
      add(b, pk);
    }
    signatures += c.bad_signatures().size();
  }
};

// The public-key checks of every good lazy entry of `b` (which carry their digests once verified).
template <class B>
std::size_t check_material(const B& b, const packet::Key& primary) {
  std::size_t n = 0;
  for (const auto& list : {b.good_self_sigs(primary), b.good_approvals(primary), b.good_self_revs(primary)}) {
    for (const packet::Signature* s : list) {
      if (s->computed_digest &&
          sig::verify_material(primary, s->hash_algo, *s->computed_digest, s->mpis, s->pk_algo).has_value()) {
        ++n;
      }
    }
  }
  return n;
}

std::size_t check_all_material(const std::vector<cert::Cert>& certs) {
  std::size_t n = 0;
  for (const cert::Cert& c : certs) {
    const packet::Key& pk = c.primary_key();
    n += check_material(c.primary(), pk);
    for (const auto& b : c.user_ids()) {
      n += check_material(b, pk);
    }
    for (const auto& b : c.user_attributes()) {
      n += check_material(b, pk);
    }
    for (const auto& b : c.subkeys()) {
      n += check_material(b, pk);
    }
  }
  return n;
}

double sha256_seconds(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const double t0 = cpu_seconds();
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return cpu_seconds() - t0;
}

int keyring(const std::string& path) {
  const long base = status_kib("VmRSS");
  double t0 = cpu_seconds();
  Split first = split(path);
  const double assemble = cpu_seconds() - t0;
  t0 = cpu_seconds();
  verify(first.certs);
  const double verify_first = cpu_seconds() - t0;
  const auto cache_first = sig::verification_cache_stats();
  const long peak = status_kib("VmHWM");
  t0 = cpu_seconds();
  verify(first.certs);
  const double verify_same = cpu_seconds() - t0;
  Tally tally;
  for (const auto& c : first.certs) {
    tally.add(c);
  }
  t0 = cpu_seconds();
  const std::size_t material_checked = check_all_material(first.certs);
  const double material = cpu_seconds() - t0;
  const std::size_t count = first.certs.size();
  first.certs.clear();

  t0 = cpu_seconds();
  Split second = split(path);
  const double assemble_again = cpu_seconds() - t0;
  t0 = cpu_seconds();
  verify(second.certs);
  const double verify_again = cpu_seconds() - t0;
  const auto cache_again = sig::verification_cache_stats();

  std::printf(
      "{\"certs\": %zu, \"errors\": %zu, \"first_error\": %s, \"assemble\": %.6f, \"verify\": %.6f, "
      "\"verify_same\": %.6f, \"assemble_again\": %.6f, \"verify_again\": %.6f, \"sha256\": %.6f, "
      "\"good\": %zu, \"bad\": %zu, \"signatures\": %zu, \"peak_kib\": %ld, \"base_kib\": %ld, "
      "\"cache_first\": [%llu, %llu], \"cache_again\": [%llu, %llu], \"material\": %.6f, "
      "\"material_checked\": %zu}\n",
      count, first.errors, json_string(first.first_error).c_str(), assemble, verify_first, verify_same,
      assemble_again, verify_again, sha256_seconds(path), tally.good, tally.bad, tally.signatures, peak, base,
      static_cast<unsigned long long>(cache_first.hits), static_cast<unsigned long long>(cache_first.misses),
      static_cast<unsigned long long>(cache_again.hits), static_cast<unsigned long long>(cache_again.misses), material,
      material_checked);
  return 0;
}

int single(const std::string& path) {
  double t0 = cpu_seconds();
  auto c = cert::Cert::from_file(path);
  const double assemble = cpu_seconds() - t0;
  if (!c) {
    std::printf("{\"error\": %s, \"assemble\": %.6f}\n", json_string(c.error().display()).c_str(), assemble);
    return 0;
  }
  t0 = cpu_seconds();
  c->verify_lazy_signatures();
  const double verify_first = cpu_seconds() - t0;
  Tally tally;
  tally.add(*c);
  std::printf(
      "{\"error\": null, \"assemble\": %.6f, \"verify\": %.6f, \"good\": %zu, \"bad\": %zu, \"signatures\": %zu, "
      "\"peak_kib\": %ld}\n",
      assemble, verify_first, tally.good, tally.bad, tally.signatures, status_kib("VmHWM"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "keyring") {
    return keyring(argv[2]);
  }
  if (argc == 3 && std::string(argv[1]) == "single") {
    return single(argv[2]);
  }
  std::fprintf(stderr, "usage: %s keyring|single FILE\n", argv[0]);
  return 2;
}
