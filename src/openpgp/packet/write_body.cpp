// Body writers of every packet kind but signatures and compressed data (RFC 9580 §5), the other
// half of parse_body.cpp.
#include <algorithm>

#include "openpgp/packet/header.h"
#include "openpgp/packet/key.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

namespace {

// Has to agree octet for octet with write_secret_area, since body_len is what a caller puts in the
// packet header before the body is written.
std::size_t secret_area_len(const Key& k) {
  if (!k.secret) {
    return 0;
  }
  return std::visit(
      [&](const auto& s) -> std::size_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, UnencryptedSecret>) {
          // The usage octet, the values and, in version 4 only, the two-octet checksum.
          return 1 + s.values.serialized_len() + (k.version == 4 ? 2 : 0);
        } else {
          const std::size_t tail = s.iv.size() + s.ciphertext.size();
          if (s.aead_algo) {
            // Usage, cipher and AEAD octets make 3; version 6 adds the parameter count and the S2K
            // length, which makes 5.
            return (k.version == 6 ? 5 : 3) + s.s2k.serialized_len() + tail;
          }
          if (s.s2k.kind() == S2K::Kind::Implicit) {
            // The single octet is the cipher, which stands where the usage octet would be.
            return 1 + tail;
          }
          // Usage and cipher octets make 2; version 6 adds its two count octets, which makes 4.
          return (k.version == 6 ? 4 : 2) + s.s2k.serialized_len() + tail;
        }
      },
      *k.secret);
}

// The one-octet counts of version 6 secret keys and SKESKs: the S2K specifier's length and the
// length of all parameters (RFC 9580 §5.3, §5.5.3).
Status check_param_counts(const char* what, std::size_t s2k_len, std::size_t params_len) {
  // Both counts are later narrowed to one octet, where 256 would wrap to 0 and a reader would lose
  // its place in the packet.
  if (s2k_len > 255) {
    return std::unexpected(Error::invalid_argument("S2K specifier too long: " + fmt::dec(s2k_len) +
                                                   " octets (at most 255)"));
  }
  if (params_len > 255) {
    return std::unexpected(Error::invalid_argument(std::string(what) + " parameters too long: " +
                                                   fmt::dec(params_len) + " octets (at most 255)"));
  }
  return ok();
}

// The secret area of a secret key packet (RFC 9580 §5.5.3), from the usage octet on.
Status write_secret_area(const Key& k, ByteWriter out) {
  // Dereferences k.secret unchecked, so the caller must have made sure that there is a secret.
  if (const auto* u = std::get_if<UnencryptedSecret>(&*k.secret)) {
    out.u8(0);
    PV_TRY(u->values.serialize(out));
    if (k.version == 4) {
      out.be16(secret_checksum(u->values));
    }
    return ok();
  }
  const auto& e = std::get<EncryptedSecret>(*k.secret);
  const std::size_t s2k_len = e.s2k.serialized_len();
  // The implicit form without AEAD writes no count octets, so it has nothing to check. Checking
  // here keeps a refused key from leaving a partial secret area behind.
  if (k.version == 6 && (e.aead_algo || e.s2k.kind() != S2K::Kind::Implicit)) {
    PV_TRY(check_param_counts("Secret key", s2k_len, (e.aead_algo ? 3 : 2) + s2k_len + e.iv.size()));
  }
  if (e.aead_algo) {
    out.u8(253);
    if (k.version == 6) {
      // Counts what follows up to the ciphertext: cipher, AEAD and S2K length octets, the S2K and
      // the IV. An 11-octet S2K with a 12-octet IV gives 3 + 11 + 12 = 26.
      out.u8(static_cast<std::uint8_t>(3 + s2k_len + e.iv.size()));
    }
    out.u8(e.sym_algo.octet()).u8(e.aead_algo->octet());
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(s2k_len));
    }
    PV_TRY(e.s2k.serialize(out));
  } else if (e.s2k.kind() == S2K::Kind::Implicit) {
    out.u8(e.sym_algo.octet());
  } else {
    // The usage octet below tells a reader which checksum to expect, and there is none to write
    // for a key without one. The public part is already in the output by now, so a caller has to
    // discard it on failure.
    if (e.checksum == SecretChecksum::None) {
      return std::unexpected(Error::invalid_operation(k.version == 6
                                                          ? "In Key6 packets, CFB encrypted secret keys must be checksummed"
                                                          : "In Key4 packets, CFB encrypted secret keys must be checksummed"));
    }
    out.u8(e.checksum == SecretChecksum::SHA1 ? 254 : 255);
    if (k.version == 6) {
      // One less than in the AEAD branch, as there is no AEAD octet.
      out.u8(static_cast<std::uint8_t>(2 + s2k_len + e.iv.size()));
    }
    out.u8(e.sym_algo.octet());
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(s2k_len));
    }
    PV_TRY(e.s2k.serialize(out));
  }
  // An unencrypted secret has returned above, so every encrypted form ends here with the IV
  // directly before the ciphertext.
  out.bytes(e.iv).bytes(e.ciphertext);
  return ok();
}

}  // namespace

std::size_t body_len(const UnknownPacket& p) { return p.body.size(); }
Status write_body(const UnknownPacket& p, ByteWriter out) {
  out.bytes(p.body);
  return ok();
}

std::size_t body_len(const Signature& s) { return s.serialized_len(); }
Status write_body(const Signature& s, ByteWriter out) { return s.serialize(out); }

// Version 6: four leading octets, the salt length, a 32-octet fingerprint and the last flag make
// 38, plus the salt. Otherwise four octets, an 8-octet key ID and the flag make 13.
std::size_t body_len(const OnePassSig& o) { return o.version == 6 ? 38 + o.salt.size() : 13; }
Status write_body(const OnePassSig& o, ByteWriter out) {
  out.u8(o.version).u8(o.type.octet()).u8(o.hash_algo.octet()).u8(o.pk_algo.octet());
  if (o.version == 6) {
    // The salt length is written as one octet, so 255 is the largest that fits.
    if (o.salt.size() >= 256) {
      return std::unexpected(Error::invalid_argument("Salt too large"));
    }
    // body_len counts 32 octets for the issuer, so a key ID or a shorter fingerprint would
    // contradict the announced length.
    const auto* fp = std::get_if<types::Fingerprint>(&o.issuer);
    if (fp == nullptr || !fp->is_v6()) {
      return std::unexpected(Error::invalid_argument("Need a v6 fingerprint as issuer"));
    }
    out.u8(static_cast<std::uint8_t>(o.salt.size())).bytes(o.salt).bytes(fp->octets());
  } else {
    out.bytes(o.issuer_keyid().octets());
  }
  out.u8(o.last);
  return ok();
}

// The public part comes first in both functions; a key without a secret adds 0 here and ends after
// the public part below.
std::size_t body_len(const Key& k) { return public_key_body_len(k) + secret_area_len(k); }
Status write_body(const Key& k, ByteWriter out) {
  PV_TRY(write_public_key_body(k, out));
  if (!k.secret) {
    return ok();
  }
  return write_secret_area(k, out);
}

std::size_t body_len(const Marker&) { return 3; }
Status write_body(const Marker&, ByteWriter out) {
  out.text("PGP");
  return ok();
}

std::size_t body_len(const Trust& t) { return t.value.size(); }
Status write_body(const Trust& t, ByteWriter out) {
  out.bytes(t.value);
  return ok();
}

std::size_t body_len(const UserID& u) { return u.value.size(); }
Status write_body(const UserID& u, ByteWriter out) {
  out.bytes(u.value);
  return ok();
}

std::size_t body_len(const UserAttribute& u) { return u.value.size(); }
Status write_body(const UserAttribute& u, ByteWriter out) {
  out.bytes(u.value);
  return ok();
}

std::size_t body_len(const Padding& p) { return p.value.size(); }
Status write_body(const Padding& p, ByteWriter out) {
  out.bytes(p.value);
  return ok();
}

std::size_t body_len(const Literal& l) {
  // Format octet, name length octet and four date octets make 6. A 300-octet filename counts as
  // 255, matching the cut in write_literal_header.
  return 6 + std::min<std::size_t>(l.filename.size(), 255) + l.body.bytes().size();
}
Status write_body(const Literal& l, ByteWriter out) {
  PV_TRY(write_literal_header(l.format, l.filename, l.date, out));
  out.bytes(l.body.bytes());
  return ok();
}

Status write_literal_header(types::DataFormat format, std::span<const std::uint8_t> filename, std::optional<types::Timestamp> date,
                            ByteWriter out, std::optional<std::uint64_t> with_packet_header_for) {
  // The name length is a single octet, so a longer name is cut rather than refused.
  const auto name = filename.first(std::min<std::size_t>(filename.size(), 255));
  // When set, this is the size of the content the caller will append. The packet header has to
  // cover it along with the fields written here, so exactly that many octets must follow.
  if (with_packet_header_for) {
    PV_TRY(write_new_header(types::Tag::Literal, 6 + name.size() + *with_packet_header_for, out));
  }
  // A missing date is written as 0.
  out.u8(format.octet()).u8(static_cast<std::uint8_t>(name.size())).bytes(name).be32(date ? date->secs() : 0);
  return ok();
}

std::size_t body_len(const PKESK& p) {
  if (p.version == 6) {
    std::size_t recipient = 0;
    if (p.recipient) {
      // The extra octet is the version that precedes the fingerprint. An absent recipient adds
      // nothing beyond its zero length octet, which the 3 below already includes with the version
      // and algorithm octets.
      recipient = 1 + std::visit([](const auto& h) { return h.octets().size(); }, *p.recipient);
    }
    return 3 + recipient + p.esk.serialized_len();
  }
  // Version, 8-octet key ID and algorithm.
  return 10 + p.esk.serialized_len();
}
Status write_body(const PKESK& p, ByteWriter out) {
  out.u8(p.version);
  if (p.version == 6) {
    if (!p.recipient) {
      out.u8(0);
    } else {
      const auto* fp = std::get_if<types::Fingerprint>(&*p.recipient);
      if (fp == nullptr) {
        return std::unexpected(Error::invalid_argument("a v6 PKESK names its recipient by fingerprint"));
      }
      // The length covers the version octet too, so a 32-octet fingerprint is announced as 33. A
      // fingerprint that reports no version is written with 255.
      out.u8(static_cast<std::uint8_t>(1 + fp->octets().size())).u8(fp->version().value_or(255)).bytes(fp->octets());
    }
  } else {
    // This form always has a key ID field, so a missing recipient becomes the wildcard and a
    // fingerprint is reduced to its key ID.
    types::KeyID id = types::KeyID::wildcard();
    if (p.recipient) {
      id = std::visit(
          [](const auto& h) {
            if constexpr (std::is_same_v<std::decay_t<decltype(h)>, types::Fingerprint>) {
              return types::KeyID::from_fingerprint(h);
            } else {
              return h;
            }
          },
          *p.recipient);
    }
    out.bytes(id.octets());
  }
  out.u8(p.pk_algo.octet());
  return p.esk.serialize(out);
}

std::size_t body_len(const SKESK& s) {
  const std::size_t esk = s.esk ? s.esk->size() : 0;
  if (s.version == 6) {
    // Version, parameter count, cipher, AEAD and S2K length octets make 5; the other form has only
    // version and cipher.
    return 5 + s.s2k.serialized_len() + s.iv.size() + esk;
  }
  return 2 + s.s2k.serialized_len() + esk;
}
Status write_body(const SKESK& s, ByteWriter out) {
  if (s.version == 6) {
    // Runs before the first octet is written, so a refused packet leaves the output untouched. The
    // 3 stands for the cipher, AEAD and S2K length octets, as in the count written below.
    PV_TRY(check_param_counts("SKESK", s.s2k.serialized_len(), 3 + s.s2k.serialized_len() + s.iv.size()));
  }
  out.u8(s.version);
  if (s.version == 6) {
    const std::size_t s2k_len = s.s2k.serialized_len();
    out.u8(static_cast<std::uint8_t>(3 + s2k_len + s.iv.size()))
        .u8(s.sym_algo.octet())
        .u8(s.aead_algo.octet())
        .u8(static_cast<std::uint8_t>(s2k_len));
    PV_TRY(s.s2k.serialize(out));
    out.bytes(s.iv);
  } else {
    out.u8(s.sym_algo.octet());
    PV_TRY(s.s2k.serialize(out));
  }
  // Without an encrypted session key the packet simply ends after its parameters.
  if (s.esk) {
    out.bytes(*s.esk);
  }
  return ok();
}

// Version 2 has four one-octet fields and a 32-octet salt before the body; otherwise only the
// version octet.
std::size_t body_len(const SEIP& s) { return (s.version == 2 ? 36 : 1) + s.body.bytes().size(); }
Status write_body(const SEIP& s, ByteWriter out) {
  // The body is copied out as it is, so it must still be the ciphertext; decrypted or parsed
  // content would end up in the packet in the clear.
  if (s.body.state() != ContainerBody::State::Unprocessed) {
    return std::unexpected(Error::invalid_operation("Cannot encrypt, use serialize::stream::Encryptor"));
  }
  out.u8(s.version);
  if (s.version == 2) {
    out.u8(s.sym_algo.octet()).u8(s.aead_algo.octet()).u8(s.chunk_size_octet).bytes(s.salt);
  }
  out.bytes(s.body.bytes());
  return ok();
}

// The size of a SHA-1 digest.
std::size_t body_len(const MDC&) { return 20; }
Status write_body(const MDC& m, ByteWriter out) {
  out.bytes(m.digest);
  return ok();
}

}  // namespace pypelvane::packet
