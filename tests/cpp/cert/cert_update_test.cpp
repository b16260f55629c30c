// Certificate updates: new user IDs, expiration changes, notations and revocations, judged
// through the valid view of the updated certificate, on hand-made certificates that each show one
// rule and on certificates made by GnuPG and OpenPGP.js (a soft-revoked user ID, a photo ID, a
// notation, a v6 key).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cert/cert_fixture.h"
#include "openpgp/cert/update.h"
#include "openpgp/cert/valid.h"
#include "openpgp/policy/policy.h"
#include "openpgp/types/fmt.h"
#include "sig/sig_test_util.h"
#include "test_util.h"

namespace pypelvane::cert {
namespace {

using policy::StandardPolicy;
using testing::CertFixture;
using testing::kCertify;
using testing::kCertifySign;
using testing::SigSpec;
using testing::status_of;

constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kT0 = 1600000000;  // 2020-09-13T12:26:40Z
// Thirty days after kT0, that is 1600000000 + 2592000 = 1602592000. Signatures dated kT0 are thus
// far older than the minute by which renewals are backdated.
constexpr std::uint32_t kNow = kT0 + 30 * kDay;

SystemTime instant(std::uint64_t secs) { return SystemTime{} + std::chrono::seconds(secs); }

types::KeyFlags flags(std::uint8_t octet) { return types::KeyFlags(std::span<const std::uint8_t>(&octet, 1)); }

std::string text(const packet::Bytes& b) { return std::string(b.begin(), b.end()); }

// Throws instead of asserting, so it can be used inside expressions and in functions that return a
// value, where ASSERT macros do not compile. GoogleTest reports the uncaught exception as a
// failure with the error's text.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    throw std::runtime_error(r.error().report());
  }
  return std::move(*r);
}

ValidCertView view(const Cert& c, const Policy& p, std::uint32_t t) { return ok(ValidCertView::make(c, p, types::Timestamp(t))); }

std::string primary_uid(const ValidCertView& vc) { return text(ok(vc.primary_userid()).bundle->component.value); }

// The user ID with `value` as the view sees it (its binding and revocation state).
ValidUserID uid_of(const ValidCertView& vc, std::string_view value) {
  for (const auto& u : vc.user_ids()) {
    if (text(u.bundle->component.value) == value) {
      return u;
    }
  }
  throw std::runtime_error(std::string(value) + " has no binding");
}

// Searches the certificate itself and not a view, so it needs neither a policy nor a time. The
// tests use it to count self-signatures before and after an update. The certificate must outlive
// the returned reference.
const UserIDBundle& bundle_of(const Cert& c, std::string_view value) {
  for (const auto& u : c.user_ids()) {
    if (text(u.component.value) == value) {
      return u;
    }
  }
  throw std::runtime_error(std::string(value) + " is not in the certificate");
}

// A signature without the subpacket gives false for both values. Asking for `false` therefore
// proves that the flag is there and says "not primary", which is different from a flag that is
// absent.
bool has_primary_flag(const packet::Signature& s, bool value) {
  const auto* f = s.hashed_area.get<packet::sp::PrimaryUserID>();
  return f != nullptr && f->value == value;
}

// The notations of a signature other than the salt every v4 signature made here carries.
std::vector<packet::sp::NotationData> notations(const packet::Signature& s) {
  std::vector<packet::sp::NotationData> out;
  for (const auto& p : s.hashed_area.packets()) {
    // The salt notation is skipped by name, so the tests can compare exact lists. The remaining
    // notations keep their order in the hashed area, which the replace and add cases rely on.
    if (const auto* n = std::get_if<packet::sp::NotationData>(&p.value()); n != nullptr && n->name != sig::kSaltNotationName) {
      EXPECT_FALSE(p.critical());
      out.push_back(*n);
    }
  }
  return out;
}

// A transferable secret key of the interop corpus with a signer for its primary key.
struct CorpusKey {
  Cert cert;
  sig::SecretKeySigner signer;
  // The key's creation time in seconds. Tests count their "now" from it, so they do not depend on
  // the clock or on when the corpus was made.
  std::uint32_t created;

  static CorpusKey load(const std::string& name) {
    Cert c = ok(Cert::from_file((testing::data_dir() / "interop/keys" / name).string()));
    auto s = ok(sig::SecretKeySigner::create(c.primary_key()));
    // Read before the return statement moves the certificate away; the signer is made from it
    // before that for the same reason.
    const std::uint32_t created = c.primary_key().creation_time.secs();
    return CorpusKey{std::move(c), std::move(s), created};
  }
};

// --- expiration -------------------------------------------------------------------------------

TEST(CertUpdate, ExpirationWithoutDirectKeySignatureDerivesOneFromThePrimaryBinding) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign, .primary_uid = true});
  const Cert before = f.cert();
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  // A year after the reference time and not after the key's creation. The signature stores a
  // period from creation, so the two differ by the thirty days between kT0 and kNow.
  const std::uint32_t expiry = kNow + 365 * kDay;

  const Cert after = ok(set_expiration(before, instant(expiry), *f.primary.signer, policy, types::Timestamp(kNow)));

  const auto vc = view(after, policy, kNow);
  EXPECT_EQ(vc.expiration_time(), instant(expiry));
  const packet::Signature* direct = vc.primary_key().direct_key_signature();
  // The fixture has no direct key signature, so one found here was made by the update. ASSERT is
  // used because the pointer is dereferenced below.
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->type, types::SignatureType::DirectKey);
  // The template is a user ID binding that is flagged primary. That flag says something about a
  // user ID and has no meaning on the key itself, so it must not be carried over.
  EXPECT_EQ(direct->hashed_area.get<packet::sp::PrimaryUserID>(), nullptr);
  // expiry − kT0 is 30 + 365 = 395 days, or 34128000 seconds.
  EXPECT_EQ(direct->key_validity_period(), types::Duration(expiry - kT0));
  EXPECT_EQ(direct->key_flags(), flags(kCertifySign));
  // Renewed from a template a month old: backdated by the full minute.
  EXPECT_EQ(direct->creation_time(), types::Timestamp(kNow - 60));
  // The renewed user ID binding, unlike the direct key signature, does keep the flag.
  EXPECT_TRUE(has_primary_flag(*ok(vc.primary_userid()).binding, true));
  EXPECT_TRUE(vc.alive());
  // The end is exclusive: at the very second of the expiration time the certificate is no longer
  // alive.
  EXPECT_FALSE(view(after, policy, expiry).alive());
  // The given certificate is left as it was.
  EXPECT_FALSE(view(before, policy, kNow).expiration_time());
  EXPECT_EQ(before.primary().self_sigs.size(), 0u);
}

TEST(CertUpdate, ExpirationKeepsThePrimaryUserIDWhenRenewalsShareASecond) {
  // b is primary as the newer binding; both renewals fall on now − 60 s, where the smaller value
  // a would win without explicit primary flags.
  CertFixture f(kT0);
  // Both bindings are more than a minute old at kNow (90 and 100 seconds), so neither holds its
  // renewal back from now − 60 s, and the two end up with the same date.
  f.userid("b@example.org", SigSpec{.created = kNow - 90, .flags = kCertifySign});
  f.userid("a@example.org", SigSpec{.created = kNow - 100, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  // Checks the starting point: without primary flags the newer binding wins, although a sorts
  // before b.
  ASSERT_EQ(primary_uid(view(f.cert(), policy, kNow)), "b@example.org");

  const Cert after = ok(set_expiration(f.cert(), instant(kNow + kDay), *f.primary.signer, policy, types::Timestamp(kNow)));

  const auto vc = view(after, policy, kNow);
  EXPECT_EQ(primary_uid(vc), "b@example.org");
  // The update writes the flag out on both user IDs: true on the one that was primary before,
  // false on the other. The result then no longer hangs on dates or on the order of the values.
  EXPECT_TRUE(has_primary_flag(*uid_of(vc, "b@example.org").binding, true));
  EXPECT_TRUE(has_primary_flag(*uid_of(vc, "a@example.org").binding, false));
  EXPECT_EQ(uid_of(vc, "a@example.org").binding->creation_time(), types::Timestamp(kNow - 60));
  EXPECT_EQ(uid_of(vc, "b@example.org").binding->creation_time(), types::Timestamp(kNow - 60));
  EXPECT_EQ(vc.expiration_time(), instant(kNow + kDay));
}

TEST(CertUpdate, NoExpirationRemovesTheKeyExpiration) {
  CertFixture f(kT0);
  // The period stands in both the direct key signature and the user ID binding. Removing it from
  // just one of them would leave the other still announcing an expiration, so both are checked
  // below.
  f.direct_sig({.created = kT0, .key_validity = 100 * kDay, .flags = kCertify});
  f.userid("alice@example.org", SigSpec{.created = kT0, .key_validity = 100 * kDay, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  ASSERT_EQ(view(f.cert(), policy, kNow).expiration_time(), instant(kT0 + 100 * kDay));

  // std::nullopt asks for a key that does not expire, which is written as a missing key expiration
  // and not as a date far away.
  const Cert after = ok(set_expiration(f.cert(), std::nullopt, *f.primary.signer, policy, types::Timestamp(kNow)));

  const auto vc = view(after, policy, kNow);
  EXPECT_FALSE(vc.expiration_time());
  EXPECT_FALSE(vc.primary_key().direct_key_signature()->key_validity_period());
  EXPECT_FALSE(ok(vc.primary_userid()).binding->key_validity_period());
  // 1000 days after creation is well past the old end at 100 days, so a leftover period would show
  // here.
  EXPECT_TRUE(view(after, policy, kT0 + 1000 * kDay).alive());
}

// The period is stored as whole seconds from creation in 32 bits. Zero is refused because it would
// turn "expires at once" into "does not expire", and a date before creation has no period at all.
TEST(CertUpdate, ExpirationNotAfterCreationIsRefused) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  const SystemTime created = instant(kT0);
  struct Case {
    const char* what;
    SystemTime expiration;
    const char* text;  // empty: only the kind is checked
  };
  // Half a second after creation is cut down to a period of 0 and so counts as equal. For the last
  // case the largest period that fits is 4294967295 seconds, and 2^32 is one more.
  const Case cases[] = {
      {"one second before", created - std::chrono::seconds(1),
       "Invalid argument: Expiration time 2020-09-13T12:26:39Z predates creation time 2020-09-13T12:26:40Z"},
      {"equal (a period of 0 means never)", created,
       "Invalid argument: Expiration time 2020-09-13T12:26:40Z equals creation time 2020-09-13T12:26:40Z"},
      {"a fraction of a second after", created + std::chrono::milliseconds(500),
       "Invalid argument: Expiration time 2020-09-13T12:26:40Z equals creation time 2020-09-13T12:26:40Z"},
      {"beyond a 32-bit period", created + std::chrono::seconds(std::uint64_t{1} << 32), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = set_expiration(f.cert(), c.expiration, *f.primary.signer, policy, types::Timestamp(kNow));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument)) << r.error().report();
    // The last case leaves its text empty, so it is held to the kind of error alone.
    if (*c.text != 0) {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
  // One second after creation is the shortest life a key can have.
  EXPECT_TRUE(set_expiration(f.cert(), created + std::chrono::seconds(1), *f.primary.signer, policy, types::Timestamp(kNow)));
}

// A renewal is dated a minute before now, or one second after its template when the template is
// not older than that. It has to be newer than the template to take its place, and may not lie
// after the reference time.
TEST(CertUpdate, RenewalsAreDatedByTheTemplateRule) {
  // A freshly generated certificate: self-signatures a minute in the past.
  CertFixture f(kNow - 60);
  f.userid("alice@example.org", SigSpec{.created = kNow - 60, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));

  // The template is dated now − 60 s, so a renewal with that date would not be newer. It moves up
  // by one second to now − 59 s.
  const Cert once = ok(set_expiration(f.cert(), instant(kNow + kDay), *f.primary.signer, policy, types::Timestamp(kNow)));
  EXPECT_EQ(ok(view(once, policy, kNow).primary_userid()).binding->creation_time(), types::Timestamp(kNow - 59));
  const Cert twice = ok(set_expiration(once, instant(kNow + 2 * kDay), *f.primary.signer, policy, types::Timestamp(kNow)));
  const auto vc = view(twice, policy, kNow);
  EXPECT_EQ(ok(vc.primary_userid()).binding->creation_time(), types::Timestamp(kNow - 58));
  // The direct key signature was derived from the user ID binding in the first update (now − 59 s)
  // and renewed from itself in the second, so it keeps step with the binding.
  EXPECT_EQ(vc.primary_key().direct_key_signature()->creation_time(), types::Timestamp(kNow - 58));
  EXPECT_EQ(vc.expiration_time(), instant(kNow + 2 * kDay));

  // A binding made at the reference time itself cannot be renewed within that second.
  CertFixture g(kT0);
  g.userid("alice@example.org", SigSpec{.created = kNow, .flags = kCertifySign});
  // One second after this template would be kNow + 1, which is later than the reference time, so
  // the update fails instead of dating a signature in the future.
  auto r = set_expiration(g.cert(), instant(kNow + kDay), *g.primary.signer, policy, types::Timestamp(kNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidOperation));
  EXPECT_EQ(r.error().display(), "Invalid operation: Cannot create valid signature newer than SignatureBuilder template");
}

// Expiration and notation updates renew an existing signature, so a certificate with a bare user
// ID and no direct key signature gives them nothing to start from. Adding a user ID is different
// and works without a template; see AddedUserIDTemplates.
TEST(CertUpdate, UpdatesNeedABindingSignature) {
  CertFixture f(kT0);
  f.userid("alice@example.org");  // no binding
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  const Cert c = f.cert();
  auto e = set_expiration(c, instant(kNow + kDay), *f.primary.signer, policy, types::Timestamp(kNow));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(ErrorKind::NoBindingSignature)) << e.error().report();
  auto n = set_notations(c, {{"a@example.org", packet::Bytes{'1'}}}, *f.primary.signer, policy, types::Timestamp(kNow));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::NoBindingSignature)) << n.error().report();
}

// GnuPG's certificate with two user IDs bound at the same second, the second revoked a second
// later with reason "user ID no longer valid" (soft): an update that renewed the revoked user ID
// would date its new binding after the revocation and bring it back.
TEST(CertUpdate, UpdatesLeaveASoftRevokedUserIDRevoked) {
  auto k = CorpusKey::load("gpg/twouids.sec.pgp");
  // One day after creation leaves the corpus signatures old enough for renewals dated now − 60 s.
  const std::uint32_t now = k.created + kDay;
  const auto policy = StandardPolicy::at(types::Timestamp(now));
  const std::string kept = "Two UIDs primary (gpg interop) <twouids@gpg.example>";
  const std::string revoked = "Two UIDs second (revoked) (gpg interop) <twouids-old@gpg.example>";
  {
    const auto vc = view(k.cert, policy, now);
    // These two checks guard the fixture. With a hard revocation the test would prove nothing,
    // since a newer binding could not bring the user ID back anyway.
    ASSERT_TRUE(uid_of(vc, revoked).revocation.revoked());
    ASSERT_FALSE(is_hard_revocation(*uid_of(vc, revoked).revocation.revocations.at(0)));
  }
  const std::size_t revoked_sigs = bundle_of(k.cert, revoked).self_sigs.size();

  // Both updates start from the original certificate and not from one another, so each has to
  // leave the revoked user ID alone by itself.
  const Cert expiring = ok(set_expiration(k.cert, instant(now + 365 * kDay), k.signer, policy, types::Timestamp(now)));
  const Cert noted = ok(set_notations(k.cert, {{"n@example.org", packet::Bytes{'v'}}}, k.signer, policy, types::Timestamp(now)));
  for (const Cert* c : {&expiring, &noted}) {
    const auto vc = view(*c, policy, now);
    EXPECT_TRUE(uid_of(vc, revoked).revocation.revoked());
    // The status alone is not enough: an unchanged count shows that no new binding was made for
    // the revoked user ID.
    EXPECT_EQ(bundle_of(*c, revoked).self_sigs.size(), revoked_sigs);
    EXPECT_EQ(primary_uid(vc), kept);
    // GnuPG's binding and its one renewal. The old signature stays in the certificate, and the
    // newer one takes effect.
    EXPECT_EQ(bundle_of(*c, kept).self_sigs.size(), 2u);
  }
  EXPECT_EQ(view(expiring, policy, now).expiration_time(), instant(now + 365 * kDay));
  EXPECT_EQ(notations(*uid_of(view(noted, policy, now), kept).binding).size(), 1u);
}

// The notations go on a single user ID, and revoked ones are passed over in choosing it, since a
// new binding on a retired user ID would override the soft revocation.
TEST(CertUpdate, NotationsGoToTheFirstUserIDThatIsNotRevoked) {
  // a sorts first in the certificate but was retired.
  CertFixture f(kT0);
  f.userid("a@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  // The index counts user IDs in the order in which the fixture got them, so 0 retires a, and 1
  // further down retires b.
  f.userid_rev(0, {.created = kT0 + kDay, .reason = types::ReasonForRevocation::UIDRetired});
  f.userid("b@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  // Checks that a really comes first. Otherwise b would be chosen for its place and the test would
  // not show that a was skipped.
  ASSERT_EQ(text(f.cert().user_ids().front().component.value), "a@example.org");

  const Cert after =
      ok(set_notations(f.cert(), {{"n@example.org", packet::Bytes{'1'}}}, *f.primary.signer, policy, types::Timestamp(kNow)));
  const auto vc = view(after, policy, kNow);
  EXPECT_TRUE(uid_of(vc, "a@example.org").revocation.revoked());
  EXPECT_EQ(notations(*uid_of(vc, "b@example.org").binding).size(), 1u);
  EXPECT_EQ(bundle_of(after, "a@example.org").self_sigs.size(), 1u);

  // Every bound user ID retired: nothing to put the notations on.
  f.userid_rev(1, {.created = kT0 + kDay, .reason = types::ReasonForRevocation::UIDRetired});
  // f.cert() is called again to pick up the second revocation. The certificate updated above is a
  // separate object, so b carries no notation here.
  auto r = set_notations(f.cert(), {{"n@example.org", packet::Bytes{'1'}}}, *f.primary.signer, policy, types::Timestamp(kNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NoBindingSignature)) << r.error().report();
}

// --- notations --------------------------------------------------------------------------------

// GnuPG's binding carries selfnote@example.org=hello.
TEST(CertUpdate, FirstNotationReplacesLaterOnesAdd) {
  auto k = CorpusKey::load("gpg/selfnote.sec.pgp");
  const std::uint32_t now = k.created + kDay;
  const auto policy = StandardPolicy::at(types::Timestamp(now));
  const std::string uid = text(k.cert.user_ids().at(0).component.value);
  const std::string name = "selfnote@example.org";
  // Starts from exactly one notation, so every difference in the cases below comes from the
  // update.
  ASSERT_EQ(notations(*uid_of(view(k.cert, policy, now), uid).binding).size(), 1u);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, packet::Bytes>> given;
    // Compared as name and value pairs, with the values as text. A wrong order fails as well as a
    // missing or extra notation.
    std::vector<std::pair<std::string, std::string>> expected;  // in order
  };
  // Just the first given name clears the existing notations of that name; the later pairs are
  // appended. With b=2 then selfnote=1, the first name is b, so "hello" stays and selfnote appears
  // twice. With selfnote=1 then selfnote=2, the first drops "hello" and the second is added beside
  // the 1.
  const Case cases[] = {
      {"first name replaces", {{name, packet::Bytes{'1'}}}, {{name, "1"}}},
      {"later name adds", {{"b@example.org", packet::Bytes{'2'}}, {name, packet::Bytes{'1'}}},
       {{name, "hello"}, {"b@example.org", "2"}, {name, "1"}}},
      {"a name given twice", {{name, packet::Bytes{'1'}}, {name, packet::Bytes{'2'}}}, {{name, "1"}, {name, "2"}}},
      {"no notations: the binding is renewed as it is", {}, {{name, "hello"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Cert after = ok(set_notations(k.cert, c.given, k.signer, policy, types::Timestamp(now)));
    // The reference is used after the temporary view is gone, so `after` is a named certificate
    // that lives through the loop body.
    const packet::Signature& binding = *uid_of(view(after, policy, now), uid).binding;
    // Holds for the empty list too: giving no notations still makes a new signature.
    EXPECT_EQ(binding.creation_time(), types::Timestamp(now - 60));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& n : notations(binding)) {
      got.emplace_back(n.name, text(n.value));
      // GnuPG's own "hello" notation is left out of this check, because its flags are not set by
      // the update. Added notations are marked human-readable, which is the 0x80 in the first of
      // the four flag octets.
      if (n.name != name || text(n.value) != "hello") {
        EXPECT_EQ(n.flags, (std::array<std::uint8_t, 4>{0x80, 0, 0, 0}));
      }
    }
    EXPECT_EQ(got, c.expected);
    // The rest of the binding is kept.
    EXPECT_EQ(binding.key_flags(), uid_of(view(k.cert, policy, now), uid).binding->key_flags());
  }

  // The length of a notation value is stored in two octets, so 65535 is the most that fits and
  // 65536 is the shortest value that must be refused.
  const packet::Bytes too_long(65536, 'x');
  auto r = set_notations(k.cert, {{name, too_long}}, k.signer, policy, types::Timestamp(now));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument));
}

// --- user IDs ---------------------------------------------------------------------------------

// GnuPG's certificate (ECDSA, expiration extended to five years) gets a user ID whose binding is
// the newest and therefore primary: the certificate must keep what its primary binding said.
TEST(CertUpdate, AddedUserIDKeepsTheCertificateAsItWas) {
  auto k = CorpusKey::load("gpg/expchanged.sec.pgp");
  const std::uint32_t now = k.created + kDay;
  const auto policy = StandardPolicy::at(types::Timestamp(now));
  const auto before = view(k.cert, policy, now);
  // Kept for comparison with the new binding. It belongs to the original certificate, which the
  // update does not change.
  const packet::Signature& old_binding = *ok(before.primary_userid()).binding;
  // The key needs an expiration and a features subpacket to begin with, or the comparisons below
  // would hold without anything having been carried over.
  ASSERT_TRUE(before.expiration_time());
  ASSERT_TRUE(old_binding.hashed_area.get<packet::sp::Features>());

  const Cert after = ok(add_user_id(k.cert, "New <new@example.org>", k.signer, policy, types::Timestamp(now)));

  const auto vc = view(after, policy, now);
  EXPECT_EQ(primary_uid(vc), "New <new@example.org>");
  const packet::Signature& binding = *ok(vc.primary_userid()).binding;
  EXPECT_EQ(binding.type, types::SignatureType::PositiveCertification);
  // The new user ID is primary because its binding is the newest, not because it claims to be. The
  // flag is written as false, and the old binding makes no rival claim here.
  EXPECT_TRUE(has_primary_flag(binding, false));
  // The expiration is read through the primary user ID's binding. A new binding without the key's
  // validity period would therefore silently turn an expiring certificate into one that does not
  // expire.
  EXPECT_EQ(vc.expiration_time(), before.expiration_time());
  EXPECT_EQ(vc.primary_key().key_flags(), before.primary_key().key_flags());
  const auto* features = binding.hashed_area.get<packet::sp::Features>();
  ASSERT_NE(features, nullptr);
  // Senders choose their message format and ciphers by these subpackets. They are compared by
  // value because the new signature has its own copies.
  EXPECT_EQ(*features, *old_binding.hashed_area.get<packet::sp::Features>());
  const auto* symmetric = binding.hashed_area.get<packet::sp::PreferredSymmetricAlgorithms>();
  ASSERT_NE(symmetric, nullptr);
  EXPECT_EQ(*symmetric, *old_binding.hashed_area.get<packet::sp::PreferredSymmetricAlgorithms>());
  // Goes through the same key query that a caller uses to find a certifying key. Losing the key
  // flags with the new user ID would leave this list empty.
  const auto certifiers = vc.keys().for_certification().alive().revoked(false).collect();
  ASSERT_EQ(certifiers.size(), 1u);
  EXPECT_TRUE(certifiers[0].is_primary());
  // The update returned a new certificate; the one it was given still has its single user ID.
  EXPECT_EQ(k.cert.user_ids().size(), 1u);
}

// Four updates are chained at one reference time, each starting from the result of the one before.
// Their signatures can be told apart by date only because each renewal moves at least a second
// past its template.
TEST(CertUpdate, UserIDsAddedWithinOneSecondAndUpdatedAtOnce) {
  CertFixture f(kT0);
  // The 365-day period is there so that the later expiration update has an old value to replace,
  // including the copies that bob and carol took over.
  f.userid("alice@example.org", SigSpec{.created = kT0, .key_validity = 365 * kDay, .flags = kCertifySign});
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  auto& s = *f.primary.signer;

  const Cert one = ok(add_user_id(f.cert(), "bob@example.org", s, policy, types::Timestamp(kNow)));
  const Cert two = ok(add_user_id(one, "carol@example.org", s, policy, types::Timestamp(kNow)));
  const Cert expiring = ok(set_expiration(two, instant(kNow + kDay), s, policy, types::Timestamp(kNow)));
  const Cert noted = ok(set_notations(expiring, {{"n@example.org", packet::Bytes{'1'}}}, s, policy, types::Timestamp(kNow)));

  const auto vc = view(noted, policy, kNow);
  EXPECT_EQ(vc.user_ids().size(), 3u);
  EXPECT_EQ(vc.expiration_time(), instant(kNow + kDay));
  // The primary user ID is now an added one, so this shows that the certifying flag survived the
  // whole chain.
  EXPECT_TRUE(vc.primary_key().for_certification());
  for (const auto& u : vc.user_ids()) {
    SCOPED_TRACE(text(u.bundle->component.value));
    // All three bindings must carry the new period: 30 days up to kNow and one more, 31 days or
    // 2678400 seconds. A user ID left at 365 days would change the key's expiration as soon as it
    // became primary.
    EXPECT_EQ(u.binding->key_validity_period(), types::Duration(kNow + kDay - kT0));
  }
  // Each signature one second newer than its template: bob at now − 60 from alice's old binding,
  // carol from bob's, carol's renewal from that.
  EXPECT_EQ(primary_uid(vc), "carol@example.org");
  // Still the date given by the expiration update. The notations after it went to another user ID
  // and did not renew carol's binding.
  EXPECT_EQ(uid_of(vc, "carol@example.org").binding->creation_time(), types::Timestamp(kNow - 58));
}

TEST(CertUpdate, AddedUserIDTemplates) {
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  {
    // Only a direct key signature: the binding is derived from it.
    CertFixture f(kT0);
    // The direct key signature supplies the key flags and the validity period, but it has no
    // primary user ID subpacket, so the false flag checked below was written by the update.
    f.direct_sig({.created = kT0, .key_validity = 365 * kDay, .flags = kCertifySign});
    const Cert after = ok(add_user_id(f.cert(), "alice@example.org", *f.primary.signer, policy, types::Timestamp(kNow)));
    const packet::Signature& b = *ok(view(after, policy, kNow).primary_userid()).binding;
    EXPECT_EQ(b.type, types::SignatureType::PositiveCertification);
    EXPECT_EQ(b.key_flags(), flags(kCertifySign));
    EXPECT_EQ(b.key_validity_period(), types::Duration(365 * kDay));
    EXPECT_TRUE(has_primary_flag(b, false));
  }
  {
    // No binding at all: a binding with only what signing adds.
    CertFixture f(kT0);
    const Cert after = ok(add_user_id(f.cert(), "alice@example.org", *f.primary.signer, policy, types::Timestamp(kNow)));
    const packet::Signature& b = *ok(view(after, policy, kNow).primary_userid()).binding;
    // With no template to be newer than, the signature bears the reference time itself and is not
    // backdated by a minute.
    EXPECT_EQ(b.creation_time(), types::Timestamp(kNow));
    EXPECT_FALSE(b.key_flags());
    // Absent, not false: without a template no flag is written.
    EXPECT_EQ(b.hashed_area.get<packet::sp::PrimaryUserID>(), nullptr);
  }
  {
    // The primary user ID added again keeps its primary flag.
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign, .primary_uid = true});
    // bob's binding is the newer one, so at first alice is primary through her flag and not by
    // date.
    f.userid("bob@example.org", SigSpec{.created = kNow - kDay, .flags = kCertifySign});
    const Cert after = ok(add_user_id(f.cert(), "alice@example.org", *f.primary.signer, policy, types::Timestamp(kNow)));
    const auto vc = view(after, policy, kNow);
    EXPECT_EQ(primary_uid(vc), "alice@example.org");
    // alice's old binding dates from kT0, thirty days back, so the new one gets the full minute of
    // backdating.
    EXPECT_EQ(ok(vc.primary_userid()).binding->creation_time(), types::Timestamp(kNow - 60));
  }
}

// --- revocations ------------------------------------------------------------------------------

TEST(CertUpdate, Revocations) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  f.userid("bob@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  const Cert c = f.cert();
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));

  // The revocation comes back as a signature of its own and `c` is left alone; it takes effect
  // once the caller merges it, as the check on the view of `c` below shows. It is dated at the
  // given time, without backdating.
  const packet::Signature key_rev = ok(revoke_certificate(c, *f.primary.signer, types::Timestamp(kNow)));
  EXPECT_EQ(key_rev.type, types::SignatureType::KeyRevocation);
  EXPECT_EQ(key_rev.creation_time(), types::Timestamp(kNow));
  const auto* reason = key_rev.hashed_area.get<packet::sp::ReasonForRevocation>();
  ASSERT_NE(reason, nullptr);
  // "Unspecified" counts as a hard revocation, since a reader cannot rule out that the key was
  // compromised.
  EXPECT_EQ(reason->code, types::ReasonForRevocation::Unspecified);
  EXPECT_TRUE(reason->reason.empty());
  EXPECT_FALSE(view(c, policy, kNow).revocation_status().revoked());

  const packet::UserID bob{packet::Bytes{'b', 'o', 'b', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}};
  const packet::Signature uid_rev = ok(revoke_user_id(c, bob, *f.primary.signer, types::Timestamp(kNow)));
  EXPECT_EQ(uid_rev.type, types::SignatureType::CertificationRevocation);
  // A revocation without a reason is treated like an unspecified one, so this is hard as well.
  EXPECT_EQ(uid_rev.hashed_area.get<packet::sp::ReasonForRevocation>(), nullptr);

  Cert merged = c;
  // The packets are in the order of a certificate: the key revocation belongs to the primary key
  // and comes before any user ID, while the second signature follows the user ID that it revokes.
  ASSERT_TRUE(merged.insert_packets({packet::Packet(types::Tag::Signature, key_rev), packet::Packet(types::Tag::UserID, bob),
                                     packet::Packet(types::Tag::Signature, uid_rev)}));
  // Hard revocations: in force even before they were made.
  const auto vc = view(merged, policy, kT0);
  // The view is taken at kT0, thirty days before the revocations were signed. A soft revocation
  // would not count yet at that time.
  EXPECT_TRUE(vc.revocation_status().revoked());
  EXPECT_TRUE(uid_of(vc, "bob@example.org").revocation.revoked());
  // The user ID revocation is bound to bob's value, so alice is not marked by it.
  EXPECT_FALSE(uid_of(vc, "alice@example.org").revocation.revoked());
}

// A soft key revocation is superseded by a newer self-signature, so an update would revive the
// certificate: updates of a revoked certificate are refused.
TEST(CertUpdate, RevokedCertificateIsNotUpdated) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  // A superseded key is a soft reason. A binding renewed at kNow − 60 s would be newer than this
  // revocation from day 1 and would bring the certificate back to life.
  f.key_rev({.created = kT0 + kDay, .reason = types::ReasonForRevocation::KeySuperseded});
  const Cert c = f.cert();
  const auto policy = StandardPolicy::at(types::Timestamp(kNow));
  ASSERT_TRUE(view(c, policy, kNow).revocation_status().revoked());
  // All three kinds of update are tried, because each would add a newer self-signature. status_of
  // drops the certificate type, so the results fit in one array.
  const Status refused[] = {
      status_of(set_expiration(c, instant(kNow + kDay), *f.primary.signer, policy, types::Timestamp(kNow))),
      status_of(set_notations(c, {{"n@example.org", packet::Bytes{'v'}}}, *f.primary.signer, policy, types::Timestamp(kNow))),
      status_of(add_user_id(c, "bob@example.org", *f.primary.signer, policy, types::Timestamp(kNow))),
  };
  for (const Status& r : refused) {
    testing::expect_error(r, ErrorKind::InvalidOperation, "Certificate is revoked");
  }
}

// --- other keys -------------------------------------------------------------------------------

// GnuPG's photo ID: its binding is not renewed and keeps the old (absent) key expiration.
TEST(CertUpdate, UserAttributeKeepsItsBinding) {
  auto k = CorpusKey::load("gpg/photo.sec.pgp");
  const std::uint32_t now = k.created + kDay;
  const auto policy = StandardPolicy::at(types::Timestamp(now));
  // Checks the fixture and makes the at(0) calls below valid.
  ASSERT_EQ(k.cert.user_attributes().size(), 1u);
  const Cert after = ok(set_expiration(k.cert, instant(now + kDay), k.signer, policy, types::Timestamp(now)));
  // The certificate still gets its new expiration, because that is read from the direct key
  // signature and the primary user ID and not from the attribute.
  EXPECT_EQ(view(after, policy, now).expiration_time(), instant(now + kDay));
  const auto& ua = after.user_attributes().at(0);
  // The count shows that no renewal was added; the next check shows that the one signature still
  // says what it said before.
  EXPECT_EQ(ua.self_sigs.size(), 1u);
  EXPECT_EQ(ua.self_sigs.signatures().at(0).key_validity_period(),
            k.cert.user_attributes().at(0).self_sigs.signatures().at(0).key_validity_period());
}

// An OpenPGP.js v6 key: renewed signatures are v6 with salts of their own.
TEST(CertUpdate, V6Key) {
  auto k = CorpusKey::load("openpgpjs/v6-curve25519.sec.pgp");
  const std::uint32_t now = k.created + kDay;
  const auto policy = StandardPolicy::at(types::Timestamp(now));
  const auto before = view(k.cert, policy, now);
  const packet::Signature* old_direct = before.primary_key().direct_key_signature();
  // A v6 certificate keeps its key properties in a direct key signature, so here the update renews
  // an existing one instead of deriving it from a user ID.
  ASSERT_NE(old_direct, nullptr);

  const Cert after = ok(set_expiration(k.cert, instant(now + kDay), k.signer, policy, types::Timestamp(now)));
  const auto vc = view(after, policy, now);
  EXPECT_EQ(vc.expiration_time(), instant(now + kDay));
  const packet::Signature* direct = vc.primary_key().direct_key_signature();
  EXPECT_EQ(direct->version, 6);
  // In v6 the salt's length is fixed by the hash algorithm, so a salt of another size would make
  // the signature malformed.
  EXPECT_EQ(direct->salt.size(), old_direct->salt.size());
  // The salt must be drawn anew for the renewal. Copying the template with its salt would fail
  // here.
  EXPECT_NE(direct->salt, old_direct->salt);
  // Added on top of the renewed certificate, so the last check also shows that adding a user ID
  // keeps the expiration that was just set.
  const Cert added = ok(add_user_id(after, "v6 <v6@example.org>", k.signer, policy, types::Timestamp(now)));
  EXPECT_EQ(uid_of(view(added, policy, now), "v6 <v6@example.org>").binding->version, 6);
  EXPECT_EQ(view(added, policy, now).expiration_time(), instant(now + kDay));
}

}  // namespace
}  // namespace pypelvane::cert
