/*
 * Serialises the public part of a key and hashes it into the fingerprint, from which the key ID is
 * taken. Each step feeds the next: the body is written to a buffer, the buffer is hashed behind a
 * version-dependent prefix, and the digest becomes the fingerprint. The secret part is not read,
 * so a key has the same fingerprint with or without it.
 */
#include "openpgp/packet/key.h"

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/byte_writer.h"

namespace pypelvane::packet {

// Version, four-octet time and algorithm make 6 octets; version 6 adds a four-octet material
// length, which makes 10.
std::size_t public_key_body_len(const Key& key) { return (key.version == 6 ? 10 : 6) + key.mpis.serialized_len(); }

Status write_public_key_body(const Key& key, ByteWriter out) {
  // Serialized into a buffer first, so material that cannot be written fails before a header octet
  // reaches `out`.
  std::vector<std::uint8_t> material;
  material.reserve(key.mpis.serialized_len());
  PV_TRY(key.mpis.serialize(material));
  out.u8(key.version).be32(key.creation_time.secs()).u8(key.pk_algo.octet());
  if (key.version == 6) {
    out.be32(static_cast<std::uint32_t>(material.size()));
  }
  out.bytes(material);
  return ok();
}

Result<std::vector<std::uint8_t>> public_key_body(const Key& key) {
  std::vector<std::uint8_t> out;
  out.reserve(public_key_body_len(key));
  PV_TRY(write_public_key_body(key, out));
  return out;
}

Result<types::Fingerprint> key_fingerprint(const Key& key) {
  PV_TRY_ASSIGN(const auto body, public_key_body(key));
  if (key.version == 6) {
    PV_TRY_ASSIGN(auto ctx, crypto::hash::context(types::HashAlgorithm::SHA256));
    std::vector<std::uint8_t> prefix;
    ByteWriter(prefix).u8(0x9B).be32(static_cast<std::uint32_t>(body.size()));
    ctx.update(prefix);
    ctx.update(body);
    PV_TRY_ASSIGN(auto digest, ctx.finish());
    return types::Fingerprint::from_octets(digest);
  }
  // Fingerprints are computed whatever the input: SHA-1 without collision detection.
  auto ctx = crypto::hash::plain_sha1();
  std::vector<std::uint8_t> prefix;
  ByteWriter(prefix).u8(0x99).be16(static_cast<std::uint16_t>(body.size()));
  ctx.update(prefix);
  ctx.update(body);
  PV_TRY_ASSIGN(auto digest, ctx.finish());
  return types::Fingerprint::from_octets(digest);
}

Result<types::KeyID> key_id(const Key& key) {
  PV_TRY_ASSIGN(auto fp, key_fingerprint(key));
  return types::KeyID::from_fingerprint(fp);
}

}  // namespace pypelvane::packet
