// Fuzz target: arbitrary bytes read as a message by the streaming decryptor with the engine's
// standard helper, the way decrypt() reads it (a fixed v4 and v6 key, two fixed passwords,
// signatures checked against the keys' certificates or not at all), then by the verifier the way
// verify() does, and as a detached signature over a fixed text. A small buffer makes long literal data stream, so the held-back data, the reserve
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
#include "openpgp/keys/unlocked.h"
#include "openpgp/stream/decryptor.h"
#include "openpgp/stream/standard_helper.h"
#include "openpgp/policy/policy.h"

namespace {

using namespace pypelvane;

// Relative to the repository, where fuzz/run starts the target.
const char* const kKeys[] = {"tests/data/interop/keys/gpg/ed25519.sec.pgp", "tests/data/rfc9580/A.4-v6-secret-key.asc"};
const char* const kPasswords[] = {"message-pass", "password"};
constexpr std::size_t kBuffer = 512;

// Password derivations beyond a few of modest cost are refused: each costs the same as it would in
// a real decryption, which the sanitizers make slow.
constexpr std::uint64_t kMaxPasswordWork = std::uint64_t{1} << 14;

[[noreturn]] void trap(const char* what) {
  std::fprintf(stderr, "message_fuzz: %s\n", what);
  std::abort();
}

struct Fixture {
  std::vector<stream::CertRef> certs;
  std::vector<stream::DecryptionKey> keys;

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
          keys.push_back({std::make_shared<keys::UnlockedKey>(std::move(*u)), cert->fingerprint()});
        }
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The engine's standard helper set up as decrypt() sets it up: the fixture's passwords and keys,
// and with `store` the fixture's certificates (then the message must carry a good signature).
stream::StandardHelper::Config config(bool store) {
  stream::StandardHelper::Config c;
  if (store) {
    c.certificates = [](const std::vector<packet::KeyHandle>&) -> Result<std::vector<stream::CertRef>> {
      return fixture().certs;
    };
  }
  for (const char* pw : kPasswords) {
    c.passwords.emplace_back(std::span(reinterpret_cast<const std::uint8_t*>(pw), std::char_traits<char>::length(pw)));
  }
  c.keys = fixture().keys;
  return c;
}

// The standard helper, watched: what its check is shown, and its decision (or a rejection of
// every message when told).
struct Helper final : stream::VerificationHelper {
  stream::StandardHelper standard;
  bool reject = false;
  bool checked = false;
  bool accepted = false;

  explicit Helper(bool store) : standard(config(store)) {}

  Result<std::vector<stream::CertRef>> certificates(const std::vector<packet::KeyHandle>& issuers) override {
    return standard.certificates(issuers);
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
    Status st = standard.check(structure);
    if (st && reject) {
      st = std::unexpected(Error::bad_signature("rejected"));
    }
    accepted = st.has_value();
    return st;
  }
  Result<std::optional<types::Fingerprint>> decrypt(const std::vector<packet::PKESK>& pkesks, const std::vector<packet::SKESK>& skesks,
                                             std::optional<types::SymmetricAlgorithm> container_algo,
                                             const stream::SessionKeyTrial& trial,
                                             keys::DecryptionBudget& budget) override {
    return standard.decrypt(pkesks, skesks, container_algo, trial, budget);
  }
};

stream::DecryptorOptions options() {
  static const policy::StandardPolicy policy;
  stream::DecryptorOptions o;
  o.policy = &policy;
  o.buffer_size = kBuffer;
  o.limits.max_password_work = kMaxPasswordWork;
  return o;
}

// Reads everything, trapping on contradictions.
void read_all(std::span<const std::uint8_t> data, bool decrypt, bool store, bool reject) {
  Helper h(store);
  h.reject = reject;
  auto d = decrypt ? stream::Decryptor::decrypt(stream::input_bytes(data), h, options())
                   : stream::Decryptor::verify(stream::input_bytes(data), h, options());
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
      if (h.checked && !h.accepted && (*d)->finished()) {
        trap("a rejected message was served");
      }
      return;
    }
    if (*n > buf.size()) {
      trap("a read returned more than asked for");
    }
    if (*n == 0) {
      if (!h.checked || !h.accepted) {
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
  // decrypt() without a store (every message accepted), with one and a rejection of everything,
  // and verify().
  read_all(input, true, false, false);
  read_all(input, true, true, true);
  read_all(input, false, true, false);
  // As a detached signature over a fixed text.
  Helper h(true);
  if (auto v = stream::DetachedVerifier::from_bytes(input, h, options())) {
    static const std::string text = "What we need from the grocery store:\n";
    (void)v->verify_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  return 0;
}
