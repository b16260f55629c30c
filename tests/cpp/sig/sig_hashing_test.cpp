// What goes into a signature hash: keys, user IDs, attributes, signature fields and trailers, text
// canonicalization (RFC 9580 §5.2.4), checked octet for octet against RFC 9580 Appendix A.3.1.
#include <gtest/gtest.h>

#include "openpgp/sig/hashing.h"
#include "sig/sig_test_util.h"

namespace pypelvane::sig {
namespace {

using testing::recording_context;
using Octets = std::vector<std::uint8_t>;

Octets bytes_of(std::string_view s) { return Octets(s.begin(), s.end()); }

TEST(SigHashing, Rfc9580A31HashedDataOctetForOctet) {
  // RFC 9580 A.3: a v6 Ed25519 certificate with a direct key signature and an X25519 subkey with
  // its binding; A.3.1 lists the octets each signature hashes.
  const auto packets = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  const auto bound = testing::bound_signatures(packets);
  ASSERT_EQ(bound.size(), 2u);
  ASSERT_EQ(bound[0].kind, testing::BoundSignature::Kind::DirectKey);
  ASSERT_EQ(bound[1].kind, testing::BoundSignature::Kind::Subkey);

  for (const auto& b : bound) {
    const bool direct = b.kind == testing::BoundSignature::Kind::DirectKey;
    SCOPED_TRACE(direct ? "direct key" : "subkey binding");
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, b.sig.version);
    ctx.update(b.sig.salt);
    if (direct) {
      ASSERT_TRUE(hash_direct_key(ctx, *b.primary));
    } else {
      ASSERT_TRUE(hash_subkey_binding(ctx, *b.primary, *b.subkey));
    }
    ASSERT_TRUE(feed_signature_fields(ctx, b.sig));
    const auto expected = testing::read_hexdump(direct ? "rfc9580/A.3.1-direct-key-sig-hashed-data.hexdump"
                                                       : "rfc9580/A.3.1-subkey-binding-sig-hashed-data.hexdump");
    EXPECT_EQ(testing::to_hex(*sink), testing::to_hex(expected));

    // The real digest agrees with the digest prefix the producer stored.
    auto digest = direct ? digest_direct_key(b.sig, *b.primary) : digest_subkey_binding(b.sig, *b.primary, *b.subkey);
    ASSERT_TRUE(digest) << digest.error().report();
    ASSERT_EQ(digest->size(), *crypto::hash::digest_size(b.sig.hash_algo));
    EXPECT_EQ((*digest)[0], b.sig.digest_prefix[0]);
    EXPECT_EQ((*digest)[1], b.sig.digest_prefix[1]);
  }
}

TEST(SigHashing, Rfc9580A6CleartextSignatureHashesCanonicalText) {
  // RFC 9580 A.6: a v6 text signature by the A.3 key over a cleartext message; the signed text
  // has LF line ends (and no trailing white space), the hash sees CR LF.
  const auto sig_block = testing::dearmor(testing::read_file(testing::data_dir() / "rfc9580/A.6-cleartext-signed-message.asc"));
  ASSERT_TRUE(sig_block);
  auto pile = parse::PacketPile::from_bytes(*sig_block);
  ASSERT_TRUE(pile) << pile.error().report();
  const packet::Signature* found = pile->children().at(0).get<packet::Signature>();
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->type, types::SignatureType::Text);
  // The text "What we need from the grocery store:\n\n- tofu\n- vegetables\n- noodles\n", fed in
  // pieces that cut through the line ends.
  const std::vector<std::string> pieces = {"What we need from the grocery store:", "\n", "\n- tofu\n- veg",
                                           "etables\n- noodles\n"};

  auto sink = std::make_shared<Octets>();
  auto recording = recording_context(sink, 6);
  auto real = signature_context(*found);
  ASSERT_TRUE(real);
  recording.update(found->salt);
  auto doc_r = DocumentHashing::for_type(found->type);
  auto doc = DocumentHashing::for_type(found->type);
  for (const auto& p : pieces) {
    doc_r.update(recording, bytes_of(p));
    doc.update(*real, bytes_of(p));
  }
  ASSERT_TRUE(feed_signature_fields(recording, *found));
  ASSERT_TRUE(feed_signature_fields(*real, *found));
  EXPECT_EQ(testing::to_hex(*sink), testing::to_hex(testing::read_hexdump("rfc9580/A.6-cleartext-signed-hashed-data.hexdump")));

  auto digest = real->finish();
  ASSERT_TRUE(digest);
  const auto cert = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  packet::Signature sig = *found;
  const auto r = check_digest(sig, *cert.at(0).get<packet::Key>(), *digest);
  EXPECT_TRUE(r) << r.error().report();
}

TEST(SigHashing, KeyPrefixFollowsTheSignatureVersion) {
  // A v4 key: 0x99 and two length octets under v3/v4 signatures, 0x9B and four under v6.
  const auto packets = testing::load_packets("interop/keys/openpgpjs/v4-curve25519legacy.pub.pgp");
  const packet::Key* key = packets.at(0).get<packet::Key>();
  ASSERT_NE(key, nullptr);
  Octets body;
  ASSERT_TRUE(key->mpis.serialize(body));
  const std::size_t len = body.size() + 6;
  ASSERT_LT(len, 256u);

  struct Case {
    std::uint8_t sig_version;
    Octets prefix;
  };
  const Case cases[] = {
      {3, {0x99, 0x00, static_cast<std::uint8_t>(len)}},
      {4, {0x99, 0x00, static_cast<std::uint8_t>(len)}},
      {6, {0x9B, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(len)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.sig_version));
    auto sink = std::make_shared<Octets>();
    auto calls = std::make_shared<int>(0);
    auto ctx = recording_context(sink, c.sig_version, calls);
    ASSERT_TRUE(feed_key(ctx, *key));
    ASSERT_EQ(sink->size(), c.prefix.size() + len);
    EXPECT_EQ(Octets(sink->begin(), sink->begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    // Version 4, creation time, algorithm; then the material exactly as serialized.
    EXPECT_EQ((*sink)[c.prefix.size()], 4);
    EXPECT_EQ((*sink)[c.prefix.size() + 5], key->pk_algo.octet());
    EXPECT_EQ(Octets(sink->end() - static_cast<std::ptrdiff_t>(body.size()), sink->end()), body);
    // The header in one update, the material in another.
    EXPECT_EQ(*calls, 2);
  }
}

TEST(SigHashing, KeyFeedingNeedsAKnownSignatureVersion) {
  const auto packets = testing::load_packets("rfc9580/A.3-v6-cert.asc");
  const packet::Key* key = packets.at(0).get<packet::Key>();
  ASSERT_NE(key, nullptr);
  struct Case {
    std::optional<std::uint8_t> version;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "cannot hash key without knowing the signature version"},
      {5, " don't know how to hash key for v5 signatures"},
      {0, " don't know how to hash key for v0 signatures"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, c.version);
    auto r = feed_key(ctx, *key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidOperation));
    EXPECT_EQ(r.error().display(), std::string("Invalid operation: ") + c.text);
    EXPECT_TRUE(sink->empty());
  }
}

TEST(SigHashing, KeyBodiesBeyondTwoOctetLengths) {
  // A key of an unknown algorithm whose material does not fit a two-octet length: v4 signatures
  // cannot cover it, v6 signatures can.
  packet::Key big;
  big.version = 4;
  big.pk_algo = types::PublicKeyAlgorithm::from_octet(99);
  big.mpis = packet::PublicMaterial({{crypto::FieldKind::Rest, Octets(65530, 0x33)}});
  for (std::uint8_t v : {std::uint8_t{3}, std::uint8_t{4}}) {
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, v);
    auto r = feed_key(ctx, big);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument));
    EXPECT_TRUE(sink->empty());
  }
  auto sink = std::make_shared<Octets>();
  auto ctx = recording_context(sink, 6);
  ASSERT_TRUE(feed_key(ctx, big));
  EXPECT_EQ(testing::to_hex(std::span(*sink).first(5)), "9b00010000");  // 65530 + 6
}

TEST(SigHashing, UserIdsAndAttributesUseFourOctetLengthsInEveryVersion) {
  for (std::uint8_t v : {std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{6}}) {
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, v);
    feed_user_id(ctx, packet::UserID{bytes_of("Alice")});
    feed_user_attribute(ctx, packet::UserAttribute{Octets{0x01, 0x02}});
    EXPECT_EQ(testing::to_hex(*sink), "b400000005416c696365" "d1000000020102") << int(v);
  }
}

TEST(SigHashing, SignatureFieldsPerVersion) {
  packet::Signature s;
  s.type = types::SignatureType::PositiveCertification;
  s.pk_algo = types::PublicKeyAlgorithm::EdDSA;
  s.hash_algo = types::HashAlgorithm::SHA256;
  s.hashed_area.add(packet::Subpacket(packet::sp::SignatureCreationTime{types::Timestamp(0x01020304)}, false));
  s.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_octets(Octets(8, 0xAA))}, false));

  struct Case {
    std::uint8_t version;
    const char* hex;
  };
  const Case cases[] = {
      // Type and creation time only.
      {3, "1301020304"},
      // The unhashed area never takes part; the trailer counts from the version octet.
      {4, "04131608" "0006" "050201020304" "04ff0000000c"},
      {6, "06131608" "00000006" "050201020304" "06ff0000000e"},
  };
  for (const Case& c : cases) {
    s.version = c.version;
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, c.version);
    ASSERT_TRUE(feed_signature_fields(ctx, s));
    EXPECT_EQ(testing::to_hex(*sink), c.hex) << int(c.version);
  }

  // A v3 signature without a creation time hashes zero there.
  packet::Signature bare;
  bare.version = 3;
  bare.type = types::SignatureType::Binary;
  auto sink = std::make_shared<Octets>();
  auto ctx = recording_context(sink, 3);
  ASSERT_TRUE(feed_signature_fields(ctx, bare));
  EXPECT_EQ(testing::to_hex(*sink), "0000000000");
}

TEST(SigHashing, SubpacketsKeepTheirReceivedLengthEncoding) {
  // A creation time subpacket whose length (5) arrived in the five-octet form: hashed as it came.
  packet::Subpacket wide(packet::sp::SignatureCreationTime{types::Timestamp(0x63877fe3)}, false);
  wide.set_raw_length(Octets{0xFF, 0x00, 0x00, 0x00, 0x05});
  packet::Signature s;
  s.version = 4;
  s.type = types::SignatureType::Binary;
  s.pk_algo = types::PublicKeyAlgorithm::EdDSA;
  s.hash_algo = types::HashAlgorithm::SHA256;
  s.hashed_area.add(wide);
  auto sink = std::make_shared<Octets>();
  auto ctx = recording_context(sink, 4);
  ASSERT_TRUE(feed_signature_fields(ctx, s));
  EXPECT_EQ(testing::to_hex(*sink), "04001608" "000a" "ff000000050263877fe3" "04ff00000010");
}

TEST(SigHashing, TextModeCanonicalizesLineEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::string hashed;
  };
  const Case cases[] = {
      {"mixed endings", {"a\rb\nc\r\nd"}, "a\r\nb\r\nc\r\nd"},
      {"CR LF split across updates", {"a\r", "\nb"}, "a\r\nb"},
      {"split CR LF then a lone LF", {"a\r", "\n\nb"}, "a\r\n\r\nb"},
      {"empty update keeps the CR state", {"a\r", "", "\nb"}, "a\r\nb"},
      {"LF after a non-CR update", {"a", "\nb"}, "a\r\nb"},
      {"only the first octet may be dropped", {"\r", "\n\r\n"}, "\r\n\r\n"},
      {"line ends only", {"\n\n\r\r"}, "\r\n\r\n\r\n\r\n"},
      {"trailing white space kept", {"x \t\n"}, "x \t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<Octets>();
    auto ctx = recording_context(sink, std::nullopt);
    DocumentHashing text(DocumentHashing::Mode::Text);
    for (const auto& u : c.updates) {
      text.update(ctx, bytes_of(u));
    }
    EXPECT_EQ(std::string(sink->begin(), sink->end()), c.hashed);

    // Binary mode feeds everything unchanged.
    auto raw = std::make_shared<Octets>();
    auto raw_ctx = recording_context(raw, std::nullopt);
    DocumentHashing binary(DocumentHashing::Mode::Binary);
    std::string all;
    for (const auto& u : c.updates) {
      binary.update(raw_ctx, bytes_of(u));
      all += u;
    }
    EXPECT_EQ(std::string(raw->begin(), raw->end()), all);
  }
  EXPECT_EQ(DocumentHashing::for_type(types::SignatureType::Text).mode(), DocumentHashing::Mode::Text);
  EXPECT_EQ(DocumentHashing::for_type(types::SignatureType::Binary).mode(), DocumentHashing::Mode::Binary);
  EXPECT_EQ(DocumentHashing::for_type(types::SignatureType::PositiveCertification).mode(), DocumentHashing::Mode::Binary);
}

TEST(SigHashing, ContextForASignature) {
  packet::Signature s;
  s.version = 6;
  s.hash_algo = types::HashAlgorithm::SHA512;
  s.salt = Octets(32, 0x5A);
  auto ctx = signature_context(s);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->signature_version(), 6);
  EXPECT_EQ(ctx->algorithm(), types::HashAlgorithm::SHA512);
  // The salt was fed first.
  auto salted = crypto::hash::digest(types::HashAlgorithm::SHA512, s.salt);
  auto got = ctx->finish();
  ASSERT_TRUE(got && salted);
  EXPECT_EQ(*got, *salted);

  s.hash_algo = types::HashAlgorithm::from_octet(100);
  auto none = signature_context(s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::UnsupportedHashAlgorithm));
}

}  // namespace
}  // namespace pypelvane::sig
