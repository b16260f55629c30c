// The valid view of real certificates (GnuPG, RNP, OpenPGP.js) against the state their producers
// recorded: expiration, revocation, the primary user ID, each key's capabilities, changed
// expirations, hash algorithms cut off over time, unsupported algorithms and secret filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cert/cert_test_util.h"
#include "openpgp/cert/valid.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane::testing {
namespace {

using cert::Cert;
using cert::RevocationStatus;
using cert::ValidCertView;
using policy::StandardPolicy;

// 2020-06-01, 2020-12-31 and 2021-01-01, 00:00:00 UTC.
constexpr std::uint32_t k2020June = 1590969600;
constexpr std::uint32_t k2020Dec31 = 1609372800;
constexpr std::uint32_t k2021 = 1609459200;
// 2022-06-01 and 2023-02-01 (the SHA-1 second pre-image cut-off), 00:00:00 UTC.
constexpr std::uint32_t k2022June = 1654041600;
constexpr std::uint32_t k2023Feb = 1675209600;
// A day after the corpus was made (its certificates were made on 2026-12-16).
constexpr std::uint32_t kAfterCorpus = 1797500000;
// expchanged: the key and its first self-signatures (2 years), and the second ones (5 years from
// the key's creation, made one second later).
constexpr std::uint32_t kExpChanged = 1797407320;

Cert load(const std::string& rel) {
  auto c = Cert::from_file((data_dir() / "interop" / "keys" / rel).string());
  EXPECT_TRUE(c) << rel << ": " << (c ? "" : c.error().report());
  return std::move(c).value();
}

std::string uid_text(const cert::ValidUserID& u) {
  return std::string(u.bundle->component.value.begin(), u.bundle->component.value.end());
}

std::string fpr_prefix(const packet::Key& k) { return packet::key_fingerprint(k)->to_hex(fmt::Case::Lower).substr(0, 8); }

// The first octet of each valid key's flags by the first eight hex digits of its fingerprint
// (subkeys are in canonical order, not in the order the producer wrote them).
std::map<std::string, int> flag_octets(const ValidCertView& vc) {
  std::map<std::string, int> out;
  for (const auto& ka : vc.keys().collect()) {
    const auto f = ka.key_flags();
    out[fpr_prefix(ka.key())] = f && !f->octets().empty() ? f->octets()[0] : 0;
  }
  return out;
}

std::optional<std::uint64_t> secs(std::optional<SystemTime> t) {
  if (!t) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
}

std::optional<std::uint64_t> error_time(const Error& e) {
  const auto* o = e.openpgp();
  if (o == nullptr) {
    return std::nullopt;
  }
  if (const auto* t = std::get_if<SystemTime>(&o->value())) {
    return secs(*t);
  }
  return std::nullopt;
}

// The state of a certificate as its producer recorded it, at one time, under the default policy
// judging at that time.
struct CertCase {
  const char* file;
  std::uint32_t t;
  std::optional<ErrorKind> alive_error;  // with the expiration instant below as its time
  RevocationStatus revocation;
  std::optional<std::uint64_t> expiration;
  const char* primary_uid_prefix;
  std::map<std::string, int> flags;  // first octet of each valid key's flags, by fingerprint
};

TEST(ValidCorpus, CertificateStateAtATime) {
  const std::vector<CertCase> cases = {
      // Made on 2020-01-01 with one year (365 days: 2020 is a leap year) of validity.
      {"gpg/expired.pub.pgp", k2020June, std::nullopt, RevocationStatus::NotRevoked, k2020Dec31, "Expired 2021",
       {{"96b1650f", 0x03}, {"3900774e", 0x0c}}},
      {"gpg/expired.pub.pgp", k2020Dec31 - 1, std::nullopt, RevocationStatus::NotRevoked, k2020Dec31,
       "Expired 2021", {{"96b1650f", 0x03}, {"3900774e", 0x0c}}},
      {"gpg/expired.pub.pgp", k2020Dec31, ErrorKind::Expired, RevocationStatus::NotRevoked, k2020Dec31,
       "Expired 2021", {{"96b1650f", 0x03}, {"3900774e", 0x0c}}},
      {"gpg/expired.pub.pgp", k2021, ErrorKind::Expired, RevocationStatus::NotRevoked, k2020Dec31, "Expired 2021",
       {{"96b1650f", 0x03}, {"3900774e", 0x0c}}},
      // Key revocation without a reason: hard, so it stays whatever the time.
      {"gpg/revoked.pub.pgp", 1797407321, std::nullopt, RevocationStatus::Revoked, std::nullopt, "Revoked key",
       {{"3366a48c", 0x03}, {"ec7305f5", 0x0c}}},
      {"gpg/revoked.pub.pgp", kAfterCorpus + 86400 * 365, std::nullopt, RevocationStatus::Revoked, std::nullopt,
       "Revoked key", {{"3366a48c", 0x03}, {"ec7305f5", 0x0c}}},
      {"gpg/twouids.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "Two UIDs primary", {{"1b15fa76", 0x03}, {"5a69b03c", 0x0c}}},
      // Two years of validity, then five from the same creation time (plus the second the
      // change came later).
      {"gpg/expchanged.before.pub.pgp", kExpChanged + 100, std::nullopt, RevocationStatus::NotRevoked,
       kExpChanged + 63072000ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      {"gpg/expchanged.pub.pgp", kExpChanged + 100, std::nullopt, RevocationStatus::NotRevoked,
       kExpChanged + 157680001ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      {"gpg/expchanged.both-selfsigs.pub.pgp", kExpChanged, std::nullopt, RevocationStatus::NotRevoked,
       kExpChanged + 63072000ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      {"gpg/expchanged.both-selfsigs.pub.pgp", kExpChanged + 1, std::nullopt, RevocationStatus::NotRevoked,
       kExpChanged + 157680001ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      // Two years on, only the newer self-signature keeps the key alive.
      {"gpg/expchanged.before.pub.pgp", kExpChanged + 63072000, ErrorKind::Expired, RevocationStatus::NotRevoked,
       kExpChanged + 63072000ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      {"gpg/expchanged.both-selfsigs.pub.pgp", kExpChanged + 63072000, std::nullopt, RevocationStatus::NotRevoked,
       kExpChanged + 157680001ull, "Expiry changed", {{"ade08c81", 0x03}, {"83969c28", 0x0c}}},
      // Certification-only primary; signing, two encryption and an authentication subkey.
      {"gpg/multisub.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "RSA certify-only",
       {{"d29cf231", 0x01}, {"5d5ecc01", 0x02}, {"7bff323c", 0x0c}, {"77da4f50", 0x0c}, {"0e6bee67", 0x20}}},
      // The ECDSA signing subkey carries its back signature.
      {"gpg/mixed.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "RSA primary with ECC", {{"6be93c27", 0x03}, {"4e7927d2", 0x02}, {"63a9a8cc", 0x0c}}},
      // Version 6: the primary key's flags are on the direct key signature only (the user ID
      // binding has none).
      {"openpgpjs/v6-curve25519.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "v6-curve25519", {{"a218c100", 0x03}, {"db92eed1", 0x0c}}},
      {"openpgpjs/v6-multi-subkeys.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked,
       std::nullopt, "v6-multi-subkeys",
       {{"14eb3a4a", 0x03}, {"be2110a2", 0x0c}, {"5722eb95", 0x0c}, {"c07ae8c4", 0x02}}},
      {"openpgpjs/v6-rsa3072.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "v6-rsa3072", {{"5c8f6047", 0x03}, {"e2def9ae", 0x0c}}},
      // Recorded as SHA-1 self-signed, but its self-signatures are SHA2-256 (hash algorithm 8):
      // valid past the SHA-1 cut-off.
      {"rnp/pw-3des-sha1.pub.pgp", kAfterCorpus, std::nullopt, RevocationStatus::NotRevoked, std::nullopt,
       "pw-3des-sha1", {{"a47a5083", 0x03}, {"0e0bd31e", 0x0c}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.t));
    const Cert cert = load(c.file);
    const auto policy = StandardPolicy::at(types::Timestamp(c.t));
    auto vc = ValidCertView::make(cert, policy, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();

    const auto alive = vc->alive();
    if (c.alive_error) {
      ASSERT_FALSE(alive);
      EXPECT_TRUE(alive.error().is(*c.alive_error)) << alive.error().report();
      EXPECT_EQ(error_time(alive.error()), c.expiration);
      EXPECT_EQ(alive.error().display(), cert::kPrimaryKeyNotLive);
      EXPECT_TRUE(vc->keys().alive().collect().empty());
    } else {
      EXPECT_TRUE(alive) << alive.error().report();
      EXPECT_EQ(vc->keys().alive().collect().size(), c.flags.size());
    }
    EXPECT_EQ(vc->revocation_status().status, c.revocation);
    EXPECT_EQ(secs(vc->expiration_time()), c.expiration);
    auto uid = vc->primary_userid();
    ASSERT_TRUE(uid) << uid.error().report();
    EXPECT_EQ(uid_text(*uid).rfind(c.primary_uid_prefix, 0), 0u) << uid_text(*uid);
    EXPECT_EQ(flag_octets(*vc), c.flags);
  }
}

TEST(ValidCorpus, NoViewBeforeTheSelfSignatures) {
  const Cert cert = load("gpg/expired.pub.pgp");
  // 2019-12-31: the key and its self-signatures date from 2020-01-01.
  constexpr std::uint32_t t = 1577750400;
  const auto policy = StandardPolicy::at(types::Timestamp(t));
  auto vc = ValidCertView::make(cert, policy, types::Timestamp(t));
  ASSERT_FALSE(vc);
  EXPECT_TRUE(vc.error().is(ErrorKind::NoBindingSignature)) << vc.error().report();
  EXPECT_EQ(error_time(vc.error()), t);
}

TEST(ValidCorpus, ExpiredCertificateMakesItsSubkeyNotLive) {
  const Cert cert = load("gpg/expired.pub.pgp");
  const auto policy = StandardPolicy::at(types::Timestamp(k2021));
  auto vc = ValidCertView::make(cert, policy, types::Timestamp(k2021));
  ASSERT_TRUE(vc) << vc.error().report();
  const auto keys = vc->keys().collect();
  ASSERT_EQ(keys.size(), 2u);
  const auto st = keys[1].alive();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Expired));
  EXPECT_EQ(error_time(st.error()), k2020Dec31);
  EXPECT_EQ(st.error().chain(),
            (std::vector<std::string>{std::string(cert::kCertNotLive), std::string(cert::kPrimaryKeyNotLive),
                                      st.error().chain().back()}));
  EXPECT_EQ(secs(keys[1].key_expiration_time()), k2020Dec31);

  // Half a year earlier the subkey is alive on its own and under its certificate.
  const auto earlier_policy = StandardPolicy::at(types::Timestamp(k2020June));
  auto earlier = ValidCertView::make(cert, earlier_policy, types::Timestamp(k2020June));
  ASSERT_TRUE(earlier);
  EXPECT_TRUE(earlier->keys().collect()[1].alive());
}

TEST(ValidCorpus, RevokedUserIDIsListedAsRevokedAndNeverPrimary) {
  const Cert cert = load("gpg/twouids.pub.pgp");
  // The second user ID was retired one second after both were bound (1797407319); a retirement
  // is soft, so it applies only from its creation on.
  struct {
    std::uint32_t t;
    RevocationStatus second;
  } cases[] = {{1797407319, RevocationStatus::NotRevoked}, {1797407320, RevocationStatus::Revoked},
               {kAfterCorpus, RevocationStatus::Revoked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto policy = StandardPolicy::at(types::Timestamp(c.t));
    auto vc = ValidCertView::make(cert, policy, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();
    const auto uids = vc->user_ids();
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_EQ(uid_text(uids[0]).rfind("Two UIDs primary", 0), 0u);
    EXPECT_EQ(uids[0].revocation.status, RevocationStatus::NotRevoked);
    EXPECT_EQ(uid_text(uids[1]).rfind("Two UIDs second", 0), 0u);
    EXPECT_EQ(uids[1].revocation.status, c.second);
    EXPECT_EQ(uids[1].revocation.revocations.size(), c.second == RevocationStatus::Revoked ? 1u : 0u);
    auto primary = vc->primary_userid();
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->bundle, uids[0].bundle);
  }
}

TEST(ValidCorpus, RevokedCertificateKeepsItsSubkeyUsable) {
  // The key revocation revokes the primary key; the subkey has no revocation of its own, so the
  // certificate's state is what callers must consult.
  const Cert cert = load("gpg/revoked.pub.pgp");
  const auto policy = StandardPolicy::at(types::Timestamp(kAfterCorpus));
  auto vc = ValidCertView::make(cert, policy, types::Timestamp(kAfterCorpus));
  ASSERT_TRUE(vc);
  const auto rev = vc->revocation_status();
  ASSERT_EQ(rev.status, RevocationStatus::Revoked);
  ASSERT_EQ(rev.revocations.size(), 1u);
  EXPECT_EQ(rev.revocations[0]->type, types::SignatureType::KeyRevocation);
  EXPECT_TRUE(cert::is_hard_revocation(*rev.revocations[0]));
  const auto live = vc->keys().revoked(false).collect();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live[0].is_primary());
  const auto revoked = vc->keys().revoked(true).collect();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_TRUE(revoked[0].is_primary());
}

TEST(ValidCorpus, OnlyTheReachedSelfSignatureIsVerified) {
  // With both self-signatures, a view after the change must settle on the newer one without a
  // public-key check of the older.
  const Cert cert = load("gpg/expchanged.both-selfsigs.pub.pgp");
  const auto policy = StandardPolicy::at(types::Timestamp(kAfterCorpus));
  auto vc = ValidCertView::make(cert, policy, types::Timestamp(kAfterCorpus));
  ASSERT_TRUE(vc);
  ASSERT_EQ(vc->keys().collect().size(), 2u);
  for (const auto* list : {&cert.user_ids()[0].self_sigs, &cert.subkeys()[0].self_sigs}) {
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->state(0), cert::LazySignatures::State::Good);
    EXPECT_EQ(list->state(1), cert::LazySignatures::State::Unverified);
  }
  EXPECT_EQ(secs(vc->keys().collect()[1].key_expiration_time()), kExpChanged + 157680001ull);

  // At the key's creation the older one is the binding; the newer was made a second later.
  const auto at_creation = StandardPolicy::at(types::Timestamp(kExpChanged));
  auto early = ValidCertView::make(cert, at_creation, types::Timestamp(kExpChanged));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->primary_key().binding_signature().creation_time(), types::Timestamp(kExpChanged));
  EXPECT_EQ(secs(early->keys().collect()[1].key_expiration_time()), kExpChanged + 63072000ull);
}

TEST(ValidCorpus, Sha1SelfSignatureOnAShortUserIDUntil2023) {
  // GnuPG signs with SHA-1 for a DSA-1024 key. The user ID is short and printable, so the
  // binding needs only second pre-image resistance: SHA-1 holds until 2023-02-01.
  const Cert cert = load("gpg/dsa1024.pub.pgp");
  const auto& uid = cert.user_ids().at(0);
  ASSERT_EQ(uid.hash_resistance(), types::HashResistance::SecondPreImage);
  ASSERT_EQ(uid.self_sigs.signatures().at(0).hash_algo, types::HashAlgorithm::SHA1);
  const types::Timestamp t(kAfterCorpus);

  const auto p2022 = StandardPolicy::at(types::Timestamp(k2022June));
  EXPECT_TRUE(cert::binding_signature(uid, cert.primary_key(), p2022, uid.hash_resistance(), t));
  for (std::uint32_t when : {k2023Feb, kAfterCorpus}) {
    const auto p = StandardPolicy::at(types::Timestamp(when));
    auto b = cert::binding_signature(uid, cert.primary_key(), p, uid.hash_resistance(), t);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is(ErrorKind::PolicyViolation)) << b.error().report();
  }
  // Judged as if the value were attacker-shaped, SHA-1 fell in 2013.
  EXPECT_FALSE(cert::binding_signature(uid, cert.primary_key(), p2022, types::HashResistance::Collision, t));

  // The certificate as a whole: DSA-1024 and ElGamal-1024 keys are cut off from 2014-02-01, so
  // a view needs a policy from before then.
  auto in2022 = ValidCertView::make(cert, p2022, t);
  ASSERT_FALSE(in2022);
  EXPECT_TRUE(in2022.error().is(ErrorKind::PolicyViolation)) << in2022.error().report();
  // Its subkey has no view either, for its primary key's reason.
  auto sub = cert::SubordinateKeyAmalgamation(cert, 0).with_policy(p2022, t);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is(ErrorKind::PolicyViolation));
  EXPECT_EQ(sub.error().display(), cert::kPrimaryKeyContext);
  const auto p2012 = StandardPolicy::at(types::Timestamp(1338508800));
  auto in2012 = ValidCertView::make(cert, p2012, t);
  ASSERT_TRUE(in2012) << in2012.error().report();
  EXPECT_EQ(in2012->keys().collect().size(), 2u);
}

TEST(ValidCorpus, ElGamalIsNotSupportedAndCutOffKeysAreNeverProduced) {
  const Cert cert = load("rnp/dsa2048-elg.pub.pgp");
  const types::Timestamp t(kAfterCorpus);
  // ElGamal-2048 is accepted until 2025-02-01.
  const auto p2024 = StandardPolicy::at(types::Timestamp(1717200000));
  auto vc = ValidCertView::make(cert, p2024, t);
  ASSERT_TRUE(vc) << vc.error().report();
  const auto all = vc->keys().collect();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].key().pk_algo, types::PublicKeyAlgorithm::ElGamalEncrypt);
  EXPECT_TRUE(all[1].for_transport_encryption());
  const auto supported = vc->keys().supported().collect();
  ASSERT_EQ(supported.size(), 1u);
  EXPECT_TRUE(supported[0].is_primary());

  const auto later = StandardPolicy::at(t);
  auto vc2 = ValidCertView::make(cert, later, t);
  ASSERT_TRUE(vc2);
  EXPECT_EQ(vc2->keys().collect().size(), 1u);
  auto sub = cert::SubordinateKeyAmalgamation(cert, 0).with_policy(later, t);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is(ErrorKind::PolicyViolation));
}

TEST(ValidCorpus, CapabilityFiltersAndKeyHandles) {
  const Cert cert = load("gpg/multisub.pub.pgp");
  const auto policy = StandardPolicy::at(types::Timestamp(kAfterCorpus));
  auto vc = ValidCertView::make(cert, policy, types::Timestamp(kAfterCorpus));
  ASSERT_TRUE(vc);
  // By the first eight hex digits of the fingerprints, from the producer's listing.
  const auto fprs = [](const std::vector<cert::ValidKeyAmalgamation>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      out.push_back(fpr_prefix(k.key()));
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::string primary = "d29cf231", sign = "5d5ecc01", rsa_enc = "7bff323c", cv_enc = "77da4f50",
                    auth = "0e6bee67";
  // Canonical order, whatever order the producer wrote the subkeys in.
  const auto all = fprs(vc->keys().collect());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], primary);
  const auto in_order = [&](V want) {
    std::sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
      return std::find(all.begin(), all.end(), a) < std::find(all.begin(), all.end(), b);
    });
    return want;
  };
  EXPECT_EQ(fprs(vc->keys().for_certification().collect()), (V{primary}));
  EXPECT_EQ(fprs(vc->keys().for_signing().collect()), (V{sign}));
  EXPECT_EQ(fprs(vc->keys().for_transport_encryption().collect()), in_order({rsa_enc, cv_enc}));
  EXPECT_EQ(fprs(vc->keys().for_storage_encryption().collect()), in_order({rsa_enc, cv_enc}));
  EXPECT_EQ(fprs(vc->keys().for_authentication().collect()), (V{auth}));
  EXPECT_EQ(fprs(vc->keys().for_signing().for_authentication().collect()), in_order({sign, auth}));
  // Curve25519 is supported; RSA too.
  EXPECT_EQ(fprs(vc->keys().supported().collect()), all);

  const auto by_prefix = [&](const std::string& prefix) -> const packet::Key& {
    for (const auto& sk : cert.subkeys()) {
      if (fpr_prefix(sk.component) == prefix) {
        return sk.component;
      }
    }
    ADD_FAILURE() << prefix;
    return cert.primary_key();
  };
  const auto fp_rsa = *packet::key_fingerprint(by_prefix(rsa_enc));
  const auto id_auth = types::KeyID::from_fingerprint(*packet::key_fingerprint(by_prefix(auth)));
  EXPECT_EQ(fprs(vc->keys().key_handles({fp_rsa}, {}).collect()), (V{rsa_enc}));
  EXPECT_EQ(fprs(vc->keys().key_handles({}, {id_auth}).collect()), (V{auth}));
  EXPECT_EQ(fprs(vc->keys().key_handles({fp_rsa}, {id_auth}).for_authentication().collect()), (V{auth}));
  EXPECT_EQ(fprs(vc->keys().key_handles({cert.fingerprint()}, {}).collect()), (V{primary}));

  // A subkey's view cannot stand for the primary key.
  auto as_primary = cert::PrimaryKeyAmalgamation::from(cert::SubordinateKeyAmalgamation(cert, 0));
  ASSERT_FALSE(as_primary);
  EXPECT_TRUE(as_primary.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(as_primary.error().openpgp()->detail(),
            "can't convert a SubordinateKeyAmalgamation to a PrimaryKeyAmalgamation");
  EXPECT_TRUE(cert::PrimaryKeyAmalgamation::from(cert::PrimaryKeyAmalgamation(cert)));
}

TEST(ValidCorpus, SecretFilters) {
  struct {
    const char* file;
    std::vector<std::size_t> secret;
    std::vector<std::size_t> unencrypted;
  } cases[] = {
      {"gpg/ed25519.pub.pgp", {}, {}},
      {"gpg/ed25519.sec.pgp", {0, 1}, {0, 1}},
      {"gpg/ed25519.sec-pw.asc", {0, 1}, {}},
      // The primary's secret is a GNU-dummy stub: secret material, but not usable as such.
      {"gpg/ed25519.sec-subkeys-only.asc", {0, 1}, {1}},
  };
  const auto policy = StandardPolicy::at(types::Timestamp(kAfterCorpus));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Cert cert = load(c.file);
    auto vc = ValidCertView::make(cert, policy, types::Timestamp(kAfterCorpus));
    ASSERT_TRUE(vc);
    std::vector<std::size_t> secret;
    for (const auto& k : vc->keys().secret().collect()) {
      secret.push_back(k.amalgamation().index());
    }
    std::vector<std::size_t> unencrypted;
    for (const auto& k : vc->keys().unencrypted_secret().collect()) {
      unencrypted.push_back(k.amalgamation().index());
    }
    EXPECT_EQ(secret, c.secret);
    EXPECT_EQ(unencrypted, c.unencrypted);
  }
}

}  // namespace
}  // namespace pypelvane::testing
