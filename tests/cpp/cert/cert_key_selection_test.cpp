// Choosing the keys of a certificate for a use and unlocking them, over GnuPG's keys in their
// states (secret, public only, primary secret as a stub, revoked, expired) and rPGP's
// AEAD-protected version 6 key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keys/keys_test_util.h"
#include "openpgp/cert/key_selection.h"
#include "openpgp/policy/policy.h"
#include "sig/sig_test_util.h"
#include "test_util.h"

namespace pypelvane::cert {
namespace {

namespace pt = pypelvane::testing;

Cert load(const std::string& rel) {
  auto c = Cert::from_file((pt::data_dir() / rel).string());
  EXPECT_TRUE(c) << rel << ": " << c.error().report();
  return std::move(*c);
}

const policy::StandardPolicy& policy() {
  static const policy::StandardPolicy p;
  return p;
}

TEST(KeySelection, KeysForEachUse) {
  // GnuPG's layout: a primary key that certifies and signs (flags 03), an encryption subkey (0C).
  // "P" is the primary key, "S" the subkey.
  struct Case {
    const char* file;
    KeyUse use;
    std::string keys;   // the keys selected, in order
    std::string error;  // when none: InvalidKey with this text and the fingerprint
  };
  const std::vector<Case> cases = {
      {"interop/keys/gpg/ed25519.sec.pgp", KeyUse::Signing, "P", ""},
      {"interop/keys/gpg/ed25519.sec.pgp", KeyUse::Certification, "P", ""},
      {"interop/keys/gpg/ed25519.sec.pgp", KeyUse::Decryption, "S", ""},
      {"interop/keys/gpg/ed25519.sec.pgp", KeyUse::Encryption, "S", ""},
      // Without secrets a certificate is only encrypted to.
      {"interop/keys/gpg/ed25519.pub.pgp", KeyUse::Signing, "", "No suitable signing subkey for "},
      {"interop/keys/gpg/ed25519.pub.pgp", KeyUse::Decryption, "", "No suitable decryption subkey for "},
      {"interop/keys/gpg/ed25519.pub.pgp", KeyUse::Encryption, "S", ""},
      // The primary key's secret is a stub (it lives elsewhere): only the subkey's is here.
      {"interop/keys/gpg/ed25519.sec-subkeys-only.asc", KeyUse::Certification, "",
       "No suitable certifying key for "},
      {"interop/keys/gpg/ed25519.sec-subkeys-only.asc", KeyUse::Decryption, "S", ""},
      // A revoked certificate offers nothing, not even to encrypt to; an expired one neither.
      {"interop/keys/gpg/revoked.sec.pgp", KeyUse::Encryption, "", "No suitable encryption subkey for "},
      {"interop/keys/gpg/expired.sec.pgp", KeyUse::Certification, "", "No suitable certifying key for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " use " + std::to_string(static_cast<int>(c.use)));
    const Cert cert = load(c.file);
    auto vc = ValidCertView::make(cert, policy(), types::Timestamp::now());
    ASSERT_TRUE(vc) << vc.error().report();
    auto selected = select_keys(*vc, c.use);
    if (!c.error.empty()) {
      pt::expect_error(pt::status_of(selected), ErrorKind::InvalidKey);
      EXPECT_EQ(selected.error().display(), c.error + cert.fingerprint().to_hex());
      continue;
    }
    ASSERT_TRUE(selected) << selected.error().report();
    std::string keys;
    for (const KeyAmalgamation& ka : *selected) {
      keys += ka.is_primary() ? "P" : "S";
    }
    EXPECT_EQ(keys, c.keys);
  }
  // The keys to encrypt to carry what the certificate announces: GnuPG 2.2 announces SEIPD v1
  // only (features 01).
  const Cert pub = load("interop/keys/gpg/ed25519.pub.pgp");
  auto vc = ValidCertView::make(pub, policy(), types::Timestamp::now());
  ASSERT_TRUE(vc);
  auto to = encryption_keys(*vc);
  ASSERT_TRUE(to) << to.error().report();
  ASSERT_EQ(to->size(), 1u);
  EXPECT_EQ(to->front().key, pub.subkeys().at(0).component);
  ASSERT_TRUE(to->front().features);
  EXPECT_TRUE(to->front().features->supports_seipd_v1());
  EXPECT_FALSE(to->front().features->supports_seipd_v2());
}

TEST(KeySelection, UnlockingWithAndWithoutThePassword) {
  // rPGP's version 6 key: Argon2 and AEAD. A wrong password fails the tag: InvalidPassword, in
  // the words the Python surface has always used.
  const Cert cert = load("keys/v6-ed25519-pw.sec-pw.asc");
  auto vc = ValidCertView::make(cert, policy(), types::Timestamp::now());
  ASSERT_TRUE(vc) << vc.error().report();
  auto selected = select_keys(*vc, KeyUse::Signing);
  ASSERT_TRUE(selected) << selected.error().report();
  pt::expect_error(pt::status_of(unlock(selected->front(), pt::text_bytes("not the password"))),
                   ErrorKind::InvalidPassword, "Authentication failed");
  pt::expect_error(pt::status_of(unlock(selected->front(), std::nullopt)), ErrorKind::InvalidArgument);
  auto pair = unlock(selected->front(), pt::text_bytes("interop-pass"));
  ASSERT_TRUE(pair) << pair.error().report();
  EXPECT_EQ(pair->public_key().mpis, selected->front().key().mpis);
  // unlock_all: the keys that open, or the first key's error.
  auto all = unlock_all(*selected, pt::text_bytes("interop-pass"));
  ASSERT_TRUE(all) << all.error().report();
  EXPECT_EQ(all->size(), selected->size());
  pt::expect_error(pt::status_of(unlock_all(*selected, pt::text_bytes("wrong"))), ErrorKind::InvalidPassword);
}

}  // namespace
}  // namespace pypelvane::cert
