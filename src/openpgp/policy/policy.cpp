/*
 * Judges signatures, keys, ciphers, AEAD modes and packets by looking up their identifiers in
 * cut-off tables and turning a reached cut-off into a policy violation error. The default tables
 * are static arrays that a StandardPolicy views until one of its lists is edited. A key is first
 * sorted into an AsymmetricAlgorithm class, whose numeric value is the index into both the
 * asymmetric table and the name table, so the three must keep the same order. Checks made up of
 * several lookups read the time once and pass it along, so that their parts agree on the instant.
 */
#include "openpgp/policy/policy.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/packet/material.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::policy {

namespace {

// 00:00:00 UTC on the first of February of each year named.
constexpr Cutoff k1997 = types::Timestamp(854755200);
constexpr Cutoff k2004 = types::Timestamp(1075593600);
// The test is now >= cut-off, so an entry with this value still accepts at 1359676799 and rejects
// from 1359676800 on.
constexpr Cutoff k2013 = types::Timestamp(1359676800);
constexpr Cutoff k2014 = types::Timestamp(1391212800);
constexpr Cutoff k2017 = types::Timestamp(1485907200);
constexpr Cutoff k2021 = types::Timestamp(1612137600);
constexpr Cutoff k2023 = types::Timestamp(1675209600);
constexpr Cutoff k2025 = types::Timestamp(1738368000);
constexpr Cutoff k2030 = types::Timestamp(1896134400);

// A is the absent cut-off, which no time reaches; R is a cut-off of 0, which every time has
// reached.
constexpr Cutoff A = kAccept;
constexpr Cutoff R = kReject;

// Hash algorithms by identifier (RFC 9580 §9.5) where collisions matter: MD5 and SHA-1 collisions
// are practical, RIPEMD-160 has too small a margin.
constexpr Cutoff kCollisionHashes[] = {
    R, k1997, k2013, k2013, R, R, R, R,  // none, MD5, SHA-1, RIPEMD-160, reserved
    A, A, A, A, A, R, A,                 // SHA2-256/384/512/224, SHA3-256, reserved, SHA3-512
};

// Where only second pre-images matter.
constexpr Cutoff kSecondPreImageHashes[] = {
    R, k2004, k2023, k2013, R, R, R, R,
    A, A, A, A, A, R, A,
};

// Signature subpacket types (RFC 9580 §5.2.3.7) that may be marked critical.
constexpr Cutoff kCriticalSubpackets[] = {
    R, R, A, A, A, A, A, A,  // 0-7: reserved, reserved, creation, expiration, exportable, trust, regex, revocable
    R, A, R, A, A, R, R, R,  // 8-15: reserved, key expiration, placeholder, preferred ciphers, revocation key, reserved
    A, R, R, R, A, A, A, A,  // 16-23: issuer, reserved, notation, preferred hashes/compression, key server prefs
    A, A, A, A, A, A, A, R,  // 24-31: key server, primary user ID, policy URI, flags, signer, reason, features; target
    A, A, R, A, R, A, R, A,  // 32-39: embedded, issuer fpr; preferred AEAD (v5); recipient; approved; ciphersuites
};

// Packet tags (RFC 9580 §5). Tags 40 to 63 are the non-critical packets a receiver must ignore
// (RFC 9580 §4.3), so the table accepts them; 22 to 39 are critical and unassigned.
constexpr auto kPacketTags = [] {
  // A value-initialised entry is an absent cut-off and would accept its tag, so the loop below has
  // to assign all 64.
  std::array<Cutoff, 64> t{};
  constexpr Cutoff known[] = {
      R, A, A, A, A, A, A, A,  // 0-7
      A, k2004, A, A, A, A, A, R,  // 8: compressed, 9: SED without integrity protection, 15: unassigned
      R, A, A, A, R, A,  // 16: unassigned, user attribute, SEIPD, MDC, 20: OCB-encrypted data, padding
  };
  // `known` ends at tag 21. Beyond it the limit of 40 decides: tag 25 becomes R, tag 45 becomes A.
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = i < std::size(known) ? known[i] : (i < 40 ? R : A);
  }
  return t;
}();

// Version 3 signatures date from RFC 1991; version 5 signatures were never standardised.
constexpr VersionedCutoff kPacketVersions[] = {
    {2, 3, k2021},
    {2, 5, R},
};

// Symmetric algorithms (RFC 9580 §9.3).
constexpr Cutoff kSymmetric[] = {
    R, k2025, k2017, k2025, A, R, R,  // plaintext, IDEA, TripleDES, CAST5, Blowfish, reserved
    A, A, A, A, A, A, A,              // AES-128/192/256, Twofish, Camellia-128/192/256
};

// AEAD modes (RFC 9580 §9.6).
constexpr Cutoff kAead[] = {R, A, A, A};

// By AsymmetricAlgorithm; Unknown lies beyond the table.
constexpr Cutoff kAsymmetric[] = {
    k2014, A, A, A,              // RSA
    k2014, k2025, k2025, k2025,  // ElGamal
    k2014, k2030, k2030, k2030,  // DSA
    A, A, A, A, A, A,            // NIST, Brainpool
    A, A, A, A, A, A,            // Cv25519, X25519, X448, Ed25519, Ed448, EdDSA
    A, A, A, A, A, A, A,         // post-quantum
};
// An enumerator added before Unknown without a row in the table stops the build here. Swapping two
// enumerators does not, so rows have to be moved together with them.
static_assert(std::size(kAsymmetric) == static_cast<std::size_t>(AsymmetricAlgorithm::Unknown));

// Indexed by enumerator value like kAsymmetric, with one more entry because Unknown has a name but
// no cut-off.
constexpr std::string_view kAsymmetricNames[] = {
    "RSA1024",       "RSA2048",         "RSA3072",        "RSA4096",       "ElGamal1024",     "ElGamal2048",
    "ElGamal3072",   "ElGamal4096",     "DSA1024",        "DSA2048",       "DSA3072",         "DSA4096",
    "NistP256",      "NistP384",        "NistP521",       "BrainpoolP256", "BrainpoolP384",   "BrainpoolP512",
    "Cv25519",       "X25519",          "X448",           "Ed25519",       "Ed448",           "EdDSA",
    "MLDSA65_Ed25519", "MLDSA87_Ed448", "SLHDSA128s",     "SLHDSA128f",    "SLHDSA256s",      "MLKEM768_X25519",
    "MLKEM1024_X448",  "Unknown",
};
static_assert(std::size(kAsymmetricNames) == static_cast<std::size_t>(AsymmetricAlgorithm::Unknown) + 1);

// The algorithms whose parameters the algorithm fixes, one class each.
constexpr std::pair<types::PublicKeyAlgorithm, AsymmetricAlgorithm> kFixedClasses[] = {
    {types::PublicKeyAlgorithm::X25519, AsymmetricAlgorithm::X25519},
    {types::PublicKeyAlgorithm::X448, AsymmetricAlgorithm::X448},
    {types::PublicKeyAlgorithm::Ed25519, AsymmetricAlgorithm::Ed25519},
    {types::PublicKeyAlgorithm::Ed448, AsymmetricAlgorithm::Ed448},
    {types::PublicKeyAlgorithm::MLDSA65_Ed25519, AsymmetricAlgorithm::MLDSA65_Ed25519},
    {types::PublicKeyAlgorithm::MLDSA87_Ed448, AsymmetricAlgorithm::MLDSA87_Ed448},
    {types::PublicKeyAlgorithm::SLHDSA128s, AsymmetricAlgorithm::SLHDSA128s},
    {types::PublicKeyAlgorithm::SLHDSA128f, AsymmetricAlgorithm::SLHDSA128f},
    {types::PublicKeyAlgorithm::SLHDSA256s, AsymmetricAlgorithm::SLHDSA256s},
    {types::PublicKeyAlgorithm::MLKEM768_X25519, AsymmetricAlgorithm::MLKEM768_X25519},
    {types::PublicKeyAlgorithm::MLKEM1024_X448, AsymmetricAlgorithm::MLKEM1024_X448},
};

// `cutoff` becomes the time since which `what` is unacceptable. An entry of kReject still passes a
// time, 0, whereas callers whose refusal does not come from a table pass nullopt and the error
// carries no time.
Error violation(std::string what, std::optional<types::Timestamp> cutoff, std::string_view context) {
  std::optional<SystemTime> since;
  if (cutoff) {
    since = cutoff->to_system_time();
  }
  return std::move(Error::policy_violation(std::move(what), since).context(std::string(context)));
}

// The size class of a finite-field key by the bit length of its modulus or prime.
AsymmetricAlgorithm by_size(const packet::Key& key, AsymmetricAlgorithm base) {
  // The size is read from field 0 alone, so the material must start with an MPI.
  PV_CHECK(!key.mpis.fields().empty() && key.mpis.fields()[0].kind == crypto::FieldKind::Mpi,
           "key material without its first MPI");
  const auto bits = packet::mpi_bits(key.mpis.field(0));
  // Sizes between two classes fall to the lower one: 2047 bits gives step 0, 2048 step 1, 3072
  // step 2, and 4096 or more step 3. A 2047-bit RSA key is therefore judged as RSA1024.
  const int step = bits < 2048 ? 0 : bits < 3072 ? 1 : bits < 4096 ? 2 : 3;
  // Adding the step only works while the four sizes of a family are consecutive enumerators in
  // ascending order, with `base` the smallest.
  return static_cast<AsymmetricAlgorithm>(static_cast<int>(base) + step);
}

// Looks at the curve alone and not at the algorithm, so ECDSA and ECDH keys on NIST P-256 share
// one class and one cut-off.
AsymmetricAlgorithm by_curve(const packet::Key& key) {
  using K = types::Curve::Kind;
  switch (packet::material_curve(key.mpis).kind()) {
    case K::NistP256: return AsymmetricAlgorithm::NistP256;
    case K::NistP384: return AsymmetricAlgorithm::NistP384;
    case K::NistP521: return AsymmetricAlgorithm::NistP521;
    case K::BrainpoolP256: return AsymmetricAlgorithm::BrainpoolP256;
    case K::BrainpoolP384: return AsymmetricAlgorithm::BrainpoolP384;
    case K::BrainpoolP512: return AsymmetricAlgorithm::BrainpoolP512;
    case K::Cv25519: return AsymmetricAlgorithm::Cv25519;
    // A key that names this curve gets the class EdDSA. The class Ed25519 is reserved for the
    // algorithm that fixes its curve, found through kFixedClasses, so the two can have different
    // cut-offs.
    case K::Ed25519: return AsymmetricAlgorithm::EdDSA;
    case K::Unknown: break;
  }
  // The default table has no row for Unknown, so key() rejects an unrecognised curve unless an
  // entry is set for it.
  return AsymmetricAlgorithm::Unknown;
}

// Selects the signatures whose hash cut-off hash() extends by the revocation tolerance.
bool is_revocation(types::SignatureType t) {
  return t == types::SignatureType::KeyRevocation || t == types::SignatureType::SubkeyRevocation ||
         t == types::SignatureType::CertificationRevocation;
}

// The version octet of a packet that has one, 0 otherwise. A body that did not parse still shows
// its version as its first octet.
std::uint8_t packet_version(const packet::Packet& p) {
  return std::visit(
      [&](const auto& body) -> std::uint8_t {
        using T = std::decay_t<decltype(body)>;
        // These types hold their version as a parsed field; the remaining types either fall back
        // to the raw body or report 0.
        if constexpr (std::is_same_v<T, packet::Signature> || std::is_same_v<T, packet::OnePassSig> || std::is_same_v<T, packet::Key> ||
                      std::is_same_v<T, packet::PKESK> || std::is_same_v<T, packet::SKESK> || std::is_same_v<T, packet::SEIP>) {
          return body.version;
        } else if constexpr (std::is_same_v<T, packet::UnknownPacket>) {
          switch (p.tag().octet()) {
            // The tags whose body starts with a version octet: encrypted session keys, signatures,
            // one-pass signatures, the four kinds of key packet, and the encrypted containers 18
            // and 20. In other packets the first octet means something else, such as the data
            // format of a literal packet, and must not be taken for a version.
            case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 14: case 18: case 20:
              // An empty body counts as version 0, which has no entry in kPacketVersions, so by
              // default the tag alone decides.
              return body.body.empty() ? 0 : body.body[0];
            default: return 0;
          }
        } else {
          return 0;
        }
      },
      p.body());
}

}  // namespace

std::string_view asymmetric_algorithm_name(AsymmetricAlgorithm a) {
  const auto i = static_cast<std::size_t>(a);
  // A value past the last name is reported as Unknown instead of being read out of bounds.
  return i < std::size(kAsymmetricNames) ? kAsymmetricNames[i] : "Unknown";
}

// Algorithms with variable parameters are split by key size or by curve. The rest have one class
// each, found by searching kFixedClasses.
AsymmetricAlgorithm classify(const packet::Key& key) {
  using F = crypto::PkFamily;
  switch (crypto::describe(key.pk_algo).family) {
    case F::Rsa: return by_size(key, AsymmetricAlgorithm::RSA1024);
    case F::ElGamal: return by_size(key, AsymmetricAlgorithm::ElGamal1024);
    case F::Dsa: return by_size(key, AsymmetricAlgorithm::DSA1024);
    case F::Ecdsa:
    case F::EdDsaLegacy:
    case F::Ecdh: return by_curve(key);
    default: break;
  }
  for (const auto& [algo, cls] : kFixedClasses) {
    if (algo == key.pk_algo) {
      return cls;
    }
  }
  // An algorithm that matches neither the families above nor the fixed classes lands on the class
  // without a default row and is thereby rejected.
  return AsymmetricAlgorithm::Unknown;
}

std::string subpacket_tag_text(std::uint8_t tag) {
  switch (static_cast<packet::SubpacketTag>(tag)) {
// Each case returns the spelling of its own enumerator, so the text in an error cannot differ from
// the name in the enum.
#define PV_NAME(N) \
  case packet::SubpacketTag::N: return #N;
    PV_NAME(SignatureCreationTime)
    PV_NAME(SignatureExpirationTime)
    PV_NAME(ExportableCertification)
    PV_NAME(TrustSignature)
    PV_NAME(RegularExpression)
    PV_NAME(Revocable)
    PV_NAME(PlaceholderForBackwardCompatibility)
    PV_NAME(KeyExpirationTime)
    PV_NAME(PreferredSymmetricAlgorithms)
    PV_NAME(RevocationKey)
    PV_NAME(Issuer)
    PV_NAME(NotationData)
    PV_NAME(PreferredHashAlgorithms)
    PV_NAME(PreferredCompressionAlgorithms)
    PV_NAME(KeyServerPreferences)
    PV_NAME(PreferredKeyServer)
    PV_NAME(PrimaryUserID)
    PV_NAME(PolicyURI)
    PV_NAME(KeyFlags)
    PV_NAME(SignersUserID)
    PV_NAME(ReasonForRevocation)
    PV_NAME(Features)
    PV_NAME(SignatureTarget)
    PV_NAME(EmbeddedSignature)
    PV_NAME(IssuerFingerprint)
    PV_NAME(PreferredAEADAlgorithms)
    PV_NAME(IntendedRecipient)
    PV_NAME(ApprovedCertifications)
    PV_NAME(PreferredAEADCiphersuites)
#undef PV_NAME
  }
  // RFC 9580 §5.2.3.7: 0, 1, 8, 13-15, 17-19 are reserved; 100-110 private or experimental.
  const std::string n = fmt::dec(tag);
  if (tag >= 100 && tag <= 110) {
    return "Private(" + n + ")";
  }
  // Named tags up to 19 have already returned from the switch, so this range only catches the gaps
  // between them: 2 gives SignatureCreationTime, 13 gives Reserved(13), and 50 goes on to
  // Unknown(50).
  if (tag <= 19 || tag == 36 || tag == 38) {
    return "Reserved(" + n + ")";
  }
  return "Unknown(" + n + ")";
}

// Every list starts as a view of a table above, so no table is copied here. kPacketVersions has to
// stay sorted by tag and then version, because the versioned list finds its entries by binary
// search.
StandardPolicy::StandardPolicy()
    : collision_resistant_hash_algos_(kCollisionHashes),
      second_pre_image_resistant_hash_algos_(kSecondPreImageHashes),
      critical_subpackets_(kCriticalSubpackets),
      packet_tags_(kPacketVersions, CutoffList(kPacketTags)),
      symmetric_algos_(kSymmetric),
      aead_algos_(kAead),
      asymmetric_algos_(kAsymmetric) {}

// Returns the default policy with `time` stored; without a stored time, debug() prints None.
StandardPolicy StandardPolicy::at(types::Timestamp time) {
  StandardPolicy p;
  p.time_ = time;
  return p;
}

std::string StandardPolicy::debug() const {
  // Tells whether a list has been edited, not whether it differs: setting an entry to the value it
  // already had also makes it "custom".
  auto table = [](const CutoffList& l) { return l.is_default() ? std::string("default") : std::string("custom"); };
  std::string out = "StandardPolicy { time: ";
  out += time_ ? fmt::dec(time_->secs()) : std::string("None");
  out += ", collision_resistant_hash_algos: " + table(collision_resistant_hash_algos_);
  out += ", second_pre_image_resistant_hash_algos: " + table(second_pre_image_resistant_hash_algos_);
  out += ", hash_revocation_tolerance: " + fmt::dec(hash_revocation_tolerance_) + "s";
  out += ", critical_subpackets: " + table(critical_subpackets_);
  out += ", good_critical_notations: [";
  for (std::size_t i = 0; i < good_critical_notations_.size(); ++i) {
    out += (i ? ", " : "") + fmt::quoted(good_critical_notations_[i]);
  }
  out += "], packet_tags: " + table(packet_tags_.unversioned_cutoffs());
  out += ", symmetric_algos: " + table(symmetric_algos_);
  out += ", aead_algos: " + table(aead_algos_);
  out += ", asymmetric_algos: " + table(asymmetric_algos_) + " }";
  return out;
}

// The required resistance picks the table, and a revocation then gets its cut-off moved later. A
// hash that is already refused for other signatures can thus still carry a revocation for the
// length of the tolerance.
Status StandardPolicy::hash(const packet::Signature& sig, types::HashResistance resistance, types::Timestamp now) const {
  const bool revocation = is_revocation(sig.type);
  const bool collision = resistance == types::HashResistance::Collision;
  const CutoffList& table = collision ? collision_resistant_hash_algos_ : second_pre_image_resistant_hash_algos_;
  Cutoff c = table.cutoff(sig.hash_algo.octet());
  if (revocation) {
    // SHA-1 under collision resistance has the default cut-off 1359676800; a tolerance of 1000
    // seconds would have revocations refused only from 1359677800. An accepted hash stays
    // accepted.
    c = extend(c, hash_revocation_tolerance_);
  }
  // Tests `c` directly, because violation() would look up the table's own cut-off again and lose
  // the extension. A cut-off of 0 is still a present optional, so the branch is also taken for
  // hashes that are never acceptable.
  if (auto t = CutoffList::reached(c, now)) {
    std::string context = std::string("Policy rejected ") + (revocation ? "revocation" : "non-revocation") +
                          " signature (" + sig.type.display() + ") requiring " +
                          (collision ? "collision" : "second pre-image") + " resistance";
    return std::unexpected(violation(sig.hash_algo.display(), t, context));
  }
  return ok();
}

// Walks the hashed area only and stops at the first subpacket that fails, which is the one the
// error names.
Status StandardPolicy::critical_subpackets_of(const packet::Signature& sig, types::Timestamp now) const {
  for (const auto& sp : sig.hashed_area.packets()) {
    // Without the critical bit a subpacket passes here whatever its type, including types the
    // table rejects.
    if (!sp.critical()) {
      continue;
    }
    if (auto t = critical_subpackets_.violation(sp.tag(), now)) {
      return std::unexpected(violation(subpacket_tag_text(sp.tag()), t, kRejectedCriticalSubpacket));
    }
    // A critical notation has to pass twice: its subpacket type in the table above, then its name
    // in good_critical_notations_. Names are compared exactly, and while that list is empty every
    // critical notation is refused.
    if (const auto* n = std::get_if<packet::sp::NotationData>(&sp.value())) {
      bool good = false;
      for (const auto& name : good_critical_notations_) {
        good = good || name == n->name;
      }
      if (!good) {
        // No cut-off is involved in an unlisted name, so the error carries no time.
        return std::unexpected(violation("Critical notation " + fmt::quoted(n->name), std::nullopt,
                                         kRejectedCriticalNotation));
      }
    }
  }
  return ok();
}

// One reading of the time serves both checks. The hash is tested first, so a signature that fails
// both is reported for its hash.
Status StandardPolicy::signature(const packet::Signature& sig, types::HashResistance resistance) const {
  const types::Timestamp t = now();
  PV_TRY(hash(sig, resistance, t));
  return critical_subpackets_of(sig, t);
}

// Tests the key's class and, for ECDH, also the cipher and hash named in its KDF parameters. All
// of these are judged at the same `t`.
Status StandardPolicy::key(const packet::Key& key) const {
  const types::Timestamp t = now();
  const AsymmetricAlgorithm a = classify(key);
  // The class value is the table index, and a class beyond the end of the table is rejected.
  if (auto c = asymmetric_algos_.violation(static_cast<std::size_t>(a), t)) {
    return std::unexpected(violation(std::string(asymmetric_algorithm_name(a)), c, kRejectedAsymmetric));
  }
  if (key.pk_algo != types::PublicKeyAlgorithm::ECDH) {
    return ok();
  }
  // RFC 9580 §11.5: the KDF parameters name the hash of the key derivation and the AES key wrap
  // cipher (RFC 3394), stored as 0x01, hash, cipher.
  const packet::PublicMaterial::Field* kdf = nullptr;
  for (const auto& f : key.mpis.fields()) {
    if (f.kind == crypto::FieldKind::Kdf) {
      kdf = &f;
    }
  }
  // The length check also makes the two octet accesses below valid.
  PV_CHECK(kdf != nullptr && kdf->value.size() == 3, "ECDH key material without KDF parameters");
  // Parameters of 01 08 07 give SHA-256 as the hash and AES-128 as the wrap cipher.
  const auto kdf_hash = types::HashAlgorithm::from_octet(kdf->value[1]);
  const auto wrap = types::SymmetricAlgorithm::from_octet(kdf->value[2]);
  // The cipher has to pass the ordinary symmetric table first; a failure there keeps its own error
  // and gains the ECDH context.
  PV_TRY(with_context(symmetric_at(wrap, t), std::string(kRejectedEcdhWrap)));
  // Passing the table is not enough, since the key wrap is defined for AES only: Twofish (10) is
  // accepted by the default table and still refused here.
  if (wrap != types::SymmetricAlgorithm::AES128 && wrap != types::SymmetricAlgorithm::AES192 &&
      wrap != types::SymmetricAlgorithm::AES256) {
    return std::unexpected(violation(wrap.display(), std::nullopt, kRejectedEcdhWrap));
  }
  // The key derivation hash is held to the stricter collision table, so by default SHA-1 is
  // refused here from 2013 and not from 2023. The revocation tolerance plays no part.
  if (auto c = collision_resistant_hash_algos_.violation(kdf_hash.octet(), t)) {
    return std::unexpected(violation(kdf_hash.display(), c, kRejectedEcdhKdf));
  }
  return ok();
}

// Takes the time as an argument so that key() can test the wrap cipher at the instant it used for
// the key itself; symmetric_algorithm() passes the current reading.
Status StandardPolicy::symmetric_at(types::SymmetricAlgorithm algo, types::Timestamp now) const {
  if (auto c = symmetric_algos_.violation(algo.octet(), now)) {
    return std::unexpected(violation(algo.display(), c, kRejectedSymmetric));
  }
  return ok();
}

Status StandardPolicy::symmetric_algorithm(types::SymmetricAlgorithm algo) const { return symmetric_at(algo, now()); }

// The default table ends at identifier 3, so 0 and everything from 4 up are rejected until an
// entry is set.
Status StandardPolicy::aead_algorithm(types::AEADAlgorithm algo) const {
  if (auto c = aead_algos_.violation(algo.octet(), now())) {
    return std::unexpected(violation(algo.display(), c, kRejectedAead));
  }
  return ok();
}

Status StandardPolicy::packet(const packet::Packet& packet) const {
  const std::uint8_t tag = packet.tag().octet();
  const std::uint8_t version = packet_version(packet);
  // By default a version 3 signature is refused from 1612137600 on and a version 5 one at any
  // time, while version 4 has no entry of its own and is accepted through tag 2.
  if (auto c = packet_tags_.violation(tag, version, now())) {
    // A packet without a version octet shows up as "v0" in the error.
    return std::unexpected(violation(packet.tag().display() + " v" + fmt::dec(version), c, kRejectedPacket));
  }
  return ok();
}

}  // namespace pypelvane::policy
