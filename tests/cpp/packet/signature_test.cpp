// Signature bodies and subpacket areas: layouts, every check that catches a real fault, and the
// octet-exact round trip.
#include <gtest/gtest.h>

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/packet.h"
#include "openpgp/serialize/serialize.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;

// The error text of a result that should have failed: a result that did not fails the comparison
// instead of being read as an error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().report();
}

// A version 4 RSA signature with the given subpacket areas (hex).
std::vector<std::uint8_t> v4_sig(const std::string& hashed, const std::string& unhashed = "") {
  // The areas are converted first because their octet counts go in front of them. The fixed parts
  // are version 4, type 00, algorithm 1 and hash 8 before the areas, and the digest prefix abcd
  // with one 8-bit MPI after them. Other tests rely on this layout: they patch the version at
  // index 0 and the algorithm at index 2, and read the hashed area from index 4. An area must stay
  // below 65536 octets to fit its count.
  auto h = from_hex(hashed);
  auto u = from_hex(unhashed);
  std::vector<std::uint8_t> out;
  packet::ByteWriter(out)
      .bytes(from_hex("04 00 01 08"))
      .be16(static_cast<std::uint16_t>(h.size()))
      .bytes(h)
      .be16(static_cast<std::uint16_t>(u.size()))
      .bytes(u)
      .bytes(from_hex("abcd 0008 ff"));
  return out;
}

// The first octet of a row is the subpacket length, which counts the tag octet as well as the
// body. "05 02 0000" promises five octets, but three follow. The "0d 14" notation has 13 - 1 = 12
// octets of body, while its fields add up to 4 + 2 + 2 + 1 + 1 = 10. The issuer fingerprint of
// length 0x15 = 21 has 20 octets of body, and a version octet plus a version 4 fingerprint needs
// 21.
TEST(Signature, SubpacketErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"05 02 0000", "Malformed packet: Subpacket extends beyond the end of the subpacket area"},
      {"00", "Malformed packet: Zero-length subpacket"},
      {"02 04 02", "Malformed packet: Invalid value for bool: 2"},
      {"04 06 616263", "Malformed packet: Regular expression not 0-terminated"},
      {"17 0c 00 01" + std::string(40, 'a'), "Invalid argument: Most significant bit of class must be set"},
      {"05 0c 80 01 0203", "Malformed packet: Short revocation key subpacket"},
      {"06 10 0102030405", "Malformed packet: Malformed issuer subpacket: expect 8 bytes (got 5)"},
      {"0d 14 80000000 0001 0001 61 62 63 64", "Malformed packet: Malformed notation data subpacket: expected 10 bytes, got 12"},
      {"0a 14 80000000 0001 0000 ff", "9x"},
      {"01 1d", "Malformed packet: Short reason for revocation subpacket"},
      {"01 21", "Malformed packet: Short issuer fingerprint subpacket"},
      {"15 21 04" + std::string(38, 'a'), "Malformed packet: Malformed issuer fingerprint subpacket: expected 21 bytes, got 20"},
      {"15 23 04" + std::string(38, 'a'), "Malformed packet: Malformed intended recipient subpacket: expected 21 bytes, got 20"},
      {"04 25 010203", "Bad signature: Wrong number of bytes in certification subpacket"},
      {"04 27 090203", "Bad signature: Wrong number of bytes in preferred AEAD Ciphersuites subpacket"},
      {"06 02 0000000102", "Malformed packet: Malformed subpacket: body length is 5 bytes, but read 4"},
      {"02 1f 01", "Malformed packet: Short signature target subpacket"},
  };
  for (const auto& [hashed, expected] : cases) {
    SCOPED_TRACE(hashed);
    // parse_signature reports the error itself; the turning of a refused body into an unknown
    // packet happens in parse_body.
    auto r = packet::parse_signature(v4_sig(hashed));
    ASSERT_FALSE(r);
    // "9x" is a marker within the table, not an error text: it selects a comparison of the
    // beginning alone, for the row whose one-octet name is ff.
    if (expected.ends_with("9x")) {
      // The name must be UTF-8.
      EXPECT_TRUE(r.error().report().starts_with("Malformed packet: invalid utf-8")) << r.error().report();
    } else {
      EXPECT_EQ(r.error().report(), expected);
    }
  }
}

// Nine subpackets go into the hashed area and the issuer into the unhashed one. The indexes used
// below follow the order of the rows, so a subpacket inserted in the middle shifts them.
TEST(Signature, SubpacketValues) {
  auto sig = packet::parse_signature(v4_sig(
      "05 02 65a1b2c3"                // creation time
      "05 06 61626300"                // regular expression "abc"
      "02 1d 20"                      // reason: UID retired, empty
      "02 1d 69"                      // reason: private 105
      "16 21 04" + std::string(40, 'b') +  // issuer fingerprint v4
      "22 21 05" + std::string(64, 'c') +  // issuer fingerprint v5: kept unknown
      "02 a4 00"                      // tag 36, critical: unknown
      "03 1b 0300"                    // key flags with padding
      "05 27 09020703",               // AEAD ciphersuites
      "09 10 0102030405060708"));     // issuer
  ASSERT_TRUE(sig) << sig.error().report();
  EXPECT_EQ(sig->creation_time(), types::Timestamp(0x65a1b2c3u));
  const auto* regex = sig->hashed_area.get<packet::sp::RegularExpression>();
  ASSERT_NE(regex, nullptr);
  // The terminating zero belongs to the encoding and is not part of the stored value; the writer
  // has to add it again for the comparison at the end to hold.
  EXPECT_EQ(regex->regex, from_hex("616263"));
  const auto& packets = sig->hashed_area.packets();
  ASSERT_EQ(packets.size(), 9u);
  EXPECT_EQ(std::get<packet::sp::ReasonForRevocation>(packets[2].value()).code, types::ReasonForRevocation::UIDRetired);
  EXPECT_TRUE(std::get<packet::sp::ReasonForRevocation>(packets[3].value()).code.is_private());
  EXPECT_TRUE(std::get<packet::sp::IssuerFingerprint>(packets[4].value()).fp.is_v4());
  const auto& v5 = std::get<packet::sp::IssuerFingerprint>(packets[5].value()).fp;
  // A fingerprint of a version that is not supported does not fail the signature. Its version and
  // octets are kept, so it can be written back.
  EXPECT_TRUE(v5.is_unknown());
  EXPECT_EQ(v5.version(), 5);
  ASSERT_TRUE(std::holds_alternative<packet::sp::Unknown>(packets[6].value()));
  // The tag octet a4 is 0x80 + 36: the high bit is the critical flag and is split from the tag.
  // Parsing accepts an unknown critical subpacket and leaves the flag for later code to judge.
  EXPECT_EQ(packets[6].tag(), 36);
  EXPECT_TRUE(packets[6].critical());
  ASSERT_TRUE(sig->key_flags());
  // 03 sets the certify and sign bits, and the zero octet after it is reported as padding instead
  // of being dropped, since it has to be written back.
  EXPECT_EQ(sig->key_flags()->debug(), "CS+padding(1 bytes)");
  const auto* aead = sig->hashed_area.get<packet::sp::PreferredAEADCiphersuites>();
  ASSERT_NE(aead, nullptr);
  // The four octets 09 02 07 03 form two pairs of cipher and AEAD mode, which is why an odd number
  // of octets is refused in the error table.
  EXPECT_EQ(aead->suites.size(), 2u);
  // The last reason wins a lookup by tag.
  const auto* reason = sig->hashed_area.lookup(packet::SubpacketTag::ReasonForRevocation);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::get<packet::sp::ReasonForRevocation>(reason->value()).code, types::ReasonForRevocation::from_octet(105));
  EXPECT_EQ(sig->issuers().size(), 1u);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(sig->serialize(back));
  EXPECT_EQ(back, v4_sig(
      "05 02 65a1b2c3" "05 06 61626300" "02 1d 20" "02 1d 69" "16 21 04" + std::string(40, 'b') +
          "22 21 05" + std::string(64, 'c') + "02 a4 00" "03 1b 0300" "05 27 09020703",
      "09 10 0102030405060708"));
}

// The hashed area is part of what a signature signs, so re-encoding a length would change the
// digest and break the signature. The first subpacket spends five octets on the length 5, where
// one would do. The second uses c000 for 192: one tag octet, 03 and 190 zeros.
TEST(Signature, NonCanonicalLengthsAreKept) {
  const auto body = v4_sig("ff00000005 02 65a1b2c3" "c000 1b 03" + std::string(380, '0'));
  auto sig = packet::parse_signature(body);
  ASSERT_TRUE(sig) << sig.error().report();
  ASSERT_FALSE(sig->hashed_area.packets().empty());
  EXPECT_EQ(sig->hashed_area.packets()[0].raw_length(), from_hex("ff00000005"));
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(sig->serialize(back));
  EXPECT_EQ(back, body);
  // The size has to count the length octets as they were read, five for the first subpacket, and
  // not the shorter canonical form.
  EXPECT_EQ(sig->serialized_len(), body.size());

  // A subpacket made by the program uses the canonical encoding.
  packet::Signature fresh = *sig;
  // Replacing the area drops the subpackets that carry stored length octets; the rest of the
  // parsed signature is reused.
  fresh.hashed_area = packet::SubpacketArea();
  fresh.hashed_area.add(packet::Subpacket(packet::sp::SignatureCreationTime{types::Timestamp(1)}, false));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(fresh.serialize(out));
  // Skips the four leading octets and takes eight: the area's count 0006 and the subpacket, whose
  // length 5 now needs a single octet.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 12), from_hex("0006 05 02 00000001"));
}

TEST(Signature, VersionsAndAlgorithms) {
  auto ecdh = v4_sig("");
  // Algorithm 18 is ECDH, which can encrypt but not sign.
  ecdh[2] = 18;
  EXPECT_EQ(error_of(packet::parse_signature(ecdh)), "Malformed packet: not a signature algorithm");
  auto v5 = v4_sig("");
  v5[0] = 5;
  EXPECT_EQ(error_of(packet::parse_signature(v5)), "Malformed packet: unknown version");
  // The octet after the version must be 5, for the signature type and the four octets of time.
  EXPECT_EQ(error_of(packet::parse_signature(from_hex("03 04 00"))),
            "Malformed packet: invalid length (a v3 sig has 5 bytes of hashed data)");

  // Version 3: creation time and issuer become subpackets and are written back from there.
  const auto v3 = from_hex("03 05 00 00000005 0102030405060708 01 08 abcd 0008 ff");
  auto s3 = packet::parse_signature(v3);
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->creation_time(), types::Timestamp(5));
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(s3->serialize(back));
  EXPECT_EQ(back, v3);
  // A version 3 body has room for a time and an issuer but not for other subpackets. Writing
  // therefore fails, where dropping the new subpacket would lose data without notice. The message
  // lists the hashed area, with the creation time (2) and the added one (7).
  s3->hashed_area.add(packet::Subpacket(packet::sp::Revocable{true}, false));
  // serialize appends to its output, so the buffer is emptied before each reuse.
  back.clear();
  EXPECT_EQ(error_of(s3->serialize(back)),
            "Invalid argument: Invalid v3 signature: subpackets are not allowed: 2: 00000005, 7: 01");

  // Version 6 with a salt and Ed25519 material.
  const auto v6 = from_hex("06 00 1b 08 00000006 05 02 00000001 00000000 abcd 10" + std::string(32, '9') +
                           std::string(128, '1'));
  auto s6 = packet::parse_signature(v6);
  ASSERT_TRUE(s6) << s6.error().report();
  EXPECT_EQ(s6->salt.size(), 16u);
  back.clear();
  ASSERT_TRUE(s6->serialize(back));
  EXPECT_EQ(back, v6);

  // Trailing octets after fixed-size material are not silently dropped.
  auto longer = v6;
  // Ed25519 material has a fixed 64 octets, so the added octet belongs to no field and must be
  // reported.
  longer.push_back(0);
  EXPECT_EQ(error_of(packet::parse_signature(longer)), "Invalid operation: Excess data after packet");
}

TEST(Signature, V6SaltSizeFollowsTheHash) {
  // RFC 9580 §5.2.3 and Table 23: a v6 signature's salt has the size its hash algorithm fixes. The
  // parser keeps the salt as given (the packet writes back unchanged); verification's salt check
  // refuses any other size.
  auto v6_sig = [](std::uint8_t hash, std::size_t salt_len) {
    auto body = from_hex("06 00 1b 00 00000006 05 02 00000001 00000000 abcd");
    body[3] = hash;
    body.push_back(static_cast<std::uint8_t>(salt_len));
    body.insert(body.end(), salt_len, 0x5a);
    body.insert(body.end(), 64, 0x11);  // Ed25519 material
    return body;
  };
  struct Case {
    const char* hash;
    std::uint8_t octet;
    std::size_t salt;
  };
  const Case cases[] = {{"SHA256", 8, 16},  {"SHA384", 9, 24},   {"SHA512", 10, 32},
                        {"SHA224", 11, 16}, {"SHA3-256", 12, 16}, {"SHA3-512", 14, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    const auto good = v6_sig(c.octet, c.salt);
    const packet::Packet p = packet::parse_body(types::Tag::Signature, good);
    const packet::Signature* s = p.get<packet::Signature>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->salt.size(), c.salt);
    EXPECT_TRUE(crypto::hash::check_v6_salt(s->hash_algo, s->salt));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(s->serialize(back));
    EXPECT_EQ(back, good);
    // Tries no salt, one octet less, one more, and a size that is right for a different hash: 32
    // where 16 is expected, otherwise 16. The last shows that the check depends on the algorithm
    // and not on a list of permitted sizes.
    for (const std::size_t wrong : {std::size_t{0}, c.salt - 1, c.salt + 1, c.salt == 16 ? std::size_t{32} : std::size_t{16}}) {
      SCOPED_TRACE(wrong);
      const packet::Packet q = packet::parse_body(types::Tag::Signature, v6_sig(c.octet, wrong));
      const packet::Signature* w = q.get<packet::Signature>();
      ASSERT_NE(w, nullptr);  // kept as given
      EXPECT_EQ(w->salt.size(), wrong);
      const auto check = crypto::hash::check_v6_salt(w->hash_algo, w->salt);
      ASSERT_FALSE(check);
      // A wrong size for a known hash counts as a bad signature, whereas a hash without a salt
      // size gives UnsupportedHashAlgorithm further down. Callers can tell the two apart by kind.
      EXPECT_TRUE(check.error().is(ErrorKind::BadSignature));
      EXPECT_EQ(check.error().report(), "Bad signature: bad salt length, expected " + std::to_string(c.salt) +
                                            " got " + std::to_string(wrong));
    }
  }
  // Algorithms without a salt size (MD5, SHA-1, RIPEMD-160, unknown ones) cannot make v6 signatures.
  for (const int octet : {1, 2, 3, 100}) {
    const packet::Packet p = packet::parse_body(types::Tag::Signature, v6_sig(static_cast<std::uint8_t>(octet), 20));
    const packet::Signature* s = p.get<packet::Signature>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->salt.size(), 20u);
    const auto check = crypto::hash::check_v6_salt(s->hash_algo, s->salt);
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().is(ErrorKind::UnsupportedHashAlgorithm));
  }
}

TEST(Signature, EmbeddedSignatures) {
  const auto inner = v4_sig("05 02 00000001");
  std::string inner_hex;
  for (auto b : inner) {
    static const char* d = "0123456789abcdef";
    inner_hex += d[b >> 4];
    inner_hex += d[b & 15];
  }
  // The length includes the tag octet: the inner signature has 19 octets, so this is 20, written
  // as "14". The two hex digits stand for a one-octet length, so the inner signature must stay
  // small enough for a total below 192.
  const auto len = static_cast<unsigned>(inner.size() + 1);
  const std::string sub = std::string(1, "0123456789abcdef"[len >> 4]) + "0123456789abcdef"[len & 15] + " 20 " + inner_hex;
  auto outer = packet::parse_signature(v4_sig("", sub));
  ASSERT_TRUE(outer) << outer.error().report();
  const auto* emb = outer->unhashed_area.get<packet::sp::EmbeddedSignature>();
  ASSERT_NE(emb, nullptr);
  ASSERT_NE(emb->sig, nullptr);
  EXPECT_EQ(emb->sig->creation_time(), types::Timestamp(1));

  // Nesting is refused; a broken inner signature names its error.
  auto nested = packet::parse_signature(v4_sig("", sub), true);
  EXPECT_EQ(error_of(nested), "Malformed packet: Nested embedded signatures are not allowed");
  auto broken = packet::parse_signature(v4_sig("", "03 20 0400"));
  ASSERT_FALSE(broken);
  // Just the beginning is compared, as the inner parser's own error follows it.
  EXPECT_TRUE(broken.error().report().starts_with("Invalid operation: Not a Signature packet: ")) << broken.error().report();

  // An embedded signature that cannot be written fails the outer one instead of leaving an
  // empty subpacket behind.
  packet::Signature unwritable = *emb->sig;
  unwritable.version = 3;
  packet::Signature holder = *outer;
  holder.unhashed_area = packet::SubpacketArea();
  holder.unhashed_area.add(packet::Subpacket(packet::sp::EmbeddedSignature{std::make_shared<const packet::Signature>(unwritable)}, false));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(holder.serialize(out).error().report(),
            "Invalid argument: Invalid v3 signature, missing issuer.");
}

// An exportable flag of 0 in the hashed area blocks export_packet but not serialize, so a local
// certification can still be stored.
TEST(Signature, Exportability) {
  auto local = packet::parse_signature(v4_sig("02 04 00"));
  ASSERT_TRUE(local);
  packet::Packet p(types::Tag::Signature, *local);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(serialize::serialize(p, out));
  out.clear();
  EXPECT_EQ(error_of(serialize::export_packet(p, out)), "Invalid operation: Cannot export non-exportable certification");

  // The same subpacket in the unhashed area does not prevent export.
  auto unhashed = packet::parse_signature(v4_sig("", "02 04 00"));
  out.clear();
  EXPECT_TRUE(serialize::export_packet(packet::Packet(types::Tag::Signature, *unhashed), out));

  // Class c0 is the required bit 0x80 plus 0x40, which marks the designated revoker as sensitive.
  // Unlike the exportable flag, it prevents export even from the unhashed area.
  auto sensitive = packet::parse_signature(v4_sig("", "17 0c c0 01" + std::string(40, 'a')));
  ASSERT_TRUE(sensitive) << sensitive.error().report();
  out.clear();
  EXPECT_EQ(error_of(serialize::export_packet(packet::Packet(types::Tag::Signature, *sensitive), out)),
            "Invalid operation: Cannot export signature with sensitive designated revoker");
}

}  // namespace
}  // namespace pypelvane
