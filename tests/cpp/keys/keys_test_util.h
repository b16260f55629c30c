// Helpers of the key protection and generation tests: the secret keys of a fixture, and a
// sign-and-verify check of a key pair.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/keys/generate.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/sig/hashing.h"
#include "sig/sig_test_util.h"

namespace pypelvane::testing {

struct SecretKeyPacket {
  packet::Key key;
  keys::KeyRole role;
};

// The secret key and subkey packets of a fixture under tests/data (or an absolute path).
inline std::vector<SecretKeyPacket> secret_keys_of(const std::string& path) {
  std::vector<SecretKeyPacket> out;
  for (const packet::Packet& p : load_packets(path)) {
    if (const packet::Key* k = p.get<packet::Key>(); k != nullptr && k->secret) {
      out.push_back({*k, p.tag() == types::Tag::SecretKey ? keys::KeyRole::Primary : keys::KeyRole::Subkey});
    }
  }
  return out;
}

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether we can make signatures with the algorithm (ElGamal signatures we only read).
inline bool signs(types::PublicKeyAlgorithm a) { return pypelvane::crypto::signs(a) && a != types::PublicKeyAlgorithm::ElGamalEncryptSign; }

// Our own check of `sig` over `data` by `key`: hashing as the signature's type says, then the
// public-key check.
inline Status verify_over(packet::Signature sig, const packet::Key& key, std::span<const std::uint8_t> data) {
  PV_TRY_ASSIGN(auto ctx, sig::signature_context(sig));
  auto doc = sig::DocumentHashing::for_type(sig.type);
  doc.update(ctx, data);
  PV_TRY(sig::feed_signature_fields(ctx, sig));
  PV_TRY_ASSIGN(auto digest, ctx.finish());
  return sig::check_digest(sig, key, digest);
}

// A new key pair made with `params`, created a while ago so that a signature made now does not
// predate it.
inline keys::UnlockedKey make_pair(const keys::KeyParams& params, std::uint8_t version) {
  auto key = keys::generate_key(params, version, types::Timestamp(types::Timestamp::now().secs() - 1000));
  EXPECT_TRUE(key) << key.error().report();
  auto pair = keys::into_unlocked(std::move(*key), keys::KeyRole::Primary);
  EXPECT_TRUE(pair) << pair.error().report();
  return std::move(*pair);
}

// Signs a SHA-512 digest with `pair` and checks the material with the public key alone.
inline void expect_signs_and_verifies(keys::UnlockedKey& pair) {
  const auto digest = crypto::hash::digest(types::HashAlgorithm::SHA512, text_bytes("key pair check"));
  ASSERT_TRUE(digest);
  auto material = pair.sign(types::HashAlgorithm::SHA512, *digest);
  ASSERT_TRUE(material) << material.error().report();
  const packet::Key& pub = pair.public_key();
  EXPECT_TRUE(sig::verify_material(pub, types::HashAlgorithm::SHA512, *digest, *material, pub.pk_algo));
  auto other = *digest;
  other[0] ^= 1;
  EXPECT_FALSE(sig::verify_material(pub, types::HashAlgorithm::SHA512, other, *material, pub.pk_algo));
}

}  // namespace pypelvane::testing
