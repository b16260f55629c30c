// The streaming signer: inline, detached and cleartext output read back by our parser and checked
// by our verification, the layouts (one-pass signatures, empty literal, cleartext text), the armor
// checksum by key version, two signers, hash errors, and the cleartext line filters however the
// text is split.
#include <gtest/gtest.h>

#include "keys/keys_test_util.h"
#include "openpgp/keys/generate.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"
#include "sig/sig_test_util.h"
#include "stream/stream_test_util.h"

namespace pypelvane::stream {
namespace {

using Octets = std::vector<std::uint8_t>;
using Mode = Signer::Mode;
using testing::expect_error;
using testing::verify_over;
using testing::make_pair;
using testing::status_of;
using testing::text_bytes;

// Builds a signing stack in memory for each job, runs text through it, then takes the output apart
// and checks the signatures. sign() turns a SignJob into octets, parse() sorts the packets of
// those octets into a Parsed, and the tests compare its fields or pass a signature to verify_over.
// The keys behind v4(), v4_p256() and v6() are shared between tests. A failure while building,
// writing or finalising comes back as the Result of sign(), which the error tests inspect. The
// tests of the lent inner stage and of the line filters build their stacks by hand instead.
std::string text(const Octets& o) { return {o.begin(), o.end()}; }


struct Keys {
  keys::UnlockedKey v4 = make_pair(keys::KeyParams::ecc(types::PublicKeyAlgorithm::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4);
  keys::UnlockedKey v4_p256 = make_pair(keys::KeyParams::ecc(types::PublicKeyAlgorithm::ECDSA, types::Curve(types::Curve::Kind::NistP256)), 4);
  keys::UnlockedKey v6 = make_pair(keys::KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6);
};

// The function-local static generates all three keys on the first call and keeps them until the
// process ends, so the references and pointers handed out by the accessors below stay valid in
// each test.
Keys& keys_once() {
  static Keys k;
  return k;
}
sig::KeySigner& v4() { return keys_once().v4; }
sig::KeySigner& v4_p256() { return keys_once().v4_p256; }
sig::KeySigner& v6() { return keys_once().v6; }

// An aggregate that the tests fill by position, so reordering the fields changes what their braces
// mean. The signers are borrowed pointers that must outlive the call of sign(), and there must be
// at least one. With data to write, `piece` must be above zero, or write_split would loop on empty
// writes. An unset `hash` leaves the choice to the builder.
struct SignJob {
  Mode mode;
  bool armor;
  std::vector<sig::KeySigner*> signers;
  std::size_t piece = 4096;
  std::optional<types::HashAlgorithm> hash = std::nullopt;
};

// The stack of the message operations: [Armorer] → Signer → [LiteralWriter].
Result<Octets> sign(const SignJob& job, std::span<const std::uint8_t> data) {
  types::VecSink out;
  Message m = Message::create(out);
  // Cleartext ignores `armor`: the signer writes the text framework and the armored signature
  // block itself, and an Armorer below it would encode that readable text as well.
  if (job.armor && job.mode != Mode::Cleartext) {
    m = Armorer::build(std::move(m), job.mode == Mode::Detached ? armor::Kind::Signature : armor::Kind::Message);
  }
  // The order of the signers matters: the first one given here gets the outermost one-pass
  // signature and the last signature packet of an inline message.
  Signer::Builder b(std::move(m), *job.signers.at(0));
  for (std::size_t i = 1; i < job.signers.size(); ++i) {
    b.add_signer(*job.signers[i]);
  }
  // Inline needs no call, being what the builder does when neither detached() nor cleartext() is
  // asked for.
  if (job.mode == Mode::Detached) {
    b.detached();
  } else if (job.mode == Mode::Cleartext) {
    b.cleartext();
  }
  if (job.hash) {
    b.hash_algo(*job.hash);
  }
  // Refused hashes and creation times surface here, before any data is written, and return to the
  // caller as the error of sign().
  PV_TRY_ASSIGN(Message top, std::move(b).build());
  // Only an inline message carries its data in a literal packet. The signature still covers just
  // the content, not the packet's header, which is why the tests verify over the bare document.
  if (job.mode == Mode::Inline) {
    PV_TRY_ASSIGN(top, LiteralWriter::build(std::move(top)));
  }
  PV_TRY(testing::write_split(top, data, {job.piece}));
  // Finalising has to come before the buffer is taken: a signature depends on all the data, so it
  // can only be written once the data has ended.
  PV_TRY(std::move(top).finalize());
  return out.take();
}

// The vectors keep the order of the packets in the message, and `tags` also records packets of
// kinds that are not copied out. `literal` stays unset when there is no literal packet, which
// differs from one with an empty body.
struct Parsed {
  std::vector<packet::OnePassSig> ops;
  std::optional<Octets> literal;
  std::vector<packet::Signature> sigs;
  std::vector<types::Tag> tags;
};

// The packets of our output, as our parser reads them (armored or not, cleartext included).
Parsed parse(const Octets& message) {
  Parsed out;
  auto pile = parse::PacketPile::from_bytes(message);
  // EXPECT rather than ASSERT, because the fatal GoogleTest macros can only be used in functions
  // returning void. On failure the caller gets an empty Parsed.
  EXPECT_TRUE(pile) << pile.error().report();
  if (!pile) {
    return out;
  }
  for (const packet::Packet& p : pile->children()) {
    out.tags.push_back(p.tag());
    if (const auto* o = p.get<packet::OnePassSig>()) {
      out.ops.push_back(*o);
    } else if (const auto* l = p.get<packet::Literal>()) {
      out.literal = l->body.bytes();
    } else if (const auto* s = p.get<packet::Signature>()) {
      out.sigs.push_back(*s);
    }
  }
  return out;
}


types::Fingerprint fp_of(sig::KeySigner& s) { return *packet::key_fingerprint(s.public_key()); }

// Looks in the hashed area alone, where the signature itself protects the issuer. The pointer
// leads into `sig` and must not outlive it; it is null when the subpacket is absent.
const types::Fingerprint* issuer_fp(const packet::Signature& sig) {
  const auto* f = sig.hashed_area.get<packet::sp::IssuerFingerprint>();
  return f != nullptr ? &f->fp : nullptr;
}

TEST(StreamSigner, EveryModeVerifiesWithOurParser) {
  // Each line exercises a cleartext rule: trailing blanks and a tab, a line starting with "From ",
  // a line starting with a dash, and a last line without a line feed.
  const Octets doc = testing::bytes_of("Hello \t\nFrom the writer stack\n-- \nno final newline");
  // What a cleartext signature covers: trailing whitespace removed, line ends as CR LF.
  const Octets canonical = testing::bytes_of("Hello\r\nFrom the writer stack\r\n--\r\nno final newline");
  for (Mode mode : {Mode::Inline, Mode::Detached, Mode::Cleartext}) {
    for (bool armor : {false, true}) {
      for (sig::KeySigner* key : {&v4(), &v4_p256(), &v6()}) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " armor " << armor << " v"
                                          << int(key->public_key().version) << " " << key->public_key().pk_algo.display());
        const auto out = sign({mode, armor, {key}, 4096, std::nullopt}, doc);
        ASSERT_TRUE(out) << out.error().report();
        const Parsed p = parse(*out);
        ASSERT_EQ(p.sigs.size(), 1u);
        const packet::Signature& s = p.sigs[0];
        EXPECT_EQ(s.version, key->public_key().version);
        // No hash was requested, so this pins the builder's own choice for all three keys.
        EXPECT_EQ(s.hash_algo, types::HashAlgorithm::SHA512);
        ASSERT_NE(issuer_fp(s), nullptr);
        EXPECT_EQ(*issuer_fp(s), fp_of(*key));
        switch (mode) {
          case Mode::Inline:
            EXPECT_EQ(p.tags, (std::vector<types::Tag>{types::Tag::OnePassSig, types::Tag::Literal, types::Tag::Signature}));
            EXPECT_EQ(s.type, types::SignatureType::Binary);
            ASSERT_TRUE(p.literal);
            EXPECT_EQ(*p.literal, doc);
            EXPECT_TRUE(verify_over(s, key->public_key(), doc));
            break;
          case Mode::Detached:
            EXPECT_EQ(p.tags, (std::vector<types::Tag>{types::Tag::Signature}));
            EXPECT_EQ(s.type, types::SignatureType::Binary);
            EXPECT_TRUE(verify_over(s, key->public_key(), doc));
            break;
          case Mode::Cleartext:
            EXPECT_EQ(s.type, types::SignatureType::Text);
            ASSERT_TRUE(p.literal);  // the parser reads the framework as a text literal
            EXPECT_TRUE(verify_over(s, key->public_key(), *p.literal));
            // The canonical text is spelled out by hand, so an error that the signer and the
            // parser had in common would still show up here.
            EXPECT_TRUE(verify_over(s, key->public_key(), canonical));
            break;
        }
        // A signature over other data does not verify.
        Octets other = doc;
        // Flips the lowest bit of the first octet, turning "H" (0x48) into "I" (0x49), to show
        // that verify_over can also say no.
        other[0] ^= 1;
        EXPECT_FALSE(verify_over(s, key->public_key(), other));
      }
    }
  }
}

// Every signing algorithm we generate keys for, through the stack, checked by our verification
// (the peers of the Python tests do not read the post-quantum ones).
TEST(StreamSigner, EverySigningAlgorithm) {
  using A = types::PublicKeyAlgorithm;
  const std::pair<keys::KeyParams, std::uint8_t> cases[] = {
      {keys::KeyParams::rsa(2048), 4},
      {keys::KeyParams::ecc(A::ECDSA, types::Curve(types::Curve::Kind::NistP384)), 6},
      {keys::KeyParams::ecc(A::ECDSA, types::Curve(types::Curve::Kind::NistP521)), 4},
      {keys::KeyParams::of(A::Ed448), 6},
      {keys::KeyParams::of(A::Ed25519), 4},
      {keys::KeyParams::of(A::MLDSA65_Ed25519), 6},
      {keys::KeyParams::of(A::MLDSA87_Ed448), 6},
      {keys::KeyParams::of(A::SLHDSA128f), 6},
      {keys::KeyParams::of(A::SLHDSA128s), 6},
      {keys::KeyParams::of(A::SLHDSA256s), 6},
  };
  const Octets doc = testing::bytes_of("every algorithm\n");
  for (const auto& [params, version] : cases) {
    SCOPED_TRACE(params.algo.display() + " v" + std::to_string(version));
    // Generated once per algorithm, outside the mode loop, since some of these key types are slow
    // to make.
    keys::UnlockedKey pair = make_pair(params, version);
    for (Mode mode : {Mode::Inline, Mode::Detached}) {
      const auto out = sign({mode, true, {&pair}, 4096, std::nullopt}, doc);
      ASSERT_TRUE(out) << out.error().report();
      const Parsed p = parse(*out);
      ASSERT_EQ(p.sigs.size(), 1u);
      EXPECT_EQ(p.sigs[0].version, version);
      EXPECT_EQ(p.sigs[0].pk_algo, params.algo);
      EXPECT_TRUE(verify_over(p.sigs[0], pair.public_key(), doc));
    }
  }
}

TEST(StreamSigner, LargeInlineMessageStreamsInChunks) {
  // Large enough to force a partial body: with the 6 header octets the body has 5242903 octets,
  // sent as one chunk of 4194304 and a final one of 1048599. The signature must cover the data
  // without the chunk lengths in between.
  const Octets data(5 * 1048576 + 17, 0x5A);
  const auto out = sign({Mode::Inline, false, {&v6()}, 1 << 20, std::nullopt}, data);
  ASSERT_TRUE(out) << out.error().report();
  const Parsed p = parse(*out);
  ASSERT_TRUE(p.literal);
  EXPECT_EQ(*p.literal, data);
  ASSERT_EQ(p.sigs.size(), 1u);
  EXPECT_TRUE(verify_over(p.sigs[0], v6().public_key(), data));
}

TEST(StreamSigner, EmptyInlineLayout) {
  // With empty data write_split makes no write at all, so the whole layout has to come from
  // building and finalising the stack.
  const auto out = sign({Mode::Inline, false, {&v4()}, 4096, std::nullopt}, {});
  ASSERT_TRUE(out);
  // One-pass signature, the literal packet of the 6 header octets with a full length, then the
  // signature.
  const auto ops = pypelvane::serialize::to_bytes(packet::Packet(types::Tag::OnePassSig, parse(*out).ops.at(0)));
  ASSERT_TRUE(ops);
  const Octets literal = {0xCB, 0x06, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Strictly greater, so that at least one octet follows the literal packet and the index read
  // further down stays in bounds.
  ASSERT_GT(out->size(), ops->size() + literal.size());
  EXPECT_EQ(Octets(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(ops->size())), *ops);
  EXPECT_EQ(Octets(out->begin() + static_cast<std::ptrdiff_t>(ops->size()),
                   out->begin() + static_cast<std::ptrdiff_t>(ops->size() + literal.size())),
            literal);
  EXPECT_EQ((*out)[ops->size() + literal.size()], 0xC2);  // the signature packet
  const Parsed p = parse(*out);
  EXPECT_TRUE(verify_over(p.sigs.at(0), v4().public_key(), {}));
}

TEST(StreamSigner, OnePassSignatureFieldsByKeyVersion) {
  for (sig::KeySigner* key : {&v4(), &v6()}) {
    const auto out = sign({Mode::Inline, false, {key}, 4096, std::nullopt}, text_bytes("x"));
    ASSERT_TRUE(out);
    const Parsed p = parse(*out);
    ASSERT_EQ(p.ops.size(), 1u);
    const packet::OnePassSig& o = p.ops[0];
    const packet::Signature& s = p.sigs.at(0);
    EXPECT_EQ(o.last, 1);
    // A reader starts hashing before it reaches the signature, so the algorithm announced up front
    // has to be the one the signature uses.
    EXPECT_EQ(o.hash_algo, s.hash_algo);
    EXPECT_EQ(o.pk_algo, key->public_key().pk_algo);
    EXPECT_EQ(o.type, types::SignatureType::Binary);
    if (key->public_key().version == 6) {
      EXPECT_EQ(o.version, 6);
      EXPECT_EQ(o.salt, s.salt);  // the one-pass signature announces the signature's salt
      // The salt size is fixed by the hash algorithm: 32 octets for SHA-512, the default seen
      // above.
      EXPECT_EQ(o.salt.size(), 32u);
      EXPECT_EQ(o.issuer, packet::KeyHandle(fp_of(*key)));
    } else {
      EXPECT_EQ(o.version, 3);
      // A version 3 one-pass signature has room only for the 8-octet key ID, where version 6 names
      // the issuer by its full fingerprint.
      EXPECT_EQ(o.issuer, packet::KeyHandle(types::KeyID::from_fingerprint(fp_of(*key))));
    }
  }
}

TEST(StreamSigner, ArmorChecksumFollowsTheKeyVersions) {
  struct Case {
    Mode mode;
    std::vector<sig::KeySigner*> signers;
    bool checksum;
  };
  // One v4 signer is enough to keep the checksum in an inline message; it is left out when the
  // only signer is a v6 key.
  const Case cases[] = {
      {Mode::Inline, {&v4()}, true},
      {Mode::Inline, {&v6()}, false},
      {Mode::Inline, {&v4(), &v6()}, true},
      {Mode::Detached, {&v6()}, false},
      {Mode::Detached, {&v4()}, true},
      // The cleartext signature block always has one.
      {Mode::Cleartext, {&v6()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << c.signers.size() << " " << c.checksum);
    const auto out = sign({c.mode, true, c.signers, 4096, std::nullopt}, text_bytes("data\n"));
    ASSERT_TRUE(out);
    const std::string t = text(*out);
    // The checksum line: "=" and four base64 characters right before the footer.
    const auto footer = t.rfind("\n-----END PGP ");
    ASSERT_NE(footer, std::string::npos);
    // `footer` is the index of the line feed that ends the checksum line. The line "=abcd" fills
    // footer-5 to footer-1, so "=" sits at footer-5, and the line feed at footer-6 shows that it
    // starts its line.
    const bool has = footer >= 5 && t[footer - 5] == '=' && t[footer - 6] == '\n';
    EXPECT_EQ(has, c.checksum) << t;
  }
}

TEST(StreamSigner, CleartextLayout) {
  struct Case {
    std::string_view input;
    std::string_view body;    // between the header and the signature block
    std::string_view hashed;  // what the signature covers
  };
  // In the first case the body loses the blank after "a" and gains "- " before "-b" and "From x",
  // while the signature covers neither the escapes nor the extra line feed before the signature
  // block. "From" and "From:" stay as they are, because only "From" followed by a space is
  // escaped.
  const Case cases[] = {
      {"a \n-b\nFrom x\n", "a\n- -b\n- From x\n\n", "a\r\n-b\r\nFrom x\r\n"},
      // No final line feed: the last line, then one line feed.
      {"abc\ndef", "abc\ndef\n", "abc\r\ndef"},
      {"", "\n", ""},
      {"From\nFrom:\n", "From\nFrom:\n\n", "From\r\nFrom:\r\n"},
      {"x \r\n\t\r\n", "x\r\n\r\n\n", "x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Pieces of 1 and 3 octets split "From " and CR LF across writes, so the filters must carry
    // their state from one write to the next. The output must not depend on the split.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      const auto out = sign({Mode::Cleartext, false, {&v4()}, piece, std::nullopt}, text_bytes(c.input));
      ASSERT_TRUE(out);
      const std::string t = text(*out);
      // The framework appears although `armor` is false here. The empty line ends the Hash header,
      // and the text begins right after it.
      const std::string head = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n";
      ASSERT_TRUE(t.starts_with(head)) << t;
      const auto block = t.find("-----BEGIN PGP SIGNATURE-----\n");
      ASSERT_NE(block, std::string::npos);
      EXPECT_EQ(t.substr(head.size(), block - head.size()), c.body);
      const Parsed p = parse(*out);
      ASSERT_EQ(p.sigs.size(), 1u);
      EXPECT_TRUE(verify_over(p.sigs[0], v4().public_key(), text_bytes(c.hashed)));
    }
  }
}

TEST(StreamSigner, TwoSignersNestOnePassSignatures) {
  const Octets doc = testing::bytes_of("two signers");
  const auto out = sign({Mode::Inline, true, {&v4(), &v6()}, 4096, std::nullopt}, doc);
  ASSERT_TRUE(out);
  const Parsed p = parse(*out);
  EXPECT_EQ(p.tags, (std::vector<types::Tag>{types::Tag::OnePassSig, types::Tag::OnePassSig, types::Tag::Literal, types::Tag::Signature, types::Tag::Signature}));
  ASSERT_EQ(p.ops.size(), 2u);
  // A `last` of 0 says that another one-pass signature follows for the same data; 1 marks the
  // innermost one, next to the literal packet.
  EXPECT_EQ(p.ops[0].last, 0);
  EXPECT_EQ(p.ops[1].last, 1);
  EXPECT_EQ(p.ops[0].version, 3);
  EXPECT_EQ(p.ops[1].version, 6);
  // The second signer's signature comes first: it matches the innermost one-pass signature.
  ASSERT_EQ(p.sigs.size(), 2u);
  EXPECT_EQ(*issuer_fp(p.sigs[0]), fp_of(v6()));
  EXPECT_EQ(*issuer_fp(p.sigs[1]), fp_of(v4()));
  // Both signatures verify over the document alone, so neither signer covers the packets of the
  // other.
  EXPECT_TRUE(verify_over(p.sigs[0], v6().public_key(), doc));
  EXPECT_TRUE(verify_over(p.sigs[1], v4().public_key(), doc));
}

TEST(StreamSigner, SignerLendsItsInnerStage) {
  types::VecSink out;
  auto top = Signer::Builder(Message::create(out), v4()).build();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->top().describe(), "1 Signer / 0 Generic");
  EXPECT_TRUE(std::holds_alternative<Cookie::Signer>(top->top().cookie().private_));
  // Ownership of the inner stage passes to `below`, and the Signer stays on top with nothing under
  // it.
  auto below = top->top().detach_inner();
  ASSERT_TRUE(below);
  // Without its inner stage the Signer only hashes; it cannot finish.
  ASSERT_TRUE(top->write(text_bytes("x")));
  // The position counts octets accepted by the Signer, even with no stage to pass them on to.
  EXPECT_EQ(top->top().position(), 1u);
  const Status done = std::move(*top).finalize();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_io(IoErrorKind::Other));
  EXPECT_EQ(done.error().display(), "Inner writer was taken");
}

// A signer that accepts only the given hashes.
class PickySigner final : public sig::KeySigner {
 public:
  // Keeps a reference to the wrapped signer, which must outlive this object.
  PickySigner(sig::KeySigner& inner, std::vector<types::HashAlgorithm> hashes) : inner_(inner), hashes_(std::move(hashes)) {}
  const packet::Key& public_key() const override { return inner_.public_key(); }
  std::vector<types::HashAlgorithm> accepted_hashes() const override { return hashes_; }
  // Passes on any hash, even one outside `hashes_`: the restriction works only through
  // accepted_hashes(), which has to be consulted before signing.
  Result<packet::SignatureMaterial> sign(types::HashAlgorithm h, std::span<const std::uint8_t> d) override { return inner_.sign(h, d); }

 private:
  sig::KeySigner& inner_;
  std::vector<types::HashAlgorithm> hashes_;
};

TEST(StreamSigner, HashChoiceAndErrors) {
  // The first acceptable hash of the narrowed list.
  PickySigner sha256(v4(), {types::HashAlgorithm::SHA256, types::HashAlgorithm::SHA1});
  const auto out = sign({Mode::Detached, false, {&v4(), &sha256}, 4096, std::nullopt}, text_bytes("x"));
  ASSERT_TRUE(out);
  for (const packet::Signature& s : parse(*out).sigs) {
    EXPECT_EQ(s.hash_algo, types::HashAlgorithm::SHA256);
  }
  // An explicit SHA1 is fine for v4, not for v6 (no salt size): refused when building.
  EXPECT_TRUE(sign({Mode::Inline, false, {&v4()}, 4096, types::HashAlgorithm::SHA1}, text_bytes("x")));
  expect_error(status_of(sign({Mode::Inline, false, {&v6()}, 4096, types::HashAlgorithm::SHA1}, text_bytes("x"))),
               ErrorKind::UnsupportedHashAlgorithm);
  // Outside the acceptable list, or nothing in common.
  expect_error(status_of(sign({Mode::Inline, false, {&v4()}, 4096, types::HashAlgorithm::SHA3_256}, text_bytes("x"))),
               ErrorKind::NoAcceptableHash);
  // The signer's only hash is one the builder does not accept, so nothing is left to choose from
  // even without an explicit request.
  PickySigner sha3(v6(), {types::HashAlgorithm::SHA3_512});
  expect_error(status_of(sign({Mode::Inline, false, {&sha3}, 4096, std::nullopt}, text_bytes("x"))), ErrorKind::NoAcceptableHash);
  // A creation time outside 32 bits.
  types::VecSink sink;
  Signer::Builder b(Message::create(sink), v4());
  // OpenPGP stores times in four octets, up to 4294967295 seconds, and 2^33 is 8589934592. The
  // shift is done in 64 bits because it would overflow an int.
  b.creation_time(SystemTime{} + std::chrono::seconds(std::int64_t{1} << 33));
  expect_error(status_of(std::move(b).build()), ErrorKind::InvalidArgument, "is not representable in OpenPGP");
}

// The line filters on their own, fed in every possible split of the input in two.
TEST(StreamSigner, LineFiltersAnySplit) {
  struct Case {
    bool dash;  // DashEscapeFilter, else TrailingWSFilter
    std::string_view in;
    std::string_view out;
  };
  // In "c \r d" the CR has no LF after it, so it is ordinary text and the blank before it stays.
  // "Fro" and "x \r" end while a match is still open, so the held octets must come out unchanged
  // at the end, whereas blanks that end the input are dropped.
  const Case cases[] = {
      {true, "-a\nFrom b\nFrom\nFro\nx-\n\n-", "- -a\n- From b\nFrom\nFro\nx-\n\n- -"},
      {true, "From ", "- From "},
      {true, "Fro", "Fro"},
      {true, "a\r\n-\r\n", "a\r\n- -\r\n"},
      {false, "a  \nb\t\r\nc \r d \n e", "a\nb\r\nc \r d\n e"},
      {false, "  \n\t\t", "\n"},
      {false, "x \r", "x \r"},
      {false, "a \r\r\n", "a \r\r\n"},
      {false, "a \r \n", "a \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Both ends are included, so an empty first write and an empty second write are tested as
    // well.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      types::VecSink out;
      std::unique_ptr<WriterStage> f;
      if (c.dash) {
        // The filter sits directly on the sink with no Signer around it, so the buffer shows
        // exactly what the filter emits.
        f = std::make_unique<DashEscapeFilter>(Message::create(out).into_stage());
      } else {
        f = std::make_unique<TrailingWSFilter>(Message::create(out).into_stage());
      }
      Message m(std::move(f));
      ASSERT_TRUE(m.write(text_bytes(c.in.substr(0, cut))));
      ASSERT_TRUE(m.write(text_bytes(c.in.substr(cut))));
      // Counts the input, not the output: "  \n\t\t" gives 5 although a single octet comes out.
      EXPECT_EQ(m.top().position(), c.in.size());
      // Octets held back until the next one decides their fate are settled only here, so the
      // buffer must not be compared earlier.
      ASSERT_TRUE(std::move(m).finalize());
      EXPECT_EQ(text(out.buffer()), c.out) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace pypelvane::stream
