// The parser's hashing of one-pass-signed data: every signature of an inline-signed message,
// ours and other implementations', verifies against the hash context the parser kept for it.

#include <gtest/gtest.h>

#include "keys/keys_test_util.h"
#include "openpgp/keys/generate.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"
#include "openpgp/sig/hashing.h"
#include "sig/sig_test_util.h"
#include "stream/stream_test_util.h"

namespace pypelvane {
namespace {

using Octets = std::vector<std::uint8_t>;
using testing::data_dir;
using testing::make_pair;
using testing::read_file;

// What a walk through a message with hashing on saw.
struct Walk {
  Octets literal;
  std::vector<packet::Signature> sigs;
  std::vector<Result<crypto::hash::Context>> contexts;  // signature_hash for each signature
};

// Parses `message`, descending into containers, reading literal data in reads of `piece` octets
// (0: leave it for the parser to skip) and taking each signature's context as it is reached.
Walk walk(std::span<const std::uint8_t> message, std::size_t piece = 4096) {
  Walk w;
  auto pp = parse::PacketParser::from_bytes(message);
  EXPECT_TRUE(pp) << pp.error().report();
  if (!pp) {
    return w;
  }
  while (!pp->at_eof()) {
    if (pp->packet().get<packet::Literal>() != nullptr && piece > 0) {
      for (;;) {
        auto d = pp->reader().data_consume(piece);
        EXPECT_TRUE(d) << d.error().report();
        if (!d || d->empty()) {
          break;
        }
        const std::size_t n = std::min(piece, d->size());
        w.literal.insert(w.literal.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    if (const auto* s = pp->packet().get<packet::Signature>()) {
      w.sigs.push_back(*s);
      w.contexts.push_back(pp->signature_hash(*s));
    }
    auto done = pp->recurse();
    EXPECT_TRUE(done) << done.error().report();
    if (!done) {
      break;
    }
  }
  EXPECT_TRUE(pp->message_verdict().is_message());
  return w;
}

// The existing verification, over the context the parser kept: signature fields and trailer
// fed, digest prefix compared, public-key check.
Status verify_with(packet::Signature sig, crypto::hash::Context ctx, const packet::Key& key) {
  PV_TRY(sig::feed_signature_fields(ctx, sig));
  PV_TRY_ASSIGN(auto digest, ctx.finish());
  if (digest.size() < 2 || digest[0] != sig.digest_prefix[0] || digest[1] != sig.digest_prefix[1]) {
    return std::unexpected(Error::bad_signature("digest prefix differs"));
  }
  return sig::check_digest(sig, key, digest);
}


struct Signers {
  keys::UnlockedKey v4a = make_pair(keys::KeyParams::ecc(types::PublicKeyAlgorithm::EdDSA, types::Curve(types::Curve::Kind::Ed25519)), 4);
  keys::UnlockedKey v4b = make_pair(keys::KeyParams::ecc(types::PublicKeyAlgorithm::ECDSA, types::Curve(types::Curve::Kind::NistP256)), 4);
  keys::UnlockedKey v6a = make_pair(keys::KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6);
  keys::UnlockedKey v6b = make_pair(keys::KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6);
};

Signers& signers() {
  static Signers s;
  return s;
}

struct Job {
  std::vector<keys::UnlockedKey*> keys;
  types::SignatureType type = types::SignatureType::Binary;
  bool compress = false;
  bool armor = false;
  types::HashAlgorithm hash = types::HashAlgorithm::SHA256;
};

// Our writer stack: [Armorer] → [Compressor] → Signer → LiteralWriter.
Result<Octets> sign(const Job& job, std::span<const std::uint8_t> data) {
  types::VecSink out;
  stream::Message m = stream::Message::create(out);
  if (job.armor) {
    m = stream::Armorer::build(std::move(m), armor::Kind::Message);
  }
  if (job.compress) {
    // The compressed data packet's framing, then the compressor.
    PV_TRY(m.write(Octets{packet::CTB::new_format_for(types::Tag::CompressedData).octet()}));
    m = stream::PartialBodyFilter::build(std::move(m));
    PV_TRY(m.write(Octets{types::CompressionAlgorithm(types::CompressionAlgorithm::Zip).octet()}));
    PV_TRY_ASSIGN(m, stream::Compressor::build(std::move(m), types::CompressionAlgorithm::Zip));
  }
  stream::Signer::Builder b(std::move(m), *job.keys.at(0));
  for (std::size_t i = 1; i < job.keys.size(); ++i) {
    b.add_signer(*job.keys[i]);
  }
  b.hash_algo(job.hash).signature_template(sig::SignatureBuilder(job.type));
  PV_TRY_ASSIGN(stream::Message top, std::move(b).build());
  PV_TRY_ASSIGN(top, stream::LiteralWriter::build(std::move(top)));
  PV_TRY(testing::write_split(top, data, {7, 4096}));
  PV_TRY(std::move(top).finalize());
  return out.take();
}

const packet::Key* signer_of(const packet::Signature& sig, std::span<keys::UnlockedKey* const> keys) {
  const auto* f = sig.hashed_area.get<packet::sp::IssuerFingerprint>();
  for (auto* k : keys) {
    if (f != nullptr && *packet::key_fingerprint(k->public_key()) == f->fp) {
      return &k->public_key();
    }
  }
  return nullptr;
}

TEST(ParseHashing, OurInlineSignedMessagesVerifyAgainstTheirContexts) {
  Signers& s = signers();
  // Mixed line endings, a CR LF split across writes and a lone CR: text contexts normalise them.
  const Octets doc = testing::bytes_of("line one\r\nline two\nline three\rmiddle\r\r\nend\r");
  const std::vector<std::vector<keys::UnlockedKey*>> key_sets = {
      {&s.v4a}, {&s.v6a}, {&s.v4a, &s.v4b}, {&s.v6a, &s.v6b}, {&s.v6a, &s.v4a}};
  for (const auto& keys : key_sets) {
    for (types::SignatureType type : {types::SignatureType::Binary, types::SignatureType::Text}) {
      for (bool compress : {false, true}) {
        for (std::size_t piece : {std::size_t{3}, std::size_t{0}}) {
          SCOPED_TRACE(::testing::Message() << keys.size() << " signers, first v" << int(keys[0]->public_key().version)
                                            << " type " << type.display() << " compress " << serialize::compress << " piece "
                                            << piece);
          auto msg = sign({keys, type, compress, compress}, doc);
          ASSERT_TRUE(msg) << msg.error().report();
          const Walk w = walk(*msg, piece);
          if (piece > 0) {
            EXPECT_EQ(w.literal, doc);
          }
          ASSERT_EQ(w.sigs.size(), keys.size());
          for (std::size_t i = 0; i < w.sigs.size(); ++i) {
            ASSERT_TRUE(w.contexts[i]) << w.contexts[i].error().report();
            const packet::Key* key = signer_of(w.sigs[i], keys);
            ASSERT_NE(key, nullptr);
            EXPECT_TRUE(verify_with(w.sigs[i], *w.contexts[i], *key));
            // The context of one v6 signer does not verify the other's signature: the salts differ.
            if (keys.size() == 2 && w.sigs[0].version == 6 && w.sigs[1].version == 6) {
              EXPECT_FALSE(verify_with(w.sigs[i], *w.contexts[1 - i], *key));
            }
          }
        }
      }
    }
  }
}

// The signature groups of the hashing layer when the parser reaches the literal data, or null.
const std::vector<parse::SigGroup>* groups_at_literal(parse::PacketParser& pp) {
  while (!pp.at_eof() && pp.packet().get<packet::Literal>() == nullptr) {
    if (auto r = pp.recurse(); !r) {
      ADD_FAILURE() << r.error().report();
      return nullptr;
    }
  }
  return pp.at_eof() ? nullptr : pp.signature_groups();
}

TEST(ParseHashing, TwoV6SignersOnOneHashKeepOneContextEach) {
  Signers& s = signers();
  auto msg = sign({{&s.v6a, &s.v6b}}, testing::bytes_of("same hash, two salts"));
  ASSERT_TRUE(msg) << msg.error().report();
  auto pp = parse::PacketParser::from_bytes(*msg);
  ASSERT_TRUE(pp) << pp.error().report();
  const auto* groups = groups_at_literal(*pp);
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 1u);
  const parse::SigGroup& g = groups->front();
  EXPECT_EQ(g.ops_count, 2u);
  ASSERT_EQ(g.hashes.size(), 2u);
  EXPECT_EQ(g.hashes[0].algo, g.hashes[1].algo);
  EXPECT_NE(g.hashes[0].salt, g.hashes[1].salt);
  // Signatures settle the group one by one; a third finds none.
  ASSERT_TRUE(pp->recurse());
  packet::Signature first = *pp->packet().get<packet::Signature>();
  EXPECT_TRUE(pp->signature_hash(first));
  ASSERT_TRUE(pp->recurse());
  packet::Signature second = *pp->packet().get<packet::Signature>();
  EXPECT_TRUE(pp->signature_hash(second));
  testing::expect_error(testing::status_of(pp->signature_hash(second)), ErrorKind::InvalidOperation,
                        "No hash context for signature");
}

// The signing key of a certificate under tests/data, by fingerprint (lowercase hex).
packet::Key interop_key(const std::string& cert, const std::string& fpr) {
  for (const packet::Packet& p : testing::load_packets(cert)) {
    if (const packet::Key* k = p.get<packet::Key>(); k != nullptr && packet::key_fingerprint(*k)->to_hex(fmt::Case::Lower) == fpr) {
      return *k;
    }
  }
  ADD_FAILURE() << "no key " << fpr << " in " << cert;
  return {};
}

TEST(ParseHashing, OtherImplementationsMessagesVerify) {
  struct Signer {
    std::string cert;
    std::string fpr;
  };
  struct Case {
    std::string message;
    std::string plaintext;  // empty for cleartext (the text is normalised)
    std::vector<Signer> signers;
  };
  const Signer gpg_p256{"interop/keys/gpg/nistp256.pub.pgp", "45b9ad1f24b31cca94203b514b9771a5e5100c37"};
  const Signer gpg_ed{"interop/keys/gpg/ed25519.pub.pgp", "98836d47080dabd214e60b8c8f7e69e99ce5802c"};
  const Signer gpg_rsa{"interop/keys/gpg/rsa2048.pub.pgp", "2d8723ca147c7776e2bc2e631abe3f190e68cf09"};
  const Signer rpgp_v6{"rpgp-signed/v6-ed25519.pub.pgp", "18a99bf0a5bfd825820a520cca88da1ce3afac10d88abfa706a8aa5dcf3a7707"};
  const Signer rpgp_v4{"rpgp-signed/v4-rsa3072.pub.pgp", "a82bf94af7200985d5e8bcbbd35fa2dd1b8f092a"};
  const Signer rpgp_448{"rpgp-signed/v6-ed448.pub.pgp",
                        "0f5f05f8bab7b39162cf07ba6e9a0ee8c240313646aa053f186515be839dcf62"};
  const std::vector<Case> cases = {
      {"interop/messages/gpg/sign-compress-none.pgp", "tricky.txt", {gpg_p256}},
      {"interop/messages/gpg/stdin-sign-ed25519.pgp", "binary.bin", {gpg_ed}},  // inside compressed data
      {"interop/messages/gpg/clearsign-crlf-rsa2048.asc", "", {gpg_rsa}},
      {"rpgp-signed/sign-two-signers-v6-ed25519-v4-rsa3072.pgp", "short.txt", {rpgp_v4, rpgp_v6}},
      {"rpgp-signed/sign-text-v6-ed448.pgp", "short.txt", {rpgp_448}},
      {"rpgp-signed/clearsign-v6-ed448.asc", "", {rpgp_448}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Octets msg = read_file(data_dir() / c.message);
    const Walk w = walk(msg, 100);
    if (!c.plaintext.empty()) {
      EXPECT_EQ(w.literal, read_file(data_dir() / "interop/plaintext" / c.plaintext));
    }
    ASSERT_EQ(w.sigs.size(), c.signers.size());
    for (std::size_t i = 0; i < w.sigs.size(); ++i) {
      ASSERT_TRUE(w.contexts[i]) << w.contexts[i].error().report();
      const packet::Key key = interop_key(c.signers[i].cert, c.signers[i].fpr);
      EXPECT_TRUE(verify_with(w.sigs[i], *w.contexts[i], key));
    }
  }
}

TEST(ParseHashing, ChangedLiteralDataDoesNotVerify) {
  Signers& s = signers();
  const Octets doc = testing::bytes_of("the signed words");
  auto msg = sign({{&s.v6a, &s.v4a}}, doc);
  ASSERT_TRUE(msg);
  Octets bad = *msg;
  const auto at = std::search(bad.begin(), bad.end(), doc.begin(), doc.end());
  ASSERT_NE(at, bad.end());
  *(at + 4) ^= 0x20;
  const Walk w = walk(bad, 5);
  ASSERT_EQ(w.sigs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.contexts[i]);
    const packet::Key* key = signer_of(w.sigs[i], std::vector<keys::UnlockedKey*>{&s.v6a, &s.v4a});
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(verify_with(w.sigs[i], *w.contexts[i], *key));
  }
}

TEST(ParseHashing, LongLiteralDataHashesContentNotChunkHeaders) {
  // Long enough for the writer to send the literal data in partial body chunks (over 4 MiB).
  Octets doc((std::size_t{5} << 20) + 3);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    doc[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  Signers& s = signers();
  const std::vector<keys::UnlockedKey*> keys = {&s.v6a, &s.v4a};
  auto msg = sign({keys}, doc);
  ASSERT_TRUE(msg) << msg.error().report();
  for (std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    const Walk w = walk(*msg, piece);
    if (piece > 0) {
      EXPECT_EQ(w.literal, doc);
    }
    ASSERT_EQ(w.sigs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(w.contexts[i]);
      EXPECT_TRUE(verify_with(w.sigs[i], *w.contexts[i], *signer_of(w.sigs[i], keys)));
    }
  }
}

// Appends `count` version 6 one-pass signatures with distinct salts (numbered from `first`), the
// last one flagged as the last.
void append_v6_one_pass_sigs(int first, int count, Octets& out) {
  for (int i = first; i < first + count; ++i) {
    packet::OnePassSig ops;
    ops.version = 6;
    ops.type = types::SignatureType::Binary;
    ops.hash_algo = types::HashAlgorithm::SHA256;
    ops.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    ops.salt = packet::Bytes(16, static_cast<std::uint8_t>(i));
    ops.issuer = packet::KeyHandle(*packet::key_fingerprint(signers().v6a.public_key()));
    ops.last = i == first + count - 1 ? 1 : 0;
    ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::OnePassSig, ops), out));
  }
}

TEST(ParseHashing, ManyOnePassSignaturesAreBounded) {
  // 200 version 6 one-pass signatures with distinct salts over one literal: the contexts kept are
  // capped, every signature is still settled in turn, and the parse ends normally.
  Octets msg;
  append_v6_one_pass_sigs(0, 200, msg);
  packet::Literal lit;
  lit.body = packet::ContainerBody::unprocessed(testing::bytes_of("data"));
  ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::Literal, lit), msg));
  auto pp = parse::PacketParser::from_bytes(msg);
  ASSERT_TRUE(pp) << pp.error().report();
  const auto* groups = groups_at_literal(*pp);
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().ops_count, 200u);
  EXPECT_LE(groups->front().hashes.size(), 32u);
  EXPECT_GE(groups->front().hashes.size(), 1u);
}

TEST(ParseHashing, ContextsAreBoundedOverEnclosingLevels) {
  // 20 version 6 one-pass signatures with distinct salts, then compressed data holding 20 more and
  // the literal data: the literal data is fed to the contexts of both levels, so both share the
  // bound of 32 contexts.
  Octets msg;
  append_v6_one_pass_sigs(0, 20, msg);
  Octets inner;
  append_v6_one_pass_sigs(20, 20, inner);
  packet::Literal lit;
  lit.body = packet::ContainerBody::unprocessed(testing::bytes_of("data"));
  ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::Literal, lit), inner));
  ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::CompressedData, packet::CompressedData{types::CompressionAlgorithm::Zip,
                                                                   packet::ContainerBody::processed(inner)}),
                        msg));
  auto pp = parse::PacketParser::from_bytes(msg);
  ASSERT_TRUE(pp) << pp.error().report();
  const auto* groups = groups_at_literal(*pp);
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().ops_count, 20u);
  EXPECT_EQ(groups->front().hashes.size(), 12u);
}

TEST(ParseHashing, NestedOnePassSignaturesOpenGroupsSettledInnermostFirst) {
  // Two one-pass signatures that both have the last flag set: each opens a group of its own, and
  // the signatures after the data settle the newest group first.
  Octets msg;
  for (types::HashAlgorithm h : {types::HashAlgorithm::SHA256, types::HashAlgorithm::SHA512}) {
    packet::OnePassSig ops;
    ops.hash_algo = h;
    ops.pk_algo = types::PublicKeyAlgorithm::EdDSA;
    ops.issuer = types::KeyID::wildcard();
    ops.last = 1;
    ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::OnePassSig, ops), msg));
  }
  packet::Literal lit;
  lit.body = packet::ContainerBody::unprocessed(testing::bytes_of("data"));
  ASSERT_TRUE(serialize::serialize(packet::Packet(types::Tag::Literal, lit), msg));
  auto pp = parse::PacketParser::from_bytes(msg);
  ASSERT_TRUE(pp);
  ASSERT_TRUE(pp->recurse());
  ASSERT_TRUE(pp->recurse());
  ASSERT_NE(pp->packet().get<packet::Literal>(), nullptr);
  const auto* groups = pp->signature_groups();
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(groups->at(0).hashes.at(0).algo, types::HashAlgorithm::SHA256);
  EXPECT_EQ(groups->at(1).hashes.at(0).algo, types::HashAlgorithm::SHA512);
  packet::Signature outer;
  outer.version = 4;
  outer.hash_algo = types::HashAlgorithm::SHA256;
  packet::Signature inner = outer;
  inner.hash_algo = types::HashAlgorithm::SHA512;
  // The outer signature first finds no context in the inner group (and settles it) ...
  EXPECT_FALSE(pp->signature_hash(outer));
  EXPECT_EQ(groups->size(), 1u);
  // ... so the inner group is gone; in order, both find theirs.
  auto again = parse::PacketParser::from_bytes(msg);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->recurse());
  ASSERT_TRUE(again->recurse());
  auto hi = again->signature_hash(inner);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->algorithm(), types::HashAlgorithm::SHA512);
  auto ho = again->signature_hash(outer);
  ASSERT_TRUE(ho);
  EXPECT_EQ(ho->algorithm(), types::HashAlgorithm::SHA256);
  EXPECT_EQ(again->signature_groups()->size(), 0u);
}

TEST(ParseHashing, TruncatedAndCorruptedMessagesEndCleanly) {
  // Every prefix, and a flipped octet at every position, of a two-signer message: the parse gives
  // packets or an error, never a crash, and signature_hash answers for whatever signature arrives.
  Signers& s = signers();
  auto msg = sign({{&s.v6a, &s.v6b}}, testing::bytes_of("short text"));
  ASSERT_TRUE(msg);
  auto run = [](std::span<const std::uint8_t> input) {
    auto pp = parse::PacketParser::from_bytes(input);
    for (int steps = 0; pp && !pp->at_eof() && steps < 64; ++steps) {
      if (const auto* sig = pp->packet().get<packet::Signature>()) {
        (void)pp->signature_hash(*sig);
      }
      if (!pp->recurse()) {
        break;
      }
    }
  };
  for (std::size_t n = 0; n <= msg->size(); ++n) {
    run(std::span(*msg).first(n));
  }
  for (std::size_t i = 0; i < msg->size(); ++i) {
    Octets bad = *msg;
    bad[i] ^= 0x80;
    run(bad);
  }
}

TEST(ParseHashing, WithoutOnePassSignatureOrAutomaticHashingThereIsNoContext) {
  Signers& s = signers();
  auto msg = sign({{&s.v4a}}, testing::bytes_of("x"));
  ASSERT_TRUE(msg);
  parse::PacketParserSettings off;
  off.automatic_hashing = false;
  auto pp = parse::PacketParser::from_bytes(*msg, off);
  ASSERT_TRUE(pp);
  ASSERT_TRUE(pp->recurse());  // the one-pass signature
  ASSERT_TRUE(pp->recurse());  // the literal data
  ASSERT_NE(pp->packet().get<packet::Signature>(), nullptr);
  testing::expect_error(testing::status_of(pp->signature_hash(*pp->packet().get<packet::Signature>())),
                        ErrorKind::InvalidOperation, "No hash context for signature");
}

TEST(ParseHashing, MapGivesFieldOffsets) {
  // A literal data packet: new-format header, 'b', name "ab", date 1, content "hi".
  const Octets lit = {0xCB, 0x0A, 'b', 2, 'a', 'b', 0, 0, 0, 1, 'h', 'i'};
  parse::PacketParserSettings with_map;
  with_map.map = true;
  auto pp = parse::PacketParser::from_bytes(lit, with_map);
  ASSERT_TRUE(pp) << pp.error().report();
  ASSERT_NE(pp->map(), nullptr);
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> got;
  for (const auto& f : pp->map()->fields) {
    got.emplace_back(f.name, f.offset, f.length);
  }
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> want = {
      {"CTB", 0, 1}, {"length", 1, 1}, {"format", 2, 1}, {"filename_len", 3, 1},
      {"filename", 4, 2}, {"date", 6, 4}, {"content", 10, 0}};
  EXPECT_EQ(got, want);

  // A user ID: header and body.
  const Octets uid = {0xCD, 0x03, 'a', 'b', 'c'};
  auto pu = parse::PacketParser::from_bytes(uid, with_map);
  ASSERT_TRUE(pu);
  ASSERT_NE(pu->map(), nullptr);
  ASSERT_EQ(pu->map()->fields.size(), 3u);
  EXPECT_EQ(pu->map()->fields[2].name, "body");
  EXPECT_EQ(pu->map()->fields[2].offset, 2u);
  EXPECT_EQ(pu->map()->fields[2].length, 3u);

  // Off by default.
  auto plain = parse::PacketParser::from_bytes(uid);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->map(), nullptr);
}

}  // namespace
}  // namespace pypelvane
