#include "openpgp/packet/key.h"

#include "openpgp/serialize/serialize.h"

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/byte_writer.h"

namespace pypelvane {

std::vector<std::uint8_t> public_key_body(const Key& key) {
  Key pub = key;
  pub.secret.reset();
  std::vector<std::uint8_t> out;
  // Writing a key without secret material cannot fail.
  (void)serialize_body(Packet(Tag::PublicKey, std::move(pub)), out);
  return out;
}

Result<Fingerprint> key_fingerprint(const Key& key) {
  const auto body = public_key_body(key);
  if (key.version == 6) {
    PV_TRY_ASSIGN(auto ctx, crypto::hash::context(HashAlgorithm::SHA256));
    std::vector<std::uint8_t> prefix;
    ByteWriter(prefix).u8(0x9B).be32(static_cast<std::uint32_t>(body.size()));
    ctx.update(prefix);
    ctx.update(body);
    PV_TRY_ASSIGN(auto digest, ctx.finish());
    return Fingerprint::from_octets(digest);
  }
  // Fingerprints are computed whatever the input: SHA-1 without collision detection.
  auto ctx = crypto::hash::plain_sha1();
  std::vector<std::uint8_t> prefix;
  ByteWriter(prefix).u8(0x99).be16(static_cast<std::uint16_t>(body.size()));
  ctx.update(prefix);
  ctx.update(body);
  PV_TRY_ASSIGN(auto digest, ctx.finish());
  return Fingerprint::from_octets(digest);
}

Result<KeyID> key_id(const Key& key) {
  PV_TRY_ASSIGN(auto fp, key_fingerprint(key));
  return KeyID::from_fingerprint(fp);
}

}  // namespace pypelvane
