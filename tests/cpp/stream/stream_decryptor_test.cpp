// The streaming verifier and decryptor: our writer stack's messages and other implementations'
// read back with their layers and per-signature verdicts, plaintext withheld until the helper
// accepted, the verdicts of the key and signature checks, and damaged messages refused.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "openpgp/cert/builder.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/keys/session.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/key.h"
#include "openpgp/stream/decryptor.h"
#include "openpgp/stream/standard_helper.h"
#include "openpgp/policy/policy.h"
#include "openpgp/stream/encryptor.h"
#include "openpgp/stream/signer.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/stream/writer.h"
#include "openpgp/sig/signing.h"
#include "keys/keys_test_util.h"
#include "sig/sig_test_util.h"
#include "test_util.h"

namespace pypelvane::stream {
namespace {

using Octets = std::vector<std::uint8_t>;
namespace pt = pypelvane::testing;

// A generated certificate with a signing and an encryption subkey, unlocked.
struct Party {
  // Still holds the secret key material it was generated with, since make() unlocks all three keys
  // below from this certificate.
  CertRef cert;
  std::shared_ptr<keys::UnlockedKey> primary;
  std::shared_ptr<keys::UnlockedKey> signer;
  std::shared_ptr<keys::UnlockedKey> decryptor;
  // Kept apart from `cert`, so the certificate counts as unrevoked until a test inserts this
  // packet into a copy of it.
  packet::Signature revocation;  // of the certificate, made with it

  // Created a day ago; the signing subkey valid for `signing_validity` from then, when given.
  static Party make(types::Profile profile, std::optional<types::Duration> signing_validity = std::nullopt) {
    cert::CertBuilder b;
    // A day back leaves room in the past: a test can sign an hour ago, and a subkey valid for 3600
    // seconds has already been expired for 86400 - 3600 = 82800 seconds.
    b.set_profile(profile).set_creation_time(types::Timestamp(types::Timestamp::now().secs() - 86400));
    b.add_userid(packet::UserID{testing::bytes_of("Party <party@example.org>")});
    // A limited signing subkey needs the general add_subkey() with an explicit sign flag, because
    // add_signing_subkey() is called without a validity.
    if (signing_validity) {
      b.add_subkey(types::KeyFlags().set(types::KeyFlags::kSign), signing_validity);
    } else {
      b.add_signing_subkey();
    }
    b.add_encryption_subkey();
    auto g = std::move(b).generate();
    EXPECT_TRUE(g) << g.error().report();
    Party p;
    p.revocation = g->revocation;
    // Shared as const, because helpers and test cases hold the same certificate; a test that wants
    // a changed one copies it first and inserts packets into the copy.
    p.cert = std::make_shared<const cert::Cert>(std::move(g->cert));
    auto unlock = [](const packet::Key& k, keys::KeyRole role) {
      auto u = keys::into_unlocked(k, role);
      EXPECT_TRUE(u) << u.error().report();
      return std::make_shared<keys::UnlockedKey>(std::move(*u));
    };
    p.primary = unlock(p.cert->primary_key(), keys::KeyRole::Primary);
    // The subkeys are told apart by algorithm alone: one whose algorithm can sign becomes
    // `signer`, any other becomes `decryptor`. This needs the encryption subkey to have an
    // algorithm that cannot sign; otherwise both would land in `signer` and `decryptor` would stay
    // null.
    for (const auto& sk : p.cert->subkeys()) {
      (crypto::signs(sk.component.pk_algo) ? p.signer : p.decryptor) = unlock(sk.component, keys::KeyRole::Subkey);
    }
    return p;
  }
  MessageRecipient recipient() const { return MessageRecipient(decryptor->public_key(), std::nullopt); }
};

// The identities shared by the tests. Helpers usually know v4 and v6; the stranger is the one
// whose certificate is left out, so its signatures come back as NoKey and messages encrypted to it
// need its own key.
struct Parties {
  Party v4 = Party::make(types::Profile::RFC4880);
  Party v6 = Party::make(types::Profile::RFC9580);
  Party stranger = Party::make(types::Profile::RFC9580);
};
Parties& parties() {
  // Generated on the first call and kept for the whole test process, because each Party costs
  // several key generations. Tests share these objects, so they must leave them unchanged; a test
  // that needs a revoked or expired key makes its own Party.
  static Parties p;
  return p;
}

// The engine's standard helper with the given certificates, passwords and keys (each key
// belonging to `identity`), instrumented: it records what its check saw as text, one word per
// layer: "E" (encryption), "C" (compression) or "S[...]" with the verdict of each signature, and
// leaves the decision to `decide` when set, else to the standard rule (a good signature in the
// usual layers).
struct TestHelper final : VerificationHelper {
  // Returned in full whatever issuers are asked for. A signer missing from this list is what
  // produces a NoKey verdict.
  std::vector<CertRef> certs;
  std::vector<std::shared_ptr<keys::UnlockedKey>> keys;
  std::vector<std::string> passwords;
  // Called after `seen` and `errors` are filled in, so both can be examined even when it rejects
  // the message.
  std::function<Status(const MessageStructure&)> decide;
  // Rewritten by each check, so one helper can serve several reads and show the layers of the
  // latest.
  std::string seen;
  // Unlike `seen`, this is not cleared by check() and grows from read to read. A test that counts
  // errors therefore uses a fresh helper for a single read.
  std::vector<std::string> errors;  // of the failed verdicts, in order
  std::vector<packet::KeyHandle> asked;
  // Handed out with each key as the identity that decrypted. Intended recipient subpackets are
  // compared with it, so a test can claim an identity that differs from the key really used.
  std::optional<types::Fingerprint> identity;

  // Builds a new StandardHelper from the current fields on each call, so a test may change keys,
  // passwords or identity between reads. Nothing carries over from decrypt() to check(), as each
  // runs on its own instance. The certificate callback captures a copy of the list and so does not
  // depend on this object's lifetime.
  StandardHelper standard() const {
    StandardHelper::Config config;
    config.certificates = [certs = certs](const std::vector<packet::KeyHandle>&) -> Result<std::vector<CertRef>> {
      return certs;
    };
    for (const auto& pw : passwords) {
      config.passwords.emplace_back(pt::text_bytes(pw));
    }
    for (const auto& k : keys) {
      config.keys.push_back({k, identity});
    }
    return StandardHelper(std::move(config));
  }

  Result<std::vector<CertRef>> certificates(const std::vector<packet::KeyHandle>& issuers) override {
    asked = issuers;
    return certs;
  }
  Status check(const MessageStructure& structure) override {
    // Indexed by the numeric value of a result's kind, so the names must stand in the order of
    // that enumeration, and a kind added there needs its name added here.
    static constexpr const char* kKinds[] = {"Verified", "SignatureMalformed", "NoKey", "KeyNotBound",
                                             "KeyRejected", "SignatureRejected"};
    seen.clear();
    for (const auto& l : structure) {
      if (!seen.empty()) {
        seen += ' ';
      }
      if (std::holds_alternative<EncryptionLayer>(l)) {
        seen += "E";
      } else if (std::holds_alternative<CompressionLayer>(l)) {
        seen += "C";
      } else {
        seen += "S[";
        // Whatever is neither encryption nor compression is taken to be a signature layer;
        // std::get would throw for another alternative.
        const auto& results = std::get<SignatureLayer>(l).results;
        for (std::size_t i = 0; i < results.size(); ++i) {
          // The comma goes before each verdict except the first, so two results give
          // "S[NoKey,Verified]" and an empty layer gives "S[]".
          seen += (i ? "," : "") + std::string(kKinds[static_cast<int>(results[i].kind)]);
          // A verdict without an error leaves no entry, so positions in `errors` need not match
          // positions in the layer.
          if (results[i].error) {
            errors.push_back(results[i].error->display());
          }
        }
        seen += "]";
      }
    }
    if (decide) {
      return decide(structure);
    }
    return standard().check(structure);
  }
  Result<std::optional<types::Fingerprint>> decrypt(const std::vector<packet::PKESK>& pkesks, const std::vector<packet::SKESK>& skesks,
                                             std::optional<types::SymmetricAlgorithm> container_algo, const SessionKeyTrial& trial,
                                             keys::DecryptionBudget& budget) override {
    // Decryption has no hook of its own: the real helper tries the passwords and keys, and the
    // tests see its order of trials and its error texts.
    return standard().decrypt(pkesks, skesks, container_algo, trial, budget);
  }
};

// A helper that knows both parties' certificates and keys and accepts every message.
TestHelper knowing_both() {
  auto& p = parties();
  TestHelper h;
  h.certs = {p.v4.cert, p.v6.cert};
  h.keys = {p.v4.decryptor, p.v6.decryptor};
  // Replaces the standard rule, which would refuse messages without a good signature, such as one
  // that is encrypted but unsigned.
  h.decide = [](const MessageStructure&) { return ok(); };
  return h;
}

// How a message is made by our writer stack.
struct Make {
  // Borrowed pointers to keys owned by a Party, which has to outlive the call. The first one
  // starts the signer and the rest are added to it in order. Designated initializers must name
  // fields in declaration order, so moving a field in this struct breaks the calls that use them.
  std::vector<sig::KeySigner*> signers = {};
  std::vector<MessageRecipient> recipients = {};
  std::vector<std::string> passwords = {};
  std::optional<SystemTime> sig_time = std::nullopt;
  bool compress = false;
  std::optional<types::Fingerprint> intended = std::nullopt;  // named in an intended recipient subpacket
  std::optional<types::Duration> sig_validity = std::nullopt;  // a signature expiration time subpacket
  std::optional<types::HashAlgorithm> hash = std::nullopt;
};

// Builds the message from the outside in. Each step takes over the writer made so far and returns
// one that writes into it, so the order of the blocks is the nesting of the layers: encryption,
// compression, signature, literal data. With recipients, `compress` and one signer, the result
// reads back as "E C S[Verified]". A failing step returns its error and no partial message.
Result<Octets> make_message(const Make& how, std::span<const std::uint8_t> data) {
  // Has to outlive `m`, whose writers end in it, and is emptied with take() after finalize() has
  // closed the layers.
  types::VecSink out;
  Message m = Message::create(out);
  // Recipients or passwords alone are enough to encrypt, and both may be given together. With
  // neither, the message stays in the clear.
  if (!how.recipients.empty() || !how.passwords.empty()) {
    Encryptor::Builder b(std::move(m), how.recipients);
    for (const auto& p : how.passwords) {
      b.add_password(pt::text_bytes(p));
    }
    PV_TRY_ASSIGN(m, std::move(b).build());
  }
  if (how.compress) {
    // The compressed data packet's framing, then the compressor.
    PV_TRY(m.write(Octets{packet::CTB::new_format_for(types::Tag::CompressedData).octet()}));
    // The compressed size is not known in advance, so the body goes out in partial-length chunks.
    // The tag octet above had to be written before this filter, because it stands outside the
    // body.
    m = PartialBodyFilter::build(std::move(m));
    // First octet of the packet body and itself not compressed, so it is written after the length
    // filter and before the compressor is stacked on top.
    PV_TRY(m.write(Octets{types::CompressionAlgorithm(types::CompressionAlgorithm::Zip).octet()}));
    PV_TRY_ASSIGN(m, Compressor::build(std::move(m), types::CompressionAlgorithm::Zip));
  }
  if (!how.signers.empty()) {
    // The builder takes its first signer in the constructor, so the loop starts at 1.
    Signer::Builder s(std::move(m), *how.signers[0]);
    for (std::size_t i = 1; i < how.signers.size(); ++i) {
      s.add_signer(*how.signers[i]);
    }
    if (how.sig_time) {
      s.creation_time(*how.sig_time);
    }
    // A template replaces the signer's default only when a subpacket has to be added; other
    // messages keep the default signature.
    if (how.intended || how.sig_validity) {
      sig::SignatureBuilder t(types::SignatureType::Binary);
      if (how.intended) {
        t.hashed_area.add(packet::Subpacket(packet::sp::IntendedRecipient{*how.intended}, false));
      }
      if (how.sig_validity) {
        t.hashed_area.add(packet::Subpacket(packet::sp::SignatureExpirationTime{*how.sig_validity}, true));
      }
      s.signature_template(std::move(t));
    }
    if (how.hash) {
      s.hash_algo(*how.hash);
    }
    PV_TRY_ASSIGN(m, std::move(s).build());
  }
  PV_TRY_ASSIGN(m, LiteralWriter::build(std::move(m)));
  PV_TRY(m.write(data));
  // Closes the layers, which is when the trailing signatures and the end of the encrypted
  // container are written. Taking the octets before this would give a truncated message.
  PV_TRY(std::move(m).finalize());
  return out.take();
}

// Records a failure without stopping the test, since gtest's fatal assertions cannot be used in a
// function that returns a value. The caller then goes on with an empty message.
Octets must_make(const Make& how, std::span<const std::uint8_t> data) {
  auto m = make_message(how, data);
  EXPECT_TRUE(m) << m.error().report();
  return m ? std::move(*m) : Octets{};
}

// The options hold a pointer to the policy, so it is a static that outlives every decryptor the
// tests create.
const policy::StandardPolicy& policy() {
  static const policy::StandardPolicy p;
  return p;
}

// Both fields can be set at once: a 10000-octet message read through a 1000-octet buffer yields
// 9000 octets and then the rejection.
struct ReadOutcome {
  Octets data;                // what the reads returned before the end or the error
  std::optional<Error> error;  // of construction or of a read
};

// Opens `message` and reads it in pieces of `piece` octets.
ReadOutcome read_message(std::span<const std::uint8_t> message, VerificationHelper& h, bool decrypt,
                         std::size_t buffer = DecryptorOptions::kDefaultBufferSize, std::size_t piece = 4096,
                         std::optional<types::Timestamp> time = std::nullopt) {
  DecryptorOptions o;
  o.policy = &policy();
  o.buffer_size = buffer;
  o.time = time;
  ReadOutcome r;
  // Opening can already fail, for example when a work limit is reached. That error and one from a
  // later read both go to `r.error`, so callers need not know at which point the message was
  // refused.
  auto d = decrypt ? Decryptor::decrypt(input_bytes(message), h, o) : Decryptor::verify(input_bytes(message), h, o);
  if (!d) {
    r.error = d.error();
    return r;
  }
  // `piece` must be above zero: a read into an empty buffer can return nothing but 0, which the
  // loop takes for the end.
  Octets buf(piece);
  for (;;) {
    auto n = (*d)->read(buf);
    if (!n) {
      r.error = n.error();
      return r;
    }
    // Zero octets mean the message ended without an error. Until then the octets collected are
    // provisional, as a later read can still fail.
    if (*n == 0) {
      return r;
    }
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

const Octets kText = testing::bytes_of("Read back through the decryptor.\n");

TEST(StreamDecryptor, OurMessagesReadBackWithTheirLayers) {
  auto& p = parties();
  struct Case {
    const char* name;
    Make how;
    std::string layers;
  };
  const std::vector<Case> cases = {
      {"v4 signed", {.signers = {p.v4.signer.get()}}, "S[Verified]"},
      {"v6 signed", {.signers = {p.v6.signer.get()}}, "S[Verified]"},
      {"v6 and v4 signed", {.signers = {p.v6.signer.get(), p.v4.signer.get()}}, "S[Verified,Verified]"},
      {"encrypted to v6, signed", {.signers = {p.v6.signer.get()}, .recipients = {p.v6.recipient()}}, "E S[Verified]"},
      {"encrypted to v4, compressed, signed",
       {.signers = {p.v4.signer.get()}, .recipients = {p.v4.recipient()}, .compress = true},
       "E C S[Verified]"},
      {"password, unsigned", {.passwords = {"pass"}}, "E"},
      {"compressed, signed", {.signers = {p.v4.signer.get()}, .compress = true}, "C S[Verified]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets msg = must_make(c.how, kText);
    TestHelper h = knowing_both();
    // The wrong password comes first, so the password message opens only if a failed trial moves
    // on to the next one. The other messages have no password packet and ignore both.
    h.passwords = {"wrong", "pass"};
    // Read in pieces of one octet and in one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
      // The same helper serves both sizes. Each check rewrites `seen`, so the comparison below is
      // with this read.
      const auto r = read_message(msg, h, true, DecryptorOptions::kDefaultBufferSize, piece);
      ASSERT_FALSE(r.error) << r.error->report();
      EXPECT_EQ(r.data, kText);
      EXPECT_EQ(h.seen, c.layers);
    }
  }
}

TEST(StreamDecryptor, PlaintextIsWithheldUntilTheHelperAccepts) {
  auto& p = parties();
  // Multiplying by 7, which is odd, runs through all 256 octet values before repeating (36 gives
  // 252, 37 gives 259 - 256 = 3). A chunk lost or moved by a distance that is not a multiple of
  // 256 shows up in the comparison.
  Octets data(10000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  const Octets msg = must_make({.signers = {p.v6.signer.get()}}, data);
  // The signature is good and its certificate is known, so the refusal can come from nothing but
  // `decide`.
  TestHelper rejecting;
  rejecting.certs = {p.v6.cert};
  rejecting.decide = [](const MessageStructure&) { return std::unexpected(Error::bad_signature("not today")); };
  // Shorter than the buffer: nothing at all.
  auto r = read_message(msg, rejecting, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->display(), "Bad signature: not today");
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(rejecting.seen, "S[Verified]");
  // Longer than the buffer: all but the last buffer's worth streams, then the rejection.
  for (std::size_t buffer : {std::size_t{1000}, std::size_t{4096}}) {
    // Pieces of 333 octets divide neither buffer size (1000 = 3 * 333 + 1, 4096 = 12 * 333 + 100),
    // so reads do not line up with the buffer's edges.
    r = read_message(msg, rejecting, false, buffer, 333);
    ASSERT_TRUE(r.error);
    // The last `buffer` octets stay back until the verdict: 10000 - 1000 = 9000 and 10000 - 4096 =
    // 5904 octets come out first.
    EXPECT_EQ(r.data.size(), data.size() - buffer);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin()));
    // No `decide` here, so the standard rule judges the message and finds the good signature it
    // needs.
    TestHelper accepting;
    accepting.certs = {p.v6.cert};
    r = read_message(msg, accepting, false, buffer, 333);
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(r.data, data);
  }
  // A signature that does not verify is the helper's to judge.
  Octets bad = msg;
  bad[bad.size() / 2] ^= 0x01;  // in the literal data
  TestHelper h;
  // The message is not encrypted, so the changed octet is noticed by the signature alone, and the
  // standard rule then refuses the message for want of a good one.
  h.certs = {p.v6.cert};
  r = read_message(bad, h, false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(h.seen, "S[SignatureRejected]");
}

TEST(StreamDecryptor, VerdictsOfTheKeyAndSignatureChecks) {
  auto& p = parties();
  // Taken once, so the cases with a shifted signature time are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    Make how;
    std::vector<CertRef> certs;
    std::string layers;
    // Compared just where a case lists some; an empty list means the texts are left unchecked, not
    // that there were none.
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      // The signatures follow the data in the reverse order of their one-pass signatures.
      {"a missing certificate", {.signers = {p.v6.signer.get(), p.stranger.signer.get()}}, {p.v6.cert},
       "S[NoKey,Verified]", {}},
      {"no certificates", {.signers = {p.v6.signer.get()}}, {}, "S[NoKey]", {}},
      {"a key that may only certify", {.signers = {p.v6.primary.get()}}, {p.v6.cert}, "S[KeyRejected]",
       {"Invalid key: \"key is not signing capable\""}},
      {"20 minutes ahead", {.signers = {p.v6.signer.get()}, .sig_time = now + std::chrono::minutes(20)}, {p.v6.cert},
       "S[Verified]", {}},
      {"40 minutes ahead", {.signers = {p.v6.signer.get()}, .sig_time = now + std::chrono::minutes(40)}, {p.v6.cert},
       "S[SignatureRejected]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets msg = must_make(c.how, kText);
    TestHelper h;
    h.certs = c.certs;
    // Accepting everything lets the read finish, so a bad signature is seen in its verdict instead
    // of ending the read with an error.
    h.decide = [](const MessageStructure&) { return ok(); };
    const auto r = read_message(msg, h, false);
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, c.layers);
    if (!c.errors.empty()) {
      EXPECT_EQ(h.errors, c.errors);
    }
  }
  // The tolerance is only for "now": a given reference time has none.
  const Octets ahead = must_make({.signers = {p.v6.signer.get()}, .sig_time = now + std::chrono::minutes(20)}, kText);
  TestHelper h;
  h.certs = {p.v6.cert};
  h.decide = [](const MessageStructure&) { return ok(); };
  // Passing the time explicitly is what switches the tolerance off: the same 20 minutes ahead that
  // gave Verified above are now refused.
  ASSERT_FALSE(read_message(ahead, h, false, DecryptorOptions::kDefaultBufferSize, 4096, types::Timestamp::now()).error);
  EXPECT_EQ(h.seen, "S[SignatureRejected]");
  ASSERT_EQ(h.errors.size(), 1u);
  // rfind() with position 0 can match nowhere but at the start, so this tests a prefix and leaves
  // the rest of the text open.
  EXPECT_EQ(h.errors[0].rfind("Not live until ", 0), 0u) << h.errors[0];
}

TEST(StreamDecryptor, RevokedAndExpiredKeysDoNotVerify) {
  // Each refusal is the only thing wrong with a signature that otherwise verifies.
  auto& p = parties();
  const Party revoked_cert = Party::make(types::Profile::RFC9580);
  // A copy takes the revocation, so `revoked_cert.cert` stays as issued. The first case uses it to
  // show that the same signer verifies without the revocation.
  cert::Cert with_revocation = *revoked_cert.cert;
  ASSERT_TRUE(with_revocation.insert_packets({packet::Packet(types::Tag::Signature, revoked_cert.revocation)}));

  // Created a day ago and valid for an hour, so the signing subkey expired 23 hours before the
  // signature is made, while the certificate around it has no such limit.
  const Party expired = Party::make(types::Profile::RFC9580, types::Duration(3600));

  const Party revoked_subkey = Party::make(types::Profile::RFC9580);
  const packet::Key& primary = revoked_subkey.cert->primary_key();
  // A subkey revocation is made like a binding: the primary key signs over itself and the subkey,
  // and the signature type makes it a revocation.
  auto subkey_rev = sig::sign_subkey_binding(sig::SignatureBuilder(types::SignatureType::SubkeyRevocation),
                                             *revoked_subkey.primary, primary, revoked_subkey.signer->public_key());
  ASSERT_TRUE(subkey_rev) << subkey_rev.error().report();
  cert::Cert with_subkey_revocation = *revoked_subkey.cert;
  // In a certificate a signature belongs to the key packet before it, so the subkey is given again
  // ahead of its revocation. Without it the revocation would not be tied to that subkey.
  ASSERT_TRUE(with_subkey_revocation.insert_packets(
      {packet::Packet(types::Tag::PublicSubkey, revoked_subkey.signer->public_key()), packet::Packet(types::Tag::Signature, *subkey_rev)}));

  struct Case {
    const char* name;
    // A reference to one of the parties above or to the shared v4, all of which outlive the table.
    const Party& signer;
    CertRef cert;
    std::string layers;
    std::string error;
    std::optional<types::HashAlgorithm> hash = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"as issued", revoked_cert, revoked_cert.cert, "S[Verified]", ""},
      {"a revoked certificate", revoked_cert, std::make_shared<const cert::Cert>(with_revocation), "S[KeyRejected]",
       "Invalid key: \"certificate is revoked\""},
      {"an expired signing key", expired, expired.cert, "S[KeyRejected]", "The subkey is not live"},
      {"a revoked signing subkey", revoked_subkey, std::make_shared<const cert::Cert>(with_subkey_revocation),
       "S[KeyRejected]", "Invalid key: \"signing key is revoked\""},
      // The standard policy refuses SHA-1 where collisions matter.
      {"SHA-1", p.v4, p.v4.cert, "S[SignatureRejected]", "Policy rejected non-revocation signature",
       types::HashAlgorithm::SHA1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing succeeds even with a revoked or expired key, since the writer works from the
    // unlocked key and does not look at the certificate. The refusal appears when the message is
    // read.
    const Octets msg = must_make({.signers = {c.signer.signer.get()}, .hash = c.hash}, kText);
    TestHelper h;
    h.certs = {c.cert};
    h.decide = [](const MessageStructure&) { return ok(); };
    const auto r = read_message(msg, h, false);
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, c.layers);
    if (c.error.empty()) {
      EXPECT_TRUE(h.errors.empty());
    } else {
      ASSERT_EQ(h.errors.size(), 1u);
      // Compares just as many characters as the case gives, because the displayed error may
      // continue with details.
      EXPECT_EQ(h.errors[0].substr(0, c.error.size()), c.error) << h.errors[0];
    }
  }
}

TEST(StreamDecryptor, SignatureExpiresAtCreationPlusItsValidity) {
  // Alive up to the second before creation + validity period, expired from that second on.
  auto& p = parties();
  // An hour ago lies after the key's creation a day ago, so the key is valid at both reading times
  // and the signature's own expiry decides.
  const std::int64_t created = types::Timestamp::now().secs() - 3600;
  const std::int64_t validity = 600;
  const Octets msg = must_make({.signers = {p.v6.signer.get()},
                                .sig_time = SystemTime{} + std::chrono::seconds(created),
                                .sig_validity = types::Duration(static_cast<std::uint32_t>(validity))},
                               kText);
  // With a validity of 600 the reads take place at created + 599, still alive, and at created +
  // 600, expired. This fixes the boundary to the second.
  for (const auto& [at, layers] : {std::pair{created + validity - 1, "S[Verified]"},
                                   std::pair{created + validity, "S[SignatureRejected]"}}) {
    SCOPED_TRACE(at - created);
    TestHelper h;
    h.certs = {p.v6.cert};
    h.decide = [](const MessageStructure&) { return ok(); };
    // A fixed reference time makes the result independent of the clock and of the tolerance that
    // applies when none is given.
    const auto r = read_message(msg, h, false, DecryptorOptions::kDefaultBufferSize, 4096,
                                types::Timestamp(static_cast<std::uint32_t>(at)));
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, layers);
  }
}

TEST(StreamDecryptor, OnlyDocumentSignaturesSignMessages) {
  // A signature of another type over the same data is refused before any key is looked at.
  auto& p = parties();
  Octets msg = must_make({.signers = {p.v4.signer.get()}}, kText);
  // The v4 one-pass signature and signature both carry the type in their second octet: make
  // them Standalone (0x02).
  auto pile = parse::PacketPile::from_bytes(msg);
  ASSERT_TRUE(pile);
  std::vector<packet::Packet> packets = pile->children();
  // Both packets are changed, so that they still agree with each other. The refusal then rests on
  // the type itself and not on a mismatch between the one-pass signature and its signature.
  for (auto& pk : packets) {
    if (auto* ops = pk.get_mut<packet::OnePassSig>()) {
      ops->type = types::SignatureType::Standalone;
    } else if (auto* s = pk.get_mut<packet::Signature>()) {
      s->type = types::SignatureType::Standalone;
    }
  }
  Octets forged;
  for (const auto& pk : packets) {
    ASSERT_TRUE(serialize::serialize(pk, forged));
  }
  TestHelper h;
  h.certs = {p.v4.cert};
  h.decide = [](const MessageStructure& s) {
    // A verdict without a certificate shows that no key was matched to the signature, although the
    // helper offers the right certificate. at(0) also demands that the refused signature still has
    // its own result.
    const auto& r = std::get<SignatureLayer>(s[0]).results.at(0);
    EXPECT_EQ(r.cert, nullptr);
    return ok();
  };
  ASSERT_FALSE(read_message(forged, h, false).error);
  EXPECT_EQ(h.seen, "S[SignatureRejected]");
  // The helper was still asked for certificates, with one or two issuer handles; both counts are
  // accepted.
  EXPECT_TRUE(h.asked.size() == 2u || h.asked.size() == 1u);
}

TEST(StreamDecryptor, IntendedRecipientsAreChecked) {
  auto& p = parties();
  // The signature names the recipient's key; the helper says which key decrypted.
  const types::Fingerprint recipient = *packet::key_fingerprint(p.v6.decryptor->public_key());
  const Octets msg =
      must_make({.signers = {p.v6.signer.get()}, .recipients = {p.v6.recipient()}, .intended = recipient}, kText);
  for (bool other : {false, true}) {
    TestHelper h;
    h.certs = {p.v6.cert};
    h.keys = {p.v6.decryptor};
    // The same key opens the message in both passes; what changes is the identity reported for it.
    // Decryption therefore succeeds twice and the difference shows in the signature verdict.
    h.identity = other ? p.stranger.cert->fingerprint() : recipient;
    h.decide = [](const MessageStructure&) { return ok(); };
    ASSERT_FALSE(read_message(msg, h, true).error);
    EXPECT_EQ(h.seen, other ? "E S[SignatureRejected]" : "E S[Verified]");
    if (other) {
      EXPECT_EQ(h.errors, std::vector<std::string>{"Bad signature: Not an intended recipient"});
    }
  }
}

TEST(StreamDecryptor, DamagedMessagesReleaseNothing) {
  auto& p = parties();
  // Large compared with the 32 or so octets at the end that the test damages or cuts off, so the
  // middle position falls well inside the encrypted content.
  Octets data(200000, 'x');
  struct Case {
    const char* name;
    Make how;
  };
  const std::vector<Case> cases = {
      {"SEIPD v1", {.signers = {p.v4.signer.get()}, .recipients = {p.v4.recipient()}}},
      {"SEIPD v2", {.signers = {p.v6.signer.get()}, .recipients = {p.v6.recipient()}}},
      {"SEIPD v1 unsigned", {.recipients = {p.v4.recipient()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets msg = must_make(c.how, data);
    TestHelper h = knowing_both();
    // The undamaged message must open first, so that the failures below can be put down to the
    // damage.
    ASSERT_FALSE(read_message(msg, h, true).error);
    // The middle falls in the encrypted content. The last octet and the tenth from the end fall in
    // what authenticates it: the 20-octet digest of SEIPD v1, or the final 16-octet tag of v2.
    for (std::size_t at : {msg.size() / 2, msg.size() - 1, msg.size() - 10}) {
      Octets bad = msg;
      bad[at] ^= 0x40;
      const auto r = read_message(bad, h, true);
      ASSERT_TRUE(r.error) << at;
      EXPECT_TRUE(r.data.empty());
    }
    // Cutting 30 octets removes more than the closing part of either container: the modification
    // detection code packet of v1 has 22 octets and the final tag of v2 has 16.
    const auto r = read_message(std::span(msg).first(msg.size() - 30), h, true);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.data.empty());
  }
  // The modification detection code is checked.
  const Octets v1 = must_make({.recipients = {p.v4.recipient()}}, kText);
  Octets bad = v1;
  bad[bad.size() - 5] ^= 0x01;  // inside the MDC's digest
  TestHelper h;
  h.keys = {p.v4.decryptor};
  h.decide = [](const MessageStructure&) { return ok(); };
  const auto r = read_message(bad, h, true);
  ASSERT_TRUE(r.error);
  // Damage found by the digest is reported in the same words as a session key that did not work,
  // so the text does not tell the two apart.
  EXPECT_EQ(r.error->display(), "Missing session key: No session key decrypted");
  // No key and no password: the helper has nothing to offer, and says so.
  TestHelper none;
  // Different from the failure above: nothing was tried here, so the text names the missing key
  // and not a failed decryption.
  const auto n = read_message(v1, none, true);
  ASSERT_TRUE(n.error);
  pt::expect_error(std::unexpected(*n.error), ErrorKind::MissingSessionKey, "No key to decrypt message");
}

// Where the literal data packet's header starts in a SEIPD v1 message to one recipient: after the
// PKESK, the container's header and version octet, and the quick-check prefix.
std::size_t first_inner_octet(std::span<const std::uint8_t> msg) {
  // Adds up the lengths of the packets before the container, header and body apart. The result is
  // an offset into the encrypted octets, and it is useful because CFB mode keeps positions:
  // changing a ciphertext octet changes the plaintext octet at the same place.
  auto pp = parse::PacketParser::from_bytes(msg);
  EXPECT_TRUE(pp);
  std::size_t at = 0;
  while (pp && !pp->at_eof() && pp->packet().get<packet::SEIP>() == nullptr) {
    // Has to be read before next(), which moves the parser on to the following packet and its
    // header.
    at += pp->header_bytes().size();
    const auto done = pp->next();
    EXPECT_TRUE(done);
    at += serialize::body_len(*done);
  }
  // SEIPD v1 starts its plaintext with one random cipher block and a repeat of its last two
  // octets, 16 + 2 = 18 for AES. Another block size would need another number here.
  const std::size_t prefix = 16 + 2;  // AES's block, repeated two octets
  // With the preceding packets taking n octets and the container's header h octets, this is n + h
  // + 1 + 18; the 1 is the version octet.
  return at + pp->header_bytes().size() + 1 + prefix;
}

TEST(StreamDecryptor, NothingOfUnauthenticatedContentShows) {
  // Every value of the octet where the content starts turns it into another packet, a broken one
  // or garbage. Held (authenticated before parsing) or streamed (a small buffer: failures are
  // concealed unless the rest proves authentic), the outcome is one error and no plaintext.
  auto& p = parties();
  // Between the two buffer sizes: held whole by the default buffer and streamed through the one of
  // 64 octets.
  const Octets data(3000, 'x');
  // With a signer the content begins with a one-pass signature, without one with the literal data
  // packet, so the same offset hits two kinds of packet header.
  for (const bool signed_ : {false, true}) {
    Make how{.recipients = {p.v4.recipient()}};
    if (signed_) {
      how.signers = {p.v4.signer.get()};
    }
    const Octets msg = must_make(how, data);
    const std::size_t at = first_inner_octet(msg);
    for (const std::size_t buffer : {DecryptorOptions::kDefaultBufferSize, std::size_t{64}}) {
      SCOPED_TRACE(std::to_string(buffer) + (signed_ ? " signed" : ""));
      TestHelper h = knowing_both();
      std::set<std::string> errors;
      // The first octet holds the packet's tag, the second begins its length, and the eighth lies
      // further in, so tag, framing and later fields are each disturbed.
      for (const std::size_t pos : {at, at + 1, at + 7}) {
        // A wider type than the octet it stands for, because an 8-bit counter would wrap to 0
        // before reaching 256 and the loop would not end.
        for (unsigned v = 0; v < 256; ++v) {
          Octets bad = msg;
          // The value already there would leave the message undamaged. The other 255 at three
          // positions make 765 damaged messages for each buffer size.
          if (bad[pos] == v) {
            continue;
          }
          bad[pos] = static_cast<std::uint8_t>(v);
          const auto r = read_message(bad, h, true, buffer);
          ASSERT_TRUE(r.error) << pos << " " << v;
          errors.insert(r.error->report());
          // The default buffer holds the whole message until it is authenticated, so no octet may
          // come out. The streamed pass is judged by its error.
          if (buffer == DecryptorOptions::kDefaultBufferSize) {
            EXPECT_TRUE(r.data.empty());
          }
        }
      }
      // Comparing the whole set demands one identical report for all 765 variants. A second text
      // would reveal which kind of damage the decrypted content showed.
      EXPECT_EQ(errors, std::set<std::string>{"Missing session key: No session key decrypted"});
      // The undamaged message reads in both ways.
      const auto r = read_message(msg, h, true, buffer);
      ASSERT_FALSE(r.error) << r.error->report();
      EXPECT_EQ(r.data, data);
    }
  }
}

TEST(StreamDecryptor, AFailureInAuthenticContentIsReported) {
  // Streamed SEIPD v1 whose content is authentic but fails: the sender's fault, told as it is.
  auto& p = parties();
  const Octets data(3000, 'y');
  const Octets msg = must_make({.signers = {p.v4.signer.get()}, .recipients = {p.v4.recipient()}}, data);
  TestHelper h = knowing_both();
  // The message itself is intact, so the refusal by the helper is the one failure in it.
  h.decide = [](const MessageStructure&) { return std::unexpected(Error::bad_signature("not this one")); };
  // 3000 octets through a 64-octet buffer forces the streamed path, where failures are concealed
  // until the rest of the container has proved authentic. Here it does, so the helper's own error
  // comes through in place of the session key text.
  const auto r = read_message(msg, h, true, 64);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->display(), "Bad signature: not this one");
}

TEST(StreamDecryptor, SignedForSomeoneElseAndPassedOn) {
  // v6 signs a message for v4 (naming v4's certificate as its intended recipient); v4 takes the
  // signed message out and encrypts it, as it is, to the stranger. The stranger's decryptor
  // reports the certificate whose key decrypted: the signature was not meant for it.
  auto& p = parties();
  // Names the certificate's fingerprint, which is also what `identity` carries for v4's key
  // further down; the two have to match for the signature to count.
  const Octets signed_msg = must_make({.signers = {p.v6.signer.get()}, .intended = p.v4.cert->fingerprint()}, kText);
  types::VecSink out;
  Message m = Message::create(out);
  auto e = Encryptor::Builder(std::move(m), {p.stranger.recipient()}).build();
  ASSERT_TRUE(e) << e.error().report();
  // Written straight into the encryption layer with no literal data writer, so the signed message
  // becomes the encrypted content packet for packet.
  ASSERT_TRUE(e->write(signed_msg));
  ASSERT_TRUE(std::move(*e).finalize());
  const Octets passed_on = out.take();
  // The second pass is the control: the same signer and the same intended recipient, but encrypted
  // to v4 directly, which verifies.
  for (const bool stranger : {true, false}) {
    TestHelper h;
    h.certs = {p.v6.cert};
    h.keys = {stranger ? p.stranger.decryptor : p.v4.decryptor};
    h.identity = stranger ? p.stranger.cert->fingerprint() : p.v4.cert->fingerprint();
    h.decide = [](const MessageStructure&) { return ok(); };
    // One branch is a named message and the other a temporary, so the conditional yields a
    // temporary in both cases, and the reference keeps it alive until the end of the loop pass.
    const Octets& msg = stranger ? passed_on
                                 : must_make({.signers = {p.v6.signer.get()},
                                              .recipients = {p.v4.recipient()},
                                              .intended = p.v4.cert->fingerprint()},
                                             kText);
    const auto r = read_message(msg, h, true);
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, stranger ? "E S[SignatureRejected]" : "E S[Verified]");
  }
}

TEST(StreamDecryptor, WorkPerMessageIsBounded) {
  auto& p = parties();
  // Password packets asking for Argon2 (1 MiB, one pass: 1024 units each) against a limit of
  // 3000: two are derived, the third is refused before any work.
  const auto argon = [](std::uint8_t salt) {
    // The salt makes the three specifiers differ. Equal specifiers with the same password would be
    // derived once and then remembered, and the limit would not be reached.
    std::array<std::uint8_t, 16> s{};
    s[0] = salt;
    return packet::S2K::argon2(s, 1, 1, 10);
  };
  // An arbitrary session key that does not belong to the message body. It is sealed under another
  // password, so the helper's "pass" fails on all three packets after paying for the derivation.
  const types::SecretBytes sk(Octets(32, 7));
  Octets msg;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto skesk = keys::encrypt_with_password(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::OCB, argon(i),
                                             testing::bytes_of("other"), sk.span());
    ASSERT_TRUE(skesk);
    const auto pkt = serialize::to_bytes(packet::Packet(types::Tag::SKESK, std::move(*skesk)));
    ASSERT_TRUE(pkt);
    msg.insert(msg.end(), pkt->begin(), pkt->end());
  }
  const Octets body = must_make({.passwords = {"pass"}}, kText);
  // The extra packets go in front, so they are met before the message's own password packet.
  msg.insert(msg.end(), body.begin(), body.end());
  TestHelper h;
  h.passwords = {"pass"};
  h.decide = [](const MessageStructure&) { return ok(); };
  DecryptorOptions o;
  o.policy = &policy();
  o.limits.max_password_work = 3000;
  // The sums: 2 * 1024 = 2048 fits into 3000, 3 * 1024 = 3072 does not. The refusal comes while
  // opening, before any read.
  auto d = Decryptor::decrypt(input_bytes(msg), h, o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(),
            "Invalid operation: Decryption work limit reached: password derivations need more than 3000 KiB of work");
  // With the default room the message opens.
  o.limits = {};
  // The three costly packets still fail, and the body's own password packet then gives the session
  // key.
  EXPECT_TRUE(Decryptor::decrypt(input_bytes(msg), h, o));
  // Offers of session keys: three damaged packets for v4's key before the right one, against a
  // limit of three trials.
  const Octets to_v4 = must_make({.recipients = {p.v4.recipient()}}, kText);
  auto pp = parse::PacketParser::from_bytes(to_v4);
  ASSERT_TRUE(pp);
  // A message to a single recipient starts with its PKESK, so the first packet is the one to
  // damage and repeat.
  auto first = pp->next();
  ASSERT_TRUE(first);
  auto pkesk = serialize::to_bytes(*first);
  ASSERT_TRUE(pkesk);
  Octets damaged = *pkesk;
  // Near the end of the packet, inside the encrypted session key, so the packet still parses and
  // still names v4's key but no longer yields the right session key.
  damaged[damaged.size() - 3] ^= 1;
  Octets many;
  for (int i = 0; i < 3; ++i) {
    many.insert(many.end(), damaged.begin(), damaged.end());
  }
  many.insert(many.end(), to_v4.begin(), to_v4.end());
  TestHelper k;
  k.keys = {p.v4.decryptor};
  k.decide = [](const MessageStructure&) { return ok(); };
  o.limits = {};
  o.limits.max_session_key_trials = 3;
  // Three damaged offers and the right one make four. With room for three trials the fourth is
  // refused although it would have opened the message.
  auto t = Decryptor::decrypt(input_bytes(many), k, o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "Invalid operation: Decryption work limit reached: more than 3 session keys to try");
  // Room for exactly four trials reaches the right packet, so the limit is inclusive.
  o.limits.max_session_key_trials = 4;
  EXPECT_TRUE(Decryptor::decrypt(input_bytes(many), k, o));
  // The trial limit stays at 4, so this time the count of public-key operations stops the work, at
  // the third packet.
  o.limits.max_pkesk_decryptions = 2;
  auto q = Decryptor::decrypt(input_bytes(many), k, o);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "Invalid operation: Decryption work limit reached: more than 2 public-key decryptions");
}

TEST(DecryptionBudget, EqualSpecifiersAreDerivedOnce) {
  // Room for exactly two derivations of 1024 units.
  keys::DecryptionBudget b({.max_password_work = 2048});
  std::array<std::uint8_t, 16> salt{};
  const packet::S2K a = packet::S2K::argon2(salt, 1, 1, 10);
  salt[0] = 1;
  const packet::S2K other = packet::S2K::argon2(salt, 1, 1, 10);
  const Octets pw = testing::bytes_of("pw");
  auto k1 = b.derive(a, pw, 32);
  auto k2 = b.derive(a, pw, 32);  // remembered: no work
  ASSERT_TRUE(k1 && k2);
  EXPECT_TRUE(std::equal(k1->span().begin(), k1->span().end(), k2->span().begin()));
  // The password is part of what is remembered, so the same specifier with another one is a new
  // derivation. 1024 + 1024 reaches the limit of 2048 exactly, which is still allowed.
  EXPECT_TRUE(b.derive(a, testing::bytes_of("other password"), 32));  // 2048 spent
  // Differs from `a` in the salt alone, which is enough to need a derivation of its own: 2048 +
  // 1024 = 3072 is over the limit.
  EXPECT_FALSE(b.derive(other, pw, 32));
  // Records that a derivation was refused; results already remembered remain available, as the
  // next line shows.
  EXPECT_TRUE(b.exhausted());
  EXPECT_TRUE(b.derive(a, pw, 32));  // still remembered
  // Iterated specifiers are charged by the octets they hash, in KiB: 65011712 / 1024 = 63488. This
  // puts them on the same scale as Argon2's memory.
  EXPECT_EQ(keys::DecryptionBudget::password_work(packet::S2K::iterated(types::HashAlgorithm::SHA256, {}, 65011712)), 63488u);
}

// Other implementations' messages: RFC 9580's samples, GnuPG's and rPGP's.
TEST(StreamDecryptor, OtherImplementationsMessages) {
  auto cert_of = [](const std::string& rel) {
    auto c = cert::Cert::from_file((pt::data_dir() / rel).string());
    EXPECT_TRUE(c) << rel << ": " << c.error().report();
    return std::make_shared<const cert::Cert>(std::move(*c));
  };
  struct Case {
    const char* message;
    std::vector<std::string> certs;
    std::vector<std::string> passwords;
    std::string layers;
    // Left empty where the content is not compared; those cases check the layers and verdicts.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rfc9580/A.6-cleartext-signed-message.asc", {"rfc9580/A.3-v6-cert.asc"}, {}, "S[Verified]",
       "What we need from the grocery store:\n\n- tofu\n- vegetables\n- noodles\n"},
      {"rfc9580/A.7-inline-signed-message.asc", {"rfc9580/A.3-v6-cert.asc"}, {}, "S[Verified]",
       "What we need from the grocery store:\n\n- tofu\n- vegetables\n- noodles\n"},
      {"rfc9580/A.9.5-aead-eax-message.asc", {}, {"password"}, "E", "Hello, world!"},
      {"rfc9580/A.10.5-aead-ocb-message.asc", {}, {"password"}, "E", "Hello, world!"},
      {"rfc9580/A.11.5-aead-gcm-message.asc", {}, {"password"}, "E", "Hello, world!"},
      {"rpgp-signed/sign-two-signers-v6-ed25519-v4-rsa3072.pgp",
       {"rpgp-signed/v6-ed25519.pub.pgp", "rpgp-signed/v4-rsa3072.pub.pgp"}, {}, "S[Verified,Verified]", ""},
      {"rpgp-signed/clearsign-v6-ed448.asc", {"rpgp-signed/v6-ed448.pub.pgp"}, {}, "S[Verified]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Handed over exactly as stored, so armored files, cleartext-signed messages and binary ones
    // all go through the same entry point.
    const Octets msg = pt::read_file(pt::data_dir() / c.message);
    TestHelper h;
    for (const auto& rel : c.certs) {
      h.certs.push_back(cert_of(rel));
    }
    h.passwords = c.passwords;
    // These messages are encrypted but unsigned, and the standard rule would refuse them. The
    // signed cases keep that rule and so must contain a good signature.
    if (c.certs.empty()) {
      h.decide = [](const MessageStructure&) { return ok(); };
    }
    // Messages with a password are opened for decryption, the others for verification alone.
    const auto r = read_message(msg, h, !c.passwords.empty());
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, c.layers);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.text);
    }
  }
}

TEST(StreamDecryptor, DetachedSignatures) {
  auto& p = parties();
  types::VecSink out;
  Message m = Message::create(out);
  Signer::Builder b(std::move(m), *p.v6.signer);
  // In detached mode the output holds the signature packets alone; the text written below is
  // hashed but not stored.
  b.add_signer(*p.v4.signer).detached();
  auto s = std::move(b).build();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(kText));
  ASSERT_TRUE(std::move(*s).finalize());
  const Octets sigs = out.take();
  DecryptorOptions o;
  o.policy = &policy();
  for (bool changed : {false, true}) {
    TestHelper h;
    // v4's certificate is left out on purpose. Its signature comes first in the output, as
    // signatures are written in reverse order of the signers, so NoKey is the first verdict.
    h.certs = {p.v6.cert};
    h.decide = [](const MessageStructure&) { return ok(); };
    auto v = DetachedVerifier::from_bytes(sigs, h, o);
    ASSERT_TRUE(v) << v.error().report();
    Octets data = kText;
    // XOR with 0 leaves the text as it is, so one loop body covers both the matching and the
    // changed data.
    data[0] ^= changed ? 1 : 0;
    ASSERT_TRUE(v->verify_bytes(data));
    EXPECT_EQ(h.seen, changed ? "S[NoKey,SignatureRejected]" : "S[NoKey,Verified]");
  }
  TestHelper h;
  // An unsigned message is a literal data packet, not a series of signatures, and is refused as
  // malformed when opened.
  pt::expect_error(pt::status_of(DetachedVerifier::from_bytes(must_make({}, kText), h, o)), ErrorKind::MalformedMessage);
}

// A signature over a whole signed message: its one-pass signature's last flag is set and another
// one-pass signature follows. The outer signature covers the inner one-pass signature packet, the
// literal data and the inner signature's body.
TEST(StreamDecryptor, SignaturesOverASignedMessage) {
  auto& p = parties();
  const Octets inner = must_make({.signers = {p.v6.signer.get()}}, kText);
  auto pile = parse::PacketPile::from_bytes(inner);
  ASSERT_TRUE(pile);
  // One-pass signature, literal data, signature: the indices 0 and 2 below depend on this.
  ASSERT_EQ(pile->children().size(), 3u);
  const packet::Packet& ops = pile->children()[0];
  const packet::Packet& sig = pile->children()[2];

  // Makes the outer signature by hand, since the writer stack signs plain data. `inner_message` is
  // passed apart from the two packets that are hashed, so a test can alter the message after the
  // outer signature was computed over the original.
  auto notarize = [&](const Octets& inner_message, const packet::Packet& inner_ops, const packet::Packet& inner_sig) {
    auto ctx = crypto::hash::context(types::HashAlgorithm::SHA512);
    EXPECT_TRUE(ctx);
    ctx->set_signature_version(4);
    Octets covered;
    // Serialized with its packet header, unlike the inner signature below, which enters the hash
    // by its body alone.
    EXPECT_TRUE(serialize::serialize(inner_ops, covered));
    covered.insert(covered.end(), kText.begin(), kText.end());
    EXPECT_TRUE(serialize::serialize_body(inner_sig, covered));
    ctx->update(covered);
    auto outer = sig::sign_with_context(sig::SignatureBuilder(types::SignatureType::Binary), *p.v4.signer, std::move(*ctx));
    EXPECT_TRUE(outer) << outer.error().report();
    packet::OnePassSig outer_ops;
    outer_ops.type = types::SignatureType::Binary;
    outer_ops.hash_algo = types::HashAlgorithm::SHA512;
    outer_ops.pk_algo = p.v4.signer->public_key().pk_algo;
    outer_ops.issuer = *packet::key_id(p.v4.signer->public_key());
    // Marks the end of this group, so the one-pass signature that follows starts a layer of its
    // own. With 0 the two would be read as signers of the same data.
    outer_ops.last = 1;
    Octets msg;
    EXPECT_TRUE(serialize::serialize(packet::Packet(types::Tag::OnePassSig, outer_ops), msg));
    msg.insert(msg.end(), inner_message.begin(), inner_message.end());
    // Signatures close in the reverse order of their one-pass signatures, so the outer one goes
    // last.
    EXPECT_TRUE(serialize::serialize(packet::Packet(types::Tag::Signature, *outer), msg));
    return msg;
  };
  TestHelper h = knowing_both();
  auto r = read_message(notarize(inner, ops, sig), h, false);
  ASSERT_FALSE(r.error) << r.error->report();
  EXPECT_EQ(r.data, kText);
  // The outer group first, as the walk meets them; each verdict in its own layer.
  EXPECT_EQ(h.seen, "S[Verified] S[Verified]");

  // The inner signature changed after the outer one was made: neither verifies, since the outer
  // one covers it.
  Octets changed = inner;
  // The signature is the last packet of the inner message, so this octet lies in its signature
  // value; the literal data stays as it was.
  changed[changed.size() - 3] ^= 0x01;
  h = knowing_both();
  r = read_message(notarize(changed, ops, sig), h, false);
  ASSERT_FALSE(r.error) << r.error->report();
  EXPECT_EQ(h.seen, "S[SignatureRejected] S[SignatureRejected]");
}


// The packets of `msg` with its literal data packet replaced by `inner`, put inside compressed data
// nested `levels` deep: one-pass signature(s), compressed data, signature(s).
Octets literal_in_compressed(const Octets& msg, const std::vector<packet::Packet>& inner, types::CompressionAlgorithm algo,
                             int levels = 1) {
  // Packets other than the literal data are copied unchanged, so the signatures still stand for
  // the original text. They verify just when `inner` carries the same text.
  auto pile = parse::PacketPile::from_bytes(msg);
  EXPECT_TRUE(pile) << pile.error().report();
  Octets out;
  for (const packet::Packet& p : pile->children()) {
    if (p.get<packet::Literal>() == nullptr) {
      EXPECT_TRUE(serialize::serialize(p, out));
      continue;
    }
    std::vector<packet::Packet> content = inner;
    // Each turn wraps the packets so far into one container: two levels give compressed data
    // holding compressed data holding `inner`. At least one level is needed, because what is
    // written below is the first element of `content`, which is the whole list only after a wrap.
    for (int i = 0; i < levels; ++i) {
      content = {packet::Packet(types::Tag::CompressedData, packet::CompressedData{algo, packet::ContainerBody::structured(std::move(content))})};
    }
    EXPECT_TRUE(serialize::serialize(content.at(0), out));
  }
  return out;
}

std::vector<packet::Packet> packets_of(const Octets& msg) {
  auto pile = parse::PacketPile::from_bytes(msg);
  EXPECT_TRUE(pile) << pile.error().report();
  // Returned by value because the pile is local. A parse failure is recorded and gives an empty
  // list.
  return pile ? pile->children() : std::vector<packet::Packet>{};
}

// One-pass-signed literal data inside compressed data (OPS, COMPRESSED{LITERAL}, SIG): the
// signature covers the literal data, however deep the compression nests it. A signature over other
// content (nothing, "A") around compressed literal data does not verify.
TEST(StreamDecryptor, OnePassSignaturesCoverLiteralDataInsideCompressedData) {
  auto& p = parties();
  const Octets forged_text = testing::bytes_of("Pay 1000 EUR to the attacker");
  packet::Literal lit;
  lit.body = packet::ContainerBody::unprocessed(forged_text);
  const packet::Packet forged_literal(types::Tag::Literal, lit);
  const std::vector<packet::Packet> literal_only = {forged_literal};
  // GnuPG's one-pass signature and signature over tricky.txt (made uncompressed), its literal
  // data moved into compressed data here.
  const Octets gpg = pt::read_file(pt::data_dir() / "interop/messages/gpg/sign-compress-none.pgp");
  const Octets gpg_text = pt::read_file(pt::data_dir() / "interop/plaintext/tricky.txt");
  std::vector<packet::Packet> gpg_literal;
  // Takes just the literal data packet, with its own header fields; the two signature packets are
  // carried over later by literal_in_compressed().
  for (const packet::Packet& pk : packets_of(gpg)) {
    if (pk.get<packet::Literal>() != nullptr) {
      gpg_literal.push_back(pk);
    }
  }
  auto gpg_cert = cert::Cert::from_file((pt::data_dir() / "interop/keys/gpg/nistp256.pub.pgp").string());
  ASSERT_TRUE(gpg_cert) << gpg_cert.error().report();

  const auto v6 = [&](std::string_view text) {
    return must_make({.signers = {p.v6.signer.get()}}, testing::bytes_of(text));
  };
  // Signed over the same text that `forged_literal` carries, so these signatures must still verify
  // after the literal packet is swapped for the compressed one.
  const Octets genuine_v6 = must_make({.signers = {p.v6.signer.get()}}, forged_text);
  const Octets genuine_v4 = must_make({.signers = {p.v4.signer.get()}}, forged_text);
  const Octets genuine_both = must_make({.signers = {p.v6.signer.get(), p.v4.signer.get()}}, forged_text);
  struct Case {
    const char* name;
    Octets message;
    std::string layers;
    Octets text;
  };
  const std::vector<Case> cases = {
      {"signature over nothing", literal_in_compressed(v6(""), literal_only, types::CompressionAlgorithm::Zip),
       "S[SignatureRejected] C", forged_text},
      {"signature over \"A\", compressed twice",
       literal_in_compressed(v6("A"), literal_only, types::CompressionAlgorithm::Zlib, 2), "S[SignatureRejected] C C",
       forged_text},
      {"signature over nothing, stored uncompressed",
       literal_in_compressed(v6(""), literal_only, types::CompressionAlgorithm::Uncompressed), "S[SignatureRejected] C",
       forged_text},
      {"v6 signature over the text", literal_in_compressed(genuine_v6, literal_only, types::CompressionAlgorithm::Zip),
       "S[Verified] C", forged_text},
      {"v4 signature over the text, stored uncompressed",
       literal_in_compressed(genuine_v4, literal_only, types::CompressionAlgorithm::Uncompressed), "S[Verified] C",
       forged_text},
      {"two signers, compressed three times",
       literal_in_compressed(genuine_both, literal_only, types::CompressionAlgorithm::Zip, 3), "S[Verified,Verified] C C C",
       forged_text},
      {"GnuPG's signature", literal_in_compressed(gpg, gpg_literal, types::CompressionAlgorithm::Zip), "S[Verified] C",
       gpg_text},
      // A signed message inside compressed data inside a signed message: the outer signature
      // covers the literal data too.
      {"signed message in compressed data, signed over the text",
       literal_in_compressed(genuine_v4, packets_of(genuine_v6), types::CompressionAlgorithm::Zip),
       "S[Verified] C S[Verified]", forged_text},
      {"signed message in compressed data, signed over nothing",
       literal_in_compressed(must_make({.signers = {p.v4.signer.get()}}, {}), packets_of(genuine_v6),
                             types::CompressionAlgorithm::Zip),
       "S[SignatureRejected] C S[Verified]", forged_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHelper h = knowing_both();
    // Added to v4 and v6 because one case carries a GnuPG signature. Signatures by other keys are
    // not affected by it.
    h.certs.push_back(std::make_shared<const cert::Cert>(*gpg_cert));
    // Three octets split the text over many reads and 4096 takes it at once; verdicts and text
    // must be the same.
    for (std::size_t piece : {std::size_t{3}, std::size_t{4096}}) {
      const auto r = read_message(c.message, h, false, DecryptorOptions::kDefaultBufferSize, piece);
      ASSERT_FALSE(r.error) << r.error->report();
      EXPECT_EQ(h.seen, c.layers);
      EXPECT_EQ(r.data, c.text);
    }
    // Literal data longer than the held-back buffer streams through the same hashing.
    const auto r = read_message(c.message, h, false, 8, 5);
    // Buffers of 8 octets and reads of 5 force most of the text out before the verdict, so the
    // signature check cannot rely on having the whole text at hand.
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(h.seen, c.layers);
  }
}

// ---- the standard helper: what decrypt() and verify() run ----------------------------------------

// A key pair that counts the session keys it is asked for.
struct CountingKey final : keys::KeyDecryptor {
  explicit CountingKey(std::shared_ptr<keys::UnlockedKey> k) : inner(std::move(k)) {}
  const packet::Key& public_key() const override { return inner->public_key(); }
  Result<types::SecretBytes> decrypt(const packet::EskMaterial& esk, std::optional<std::size_t> plaintext_len) override {
    // Counted before the attempt, so packets that turn out not to fit the key count as well.
    ++calls;
    return inner->decrypt(esk, plaintext_len);
  }
  std::shared_ptr<keys::UnlockedKey> inner;
  int calls = 0;
};

// `msg` with every PKESK made anonymous (RFC 9580 §5.1: no recipient, or the wildcard key ID).
Octets anonymous(const Octets& msg) {
  Octets out;
  // Iterates over copies, because the recipient is changed in place.
  for (packet::Packet pk : packets_of(msg)) {
    if (auto* e = pk.get_mut<packet::PKESK>()) {
      // Version 3 packets have a key ID field that must be filled, so they get the wildcard; later
      // ones can leave the recipient out. The encrypted session key is not touched, so the message
      // still opens for its recipients.
      e->recipient = e->version == 3 ? std::optional<packet::KeyHandle>(types::KeyID::wildcard()) : std::nullopt;
    }
    EXPECT_TRUE(serialize::serialize(pk, out));
  }
  return out;
}

TEST(StandardHelper, PasswordsFirstThenEachPacketWithTheKeysItNames) {
  auto& p = parties();
  // To the stranger and v6 (both X25519) and a password.
  const Octets msg = must_make({.recipients = {p.stranger.recipient(), p.v6.recipient()}, .passwords = {"pass"}}, kText);
  const Octets anon = anonymous(msg);
  struct Case {
    const char* name;
    // Refers to `msg` or `anon` above, both of which outlive the table.
    const Octets& message;
    std::vector<std::string> passwords;
    const Party& key;
    // For the anonymous message it is 2: the stranger's packet comes first and could be for any
    // X25519 key, so v6's key is tried on it in vain before its own packet. With named recipients
    // that attempt is spared.
    int calls;                  // session keys asked of the key
    std::string error;          // MissingSessionKey with this text, or opened
  };
  const std::vector<Case> cases = {
      {"the password opens it before any key is asked", msg, {"wrong", "pass"}, p.v6, 0, ""},
      {"a wrong password, then the key for its own packet only", msg, {"wrong"}, p.v6, 1, ""},
      {"anonymous packets, each with the key", anon, {}, p.v6, 2, ""},
      {"no packet names the key, no password", msg, {}, p.v4, 0, "No key to decrypt message"},
      {"no packet names the key, a wrong password", msg, {"wrong"}, p.v4, 0, "No session key decrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter for each case, wrapped around the party's shared key.
    auto key = std::make_shared<CountingKey>(c.key.decryptor);
    StandardHelper::Config config;
    for (const auto& pw : c.passwords) {
      config.passwords.emplace_back(pt::text_bytes(pw));
    }
    config.keys = {{key, c.key.cert->fingerprint()}};
    StandardHelper h(std::move(config));
    const auto r = read_message(c.message, h, true);
    // Checked before the outcome, since the number of private-key operations matters whether or
    // not the message opens.
    EXPECT_EQ(key->calls, c.calls);
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << r.error->report();
      EXPECT_EQ(r.data, kText);
    } else {
      ASSERT_TRUE(r.error);
      // The two texts separate a message for which there was nothing to try from one where a
      // password was tried and failed.
      pt::expect_error(std::unexpected(*r.error), ErrorKind::MissingSessionKey, c.error);
      EXPECT_TRUE(r.data.empty());
    }
  }
}

TEST(StandardHelper, AcceptsTheUsualLayersWithAGoodSignatureAndReportsThem) {
  auto& p = parties();
  // Used twice: as the source of the signature wrapped around compressed data, and as the signed
  // message read without a store.
  const Octets signed_v6 = must_make({.signers = {p.v6.signer.get()}}, kText);
  struct Case {
    const char* name;
    Octets message;
    bool store;
    // Signatures follow the data in reverse order, so a message signed by v6 and then v4 lists v4
    // first.
    std::vector<const Party*> good;  // in the order they were checked
    std::optional<ErrorKind> error = std::nullopt;
    std::string text = "";
  };
  const std::vector<Case> cases = {
      {"signed by v6 and v4", must_make({.signers = {p.v6.signer.get(), p.v4.signer.get()}}, kText), true,
       {&p.v4, &p.v6}},
      {"encrypted, compressed, signed",
       must_make({.signers = {p.v6.signer.get()}, .recipients = {p.v6.recipient()}, .compress = true}, kText), true,
       {&p.v6}},
      {"a good and an unknown signer", must_make({.signers = {p.v6.signer.get(), p.stranger.signer.get()}}, kText),
       true, {&p.v6}},
      {"encrypted, unsigned", must_make({.recipients = {p.v6.recipient()}}, kText), true, {}, ErrorKind::BadSignature,
       "Signature verification failed: no valid signatures found."},
      {"signed by the stranger only", must_make({.signers = {p.stranger.signer.get()}}, kText), true, {},
       ErrorKind::BadSignature, "Signature verification failed: no valid signatures found."},
      {"a signature around compressed data",
       literal_in_compressed(signed_v6, packets_of(must_make({}, kText)), types::CompressionAlgorithm::Zip), true, {},
       ErrorKind::MalformedMessage, "Unexpected message structure"},
      // Without certificates to look in, signatures are neither required nor reported.
      {"no store: encrypted, unsigned", must_make({.recipients = {p.v6.recipient()}}, kText), false, {}},
      {"no store: signed", signed_v6, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardHelper::Config config;
    // Leaving the callback unset is what "no store" means to the helper; a store that is present
    // but lacks the signer's certificate still demands a good signature.
    if (c.store) {
      config.certificates = [&p](const std::vector<packet::KeyHandle>&) -> Result<std::vector<CertRef>> {
        return std::vector<CertRef>{p.v4.cert, p.v6.cert};
      };
    }
    // One key for all cases. Messages that are not encrypted go through decryption mode too and do
    // not need it.
    config.keys = {{p.v6.decryptor, p.v6.cert->fingerprint()}};
    StandardHelper h(std::move(config));
    const auto r = read_message(c.message, h, true);
    if (c.error) {
      ASSERT_TRUE(r.error);
      pt::expect_error(std::unexpected(*r.error), *c.error, c.text);
      EXPECT_EQ(r.error->display(), c.text);
      EXPECT_TRUE(r.data.empty());
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->report();
    EXPECT_EQ(r.data, kText);
    std::vector<std::pair<types::Fingerprint, types::Fingerprint>> expected;
    for (const Party* party : c.good) {
      // A good signature is reported as a pair: the certificate's fingerprint and that of the
      // signing subkey, not of the primary key.
      expected.emplace_back(party->cert->fingerprint(), *packet::key_fingerprint(party->signer->public_key()));
    }
    std::vector<std::pair<types::Fingerprint, types::Fingerprint>> got;
    // Asked after the read has ended without an error, when the check has run. Without a store the
    // list stays empty even for a signed message.
    for (const GoodSignature& g : h.good_signatures()) {
      got.emplace_back(g.cert, g.key);
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace pypelvane::stream
