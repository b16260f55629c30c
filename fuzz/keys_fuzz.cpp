// Fuzz target: the secret keys of arbitrary bytes, read as a keyring and packet by packet (so key
// packets the certificate assembly drops, or that follow a broken part, are reached too). For each
// one: stub and usability, unlocking with a fixed password under both roles, the key pair of every
// key in the clear, a signature over a fixed SHA-256 digest, a protection round trip of keys in the
// clear, and the derivation of every S2K specifier of the input (secret keys and SKESKs).
//
// Traps on contradictions: a stub that counts as usable, an Argon2 specifier past derive_key's
// bounds that derives or unlocks, a key pair that cannot be made from a key
// in the clear or gives back other material, an AEAD-protected key that unlocks under both roles,
// a derivation that is not deterministic or whose short output is not the prefix of a longer one
// (hashed kinds), a pair whose signature does not verify when one made from the packet directly
// does, a protected key that does not unlock with its own password or unlocks to other material.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/keys/protection.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/parse/parser.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/signing.h"

namespace {

using namespace pypelvane;
using keys::KeyRole;

// The password of the protected keys among the seeds (tests/data/README.md).
constexpr std::string_view kPasswordText = "interop-pass";
const std::span<const std::uint8_t> kPassword(reinterpret_cast<const std::uint8_t*>(kPasswordText.data()),
                                              kPasswordText.size());

// SHA-256("abc") (FIPS 180-2 B.1): any 32 octets do, the signers take the digest as given.
constexpr std::array<std::uint8_t, 32> kDigest = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// Cost bounds. derive_key accepts Argon2 up to 2^21 KiB (2 GiB) by design, more than the fuzzer's
// RSS limit (2 GiB, fuzz/run): specifiers with m > 16 (64 MiB) are never derived here. Work
// beyond kMaxArgon2Work KiB of memory traffic (passes × memory) is not derived either: 64 passes
// over 64 MiB would take many seconds per input under the sanitizers.
constexpr std::uint8_t kMaxArgon2Memory = 16;
constexpr std::uint64_t kMaxArgon2Work = std::uint64_t{1} << 18;
// Derivations beyond these bounds are costly: done once per distinct key packet in a process (seed
// keys use iterated counts up to 65011712 octets, ~0.5 s each under the sanitizers, and Argon2
// over 64 MiB; a mutation that leaves a key alone should not pay for it again).
constexpr std::uint32_t kCheapIteratedBytes = std::uint32_t{1} << 20;
constexpr std::uint64_t kCheapArgon2Work = std::uint64_t{1} << 12;

// Refused: outside the bounds derive_key itself sets (it must refuse before any work).
enum class Cost : std::uint8_t { Cheap, Costly, Skipped, Refused };

Cost cost_of(const packet::S2K& s2k) {
  switch (s2k.kind()) {
    case packet::S2K::Kind::Iterated:
      return s2k.hash_bytes() <= kCheapIteratedBytes ? Cost::Cheap : Cost::Costly;
    case packet::S2K::Kind::Argon2: {
      if (s2k.m() > keys::kMaxArgon2MemoryExponent || s2k.t() > keys::kMaxArgon2Passes ||
          (std::uint64_t{s2k.t()} << s2k.m()) > (std::uint64_t{1} << keys::kMaxArgon2WorkExponent)) {
        return Cost::Refused;
      }
      if (s2k.m() > kMaxArgon2Memory) {
        return Cost::Skipped;
      }
      const std::uint64_t work = std::uint64_t{std::max<std::uint8_t>(s2k.t(), 1)} << s2k.m();
      return work > kMaxArgon2Work ? Cost::Skipped : work > kCheapArgon2Work ? Cost::Costly : Cost::Cheap;
    }
    default:
      return Cost::Cheap;
  }
}

// A hash of a key packet's tag and encoding (0 when it cannot be written).
std::size_t key_hash(types::Tag tag, const packet::Key& key) {
  std::vector<std::uint8_t> enc{tag.octet()};
  if (!packet::write_body(key, enc)) {
    return 0;
  }
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(enc.data()), enc.size()));
}

// What this process has already done, so that costly work is done once; cleared when full to keep
// the memory bounded. Every answer is "first" in a fresh process, so a crash found in a long run
// reproduces when its input is run alone.
class Seen {
 public:
  bool first(std::size_t h) {
    if (hashes_.size() >= 65536) {
      hashes_.clear();
    }
    return hashes_.insert(h).second;
  }

 private:
  std::unordered_set<std::size_t> hashes_;
};

// Key packets whose costly derivations were done.
Seen& seen_keys() {
  static Seen s;
  return s;
}
// Shapes (tag, version, algorithm) of the keys whose protection round trip was done.
Seen& seen_shapes() {
  static Seen s;
  return s;
}

bool is_hashed(const packet::S2K& s2k) {
  const auto k = s2k.kind();
  return k == packet::S2K::Kind::Simple || k == packet::S2K::Kind::Salted || k == packet::S2K::Kind::Iterated || k == packet::S2K::Kind::Implicit;
}

// derive_key twice at two sizes: the same answer each time, and for the hashed kinds the short
// output is the prefix of the long one (RFC 9580 §3.7.1.1: rounds are concatenated).
void derive(const packet::S2K& s2k) {
  if (cost_of(s2k) == Cost::Refused) {
    if (keys::derive_key(s2k, kPassword, 16)) {
      __builtin_trap();
    }
    return;
  }
  if (cost_of(s2k) != Cost::Cheap) {
    return;  // costly specifiers are derived by decrypt_secret, once per key
  }
  auto short_key = keys::derive_key(s2k, kPassword, 16);
  auto long_key = keys::derive_key(s2k, kPassword, 72);  // more than one SHA-512 round
  if (short_key.has_value() != long_key.has_value()) {
    if (s2k.kind() != packet::S2K::Kind::Argon2) {
      __builtin_trap();  // Argon2 may refuse one length only; the hashed kinds have no length bound
    }
    return;
  }
  if (short_key && is_hashed(s2k) && !std::ranges::equal(short_key->span(), long_key->span().first(16))) {
    __builtin_trap();
  }
  auto again = keys::derive_key(s2k, kPassword, 16);
  if (again.has_value() != short_key.has_value() || (again && !std::ranges::equal(again->span(), short_key->span()))) {
    __builtin_trap();
  }
}

bool same_secret(const packet::Key& a, const packet::Key& b) {
  const auto* x = a.secret ? std::get_if<packet::UnencryptedSecret>(&*a.secret) : nullptr;
  const auto* y = b.secret ? std::get_if<packet::UnencryptedSecret>(&*b.secret) : nullptr;
  return x != nullptr && y != nullptr && x->values == y->values;
}

bool same_public(const packet::Key& a, const packet::Key& b) {
  return a.version == b.version && a.creation_time == b.creation_time && a.pk_algo == b.pk_algo && a.mpis == b.mpis;
}

bool verifies(const packet::Key& key, const Result<packet::SignatureMaterial>& material) {
  return material && sig::verify_material(key, types::HashAlgorithm::SHA256, kDigest, *material, key.pk_algo).has_value();
}

bool is_rsa(types::PublicKeyAlgorithm a) {
  return a == types::PublicKeyAlgorithm::RSAEncryptSign || a == types::PublicKeyAlgorithm::RSASign;
}

// SLH-DSA with small signatures takes over ten seconds per signature under the sanitizers, past
// the fuzzer's timeout: such pairs are made but do not sign.
bool slow_signer(types::PublicKeyAlgorithm a) {
  return a == types::PublicKeyAlgorithm::SLHDSA128s || a == types::PublicKeyAlgorithm::SLHDSA256s;
}

// `key` has its secret in the clear: the pair, its signature, and what the pair gives back.
void use_pair(const packet::Key& key, KeyRole role) {
  auto pair = keys::into_unlocked(key, role);
  if (!pair) {
    __builtin_trap();  // into_unlocked refuses only keys without a secret in the clear
  }
  if (!same_public(pair->public_key(), key) || pair->public_key().secret || !same_secret(pair->to_key(), key)) {
    __builtin_trap();
  }
  if (slow_signer(key.pk_algo)) {
    return;
  }
  // The packet signed directly is the reference: when its signature verifies, the pair's must.
  const bool reference = verifies(key, sig::sign_material(key, types::HashAlgorithm::SHA256, kDigest));
  const bool signed_by_pair = verifies(key, pair->sign(types::HashAlgorithm::SHA256, kDigest));
  if (reference && !signed_by_pair) {
    __builtin_trap();
  }
  // The RSA pair keeps the key it imported for later signatures.
  if (is_rsa(key.pk_algo) && signed_by_pair != verifies(key, pair->sign(types::HashAlgorithm::SHA256, kDigest))) {
    __builtin_trap();
  }
}

// Protects `key` (in the clear) and unlocks it again: the same key must come back.
void round_trip(const packet::Key& key, KeyRole role) {
  auto locked = keys::encrypt_secret(key, role, kPassword);
  if (!locked) {
    return;
  }
  if (!same_public(*locked, key) || !locked->secret || !std::holds_alternative<packet::EncryptedSecret>(*locked->secret) ||
      !keys::has_usable_secret(*locked) || keys::is_secret_stub(*locked)) {
    __builtin_trap();
  }
  auto open = keys::decrypt_secret(*locked, role, kPassword);
  if (!open || !same_public(*open, key) || !same_secret(*open, key)) {
    __builtin_trap();
  }
}

// A protected key: unlocked under both roles, each success used as a pair.
void unlock(types::Tag tag, const packet::Key& key, const packet::EncryptedSecret& e) {
  const Cost cost = cost_of(e.s2k);
  if (cost == Cost::Refused) {
    // Refused before any work, under either role.
    if (keys::decrypt_secret(key, KeyRole::Primary, kPassword) || keys::decrypt_secret(key, KeyRole::Subkey, kPassword)) {
      __builtin_trap();
    }
    return;
  }
  if (cost == Cost::Skipped || (cost == Cost::Costly && !seen_keys().first(key_hash(tag, key)))) {
    return;
  }
  const KeyRole own = tag == types::Tag::SecretKey ? KeyRole::Primary : KeyRole::Subkey;
  const KeyRole other = own == KeyRole::Primary ? KeyRole::Subkey : KeyRole::Primary;
  std::optional<packet::Key> first;
  for (const KeyRole role : {own, other}) {
    if (role == other && cost == Cost::Costly && !e.aead_algo) {
      break;  // the role does not enter CFB protection: no need to pay for the derivation twice
    }
    auto open = keys::decrypt_secret(key, role, kPassword);
    if (!open) {
      continue;
    }
    if (!same_public(*open, key) || !open->secret || !std::holds_alternative<packet::UnencryptedSecret>(*open->secret)) {
      __builtin_trap();
    }
    if (first) {
      // AEAD binds the packet tag (RFC 9580 §5.5.3): only one role can authenticate.
      if (e.aead_algo || !same_secret(*first, *open)) {
        __builtin_trap();
      }
      continue;
    }
    use_pair(*open, role);
    first = std::move(*open);
  }
}

void exercise(types::Tag tag, const packet::Key& key) {
  if (!key.secret) {
    return;
  }
  const bool stub = keys::is_secret_stub(key);
  const bool usable = keys::has_usable_secret(key);
  if (stub && usable) {
    __builtin_trap();
  }
  const KeyRole role = tag == types::Tag::SecretKey ? KeyRole::Primary : KeyRole::Subkey;
  if (const auto* e = std::get_if<packet::EncryptedSecret>(&*key.secret)) {
    derive(e->s2k);
    if (keys::into_unlocked(key, role)) {
      __builtin_trap();  // still protected
    }
    unlock(tag, key, *e);
    return;
  }
  if (!usable) {
    __builtin_trap();
  }
  use_pair(key, role);
  // encrypt_secret always uses the largest iterated count (two costly derivations): the round
  // trip is done for the first key of each shape and for one key packet in 16, each once.
  const std::size_t h = key_hash(tag, key);
  const std::size_t shape = std::size_t{tag.octet()} << 16 | std::size_t{key.version} << 8 | key.pk_algo.octet();
  if (seen_keys().first(h) && (seen_shapes().first(shape) || h % 16 == 0)) {
    round_trip(key, role);
  }
}

// Key packets are compared whole so that the certificate and the packet walk do each key once.
struct Found {
  std::vector<std::pair<types::Tag, packet::Key>> keys;
  void add(types::Tag tag, const packet::Key& key) {
    if (!key.secret) {
      return;
    }
    for (const auto& [t, k] : keys) {
      if (t == tag && k == key) {
        return;
      }
    }
    keys.emplace_back(tag, key);
  }
};

void walk(const packet::Packet& p, Found& found) {
  if (const auto* k = p.get<packet::Key>()) {
    if (p.tag() == types::Tag::SecretKey || p.tag() == types::Tag::SecretSubkey) {
      found.add(p.tag(), *k);
    }
  } else if (const auto* s = p.get<packet::SKESK>()) {
    derive(s->s2k);
  } else if (const auto* c = p.get<packet::CompressedData>()) {
    if (c->body.state() == packet::ContainerBody::State::Structured) {
      for (const packet::Packet& child : c->body.children()) {
        walk(child, found);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Found found;
  if (auto split = cert::CertSplitter::from_bytes(input)) {
    while (auto c = split->next()) {
      if (!*c) {
        continue;
      }
      const cert::Cert& cert = **c;
      found.add(types::Tag::SecretKey, cert.primary_key());
      for (const auto& sub : cert.subkeys()) {
        found.add(types::Tag::SecretSubkey, sub.component);
      }
    }
  }
  // Packet by packet up to the first error: keys the certificate assembly drops.
  (void)parse::PacketPile::for_each(parse::PacketParser::from_bytes(input, parse::PacketPile::parser_settings()), [&](packet::Packet p) -> Status {
    walk(p, found);
    return ok();
  });
  for (const auto& [tag, key] : found.keys) {
    exercise(tag, key);
  }
  return 0;
}
