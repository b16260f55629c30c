// Secret key protection: S2K derivation, unlocking the protected keys of other implementations and
// of RFC 9580, our own protection, and key pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "keys/keys_test_util.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/kdf.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/keys/generate.h"
#include "openpgp/keys/protection.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/key.h"

namespace pypelvane::keys {
namespace {

using testing::text_bytes;
using testing::expect_error;
using testing::secret_keys_of;

using testing::status_of;

std::vector<std::uint8_t> sha(types::HashAlgorithm h, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (auto p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return *crypto::hash::digest(h, all);
}

std::vector<std::uint8_t> vec(const types::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

TEST(KeysDerive, HashedSpecifiersFollowTheirDefinition) {
  const auto pw = text_bytes("interop-pass");
  const std::array<std::uint8_t, 8> salt{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> zero{0};

  // Simple and Implicit: the hash of the password; a second round is preloaded with one zero.
  auto simple = derive_key(packet::S2K::simple(types::HashAlgorithm::SHA1), pw, 32);
  ASSERT_TRUE(simple);
  auto first = sha(types::HashAlgorithm::SHA1, {pw});
  auto second = sha(types::HashAlgorithm::SHA1, {zero, pw});
  first.insert(first.end(), second.begin(), second.begin() + 12);
  EXPECT_EQ(vec(*simple), first);
  EXPECT_EQ(vec(*derive_key(packet::S2K::implicit(), pw, 16)), sha(types::HashAlgorithm::MD5, {pw}));

  // Salted, and Iterated below salt + password: salt then password, hashed once.
  const auto salted = sha(types::HashAlgorithm::SHA256, {salt, pw});
  EXPECT_EQ(vec(*derive_key(packet::S2K::salted(types::HashAlgorithm::SHA256, salt), pw, 32)), salted);
  const std::vector<std::uint8_t> long_pw(60, 'p');
  EXPECT_EQ(vec(*derive_key(packet::S2K::iterated(types::HashAlgorithm::SHA256, salt, 67), long_pw, 32)),
            sha(types::HashAlgorithm::SHA256, {salt, long_pw}));

  // Iterated: exactly the count of octets of salt ‖ password ‖ salt ‖ ..., the last one cut. 1024
  // octets are 3 whole buffers of 16 repetitions (320 octets) and 64 octets more; 65536 is 204
  // buffers and 256 octets.
  for (const std::uint32_t count : {1024u, 65536u, 1030u}) {
    std::vector<std::uint8_t> stream;
    while (stream.size() < count) {
      stream.insert(stream.end(), salt.begin(), salt.end());
      stream.insert(stream.end(), pw.begin(), pw.end());
    }
    stream.resize(count);
    EXPECT_EQ(vec(*derive_key(packet::S2K::iterated(types::HashAlgorithm::SHA256, salt, count), pw, 32)),
              sha(types::HashAlgorithm::SHA256, {stream}))
        << count;
  }
}

TEST(KeysDerive, RefusedSpecifiers) {
  const auto pw = text_bytes("pw");
  const std::array<std::uint8_t, 16> salt{};
  struct Case {
    packet::S2K s2k;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      // Refused before any memory is taken: 2^32 KiB and beyond 2 GiB, and more than 64 passes.
      {packet::S2K::argon2(salt, 1, 1, 32), ErrorKind::InvalidArgument, "Argon2 memory parameter out of bounds: 32"},
      {packet::S2K::argon2(salt, 1, 1, 22), ErrorKind::InvalidArgument, "Argon2 memory parameter out of bounds: 22"},
      {packet::S2K::argon2(salt, 65, 1, 3), ErrorKind::InvalidArgument, "Argon2 passes parameter out of bounds: 65"},
      {packet::S2K::argon2(salt, 9, 1, 21), ErrorKind::InvalidArgument, "Argon2 passes parameter out of bounds: 9"},
      {packet::S2K::argon2(salt, 65, 1, 18), ErrorKind::InvalidArgument, "Argon2 passes parameter out of bounds: 65"},
      // The primitive's own complaints: fewer than 8 KiB per lane, zero passes.
      {packet::S2K::argon2(salt, 1, 4, 4), ErrorKind::InvalidOperation, ""},
      {packet::S2K::argon2(salt, 0, 1, 10), ErrorKind::InvalidOperation, ""},
      {packet::S2K::simple(types::HashAlgorithm::from_octet(110)), ErrorKind::UnsupportedHashAlgorithm, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(status_of(derive_key(c.s2k, pw, 16)), c.kind, c.text);
  }
  // Private and unknown specifiers derive nothing (GnuPG's stub is type 101).
  for (const char* wire : {"65 00 47 4e 55 01", "07 08"}) {
    const auto octets = testing::from_hex(wire);
    packet::ByteReader r(octets);
    auto s2k = packet::S2K::parse(r);
    ASSERT_TRUE(s2k);
    expect_error(status_of(derive_key(*s2k, pw, 16)), ErrorKind::MalformedPacket);
  }
  // The bounds themselves are accepted (m = 21 is RFC 9580 A.5's 2 GiB, unlocked below).
  EXPECT_TRUE(derive_key(packet::S2K::argon2(salt, 64, 1, 3), pw, 16));
}

// Every password-protected secret key of the interop corpus (GnuPG, RNP, OpenPGP.js, rPGP):
// unlocks with the password, the result signs what its public key verifies, and a wrong password
// is refused with the error of its protection mode.
TEST(KeysUnlock, InteropCorpus) {
  std::vector<std::filesystem::path> files;
  for (const auto& dir : {testing::data_dir() / "interop" / "keys", testing::data_dir() / "keys"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().find(".sec-pw") != std::string::npos) {
        files.push_back(e.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 40u);

  // Each unlock costs a full derivation (mostly 65011712 octets hashed): keys that appear in
  // several files (binary and armored twins) are unlocked once, and a wrong password is tried once
  // per kind of protection.
  std::set<std::string> seen;  // S2K kind / usage / AEAD mode
  std::set<std::string> done;  // ciphertexts
  int unlocked = 0, signed_ = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    for (auto& [key, role] : secret_keys_of(f.string())) {
      const auto* e = std::get_if<packet::EncryptedSecret>(&*key.secret);
      if (e == nullptr || !has_usable_secret(key) || !done.insert(std::string(e->ciphertext.begin(), e->ciphertext.end())).second) {
        continue;
      }
      const std::string mode = std::to_string(static_cast<int>(e->s2k.kind())) + "/" + std::to_string(e->usage) +
                               (e->aead_algo ? "/" + e->aead_algo->display() : "");
      const bool first_of_mode = seen.insert(mode).second;
      auto open = decrypt_secret(key, role, text_bytes("interop-pass"));
      ASSERT_TRUE(open) << open.error().report();
      ++unlocked;
      EXPECT_EQ(open->mpis, key.mpis);
      EXPECT_EQ(*packet::key_fingerprint(*open), *packet::key_fingerprint(key));
      if (first_of_mode) {
        auto wrong = decrypt_secret(key, role, text_bytes("interop-pasS"));
        ASSERT_FALSE(wrong);
        if (e->aead_algo) {
          EXPECT_TRUE(crypto::is_aead_authentication_error(wrong.error())) << wrong.error().report();
        } else {
          expect_error(status_of(wrong), ErrorKind::MalformedMPI, "checksum wrong");
        }
      }
      auto pair = into_unlocked(std::move(*open), role);
      ASSERT_TRUE(pair) << pair.error().report();
      const types::Curve curve = key.mpis.size() > 0 && key.mpis.fields()[0].kind == crypto::FieldKind::Oid ? packet::material_curve(key.mpis)
                                                                                             : types::Curve();
      const bool usable_curve = curve.kind() != types::Curve::Kind::BrainpoolP256 && curve.kind() != types::Curve::Kind::BrainpoolP384 &&
                                curve.kind() != types::Curve::Kind::BrainpoolP512 && curve.kind() != types::Curve::Kind::Unknown;
      if (testing::signs(key.pk_algo) && (usable_curve || key.mpis.fields()[0].kind != crypto::FieldKind::Oid)) {
        testing::expect_signs_and_verifies(*pair);
        ++signed_;
      }
    }
  }
  EXPECT_GE(unlocked, 80);
  EXPECT_GE(signed_, 35);
  // Iterated CFB with SHA-1 checksums; AEAD with iterated (GCM) and Argon2 (EAX, OCB, GCM) S2K.
  for (const char* mode : {"2/254", "2/253/GCM", "3/253/GCM", "3/253/EAX", "3/253/OCB"}) {
    EXPECT_TRUE(seen.contains(mode)) << mode;
  }
}

// RFC 9580 A.5: the locked v6 key (Argon2 with 2 GiB, AES-256 OCB) unlocks to the secrets of A.4.
TEST(KeysUnlock, Rfc9580LockedKey) {
  const auto locked = secret_keys_of("rfc9580/A.5-v6-secret-key-locked.asc");
  const auto open = secret_keys_of("rfc9580/A.4-v6-secret-key.asc");
  ASSERT_EQ(locked.size(), 2u);
  ASSERT_EQ(open.size(), 2u);
  // Argon2 over 2 GiB takes seconds: one derivation per key. That the derived key is right shows
  // in the authentication of the AEAD; the intermediate values are checked in the crypto tests.
  for (std::size_t i = 0; i < 2; ++i) {
    auto unlocked = decrypt_secret(locked[i].key, locked[i].role, text_bytes("correct horse battery staple"));
    ASSERT_TRUE(unlocked) << unlocked.error().report();
    EXPECT_EQ(*unlocked, open[i].key);
  }
  auto pair = into_unlocked(open[0].key, KeyRole::Primary);
  ASSERT_TRUE(pair);
  testing::expect_signs_and_verifies(*pair);
}

// A v4 Ed25519 key of the corpus, protected by hand with the legacy forms.
struct HandProtected {
  packet::Key key;
  types::SecretBytes values;  // serialized secret values
};

HandProtected plain_key(std::uint8_t version) {
  auto k = generate_key(KeyParams::of(types::PublicKeyAlgorithm::Ed25519), version, types::Timestamp(1700000000));
  EXPECT_TRUE(k);
  const auto& u = std::get<packet::UnencryptedSecret>(*k->secret);
  std::vector<std::uint8_t> v;
  EXPECT_TRUE(u.values.serialize(v));
  return {*k, types::SecretBytes(std::span<const std::uint8_t>(v))};
}

// CFB over values ‖ Sum16 under `s2k`, with usage 255 or the legacy cipher octet.
packet::Key cfb_sum16(const HandProtected& h, packet::S2K s2k, std::uint8_t usage, std::span<const std::uint8_t> pw) {
  std::vector<std::uint8_t> plain(h.values.span().begin(), h.values.span().end());
  std::uint16_t sum = 0;
  for (auto b : plain) {
    sum = static_cast<std::uint16_t>(sum + b);
  }
  plain.push_back(static_cast<std::uint8_t>(sum >> 8));
  plain.push_back(static_cast<std::uint8_t>(sum));
  auto k = derive_key(s2k, pw, 16);
  packet::EncryptedSecret e;
  e.usage = usage;
  e.s2k = std::move(s2k);
  e.sym_algo = types::SymmetricAlgorithm::AES128;
  e.checksum = packet::SecretChecksum::Sum16;
  e.iv = std::vector<std::uint8_t>(16, 7);
  auto cfb = crypto::Cfb::encryptor(e.sym_algo, k->span(), e.iv);
  e.ciphertext.resize(plain.size());
  cfb->update(plain, e.ciphertext);
  packet::Key out = h.key;
  out.secret = std::move(e);
  return out;
}

TEST(KeysUnlock, LegacyProtectionsAndTheirLimits) {
  const auto pw = text_bytes("pw");
  const std::array<std::uint8_t, 8> salt{9, 8, 7, 6, 5, 4, 3, 2};
  const HandProtected v4 = plain_key(4);
  // Usage 255 and the implicit form (usage = cipher octet 7) unlock v4 keys, with their Sum16.
  for (auto [s2k, usage] : {std::pair{packet::S2K::salted(types::HashAlgorithm::SHA256, salt), std::uint8_t{255}},
                            std::pair{packet::S2K::implicit(), std::uint8_t{7}}}) {
    const packet::Key locked = cfb_sum16(v4, s2k, usage, pw);
    auto open = decrypt_secret(locked, KeyRole::Unspecified, pw);
    ASSERT_TRUE(open) << open.error().report();
    EXPECT_EQ(*open, v4.key);
    expect_error(status_of(decrypt_secret(locked, KeyRole::Unspecified, text_bytes("pW"))), ErrorKind::MalformedMPI,
                 "checksum wrong");
  }

  // The checks for v6 keys and for Argon2, in their order.
  const HandProtected v6 = plain_key(6);
  auto with = [](packet::Key k, auto change) {
    auto& e = std::get<packet::EncryptedSecret>(*k.secret);
    change(e);
    return k;
  };
  const packet::Key v6_255 = cfb_sum16(v6, packet::S2K::salted(types::HashAlgorithm::SHA256, salt), 255, pw);
  const std::array<std::uint8_t, 16> salt16{};
  struct Case {
    packet::Key key;
    const char* text;
  } cases[] = {
      {with(v6_255, [&](packet::EncryptedSecret& e) { e.s2k = packet::S2K::argon2(salt16, 1, 1, 10); }),
       "Argon2 MUST be used with an AEAD mode"},
      {with(cfb_sum16(v4, packet::S2K::salted(types::HashAlgorithm::SHA256, salt), 255, pw),
            [&](packet::EncryptedSecret& e) { e.s2k = packet::S2K::argon2(salt16, 1, 1, 10); }),
       "Argon2 MUST be used with an AEAD mode"},
      {with(v6_255,
            [](packet::EncryptedSecret& e) {
              e.s2k = packet::S2K::simple(types::HashAlgorithm::SHA256);
              e.usage = 254;
              e.checksum = packet::SecretChecksum::SHA1;
            }),
       "Simple S2K SHOULD NOT be used with v6 keys"},
      {with(v6_255, [](packet::EncryptedSecret& e) { e.s2k = packet::S2K::implicit(); }), "Implicit S2K MUST NOT be used with v6 keys"},
      {v6_255, "Malleable CFB MUST NOT be used with v6 keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(status_of(decrypt_secret(c.key, KeyRole::Primary, pw)), ErrorKind::InvalidOperation, c.text);
  }
  // An unknown cipher, and AEAD without a role.
  expect_error(status_of(decrypt_secret(with(cfb_sum16(v4, packet::S2K::salted(types::HashAlgorithm::SHA256, salt), 255, pw),
                                             [](packet::EncryptedSecret& e) { e.sym_algo = types::SymmetricAlgorithm::from_octet(99); }),
                                        KeyRole::Primary, pw)),
               ErrorKind::UnsupportedSymmetricAlgorithm);
  auto aead = encrypt_secret(v6.key, KeyRole::Subkey, pw);
  ASSERT_TRUE(aead);
  expect_error(status_of(decrypt_secret(*aead, KeyRole::Unspecified, pw)), ErrorKind::InvalidOperation,
               "cannot decrypt key with unspecified role");
  expect_error(status_of(decrypt_secret(with(*aead, [](packet::EncryptedSecret& e) { e.ciphertext.resize(15); }),
                                        KeyRole::Subkey, pw)),
               ErrorKind::InvalidOperation, "invalid buffer length");
}

TEST(KeysProtect, RoundTripsAndParameters) {
  const auto pw = text_bytes("correct horse");
  for (const std::uint8_t version : {std::uint8_t{4}, std::uint8_t{6}}) {
    for (const KeyRole role : {KeyRole::Primary, KeyRole::Subkey}) {
      SCOPED_TRACE(std::to_string(version) + (role == KeyRole::Primary ? " primary" : " subkey"));
      const HandProtected h = plain_key(version);
      auto locked = encrypt_secret(h.key, role, pw);
      ASSERT_TRUE(locked) << locked.error().report();
      EXPECT_EQ(locked->mpis, h.key.mpis);
      const auto& e = std::get<packet::EncryptedSecret>(*locked->secret);
      EXPECT_EQ(e.s2k.kind(), packet::S2K::Kind::Iterated);
      EXPECT_EQ(e.s2k.hash(), types::HashAlgorithm::SHA256);
      EXPECT_EQ(*packet::S2K::encode_count(e.s2k.hash_bytes()), 255);
      if (version == 4) {
        EXPECT_EQ(e.usage, 254);
        EXPECT_EQ(e.sym_algo, types::SymmetricAlgorithm::AES256);
        EXPECT_FALSE(e.aead_algo);
        EXPECT_EQ(e.iv.size(), 16u);
        EXPECT_EQ(e.ciphertext.size(), h.values.size() + 20);
      } else {
        EXPECT_EQ(e.usage, 253);
        EXPECT_EQ(e.sym_algo, types::SymmetricAlgorithm::AES128);
        EXPECT_EQ(e.aead_algo, types::AEADAlgorithm::OCB);
        EXPECT_EQ(e.iv.size(), 15u);
        // The key-encryption key's info is [0xC0 | tag, version, cipher, AEAD]; the associated
        // data the same first octet and the public key body.
        const std::uint8_t tag = role == KeyRole::Primary ? 0xC5 : 0xC7;
        const std::vector<std::uint8_t> info{tag, 0x06, 0x07, 0x02};
        auto k = derive_key(e.s2k, pw, 16);
        auto kek = crypto::backend::hkdf(types::HashAlgorithm::SHA256, k->span(), {}, info, 16);
        auto a = crypto::Aead::create(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, kek->span());
        std::vector<std::uint8_t> ad{tag};
        const auto body = packet::public_key_body(h.key);
        ASSERT_TRUE(body);
        ad.insert(ad.end(), body->begin(), body->end());
        std::vector<std::uint8_t> plain(e.ciphertext.size() - 16);
        ASSERT_TRUE(a->decrypt(e.iv, ad, e.ciphertext, plain));
        EXPECT_EQ(plain, vec(h.values));
      }
      auto open = decrypt_secret(*locked, role, pw);
      ASSERT_TRUE(open) << open.error().report();
      EXPECT_EQ(*open, h.key);
      if (version == 6) {
        // The role is bound: a primary key's protection does not open as a subkey's.
        auto swapped = decrypt_secret(*locked, role == KeyRole::Primary ? KeyRole::Subkey : KeyRole::Primary, pw);
        ASSERT_FALSE(swapped);
        EXPECT_TRUE(crypto::is_aead_authentication_error(swapped.error()));
      }
      auto wrong = decrypt_secret(*locked, role, text_bytes("correct horsE"));
      ASSERT_FALSE(wrong);
      if (version == 4) {
        expect_error(status_of(wrong), ErrorKind::MalformedMPI, "checksum wrong");
      } else {
        EXPECT_TRUE(crypto::is_aead_authentication_error(wrong.error()));
      }
      expect_error(status_of(encrypt_secret(*locked, role, pw)), ErrorKind::InvalidArgument, "secret key is encrypted");
      expect_error(status_of(decrypt_secret(h.key, role, pw)), ErrorKind::InvalidArgument,
                   "secret key is not encrypted");
      expect_error(status_of(into_unlocked(*locked, role)), ErrorKind::InvalidArgument,
                   "secret key material is encrypted");
    }
  }
  // CFB needs no role; AEAD does.
  EXPECT_TRUE(encrypt_secret(plain_key(4).key, KeyRole::Unspecified, pw));
  expect_error(status_of(encrypt_secret(plain_key(6).key, KeyRole::Unspecified, pw)), ErrorKind::InvalidOperation,
               "cannot encrypt key with unspecified role");
}

// GnuPG's stubs (S2K type 101, "gnu-dummy"): the primary key of a subkeys-only export has no secret.
TEST(KeysUnlock, GnuStubsAreNotUsable) {
  int stubs = 0, usable = 0;
  for (auto& [key, role] : secret_keys_of("interop/keys/gpg/ed25519.sec-subkeys-only.asc")) {
    if (is_secret_stub(key)) {
      ++stubs;
      EXPECT_FALSE(has_usable_secret(key));
      expect_error(status_of(decrypt_secret(key, role, text_bytes("interop-pass"))), ErrorKind::InvalidOperation,
                   "secret key is a GnuPG stub (S2K 101): its secret is not available here");
      expect_error(status_of(into_unlocked(key, role)), ErrorKind::InvalidArgument,
                   "secret key is a GnuPG stub (S2K 101): its secret is not available here");
    } else {
      EXPECT_TRUE(has_usable_secret(key));
      ++usable;
    }
  }
  EXPECT_EQ(stubs, 1);
  EXPECT_GE(usable, 1);
  packet::Key pub = plain_key(4).key;
  pub.secret.reset();
  EXPECT_FALSE(has_usable_secret(pub));
  EXPECT_FALSE(is_secret_stub(pub));
}

TEST(KeysUnlocked, KeyPairs) {
  auto k = generate_key(KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6, types::Timestamp(1700000000));
  ASSERT_TRUE(k);
  auto pair = into_unlocked(*k, KeyRole::Primary);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->public_key().secret);
  EXPECT_EQ(pair->to_key(), *k);
  EXPECT_EQ(pair->accepted_hashes(),
            (std::vector<types::HashAlgorithm>{types::HashAlgorithm::MD5, types::HashAlgorithm::SHA1, types::HashAlgorithm::RipeMD,
                                        types::HashAlgorithm::SHA256, types::HashAlgorithm::SHA384, types::HashAlgorithm::SHA512,
                                        types::HashAlgorithm::SHA224}));
  // A signing key cannot decrypt session keys.
  expect_error(status_of(pair->decrypt(packet::EskMaterial{}, std::nullopt)), ErrorKind::UnsupportedPublicKeyAlgorithm);
  packet::Key pub = *k;
  pub.secret.reset();
  expect_error(status_of(into_unlocked(pub)), ErrorKind::InvalidArgument, "no secret key");
}

TEST(KeysUnlocked, EdDSASignaturesAreTheSecretsOwn) {
  // A pair keeps the library's import of an EdDSA secret after the first signature. Signing is
  // deterministic (RFC 8032): the first and every later signature must be the one the secret alone
  // makes, and a secret that does not belong to the packet's public key signs nothing.
  using K = types::PublicKeyAlgorithm;
  const types::Timestamp created(1700000000);
  std::vector<packet::Key> keys;
  for (const auto& [params, version] :
       {std::pair{KeyParams::ecc(K::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4}, std::pair{KeyParams::of(K::Ed25519), 6},
        std::pair{KeyParams::of(K::Ed448), 6}}) {
    auto k = generate_key(params, static_cast<std::uint8_t>(version), created);
    ASSERT_TRUE(k) << k.error().report();
    keys.push_back(std::move(*k));
  }
  // A legacy secret MPI one octet short (its first octet is zero: 1 key in 256).
  for (int i = 0; i < 4096 && keys.size() == 3; ++i) {
    auto k = generate_key(KeyParams::ecc(K::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4, created);
    ASSERT_TRUE(k);
    if (std::get<packet::UnencryptedSecret>(*k->secret).values.field(0).size() < 32) {
      keys.push_back(std::move(*k));
    }
  }
  ASSERT_EQ(keys.size(), 4U);

  const auto digest = sha(types::HashAlgorithm::SHA512, {text_bytes("prepared EdDSA")});
  for (const packet::Key& k : keys) {
    SCOPED_TRACE(k.pk_algo.display());
    auto expected = sig::sign_material(k, types::HashAlgorithm::SHA512, digest);
    ASSERT_TRUE(expected) << expected.error().report();
    auto pair = into_unlocked(k, KeyRole::Subkey);
    ASSERT_TRUE(pair);
    for (int i = 0; i < 2; ++i) {
      auto material = pair->sign(types::HashAlgorithm::SHA512, digest);
      ASSERT_TRUE(material) << material.error().report();
      EXPECT_EQ(*material, *expected);
    }
  }
  auto pair = into_unlocked(keys[0], KeyRole::Subkey);
  testing::expect_signs_and_verifies(*pair);

  // Another key's public part, new and legacy form.
  for (const auto& [index, params] : {std::pair{1, KeyParams::of(K::Ed25519)},
                                      std::pair{0, KeyParams::ecc(K::EdDSA, types::Curve(types::Curve::Kind::Ed25519))}}) {
    packet::Key mismatched = keys[static_cast<std::size_t>(index)];
    mismatched.mpis = generate_key(params, mismatched.version, created)->mpis;
    auto unmatched = into_unlocked(mismatched, KeyRole::Subkey);
    ASSERT_TRUE(unmatched);
    expect_error(status_of(unmatched->sign(types::HashAlgorithm::SHA512, digest)), ErrorKind::InvalidArgument,
                 "secret key does not match its public key");
  }

  // A legacy key on another curve fails as sig::sign_material says, on every call.
  packet::Key legacy_p256 = keys[0];
  legacy_p256.mpis = generate_key(KeyParams::ecc(K::ECDSA, types::Curve(types::Curve::Kind::NistP256)), 4, created)->mpis;
  const auto expected = status_of(sig::sign_material(legacy_p256, types::HashAlgorithm::SHA512, digest));
  ASSERT_FALSE(expected);
  auto bad = into_unlocked(legacy_p256, KeyRole::Subkey);
  ASSERT_TRUE(bad);
  for (int i = 0; i < 2; ++i) {
    expect_error(status_of(bad->sign(types::HashAlgorithm::SHA512, digest)), ErrorKind::UnsupportedEllipticCurve,
                 expected.error().display());
  }
}

}  // namespace
}  // namespace pypelvane::keys
