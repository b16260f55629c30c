// Body parsers of every packet kind but signatures (RFC 9580 §5).
#include <algorithm>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

namespace {

// Parsed spans point into the caller's buffer, so whatever a packet keeps has to become an owned
// copy.
Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// An encrypted session key for an algorithm that cannot encrypt is malformed; private and unknown
// algorithms may.
bool is_encryption_algorithm(types::PublicKeyAlgorithm a) {
  return crypto::encrypts(a) || a.kind() == types::PublicKeyAlgorithm::Kind::Private || a.kind() == types::PublicKeyAlgorithm::Kind::Unknown;
}

// The secret area of a secret key packet, after the usage octet.
Result<SecretKeyMaterial> parse_secret_area(const Key& key, std::uint8_t usage, ByteReader& r) {
  // The key version decides the layout. A v6 area has no checksum after plain values and puts a
  // length octet before its encryption parameters; a v4 area has the checksum and no such length.
  const bool v6 = key.version == 6;
  if (usage == 0) {
    if (v6) {
      PV_TRY_ASSIGN(auto values, parse_secret_material(key.pk_algo, r));
      PV_TRY(r.expect_end());
      return UnencryptedSecret{std::move(values)};
    }
    // The two-octet checksum closes the area; private and unknown algorithms take everything
    // before it.
    if (r.remaining() < 2) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    // The end is split off before any value is parsed: of 34 octets, the first 32 go to the values
    // and the last 2 to the checksum.
    auto all = r.rest();
    ByteReader values_reader(all.first(all.size() - 2));
    PV_TRY_ASSIGN(auto values, parse_secret_material(key.pk_algo, values_reader));
    // The values must fill their part exactly, so stray octets before the checksum fail the parse.
    PV_TRY(values_reader.expect_end());
    ByteReader checksum_reader(all.last(2));
    PV_TRY_ASSIGN(const std::uint16_t stored, checksum_reader.be16());
    // The sum is computed over the parsed values, not over the raw octets.
    if (stored != secret_checksum(values)) {
      return std::unexpected(Error::malformed_mpi("checksum wrong"));
    }
    return UnencryptedSecret{std::move(values)};
  }

  EncryptedSecret e;
  e.usage = usage;
  if (v6) {
    // v6 accepts just the usage octets that are followed by explicit parameters; the old form,
    // where the octet itself names the cipher, is refused.
    if (usage != 253 && usage != 254 && usage != 255) {
      return malformed("unsupported secret key encryption");
    }
    // This one-octet count covers the cipher, the AEAD mode if present, the S2K with its own
    // length, and the IV. What follows it in `r` is ciphertext.
    PV_TRY_ASSIGN(ByteReader params, r.u8_prefixed());
    PV_TRY_ASSIGN(const std::uint8_t sym, params.u8());
    e.sym_algo = types::SymmetricAlgorithm::from_octet(sym);
    if (usage == 253) {
      PV_TRY_ASSIGN(const std::uint8_t aead, params.u8());
      e.aead_algo = types::AEADAlgorithm::from_octet(aead);
    }
    // The specifier gets its own bounded reader, because a private or unknown S2K type takes all
    // that is left and would otherwise swallow the IV.
    PV_TRY_ASSIGN(ByteReader s2k_reader, params.u8_prefixed());
    PV_TRY_ASSIGN(e.s2k, S2K::parse(s2k_reader));
    PV_TRY(s2k_reader.expect_end());
    // The IV is what remains of the parameter block, so its length comes from the packet and not
    // from the algorithm, as it does for v4 below.
    e.iv = copy(params.rest());
  } else {
    if (usage == 253 || usage == 254 || usage == 255) {
      PV_TRY_ASSIGN(const std::uint8_t sym, r.u8());
      e.sym_algo = types::SymmetricAlgorithm::from_octet(sym);
      if (usage == 253) {
        PV_TRY_ASSIGN(const std::uint8_t aead, r.u8());
        e.aead_algo = types::AEADAlgorithm::from_octet(aead);
      }
      PV_TRY_ASSIGN(e.s2k, S2K::parse(r));
    } else {
      // Any other usage octet is itself the cipher number, and no specifier is on the wire: usage
      // 9 gives cipher 9 with the implicit S2K, and the IV follows at once.
      e.sym_algo = types::SymmetricAlgorithm::from_octet(usage);
      e.s2k = S2K::implicit();
    }
    if (e.s2k.kind() == S2K::Kind::Private || e.s2k.kind() == S2K::Kind::Unknown) {
      // The specifier took every remaining octet (for example GnuPG's "gnu-dummy" extension
      // of a key whose secret lives elsewhere); there is no IV or ciphertext to read.
      e.checksum = usage == 254 ? SecretChecksum::SHA1 : SecretChecksum::Sum16;
      return e;
    }
    // v4 does not state the IV length, so it is looked up from the AEAD mode, or else from the
    // cipher's block size. If the lookup fails the parse fails too, since the start of the
    // ciphertext cannot be found.
    std::size_t iv_len = 0;
    if (e.aead_algo) {
      PV_TRY_ASSIGN(iv_len, crypto::nonce_size(*e.aead_algo));
    } else {
      PV_TRY_ASSIGN(iv_len, crypto::block_size(e.sym_algo));
    }
    PV_TRY_ASSIGN(auto iv, r.take(iv_len));
    e.iv = copy(iv);
  }
  // AEAD brings its own authentication tag, so 253 has no checksum. 255 and the cipher-number form
  // both use the two-octet sum. The checksum is still inside the ciphertext here and is not looked
  // at.
  e.checksum = usage == 253 ? SecretChecksum::None : usage == 254 ? SecretChecksum::SHA1 : SecretChecksum::Sum16;
  e.ciphertext = copy(r.rest());
  return e;
}

}  // namespace

Result<OnePassSig> parse_one_pass_sig(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  OnePassSig o;
  PV_TRY_ASSIGN(o.version, r.u8());
  if (o.version != 3 && o.version != 6) {
    return malformed("unknown version");
  }
  PV_TRY_ASSIGN(const std::uint8_t type, r.u8());
  PV_TRY_ASSIGN(const std::uint8_t hash, r.u8());
  PV_TRY_ASSIGN(const std::uint8_t pk, r.u8());
  o.type = types::SignatureType::from_octet(type);
  o.hash_algo = types::HashAlgorithm::from_octet(hash);
  o.pk_algo = types::PublicKeyAlgorithm::from_octet(pk);
  // v3 names the issuer by an 8-octet key ID. v6 has a length-prefixed salt and then a 32-octet
  // fingerprint with no version octet before it.
  if (o.version == 3) {
    PV_TRY_ASSIGN(auto issuer, r.take(8));
    o.issuer = types::KeyID::from_octets(issuer);
  } else {
    PV_TRY_ASSIGN(const std::uint8_t salt_len, r.u8());
    PV_TRY_ASSIGN(auto salt, r.take(salt_len));
    o.salt = copy(salt);
    PV_TRY_ASSIGN(auto fp, r.take(32));
    o.issuer = types::Fingerprint::from_octets(fp);
  }
  PV_TRY_ASSIGN(o.last, r.u8());
  PV_TRY(r.expect_end());
  return o;
}

// Reads the public fields, which both kinds of key share, and then either insists on the end of
// the body or hands the rest to parse_secret_area, depending on the tag. The version and algorithm
// must be set in `k` before that call, which reads both.
Result<Key> parse_key(types::Tag tag, std::span<const std::uint8_t> body) {
  ByteReader r(body);
  Key k;
  PV_TRY_ASSIGN(k.version, r.u8());
  if (k.version != 4 && k.version != 6) {
    return malformed("unknown version");
  }
  PV_TRY_ASSIGN(const std::uint32_t created, r.be32());
  k.creation_time = types::Timestamp(created);
  PV_TRY_ASSIGN(const std::uint8_t pk, r.u8());
  k.pk_algo = types::PublicKeyAlgorithm::from_octet(pk);
  if (k.version == 6) {
    // v6 states the length of the public material, and the parser must use up exactly that much.
    // v4 has no length, so the material is read straight from `r` and its own structure decides
    // where the secret part begins.
    PV_TRY_ASSIGN(ByteReader m, r.be32_prefixed());
    PV_TRY_ASSIGN(k.mpis, parse_public_material(k.pk_algo, m));
    PV_TRY(m.expect_end());
  } else {
    PV_TRY_ASSIGN(k.mpis, parse_public_material(k.pk_algo, r));
  }
  const bool secret = tag == types::Tag::SecretKey || tag == types::Tag::SecretSubkey;
  if (!secret) {
    if (!r.empty()) {
      return malformed("Unexpected secret key found in " + tag.display() + " packet");
    }
    return k;
  }
  // A secret key tag needs at least this octet; a body that stops after the public material fails
  // here.
  PV_TRY_ASSIGN(const std::uint8_t usage, r.u8());
  PV_TRY_ASSIGN(auto material, parse_secret_area(k, usage, r));
  k.secret = std::move(material);
  return k;
}

Result<Literal> parse_literal(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  Literal l;
  PV_TRY_ASSIGN(const std::uint8_t format, r.u8());
  l.format = types::DataFormat::from_octet(format);
  PV_TRY_ASSIGN(const std::uint8_t name_len, r.u8());
  PV_TRY_ASSIGN(auto name, r.take(name_len));
  l.filename = copy(name);
  PV_TRY_ASSIGN(const std::uint32_t date, r.be32());
  // Zero means that no date was given, so the field stays unset instead of becoming the epoch.
  if (date != 0) {
    l.date = types::Timestamp(date);
  }
  l.body = ContainerBody::unprocessed(copy(r.rest()));
  return l;
}

Result<CompressedData> parse_compressed_data(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  CompressedData c;
  PV_TRY_ASSIGN(const std::uint8_t algo, r.u8());
  c.algo = types::CompressionAlgorithm::from_octet(algo);
  // The data stays compressed; this parser just separates it from the algorithm octet.
  c.body = ContainerBody::unprocessed(copy(r.rest()));
  return c;
}

Result<PKESK> parse_pkesk(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  PKESK p;
  PV_TRY_ASSIGN(p.version, r.u8());
  if (p.version == 3) {
    PV_TRY_ASSIGN(auto id, r.take(8));
    auto keyid = types::KeyID::from_octets(id);
    // A wildcard key ID hides the recipient. It leaves `recipient` unset, the same state that a
    // zero length gives in v6.
    if (!keyid.is_wildcard()) {
      p.recipient = keyid;
    }
  } else if (p.version == 6) {
    PV_TRY_ASSIGN(const std::uint8_t recipient_len, r.u8());
    if (recipient_len != 0) {
      PV_TRY_ASSIGN(const std::uint8_t fp_version, r.u8());
      // The length includes the version octet just read: 21 leaves 20 octets for a v4 fingerprint
      // and 33 leaves 32 for v6. The zero case is excluded above, so the subtraction cannot wrap.
      PV_TRY_ASSIGN(auto fp, r.take(recipient_len - 1u));
      if ((fp_version == 4 && fp.size() != 20) || (fp_version == 6 && fp.size() != 32)) {
        return malformed("bad fingerprint length");
      }
      PV_TRY_ASSIGN(auto f, types::Fingerprint::from_octets(fp_version, fp));
      p.recipient = std::move(f);
    }
  } else {
    return malformed("unknown version");
  }
  PV_TRY_ASSIGN(const std::uint8_t pk, r.u8());
  p.pk_algo = types::PublicKeyAlgorithm::from_octet(pk);
  // Checked before the session key is read, because the algorithm decides how parse_esk_material
  // reads it.
  if (!is_encryption_algorithm(p.pk_algo)) {
    return malformed("not an encryption algorithm");
  }
  PV_TRY_ASSIGN(p.esk, parse_esk_material(p.pk_algo, r));
  PV_TRY(r.expect_end());
  return p;
}

Result<SKESK> parse_skesk(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  SKESK s;
  PV_TRY_ASSIGN(s.version, r.u8());
  if (s.version == 4) {
    PV_TRY_ASSIGN(const std::uint8_t sym, r.u8());
    s.sym_algo = types::SymmetricAlgorithm::from_octet(sym);
    PV_TRY_ASSIGN(s.s2k, S2K::parse(r));
    auto esk = r.rest();
    // A v4 packet may end after the S2K. The field then stays unset, and by the RFC the key
    // derived from the passphrase is itself the session key.
    if (!esk.empty()) {
      s.esk = copy(esk);
    }
    return s;
  }
  if (s.version != 6) {
    return malformed("unknown version");
  }
  PV_TRY_ASSIGN(const std::uint8_t params_len, r.u8());
  if (params_len < 16) {
    return malformed("expected at least 16 parameter octets");
  }
  PV_TRY_ASSIGN(const std::uint8_t sym, r.u8());
  PV_TRY_ASSIGN(const std::uint8_t aead, r.u8());
  PV_TRY_ASSIGN(const std::uint8_t s2k_len, r.u8());
  s.sym_algo = types::SymmetricAlgorithm::from_octet(sym);
  s.aead_algo = types::AEADAlgorithm::from_octet(aead);
  // The count covers these three octets, the S2K and the IV. With a count of 29 and an S2K of 11,
  // the IV gets 29 - 3 - 11 = 15 octets. This check keeps that subtraction below from wrapping.
  if (3u + s2k_len > params_len) {
    return malformed("S2K overflows parameter count");
  }
  PV_TRY_ASSIGN(ByteReader s2k_reader, r.sub(s2k_len));
  PV_TRY_ASSIGN(s.s2k, S2K::parse(s2k_reader));
  PV_TRY(s2k_reader.expect_end());
  PV_TRY_ASSIGN(auto iv, r.take(params_len - 3u - s2k_len));
  s.iv = copy(iv);
  // Unlike v4, the field is set here even when nothing is left.
  s.esk = copy(r.rest());
  return s;
}

Result<SEIP> parse_seip(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  SEIP s;
  PV_TRY_ASSIGN(s.version, r.u8());
  if (s.version == 2) {
    PV_TRY_ASSIGN(const std::uint8_t sym, r.u8());
    PV_TRY_ASSIGN(const std::uint8_t aead, r.u8());
    PV_TRY_ASSIGN(s.chunk_size_octet, r.u8());
    s.sym_algo = types::SymmetricAlgorithm::from_octet(sym);
    s.aead_algo = types::AEADAlgorithm::from_octet(aead);
    // The octet is an exponent: by the RFC a chunk holds 2^(c+6) octets, so the largest accepted
    // value, 16, means 4 MiB.
    if (s.chunk_size_octet > 16) {
      return malformed("unsupported chunk size");
    }
    PV_TRY_ASSIGN(auto salt, r.take(32));
    std::copy_n(salt.begin(), s.salt.size(), s.salt.begin());
  } else if (s.version != 1) {
    return malformed("unknown version");
  }
  s.body = ContainerBody::unprocessed(copy(r.rest()));
  return s;
}

Result<MDC> parse_mdc(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  MDC m;
  PV_TRY_ASSIGN(auto digest, r.take(20));
  std::copy_n(digest.begin(), m.digest.size(), m.digest.begin());
  PV_TRY(r.expect_end());
  return m;
}

Result<Marker> parse_marker(std::span<const std::uint8_t> body) {
  static constexpr std::uint8_t kPGP[] = {'P', 'G', 'P'};
  // The whole body is compared, so a longer or shorter one is refused as well.
  if (!std::ranges::equal(body, kPGP)) {
    return malformed("invalid marker");
  }
  return Marker{};
}

// Does not report failure to the caller: a body that cannot be parsed becomes an UnknownPacket
// holding the tag, the error and a copy of the octets, so one bad packet need not stop the reading
// of a sequence.
Packet parse_body(types::Tag tag, std::span<const std::uint8_t> body) {
  auto unknown = [&](Error e) { return Packet(tag, UnknownPacket{tag, std::move(e), copy(body)}); };
  auto wrap = [&](auto&& result) -> Packet {
    if (!result) {
      return unknown(std::move(result).error());
    }
    return Packet(tag, std::move(result).value());
  };
  using K = types::Tag::Kind;
  switch (tag.kind()) {
    case K::PKESK: return wrap(parse_pkesk(body));
    case K::Signature: return wrap(parse_signature(body));
    case K::SKESK: return wrap(parse_skesk(body));
    case K::OnePassSig: return wrap(parse_one_pass_sig(body));
    case K::SecretKey:
    case K::PublicKey:
    case K::SecretSubkey:
    // The tag goes along because it decides whether a secret part must follow or must be absent.
    case K::PublicSubkey: return wrap(parse_key(tag, body));
    case K::CompressedData: return wrap(parse_compressed_data(body));
    case K::Marker: return wrap(parse_marker(body));
    case K::Literal: return wrap(parse_literal(body));
    // These kinds are kept as plain octets, with no structure checked, so they cannot turn into
    // unknown packets here.
    case K::Trust: return Packet(tag, Trust{copy(body)});
    case K::UserID: return Packet(tag, UserID{copy(body)});
    case K::UserAttribute: return Packet(tag, UserAttribute{copy(body)});
    case K::SEIP: return wrap(parse_seip(body));
    case K::MDC: return wrap(parse_mdc(body));
    case K::Padding: return Packet(tag, Padding{copy(body)});
    default: return unknown(Error::unsupported_packet_type(tag));
  }
}

}  // namespace pypelvane::packet
