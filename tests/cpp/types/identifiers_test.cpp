/*
 * Checks the small value types of the OpenPGP layer: one-octet identifiers, curve OIDs, flag
 * bitfields, 32-bit times, fingerprints and key IDs. The common theme is that unknown input is
 * kept: unrecognised octets, OIDs, flag bits and fingerprint lengths must survive conversion and
 * still print something useful. Rejection is expected only where a value cannot be represented or
 * contradicts a stated version. Each test builds its own values, and the fingerprint and key ID
 * tests take their octets from a shared counting helper.
 */
#include <gtest/gtest.h>

#include "openpgp/types/bitfield.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/time.h"

namespace pypelvane {
namespace {

// Every octet converts to a value and back to itself.
template <class Id>
void expect_total_round_trip() {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int o = 0; o < 256; ++o) {
    auto v = Id::from_octet(static_cast<std::uint8_t>(o));
    EXPECT_EQ(v.octet(), o);
    EXPECT_EQ(Id::from_octet(v.octet()), v);
    EXPECT_FALSE(v.display().empty());
  }
}

TEST(Identifiers, EveryOctetRoundTrips) {
  expect_total_round_trip<types::PublicKeyAlgorithm>();
  expect_total_round_trip<types::SymmetricAlgorithm>();
  expect_total_round_trip<types::AEADAlgorithm>();
  expect_total_round_trip<types::HashAlgorithm>();
  expect_total_round_trip<types::CompressionAlgorithm>();
  expect_total_round_trip<types::Tag>();
  expect_total_round_trip<types::SignatureType>();
  expect_total_round_trip<types::ReasonForRevocation>();
  expect_total_round_trip<types::DataFormat>();
}

// Holds text already rendered, since the rows mix different identifier types and both display()
// and display_long().
struct DisplayCase {
  std::string shown;
  std::string expected;
};

// The rows probe the edges of the private range: 100 and 110 print as private, while 111 is
// unknown again. For tags, 61 is private and 64 is unknown.
TEST(Identifiers, DisplayTexts) {
  const DisplayCase cases[] = {
      {types::PublicKeyAlgorithm::from_octet(21).display(), "Unknown algo 21"},
      {types::PublicKeyAlgorithm::from_octet(21).display_long(), "Unknown public key algorithm 21"},
      {types::PublicKeyAlgorithm::from_octet(105).display(), "Private algo 105"},
      {types::PublicKeyAlgorithm::from_octet(105).display_long(), "Private/Experimental public key algorithm 105"},
      {types::PublicKeyAlgorithm::from_octet(111).display(), "Unknown algo 111"},
      {types::PublicKeyAlgorithm::RSAEncrypt.display(), "RSA"},
      {types::PublicKeyAlgorithm::RSAEncrypt.display_long(), "RSA Encrypt-Only"},
      {types::PublicKeyAlgorithm::MLKEM1024_X448.display(), "ML-KEM-1024+X448"},
      {types::SymmetricAlgorithm::TripleDES.display(), "3DES"},
      {types::SymmetricAlgorithm::TripleDES.display_long(), "TripleDES (EDE-DES, 168 bit key derived from 192))"},
      {types::SymmetricAlgorithm::from_octet(5).display(), "Unknown symmetric key algo 5"},
      {types::SymmetricAlgorithm::from_octet(100).display_long(), "Private/Experimental symmetric key algorithm 100"},
      {types::AEADAlgorithm::from_octet(4).display_long(), "Unknown AEAD algorithm 4"},
      {types::HashAlgorithm::RipeMD.display(), "RipeMD160"},
      {types::HashAlgorithm::from_octet(13).display(), "Unknown hash algorithm 13"},
      {types::HashAlgorithm::from_octet(110).display(), "Private/Experimental hash algorithm 110"},
      {types::CompressionAlgorithm::Zip.display(), "ZIP"},
      {types::CompressionAlgorithm::from_octet(4).display(), "Unknown compression algorithm 4"},
      {types::Tag::SEIP.display(), "Sym. Encrypted and Integrity Protected Data Packet"},
      {types::Tag::from_octet(15).display(), "Unknown Packet 15"},
      {types::Tag::from_octet(61).display(), "Private/Experimental Packet 61"},
      {types::Tag::from_octet(64).display(), "Unknown Packet 64"},
      {types::SignatureType::SubkeyBinding.display(), "SubkeyBinding"},
      {types::SignatureType::from_octet(0x17).display(), "Unknown signature type 0x17"},
      {types::SignatureType::from_octet(0xFF).display(), "Unknown signature type 0xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, c.expected);
  }
}

TEST(Identifiers, Variants) {
  // Unknown and Private are separate kinds, and both keep the octet they were made from.
  EXPECT_EQ(types::PublicKeyAlgorithm::from_octet(21).kind(), types::PublicKeyAlgorithm::Kind::Unknown);
  EXPECT_EQ(types::PublicKeyAlgorithm::from_octet(105).kind(), types::PublicKeyAlgorithm::Kind::Private);
  EXPECT_EQ(types::SymmetricAlgorithm::from_octet(0), types::SymmetricAlgorithm::Unencrypted);
  EXPECT_TRUE(types::SymmetricAlgorithm::from_octet(6).is_unknown());
  EXPECT_EQ(types::HashAlgorithm::from_octet(14), types::HashAlgorithm::SHA3_512);
  EXPECT_TRUE(types::HashAlgorithm::from_octet(13).is_unknown());
  EXPECT_EQ(types::HashAlgorithm::SHA256.kind(), types::HashAlgorithm::Kind::SHA256);
  EXPECT_EQ(types::DataFormat::from_octet('u'), types::DataFormat::Unicode);
  EXPECT_TRUE(types::DataFormat::from_octet('l').is_unknown());
  // An unknown format still returns its original octet, so it can be written back unchanged.
  EXPECT_EQ(types::DataFormat::from_octet('l').octet(), 'l');
  EXPECT_EQ(types::Tag::AED.octet(), 20);
  // The index is the position among the named variants, not the octet: AED has octet 20 but index
  // 18.
  EXPECT_EQ(types::Tag::AED.named_index(), 18u);
}

TEST(Identifiers, OrderIsVariantOrderThenOctet) {
  // Named variants first, then the catch-alls; Unknown tags sort before Private tags.
  EXPECT_LT(types::PublicKeyAlgorithm::MLKEM1024_X448, types::PublicKeyAlgorithm::from_octet(100));
  // Private sorts before Unknown here, so 110 comes before 4 although its octet is larger. Tags
  // use the opposite order, as the comparison of 64 with 60 shows.
  EXPECT_LT(types::PublicKeyAlgorithm::from_octet(110), types::PublicKeyAlgorithm::from_octet(4));
  EXPECT_LT(types::PublicKeyAlgorithm::from_octet(4), types::PublicKeyAlgorithm::from_octet(5));
  EXPECT_LT(types::Tag::from_octet(64), types::Tag::from_octet(60));
  EXPECT_LT(types::Tag::Padding, types::Tag::from_octet(15));
  EXPECT_EQ(types::PublicKeyAlgorithm::from_octet(40), types::PublicKeyAlgorithm::from_octet(40));
}

TEST(Curve, KnownAndUnknownOids) {
  // Only the OID body, without a DER tag or length. The first octet packs two arcs: 0x2A is 42 = 1
  // * 40 + 2, giving 1.2. Later arcs use 7 bits per octet, with the high bit meaning more follows:
  // 86 48 is 6 * 128 + 72 = 840.
  const std::uint8_t p256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  auto c = types::Curve::from_oid(p256);
  EXPECT_EQ(c.kind(), types::Curve::Kind::NistP256);
  EXPECT_EQ(c.display(), "NIST P-256");
  EXPECT_TRUE(std::ranges::equal(c.oid(), p256));

  const std::uint8_t cv[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
  EXPECT_EQ(types::Curve::from_oid(cv).display_long(), "Elliptic curve Diffie-Hellman using D.J. Bernstein's Curve25519");

  const std::uint8_t ed448[] = {0x2B, 0x65, 0x70};
  auto u = types::Curve::from_oid(ed448);
  // An OID without a named curve is no error: its octets are kept and printed in dotted form, here
  // 0x2B as 1.3, then 101 and 112.
  EXPECT_EQ(u.kind(), types::Curve::Kind::Unknown);
  EXPECT_EQ(u.display(), "Unknown curve 1.3.101.112");
  EXPECT_EQ(u.display_long(), "Unknown curve (OID: 1.3.101.112)");
  EXPECT_TRUE(std::ranges::equal(u.oid(), ed448));

  // Multi-octet arcs and the empty OID survive.
  EXPECT_EQ(types::Curve::dotted(p256), "1.2.840.10045.3.1.7");
  // With no arcs the dotted text is empty, so the display ends in the space after "curve".
  EXPECT_EQ(types::Curve::from_oid({}).display(), "Unknown curve ");
  EXPECT_TRUE(types::Curve::from_oid({}).oid().empty());
}

TEST(Bitfield, KeyFlagsKeepPaddingAndUnknownBits) {
  const std::uint8_t octets[] = {0x03, 0x00};
  types::KeyFlags f(octets);
  EXPECT_TRUE(std::ranges::equal(f.octets(), octets));
  // The trailing zero octet sets no flag but is still stored and reported, since dropping it would
  // change the octets written back.
  EXPECT_EQ(f.debug(), "CS+padding(1 bytes)");
  EXPECT_TRUE(f.for_certification());
  EXPECT_TRUE(f.for_signing());
  EXPECT_FALSE(f.for_storage_encryption());

  // Bits count from the lowest bit of the first octet. 0x0C sets bits 2 and 3, shown as Et and Er;
  // 0x40 is bit 6, and the low bit of the second octet is bit 8. Bits without a name print as #
  // and their number.
  const std::uint8_t odd[] = {0x40 | 0x0C, 0x01};
  EXPECT_EQ(types::KeyFlags(odd).debug(), "EtEr#6#8");
  EXPECT_EQ(types::KeyFlags().debug(), "");

  const std::uint8_t a[] = {0x01};
  const std::uint8_t b[] = {0x02, 0x00, 0x80};
  // The union is as long as the longer operand: 01 | 02 gives 03, and the remaining octets 00 80
  // come from b alone.
  auto u = types::KeyFlags(a) | types::KeyFlags(b);
  const std::uint8_t expected[] = {0x03, 0x00, 0x80};
  EXPECT_TRUE(std::ranges::equal(u.octets(), expected));
}

TEST(Bitfield, FeaturesAndServerPreferences) {
  // 0x09 sets bits 0 and 3. Unlike key flags, these names are joined with a comma, which also
  // precedes the padding note below.
  const std::uint8_t feat[] = {0x09};
  EXPECT_EQ(types::Features(feat).debug(), "SEIPDv1, SEIPDv2");
  EXPECT_TRUE(types::Features(feat).supports_seipd_v2());
  const std::uint8_t prefs[] = {0x80, 0x00};
  EXPECT_EQ(types::KeyServerPreferences(prefs).debug(), "no modify, +padding(1 bytes)");
}

TEST(Time, TimestampBounds) {
  using namespace std::chrono;
  // Fractions of a second are cut off, not rounded: 999 milliseconds do not carry into the next
  // second.
  EXPECT_EQ(types::Timestamp::from_system_time(SystemTime{} + seconds(1700000000) + milliseconds(999))->secs(), 1700000000u);
  EXPECT_EQ(types::Timestamp::from_system_time(SystemTime{} + seconds(UINT32_MAX))->secs(), UINT32_MAX);

  // 2^32 is the first second that does not fit in 32 bits. The shift is done in 64 bits because it
  // would overflow a 32-bit int.
  auto too_late = types::Timestamp::from_system_time(SystemTime{} + seconds(std::int64_t{1} << 32));
  ASSERT_FALSE(too_late);
  EXPECT_TRUE(too_late.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(too_late.error().display(),
            "Invalid argument: time UnixTime(4294967296s) is not representable in OpenPGP");
  // Times before the epoch are refused as well, as the stored value is unsigned.
  EXPECT_FALSE(types::Timestamp::from_system_time(SystemTime{} - seconds(1)));
  // Needs a machine clock set later than 1700000000, which falls in November 2023.
  EXPECT_GT(types::Timestamp::now().secs(), 1700000000u);
}

TEST(Time, DurationBounds) {
  using namespace std::chrono;
  // Same upper bound as for timestamps: 2^32 - 1 fits and one more fails.
  EXPECT_EQ(types::Duration::from_std(seconds(4294967295))->secs(), 4294967295u);
  auto d = types::Duration::from_std(seconds(4294967296));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "Invalid argument: Duration exceeds u32: 4294967296s");
  EXPECT_EQ(types::Duration::from_std(milliseconds(1500))->secs(), 1u);
}

TEST(Time, Text) {
  using namespace std::chrono;
  EXPECT_EQ(fmt::time_text(SystemTime{} + seconds(1706702400)), "2024-01-31T12:00:00Z");
  EXPECT_EQ(fmt::time_text(SystemTime{}), "1970-01-01T00:00:00Z");
  // A time before the epoch falls back to signed seconds, with the fraction kept.
  EXPECT_EQ(fmt::time_text(SystemTime{} - milliseconds(1500)), "UnixTime(-1.5s)");
}

// Returns n octets counting up from start, wrapping after 255. Twenty octets from 0xA0 end at
// 0xB3, so a text shows which octets were picked.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(start + i);
  }
  return v;
}

TEST(Fingerprint, FromOctets) {
  // Without a stated version the length decides: 20 octets mean v4, 32 mean v6, and other lengths
  // give an unknown fingerprint without a version.
  auto v4 = types::Fingerprint::from_octets(iota_bytes(20));
  EXPECT_TRUE(v4.is_v4());
  EXPECT_TRUE(types::Fingerprint::from_octets(iota_bytes(32)).is_v6());
  auto odd = types::Fingerprint::from_octets(iota_bytes(25));
  EXPECT_TRUE(odd.is_unknown());
  EXPECT_EQ(odd.version(), std::nullopt);

  auto bad4 = types::Fingerprint::from_octets(4, iota_bytes(32));
  ASSERT_FALSE(bad4);
  EXPECT_EQ(bad4.error().display(), "Invalid argument: a v4 fingerprint consists of 20 bytes, got 32");
  auto bad6 = types::Fingerprint::from_octets(6, iota_bytes(20));
  ASSERT_FALSE(bad6);
  EXPECT_EQ(bad6.error().display(), "Invalid argument: a v6 fingerprint consists of 32 bytes, got 20");
  // Versions 4 and 6 demand their exact length, but version 5 is accepted with 25 octets as
  // unknown and remembers its number.
  auto v5 = types::Fingerprint::from_octets(5, iota_bytes(25));
  ASSERT_TRUE(v5);
  EXPECT_TRUE(v5->is_unknown());
  EXPECT_EQ(v5->version(), 5);
}

TEST(Fingerprint, TextForms) {
  auto v4 = types::Fingerprint::from_octets(iota_bytes(20, 0xA0));
  EXPECT_EQ(v4.to_hex(), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  EXPECT_EQ(v4.to_hex(fmt::Case::Lower), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  EXPECT_EQ(v4.to_spaced_hex(), "A0A1 A2A3 A4A5 A6A7 A8A9  AAAB ACAD AEAF B0B1 B2B3");
  // Ten groups of four digits plus nine gaps make 49; the extra space in the middle makes 50. For
  // v6, 64 + 15 + 1 = 80.
  EXPECT_EQ(v4.to_spaced_hex().size(), 50u);
  auto v6 = types::Fingerprint::from_octets(iota_bytes(32));
  EXPECT_EQ(v6.to_spaced_hex().size(), 80u);
  EXPECT_NE(v6.to_spaced_hex().find("0C0D 0E0F  1011 1213"), std::string::npos);
  EXPECT_EQ(types::Fingerprint::from_octets({}).to_spaced_hex(), "");
}

TEST(KeyID, FromFingerprints) {
  auto v4 = types::Fingerprint::from_octets(iota_bytes(20, 0xA0));
  // A v4 key ID is the last 8 octets of the fingerprint: 40 digits less the first 24 leaves 16. A
  // v6 key ID is the first 8 octets instead.
  EXPECT_EQ(types::KeyID::from_fingerprint(v4).to_hex(), v4.to_hex().substr(24));
  auto v6 = types::Fingerprint::from_octets(iota_bytes(32, 0x10));
  EXPECT_EQ(types::KeyID::from_fingerprint(v6).to_hex(), v6.to_hex().substr(0, 16));
  auto odd = types::KeyID::from_fingerprint(types::Fingerprint::from_octets(iota_bytes(8)));
  EXPECT_TRUE(odd.is_irregular());
  // An ID derived from an unknown fingerprint stays distinct from one built directly from the same
  // 8 octets.
  EXPECT_NE(odd, types::KeyID::from_octets(iota_bytes(8)));

  // The integer's most significant octet comes first in the text.
  types::KeyID id(0x0123456789ABCDEFull);
  EXPECT_EQ(id.to_hex(fmt::Case::Lower), "0123456789abcdef");
  EXPECT_EQ(id.to_spaced_hex(), "0123 4567 89AB CDEF");
  EXPECT_TRUE(types::KeyID::from_octets(iota_bytes(3)).is_irregular());
  EXPECT_TRUE(types::KeyID::wildcard().is_wildcard());
}

}  // namespace
}  // namespace pypelvane
