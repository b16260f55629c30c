// What goes into a signature hash (RFC 9580 §5.2.4) and the version-specific signature fields.
#include "openpgp/sig/hashing.h"

#include <array>

#include "openpgp/packet/byte_writer.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::sig {


namespace {

// 0xB4 or 0xD1, a four-octet length and the octets (RFC 9580 §5.2.4: certifications).
void feed_prefixed(hash::Context& ctx, std::uint8_t prefix, std::span<const std::uint8_t> value) {
  // The length counts the value alone, without the prefix: a three-octet user ID is preceded by B4
  // 00 00 00 03.
  std::vector<std::uint8_t> header;
  header.reserve(5);
  packet::ByteWriter(header).u8(prefix).be32(static_cast<std::uint32_t>(value.size()));
  ctx.update(header);
  ctx.update(value);
}

}  // namespace

// Hashes a key as a prefix octet, a body length, the key's fixed fields and its public material.
// The context must already know the signature version, as signature_context arranges. Every check
// comes before the first ctx.update, so on failure this call has added nothing to the hash.
Status feed_key(hash::Context& ctx, const packet::Key& key) {
  const auto sig_version = ctx.signature_version();
  if (!sig_version) {
    return std::unexpected(Error::invalid_operation("cannot hash key without knowing the signature version"));
  }
  std::vector<std::uint8_t> material;
  material.reserve(key.mpis.serialized_len());
  PV_TRY(key.mpis.serialize(material));
  const bool v6_key = key.version == 6;
  // The fixed fields are version (1), creation time (4) and algorithm (1), 6 octets; a v6 key adds
  // a four-octet material length, making 10. A v4 key with 260 octets of material thus gives 266.
  // The prefix and the length field itself are not counted.
  const std::uint64_t body_len = (v6_key ? 10 : 6) + static_cast<std::uint64_t>(material.size());

  std::vector<std::uint8_t> header;
  header.reserve(15);
  packet::ByteWriter w(header);
  // The framing follows the version of the signature, not of the key: a v4 key under a v6
  // signature gets 0x9B and a four-octet length. The range checks keep the narrowing casts from
  // cutting off the length.
  switch (*sig_version) {
    case 3:
    case 4:
      if (body_len > 0xFFFF) {
        return std::unexpected(Error::invalid_argument("Key body of " + fmt::dec(body_len) +
                                                       " octets is too large for a v" + fmt::dec(*sig_version) +
                                                       " signature"));
      }
      w.u8(0x99).be16(static_cast<std::uint16_t>(body_len));
      break;
    case 6:
      if (body_len > 0xFFFFFFFF) {
        return std::unexpected(Error::invalid_argument("Key body of " + fmt::dec(body_len) +
                                                       " octets is too large for a v6 signature"));
      }
      w.u8(0x9B).be32(static_cast<std::uint32_t>(body_len));
      break;
    default:
      return std::unexpected(
          Error::invalid_operation(" don't know how to hash key for v" + fmt::dec(*sig_version) + " signatures"));
  }
  w.u8(key.version).be32(key.creation_time.secs()).u8(key.pk_algo.octet());
  if (v6_key) {
    w.be32(static_cast<std::uint32_t>(material.size()));
  }
  ctx.update(header);
  ctx.update(material);
  return ok();
}

void feed_user_id(hash::Context& ctx, const packet::UserID& uid) { feed_prefixed(ctx, 0xB4, uid.value); }

void feed_user_attribute(hash::Context& ctx, const packet::UserAttribute& ua) { feed_prefixed(ctx, 0xD1, ua.value); }

// Hashes the signature's own fields and must come last, after the signed data. The octets are
// collected in `buf` first, so an error leaves the context as it was.
Status feed_signature_fields(hash::Context& ctx, const packet::Signature& sig) {
  std::vector<std::uint8_t> buf;
  packet::ByteWriter w(buf);
  if (sig.version == 3) {
    // A v3 signature contributes just its type and creation time, five octets with no trailer; a
    // missing time is hashed as zero.
    const auto created = sig.creation_time();
    w.u8(sig.type.octet()).be32(created ? created->secs() : 0);
    ctx.update(buf);
    return ok();
  }
  if (sig.version != 4 && sig.version != 6) {
    return std::unexpected(
        Error::invalid_operation("don't know how to hash v" + fmt::dec(sig.version) + " signatures"));
  }
  const bool v6 = sig.version == 6;
  const std::uint64_t area_len = sig.hashed_area.serialized_len();
  // The v6 limit leaves room for the 8 octets added in the trailer, so that the sum still fits 32
  // bits. For v4 the limit is what the two-octet length field can hold.
  const std::uint64_t limit = v6 ? 0xFFFFFFFF - 8 : 0xFFFF;
  if (area_len > limit) {
    return std::unexpected(Error::invalid_argument("Hashed area too large"));
  }
  buf.reserve(area_len + 14);
  w.u8(sig.version).u8(sig.type.octet()).u8(sig.pk_algo.octet()).u8(sig.hash_algo.octet());
  if (v6) {
    w.be32(static_cast<std::uint32_t>(area_len));
  } else {
    w.be16(static_cast<std::uint16_t>(area_len));
  }
  // Ahead of the area stand four single octets and its length field, 8 octets for v6 and 6 for v4;
  // the trailer's count includes them but not the trailer. A v4 area of 10 octets gives a count of
  // 16.
  PV_TRY(sig.hashed_area.serialize(w));
  // The trailer: version, 0xFF and the number of octets hashed from the version on (RFC 9580
  // §5.2.4).
  w.u8(sig.version).u8(0xFF).be32(static_cast<std::uint32_t>(area_len + (v6 ? 8 : 6)));
  ctx.update(buf);
  return ok();
}

// Prepares the context that the other functions feed. The version is set here because feed_key
// refuses to work without it, and a v6 salt has to be hashed ahead of all signed data.
Result<hash::Context> signature_context(const packet::Signature& sig) {
  PV_TRY_ASSIGN(auto ctx, hash::context(sig.hash_algo));
  ctx.set_signature_version(sig.version);
  if (sig.version == 6) {
    ctx.update(sig.salt);
  }
  return ctx;
}

// Text signatures alone get line-ending conversion; for other types the document is hashed octet
// for octet.
DocumentHashing DocumentHashing::for_type(types::SignatureType type) {
  return DocumentHashing(type == types::SignatureType::Text ? Mode::Text : Mode::Binary);
}

// Hashes a document piece by piece; in text mode line endings become CR LF, with the same result
// however the input is split. For example, "a\r" followed by "\nb" hashes as "a\r\nb", just as in
// one piece. An empty piece returns early and keeps last_was_cr_, so a CR before it still pairs
// with an LF after it.
void DocumentHashing::update(hash::Context& ctx, std::span<const std::uint8_t> data) {
  if (mode_ == Mode::Binary) {
    ctx.update(data);
    return;
  }
  if (data.empty()) {
    return;
  }
  static constexpr std::array<std::uint8_t, 2> kCrLf = {'\r', '\n'};
  static constexpr std::array<std::uint8_t, 1> kLf = {'\n'};
  std::size_t i = 0;
  if (last_was_cr_ && data[0] == '\n') {
    // The CR that ended the previous update was already hashed as CR LF.
    i = 1;
  }
  // Runs that are already canonical (including CR LF pairs) are fed in one piece; a lone CR gets
  // an LF after it and a lone LF a CR before it.
  std::size_t start = i;
  const std::size_t n = data.size();
  while (i < n) {
    const std::uint8_t c = data[i];
    if (c == '\r') {
      if (i + 1 < n && data[i + 1] == '\n') {
        i += 2;
        continue;
      }
      // A CR at the end of the piece lands here too and gets its LF at once; last_was_cr_ then
      // makes the next call skip a leading LF.
      ctx.update(data.subspan(start, i + 1 - start));
      ctx.update(kLf);
      start = ++i;
    } else if (c == '\n') {
      // The run stops before the LF, since kCrLf supplies both octets: "a\nb" is fed as "a", CR
      // LF, "b".
      ctx.update(data.subspan(start, i - start));
      ctx.update(kCrLf);
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < n) {
    ctx.update(data.subspan(start));
  }
  last_was_cr_ = data.back() == '\r';
}

Status hash_direct_key(hash::Context& ctx, const packet::Key& primary) { return feed_key(ctx, primary); }

// The order is part of the format: swapping the two keys would give a different digest.
Status hash_subkey_binding(hash::Context& ctx, const packet::Key& primary, const packet::Key& subkey) {
  PV_TRY(feed_key(ctx, primary));
  return feed_key(ctx, subkey);
}

// The back signature covers the same data as the subkey binding: the primary key first.
Status hash_primary_key_binding(hash::Context& ctx, const packet::Key& primary, const packet::Key& subkey) {
  return hash_subkey_binding(ctx, primary, subkey);
}

Status hash_userid_binding(hash::Context& ctx, const packet::Key& primary, const packet::UserID& uid) {
  PV_TRY(feed_key(ctx, primary));
  feed_user_id(ctx, uid);
  return ok();
}

Status hash_user_attribute_binding(hash::Context& ctx, const packet::Key& primary, const packet::UserAttribute& ua) {
  PV_TRY(feed_key(ctx, primary));
  feed_user_attribute(ctx, ua);
  return ok();
}

namespace {

// Fixes the order shared by the digest functions: context with any salt, then the signed data from
// `feed`, then the signature fields. An error in any step is returned and no digest is produced.
template <class Feed>
Result<std::vector<std::uint8_t>> digest_of(const packet::Signature& sig, Feed&& feed) {
  PV_TRY_ASSIGN(auto ctx, signature_context(sig));
  PV_TRY(feed(ctx));
  PV_TRY(feed_signature_fields(ctx, sig));
  return ctx.finish();
}

}  // namespace

Result<std::vector<std::uint8_t>> digest_direct_key(const packet::Signature& sig, const packet::Key& primary) {
  return digest_of(sig, [&](hash::Context& ctx) { return hash_direct_key(ctx, primary); });
}

Result<std::vector<std::uint8_t>> digest_subkey_binding(const packet::Signature& sig, const packet::Key& primary, const packet::Key& subkey) {
  return digest_of(sig, [&](hash::Context& ctx) { return hash_subkey_binding(ctx, primary, subkey); });
}

Result<std::vector<std::uint8_t>> digest_userid_binding(const packet::Signature& sig, const packet::Key& primary, const packet::UserID& uid) {
  return digest_of(sig, [&](hash::Context& ctx) { return hash_userid_binding(ctx, primary, uid); });
}

Result<std::vector<std::uint8_t>> digest_user_attribute_binding(const packet::Signature& sig, const packet::Key& primary,
                                                                const packet::UserAttribute& ua) {
  return digest_of(sig, [&](hash::Context& ctx) { return hash_user_attribute_binding(ctx, primary, ua); });
}

}  // namespace pypelvane::sig
