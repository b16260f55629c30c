// OpenPGP identifiers coded as one octet: algorithms, packet tags, signature types, revocation
// reasons and literal data formats (RFC 4880, RFC 9580 and the post-quantum extension).
//
// Every octet value round-trips: values without a name are kept as Private(n) (the range a
// standard reserves for private or experimental use) or Unknown(n). An identifier is stored as the
// octet it was built from; its variant is derived from the octet.
//
//   auto h = HashAlgorithm::from_octet(8);   // HashAlgorithm::SHA256
//   switch (h.kind()) { case HashAlgorithm::Kind::SHA256: ... }
//   h.display();                             // "SHA256"
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace pypelvane::types {

namespace detail {

// One row of an identifier table, generated by PV_ID_ROW from a list entry. The views do not own
// their text; the rows built here point at string literals, which live as long as the program.
struct IdName {
  std::uint8_t octet;
  std::string_view name;          // variant name, used in debug output
  std::string_view display;       // short display
  std::string_view long_display;  // alternate display
};

// The text of a catch-all variant: a prefix followed by the octet.
struct IdCatchAll {
  // Prefixes include their own trailing space or "0x", since the number is appended directly.
  std::string_view display_prefix;
  std::string_view long_prefix;
  bool hex = false;  // lower-case hexadecimal instead of decimal
};

// Maps an octet to a variant index for one identifier class. Indexes 0 to N - 1 are the named rows
// in list order, N is Private and N + 1 is Unknown. The generated Kind enum has the same layout,
// which is what lets OctetId::kind() cast an index straight to Kind, so the two must change
// together.
template <std::size_t N>
struct IdTable {
  // Row order is part of the behaviour: it sets the Kind values and the sort order, and need not
  // follow the octets.
  std::array<IdName, N> named;
  // Held as int so that -1 lies outside the octet range.
  int private_lo = -1;  // inclusive range of Private(n); -1 when there is none
  int private_hi = -1;
  // Affects only rank(), and so only comparison; the indexes and Kind values stay the same.
  bool unknown_before_private = false;  // variant order of the two catch-alls
  IdCatchAll private_text{};
  IdCatchAll unknown_text{};

  static constexpr std::size_t kNamed = N;

  // Variant index of an octet: a named position, then the catch-alls.
  constexpr std::size_t index_of(std::uint8_t octet) const {
    // The first match wins, so a second row with the same octet could never be reached through its
    // own index. Names are searched before the private range, so a named octet inside that range
    // stays named.
    for (std::size_t i = 0; i < N; ++i) {
      if (named[i].octet == octet) {
        return i;
      }
    }
    // With the range 100 to 110, octet 105 gives Private and 111 gives Unknown. Without a range
    // the first test fails and every unnamed octet is Unknown.
    return (private_lo >= 0 && octet >= private_lo && octet <= private_hi) ? private_index() : unknown_index();
  }
  constexpr std::size_t private_index() const { return N; }
  constexpr std::size_t unknown_index() const { return N + 1; }
  // Position of a variant in the declared order (for ordering).
  constexpr std::size_t rank(std::size_t index) const {
    // Named variants keep their index as rank; only the two catch-alls can trade places.
    if (index < N || !unknown_before_private) {
      return index;
    }
    // Swaps the last two ranks: Unknown moves from N + 1 to N and Private from N to N + 1.
    return index == unknown_index() ? N : N + 1;
  }
};

// Not a template, so its body can stay in the source file and this header need not include the fmt
// helpers.
std::string catch_all_text(const IdCatchAll& text, std::uint8_t octet, bool long_form);

// Shared behaviour of the identifier classes through the curiously recurring template pattern:
// Self supplies Kind and kTable, and this base stores one octet and derives the rest by table
// lookup on each call. Self is still incomplete when this base is instantiated, so its members may
// be used only inside function bodies or deduced return types.
template <class Self>
class OctetId {
 public:
  // Accepts any octet and cannot fail; a value without a name is kept as it is, so octet() returns
  // exactly what came in.
  static constexpr Self from_octet(std::uint8_t o) {
    Self s;
    s.octet_ = o;
    return s;
  }
  constexpr std::uint8_t octet() const { return octet_; }
  // The cast relies on Kind listing the names in table order, followed by Private and Unknown. For
  // HashAlgorithm, octet 8 is the fourth row, so index 3 becomes Kind::SHA256.
  constexpr auto kind() const { return static_cast<typename Self::Kind>(Self::kTable.index_of(octet_)); }
  constexpr bool is_named() const { return Self::kTable.index_of(octet_) < Self::kTable.kNamed; }
  // False for every octet when the table has no private range.
  constexpr bool is_private() const { return Self::kTable.index_of(octet_) == Self::kTable.private_index(); }
  constexpr bool is_unknown() const { return Self::kTable.index_of(octet_) == Self::kTable.unknown_index(); }

  // Position among the named variants (the declared order); only for named values.
  constexpr std::size_t named_index() const { return Self::kTable.index_of(octet_); }

  std::string display() const { return text(false); }
  std::string display_long() const { return text(true); }
  // "SHA256", "Unknown(13)", "Private(100)".
  std::string debug() const {
    // Uses the variant name rather than the display text, so it can tell apart values that display
    // alike: octets 1 and 2 of PublicKeyAlgorithm both display as "RSA" but give RSAEncryptSign
    // and RSAEncrypt here. Unnamed octets are printed in decimal even where the display text uses
    // hexadecimal.
    auto i = Self::kTable.index_of(octet_);
    if (i < Self::kTable.kNamed) {
      return std::string(Self::kTable.named[i].name);
    }
    return std::string(i == Self::kTable.private_index() ? "Private(" : "Unknown(") + std::to_string(octet_) +
           ")";
  }

  // Variant order first, then the octet.
  constexpr std::strong_ordering compare(const Self& other) const {
    // For HashAlgorithm, Private(100) sorts before Unknown(13), as rank 9 comes before 10. For Tag
    // the catch-alls are swapped, so Unknown(64) sorts before Private(60).
    auto ra = Self::kTable.rank(Self::kTable.index_of(octet_));
    auto rb = Self::kTable.rank(Self::kTable.index_of(other.octet_));
    if (ra != rb) {
      return ra <=> rb;
    }
    // Equal ranks with different octets occur only within a catch-all, where the octet keeps
    // distinct values from comparing as equal.
    return octet_ <=> other.octet_;
  }

 private:
  // Named values use their table row; the others take the prefix of their catch-all and append the
  // number.
  std::string text(bool long_form) const {
    const auto& t = Self::kTable;
    auto i = t.index_of(octet_);
    if (i < t.kNamed) {
      return std::string(long_form ? t.named[i].long_display : t.named[i].display);
    }
    return catch_all_text(i == t.private_index() ? t.private_text : t.unknown_text, octet_, long_form);
  }

  // The whole state of an identifier. The default 0 is not a neutral value: it is Uncompressed for
  // CompressionAlgorithm but Unknown(0) for HashAlgorithm.
  std::uint8_t octet_ = 0;
};

// The constraint limits this template to the identifier classes. It must be written out, because a
// custom operator<=> does not supply ==. It agrees with compare(), since equal octets always have
// equal ranks.
template <class T>
  requires std::derived_from<T, OctetId<T>>
constexpr bool operator==(const T& a, const T& b) {
  return a.octet() == b.octet();
}

// Both arguments deduce the same T, so identifiers of different classes do not compare with each
// other.
template <class T>
  requires std::derived_from<T, OctetId<T>>
constexpr std::strong_ordering operator<=>(const T& a, const T& b) {
  return a.compare(b);
}

}  // namespace detail

// X-macro helpers: each list entry is X(Cls, Name, octet, display, long display).
#define PV_ID_KIND(Cls, Name, Octet, Short, Long) Name,
// Only a declaration, because a class cannot hold a constexpr member of its own type while it is
// still incomplete; PV_ID_DEF supplies the value after the class.
#define PV_ID_DECL(Cls, Name, Octet, Short, Long) static const Cls Name;
// inline lets the definition appear in every source file that includes this header.
#define PV_ID_DEF(Cls, Name, Octet, Short, Long) inline constexpr Cls Cls::Name = Cls::from_octet(Octet);
// #Name turns the enumerator into its debug text, so renaming a list entry also changes what
// debug() prints.
#define PV_ID_ROW(Cls, Name, Octet, Short, Long) detail::IdName{Octet, #Name, Short, Long},

// Expands LIST once each for the enumerators, constant declarations, row count, table rows and
// constant definitions, which keeps them in step. The variadic arguments fill the IdTable members
// after the rows, in order: private_lo, private_hi, unknown_before_private, private_text,
// unknown_text. They have to be variadic because the preprocessor splits braced prefixes at their
// commas. A list must not use the names Private or Unknown, which the enum adds itself.
#define PV_DEFINE_OCTET_ID(Cls, LIST, ...)                                     \
  class Cls : public detail::OctetId<Cls> {                                    \
   public:                                                                     \
    enum class Kind : std::uint8_t { LIST(PV_ID_KIND, Cls) Private, Unknown }; \
    LIST(PV_ID_DECL, Cls)                                                      \
    static constexpr detail::IdTable<0 LIST(PV_ID_COUNT, Cls)> kTable{         \
        {{LIST(PV_ID_ROW, Cls)}}, __VA_ARGS__};                                \
  };                                                                           \
  LIST(PV_ID_DEF, Cls)
// Each entry adds "+1" after the leading 0, so three entries give 0 +1 +1 +1 as the table size.
#define PV_ID_COUNT(Cls, Name, Octet, Short, Long) +1

// clang-format off
#define PV_PUBLIC_KEY_ALGORITHMS(X, C) \
  X(C, RSAEncryptSign, 1, "RSA", "RSA (Encrypt or Sign)") \
  X(C, RSAEncrypt, 2, "RSA", "RSA Encrypt-Only") \
  X(C, RSASign, 3, "RSA", "RSA Sign-Only") \
  X(C, ElGamalEncrypt, 16, "ElGamal", "ElGamal (Encrypt-Only)") \
  X(C, DSA, 17, "DSA", "DSA (Digital Signature Algorithm)") \
  X(C, ECDH, 18, "ECDH", "ECDH public key algorithm") \
  X(C, ECDSA, 19, "ECDSA", "ECDSA public key algorithm") \
  X(C, ElGamalEncryptSign, 20, "ElGamal", "ElGamal (Encrypt or Sign)") \
  X(C, EdDSA, 22, "EdDSA", "EdDSA Edwards-curve Digital Signature Algorithm") \
  X(C, X25519, 25, "X25519", "X25519") \
  X(C, X448, 26, "X448", "X448") \
  X(C, Ed25519, 27, "Ed25519", "Ed25519") \
  X(C, Ed448, 28, "Ed448", "Ed448") \
  X(C, MLDSA65_Ed25519, 30, "ML-DSA-65+Ed25519", "Composite signature algorithm using ML-DSA-65 and Ed25519") \
  X(C, MLDSA87_Ed448, 31, "ML-DSA-87+Ed448", "Composite signature algorithm using ML-DSA-87 and Ed448") \
  X(C, SLHDSA128s, 32, "SLHDSA128s", "SLH-DSA signature algorithm 128 bit, small signatures") \
  X(C, SLHDSA128f, 33, "SLHDSA128f", "SLH-DSA signature algorithm 128 bit, fast signatures") \
  X(C, SLHDSA256s, 34, "SLHDSA256s", "SLH-DSA signature algorithm 256 bit, small signatures") \
  X(C, MLKEM768_X25519, 35, "ML-KEM-768+X25519", "Composite KEM using ML-KEM-768 and X25519") \
  X(C, MLKEM1024_X448, 36, "ML-KEM-1024+X448", "Composite KEM using ML-KEM-1024 and X448")

// Octets 5 and 6 have no entry and come out as Unknown(5) and Unknown(6).
#define PV_SYMMETRIC_ALGORITHMS(X, C) \
  X(C, Unencrypted, 0, "Unencrypted", "Unencrypted") \
  X(C, IDEA, 1, "IDEA", "IDEA") \
  X(C, TripleDES, 2, "3DES", "TripleDES (EDE-DES, 168 bit key derived from 192))") \
  X(C, CAST5, 3, "CAST5", "CAST5 (128 bit key, 16 rounds)") \
  X(C, Blowfish, 4, "Blowfish", "Blowfish (128 bit key, 16 rounds)") \
  X(C, AES128, 7, "AES-128", "AES with 128-bit key") \
  X(C, AES192, 8, "AES-192", "AES with 192-bit key") \
  X(C, AES256, 9, "AES-256", "AES with 256-bit key") \
  X(C, Twofish, 10, "Twofish", "Twofish with 256-bit key") \
  X(C, Camellia128, 11, "Camellia-128", "Camellia with 128-bit key") \
  X(C, Camellia192, 12, "Camellia-192", "Camellia with 192-bit key") \
  X(C, Camellia256, 13, "Camellia-256", "Camellia with 256-bit key")

#define PV_AEAD_ALGORITHMS(X, C) \
  X(C, EAX, 1, "EAX", "EAX mode") \
  X(C, OCB, 2, "OCB", "OCB mode") \
  X(C, GCM, 3, "GCM", "GCM mode")

// Index and octet differ: SHA3_512 is octet 14 but index 8. The unlisted 13 between the two SHA-3
// entries becomes Unknown(13).
#define PV_HASH_ALGORITHMS(X, C) \
  X(C, MD5, 1, "MD5", "MD5") \
  X(C, SHA1, 2, "SHA1", "SHA1") \
  X(C, RipeMD, 3, "RipeMD160", "RipeMD160") \
  X(C, SHA256, 8, "SHA256", "SHA256") \
  X(C, SHA384, 9, "SHA384", "SHA384") \
  X(C, SHA512, 10, "SHA512", "SHA512") \
  X(C, SHA224, 11, "SHA224", "SHA224") \
  X(C, SHA3_256, 12, "SHA3-256", "SHA3-256") \
  X(C, SHA3_512, 14, "SHA3-512", "SHA3-512")

#define PV_COMPRESSION_ALGORITHMS(X, C) \
  X(C, Uncompressed, 0, "Uncompressed", "Uncompressed") \
  X(C, Zip, 1, "ZIP", "ZIP") \
  X(C, Zlib, 2, "ZLIB", "ZLIB") \
  X(C, BZip2, 3, "BZip2", "BZip2")

// Index equals octet up to PublicSubkey at 14; UserAttribute then has octet 17 but index 15. Tag's
// private range is 60 to 63.
#define PV_TAGS(X, C) \
  X(C, Reserved, 0, "Reserved - a packet tag MUST NOT have this value", "Reserved - a packet tag MUST NOT have this value") \
  X(C, PKESK, 1, "Public-Key Encrypted Session Key Packet", "Public-Key Encrypted Session Key Packet") \
  X(C, Signature, 2, "Signature Packet", "Signature Packet") \
  X(C, SKESK, 3, "Symmetric-Key Encrypted Session Key Packet", "Symmetric-Key Encrypted Session Key Packet") \
  X(C, OnePassSig, 4, "One-Pass Signature Packet", "One-Pass Signature Packet") \
  X(C, SecretKey, 5, "Secret-Key Packet", "Secret-Key Packet") \
  X(C, PublicKey, 6, "Public-Key Packet", "Public-Key Packet") \
  X(C, SecretSubkey, 7, "Secret-Subkey Packet", "Secret-Subkey Packet") \
  X(C, CompressedData, 8, "Compressed Data Packet", "Compressed Data Packet") \
  X(C, SED, 9, "Symmetrically Encrypted Data Packet", "Symmetrically Encrypted Data Packet") \
  X(C, Marker, 10, "Marker Packet", "Marker Packet") \
  X(C, Literal, 11, "Literal Data Packet", "Literal Data Packet") \
  X(C, Trust, 12, "Trust Packet", "Trust Packet") \
  X(C, UserID, 13, "User ID Packet", "User ID Packet") \
  X(C, PublicSubkey, 14, "Public-Subkey Packet", "Public-Subkey Packet") \
  X(C, UserAttribute, 17, "User Attribute Packet", "User Attribute Packet") \
  X(C, SEIP, 18, "Sym. Encrypted and Integrity Protected Data Packet", "Sym. Encrypted and Integrity Protected Data Packet") \
  X(C, MDC, 19, "Modification Detection Code Packet", "Modification Detection Code Packet") \
  X(C, AED, 20, "AEAD Encrypted Data Packet", "AEAD Encrypted Data Packet") \
  X(C, Padding, 21, "Padding Packet", "Padding Packet")

// SignatureType has no private range and shows unnamed octets in unpadded hexadecimal: 0x05
// displays as "Unknown signature type 0x5".
#define PV_SIGNATURE_TYPES(X, C) \
  X(C, Binary, 0x00, "Binary", "Binary") \
  X(C, Text, 0x01, "Text", "Text") \
  X(C, Standalone, 0x02, "Standalone", "Standalone") \
  X(C, GenericCertification, 0x10, "GenericCertification", "GenericCertification") \
  X(C, PersonaCertification, 0x11, "PersonaCertification", "PersonaCertification") \
  X(C, CasualCertification, 0x12, "CasualCertification", "CasualCertification") \
  X(C, PositiveCertification, 0x13, "PositiveCertification", "PositiveCertification") \
  X(C, CertificationApproval, 0x16, "CertificationApproval", "CertificationApproval") \
  X(C, SubkeyBinding, 0x18, "SubkeyBinding", "SubkeyBinding") \
  X(C, PrimaryKeyBinding, 0x19, "PrimaryKeyBinding", "PrimaryKeyBinding") \
  X(C, DirectKey, 0x1F, "DirectKey", "DirectKey") \
  X(C, KeyRevocation, 0x20, "KeyRevocation", "KeyRevocation") \
  X(C, SubkeyRevocation, 0x28, "SubkeyRevocation", "SubkeyRevocation") \
  X(C, CertificationRevocation, 0x30, "CertificationRevocation", "CertificationRevocation") \
  X(C, Timestamp, 0x40, "Timestamp", "Timestamp") \
  X(C, Confirmation, 0x50, "Confirmation", "Confirmation")

// The octets 4 to 31 before UIDRetired are Unknown, while 100 to 110 are Private.
#define PV_REVOCATION_REASONS(X, C) \
  X(C, Unspecified, 0, "No reason specified", "No reason specified") \
  X(C, KeySuperseded, 1, "Key is superseded", "Key is superseded") \
  X(C, KeyCompromised, 2, "Key material has been compromised", "Key material has been compromised") \
  X(C, KeyRetired, 3, "Key is retired and no longer used", "Key is retired and no longer used") \
  X(C, UIDRetired, 32, "User ID information is no longer valid", "User ID information is no longer valid")

// The octets are character codes. Unicode is listed before Text and so sorts first, although 'u'
// is the larger octet. Any other octet displays as a decimal number: 'm' gives "Unknown data
// format 109".
#define PV_DATA_FORMATS(X, C) \
  X(C, Binary, 'b', "Binary data", "Binary data") \
  X(C, Unicode, 'u', "UTF-8 text", "UTF-8 text") \
  X(C, Text, 't', "Text data", "Text data")
// clang-format on

PV_DEFINE_OCTET_ID(PublicKeyAlgorithm, PV_PUBLIC_KEY_ALGORITHMS, 100, 110, false,
                   {"Private algo ", "Private/Experimental public key algorithm "},
                   {"Unknown algo ", "Unknown public key algorithm "})

PV_DEFINE_OCTET_ID(SymmetricAlgorithm, PV_SYMMETRIC_ALGORITHMS, 100, 110, false,
                   {"Private symmetric key algo ", "Private/Experimental symmetric key algorithm "},
                   {"Unknown symmetric key algo ", "Unknown symmetric key algorithm "})

PV_DEFINE_OCTET_ID(AEADAlgorithm, PV_AEAD_ALGORITHMS, 100, 110, false,
                   {"Private AEAD algo ", "Private/Experimental AEAD algorithm "},
                   {"Unknown AEAD algo ", "Unknown AEAD algorithm "})

PV_DEFINE_OCTET_ID(HashAlgorithm, PV_HASH_ALGORITHMS, 100, 110, false,
                   {"Private/Experimental hash algorithm ", "Private/Experimental hash algorithm "},
                   {"Unknown hash algorithm ", "Unknown hash algorithm "})

PV_DEFINE_OCTET_ID(CompressionAlgorithm, PV_COMPRESSION_ALGORITHMS, 100, 110, false,
                   {"Private/Experimental compression algorithm ",
                    "Private/Experimental compression algorithm "},
                   {"Unknown compression algorithm ", "Unknown compression algorithm "})

PV_DEFINE_OCTET_ID(Tag, PV_TAGS, 60, 63, true,
                   {"Private/Experimental Packet ", "Private/Experimental Packet "},
                   {"Unknown Packet ", "Unknown Packet "})

PV_DEFINE_OCTET_ID(SignatureType, PV_SIGNATURE_TYPES, -1, -1, false, {},
                   {"Unknown signature type 0x", "Unknown signature type 0x", true})

PV_DEFINE_OCTET_ID(ReasonForRevocation, PV_REVOCATION_REASONS, 100, 110, false,
                   {"Private/Experimental revocation reason ", "Private/Experimental revocation reason "},
                   {"Unknown revocation reason ", "Unknown revocation reason "})

PV_DEFINE_OCTET_ID(DataFormat, PV_DATA_FORMATS, -1, -1, false, {},
                   {"Unknown data format ", "Unknown data format "})

}  // namespace pypelvane::types
