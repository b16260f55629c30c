// The encrypting stage: the format chosen from the recipients' features, the order and versions
// of the session key packets, output decrypted by our parser for every recipient algorithm and
// for passwords, large messages framed in bounded pieces, encrypt+sign, the armor checksum by
// format, the v1 prefix and MDC, and the build errors.
#include <gtest/gtest.h>

#include "keys/keys_test_util.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/keys/generate.h"
#include "openpgp/keys/session.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/decrypt.h"
#include "openpgp/parse/parser.h"
#include "openpgp/stream/encryptor.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"
#include "sig/sig_test_util.h"
#include "stream/stream_test_util.h"

namespace pypelvane::stream {
namespace {

using Octets = std::vector<std::uint8_t>;
using testing::expect_error;
using testing::verify_over;
using testing::status_of;

// Backdates the creation time by 1000 seconds, so that signatures made during the test are dated
// after the key that makes them.
packet::Key make_key(const keys::KeyParams& params, std::uint8_t version) {
  auto key = keys::generate_key(params, version, types::Timestamp(types::Timestamp::now().secs() - 1000));
  EXPECT_TRUE(key) << key.error().report();
  return std::move(*key);
}

// The default role fits the decryption keys. The signing tests pass Primary, because their Ed25519
// and EdDSA keys act as primary keys.
keys::UnlockedKey unlock(const packet::Key& key, keys::KeyRole role = keys::KeyRole::Subkey) {
  auto pair = keys::into_unlocked(key, role);
  EXPECT_TRUE(pair) << pair.error().report();
  return std::move(*pair);
}

// Builds a one-octet features value. Bit 0x01 announces SEIPD v1 and bit 0x08 announces SEIPD v2,
// so 0x09 announces both and 0x08 only the newer one.
types::Features features(std::uint8_t octet) { return types::Features(std::span<const std::uint8_t>(&octet, 1)); }

// Generated once: key generation dominates the running time.
struct Keys {
  packet::Key v4_cv25519 = make_key(keys::KeyParams::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::Cv25519)), 4);
  packet::Key v6_x25519 = make_key(keys::KeyParams::of(types::PublicKeyAlgorithm::X25519), 6);
  packet::Key v6_mlkem1024 = make_key(keys::KeyParams::of(types::PublicKeyAlgorithm::MLKEM1024_X448), 6);
  packet::Key v4_ed25519 = make_key(keys::KeyParams::ecc(types::PublicKeyAlgorithm::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4);
  packet::Key v6_ed25519 = make_key(keys::KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6);
};

// The function-local static is built on the first call, so whichever test runs first pays for all
// five keys and later tests share them. Tests should treat them as read-only.
Keys& keys_once() {
  static Keys k;
  return k;
}

// Describes one message to build. The setters return a reference to the same object, so a chain
// started from a temporary has to be used or copied within the same full expression, as the test
// tables do. An unset optional leaves the builder at its default.
struct EncryptJob {
  std::vector<MessageRecipient> recipients;
  std::vector<std::string> passwords;
  bool armor = false;
  std::optional<types::SymmetricAlgorithm> sym;
  std::optional<types::AEADAlgorithm> aead;
  std::optional<Octets> session_key;
  // Not owned: the signers must outlive the call to encrypt().
  std::vector<sig::KeySigner*> signers;
  // Handed to write_split as the size of the writes into the top stage. It changes how the data
  // arrives, not what the message contains.
  std::size_t piece = 4096;

  static EncryptJob to(std::vector<MessageRecipient> r) {
    EncryptJob j;
    j.recipients = std::move(r);
    return j;
  }
  EncryptJob& with_passwords(std::vector<std::string> p) { passwords = std::move(p); return *this; }
  EncryptJob& armored() { armor = true; return *this; }
  EncryptJob& cipher(types::SymmetricAlgorithm a) { sym = a; return *this; }
  EncryptJob& mode(types::AEADAlgorithm a) { aead = a; return *this; }
  EncryptJob& key(Octets k) { session_key = std::move(k); return *this; }
  EncryptJob& signed_by(std::vector<sig::KeySigner*> s) { signers = std::move(s); return *this; }
  EncryptJob& pieces(std::size_t n) { piece = n; return *this; }
};

// The cookie is kept next to the octets because it can't be recovered from the finished message.
struct Encrypted {
  Octets message;
  Cookie top_cookie;  // of the stage the builder returned
};

// The stack of the message operations: [Armorer] → Encryptor → [Signer] → LiteralWriter.
Result<Encrypted> encrypt(const EncryptJob& job, std::span<const std::uint8_t> data) {
  types::VecSink out;
  Message m = Message::create(out);
  if (job.armor) {
    m = Armorer::build(std::move(m), armor::Kind::Message);
  }
  // The builder takes over the stack made so far, so the armorer, when wanted, has to be in place
  // already: it must wrap the session key packets as well as the container.
  Encryptor::Builder b(std::move(m), job.recipients);
  for (const auto& p : job.passwords) {
    b.add_password(testing::text_bytes(p));
  }
  if (job.sym) {
    b.symmetric_algo(*job.sym);
  }
  if (job.aead) {
    b.aead_algo(*job.aead);
  }
  if (job.session_key) {
    b.session_key(types::SecretBytes(std::span(*job.session_key)));
  }
  // A build error returns from here, which is how the tests on refused keys and algorithms receive
  // it.
  PV_TRY_ASSIGN(Message top, std::move(b).build());
  Encrypted e;
  // Read now, because signing and literal stages are about to be stacked on top and `top` will
  // then stand for another stage.
  e.top_cookie = top.top().cookie();
  if (!job.signers.empty()) {
    // The signer goes above the encryptor, so one-pass signatures and signatures end up inside the
    // encrypted container. Its builder takes the first signer in the constructor, which is why the
    // loop below starts at 1.
    Signer::Builder s(std::move(top), *job.signers[0]);
    for (std::size_t i = 1; i < job.signers.size(); ++i) {
      s.add_signer(*job.signers[i]);
    }
    PV_TRY_ASSIGN(top, std::move(s).build());
  }
  PV_TRY_ASSIGN(top, LiteralWriter::build(std::move(top)));
  PV_TRY(testing::write_split(top, data, {job.piece}));
  // Finalizing must come before taking the buffer: signatures and the MDC depend on all the data
  // and can only be written once it has ended.
  PV_TRY(std::move(top).finalize());
  e.message = out.take();
  return e;
}

// What a reader sees of our output.
struct Opened {
  std::vector<packet::PKESK> pkesks;
  std::vector<packet::SKESK> skesks;
  std::vector<types::Tag> outer;  // the top-level packets
  std::optional<packet::SEIP> seip;  // its header fields (body not kept)
  std::vector<types::Tag> inner;  // the packets inside the container
  Octets literal;
  std::vector<packet::Signature> sigs;
  // Stays empty when no MDC packet was met, so comparing it with true demands both that the packet
  // exists and that its digest matches.
  std::optional<bool> mdc_ok;
};

using Unlock = std::function<Result<keys::SessionKeyFound>(const Opened&)>;

// Walks the message packet by packet and records what it meets. `unlock` is called on reaching the
// SEIP packet, with the session key packets gathered up to then; this works because they precede
// the container. Any parse or decryption error ends the walk and is returned.
Result<Opened> open(std::span<const std::uint8_t> message, const Unlock& unlock) {
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_bytes(message));
  Opened o;
  while (!pp.at_eof()) {
    const packet::Packet& p = pp.packet();
    // A path of length one is a top-level packet; anything deeper lies inside the container.
    const bool top = pp.path().size() == 1;
    (top ? o.outer : o.inner).push_back(p.tag());
    if (const auto* k = p.get<packet::PKESK>()) {
      o.pkesks.push_back(*k);
    } else if (const auto* s = p.get<packet::SKESK>()) {
      o.skesks.push_back(*s);
    } else if (const auto* e = p.get<packet::SEIP>()) {
      // Stored before `unlock` runs, since with_password looks at the container version to judge
      // the session key it found.
      o.seip = *e;
      o.seip->body = {};
      PV_TRY_ASSIGN(const auto sk, unlock(o));
      // Has to happen before recurse() below, which can then step into the decrypted packets
      // instead of passing over the container.
      PV_TRY(pp.decrypt_body(sk.algo, sk.key.span()));
    } else if (p.get<packet::Literal>() != nullptr) {
      PV_TRY_ASSIGN(const auto all, pp.reader().data_all());
      // Copies the content out before it is consumed from the reader.
      o.literal.assign(all.begin(), all.end());
      pp.reader().consume(all.size());
      pp.mark_content_read();
    } else if (const auto* sig = p.get<packet::Signature>()) {
      o.sigs.push_back(*sig);
    } else if (const auto* m = p.get<packet::MDC>()) {
      // Only records the result. A bad digest doesn't fail the walk here, so a test that cares has
      // to look at mdc_ok.
      o.mdc_ok = parse::check_mdc(*m).has_value();
    }
    PV_TRY(pp.recurse());
  }
  // The verdict is asked for at the end of the input, when the whole packet sequence has been
  // seen. Packets that parse one by one but don't form an OpenPGP message are rejected here.
  if (!pp.message_verdict().is_message()) {
    return std::unexpected(Error::malformed_message("not a message"));
  }
  return o;
}

// Tries the PKESKs in order and returns the first session key that decrypts. For a message to two
// recipients, the second one's key fails on the first packet and succeeds on the next. The key is
// captured by reference and must outlive the returned function.
Unlock with_key(keys::UnlockedKey& k) {
  return [&k](const Opened& o) -> Result<keys::SessionKeyFound> {
    std::optional<Error> last;
    for (const auto& p : o.pkesks) {
      auto r = keys::decrypt_session_key(p, k);
      if (r) {
        return r;
      }
      last = r.error();
    }
    // Reports the last failure, or a missing session key if the message had no PKESK to try.
    return std::unexpected(last.value_or(Error::missing_session_key("no PKESK")));
  };
}

// Uses just the SKESK at `index` rather than trying them all, so a test can tie each password to
// its own packet.
Unlock with_password(std::string password, std::size_t index = 0) {
  return [password, index](const Opened& o) -> Result<keys::SessionKeyFound> {
    if (o.skesks.size() <= index) {
      return std::unexpected(Error::missing_session_key("no SKESK"));
    }
    auto r = keys::decrypt_with_password(o.skesks[index], testing::text_bytes(password));
    // A v6 SKESK names no cipher for the data, which is fine for SEIPD v2 because that container
    // names its own. SEIPD v1 doesn't, so without an algorithm from the SKESK there would be
    // nothing to decrypt the body with.
    if (r && !r->algo && o.seip && o.seip->version == 1) {
      return std::unexpected(Error::invalid_operation("SKESK v6 before SEIPD v1"));
    }
    return r;
  };
}

// Ignores the packets found and supplies both key and cipher, for messages that carry no session
// key packet.
Unlock with_session_key(const Octets& key, types::SymmetricAlgorithm algo) {
  return [key, algo](const Opened&) -> Result<keys::SessionKeyFound> {
    return keys::SessionKeyFound{algo, types::SecretBytes(std::span(key))};
  };
}

// Short enough to fit in a single 4096-octet AEAD chunk; multi-chunk data is left to the larger
// tests. It also serves as the wrong data when signatures are checked.
const Octets kText = testing::bytes_of("Encrypted through the writer stack.\n");

// Recipients and the SEIPD version they make the encryptor choose.
struct FormatCase {
  const char* name;
  // Empty for messages encrypted to passwords only.
  std::vector<MessageRecipient> recipients;
  std::uint8_t seipd;
};

// SEIPD v2 is chosen only if every recipient can read it. Features given explicitly decide, even
// when empty; without them the key version does, v6 meaning v2 and v4 meaning v1. So a v6 key
// gives v2 with no features stated but v1 with an empty set.
TEST(StreamEncryptor, FormatFollowsEveryRecipientsFeatures) {
  Keys& k = keys_once();
  const FormatCase cases[] = {
      {"v6 key without features", {MessageRecipient(k.v6_x25519)}, 2},
      {"v6 key announcing v1 and v2", {MessageRecipient(k.v6_x25519, features(0x09))}, 2},
      // RFC 9580 §5.2.3.32: nothing beyond v1 is implied for a v4 key without features.
      {"v4 key without features", {MessageRecipient(k.v4_cv25519)}, 1},
      {"v4 key announcing v2", {MessageRecipient(k.v4_cv25519, features(0x09))}, 2},
      {"v4 key announcing v1", {MessageRecipient(k.v4_cv25519, features(0x01))}, 1},
      {"empty features", {MessageRecipient(k.v6_x25519, types::Features())}, 1},
      {"one of two without v2",
       {MessageRecipient(k.v6_x25519, features(0x09)), MessageRecipient(k.v4_cv25519, features(0x01))},
       1},
      {"two with v2", {MessageRecipient(k.v4_cv25519, features(0x08)), MessageRecipient(k.v6_x25519)}, 2},
  };
  keys::UnlockedKey v4 = unlock(k.v4_cv25519);
  keys::UnlockedKey v6 = unlock(k.v6_x25519);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encrypt(EncryptJob::to(c.recipients), kText);
    ASSERT_TRUE(e) << e.error().report();
    EXPECT_EQ(e->top_cookie, (Cookie{2, Cookie::Encryptor{c.seipd == 2 ? types::Profile::RFC9580 : types::Profile::RFC4880}}));
    for (const MessageRecipient& r : c.recipients) {
      // Picks the secret key that belongs to this recipient, so a message to two recipients is
      // opened once by each of them.
      keys::UnlockedKey& pair = *packet::key_fingerprint(r.key()) == *packet::key_fingerprint(k.v6_x25519) ? v6 : v4;
      auto o = open(e->message, with_key(pair));
      ASSERT_TRUE(o) << o.error().report();
      EXPECT_EQ(o->literal, kText);
      ASSERT_EQ(o->pkesks.size(), c.recipients.size());
      for (std::size_t i = 0; i < o->pkesks.size(); ++i) {
        const packet::PKESK& p = o->pkesks[i];
        const types::Fingerprint fp = *c.recipients[i].fingerprint();
        EXPECT_EQ(p.version, c.seipd == 2 ? 6 : 3);
        // A version 6 PKESK names its recipient by full fingerprint, a version 3 one only by the
        // key ID derived from it. The comparison by index also fixes that packets come out in the
        // order the recipients were given.
        EXPECT_EQ(p.recipient, c.seipd == 2 ? packet::KeyHandle(fp) : packet::KeyHandle(types::KeyID::from_fingerprint(fp)));
      }
      ASSERT_TRUE(o->seip);
      EXPECT_EQ(o->seip->version, c.seipd);
      if (c.seipd == 2) {
        EXPECT_EQ(o->seip->sym_algo, types::SymmetricAlgorithm::AES256);
        EXPECT_EQ(o->seip->aead_algo, types::AEADAlgorithm::OCB);
        // The octet encodes a chunk size of 2^(octet + 6), so 6 stands for 2^12 = 4096 octets of
        // plaintext per chunk.
        EXPECT_EQ(o->seip->chunk_size_octet, 6);
        // SEIPD v2 has no MDC packet, because its AEAD tags authenticate the data.
        EXPECT_EQ(o->inner, std::vector<types::Tag>{types::Tag::Literal});
      } else {
        EXPECT_EQ(o->mdc_ok, true);
        EXPECT_EQ(o->inner, (std::vector<types::Tag>{types::Tag::Literal, types::Tag::MDC}));
      }
    }
  }
}

TEST(StreamEncryptor, PasswordsFollowTheRecipientsFormat) {
  Keys& k = keys_once();
  const FormatCase cases[] = {
      // Passwords alone never choose v2.
      {"two passwords", {}, 1},
      {"v2 recipient and two passwords", {MessageRecipient(k.v6_x25519)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encrypt(EncryptJob::to(c.recipients).with_passwords({"first", "second"}), kText);
    ASSERT_TRUE(e) << e.error().report();
    // Password i is tried on SKESK i alone, which shows that the packets follow the order in which
    // the passwords were added.
    for (std::size_t i = 0; i < 2; ++i) {
      auto o = open(e->message, with_password(i == 0 ? "first" : "second", i));
      ASSERT_TRUE(o) << o.error().report();
      EXPECT_EQ(o->literal, kText);
      // Public key packets come first, then one SKESK per password, then the container. With one
      // recipient that is PKESK, SKESK, SKESK, SEIP.
      std::vector<types::Tag> expected(c.recipients.size(), types::Tag::PKESK);
      expected.insert(expected.end(), {types::Tag::SKESK, types::Tag::SKESK, types::Tag::SEIP});
      EXPECT_EQ(o->outer, expected);
      EXPECT_EQ(o->seip->version, c.seipd);
      for (const packet::SKESK& s : o->skesks) {
        // The SKESK version has to match the container: version 6 goes with SEIPD v2, version 4
        // with SEIPD v1.
        EXPECT_EQ(s.version, c.seipd == 2 ? 6 : 4);
        EXPECT_EQ(s.sym_algo, types::SymmetricAlgorithm::AES256);
        if (c.seipd == 2) {
          EXPECT_EQ(s.aead_algo, types::AEADAlgorithm::OCB);
        }
        // Type 3, SHA256 (octet 8), count octet 0xFF.
        EXPECT_EQ(s.s2k.kind(), packet::S2K::Kind::Iterated);
        EXPECT_EQ(s.s2k.hash(), types::HashAlgorithm::SHA256);
        // Octet 0xFF is the largest count that can be encoded: (16 + 15) << (15 + 6) = 65011712
        // octets hashed.
        EXPECT_EQ(packet::S2K::encode_count(s.s2k.hash_bytes()).value_or(0), 0xFF);
      }
      // Each SKESK needs a salt of its own, otherwise equal passwords would derive equal keys.
      EXPECT_NE(o->skesks[0].s2k.salt(), o->skesks[1].s2k.salt());
    }
    // Which step fails is left open. A v4 SKESK has no authentication tag, so a wrong password may
    // only show up as an unusable algorithm or unreadable data, whereas a v6 SKESK rejects it by
    // itself.
    auto wrong = open(e->message, with_password("third"));
    EXPECT_FALSE(wrong);
  }
}

// Every algorithm we encrypt to, with both formats where the key allows it.
TEST(StreamEncryptor, EveryRecipientAlgorithmDecryptsInBothFormats) {
  using KP = keys::KeyParams;
  const struct {
    KP params;
    std::uint8_t version;
  } cases[] = {
      {KP::rsa(2048), 4},
      {KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP256)), 4},
      {KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP384)), 6},
      {KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP521)), 4},
      {KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::Cv25519)), 4},
      {KP::of(types::PublicKeyAlgorithm::X25519), 6},
      {KP::of(types::PublicKeyAlgorithm::X448), 6},
      {KP::of(types::PublicKeyAlgorithm::MLKEM768_X25519), 6},
      {KP::of(types::PublicKeyAlgorithm::MLKEM1024_X448), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.algo.display() + " v" + std::to_string(c.version));
    // Generated for each row rather than kept in Keys, since no other test needs most of these
    // algorithms.
    const packet::Key key = make_key(c.params, c.version);
    keys::UnlockedKey pair = unlock(key);
    // The same key is used twice and only the announced features change: 0x01 gives SEIPD v1 with
    // a v3 PKESK, 0x09 gives SEIPD v2 with a v6 PKESK.
    for (const std::uint8_t f : {std::uint8_t{0x01}, std::uint8_t{0x09}}) {
      SCOPED_TRACE(f);
      auto e = encrypt(EncryptJob::to({MessageRecipient(key, features(f))}), kText);
      if (f == 0x01 && c.params.algo == types::PublicKeyAlgorithm::MLKEM1024_X448) {
        // There is no version 3 PKESK for ML-KEM-1024+X448.
        expect_error(status_of(e), ErrorKind::UnsupportedPublicKeyAlgorithm);
        // Skips only the v1 round; the round with 0x09 still has to encrypt and decrypt with this
        // key.
        continue;
      }
      ASSERT_TRUE(e) << e.error().report();
      auto o = open(e->message, with_key(pair));
      ASSERT_TRUE(o) << o.error().report();
      EXPECT_EQ(o->literal, kText);
      EXPECT_EQ(o->seip->version, f == 0x09 ? 2 : 1);
    }
  }
}

TEST(StreamEncryptor, ChosenCipherModeAndSessionKey) {
  Keys& k = keys_once();
  keys::UnlockedKey v4 = unlock(k.v4_cv25519);
  // Sixteen octets, the key size of AES-128, so the rows that use it must choose that cipher as
  // well.
  const Octets key16(16, 0x42);
  const struct {
    const char* name;
    EncryptJob job;
    std::uint8_t seipd;
    types::SymmetricAlgorithm sym;
    // Compared only for SEIPD v2. In the v1 rows it is a filler, as that container has no AEAD
    // mode.
    types::AEADAlgorithm aead;
  } cases[] = {
      // An AEAD choice means v2 whatever the recipient announces.
      {"EAX to a v1 recipient",
       EncryptJob::to({MessageRecipient(k.v4_cv25519)}).mode(types::AEADAlgorithm::EAX),
       2, types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::EAX},
      {"GCM with AES-128",
       EncryptJob::to({MessageRecipient(k.v4_cv25519)}).cipher(types::SymmetricAlgorithm::AES128).mode(types::AEADAlgorithm::GCM),
       2, types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::GCM},
      {"OCB with Camellia-256",
       EncryptJob::to({MessageRecipient(k.v4_cv25519)}).cipher(types::SymmetricAlgorithm::Camellia256).mode(types::AEADAlgorithm::OCB),
       2, types::SymmetricAlgorithm::Camellia256, types::AEADAlgorithm::OCB},
      {"CAST5 (64-bit blocks)",
       EncryptJob::to({MessageRecipient(k.v4_cv25519)}).cipher(types::SymmetricAlgorithm::CAST5),
       1, types::SymmetricAlgorithm::CAST5, types::AEADAlgorithm::OCB},
      {"Twofish", EncryptJob::to({MessageRecipient(k.v4_cv25519)}).cipher(types::SymmetricAlgorithm::Twofish),
       1, types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::OCB},
      {"the caller's session key",
       EncryptJob::to({MessageRecipient(k.v4_cv25519)}).cipher(types::SymmetricAlgorithm::AES128).key(key16),
       1, types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encrypt(c.job, kText);
    ASSERT_TRUE(e) << e.error().report();
    auto o = open(e->message, with_key(v4));
    ASSERT_TRUE(o) << o.error().report();
    EXPECT_EQ(o->literal, kText);
    EXPECT_EQ(o->seip->version, c.seipd);
    if (c.seipd == 2) {
      EXPECT_EQ(o->seip->sym_algo, c.sym);
      EXPECT_EQ(o->seip->aead_algo, c.aead);
    }
    // Decrypts the PKESK once more to look at the session key itself. Its length must suit the
    // chosen cipher, for instance 16 octets for AES-128 and 32 for AES-256. This check also covers
    // SEIPD v1, whose header doesn't show the cipher.
    auto sk = keys::decrypt_session_key(o->pkesks.at(0), v4);
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->key.size(), *crypto::key_size(c.sym));
    if (c.job.session_key) {
      // A key supplied by the caller must reach the recipient unchanged instead of being replaced
      // by a random one.
      EXPECT_EQ(Octets(sk->key.span().begin(), sk->key.span().end()), *c.job.session_key);
    }
  }
  // A session key and nothing else: only the encrypted data, readable with that key.
  auto e = encrypt(EncryptJob().cipher(types::SymmetricAlgorithm::AES128).key(key16), kText);
  ASSERT_TRUE(e) << e.error().report();
  // The cipher has to be passed along with the key, because neither a session key packet nor the
  // SEIPD v1 header states it.
  auto o = open(e->message, with_session_key(key16, types::SymmetricAlgorithm::AES128));
  ASSERT_TRUE(o) << o.error().report();
  EXPECT_EQ(o->outer, std::vector<types::Tag>{types::Tag::SEIP});
  EXPECT_EQ(o->literal, kText);
}

// Each bad combination must be refused by build() itself, before a single octet goes to the sink.
// In the short key row, 16 octets meet the default AES-256, which needs 32.
TEST(StreamEncryptor, BuildErrorsWriteNothing) {
  Keys& k = keys_once();
  const MessageRecipient r(k.v4_cv25519);
  const struct {
    const char* name;
    EncryptJob job;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"nothing to encrypt to", EncryptJob(), ErrorKind::InvalidOperation, "Neither recipients, passwords, nor session key given"},
      {"no key size", EncryptJob::to({r}).cipher(types::SymmetricAlgorithm::Unencrypted),
       ErrorKind::UnsupportedSymmetricAlgorithm, ""},
      {"unknown cipher", EncryptJob::to({r}).cipher(types::SymmetricAlgorithm::from_octet(99)),
       ErrorKind::UnsupportedSymmetricAlgorithm, ""},
      {"short session key", EncryptJob::to({r}).key(Octets(16)), ErrorKind::InvalidOperation,
       types::SymmetricAlgorithm::AES256.display() + " requires a 256 bit key, but session key has 16"},
      {"GCM with Twofish", EncryptJob::to({r}).cipher(types::SymmetricAlgorithm::Twofish).mode(types::AEADAlgorithm::GCM),
       ErrorKind::UnsupportedSymmetricAlgorithm, ""},
      {"unknown AEAD mode", EncryptJob::to({r}).mode(types::AEADAlgorithm::from_octet(42)),
       ErrorKind::UnsupportedAEADAlgorithm, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder is driven directly, not through encrypt(), because the sink must still be at
    // hand after the failure to show that it stayed empty.
    types::VecSink out;
    Encryptor::Builder b(Message::create(out), c.job.recipients);
    if (c.job.sym) {
      b.symmetric_algo(*c.job.sym);
    }
    if (c.job.aead) {
      b.aead_algo(*c.job.aead);
    }
    if (c.job.session_key) {
      b.session_key(types::SecretBytes(std::span(*c.job.session_key)));
    }
    expect_error(status_of(std::move(b).build()), c.kind, c.text);
    EXPECT_TRUE(out.buffer().empty());
  }
  // A signing key is refused by the session key encryption.
  for (const packet::Key* key : {&k.v4_ed25519, &k.v6_ed25519}) {
    // Both key versions are tried with no features given, so the v4 key takes the v1 path and the
    // v6 key the v2 path, and each must give the same kind of error.
    auto e = encrypt(EncryptJob::to({MessageRecipient(*key)}), kText);
    expect_error(status_of(e), ErrorKind::InvalidOperation, key->pk_algo.display() + " is not an encryption algorithm");
  }
}

// The SEIP packet's partial-body lengths: the first octets of each chunk header after the CTB.
std::vector<std::uint64_t> seip_chunks(const Octets& message) {
  // Walks the raw octets of a binary message, reading a CTB and then its lengths for as long as
  // they are partial. It expects new-format packets only and doesn't check for truncated input, so
  // it suits nothing but our own output.
  std::vector<std::uint64_t> chunks;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::uint8_t ctb = message[pos++];
    bool partial = true;
    while (partial) {
      // The first length octet tells how many octets the length takes. A partial length takes one:
      // 0xF6 is 0xE0 + 22 and announces 2^22 octets, with another length to follow.
      const std::size_t size = packet::new_length_size(message[pos]);
      const packet::BodyLength len = packet::decode_new_length(std::span(message).subspan(pos, size));
      partial = len.is_partial();
      pos += size;
      // 0xD2 is the new-format CTB of tag 18, the SEIP packet (0xC0 | 18). Other packets are
      // stepped over without being recorded.
      if (ctb == 0xD2) {
        chunks.push_back(len.value());
      }
      // Lands on the next length header if the chunk was partial, otherwise on the next packet's
      // CTB.
      pos += len.value();
    }
  }
  return chunks;
}

TEST(StreamEncryptor, LargeMessagesAreFramedInBoundedPieces) {
  Keys& k = keys_once();
  keys::UnlockedKey v4 = unlock(k.v4_cv25519);
  Octets data(9 * (std::size_t{1} << 20));
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The product alone repeats every 256 octets. Adding i >> 12 makes neighbouring 4096-octet
    // blocks differ, so swapping two of them would not go unnoticed.
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  }
  for (const std::uint8_t f : {std::uint8_t{0x01}, std::uint8_t{0x09}}) {
    // One write of all 9 MiB and many of 1000 octets must lead to the same framing.
    for (const std::size_t piece : {data.size(), std::size_t{1000}}) {
      SCOPED_TRACE(std::to_string(f) + " in pieces of " + std::to_string(piece));
      auto e = encrypt(EncryptJob::to({MessageRecipient(k.v4_cv25519, features(f))}).pieces(piece), data);
      ASSERT_TRUE(e) << e.error().report();
      // The encrypting stage passes its ciphertext on in slices, so however large the write the
      // framing below emits 4 MiB chunks (a single 9 MiB write would otherwise go out as 8 MiB).
      const auto chunks = seip_chunks(e->message);
      // 9 MiB split as 4 + 4 + 1: two partial chunks and a final one with the remainder. The size
      // of the last isn't checked, since it also holds overhead that differs between the formats.
      ASSERT_EQ(chunks.size(), 3u);
      EXPECT_EQ(chunks[0], std::uint64_t{1} << 22);
      EXPECT_EQ(chunks[1], std::uint64_t{1} << 22);
      auto o = open(e->message, with_key(v4));
      ASSERT_TRUE(o) << o.error().report();
      EXPECT_TRUE(o->literal == data);
      EXPECT_EQ(o->seip->version, f == 0x09 ? 2 : 1);
    }
  }
}


// Reads the decrypted packets back in order and checks each signature against the data, for one
// and two signers.
TEST(StreamEncryptor, EncryptAndSignVerifies) {
  Keys& k = keys_once();
  keys::UnlockedKey v4_signer = unlock(k.v4_ed25519, keys::KeyRole::Primary);
  keys::UnlockedKey v6_signer = unlock(k.v6_ed25519, keys::KeyRole::Primary);
  keys::UnlockedKey v4 = unlock(k.v4_cv25519);
  keys::UnlockedKey v6 = unlock(k.v6_x25519);
  const Octets data(70000, 0x5A);  // more than one slice and many v2 chunks
  const struct {
    const char* name;
    MessageRecipient to;
    // The secret key matching `to`; it has to be changed together with the recipient.
    keys::UnlockedKey* decryptor;
    std::vector<sig::KeySigner*> signers;
    std::uint8_t seipd;
  } cases[] = {
      {"v4 signer, SEIPD v1", MessageRecipient(k.v4_cv25519), &v4, {&v4_signer}, 1},
      {"v6 signer, SEIPD v2", MessageRecipient(k.v6_x25519), &v6, {&v6_signer}, 2},
      {"both signers, SEIPD v2", MessageRecipient(k.v6_x25519), &v6, {&v4_signer, &v6_signer}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encrypt(EncryptJob::to({c.to}).signed_by(c.signers).pieces(3000), data);
    ASSERT_TRUE(e) << e.error().report();
    auto o = open(e->message, with_key(*c.decryptor));
    ASSERT_TRUE(o) << o.error().report();
    EXPECT_EQ(o->seip->version, c.seipd);
    EXPECT_TRUE(o->literal == data);
    // One-pass signatures and signatures bracket the literal packet. Two signers give OnePassSig,
    // OnePassSig, Literal, Signature, Signature.
    std::vector<types::Tag> inner(c.signers.size(), types::Tag::OnePassSig);
    inner.push_back(types::Tag::Literal);
    inner.insert(inner.end(), c.signers.size(), types::Tag::Signature);
    if (c.seipd == 1) {
      // The MDC comes from the encryptor below the signer, so it follows even the last signature.
      inner.push_back(types::Tag::MDC);
    }
    EXPECT_EQ(o->inner, inner);
    ASSERT_EQ(o->sigs.size(), c.signers.size());
    for (std::size_t i = 0; i < c.signers.size(); ++i) {
      // The signatures come out innermost first: the last signer's first.
      const packet::Key& signer = c.signers[c.signers.size() - 1 - i]->public_key();
      EXPECT_TRUE(verify_over(o->sigs[i], signer, data)) << i;
      // The same signature must fail over other data, which shows that verify_over really depends
      // on what was signed.
      EXPECT_FALSE(verify_over(o->sigs[i], signer, kText)) << i;
    }
  }
}

// The recipient key is the same in every row; its announced features and the signer decide about
// the checksum. The last row shows that a stage above the encryptor can switch it off even when
// the container is SEIPD v1.
TEST(StreamEncryptor, ArmorChecksumOnlyForV1) {
  Keys& k = keys_once();
  keys::UnlockedKey v6 = unlock(k.v6_x25519);
  keys::UnlockedKey v6_signer = unlock(k.v6_ed25519, keys::KeyRole::Primary);
  const struct {
    const char* name;
    std::uint8_t features;
    std::vector<sig::KeySigner*> signers;
    bool checksum;
  } cases[] = {
      {"SEIPD v2", 0x09, {}, false},
      {"SEIPD v1", 0x01, {}, true},
      // The signer asks for the RFC 9580 profile when every signing key is a v6 key.
      {"SEIPD v1 signed by a v6 key", 0x01, {&v6_signer}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = encrypt(EncryptJob::to({MessageRecipient(k.v6_x25519, features(c.features))}).armored().signed_by(c.signers),
                     kText);
    ASSERT_TRUE(e) << e.error().report();
    const std::string text(e->message.begin(), e->message.end());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("-----BEGIN PGP MESSAGE-----\n", 0), 0u);
    // A line starting with '=' is the CRC-24 checksum. Base64 padding isn't mistaken for it as
    // long as armor lines hold whole groups of four characters, because no group begins with '='.
    EXPECT_EQ(text.find("\n=") != std::string::npos, c.checksum) << text;
    auto o = open(e->message, with_key(v6));
    ASSERT_TRUE(o) << o.error().report();
    EXPECT_EQ(o->literal, kText);
  }
}

TEST(StreamEncryptor, V1BodyIsPrefixDataAndMdc) {
  // Decrypted by hand with the session key: 16 random octets, the 15th and 16th repeated, the
  // literal packet, and the MDC packet 0xD3 0x14 SHA-1(prefix ‖ data ‖ 0xD3 0x14).
  const Octets key(32, 0x17);
  // The password adds one SKESK before the container, hence the two children expected below. The
  // fixed session key lets the test decrypt the body without going through that packet.
  auto e = encrypt(EncryptJob().with_passwords({"pw"}).key(key), kText);
  ASSERT_TRUE(e) << e.error().report();
  auto pile = parse::PacketPile::from_bytes(e->message);
  ASSERT_TRUE(pile) << pile.error().report();
  ASSERT_EQ(pile->children().size(), 2u);
  const packet::SEIP* seip = pile->children()[1].get<packet::SEIP>();
  ASSERT_NE(seip, nullptr);
  EXPECT_EQ(seip->version, 1);
  Octets plain = seip->body.bytes();
  // 18 octets of prefix and 22 of MDC must leave room for the literal packet. This also guards the
  // fixed offsets used below.
  ASSERT_GT(plain.size(), 18u + 22u);
  auto cfb = crypto::Cfb::decryptor(types::SymmetricAlgorithm::AES256, key);
  ASSERT_TRUE(cfb);
  // Decrypts in place and in one continuous pass: SEIPD v1 doesn't resynchronise the CFB state
  // after the prefix.
  cfb->update(plain);
  EXPECT_EQ(plain[16], plain[14]);
  EXPECT_EQ(plain[17], plain[15]);
  EXPECT_EQ(plain[18], 0xCB);  // the literal packet
  // The MDC packet takes the last 22 octets: CTB, length octet 0x14 (20), and a 20-octet SHA-1
  // digest.
  const std::size_t mdc_at = plain.size() - 22;
  EXPECT_EQ(plain[mdc_at], 0xD3);
  EXPECT_EQ(plain[mdc_at + 1], 0x14);
  auto sha1 = crypto::hash::plain_sha1();
  // The digest covers everything up to and including the MDC's own two header octets, hence the +
  // 2, and starts with the random prefix.
  sha1.update(std::span(plain).first(mdc_at + 2));
  std::array<std::uint8_t, 20> digest{};
  ASSERT_TRUE(sha1.digest_into(digest));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), plain.begin() + static_cast<std::ptrdiff_t>(mdc_at + 2)));
}

}  // namespace
}  // namespace pypelvane::stream
