// What a certificate means at a time under a policy: binding-signature selection, the primary
// user ID, revocation states, liveness, key flags and the valid-key iteration, on small
// hand-made certificates that each show one rule (or one attack on it), on hostile certificates,
// and on GnuPG's revoked subkeys and designated revokers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cert/cert_fixture.h"
#include "cert/cert_test_util.h"
#include "openpgp/cert/valid.h"
#include "openpgp/policy/policy.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/openpgp_error.h"
#include "test_util.h"

namespace pypelvane::cert {
namespace {

using policy::StandardPolicy;
using testing::BackSig;
using testing::CertFixture;
using testing::kCertify;
using testing::kCertifySign;
using testing::kEncrypt;
using testing::kSign;
using testing::SigSpec;

constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kT0 = 1600000000;  // 2020-09-13
constexpr std::uint32_t k2023Feb1 = 1675209600;
constexpr std::uint32_t k2013Feb1 = 1359676800;

// The argument is 64 bits wide, so instants past 2106 can be written. Callers widen the sum
// themselves, as in kT0 + 10ull * kDay, which gives 1600864000.
SystemTime instant(std::uint64_t secs) { return SystemTime{} + std::chrono::seconds(secs); }

// The tests judge the policy at the same time as the view, so algorithm cut-offs and signature
// lifetimes move together. Moving t past a cut-off such as k2023Feb1 therefore changes which
// hashes are accepted as well as which signatures are live.
StandardPolicy policy_at(std::uint32_t t) { return StandardPolicy::at(types::Timestamp(t)); }

// The time an error carries (Expired, NotYetLive, NoBindingSignature).
std::optional<SystemTime> carried_time(const Error& e) {
  // An error with no OpenPGP part, or one whose value is not a time, gives nullopt. A comparison
  // with an expected instant then fails as an ordinary expectation.
  const auto* o = e.openpgp();
  if (o == nullptr) {
    return std::nullopt;
  }
  if (const auto* t = std::get_if<SystemTime>(&o->value())) {
    return *t;
  }
  return std::nullopt;
}

// The numbers returned count the primary key as 0 and the certificate's subkey i as i + 1.
// Expected lists built from bundle_of must therefore add one to each subkey position.
std::vector<std::size_t> indices(const std::vector<ValidKeyAmalgamation>& keys) {
  std::vector<std::size_t> out;
  for (const auto& k : keys) {
    out.push_back(k.amalgamation().index());
  }
  return out;
}

std::string value_of(const UserIDBundle& b) { return std::string(b.component.value.begin(), b.component.value.end()); }

// Here i counts subkeys from 0 in the certificate's own order, unlike the numbers that indices
// returns. With more than one subkey, get it from bundle_of, because the order in which the
// fixture added them is not kept.
Result<ValidKeyAmalgamation> subkey_at(const Cert& c, const Policy& p, std::uint32_t t, std::size_t i = 0) {
  return SubordinateKeyAmalgamation(c, i).with_policy(p, types::Timestamp(t));
}

// The state of a user ID at a time through the view (NotRevoked also when it has no binding).
RevocationStatus userid_state(const ValidCertView& vc, std::string_view value) {
  for (const auto& u : vc.user_ids()) {
    if (value_of(*u.bundle) == value) {
      return u.revocation.status;
    }
  }
  // The failure is recorded without stopping the test. The value returned after it only lets the
  // caller go on, so a comparison that then happens to match does not hide the missing user ID.
  ADD_FAILURE() << value << " is not a valid user ID";
  return RevocationStatus::NotRevoked;
}

// The position of a fixture's subkey in the certificate (which sorts its subkeys).
std::size_t bundle_of(const Cert& c, const packet::Key& k) {
  for (std::size_t i = 0; i < c.subkeys().size(); ++i) {
    // Public key values identify the subkey, since its position changes with sorting. This also
    // tells apart subkeys created in the same second, which many tests here have.
    if (c.subkeys()[i].component.mpis == k.mpis) {
      return i;
    }
  }
  ADD_FAILURE() << "no such subkey";
  return 0;
}

// A binding that states no flags and one that states an empty set count alike: neither gives the
// key a capability.
bool has_no_flags(const ValidKeyAmalgamation& ka) { return !ka.key_flags() || ka.key_flags()->empty(); }

// --- the attacks the view must resist -----------------------------------------------------------

// A direct key signature states the primary key's flags and expiration. A subkey binding without
// key flags must not borrow them: whoever binds someone else's signing subkey with a flag-less
// binding (no back signature needed then) would otherwise have that key's signatures count as
// theirs.
TEST(ValidView, SubkeyBindingsDoNotBorrowFromTheDirectKeySignature) {
  CertFixture f(kT0);
  // The direct key signature is the sole source of flags and expiration here, because neither the
  // user ID's binding nor the subkey's states any. Whatever a key reports below was therefore
  // taken from this signature.
  f.direct_sig({.created = kT0, .key_validity = 10 * kDay, .flags = kCertifySign});
  f.userid("alice@example.org", SigSpec{.created = kT0});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0});
  const Cert cert = f.cert();
  const auto p = policy_at(kT0 + kDay);

  auto vc = ValidCertView::make(cert, p, types::Timestamp(kT0 + kDay));
  ASSERT_TRUE(vc) << vc.error().report();
  const auto primary = vc->primary_key();
  ASSERT_TRUE(primary.key_flags());
  EXPECT_TRUE(primary.for_signing());
  EXPECT_TRUE(primary.for_certification());
  // The primary key does inherit from the direct key signature: 10 days after its creation is
  // 1600000000 + 864000 = 1600864000. The checks on the subkey show that the same inheritance
  // stops at the primary key.
  EXPECT_EQ(primary.key_expiration_time(), instant(kT0 + 10ull * kDay));
  EXPECT_EQ(vc->expiration_time(), instant(kT0 + 10ull * kDay));

  auto sub = subkey_at(cert, p, kT0 + kDay);
  ASSERT_TRUE(sub) << sub.error().report();
  EXPECT_TRUE(has_no_flags(*sub));
  EXPECT_FALSE(sub->for_signing());
  EXPECT_FALSE(sub->for_certification());
  EXPECT_FALSE(sub->for_transport_encryption());
  EXPECT_FALSE(sub->has_any_key_flag(types::KeyFlags().set(types::KeyFlags::kSign)));
  // An expiration taken over from the direct key signature would show here as 1600864000. The
  // subkey's own binding sets none, so the result must be empty.
  EXPECT_EQ(sub->key_expiration_time(), std::nullopt);
  EXPECT_EQ(indices(vc->keys().for_signing().collect()), std::vector<std::size_t>{0});
  EXPECT_EQ(indices(vc->keys().for_certification().collect()), std::vector<std::size_t>{0});
  // It is a valid key all the same, just good for nothing.
  EXPECT_EQ(indices(vc->keys().collect()), (std::vector<std::size_t>{0, 1}));
}

// Hard revocations (no reason, unspecified, compromised, private or unknown codes) hold at every
// time for subkeys and user IDs as for the certificate; soft ones only from their creation on,
// and only until a newer binding supersedes them. The revocation is made 10 days after the
// binding; the component is rebound after 30 days.
struct RevocationCase {
  const char* name;
  // Empty stands for a revocation that gives no reason at all, which is a different case from the
  // Unspecified code although both are hard.
  std::optional<types::ReasonForRevocation> reason;
  bool hard;
};

// Both the subkey test and the certificate test run through this table, so a reason added here
// must behave the same way in both. User IDs have their own soft reason and keep a separate table.
const RevocationCase kKeyRevocations[] = {
    {"no reason", std::nullopt, true},
    {"unspecified", types::ReasonForRevocation::Unspecified, true},
    {"compromised", types::ReasonForRevocation::KeyCompromised, true},
    {"private code", types::ReasonForRevocation::from_octet(101), true},
    {"unknown code", types::ReasonForRevocation::from_octet(50), true},
    {"superseded", types::ReasonForRevocation::KeySuperseded, false},
    {"retired", types::ReasonForRevocation::KeyRetired, false},
};

// Each reason gets a fresh certificate, viewed on days 5, 20 and 40. A soft revocation counts on
// day 20 only: on day 5 it does not exist yet, and on day 40 the binding of day 30 is newer than
// the revocation of day 10.
TEST(ValidView, SubkeyRevocationTimingByReason) {
  for (const auto& c : kKeyRevocations) {
    SCOPED_TRACE(c.name);
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
    f.subkey(kT0);
    f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
    f.subkey_rev(0, {.created = kT0 + 10 * kDay, .reason = c.reason});
    f.subkey_sig(0, {.created = kT0 + 30 * kDay, .flags = kEncrypt});
    const Cert cert = f.cert();

    // Before the revocation, after it, and after the rebinding.
    for (auto [t, soft_revoked] : {std::pair{kT0 + 5 * kDay, false}, std::pair{kT0 + 20 * kDay, true},
                                   std::pair{kT0 + 40 * kDay, false}}) {
      SCOPED_TRACE(t);
      const auto p = policy_at(t);
      auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
      // The view must exist whatever the subkey's state. A revoked subkey invalidates neither the
      // certificate nor its own amalgamation, so callers have to ask for the revocation status or
      // filter on it.
      ASSERT_TRUE(vc) << vc.error().report();
      auto sub = subkey_at(cert, p, t);
      ASSERT_TRUE(sub) << sub.error().report();
      // A hard reason overrides the timing. On day 5, for example, a compromised key already
      // counts as revoked although the revocation is dated day 10, because signatures made before
      // that date cannot be relied on either.
      const bool revoked = c.hard || soft_revoked;
      const auto state = sub->revocation_status();
      EXPECT_EQ(state.revoked(), revoked);
      // The list holds just the revocations that apply at t. A soft one that is superseded or
      // still in the future is left out, so the list is empty whenever the state is not revoked.
      EXPECT_EQ(state.revocations.size(), revoked ? 1u : 0u);
      EXPECT_EQ(indices(vc->keys().revoked(false).collect()),
                (revoked ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 1}));
      EXPECT_EQ(indices(vc->keys().revoked(true).collect()),
                revoked ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
      // The subkey's revocation is not the certificate's.
      EXPECT_EQ(vc->revocation_status().status, RevocationStatus::NotRevoked);
    }
  }
}

TEST(ValidView, UserIDRevocationTimingByReason) {
  // The reasons differ from those for keys: a user ID is given up softly with UIDRetired. Two hard
  // reasons are enough to show that hardness works as it does for subkeys.
  const RevocationCase cases[] = {
      {"no reason", std::nullopt, true},
      {"compromised", types::ReasonForRevocation::KeyCompromised, true},
      {"user ID retired", types::ReasonForRevocation::UIDRetired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
    // The revocations go to bob, so alice stays a valid, unrevoked user ID throughout. The view
    // can then be made at every time tested, and alice also shows that a revocation does not
    // spread to other user IDs.
    const auto bob = f.userid("bob@example.org", SigSpec{.created = kT0});
    f.userid_rev(bob, {.created = kT0 + 10 * kDay, .reason = c.reason});
    f.userid_sig(bob, {.created = kT0 + 30 * kDay});
    const Cert cert = f.cert();

    for (auto [t, soft_revoked] : {std::pair{kT0 + 5 * kDay, false}, std::pair{kT0 + 20 * kDay, true},
                                   std::pair{kT0 + 40 * kDay, false}}) {
      SCOPED_TRACE(t);
      const auto p = policy_at(t);
      auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
      ASSERT_TRUE(vc) << vc.error().report();
      const bool revoked = c.hard || soft_revoked;
      EXPECT_EQ(userid_state(*vc, "bob@example.org"),
                revoked ? RevocationStatus::Revoked : RevocationStatus::NotRevoked);
      EXPECT_EQ(userid_state(*vc, "alice@example.org"), RevocationStatus::NotRevoked);
    }
  }
}

// Creation time + validity period is an instant past 2106 when both are large; summed in 32 bits
// it would wrap to the past and declare the key (or signature) expired.
TEST(ValidView, TimeSumsDoNotWrap) {
  constexpr std::uint32_t kMax = 0xffffffffu;
  // The key is created at 4294967285. Adding kMax gives 8589934580, while 32-bit arithmetic would
  // give 4294967284, one second before the key was created and so already expired.
  constexpr std::uint32_t kCreated = kMax - 10;
  CertFixture f(kCreated);
  f.userid("alice@example.org",
           SigSpec{.created = kCreated, .sig_validity = kMax, .key_validity = kMax, .flags = kCertifySign});
  f.subkey(kCreated);
  // The binding is made a second after the subkey, yet the expiration expected is the same as the
  // primary key's. A key's validity counts from the creation of the key, and the signature's own
  // validity from the creation of the signature.
  f.subkey_sig(0, {.created = kCreated + 1, .sig_validity = kMax, .key_validity = kMax, .flags = kEncrypt});
  const Cert cert = f.cert();
  const std::uint32_t t = kMax;
  const auto p = policy_at(t);

  const auto expected = instant(std::uint64_t{kCreated} + kMax);
  // This guards the test itself: the expected instant must lie beyond what 32 bits can hold, or a
  // wrapped sum could go unnoticed.
  EXPECT_GT(expected, instant(std::uint64_t{1} << 32));
  EXPECT_TRUE(signature_alive(cert.user_ids()[0].self_sigs.signatures()[0], types::Timestamp(t)));
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_TRUE(vc) << vc.error().report();
  EXPECT_TRUE(vc->alive()) << vc->alive().error().report();
  EXPECT_EQ(vc->expiration_time(), expected);
  EXPECT_EQ(vc->primary_key().key_expiration_time(), expected);
  auto sub = subkey_at(cert, p, t);
  ASSERT_TRUE(sub) << sub.error().report();
  EXPECT_TRUE(sub->alive()) << sub->alive().error().report();
  EXPECT_EQ(sub->key_expiration_time(), expected);
  EXPECT_EQ(indices(vc->keys().alive().collect()), (std::vector<std::size_t>{0, 1}));
}

// These checks call signature_alive directly, with no policy or view, to fix the edges of the
// interval. It includes the creation time and excludes the end: a signature made at second 100
// with 50 seconds of validity is alive from 100 through 149.
TEST(ValidView, SignatureAliveBoundaries) {
  CertFixture f(kT0);
  f.userid("alice@example.org");
  const packet::Signature s = f.userid_sig(0, {.created = kT0 + 100, .sig_validity = 50});
  // A validity of 0 means that the signature never expires, not that it expires at once, so it
  // must still be alive at the last second a timestamp can hold.
  const packet::Signature forever = f.userid_sig(0, {.created = kT0 + 100, .sig_validity = 0});
  // Without a creation time there is no start to measure from, so the signature is alive at no
  // time, not even at the latest one possible.
  const packet::Signature no_time = f.userid_sig(0, {.no_creation_time = true});
  EXPECT_FALSE(signature_alive(s, types::Timestamp(kT0 + 99)));
  EXPECT_TRUE(signature_alive(s, types::Timestamp(kT0 + 100)));
  EXPECT_TRUE(signature_alive(s, types::Timestamp(kT0 + 149)));
  EXPECT_FALSE(signature_alive(s, types::Timestamp(kT0 + 150)));
  EXPECT_TRUE(signature_alive(forever, types::Timestamp(0xffffffffu)));
  EXPECT_FALSE(signature_alive(no_time, types::Timestamp(kT0)));
  EXPECT_FALSE(signature_alive(no_time, types::Timestamp(0xffffffffu)));
}

// --- binding-signature selection ----------------------------------------------------------------

// Two bindings of the only user ID; the newer one (10 days later) drops the signing flag.
TEST(ValidView, NewestBindingAtOrBeforeTWins) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  f.userid_sig(0, {.created = kT0 + 10 * kDay, .flags = kCertify});
  const Cert cert = f.cert();
  // The cases step across the edge at day 10. One second before it the old binding still holds,
  // and at exactly day 10 the new one takes over, so a binding counts from its creation second on.
  struct Case {
    std::uint32_t t;
    std::uint32_t binding_created;
  };
  for (const Case c : {Case{kT0, kT0}, Case{kT0 + 5 * kDay, kT0}, Case{kT0 + 10 * kDay - 1, kT0},
                       Case{kT0 + 10 * kDay, kT0 + 10 * kDay}, Case{kT0 + 20 * kDay, kT0 + 10 * kDay}}) {
    SCOPED_TRACE(c.t - kT0);
    const auto p = policy_at(c.t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();
    const auto primary = vc->primary_key();
    EXPECT_EQ(primary.binding_signature().creation_time(), types::Timestamp(c.binding_created));
    // Flags come from the chosen binding alone and are not merged with those of older ones. From
    // day 10 on the key can no longer sign, though the binding from kT0 still says that it can.
    EXPECT_EQ(primary.for_signing(), c.binding_created == kT0);
    EXPECT_TRUE(primary.for_certification());
    auto uid = vc->primary_userid();
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->binding->creation_time(), types::Timestamp(c.binding_created));
  }
  // One second before the first binding nothing binds the primary key, so no view can be made at
  // all. The error carries the time that was asked about, not the time at which a binding would
  // begin.
  const auto p = policy_at(kT0 - 1);
  auto before = ValidCertView::make(cert, p, types::Timestamp(kT0 - 1));
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(ErrorKind::NoBindingSignature)) << before.error().report();
  EXPECT_EQ(carried_time(before.error()), instant(kT0 - 1));
}

// A newer binding that has expired at t does not end the search: the older live one binds.
TEST(ValidView, ExpiredNewerBindingFallsBackToOlder) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  // This binding lives from day 10 up to but not including day 11. Its flags differ from the older
  // one's, so the capabilities reveal which of the two was selected.
  f.userid_sig(0, {.created = kT0 + 10 * kDay, .sig_validity = kDay, .flags = kCertify});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
  f.subkey_sig(0, {.created = kT0 + 10 * kDay, .sig_validity = kDay, .flags = kCertify});
  const Cert cert = f.cert();
  // On day 10 the newer binding holds, on day 11 it has just expired, and day 20 lies well past
  // it. In the last two cases the search must carry on to the binding from kT0.
  for (std::uint32_t t : {kT0 + 10 * kDay, kT0 + 11 * kDay, kT0 + 20 * kDay}) {
    SCOPED_TRACE(t - kT0);
    const auto p = policy_at(t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    const bool newer_alive = t < kT0 + 11 * kDay;
    EXPECT_EQ(vc->primary_key().binding_signature().creation_time(),
              types::Timestamp(newer_alive ? kT0 + 10 * kDay : kT0));
    auto sub = subkey_at(cert, p, t);
    ASSERT_TRUE(sub) << sub.error().report();
    EXPECT_EQ(sub->for_transport_encryption(), !newer_alive);
  }
}

// Bindings that do not verify are passed over silently.
TEST(ValidView, BadBindingsAreSkipped) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  // The corrupt signatures are dated a day later than the good ones and the view is taken on day
  // 2. They are therefore the first candidates, and a search that gave up at the first bad one
  // would fail here.
  f.userid_sig(0, {.created = kT0 + kDay, .flags = kCertify, .corrupt = true});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
  f.subkey_sig(0, {.created = kT0 + kDay, .flags = kCertify, .corrupt = true});
  f.subkey(kT0);
  f.subkey_sig(1, {.created = kT0, .flags = kEncrypt, .corrupt = true});
  const Cert cert = f.cert();
  const std::uint32_t t = kT0 + 2 * kDay;
  const auto p = policy_at(t);
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_TRUE(vc) << vc.error().report();
  EXPECT_EQ(vc->primary_key().binding_signature().creation_time(), types::Timestamp(kT0));
  EXPECT_TRUE(vc->primary_key().for_signing());
  // Two subkeys may change places in the certificate, so the intact one and the one with only a
  // corrupt binding are looked up by key rather than by the order in which they were added.
  auto good = subkey_at(cert, p, t, bundle_of(cert, f.subkey_at(0).pub));
  ASSERT_TRUE(good) << good.error().report();
  EXPECT_TRUE(good->for_transport_encryption());
  auto bad = subkey_at(cert, p, t, bundle_of(cert, f.subkey_at(1).pub));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::NoBindingSignature)) << bad.error().report();
  EXPECT_EQ(carried_time(bad.error()), instant(t));
  // The primary key and the properly bound subkey remain. The subkey without a good binding is
  // dropped from the iteration without an error, and asking for it directly is what yields the
  // reason.
  EXPECT_EQ(vc->keys().collect().size(), 2u);
}

// A binding that does not verify is no rejection: behind a forged newer binding, a SHA-1 one
// past its cut-off still gives the policy's error, and an expired one NoBindingSignature.
TEST(ValidView, BadBindingsDoNotDecideTheError) {
  // At this time both variants of the older binding are unusable for different reasons: SHA-1
  // reaches its cut-off in this very second, and a validity of one day from kT0 ended long before.
  const std::uint32_t t = k2023Feb1;
  for (bool sha1 : {true, false}) {
    SCOPED_TRACE(sha1);
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertify});
    f.subkey(kT0);
    if (sha1) {
      f.subkey_sig(0, {.created = kT0, .flags = kEncrypt, .hash = types::HashAlgorithm::SHA1});
    } else {
      f.subkey_sig(0, {.created = kT0, .sig_validity = kDay, .flags = kEncrypt});
    }
    f.subkey_sig(0, {.created = kT0 + kDay, .flags = kEncrypt, .corrupt = true});
    const Cert cert = f.cert();
    const auto p = policy_at(t);
    auto binding = SubordinateKeyAmalgamation(cert, 0).binding_signature(p, types::Timestamp(t));
    ASSERT_FALSE(binding);
    EXPECT_TRUE(binding.error().is(sha1 ? ErrorKind::PolicyViolation : ErrorKind::NoBindingSignature))
        << binding.error().report();
  }
}

// SHA-1 self-signatures: a short printable user ID needs second pre-image resistance (SHA-1 cut
// off on 2023-02-01), one longer than 96 octets collision resistance (cut off on 2013-02-01).
TEST(ValidView, Sha1UserIDBindingsByHashResistance) {
  struct Case {
    const char* name;
    std::string uid;
    std::uint32_t created;
    std::uint32_t t;
    bool accepted;
  };
  // The value is 6 + 90 + 20 = 116 octets long, which puts it past the 96-octet limit. The
  // assertion that follows keeps the long cases meaningful if the text is ever edited.
  const std::string long_uid = "Alice " + std::string(90, 'x') + " <alice@example.org>";
  ASSERT_GT(long_uid.size(), 96u);
  // The long cases need bindings older than the 2013 cut-off. With a certificate from kT0 they
  // would fail for lack of a binding at that time, and the hash rule would not be tested.
  constexpr std::uint32_t k2012Jun = 1338508800;
  const Case cases[] = {
      {"short, 2022", "alice@example.org", kT0, 1654041600, true},
      {"short, a second before the cut-off", "alice@example.org", kT0, k2023Feb1 - 1, true},
      {"short, at the cut-off", "alice@example.org", kT0, k2023Feb1, false},
      {"long, a second before the cut-off", long_uid, k2012Jun, k2013Feb1 - 1, true},
      {"long, at the cut-off", long_uid, k2012Jun, k2013Feb1, false},
      {"long, 2022", long_uid, k2012Jun, 1654041600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertFixture f(c.created);
    f.userid(c.uid, SigSpec{.created = c.created, .flags = kCertifySign, .hash = types::HashAlgorithm::SHA1});
    const Cert cert = f.cert();
    const auto p = policy_at(c.t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(c.t));
    // The user ID's binding is the only self-signature, so whether a view can be made depends on
    // that one hash. At the cut-off second itself the hash is already rejected.
    EXPECT_EQ(static_cast<bool>(vc), c.accepted);
    // The error is read only when there is one. If a view was made against expectation, the check
    // above has already recorded it, and there is no error to look at.
    if (!c.accepted && !vc) {
      EXPECT_TRUE(vc.error().is(ErrorKind::PolicyViolation)) << vc.error().report();
    }
  }
}

// A signing subkey's binding needs a live back signature the policy accepts. When the first
// rejection met is the policy's, that is the error; else NoBindingSignature.
TEST(ValidView, BackSignatureRequirements) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    // Empty means that the binding carries no back signature. That is a fault for a signing subkey
    // but makes no difference for an encryption subkey, as the rows with kSign and kEncrypt show.
    std::optional<BackSig> back;
    std::uint32_t t;
    bool bound;
    bool policy_error = false;
  };
  constexpr std::uint32_t t2022 = 1654041600;
  const Case cases[] = {
      {"hashed area", kSign, BackSig{.created = kT0}, t2022, true},
      {"unhashed area", kSign, BackSig{.created = kT0, .unhashed = true}, t2022, true},
      {"none", kSign, std::nullopt, t2022, false},
      {"none needed for encryption", kEncrypt, std::nullopt, t2022, true},
      {"made after t", kSign, BackSig{.created = t2022 + 1}, t2022, false},
      {"MD5", kSign, BackSig{.created = kT0, .hash = types::HashAlgorithm::MD5}, t2022, false, true},
      {"SHA-1 before its cut-off", kSign, BackSig{.created = kT0, .hash = types::HashAlgorithm::SHA1}, t2022, true},
      {"SHA-1 after its cut-off", kSign, BackSig{.created = kT0, .hash = types::HashAlgorithm::SHA1}, k2023Feb1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertify});
    f.subkey(kT0);
    f.subkey_sig(0, {.created = kT0, .flags = c.flags, .back = c.back});
    const Cert cert = f.cert();
    const auto p = policy_at(c.t);
    // The view must succeed in every row, including those where the subkey is not bound. A subkey
    // without a valid binding takes nothing away from the primary key or its user ID.
    auto vc = ValidCertView::make(cert, p, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();
    auto binding = SubordinateKeyAmalgamation(cert, 0).binding_signature(p, types::Timestamp(c.t));
    EXPECT_EQ(static_cast<bool>(binding), c.bound);
    if (!binding) {
      EXPECT_TRUE(binding.error().is(c.policy_error ? ErrorKind::PolicyViolation : ErrorKind::NoBindingSignature))
          << binding.error().report();
    }
    // The binding is first asked for alone and then through with_policy, which also needs the
    // primary key to be valid. The primary key is fine in all rows, so the two answers have to
    // agree.
    EXPECT_EQ(static_cast<bool>(subkey_at(cert, p, c.t)), c.bound);
    EXPECT_EQ(indices(vc->keys().collect()), (c.bound ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{0}));
  }
}

// A newer signing binding without a back signature does not qualify; the older one with a back
// signature binds.
TEST(ValidView, BindingWithoutBackSignatureIsSkippedForAnOlderOne) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertify});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kSign, .back = BackSig{.created = kT0}});
  f.subkey_sig(0, {.created = kT0 + kDay, .flags = kSign});  // no back signature
  const Cert cert = f.cert();
  const auto p = policy_at(kT0 + 2 * kDay);
  // On day 2 the newer binding, made on day 1, is tried first. It claims signing without proof
  // from the subkey, so it is passed over and the one from kT0 must be the result.
  auto sub = subkey_at(cert, p, kT0 + 2 * kDay);
  ASSERT_TRUE(sub) << sub.error().report();
  EXPECT_EQ(sub->binding_signature().creation_time(), types::Timestamp(kT0));
  EXPECT_TRUE(sub->for_signing());
}

// --- the primary user ID --------------------------------------------------------------------

TEST(ValidView, PrimaryUserIDOrder) {
  struct UID {
    const char* value;
    std::uint32_t bound;
    // This has three states: empty when the binding says nothing about being primary, true, and an
    // explicit false. The table shows that false ranks the same as empty.
    std::optional<bool> primary;
    bool revoked;
  };
  struct Case {
    const char* name;
    std::vector<UID> uids;
    const char* expected;
  };
  const Case cases[] = {
      {"same second, none flagged: the smaller value", {{"bob", kT0, {}, false}, {"alice", kT0, {}, false}}, "alice"},
      {"a prefix sorts first", {{"alice2", kT0, {}, false}, {"alice", kT0, {}, false}}, "alice"},
      {"an explicit false flag is no flag", {{"bob", kT0, false, false}, {"alice", kT0, {}, false}}, "alice"},
      {"only one revoked: the other, even if the revoked one is flagged",
       {{"alice", kT0, true, true}, {"bob", kT0, {}, false}},
       "bob"},
      {"both revoked: the usual order", {{"alice", kT0, {}, true}, {"bob", kT0, true, true}}, "bob"},
      {"the flag beats a newer binding", {{"bob", kT0, true, false}, {"alice", kT0 + kDay, {}, false}}, "bob"},
      {"the newer binding beats a smaller value", {{"bob", kT0 + kDay, {}, false}, {"alice", kT0, {}, false}}, "bob"},
      {"both flagged: the newer", {{"alice", kT0, true, false}, {"bob", kT0 + kDay, true, false}}, "bob"},
  };
  // Day 10 lies after every binding, the latest of which is from day 1, and after the revocations
  // of day 2. Each row is thus decided by flags, revocations, binding times and values, not by
  // something still in the future.
  const std::uint32_t t = kT0 + 10 * kDay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertFixture f(kT0);
    for (const auto& u : c.uids) {
      const auto i = f.userid(u.value, SigSpec{.created = u.bound, .flags = kCertifySign, .primary_uid = u.primary});
      if (u.revoked) {
        // A retirement is soft, so it must be newer than the binding to count. Day 2 is later than
        // any binding in the table, and the revoked rows are therefore really revoked at t.
        f.userid_rev(i, {.created = kT0 + 2 * kDay, .reason = types::ReasonForRevocation::UIDRetired});
      }
    }
    const Cert cert = f.cert();
    const auto p = policy_at(t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    auto primary = vc->primary_userid();
    ASSERT_TRUE(primary) << primary.error().report();
    EXPECT_EQ(value_of(*primary->bundle), c.expected);
    // The primary key is bound by the primary user ID's binding.
    EXPECT_EQ(&vc->primary_key().binding_signature(), primary->binding);
    // Revoked user IDs stay in the list. Revocation only moves them behind the others when the
    // primary one is picked, so callers who list user IDs must look at each one's state.
    EXPECT_EQ(vc->user_ids().size(), c.uids.size());
  }
}

// --- revocations of the certificate -----------------------------------------------------------

// A key revocation made 10 days in; a direct key signature made 20 days in. A soft revocation
// older than the newest self-signature is superseded; a hard one holds at every time.
TEST(ValidView, KeyRevocationByReasonAndAge) {
  for (const auto& c : kKeyRevocations) {
    SCOPED_TRACE(c.name);
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
    f.key_rev({.created = kT0 + 10 * kDay, .reason = c.reason});
    f.direct_sig({.created = kT0 + 20 * kDay, .flags = kCertifySign});
    const Cert cert = f.cert();
    for (auto [t, soft_revoked] : {std::pair{kT0 + 5 * kDay, false}, std::pair{kT0 + 15 * kDay, true},
                                   std::pair{kT0 + 30 * kDay, false}}) {
      SCOPED_TRACE(t - kT0);
      const auto p = policy_at(t);
      auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
      ASSERT_TRUE(vc) << vc.error().report();
      const bool revoked = c.hard || soft_revoked;
      // For a soft reason the answers are no, yes and no. On day 15 the revocation of day 10 is
      // the newest signature, but by day 30 the direct key signature of day 20 has superseded it,
      // although the user ID's binding is still from day 0.
      EXPECT_EQ(vc->revocation_status().status, revoked ? RevocationStatus::Revoked : RevocationStatus::NotRevoked);
      if (c.hard || t < kT0 + 10 * kDay) {
        // (The primary key's own state is judged against its own binding, which the direct key
        // signature does not replace; only the certificate's state is asked about otherwise.)
        EXPECT_EQ(vc->primary_key().revocation_status().revoked(), revoked);
        EXPECT_EQ(indices(vc->keys().revoked(false).collect()),
                  revoked ? std::vector<std::size_t>{} : std::vector<std::size_t>{0});
      }
    }
  }
}

// The revocations give a hard reason but come from an unrelated key. Made by the certificate's own
// primary key they would revoke at every time, so only the issuer accounts for the weaker result.
TEST(ValidView, RevocationsByOtherKeysAreOnlyReported) {
  const auto other = testing::TestKey::ed25519(kT0);
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
  f.key_rev({.created = kT0 + kDay, .reason = types::ReasonForRevocation::KeyCompromised}, &other);
  f.subkey_rev(0, {.created = kT0 + kDay, .reason = types::ReasonForRevocation::KeyCompromised}, &other);
  const Cert cert = f.cert();
  // Revocations not made by the certificate's own key are kept apart in other_revs. The two
  // assertions make sure they arrived there, since otherwise the states checked below would prove
  // nothing.
  ASSERT_EQ(cert.primary().other_revs.size(), 1u);
  ASSERT_EQ(cert.subkeys()[0].other_revs.size(), 1u);
  const std::uint32_t t = kT0 + 2 * kDay;
  const auto p = policy_at(t);
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_TRUE(vc) << vc.error().report();
  const auto state = vc->revocation_status();
  EXPECT_EQ(state.status, RevocationStatus::MaybeRevoked);
  // MaybeRevoked does not count as revoked, so the filter for unrevoked keys still returns both
  // keys. Callers who care about such claims have to examine the listed revocations themselves.
  EXPECT_FALSE(state.revoked());
  EXPECT_EQ(state.revocations.size(), 1u);
  auto sub = subkey_at(cert, p, t);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->revocation_status().status, RevocationStatus::MaybeRevoked);
  EXPECT_EQ(indices(vc->keys().revoked(false).collect()), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(vc->keys().revoked(true).collect().empty());
}

// --- liveness and errors ----------------------------------------------------------------------

TEST(ValidView, KeyExpiration) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .key_validity = 100 * kDay, .flags = kCertifySign});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .key_validity = 0, .flags = kEncrypt});  // 0: never
  f.subkey(kT0);
  f.subkey_sig(1, {.created = kT0, .key_validity = 10 * kDay, .flags = kEncrypt});
  f.subkey(kT0 + 10 * kDay);  // created after its binding was made
  f.subkey_sig(2, {.created = kT0 + 5 * kDay, .flags = kEncrypt});
  const Cert cert = f.cert();
  const std::size_t never = bundle_of(cert, f.subkey_at(0).pub);
  const std::size_t expiring = bundle_of(cert, f.subkey_at(1).pub);
  const std::size_t later = bundle_of(cert, f.subkey_at(2).pub);
  // The positions come from the certificate's sorted order and are not known in advance. Expected
  // lists are therefore sorted to match the order in which the keys are iterated.
  const auto sorted = [](std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  {  // Before the second subkey expires, while the third is not yet live.
    // On day 7 three keys are alive: the primary key, valid for 100 days, the subkey that never
    // expires and the one valid for 10 days. The last subkey is already bound, since day 5, but is
    // itself created only on day 10.
    const std::uint32_t t = kT0 + 7 * kDay;
    const auto p = policy_at(t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    EXPECT_EQ(indices(vc->keys().alive().collect()), sorted({0, never + 1, expiring + 1}));
    auto third = subkey_at(cert, p, t, later);
    ASSERT_TRUE(third) << third.error().report();
    const auto s = third->alive();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrorKind::NotYetLive)) << s.error().report();
    // For a key that is not yet live the time carried is the start of its life, here its creation
    // on day 10. An Expired error carries the end instead.
    EXPECT_EQ(carried_time(s.error()), instant(kT0 + 10ull * kDay));
    EXPECT_EQ(s.error().display(), kSubkeyNotLive);
  }
  {  // Exactly at the second subkey's expiration.
    // Two edges meet in this second. The subkey with 10 days of validity is no longer alive,
    // because the end is excluded, and the one created on day 10 now is, because the start is
    // included.
    const std::uint32_t t = kT0 + 10 * kDay;
    const auto p = policy_at(t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    EXPECT_EQ(indices(vc->keys().alive().collect()), sorted({0, never + 1, later + 1}));
    auto second = subkey_at(cert, p, t, expiring);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->key_expiration_time(), instant(kT0 + 10ull * kDay));
    const auto s = second->alive();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrorKind::Expired)) << s.error().report();
    EXPECT_EQ(carried_time(s.error()), instant(kT0 + 10ull * kDay));
    EXPECT_EQ(s.error().display(), kSubkeyNotLive);
    EXPECT_EQ(subkey_at(cert, p, t, never)->key_expiration_time(), std::nullopt);
  }
  {  // After the certificate expired: every subkey fails with the certificate's expiration.
    const std::uint32_t t = kT0 + 200 * kDay;
    const auto p = policy_at(t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    const auto cert_alive = vc->alive();
    ASSERT_FALSE(cert_alive);
    EXPECT_TRUE(cert_alive.error().is(ErrorKind::Expired));
    EXPECT_EQ(cert_alive.error().display(), kPrimaryKeyNotLive);
    EXPECT_EQ(carried_time(cert_alive.error()), instant(kT0 + 100ull * kDay));
    // The subkey without an expiration is used because it could not fail for a reason of its own.
    // The outermost message must then be kCertNotLive rather than kSubkeyNotLive, and the time is
    // day 100, when the primary key expired.
    auto first = subkey_at(cert, p, t, never);
    ASSERT_TRUE(first) << first.error().report();
    const auto s = first->alive();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), kCertNotLive);
    EXPECT_TRUE(s.error().is(ErrorKind::Expired));
    EXPECT_EQ(carried_time(s.error()), instant(kT0 + 100ull * kDay));
    EXPECT_TRUE(vc->keys().alive().collect().empty());
    // Expiration does not make a key invalid. The bindings set no signature lifetime, so all four
    // keys are still produced, and only the alive filter removes them.
    EXPECT_EQ(vc->keys().collect().size(), 4u);
  }
}

TEST(ValidView, AmalgamationErrors) {
  CertFixture f(kT0);
  // The user ID is bound on day 10 but the subkey already at kT0. On day 5 this leaves a bound
  // subkey under a primary key that has no binding yet.
  f.userid("alice@example.org", SigSpec{.created = kT0 + 10 * kDay, .flags = kCertifySign});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
  const Cert cert = f.cert();

  auto converted = PrimaryKeyAmalgamation::from(SubordinateKeyAmalgamation(cert, 0));
  ASSERT_FALSE(converted);
  EXPECT_TRUE(converted.error().is(ErrorKind::InvalidArgument));
  EXPECT_NE(converted.error().report().find(
                "can't convert a SubordinateKeyAmalgamation to a PrimaryKeyAmalgamation"),
            std::string::npos)
      << converted.error().report();
  // A general amalgamation with index 0 refers to the primary key and can be converted. The subkey
  // above is refused even though its own index is 0, because that index counts subkeys.
  auto primary = PrimaryKeyAmalgamation::from(KeyAmalgamation(cert, 0));
  ASSERT_TRUE(primary);
  EXPECT_TRUE(primary->is_primary());

  // Before the user ID is bound the primary key has no binding, and the subkey fails with it.
  const std::uint32_t t = kT0 + 5 * kDay;
  const auto p = policy_at(t);
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_FALSE(vc);
  EXPECT_TRUE(vc.error().is(ErrorKind::NoBindingSignature));
  EXPECT_EQ(carried_time(vc.error()), instant(t));
  // The subkey's binding is found on its own, since binding_signature does not look at the primary
  // key. Only with_policy does, and the error below therefore names the primary key as the reason.
  EXPECT_TRUE(SubordinateKeyAmalgamation(cert, 0).binding_signature(p, types::Timestamp(t)));
  auto sub = subkey_at(cert, p, t);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().display(), kPrimaryKeyContext);
  EXPECT_TRUE(sub.error().is(ErrorKind::NoBindingSignature));
}

// An ElGamal subkey the policy accepts is valid, but not supported. (The corpus key is from 2026;
// the default policy accepts 2048-bit ElGamal only until 2025, so this policy accepts it.)
TEST(ValidView, ElGamalSubkeyIsNotSupported) {
  std::optional<packet::Key> elgamal;
  for (const auto& pkt : testing::packets_of_file(testing::data_dir() / "interop/keys/gpg/dsa2048.pub.pgp")) {
    if (const packet::Key* k = pkt.get<packet::Key>(); k != nullptr && k->pk_algo == types::PublicKeyAlgorithm::ElGamalEncrypt) {
      elgamal = *k;
    }
  }
  ASSERT_TRUE(elgamal);
  // The fixture's primary key and both bindings take the creation time of the ElGamal key.
  // Bindings from kT0 would be older than the subkey they bind.
  const std::uint32_t created = elgamal->creation_time.secs();
  CertFixture f(created);
  f.userid("alice@example.org", SigSpec{.created = created, .flags = kCertifySign});
  // Only the public half of this key is available, which suffices: the primary key makes the
  // binding, and a subkey used just for encryption needs no back signature.
  f.subkey(*elgamal);
  f.subkey_sig(0, {.created = created, .flags = kEncrypt});
  f.subkey(created);
  f.subkey_sig(1, {.created = created, .flags = kEncrypt});
  const Cert cert = f.cert();
  const std::uint32_t t = created + kDay;
  auto p = policy_at(t);
  // The policy is changed before any view is made. Left at its default it would reject the ElGamal
  // subkey outright, and the test could not tell a key that is valid but unsupported from one that
  // is invalid.
  p.asymmetric_algos_mut().set(static_cast<std::size_t>(policy::AsymmetricAlgorithm::ElGamal2048), policy::kAccept);
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_TRUE(vc) << vc.error().report();
  // Here 0 means not found. It cannot be mistaken for a subkey, because index 0 is the primary key
  // and subkeys start at 1.
  std::size_t elgamal_index = 0;
  for (std::size_t i = 0; i < cert.subkeys().size(); ++i) {
    if (cert.subkeys()[i].component.pk_algo == types::PublicKeyAlgorithm::ElGamalEncrypt) {
      elgamal_index = i + 1;
    }
  }
  ASSERT_NE(elgamal_index, 0u);
  const auto all = indices(vc->keys().for_transport_encryption().collect());
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), elgamal_index), all.end());
  const auto supported = indices(vc->keys().supported().for_transport_encryption().collect());
  ASSERT_EQ(supported.size(), 1u);
  // Both subkeys can encrypt as far as flags and policy go, so the supported filter alone removes
  // the ElGamal one. The subkey made by the fixture stays and shows that the filter does not drop
  // everything.
  EXPECT_NE(supported[0], elgamal_index);
}

// --- hostile certificates ---------------------------------------------------------------------

TEST(ValidViewHostile, ManyUserIDsAllClaimingPrimary) {
  CertFixture f(kT0);
  constexpr int kCount = 2000;
  for (int i = kCount - 1; i >= 0; --i) {
    char value[32];
    // 7919 shares no factor with 2000, so the product modulo 2000 gives each number from 0 to 1999
    // once, in scattered order. The four-digit padding makes text order equal number order, and
    // user0000, added last, must win the tie.
    std::snprintf(value, sizeof value, "user%04d@example.org", (i * 7919) % kCount);
    f.userid(value, SigSpec{.created = kT0, .flags = kCertifySign, .primary_uid = true});
  }
  const Cert cert = f.cert();
  const auto p = policy_at(kT0 + kDay);
  // The second round makes a new view on the same certificate, whose signatures have already been
  // looked at, and has to reach the same answer.
  for (int round = 0; round < 2; ++round) {
    auto vc = ValidCertView::make(cert, p, types::Timestamp(kT0 + kDay));
    ASSERT_TRUE(vc) << vc.error().report();
    auto uid = vc->primary_userid();
    ASSERT_TRUE(uid);
    EXPECT_EQ(value_of(*uid->bundle), "user0000@example.org");
    EXPECT_EQ(vc->user_ids().size(), static_cast<std::size_t>(kCount));
  }
}

// 5,000 bindings of one subkey, one a second apart: selection finds the right one with a binary
// search and a handful of public-key checks (each fresh signature is a cache miss).
TEST(ValidViewHostile, ManyBindingsOfOneSubkey) {
  constexpr std::uint32_t kCount = 5000;
  constexpr std::uint32_t kFirst = kT0 + 100;
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  f.subkey(kT0);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Flags alternate with the second of creation: even offsets encrypt, odd ones authenticate.
    // The capability therefore confirms which binding was chosen. Neither flag calls for a back
    // signature, so every binding would qualify.
    f.subkey_sig(0, {.created = kFirst + i, .flags = i % 2 == 0 ? kEncrypt : testing::kAuthenticate});
  }
  const Cert cert = f.cert();
  ASSERT_EQ(cert.subkeys()[0].self_sigs.size(), kCount);

  // Hits and misses are added together because every check ends as one or the other. Counting
  // misses alone would overlook checks that are repeated and answered from the cache.
  const auto checks = [] {
    const auto s = sig::verification_cache_stats();
    return s.hits + s.misses;
  };
  struct Case {
    std::uint32_t t;
    std::optional<std::uint32_t> binding;
  };
  // The cases ask for a binding in the middle, the second one, the last one (offset 4999, at a
  // time long after it) and none, a second before the first.
  for (const Case c : {Case{kFirst + 2500, kFirst + 2500}, Case{kFirst + 1, kFirst + 1},
                       Case{kFirst + 10 * kCount, kFirst + kCount - 1}, Case{kFirst - 1, std::nullopt}}) {
    // The difference is unsigned, so the case one second before the first binding is printed as
    // 4294967295.
    SCOPED_TRACE(c.t - kFirst);
    const auto p = policy_at(c.t);
    const auto before = checks();
    auto vc = ValidCertView::make(cert, p, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();
    auto sub = subkey_at(cert, p, c.t);
    ASSERT_EQ(static_cast<bool>(sub), c.binding.has_value());
    if (sub) {
      EXPECT_EQ(sub->binding_signature().creation_time(), types::Timestamp(*c.binding));
      EXPECT_EQ(sub->for_transport_encryption(), (*c.binding - kFirst) % 2 == 0);
    } else {
      EXPECT_TRUE(sub.error().is(ErrorKind::NoBindingSignature));
      EXPECT_EQ(carried_time(sub.error()), instant(c.t));
    }
    // Halving 5,000 entries can take 13 steps, so a limit of 10 leaves no room for a public-key
    // check at each step. The count also includes the checks needed for the primary key.
    EXPECT_LE(checks() - before, 10u);
  }
  // Every binding in bounds is still unverified: nothing checked them all.
  std::size_t verified = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    verified += cert.subkeys()[0].self_sigs.state(i) != LazySignatures::State::Unverified;
  }
  EXPECT_LE(verified, 10u);
}

TEST(ValidViewHostile, SignaturesFromTheFuture) {
  constexpr std::uint32_t kFar = 0xfffffff0u;
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  // If this signature counted, the key would have expired at kT0 + 1 and lost its signing flag.
  // The checks on liveness, expiration and signing below would each reveal it.
  f.userid_sig(0, {.created = kFar, .key_validity = 1, .flags = kCertify, .primary_uid = true});
  f.userid("mallory@example.org", SigSpec{.created = kFar, .primary_uid = true});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kFar, .flags = kEncrypt});
  f.subkey(kT0);
  f.subkey_sig(1, {.created = kT0, .flags = kEncrypt});
  // The reason has to be a soft one. A hard revocation would apply at every time, even though it
  // is dated far in the future.
  f.subkey_rev(1, {.created = kFar, .reason = types::ReasonForRevocation::KeySuperseded});
  const Cert cert = f.cert();
  const std::uint32_t t = kT0 + kDay;
  const auto p = policy_at(t);
  auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
  ASSERT_TRUE(vc) << vc.error().report();
  EXPECT_TRUE(vc->alive());
  EXPECT_EQ(vc->expiration_time(), std::nullopt);
  EXPECT_TRUE(vc->primary_key().for_signing());
  auto uid = vc->primary_userid();
  ASSERT_TRUE(uid);
  EXPECT_EQ(value_of(*uid->bundle), "alice@example.org");
  // The user ID bound only in the future is not listed at all, in contrast to a revoked one, which
  // stays in the list with its state.
  EXPECT_EQ(vc->user_ids().size(), 1u);
  // The subkey bound only in the future is not valid; the one revoked (softly) in the future is
  // not revoked yet.
  auto future = subkey_at(cert, p, t, bundle_of(cert, f.subkey_at(0).pub));
  ASSERT_FALSE(future);
  EXPECT_TRUE(future.error().is(ErrorKind::NoBindingSignature));
  auto later_revoked = subkey_at(cert, p, t, bundle_of(cert, f.subkey_at(1).pub));
  ASSERT_TRUE(later_revoked) << later_revoked.error().report();
  EXPECT_EQ(later_revoked->revocation_status().status, RevocationStatus::NotRevoked);
  EXPECT_EQ(indices(vc->keys().revoked(false).collect()).size(), 2u);
}

TEST(ValidViewHostile, SignaturesWithoutCreationTime) {
  {  // The only binding lacks a creation time.
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.flags = kCertifySign, .no_creation_time = true});
    const Cert cert = f.cert();
    const auto p = policy_at(kT0 + kDay);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(kT0 + kDay));
    ASSERT_FALSE(vc);
    EXPECT_TRUE(vc.error().is(ErrorKind::NoBindingSignature)) << vc.error().report();
  }
  {  // Beside a good binding; revocations without a creation time on a subkey.
    CertFixture f(kT0);
    f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
    // This user ID claims to be primary, and that claim would beat alice if its binding counted.
    // The binding has no creation time, so the user ID is neither primary nor listed.
    f.userid("bob@example.org", SigSpec{.flags = kCertifySign, .primary_uid = true, .no_creation_time = true});
    f.subkey(kT0);
    f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
    f.subkey_sig(0, {.flags = kCertify, .no_creation_time = true});
    f.subkey_rev(0, {.reason = types::ReasonForRevocation::KeyRetired, .no_creation_time = true});
    // Even the compromised reason has no effect here. A hard revocation disregards its date when
    // it is applied, but it must still be a signature that verifies.
    f.subkey_rev(0, {.reason = types::ReasonForRevocation::KeyCompromised, .no_creation_time = true});
    const Cert cert = f.cert();
    const auto p = policy_at(kT0 + kDay);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(kT0 + kDay));
    ASSERT_TRUE(vc) << vc.error().report();
    auto uid = vc->primary_userid();
    ASSERT_TRUE(uid);
    EXPECT_EQ(value_of(*uid->bundle), "alice@example.org");
    ASSERT_EQ(vc->user_ids().size(), 1u);
    auto sub = subkey_at(cert, p, kT0 + kDay);
    ASSERT_TRUE(sub) << sub.error().report();
    EXPECT_EQ(sub->binding_signature().creation_time(), types::Timestamp(kT0));
    // Such signatures do not verify, so the revocations count for nothing.
    EXPECT_EQ(sub->revocation_status().status, RevocationStatus::NotRevoked);
  }
}

// Both revocations are dated day 10. On day 5 only the hard one applies, on day 20 both do, and on
// day 40 the soft one has been superseded by the binding of day 30 while the hard one remains.
TEST(ValidViewHostile, SoftAndHardRevocationsTogether) {
  CertFixture f(kT0);
  f.userid("alice@example.org", SigSpec{.created = kT0, .flags = kCertifySign});
  f.subkey(kT0);
  f.subkey_sig(0, {.created = kT0, .flags = kEncrypt});
  f.subkey_rev(0, {.created = kT0 + 10 * kDay, .reason = types::ReasonForRevocation::KeySuperseded});
  f.subkey_rev(0, {.created = kT0 + 10 * kDay, .reason = types::ReasonForRevocation::KeyCompromised});
  f.subkey_sig(0, {.created = kT0 + 30 * kDay, .flags = kEncrypt});
  const Cert cert = f.cert();
  for (auto [t, applicable] : {std::pair{kT0 + 5 * kDay, 1u}, std::pair{kT0 + 20 * kDay, 2u},
                               std::pair{kT0 + 40 * kDay, 1u}}) {
    SCOPED_TRACE(t - kT0);
    const auto p = policy_at(t);
    auto sub = subkey_at(cert, p, t);
    ASSERT_TRUE(sub) << sub.error().report();
    const auto state = sub->revocation_status();
    EXPECT_TRUE(state.revoked());
    ASSERT_EQ(state.revocations.size(), applicable);
    // The state alone does not say why the subkey is revoked. The hard revocation must be in the
    // list at each time, as callers need it to tell a permanent revocation from one that a new
    // binding can lift.
    EXPECT_TRUE(std::any_of(state.revocations.begin(), state.revocations.end(),
                            [](const packet::Signature* s) { return is_hard_revocation(*s); }));
  }
}

// --- GnuPG certificates (tests/data/gpg-states) ---------------------------------------------

Cert gpg_state(const char* name) {
  auto c = Cert::from_file((testing::data_dir() / "gpg-states" / name).string());
  if (!c) {
    // The function returns a value, so GoogleTest's fatal assertions cannot be used in it. The
    // exception ends the calling test with the load error before an empty result is dereferenced.
    throw std::runtime_error(c.error().report());
  }
  return std::move(*c);
}

// Three subkeys bound on 2024-02-01: an encryption subkey kept, a signing subkey revoked as
// retired and an encryption subkey revoked as compromised, both on 2024-03-01.
TEST(ValidViewGnuPG, RevokedSubkeys) {
  const Cert cert = gpg_state("revoked-subkeys.pgp");
  ASSERT_EQ(cert.subkeys().size(), 3u);
  // The positions found are stored with one added, so they compare directly with what indices
  // returns, and 0 is left to mean that no such subkey was seen.
  std::size_t kept = 0, retired = 0, compromised = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& b = cert.subkeys()[i];
    if (b.self_revs.empty()) {
      // The subkey without a self-revocation is the kept one. Of the two revoked ones, ECDH marks
      // the encryption subkey, since that algorithm cannot sign, and the other must be the signing
      // subkey.
      kept = i + 1;
    } else if (b.component.pk_algo == types::PublicKeyAlgorithm::ECDH) {
      compromised = i + 1;
    } else {
      retired = i + 1;
    }
  }
  ASSERT_TRUE(kept != 0 && retired != 0 && compromised != 0);

  struct Case {
    std::uint32_t t;
    std::vector<std::size_t> not_revoked;
  };
  // The first time is 2024-02-15, between binding and revocation, and the second 2024-06-01. The
  // retired subkey drops out only in the second case, whereas the compromised one is missing from
  // both because its revocation is hard.
  for (const auto& c : {Case{1707955200, {0, kept, retired}}, Case{1717200000, {0, kept}}}) {
    SCOPED_TRACE(c.t);
    const auto p = policy_at(c.t);
    auto vc = ValidCertView::make(cert, p, types::Timestamp(c.t));
    ASSERT_TRUE(vc) << vc.error().report();
    EXPECT_EQ(vc->revocation_status().status, RevocationStatus::NotRevoked);
    auto expected = c.not_revoked;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indices(vc->keys().revoked(false).collect()), expected);
    EXPECT_EQ(indices(vc->keys().collect()).size(), 4u);
    // Every key is either revoked or not, so the two filters together give all four: 3 and 1 at
    // the first time, 2 and 2 at the second.
    EXPECT_EQ(vc->keys().revoked(true).collect().size(), 4u - expected.size());
    auto revoked = subkey_at(cert, p, c.t, compromised - 1);
    ASSERT_TRUE(revoked) << revoked.error().report();
    EXPECT_EQ(revoked->revocation_status().status, RevocationStatus::Revoked);
    // The primary key can sign too. Before 2024-03-01 it counts together with the signing subkey,
    // which makes two, and once that subkey's retirement applies only the primary key is left.
    EXPECT_TRUE(vc->keys().for_signing().revoked(false).collect().size() == (c.t < 1709251200 ? 2u : 1u));
  }
}

TEST(ValidViewGnuPG, DesignatedRevoker) {
  const std::uint32_t t = 1717200000;  // 2024-06-01
  const auto p = policy_at(t);
  {
    const Cert cert = gpg_state("designated-revoker.pgp");
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    // The pointer is null when there is no direct key signature, so this must be a fatal
    // assertion: the next line dereferences it.
    ASSERT_NE(vc->primary_key().direct_key_signature(), nullptr);
    EXPECT_NE(vc->primary_key().direct_key_signature()->hashed_area.get<packet::sp::RevocationKey>(), nullptr);
    const auto state = vc->revocation_status();
    // Naming another key as a permitted revoker is no revocation. The state stays NotRevoked, not
    // MaybeRevoked, until a revocation is actually present.
    EXPECT_EQ(state.status, RevocationStatus::NotRevoked);
    EXPECT_TRUE(state.revocations.empty());
  }
  {
    // The revoker's revocation cannot be checked without the revoker's key: reported only.
    const Cert cert = gpg_state("designated-revoker-revoked.pgp");
    auto vc = ValidCertView::make(cert, p, types::Timestamp(t));
    ASSERT_TRUE(vc) << vc.error().report();
    const auto state = vc->revocation_status();
    EXPECT_EQ(state.status, RevocationStatus::MaybeRevoked);
    EXPECT_FALSE(state.revoked());
    EXPECT_EQ(state.revocations.size(), 1u);
    EXPECT_EQ(indices(vc->keys().revoked(false).collect()), std::vector<std::size_t>{0});
    // Liveness and revocation are separate questions. The certificate is alive whatever its
    // revocation state says, so a caller has to ask both.
    EXPECT_TRUE(vc->alive());
  }
}

}  // namespace
}  // namespace pypelvane::cert
