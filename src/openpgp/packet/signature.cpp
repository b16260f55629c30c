/*
 * Turns signature packets into Signature objects and back, including the typed subpackets in their
 * hashed and unhashed areas. `parse_signature` reads the fixed fields, gives each area to
 * `parse_area`, and that calls `parse_subpacket_value` for each entry; an embedded signature leads
 * back into `parse_signature` one level down. Writing mirrors this through `Signature::serialize`,
 * `SubpacketArea::serialize` and `Subpacket::serialize`. Since the hashed area is covered by the
 * signature, unknown values and unusual length codings are kept so that they can be written as
 * they were read. v3 signatures have no areas on the wire, so their fields are held as subpackets
 * too.
 */
#include "openpgp/packet/signature.h"

#include <algorithm>

#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/length.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

namespace {

std::string dec(std::size_t n) { return fmt::dec(static_cast<std::uint64_t>(n)); }

Result<bool> parse_bool(ByteReader& r) {
  PV_TRY_ASSIGN(const std::uint8_t v, r.u8());
  // Strict: 2 is an error and does not count as true.
  if (v > 1) {
    return malformed("Invalid value for bool: " + dec(v));
  }
  return v == 1;
}

// One identifier per octet, in the order given and with repeats kept, since the order in these
// lists expresses preference.
template <class Id>
std::vector<Id> parse_id_list(std::span<const std::uint8_t> body) {
  std::vector<Id> out;
  out.reserve(body.size());
  for (auto o : body) {
    out.push_back(Id::from_octet(o));
  }
  return out;
}

// Digest size of a hash algorithm, or 0 when the algorithm cannot be used.
std::size_t digest_size(types::HashAlgorithm h) { return crypto::hash::digest_size(h).value_or(0); }

// Reads a version octet followed by the fingerprint. `what` is used just to name the subpacket in
// error messages.
Result<types::Fingerprint> parse_versioned_fingerprint(std::span<const std::uint8_t> body, const char* what) {
  if (body.empty()) {
    return malformed(std::string("Short ") + what + " subpacket");
  }
  const std::uint8_t version = body[0];
  // The sizes include the version octet: 1 + 20 for v4 and 1 + 32 for v6. Zero stands for a
  // version with no length known here, and its octets go on to `from_octets` unchecked.
  const std::size_t expected = version == 4 ? 21 : version == 6 ? 33 : 0;
  if (expected != 0 && body.size() != expected) {
    return malformed(std::string("Malformed ") + what + " subpacket: expected " + dec(expected) + " bytes, got " +
                     dec(body.size()));
  }
  return types::Fingerprint::from_octets(version, body.subspan(1));
}

// A signature by an algorithm that cannot sign is malformed; private and unknown algorithms may.
bool is_signing_algorithm(types::PublicKeyAlgorithm a) {
  return crypto::signs(a) || a.kind() == types::PublicKeyAlgorithm::Kind::Private || a.kind() == types::PublicKeyAlgorithm::Kind::Unknown;
}

// `tag` comes without the critical bit and `body` without length and type. Values of fixed size
// return through `done`, which refuses leftover octets; values that take the rest of the body
// return directly. `hash_algo` matters just for approved certifications, and `embedded` just for
// embedded signatures.
Result<SubpacketValue> parse_subpacket_value(std::uint8_t tag, std::span<const std::uint8_t> body,
                                             types::HashAlgorithm hash_algo, bool embedded) {
  ByteReader r(body);
  auto done = [&](SubpacketValue v) -> Result<SubpacketValue> {
    // For example, a creation time with 5 octets is refused with a body length of 5 and 4 read.
    if (!r.empty()) {
      return malformed("Malformed subpacket: body length is " + dec(body.size()) + " bytes, but read " +
                       dec(body.size() - r.remaining()));
    }
    return v;
  };
  switch (static_cast<SubpacketTag>(tag)) {
    case SubpacketTag::SignatureCreationTime: {
      PV_TRY_ASSIGN(auto t, r.be32());
      return done(sp::SignatureCreationTime{types::Timestamp(t)});
    }
    case SubpacketTag::SignatureExpirationTime: {
      PV_TRY_ASSIGN(auto t, r.be32());
      return done(sp::SignatureExpirationTime{types::Duration(t)});
    }
    case SubpacketTag::ExportableCertification: {
      PV_TRY_ASSIGN(bool b, parse_bool(r));
      return done(sp::ExportableCertification{b});
    }
    case SubpacketTag::TrustSignature: {
      PV_TRY_ASSIGN(auto level, r.u8());
      PV_TRY_ASSIGN(auto trust, r.u8());
      return done(sp::TrustSignature{level, trust});
    }
    case SubpacketTag::RegularExpression: {
      auto all = r.rest();
      if (all.empty() || all.back() != 0) {
        return malformed("Regular expression not 0-terminated");
      }
      // The terminating zero is dropped here, and serialize_value puts it back.
      return sp::RegularExpression{Bytes(all.begin(), all.end() - 1)};
    }
    case SubpacketTag::Revocable: {
      PV_TRY_ASSIGN(bool b, parse_bool(r));
      return done(sp::Revocable{b});
    }
    case SubpacketTag::KeyExpirationTime: {
      PV_TRY_ASSIGN(auto t, r.be32());
      return done(sp::KeyExpirationTime{types::Duration(t)});
    }
    case SubpacketTag::PreferredSymmetricAlgorithms:
      return sp::PreferredSymmetricAlgorithms{parse_id_list<types::SymmetricAlgorithm>(r.rest())};
    case SubpacketTag::RevocationKey: {
      // 22 is the class, the algorithm and a 20-octet fingerprint. It is a minimum; whatever
      // follows the first two octets goes into the fingerprint.
      if (body.size() < 22) {
        return malformed("Short revocation key subpacket");
      }
      PV_TRY_ASSIGN(auto klass, r.u8());
      PV_TRY_ASSIGN(auto algo, r.u8());
      if ((klass & 0x80) == 0) {
        return std::unexpected(Error::invalid_argument("Most significant bit of class must be set"));
      }
      return sp::RevocationKey{klass, types::PublicKeyAlgorithm::from_octet(algo), types::Fingerprint::from_octets(r.rest())};
    }
    case SubpacketTag::Issuer: {
      if (body.size() != 8) {
        return malformed("Malformed issuer subpacket: expect 8 bytes (got " + dec(body.size()) + ")");
      }
      return sp::Issuer{types::KeyID::from_octets(r.rest())};
    }
    case SubpacketTag::NotationData: {
      PV_TRY_ASSIGN(auto flags, r.take(4));
      PV_TRY_ASSIGN(auto name_len, r.be16());
      PV_TRY_ASSIGN(auto value_len, r.be16());
      // The 8 are four flag octets and two 2-octet lengths. A 5-octet name with a 3-octet value
      // needs a body of exactly 16. Comparing the total first means that both `take` calls below
      // stay within the body.
      const std::size_t expected = 8u + name_len + value_len;
      if (body.size() != expected) {
        return malformed("Malformed notation data subpacket: expected " + dec(expected) + " bytes, got " +
                         dec(body.size()));
      }
      PV_TRY_ASSIGN(auto name, r.take(name_len));
      // Just the name has to be UTF-8; the value may hold any octets.
      if (!fmt::valid_utf8(name)) {
        return malformed(fmt::utf8_error(name));
      }
      PV_TRY_ASSIGN(auto value, r.take(value_len));
      sp::NotationData n;
      std::copy_n(flags.begin(), n.flags.size(), n.flags.begin());
      n.name.assign(name.begin(), name.end());
      n.value.assign(value.begin(), value.end());
      return n;
    }
    case SubpacketTag::PreferredHashAlgorithms:
      return sp::PreferredHashAlgorithms{parse_id_list<types::HashAlgorithm>(r.rest())};
    case SubpacketTag::PreferredCompressionAlgorithms:
      return sp::PreferredCompressionAlgorithms{parse_id_list<types::CompressionAlgorithm>(r.rest())};
    case SubpacketTag::KeyServerPreferences:
      return sp::KeyServerPreferences{pypelvane::types::KeyServerPreferences(r.rest())};
    case SubpacketTag::PreferredKeyServer: {
      auto v = r.rest();
      return sp::PreferredKeyServer{Bytes(v.begin(), v.end())};
    }
    case SubpacketTag::PrimaryUserID: {
      PV_TRY_ASSIGN(bool b, parse_bool(r));
      return done(sp::PrimaryUserID{b});
    }
    case SubpacketTag::PolicyURI: {
      auto v = r.rest();
      return sp::PolicyURI{Bytes(v.begin(), v.end())};
    }
    case SubpacketTag::KeyFlags: return sp::KeyFlags{pypelvane::types::KeyFlags(r.rest())};
    case SubpacketTag::SignersUserID: {
      auto v = r.rest();
      return sp::SignersUserID{Bytes(v.begin(), v.end())};
    }
    case SubpacketTag::ReasonForRevocation: {
      if (body.empty()) {
        return malformed("Short reason for revocation subpacket");
      }
      PV_TRY_ASSIGN(auto code, r.u8());
      auto reason = r.rest();
      return sp::ReasonForRevocation{pypelvane::types::ReasonForRevocation::from_octet(code), Bytes(reason.begin(), reason.end())};
    }
    case SubpacketTag::Features: return sp::Features{pypelvane::types::Features(r.rest())};
    case SubpacketTag::SignatureTarget: {
      if (body.size() < 2) {
        return malformed("Short signature target subpacket");
      }
      PV_TRY_ASSIGN(auto pk, r.u8());
      PV_TRY_ASSIGN(auto h, r.u8());
      // The digest is all that follows the two algorithm octets.
      auto digest = r.rest();
      return sp::SignatureTarget{types::PublicKeyAlgorithm::from_octet(pk), types::HashAlgorithm::from_octet(h),
                                 Bytes(digest.begin(), digest.end())};
    }
    case SubpacketTag::EmbeddedSignature: {
      // This stops the recursion after one level: the inner parse runs with `embedded` set, so an
      // embedded signature inside it ends up here.
      if (embedded) {
        return malformed("Nested embedded signatures are not allowed");
      }
      auto inner = parse_signature(body, true);
      if (!inner) {
        // An excess-data error is passed on as it is. Any other failure is wrapped in a message
        // that describes the inner packet as an unknown one.
        if (is_excess_data(inner.error())) {
          return std::unexpected(std::move(inner).error());
        }
        return std::unexpected(Error::invalid_operation("Not a Signature packet: Unknown(Unknown { tag: " +
                                                        types::Tag::Signature.debug() + ", error: " +
                                                        fmt::quoted(inner.error().report()) + " })"));
      }
      // Held by shared pointer to const, so handing the value on need not duplicate the whole
      // inner signature.
      return sp::EmbeddedSignature{std::make_shared<const Signature>(std::move(*inner))};
    }
    case SubpacketTag::IssuerFingerprint: {
      PV_TRY_ASSIGN(auto fp, parse_versioned_fingerprint(body, "issuer fingerprint"));
      return sp::IssuerFingerprint{std::move(fp)};
    }
    case SubpacketTag::IntendedRecipient: {
      PV_TRY_ASSIGN(auto fp, parse_versioned_fingerprint(body, "intended recipient"));
      return sp::IntendedRecipient{std::move(fp)};
    }
    case SubpacketTag::ApprovedCertifications: {
      const std::size_t size = digest_size(hash_algo);
      sp::ApprovedCertifications a;
      // Without a digest size the list cannot be split, so a body that is not empty is kept as one
      // entry. Writing the entries back to back still gives the same octets.
      if (size == 0) {
        if (!body.empty()) {
          a.digests.emplace_back(body.begin(), body.end());
        }
        return a;
      }
      // With a 32-octet hash, 64 octets give two digests and 65 fail. An empty body gives an empty
      // list.
      if (body.size() % size != 0) {
        return std::unexpected(Error::bad_signature("Wrong number of bytes in certification subpacket"));
      }
      for (std::size_t i = 0; i < body.size(); i += size) {
        a.digests.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(i),
                               body.begin() + static_cast<std::ptrdiff_t>(i + size));
      }
      return a;
    }
    case SubpacketTag::PreferredAEADCiphersuites: {
      // Each suite is a pair of octets, cipher and then AEAD mode, so an odd length cannot be
      // split.
      if (body.size() % 2 != 0) {
        return std::unexpected(
            Error::bad_signature("Wrong number of bytes in preferred AEAD Ciphersuites subpacket"));
      }
      sp::PreferredAEADCiphersuites p;
      for (std::size_t i = 0; i < body.size(); i += 2) {
        p.suites.emplace_back(types::SymmetricAlgorithm::from_octet(body[i]), types::AEADAlgorithm::from_octet(body[i + 1]));
      }
      return p;
    }
    // These tags are known but have no type of their own. They join the numbers that match no case
    // and are kept as raw octets below.
    case SubpacketTag::PlaceholderForBackwardCompatibility:
    case SubpacketTag::PreferredAEADAlgorithms:
      break;
  }
  return sp::Unknown{tag, Bytes(body.begin(), body.end())};
}

// Reads subpackets until the area is used up. The first bad one fails the whole area, and with it
// the signature.
Result<SubpacketArea> parse_area(std::span<const std::uint8_t> area, types::HashAlgorithm hash_algo, bool embedded) {
  std::vector<Subpacket> packets;
  packets.reserve(area.size() / 8 + 1);  // typical subpackets are 5 to 22 octets long
  ByteReader r(area);
  while (!r.empty()) {
    // Remembered so that the number of length octets, and their place in the area, can be worked
    // out afterwards.
    const std::size_t before = r.remaining();
    PV_TRY_ASSIGN(const SubpacketLength len, read_subpacket_length(r));
    const std::size_t len_octets = before - r.remaining();
    if (len.value > r.remaining()) {
      return malformed("Subpacket extends beyond the end of the subpacket area");
    }
    // The length counts the type octet, so it must be at least 1. With 0, the `len.value - 1`
    // below would wrap.
    if (len.value == 0) {
      return malformed("Zero-length subpacket");
    }
    PV_TRY_ASSIGN(const std::uint8_t type, r.u8());
    PV_TRY_ASSIGN(auto body, r.take(len.value - 1));
    // The top bit of the type octet is the critical flag and the low seven are the tag: 0xA1 is
    // tag 33 with the flag set.
    auto value = parse_subpacket_value(type & 0x7F, body, hash_algo, embedded);
    if (!value) {
      return std::unexpected(std::move(value).error());
    }
    // From here to the end of the loop body, `sp` is this reference and hides the namespace of the
    // same name.
    Subpacket& sp = packets.emplace_back(std::move(*value), (type & 0x80) != 0);
    // A length not in its canonical form is kept octet for octet, because writing the canonical
    // one would change the hashed data. The offset is what had been read before this subpacket:
    // with 30 of 40 octets left, it starts at 10.
    if (!len.canonical) {
      auto raw = area.subspan(area.size() - before, len_octets);
      sp.set_raw_length(Bytes(raw.begin(), raw.end()));
    }
  }
  return SubpacketArea(std::move(packets));
}

}  // namespace

// Two null pointers are equal and one null is unequal to any signature; otherwise the contents are
// compared, so separately parsed copies can match.
bool equal_signatures(const Signature* a, const Signature* b) {
  if (a == b) {
    return true;
  }
  return a != nullptr && b != nullptr && *a == *b;
}

// Maps the type held in the variant back to its tag number, the reverse of the switch in
// parse_subpacket_value. The last branch has no test of its own, so a new type added without a
// branch would silently get the AEAD ciphersuites tag.
std::uint8_t subpacket_tag(const SubpacketValue& v) {
  return std::visit(
      [](const auto& x) -> std::uint8_t {
        using T = std::decay_t<decltype(x)>;
        using Tg = SubpacketTag;
        if constexpr (std::is_same_v<T, sp::Unknown>) return x.tag;
        else if constexpr (std::is_same_v<T, sp::SignatureCreationTime>) return std::uint8_t(Tg::SignatureCreationTime);
        else if constexpr (std::is_same_v<T, sp::SignatureExpirationTime>) return std::uint8_t(Tg::SignatureExpirationTime);
        else if constexpr (std::is_same_v<T, sp::ExportableCertification>) return std::uint8_t(Tg::ExportableCertification);
        else if constexpr (std::is_same_v<T, sp::TrustSignature>) return std::uint8_t(Tg::TrustSignature);
        else if constexpr (std::is_same_v<T, sp::RegularExpression>) return std::uint8_t(Tg::RegularExpression);
        else if constexpr (std::is_same_v<T, sp::Revocable>) return std::uint8_t(Tg::Revocable);
        else if constexpr (std::is_same_v<T, sp::KeyExpirationTime>) return std::uint8_t(Tg::KeyExpirationTime);
        else if constexpr (std::is_same_v<T, sp::PreferredSymmetricAlgorithms>) return std::uint8_t(Tg::PreferredSymmetricAlgorithms);
        else if constexpr (std::is_same_v<T, sp::RevocationKey>) return std::uint8_t(Tg::RevocationKey);
        else if constexpr (std::is_same_v<T, sp::Issuer>) return std::uint8_t(Tg::Issuer);
        else if constexpr (std::is_same_v<T, sp::NotationData>) return std::uint8_t(Tg::NotationData);
        else if constexpr (std::is_same_v<T, sp::PreferredHashAlgorithms>) return std::uint8_t(Tg::PreferredHashAlgorithms);
        else if constexpr (std::is_same_v<T, sp::PreferredCompressionAlgorithms>) return std::uint8_t(Tg::PreferredCompressionAlgorithms);
        else if constexpr (std::is_same_v<T, sp::KeyServerPreferences>) return std::uint8_t(Tg::KeyServerPreferences);
        else if constexpr (std::is_same_v<T, sp::PreferredKeyServer>) return std::uint8_t(Tg::PreferredKeyServer);
        else if constexpr (std::is_same_v<T, sp::PrimaryUserID>) return std::uint8_t(Tg::PrimaryUserID);
        else if constexpr (std::is_same_v<T, sp::PolicyURI>) return std::uint8_t(Tg::PolicyURI);
        else if constexpr (std::is_same_v<T, sp::KeyFlags>) return std::uint8_t(Tg::KeyFlags);
        else if constexpr (std::is_same_v<T, sp::SignersUserID>) return std::uint8_t(Tg::SignersUserID);
        else if constexpr (std::is_same_v<T, sp::ReasonForRevocation>) return std::uint8_t(Tg::ReasonForRevocation);
        else if constexpr (std::is_same_v<T, sp::Features>) return std::uint8_t(Tg::Features);
        else if constexpr (std::is_same_v<T, sp::SignatureTarget>) return std::uint8_t(Tg::SignatureTarget);
        else if constexpr (std::is_same_v<T, sp::EmbeddedSignature>) return std::uint8_t(Tg::EmbeddedSignature);
        else if constexpr (std::is_same_v<T, sp::IssuerFingerprint>) return std::uint8_t(Tg::IssuerFingerprint);
        else if constexpr (std::is_same_v<T, sp::IntendedRecipient>) return std::uint8_t(Tg::IntendedRecipient);
        else if constexpr (std::is_same_v<T, sp::ApprovedCertifications>) return std::uint8_t(Tg::ApprovedCertifications);
        else return std::uint8_t(Tg::PreferredAEADCiphersuites);
      },
      v);
}

namespace {

// Writes the value octets of a subpacket (without length and type). Only an embedded signature
// can fail to be written.
Status serialize_value(const SubpacketValue& v, ByteWriter out) {
  // The branches must write just what parse_subpacket_value reads for the same type. Those that do
  // not return themselves fall through to `ok()` at the end.
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sp::Unknown>) out.bytes(x.body);
        else if constexpr (std::is_same_v<T, sp::SignatureCreationTime>) out.be32(x.time.secs());
        else if constexpr (std::is_same_v<T, sp::SignatureExpirationTime> || std::is_same_v<T, sp::KeyExpirationTime>)
          out.be32(x.duration.secs());
        else if constexpr (std::is_same_v<T, sp::ExportableCertification> || std::is_same_v<T, sp::Revocable> ||
                           std::is_same_v<T, sp::PrimaryUserID>)
          out.u8(x.value ? 1 : 0);
        else if constexpr (std::is_same_v<T, sp::TrustSignature>) {
          out.u8(x.level).u8(x.trust);
        } else if constexpr (std::is_same_v<T, sp::RegularExpression>) {
          // Restores the terminator that parsing removed.
          out.bytes(x.regex).u8(0);
        } else if constexpr (std::is_same_v<T, sp::PreferredSymmetricAlgorithms> ||
                             std::is_same_v<T, sp::PreferredHashAlgorithms> ||
                             std::is_same_v<T, sp::PreferredCompressionAlgorithms>) {
          for (auto a : x.algos) out.u8(a.octet());
        } else if constexpr (std::is_same_v<T, sp::RevocationKey>) {
          out.u8(x.klass).u8(x.pk_algo.octet()).bytes(x.fingerprint.octets());
        } else if constexpr (std::is_same_v<T, sp::Issuer>) out.bytes(x.keyid.octets());
        else if constexpr (std::is_same_v<T, sp::NotationData>) {
          // RFC 9580 §5.2.3.24: two-octet lengths of the name and of the value.
          for (const auto& [what, len] : {std::pair{"Notation name", x.name.size()}, std::pair{"Notation value", x.value.size()}}) {
            // Both lengths are checked before anything is written. Without this the casts below
            // would cut them: a name of 65536 octets would be written with length 0.
            if (len > 0xFFFF) {
              return std::unexpected(Error::invalid_argument(std::string(what) + " too long: " + fmt::dec(len) +
                                                             " octets (at most 65535)"));
            }
          }
          out.bytes(x.flags)
              .be16(static_cast<std::uint16_t>(x.name.size()))
              .be16(static_cast<std::uint16_t>(x.value.size()))
              .text(x.name)
              .bytes(x.value);
        } else if constexpr (std::is_same_v<T, sp::KeyServerPreferences>) out.bytes(x.prefs.octets());
        else if constexpr (std::is_same_v<T, sp::PreferredKeyServer> || std::is_same_v<T, sp::PolicyURI>) out.bytes(x.uri);
        else if constexpr (std::is_same_v<T, sp::KeyFlags>) out.bytes(x.flags.octets());
        else if constexpr (std::is_same_v<T, sp::SignersUserID>) out.bytes(x.uid);
        else if constexpr (std::is_same_v<T, sp::ReasonForRevocation>) {
          out.u8(x.code.octet()).bytes(x.reason);
        } else if constexpr (std::is_same_v<T, sp::Features>) out.bytes(x.features.octets());
        else if constexpr (std::is_same_v<T, sp::SignatureTarget>) {
          out.u8(x.pk_algo.octet()).u8(x.hash_algo.octet()).bytes(x.digest);
        } else if constexpr (std::is_same_v<T, sp::EmbeddedSignature>) {
          return x.sig->serialize(out);
        } else if constexpr (std::is_same_v<T, sp::IssuerFingerprint> || std::is_same_v<T, sp::IntendedRecipient>) {
          // A fingerprint that reports no version gets 0 in the version octet.
          out.u8(x.fp.version().value_or(0)).bytes(x.fp.octets());
        } else if constexpr (std::is_same_v<T, sp::ApprovedCertifications>) {
          // No separators or counts are written; a reader needs the hash algorithm's digest size
          // to split them again.
          for (const auto& d : x.digests) out.bytes(d);
        } else {
          for (const auto& [s, a] : x.suites) {
            out.u8(s.octet()).u8(a.octet());
          }
        }
        return ok();
      },
      v);
}

}  // namespace

std::size_t Subpacket::body_len() const {
  if (const auto* e = std::get_if<sp::EmbeddedSignature>(&value_)) {
    // Asks the inner signature for its length, which avoids writing it out just to count.
    return e->sig->serialized_len();
  }
  // The other values are small; writing them out keeps one definition of the layout. A value that
  // cannot be written (a notation too long for its lengths) fails when the subpacket is written.
  std::vector<std::uint8_t> tmp;
  (void)serialize_value(value_, tmp);
  return tmp.size();
}

std::size_t Subpacket::serialized_len() const {
  const std::size_t body = body_len();
  // The coded length covers the type octet as well, hence `body + 1`. A kept raw length is counted
  // at its own size, which may be longer than the shortest coding.
  const std::size_t len_octets = raw_length_ ? raw_length_->size() : ByteWriter::length_len(body + 1);
  return len_octets + 1 + body;
}

// The length precedes the value on the wire, so the value goes to a buffer first. That also means
// that a value that fails to serialize adds nothing to `out`.
Status Subpacket::serialize(ByteWriter out) const {
  std::vector<std::uint8_t> body;
  PV_TRY(serialize_value(value_, body));
  if (raw_length_) {
    out.bytes(*raw_length_);
  } else {
    out.length(static_cast<std::uint32_t>(body.size() + 1));
  }
  // Joins the seven-bit tag and the critical flag again, undoing the split in parse_area.
  out.u8(static_cast<std::uint8_t>(tag() | (critical_ ? 0x80 : 0))).bytes(body);
  return ok();
}

std::string Subpacket::debug() const {
  std::vector<std::uint8_t> body;
  // Shown for diagnostics: a value that cannot be written shows what was written before the
  // failure.
  (void)serialize_value(value_, body);
  return fmt::dec(tag()) + ": " + fmt::hex(body);
}

// Searches from the end, so the last of several subpackets with one tag wins. Returns null when
// there is none. The pointer refers into the area's vector, so adding or removing subpackets can
// invalidate it.
const Subpacket* SubpacketArea::lookup(std::uint8_t tag) const {
  for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
    if (it->tag() == tag) {
      return &*it;
    }
  }
  return nullptr;
}

void SubpacketArea::remove_all(std::uint8_t tag) {
  std::erase_if(packets_, [tag](const Subpacket& p) { return p.tag() == tag; });
}

// Leaves exactly one subpacket with this tag, at the end of the area and not where the old one
// was. `p` is taken by value, so it survives the removal even when it was copied from this same
// area.
void SubpacketArea::replace(Subpacket p) {
  remove_all(p.tag());
  packets_.push_back(std::move(p));
}

std::size_t SubpacketArea::serialized_len() const {
  std::size_t n = 0;
  for (const auto& p : packets_) {
    n += p.serialized_len();
  }
  return n;
}

// Writes the subpackets without the area's length prefix, which `Signature::serialize` writes
// first. On failure the earlier ones are already in `out`.
Status SubpacketArea::serialize(ByteWriter out) const {
  for (const auto& p : packets_) {
    PV_TRY(p.serialize(out));
  }
  return ok();
}

// This and the next three accessors look in the hashed area alone, because the unhashed area is
// not covered by the signature and could be changed without breaking it. An absent subpacket gives
// nullopt.
std::optional<types::Timestamp> Signature::creation_time() const {
  if (const auto* v = hashed_area.get<sp::SignatureCreationTime>()) {
    return v->time;
  }
  return std::nullopt;
}

std::optional<types::Duration> Signature::signature_validity_period() const {
  if (const auto* v = hashed_area.get<sp::SignatureExpirationTime>()) {
    return v->duration;
  }
  return std::nullopt;
}

std::optional<types::Duration> Signature::key_validity_period() const {
  // The duration is returned as stored, so a present subpacket with zero differs from an absent
  // one.
  if (const auto* v = hashed_area.get<sp::KeyExpirationTime>()) {
    return v->duration;
  }
  return std::nullopt;
}

std::optional<types::KeyFlags> Signature::key_flags() const {
  if (const auto* v = hashed_area.get<sp::KeyFlags>()) {
    return v->flags;
  }
  return std::nullopt;
}

// Collects from both areas, hashed first, and keeps duplicates. Entries from the unhashed area are
// hints for finding a key, as the signature does not cover them.
std::vector<types::KeyID> Signature::issuers() const {
  std::vector<types::KeyID> out;
  for (const auto* area : {&hashed_area, &unhashed_area}) {
    for (const auto& p : area->packets()) {
      if (const auto* v = std::get_if<sp::Issuer>(&p.value())) {
        out.push_back(v->keyid);
      }
    }
  }
  return out;
}

// Works like `issuers`, but for fingerprints; the two lists are not matched against each other.
std::vector<types::Fingerprint> Signature::issuer_fingerprints() const {
  std::vector<types::Fingerprint> out;
  for (const auto* area : {&hashed_area, &unhashed_area}) {
    for (const auto& p : area->packets()) {
      if (const auto* v = std::get_if<sp::IssuerFingerprint>(&p.value())) {
        out.push_back(v->fp);
      }
    }
  }
  return out;
}

Status Signature::exportable() const {
  // Just the hashed area can forbid export, and a signature without this subpacket may be
  // exported.
  if (const auto* e = hashed_area.get<sp::ExportableCertification>(); e != nullptr && !e->value) {
    return std::unexpected(Error::invalid_operation("Cannot export non-exportable certification"));
  }
  // A sensitive revocation key blocks export from either area, because writing the signature out
  // would reveal it wherever it stands.
  for (const auto* area : {&hashed_area, &unhashed_area}) {
    for (const auto& p : area->packets()) {
      if (const auto* v = std::get_if<sp::RevocationKey>(&p.value()); v != nullptr && v->sensitive()) {
        return std::unexpected(Error::invalid_operation("Cannot export signature with sensitive designated revoker"));
      }
    }
  }
  return ok();
}

bool operator==(const Signature& a, const Signature& b) {
  return a.version == b.version && a.type == b.type && a.pk_algo == b.pk_algo && a.hash_algo == b.hash_algo &&
         a.hashed_area == b.hashed_area && a.unhashed_area == b.unhashed_area && a.digest_prefix == b.digest_prefix &&
         a.salt == b.salt && a.mpis == b.mpis;
}

// Reads a signature body with its packet header already removed. The order follows the wire:
// version, algorithms and areas, digest prefix, v6 salt, then the algorithm's own values.
// `embedded` is passed down to refuse a further level of nesting.
Result<Signature> parse_signature(std::span<const std::uint8_t> body, bool embedded) {
  ByteReader r(body);
  Signature s;
  PV_TRY_ASSIGN(s.version, r.u8());
  if (s.version == 3) {
    PV_TRY_ASSIGN(const std::uint8_t hashed_len, r.u8());
    // The five hashed octets are the type and the four-octet creation time.
    if (hashed_len != 5) {
      return malformed("invalid length (a v3 sig has 5 bytes of hashed data)");
    }
    PV_TRY_ASSIGN(const std::uint8_t type, r.u8());
    PV_TRY_ASSIGN(const std::uint32_t created, r.be32());
    PV_TRY_ASSIGN(auto issuer, r.take(8));
    PV_TRY_ASSIGN(const std::uint8_t pk, r.u8());
    PV_TRY_ASSIGN(const std::uint8_t hash, r.u8());
    s.type = types::SignatureType::from_octet(type);
    s.pk_algo = types::PublicKeyAlgorithm::from_octet(pk);
    s.hash_algo = types::HashAlgorithm::from_octet(hash);
    // The v3 fields become subpackets so that `creation_time` and `issuers` work for every
    // version. The time goes in the hashed area because v3 hashes it; the issuer is not hashed and
    // goes in the other. `serialize` depends on this placement.
    s.hashed_area.add(Subpacket(sp::SignatureCreationTime{types::Timestamp(created)}, false));
    s.unhashed_area.add(Subpacket(sp::Issuer{types::KeyID::from_octets(issuer)}, false));
  } else if (s.version == 4 || s.version == 6) {
    PV_TRY_ASSIGN(const std::uint8_t type, r.u8());
    PV_TRY_ASSIGN(const std::uint8_t pk, r.u8());
    PV_TRY_ASSIGN(const std::uint8_t hash, r.u8());
    s.type = types::SignatureType::from_octet(type);
    s.pk_algo = types::PublicKeyAlgorithm::from_octet(pk);
    s.hash_algo = types::HashAlgorithm::from_octet(hash);
    // Hashed first, as on the wire. The hash algorithm must already be set, because parse_area
    // needs its digest size to split approved certifications.
    for (SubpacketArea* area : {&s.hashed_area, &s.unhashed_area}) {
      // The area length has two octets in v4 and four in v6. The sub-reader keeps a subpacket from
      // running past its own area.
      PV_TRY_ASSIGN(ByteReader raw, s.version == 4 ? r.be16_prefixed() : r.be32_prefixed());
      PV_TRY_ASSIGN(*area, parse_area(raw.rest(), s.hash_algo, embedded));
    }
  } else {
    return malformed("unknown version");
  }
  // Checked after the areas, so a malformed area is reported before an unsuitable algorithm.
  if (!is_signing_algorithm(s.pk_algo)) {
    return malformed("not a signature algorithm");
  }
  PV_TRY_ASSIGN(auto prefix, r.take(2));
  s.digest_prefix = {prefix[0], prefix[1]};
  if (s.version == 6) {
    // The salt is kept as given; verification checks its size against the hash algorithm.
    PV_TRY_ASSIGN(const std::uint8_t salt_len, r.u8());
    PV_TRY_ASSIGN(auto salt, r.take(salt_len));
    s.salt.assign(salt.begin(), salt.end());
  }
  PV_TRY_ASSIGN(s.mpis, parse_signature_material(s.pk_algo, r));
  PV_TRY(r.expect_end());
  return s;
}

std::size_t Signature::serialized_len() const {
  switch (version) {
    // 19 is version, hashed length and type (3), time (4), issuer (8), two algorithms (2) and
    // digest prefix (2). The areas are not added, since their two subpackets are these fixed
    // fields.
    case 3: return 19 + mpis.serialized_len();
    // 15 is version, type and two algorithms (4), two four-octet area lengths (8), digest prefix
    // (2) and salt length (1).
    case 6: return 15 + hashed_area.serialized_len() + unhashed_area.serialized_len() + salt.size() + mpis.serialized_len();
    // 10 is the same four octets, two two-octet area lengths (4) and the digest prefix (2); there
    // is no salt.
    default: return 10 + hashed_area.serialized_len() + unhashed_area.serialized_len() + mpis.serialized_len();
  }
}

namespace {

// Joins the debug forms with commas, for the v3 error messages below.
std::string list_subpackets(const SubpacketArea& area) {
  std::string out;
  for (const auto& p : area.packets()) {
    if (!out.empty()) {
      out += ", ";
    }
    out += p.debug();
  }
  return out;
}

}  // namespace

Status Signature::serialize(ByteWriter out) const {
  // v3 has room for just a creation time and an issuer, so each area must hold its one subpacket
  // and nothing else. All of this is checked before the first octet is written.
  if (version == 3) {
    const auto* created = hashed_area.get<sp::SignatureCreationTime>();
    if (created == nullptr) {
      return std::unexpected(Error::invalid_argument("Invalid v3 signature, missing creation time."));
    }
    if (hashed_area.packets().size() > 1) {
      return std::unexpected(
          Error::invalid_argument("Invalid v3 signature: subpackets are not allowed: " + list_subpackets(hashed_area)));
    }
    const auto* issuer = unhashed_area.get<sp::Issuer>();
    if (issuer == nullptr) {
      return std::unexpected(Error::invalid_argument("Invalid v3 signature, missing issuer."));
    }
    // The v3 layout has a fixed field for the key ID with no length, so an irregular one cannot be
    // written.
    if (issuer->keyid.is_irregular()) {
      return std::unexpected(Error::invalid_argument("Invalid v3 signature, invalid issuer."));
    }
    if (unhashed_area.packets().size() > 1) {
      return std::unexpected(Error::invalid_argument("Invalid v3 signature: subpackets are not allowed: " +
                                                     list_subpackets(unhashed_area)));
    }
    out.u8(3).u8(5).u8(type.octet()).be32(created->time.secs()).bytes(issuer->keyid.octets());
    out.u8(pk_algo.octet()).u8(hash_algo.octet()).bytes(digest_prefix);
    return mpis.serialize(out);
  }
  const bool v6 = version == 6;
  // The salt length is a single octet. It is checked here, before any output, although it is
  // written after the areas.
  if (v6 && salt.size() > 255) {
    return std::unexpected(Error::invalid_argument("Salt too large"));
  }
  // Every version other than 3 and 6 is written with the v4 layout and version octet 4.
  out.u8(v6 ? 6 : 4).u8(type.octet()).u8(pk_algo.octet()).u8(hash_algo.octet());
  const std::uint64_t limit = v6 ? UINT32_MAX : 0xFFFF;
  const char* names[] = {"Hashed area too large", "Unhashed area too large"};
  // Counts along with the loop, to pick the message for the area that is too large.
  int i = 0;
  for (const SubpacketArea* area : {&hashed_area, &unhashed_area}) {
    // The length goes out before the content, so `serialized_len` has to match what `serialize`
    // writes, or a reader would lose its place. The limit keeps the casts exact: a v4 area of
    // 65536 octets is refused, where the cast would give 0.
    const std::size_t len = area->serialized_len();
    if (len > limit) {
      return std::unexpected(Error::invalid_argument(names[i]));
    }
    if (v6) {
      out.be32(static_cast<std::uint32_t>(len));
    } else {
      out.be16(static_cast<std::uint16_t>(len));
    }
    // A failure in this step or in the second area comes after output has begun, so the caller
    // must discard what `out` received.
    PV_TRY(area->serialize(out));
    ++i;
  }
  out.bytes(digest_prefix);
  if (v6) {
    out.u8(static_cast<std::uint8_t>(salt.size())).bytes(salt);
  }
  return mpis.serialize(out);
}

}  // namespace pypelvane::packet
