// Body parsing and writing edge cases of the packet kinds other than signatures.
#include <gtest/gtest.h>

#include <functional>

#include "openpgp/packet/header.h"
#include "openpgp/packet/packet.h"
#include "openpgp/serialize/serialize.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;

// One row of the table of bodies. An empty error turns the expectation round: the body must then
// be accepted as a known packet, as in the marker row.
struct UnknownCase {
  const char* name;
  types::Tag tag;
  std::string body_hex;
  std::string error;  // the display text of the error the packet carries
};

// parse_body hands back a packet even for a body it cannot accept. Such a packet holds an
// UnknownPacket with the error, the tag it was given and the octets as read, and the test checks
// all three.
TEST(PacketBody, UnacceptableBodiesBecomeUnknownWithTheirError) {
  const std::string v6_fp(64, 'a');
  // Several rows sit one step past a limit. "skesk v6 s2k overflow" announces 0x10 = 16 parameter
  // octets, of which 3 are fixed, leaving 13 for a specifier that claims 0x0e = 14. "mpi unused
  // bits" announces 7 bits for ff, so the top bit, 0x80, lies outside them. "mpi leading bit"
  // announces 8 bits for 05, which has 3. The same 0008 05 inside a secret key must not be quoted
  // in the error text, hence "Details omitted".
  const UnknownCase cases[] = {
      {"seip v3", types::Tag::SEIP, "03 00", "Malformed packet: unknown version"},
      {"seip v2 chunk 17", types::Tag::SEIP, "02 09 02 11" + std::string(64, '0'), "Malformed packet: unsupported chunk size"},
      {"pkesk v6 recipient 21 v6", types::Tag::PKESK, "06 15 06" + std::string(40, 'a') + " 19", "Malformed packet: bad fingerprint length"},
      {"pkesk v3 signing algo", types::Tag::PKESK, "03 0102030405060708 11 0001 01", "Malformed packet: not an encryption algorithm"},
      {"skesk v6 params 15", types::Tag::SKESK, "06 0f 09 02 01 00", "Malformed packet: expected at least 16 parameter octets"},
      {"skesk v6 s2k overflow", types::Tag::SKESK, "06 10 09 02 0e 03 08", "Malformed packet: S2K overflows parameter count"},
      {"skesk v5", types::Tag::SKESK, "05 09 02 03 08", "Malformed packet: unknown version"},
      {"ecdh kdf length 4", types::Tag::PublicKey,
       "04 00000001 12 08 2a8648ce3d030107 0009 0100 04 01 08 09",
       "Malformed packet: wrong kdf length"},
      {"ecdh kdf reserved 2", types::Tag::PublicKey,
       "04 00000001 12 08 2a8648ce3d030107 0009 0100 03 02 08 09",
       "Malformed packet: Reserved kdf field must be 0x01, got 0x2"},
      {"public key with trailing octet", types::Tag::PublicKey, "04 00000001 1b" + std::string(64, '1') + " 00",
       "Malformed packet: Unexpected secret key found in Public-Key Packet packet"},
      {"v6 secret usage 7", types::Tag::SecretKey,
       "06 00000001 1b 00000020" + std::string(64, '1') + " 07", "Malformed packet: unsupported secret key encryption"},
      {"key v5", types::Tag::PublicKey, "05 00000001 01", "Malformed packet: unknown version"},
      {"marker", types::Tag::Marker, "504750", ""},
      {"marker wrong", types::Tag::Marker, "504751", "Malformed packet: invalid marker"},
      {"mpi unused bits", types::Tag::PublicKey, "04 00000001 01 0007 ff 0001 01",
       "Malformed MPI: 1 unused bits not zeroed: (80)"},
      {"mpi leading bit", types::Tag::PublicKey, "04 00000001 01 0008 05 0001 01",
       "Malformed MPI: leading bit is not set: expected bit 8 to be set in      101 (5)"},
      {"v4 secret checksum", types::Tag::SecretKey, "04 00000001 10 0009 0100 0001 01 0001 01 00 0001 01 0000",
       "Malformed MPI: checksum wrong"},
      {"secret mpi detail withheld", types::Tag::SecretKey, "04 00000001 10 0009 0100 0001 01 0001 01 00 0008 05 0005",
       "Malformed MPI: Details omitted, parsing secret"},
      {"sed", types::Tag::SED, "00112233", "Unsupported packet type.  Tag: Symmetrically Encrypted Data Packet"},
      {"truncated one-pass", types::Tag::OnePassSig, "03 00 08 01", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = from_hex(c.body_hex);
    packet::Packet p = packet::parse_body(c.tag, body);
    // Leaves before the write-back check, so an accepted body is compared for its kind here and
    // nothing more.
    if (c.error.empty()) {
      EXPECT_FALSE(p.is_unknown());
      continue;
    }
    const auto* u = p.get<packet::UnknownPacket>();
    // ASSERT ends the whole test, not just this row, because u is dereferenced below.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->error.report(), c.error);
    EXPECT_EQ(p.tag(), c.tag);
    // Unknown packets write back exactly what was read.
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(serialize::serialize_body(p, back));
    EXPECT_EQ(back, body);
  }
}

// Length octets in these rows must add up or the body would be refused. In "skesk v6 argon2" the
// count 0x26 = 38 covers 3 fixed octets, a specifier of 0x14 = 20 and an IV of 15. In "v6 secret
// usage 255" the count 0x1d = 29 covers the cipher, the specifier's length octet, 11 octets of
// specifier and an IV of 16.
TEST(PacketBody, AcceptedBodiesRoundTrip) {
  const std::pair<const char*, std::pair<types::Tag, std::string>> cases[] = {
      {"pkesk v6 anonymous", {types::Tag::PKESK, "06 00 19" + std::string(64, 'e') + " 02 aabb"}},
      {"pkesk v3 anonymous", {types::Tag::PKESK, "03 0000000000000000 01 0008 ff"}},
      {"skesk v4 no esk", {types::Tag::SKESK, "04 09 03 08 0102030405060708 60"}},
      {"skesk v4 unknown s2k", {types::Tag::SKESK, "04 09 99 0102"}},
      {"skesk v6 argon2", {types::Tag::SKESK, "06 26 09 02 14 04" + std::string(32, '1') + " 01 04 15" + std::string(30, '2') + " 0102"}},
      {"v6 secret usage 255", {types::Tag::SecretKey, "06 00000001 1b 00000020" + std::string(64, '1') + " ff 1d 07 0b 03 08 0102030405060708 ff" + std::string(32, '3') + " 0102"}},
      {"v4 secret legacy cipher 7", {types::Tag::SecretKey, "04 00000001 1b" + std::string(64, '1') + " 07" + std::string(32, '3') + " 0102"}},
      {"v4 secret gnu dummy", {types::Tag::SecretKey, "04 00000001 1b" + std::string(64, '1') + " ff 00 65 02 474e55 01"}},
      {"literal no name", {types::Tag::Literal, "62 00 00000000"}},
      {"literal unknown format", {types::Tag::Literal, "6d 03 616263 00000005 6869"}},
      {"private algorithm key", {types::Tag::PublicKey, "04 00000001 64 0003 05 0001 01 ff"}},
      {"user attribute", {types::Tag::UserAttribute, "0a 01 00112233"}},
      {"one-pass v6", {types::Tag::OnePassSig, "06 00 0a 1b 10" + std::string(32, '5') + std::string(64, '6') + " 01"}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const auto body = from_hex(c.second);
    packet::Packet p = packet::parse_body(c.first, body);
    // This check is needed beside the comparison below: an unknown packet also writes back what
    // was read, so equal octets alone would not show that the body had been refused.
    if (const auto* u = p.get<packet::UnknownPacket>()) {
      ADD_FAILURE() << u->error.report();
    }
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(serialize::serialize_body(p, back));
    EXPECT_EQ(back, body);
    // body_len works out the size apart from the octets just written, and a length announced from
    // it would be wrong if the two disagreed.
    EXPECT_EQ(serialize::body_len(p), body.size());
  }
}

// The first body reads as format 't' (74), a name length of 3, the name, four octets of date, and
// then everything left as content. parse_literal returns a result that can fail, unlike
// parse_body, so it is asserted before use.
TEST(PacketBody, LiteralFields) {
  auto lit = packet::parse_literal(from_hex("74 03 616263 00000005 6869"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->format, types::DataFormat::Text);
  EXPECT_EQ(lit->filename, from_hex("616263"));
  EXPECT_EQ(lit->date->secs(), 5u);
  EXPECT_EQ(lit->body.bytes(), from_hex("6869"));
  for (auto [octet, fmt] : {std::pair{'b', types::DataFormat::Binary}, {'t', types::DataFormat::Text}, {'u', types::DataFormat::Unicode}}) {
    EXPECT_EQ(types::DataFormat::from_octet(static_cast<std::uint8_t>(octet)), fmt);
  }
  auto empty = packet::parse_literal(from_hex("62 00 00000000"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->filename.empty());
  // A date of zero reads as no date at all, which is why the field is optional. The reverse
  // direction is checked in the Headers test, where a literal without a date writes four zero
  // octets.
  EXPECT_FALSE(empty->date);
}

// Writes a whole packet, header included. On failure it records the error and returns an empty
// vector, so the caller's comparison goes on without reading a value that is not there. The
// message after EXPECT_TRUE is evaluated just when the expectation fails, so error() is not called
// on a success.
std::vector<std::uint8_t> bytes_of(const packet::Packet& p) {
  auto r = serialize::to_bytes(p);
  EXPECT_TRUE(r) << r.error().report();
  return r ? *r : std::vector<std::uint8_t>{};
}

// The first header octet is 0xC0 combined with the tag: user ID 13 gives cd, marker 10 gives ca
// and literal 11 gives cb.
TEST(Serialize, Headers) {
  EXPECT_EQ(bytes_of(packet::Packet(types::Tag::UserID, packet::UserID{from_hex("6162636465")})), from_hex("cd05 6162636465"));
  // Five octets of body, one for the tag and one for the length.
  EXPECT_EQ(serialize::serialized_len(packet::Packet(types::Tag::UserID, packet::UserID{from_hex("6162636465")})), 7u);
  EXPECT_EQ(bytes_of(packet::Packet(types::Tag::Marker, packet::Marker{})), from_hex("ca03 504750"));
  // These sizes lie on both sides of each change in the length encoding. One octet reaches up to
  // 191 (bf). Two octets run from 192 (c000) to 8383: dfff is (0xdf - 192) * 256 + 0xff + 192.
  // From 8384 on, ff introduces a four-octet number, here 0x20c0.
  for (auto [n, hdr] : {std::pair<std::size_t, std::string>{191, "cdbf"}, {192, "cdc000"}, {8383, "cddfff"},
                        {8384, "cdff000020c0"}}) {
    auto octets = bytes_of(packet::Packet(types::Tag::UserID, packet::UserID{std::vector<std::uint8_t>(n, 'x')}));
    const auto expected = from_hex(hdr);
    // Compares just the header at the front; the size check that follows accounts for the n octets
    // of body.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), octets.begin())) << n;
    EXPECT_EQ(octets.size(), expected.size() + n);
  }
  packet::Literal empty;
  EXPECT_EQ(bytes_of(packet::Packet(types::Tag::Literal, empty)), from_hex("cb06 6200 00000000"));
}

// The material holds bare octets, and the writer derives the bit count from the first one. 01ff
// has 1 + 8 = 9 bits (0009), and 010001 has 1 + 16 = 17 bits (0011).
TEST(Serialize, MpiBitCountIsComputed) {
  packet::Key k;
  k.creation_time = types::Timestamp(1);
  k.pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  k.mpis = packet::PublicMaterial({{crypto::FieldKind::Mpi, from_hex("01ff")}, {crypto::FieldKind::Mpi, from_hex("010001")}});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(serialize::serialize_body(packet::Packet(types::Tag::PublicKey, k), out));
  EXPECT_EQ(out, from_hex("04 00000001 01 0009 01ff 0011 010001"));
}

// No recipient is set in either packet. Version 3 writes that as eight zero octets, while version
// 6 writes a single zero length octet.
TEST(Serialize, Pkesk) {
  packet::PKESK v3;
  v3.pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  v3.esk = packet::EskMaterial({{crypto::FieldKind::Mpi, from_hex("ff")}});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(serialize::serialize_body(packet::Packet(types::Tag::PKESK, v3), out));
  EXPECT_EQ(out, from_hex("03 0000000000000000 01 0008 ff"));

  packet::PKESK v6;
  v6.version = 6;
  v6.pk_algo = types::PublicKeyAlgorithm::X25519;
  v6.esk = packet::EskMaterial({{crypto::FieldKind::Octets, std::vector<std::uint8_t>(32, 7)}, {crypto::FieldKind::Prefixed, from_hex("0102")}});
  // Three octets for version, recipient length and algorithm, then the 32 fixed octets, then one
  // count octet and the two octets it counts.
  EXPECT_EQ(serialize::body_len(packet::Packet(types::Tag::PKESK, v6)), 3u + 32 + 3);
}

TEST(Serialize, SeipV2ChunkSizeAndDecryptedBody) {
  packet::SEIP s;
  s.version = 2;
  s.chunk_size_octet = 16;
  // The octet is an exponent offset by 6: 2 to the power 16 + 6 is 4194304. This is the largest
  // octet tested as valid, and the "chunk 17" row above is refused.
  EXPECT_EQ(s.chunk_size(), 4194304u);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(serialize::serialize_body(packet::Packet(types::Tag::SEIP, s), out));
  EXPECT_EQ(out[3], 16);
  // Four octets of version, cipher, AEAD mode and chunk size, followed by a salt of 32; the body
  // is empty.
  EXPECT_EQ(out.size(), 36u);

  // A processed body holds content that has already been decrypted. Writing it would put plaintext
  // into an encrypted container, so the serializer must refuse it.
  s.body = packet::ContainerBody::processed(from_hex("00"));
  auto r = serialize::to_bytes(packet::Packet(types::Tag::SEIP, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Invalid operation: Cannot encrypt, use serialize::stream::Encryptor");
}

TEST(Serialize, CompressedData) {
  // An unprocessed body writes back as it was read.
  auto parsed = packet::parse_compressed_data(from_hex("02 789c0300000000"));
  ASSERT_TRUE(parsed);
  packet::Packet p(types::Tag::CompressedData, *parsed);
  // The length 08 is one algorithm octet plus the seven octets of compressed data, which are
  // copied without being inflated.
  EXPECT_EQ(bytes_of(p), from_hex("c808 02789c0300000000"));

  // Structured content is compressed anew and stays within the announced bound.
  packet::CompressedData c;
  c.algo = types::CompressionAlgorithm::Zip;
  c.body = packet::ContainerBody::structured({packet::Packet(types::Tag::UserID, packet::UserID{std::vector<std::uint8_t>(1000, 'a')})});
  packet::Packet cp(types::Tag::CompressedData, c);
  auto octets = bytes_of(cp);
  // For content that still has to be compressed, serialized_len gives an upper bound and not the
  // exact size, so callers must not treat it as the number of octets written. The next check shows
  // that compression really took place, since the user ID alone has 1000 octets.
  EXPECT_LT(octets.size(), serialize::serialized_len(cp));
  EXPECT_LT(octets.size(), 100u);

  // The same content with another algorithm: the failure comes from the choice of BZip2 and is
  // reported as an error, with no fallback to another algorithm.
  c.algo = types::CompressionAlgorithm::BZip2;
  auto r = serialize::to_bytes(packet::Packet(types::Tag::CompressedData, c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Unsupported Compression algorithm: BZip2");
}

// An encrypted secret whose checksum is None is refused for a CFB key. The key is then changed to
// version 6 and tried again, and the message has to name the version of the key at hand.
TEST(Serialize, CfbSecretKeyNeedsChecksum) {
  packet::Key k;
  k.version = 4;
  k.pk_algo = types::PublicKeyAlgorithm::Ed25519;
  k.mpis = packet::PublicMaterial({{crypto::FieldKind::Octets, std::vector<std::uint8_t>(32, 1)}});
  packet::EncryptedSecret e;
  e.s2k = packet::S2K::iterated(types::HashAlgorithm::SHA256, {}, 65536);
  e.checksum = packet::SecretChecksum::None;
  k.secret = e;
  auto r = serialize::to_bytes(packet::Packet(types::Tag::SecretKey, k));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Invalid operation: In Key4 packets, CFB encrypted secret keys must be checksummed");
  k.version = 6;
  EXPECT_EQ(serialize::to_bytes(packet::Packet(types::Tag::SecretKey, k)).error().report(),
            "Invalid operation: In Key6 packets, CFB encrypted secret keys must be checksummed");
}

// Each row pairs a value with the length field that must hold it, mostly the largest value that
// fits and the first that does not. A value past the limit must give an InvalidArgument error; if
// its length were cut to the field's width instead, a reader would take the following octets for
// the wrong fields.
TEST(Serialize, ValuesTooLongForTheirLengthFieldsAreRefused) {
  using Octets = std::vector<std::uint8_t>;
  using K = crypto::FieldKind;
  // An MPI of `n` octets whose first octet is `first`.
  const auto mpi = [](std::size_t n, std::uint8_t first) {
    // The first octet decides the bit count. With 8192 octets, 0x7F gives 8191 * 8 + 7 = 65535
    // bits, the most a two-octet count can hold, and 0x80 gives 65536. n must be at least 1, since
    // at(0) throws on an empty vector.
    Octets v(n, 0x55);
    v.at(0) = first;
    return v;
  };
  const auto key = [](types::PublicKeyAlgorithm algo, packet::PublicMaterial m) {
    packet::Key k;
    k.pk_algo = algo;
    k.mpis = std::move(m);
    return packet::Packet(types::Tag::PublicKey, k);
  };
  // The salt size and one optional hashed subpacket vary, while the rest stays fixed, so a refusal
  // can be traced to one of the two.
  const auto v6_sig = [](std::size_t salt, std::optional<packet::Subpacket> hashed) {
    packet::Signature s;
    s.version = 6;
    s.type = types::SignatureType::Binary;
    s.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    s.hash_algo = types::HashAlgorithm::SHA512;
    s.salt = Octets(salt, 0x5A);
    if (hashed) {
      s.hashed_area.add(*hashed);
    }
    s.mpis = packet::SignatureMaterial({{K::Octets, Octets(64, 1)}});
    return packet::Packet(types::Tag::Signature, s);
  };
  const auto notation = [](std::size_t name, std::size_t value) {
    return packet::Subpacket(packet::sp::NotationData{{0, 0, 0, 0}, std::string(name, 'n'), Octets(value, 'v')}, false);
  };
  const auto argon2 = packet::S2K::argon2({}, 1, 4, 16);  // a 20-octet specifier
  Octets unknown_s2k_octets(256, 0);
  unknown_s2k_octets[0] = 50;  // an unassigned type takes the rest as its parameters
  packet::ByteReader unknown_s2k_reader(unknown_s2k_octets);
  // Parsing yields a specifier of all 256 octets, type included, which is one more than its count
  // octet can express.
  const packet::S2K unknown_s2k = *packet::S2K::parse(unknown_s2k_reader);
  // With the 20-octet argon2 specifier the parameters come to 3 + 20 + iv, so an IV of 232 gives
  // exactly 255 and 233 gives 256. Sizes of this kind are not real nonce lengths; they serve to
  // reach the limit.
  const auto skesk6 = [](packet::S2K s2k, std::size_t iv) {
    packet::SKESK s;
    s.version = 6;
    s.s2k = std::move(s2k);
    s.iv = Octets(iv, 7);
    s.esk = Octets(32, 8);
    return packet::Packet(types::Tag::SKESK, s);
  };
  // The parameter count works as for the SKESK: cipher, AEAD mode and specifier length make 3
  // octets, then come the 20 of the specifier and the IV. Changing the argon2 specifier shifts
  // both limits.
  const auto secret6 = [&](std::size_t iv) {
    packet::Key k;
    k.version = 6;
    k.pk_algo = types::PublicKeyAlgorithm::Ed25519;
    k.mpis = packet::PublicMaterial({{K::Octets, Octets(32, 1)}});
    packet::EncryptedSecret e;
    e.usage = 253;
    e.s2k = argon2;
    e.sym_algo = types::SymmetricAlgorithm::AES128;
    e.aead_algo = types::AEADAlgorithm::OCB;
    e.checksum = packet::SecretChecksum::None;
    e.iv = Octets(iv, 7);
    e.ciphertext = Octets(48, 9);
    k.secret = e;
    return packet::Packet(types::Tag::SecretKey, k);
  };
  using Write = std::function<Status(Octets&)>;
  // The packet is captured by value because the argument is gone by the time the loop calls the
  // returned function. Wrapping the call lets packet bodies and old format headers share one
  // table.
  const auto body = [](packet::Packet p) -> Write { return [p](Octets& out) { return serialize::serialize_body(p, out); }; };
  const auto old_header = [](packet::BodyLength len, packet::OldLengthType type) -> Write {
    return [=](Octets& out) { return packet::write_old_header(types::Tag::UserID, len, type, out); };
  };
  // A row without the clean flag makes no statement about octets left in the output after a
  // refusal, so a caller must not assume that the output is unchanged there.
  struct Case {
    const char* name;
    Write write;
    std::string error;   // empty: the value fits
    bool clean = false;  // a refusal writes nothing at all
  };
  const types::PublicKeyAlgorithm rsa = types::PublicKeyAlgorithm::RSAEncryptSign;
  const Octets p256_oid = from_hex("2a8648ce3d030107");
  const std::vector<Case> cases = {
      {"v6 signature salt of 255 octets", body(v6_sig(255, std::nullopt)), ""},
      {"v6 signature salt of 256 octets", body(v6_sig(256, std::nullopt)), "Salt too large", true},
      {"notation name of 65535 octets", body(v6_sig(32, notation(65535, 1))), ""},
      {"notation name of 65536 octets", body(v6_sig(32, notation(65536, 1))),
       "Notation name too long: 65536 octets (at most 65535)"},
      {"notation value of 65536 octets", body(v6_sig(32, notation(1, 65536))),
       "Notation value too long: 65536 octets (at most 65535)"},
      {"MPI of 65535 bits", body(key(rsa, packet::PublicMaterial({{K::Mpi, mpi(8192, 0x7F)}, {K::Mpi, mpi(3, 1)}}))), ""},
      {"MPI of 65536 bits", body(key(rsa, packet::PublicMaterial({{K::Mpi, mpi(8192, 0x80)}, {K::Mpi, mpi(3, 1)}}))),
       "MPI too long: 8192 octets (at most 65535 bits)", true},
      {"MPI of 8193 octets", body(key(rsa, packet::PublicMaterial({{K::Mpi, mpi(3, 1)}, {K::Mpi, mpi(8193, 1)}}))),
       "MPI too long: 8193 octets (at most 65535 bits)", true},
      {"MPI with a leading zero octet", body(key(rsa, packet::PublicMaterial({{K::Mpi, mpi(2, 0)}, {K::Mpi, mpi(3, 1)}}))),
       "MPI with a leading zero octet cannot be written", true},
      {"OID of 256 octets",
       body(key(types::PublicKeyAlgorithm::ECDSA, packet::PublicMaterial({{K::Oid, Octets(256, 0x2A)}, {K::Mpi, mpi(65, 4)}}))),
       "OID too long: 256 octets (at most 255)", true},
      {"KDF parameters of 256 octets",
       body(key(types::PublicKeyAlgorithm::ECDH,
                packet::PublicMaterial({{K::Oid, p256_oid}, {K::Mpi, mpi(65, 4)}, {K::Kdf, Octets(256, 1)}}))),
       "KDF parameters too long: 256 octets (at most 255)", true},
      {"length-prefixed field of 255 octets", body([&] {
         // Built by a lambda that is called on the spot, so that the packet fits into a table row.
         // The 255 octets fill the count octet of the prefixed field.
         packet::PKESK p;
         p.version = 6;
         p.pk_algo = types::PublicKeyAlgorithm::X25519;
         p.esk = packet::EskMaterial({{K::Octets, Octets(32, 1)}, {K::Prefixed, Octets(255, 2)}});
         return packet::Packet(types::Tag::PKESK, p);
       }()),
       ""},
      {"length-prefixed field of 256 octets", body([&] {
         packet::PKESK p;
         p.version = 6;
         p.pk_algo = types::PublicKeyAlgorithm::X25519;
         // One octet more than the count octet can hold; the 32 fixed octets before it have no
         // length field.
         p.esk = packet::EskMaterial({{K::Octets, Octets(32, 1)}, {K::Prefixed, Octets(256, 2)}});
         return packet::Packet(types::Tag::PKESK, p);
       }()),
       "Length-prefixed field too long: 256 octets (at most 255)"},
      // Version 6: one octet counts the S2K specifier, one the parameters (3 + S2K + IV).
      {"v6 SKESK parameters of 255 octets", body(skesk6(argon2, 232)), ""},
      {"v6 SKESK parameters of 256 octets", body(skesk6(argon2, 233)),
       "SKESK parameters too long: 256 octets (at most 255)", true},
      {"v6 SKESK S2K specifier of 256 octets", body(skesk6(unknown_s2k, 0)),
       "S2K specifier too long: 256 octets (at most 255)", true},
      {"v6 secret key parameters of 255 octets", body(secret6(232)), ""},
      {"v6 secret key parameters of 256 octets", body(secret6(233)),
       "Secret key parameters too long: 256 octets (at most 255)"},
      // The old format header checks its length before it writes its CTB.
      {"old header, one-octet length 255", old_header(packet::BodyLength::full(255), packet::OldLengthType::OneOctet), ""},
      {"old header, one-octet length 256", old_header(packet::BodyLength::full(256), packet::OldLengthType::OneOctet),
       "Length does not fit one octet", true},
      {"old header, two-octet length 65536", old_header(packet::BodyLength::full(65536), packet::OldLengthType::TwoOctets),
       "Length does not fit two octets", true},
      {"old header, partial four-octet length", old_header(packet::BodyLength::partial(512), packet::OldLengthType::FourOctets),
       "Old format lengths cannot be partial", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts with a marker octet, so that a refusal which cleared the buffer would be
    // noticed as well as one which added to it.
    Octets out = {0xEE};
    const Status r = c.write(out);
    // A row that fits is checked for success alone; its octets are not compared.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().report();
      continue;
    }
    // Moves on to the next row, because error() below has a meaning just for a failed result.
    if (r) {
      ADD_FAILURE() << "written without an error";
      continue;
    }
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument)) << r.error().report();
    EXPECT_EQ(r.error().display(), "Invalid argument: " + c.error);
    if (c.clean) {
      EXPECT_EQ(out, Octets{0xEE});
    }
  }
}

// A marker packet takes five octets, ca 03 504750. A buffer of four is refused with both sizes in
// the message. A larger one is accepted, and the result is the number of octets written, not the
// size of the buffer.
TEST(Serialize, IntoBuffer) {
  packet::Packet p(types::Tag::Marker, packet::Marker{});
  std::vector<std::uint8_t> buf(4);
  auto r = serialize::serialize_into_buffer(p, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Invalid argument: Invalid buffer size, expected 5, got 4");
  buf.resize(10);
  EXPECT_EQ(*serialize::serialize_into_buffer(p, buf), 5u);
}

// The count octet is a small floating-point number: (16 + low four bits) shifted left by (high
// four bits + 6). 255 gives 31 << 21 = 65011712, 0 gives 16 << 6 = 1024, and 0x60 gives 16 << 12 =
// 65536.
TEST(S2K, CountsAndLengths) {
  EXPECT_EQ(packet::S2K::decode_count(255), 65011712u);
  EXPECT_EQ(packet::S2K::decode_count(0), 1024u);
  EXPECT_EQ(*packet::S2K::encode_count(65536), 0x60);
  // The next value after 65536 is 17 << 12 = 69632, so 65537 has no encoding. It is refused and
  // not rounded.
  auto bad = packet::S2K::encode_count(65537);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().report(), "Invalid argument: S2K: cannot encode iteration count of 65537");
  // The type octet is included: argon2 has 1 + 16 of salt + 3 parameters, iterated has type, hash,
  // 8 of salt and count, salted lacks the count, and simple lacks the salt too. The implicit form
  // has no octets of its own.
  EXPECT_EQ(packet::S2K::argon2({}, 1, 4, 21).serialized_len(), 20u);
  EXPECT_EQ(packet::S2K::iterated(types::HashAlgorithm::SHA256, {}, 1024).serialized_len(), 11u);
  EXPECT_EQ(packet::S2K::salted(types::HashAlgorithm::SHA256, {}).serialized_len(), 10u);
  EXPECT_EQ(packet::S2K::simple(types::HashAlgorithm::SHA256).serialized_len(), 2u);
  EXPECT_EQ(packet::S2K::implicit().serialized_len(), 0u);
}

}  // namespace
}  // namespace pypelvane
