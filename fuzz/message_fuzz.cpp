// Fuzz target: arbitrary bytes read as a message by the streaming decryptor, the way decrypt()
// reads it (a fixed v4 and v6 key, two fixed passwords, signatures checked against the keys'
// certificates), then by the verifier the way verify() does, and as a detached signature over a
// fixed text. A small buffer makes long literal data stream, so the held-back data, the reserve
// and the finishing read are reached with inputs of a few kilobytes.
//
// Traps on contradictions: a read past the end that returns data, more plaintext than the
// decompression bound allows, an error that does not stay (a read after an error that succeeds),
// and a message the helper rejected whose last buffer's worth was released.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/keys/session.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/parse/stream/decryptor.h"
#include "openpgp/policy/policy.h"

namespace {

using namespace pypelvane;

// Relative to the repository, where fuzz/run starts the target.
const char* const kKeys[] = {"tests/data/interop/keys/gpg/ed25519.sec.pgp", "tests/data/rfc9580/A.4-v6-secret-key.asc"};
const char* const kPasswords[] = {"message-pass", "password"};
constexpr std::size_t kBuffer = 512;

// S2K work beyond these is skipped, and only the first few SKESKs are tried: each derivation
// costs the same as it would in a real decryption, which the sanitizers make slow.
constexpr std::uint32_t kMaxIteratedBytes = std::uint32_t{1} << 20;
constexpr std::uint8_t kMaxArgon2Memory = 10;
constexpr std::size_t kMaxSkesks = 4;

[[noreturn]] void trap(const char* what) {
  std::fprintf(stderr, "message_fuzz: %s\n", what);
  std::abort();
}

struct Fixture {
  std::vector<stream::CertRef> certs;
  std::vector<std::shared_ptr<keys::UnlockedKey>> keys;

  Fixture() {
    for (const char* path : kKeys) {
      auto c = cert::Cert::from_file(path);
      if (!c) {
        std::fprintf(stderr, "message_fuzz: cannot load %s (run from the repository): %s\n", path,
                     c.error().display().c_str());
        std::abort();
      }
      auto cert = std::make_shared<const cert::Cert>(std::move(*c));
      certs.push_back(cert);
      for (const auto& sk : cert->subkeys()) {
        auto u = keys::into_unlocked(sk.component, keys::KeyRole::Subkey);
        if (u) {
          keys.push_back(std::make_shared<keys::UnlockedKey>(std::move(*u)));
        }
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool cheap(const S2K& s2k) {
  switch (s2k.kind()) {
    case S2K::Kind::Iterated: return s2k.hash_bytes() <= kMaxIteratedBytes;
    case S2K::Kind::Argon2: return s2k.m() <= kMaxArgon2Memory && s2k.t() <= 2;
    default: return true;
  }
}

struct Helper final : stream::VerificationHelper {
  bool accept = true;
  bool checked = false;

  Result<std::vector<stream::CertRef>> certificates(const std::vector<KeyHandle>&) override {
    return fixture().certs;
  }
  Status check(const stream::MessageStructure& structure) override {
    checked = true;
    for (const auto& l : structure) {
      if (const auto* s = std::get_if<stream::SignatureLayer>(&l)) {
        for (const auto& r : s->results) {
          // Every result names its signature; a key only with its certificate.
          if (r.sig == nullptr || (r.key() != nullptr && r.cert == nullptr)) {
            trap("a verification result without its signature");
          }
        }
      }
    }
    return accept ? ok() : std::unexpected(Error::bad_signature("rejected"));
  }
  Result<std::optional<Fingerprint>> decrypt(const std::vector<PKESK>& pkesks, const std::vector<SKESK>& skesks,
                                             std::optional<SymmetricAlgorithm> container_algo,
                                             const stream::SessionKeyTrial& trial,
                                             keys::DecryptionBudget& budget) override {
    for (std::size_t i = 0; i < skesks.size() && i < kMaxSkesks; ++i) {
      const SKESK& s = skesks[i];
      if (!cheap(s.s2k)) {
        continue;
      }
      for (const char* pw : kPasswords) {
        auto found = keys::decrypt_with_password(
            s, std::span(reinterpret_cast<const std::uint8_t*>(pw), std::char_traits<char>::length(pw)), budget);
        if (budget.exhausted()) {
          return std::unexpected(*budget.exhausted());
        }
        if (found && trial(found->algo, found->key.span())) {
          return std::optional<Fingerprint>{};
        }
      }
    }
    for (const auto& p : pkesks) {
      for (const auto& k : fixture().keys) {
        if (p.pk_algo != k->public_key().pk_algo) {
          continue;
        }
        PV_TRY(budget.charge_pkesk());
        auto found = keys::decrypt_session_key_or_random(p, *k, container_algo);
        if (found && trial(found->algo, found->key.span())) {
          return std::optional<Fingerprint>{};
        }
      }
    }
    return std::optional<Fingerprint>{};
  }
};

// Reads everything; returns the number of octets and whether it ended in an error.
void read_all(std::span<const std::uint8_t> data, bool decrypt, bool accept) {
  static const policy::StandardPolicy policy;
  stream::DecryptorOptions o;
  o.policy = &policy;
  o.buffer_size = kBuffer;
  Helper h;
  h.accept = accept;
  auto d = decrypt ? stream::Decryptor::decrypt(stream::input_bytes(data), h, o)
                   : stream::Decryptor::verify(stream::input_bytes(data), h, o);
  if (!d) {
    return;
  }
  std::vector<std::uint8_t> buf(97);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*d)->read(buf);
    if (!n) {
      if ((*d)->read(buf)) {
        trap("a read after an error succeeded");
      }
      if (!accept && h.checked && (*d)->finished()) {
        trap("a rejected message was served");
      }
      return;
    }
    if (*n > buf.size()) {
      trap("a read returned more than asked for");
    }
    if (*n == 0) {
      if (!h.checked || !accept) {
        trap("the end of a message that was not accepted");
      }
      auto again = (*d)->read(buf);
      if (!again || *again != 0) {
        trap("data after the end");
      }
      return;
    }
    total += *n;
    // Decompression is bounded by ratio: 100 per octet of input, after the first MiB.
    if (total > (std::uint64_t{1} << 20) + 100 * std::uint64_t{data.size()} + 1) {
      trap("more plaintext than the decompression bound allows");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  read_all(input, true, true);
  read_all(input, true, false);
  read_all(input, false, true);
  // As a detached signature over a fixed text.
  static const policy::StandardPolicy policy;
  stream::DecryptorOptions o;
  o.policy = &policy;
  Helper h;
  if (auto v = stream::DetachedVerifier::from_bytes(input, h, o)) {
    static const std::string text = "What we need from the grocery store:\n";
    (void)v->verify_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  return 0;
}
