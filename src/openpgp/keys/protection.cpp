/*
 * Locks and unlocks the secret part of a key packet with a password. The password and the S2K
 * specifier give a derived key, which either drives CFB directly, with a checksum inside the
 * ciphertext, or goes through HKDF to a key-encryption key for an AEAD mode. Encryption chooses
 * CFB or AEAD by key version, while decryption follows what the packet says and rejects disallowed
 * combinations before the costly derivation. Both directions must build the same HKDF info and
 * associated data, so they share the helpers for these. The input key is never changed; the result
 * is a new packet with the same public part.
 */
#include "openpgp/keys/protection.h"

#include <algorithm>
#include <array>
#include <vector>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/kdf.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/keys/secret_values.h"
#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/key.h"
#include "openpgp/packet/material.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::keys {

namespace {

// GnuPG's private S2K extension (type 101): "GNU" and a mode after a hash octet; mode 1 is
// "gnu-dummy" (no secret at all), mode 2 "divert-to-card".
constexpr std::uint8_t kGnuS2KType = 101;

// The count of iterated S2K that encrypt_secret uses: the largest codable, coded 255.
constexpr std::uint32_t kProtectCount = 65011712;

// Meant for the two kinds that derive no key: anything other than Private is printed as Unknown,
// giving text such as "Private(101)".
std::string s2k_debug(const packet::S2K& s2k) {
  const char* kind = s2k.kind() == packet::S2K::Kind::Private ? "Private" : "Unknown";
  return std::string(kind) + "(" + fmt::dec(s2k.type_octet()) + ")";
}

// The hash context of a password hashing specifier. SHA-1 here is not a signature digest: the
// collision-detecting variant would only slow the iterations down.
Result<crypto::hash::Context> s2k_context(types::HashAlgorithm h) {
  if (h == types::HashAlgorithm::SHA1) {
    return crypto::hash::plain_sha1();
  }
  return crypto::hash::context(h);
}

// RFC 9580 §3.7.1.1 to §3.7.1.3: rounds of one digest each, round i preloaded with i zero octets.
Result<types::SecretBytes> derive_hashed(const packet::S2K& s2k, std::span<const std::uint8_t> password, std::size_t key_size) {
  PV_TRY_ASSIGN(auto ctx, s2k_context(s2k.hash()));
  const std::size_t h = ctx.digest_size();
  const std::span<const std::uint8_t> salt = std::span(s2k.salt()).first(8);

  // The iterated form feeds `hash_bytes` octets of salt ‖ password ‖ salt ‖ ...; a buffer of 16
  // repetitions is fed whole as often as it fits, then the prefix needed.
  const bool iterate = s2k.kind() == packet::S2K::Kind::Iterated && s2k.hash_bytes() >= salt.size() + password.size();
  // Stays empty when the count is less than one salt and password. That case takes the
  // non-iterated branch, which hashes the pair once in full, since the count may never cut it
  // short.
  types::SecretBytes repeated;
  if (iterate) {
    const std::size_t unit = salt.size() + password.size();
    repeated = types::SecretBytes(16 * unit);
    for (std::size_t i = 0; i < 16; ++i) {
      std::copy(salt.begin(), salt.end(), repeated.data() + i * unit);
      std::copy(password.begin(), password.end(), repeated.data() + i * unit + salt.size());
    }
  }

  types::SecretBytes out(key_size);
  types::SecretBytes digest(h);
  // Round i needs i zeros and the last round index is at most key_size / h. For 32 octets from a
  // 20-octet digest that gives 2 zeros, enough for rounds 0 and 1. The max guards the division
  // against a zero digest size.
  const std::vector<std::uint8_t> zeros(key_size / std::max<std::size_t>(h, 1) + 1, 0);
  std::size_t done = 0;
  // A 32-octet key from SHA-1 takes two rounds: 20 octets from round 0 and the first 12 of round
  // 1. With SHA-256 one round is enough.
  for (std::size_t round = 0; done < key_size; ++round) {
    ctx.update(std::span(zeros).first(round));
    if (iterate) {
      std::size_t left = s2k.hash_bytes();
      // With a 10-octet password the unit is 18 and the buffer 288 octets. A count of 65011712
      // feeds the buffer 225735 times and leaves 32 octets, one unit and 14 octets of the next.
      // The count covers salt and password but not the preloaded zeros.
      for (; left >= repeated.size(); left -= repeated.size()) {
        ctx.update(repeated.span());
      }
      ctx.update(repeated.span().first(left));
    } else {
      // Simple and Implicit hash the password alone; Salted, and Iterated with a small count, put
      // the salt first.
      if (s2k.kind() != packet::S2K::Kind::Simple && s2k.kind() != packet::S2K::Kind::Implicit) {
        ctx.update(salt);
      }
      ctx.update(password);
    }
    // The same context serves the next round, so the loop relies on digest_into leaving it ready
    // for a new message.
    PV_TRY(ctx.digest_into(digest.span()));
    const std::size_t n = std::min(h, key_size - done);
    std::copy_n(digest.data(), n, out.data() + done);
    done += n;
  }
  return out;
}

// HKDF info and associated data of the AEAD protection (RFC 9580 §5.5.3).
std::array<std::uint8_t, 4> aead_info(std::uint8_t tag_octet, const packet::Key& key, types::SymmetricAlgorithm cipher,
                                      types::AEADAlgorithm mode) {
  // These four octets tie the derived key to the packet type, key version, cipher and mode;
  // changing one of them yields a different key.
  return {tag_octet, key.version, cipher.octet(), mode.octet()};
}

// Authenticates the public part along with the secret: if a public field is altered after
// encryption, the tag no longer matches.
Result<std::vector<std::uint8_t>> aead_associated_data(std::uint8_t tag_octet, const packet::Key& key) {
  std::vector<std::uint8_t> ad{tag_octet};
  PV_TRY(packet::write_public_key_body(key, ad));
  return ad;
}

// Runs the S2K output through HKDF-SHA256 with no salt. key_size must be the cipher's key size,
// because the result is used directly as its key.
Result<types::SecretBytes> aead_kek(std::span<const std::uint8_t> derived, std::uint8_t tag_octet, const packet::Key& key,
                             types::SymmetricAlgorithm cipher, types::AEADAlgorithm mode, std::size_t key_size) {
  const auto info = aead_info(tag_octet, key, cipher, mode);
  return crypto::backend::hkdf(types::HashAlgorithm::SHA256, derived, {}, info, key_size);
}

// One error for every failed check on the CFB path, so that a wrong password looks the same
// wherever it is noticed.
Error checksum_wrong() { return Error::malformed_mpi("checksum wrong"); }

// The secret values of `algo` that fill `octets` exactly.
Result<packet::SecretMaterial> parse_values(types::PublicKeyAlgorithm algo, std::span<const std::uint8_t> octets) {
  packet::ByteReader r(octets);
  PV_TRY_ASSIGN(auto values, packet::parse_secret_material(algo, r));
  // Octets left over after the last value are an error, which also helps to expose a wrong
  // password.
  PV_TRY(r.expect_end());
  return values;
}

// Copies the public part only and starts without a secret, so the old secret material is not
// duplicated on the way.
packet::Key with_secret(const packet::Key& key, packet::SecretKeyMaterial secret) {
  packet::Key out{key.version, key.creation_time, key.pk_algo, key.mpis, std::nullopt};
  out.secret = std::move(secret);
  return out;
}

}  // namespace

Result<types::SecretBytes> serialize_secret_values(const packet::SecretMaterial& values) {
  std::vector<std::uint8_t> tmp;
  tmp.reserve(values.serialized_len());  // no reallocation leaves a copy behind
  PV_TRY(values.serialize(tmp));  // on failure nothing was written
  types::SecretBytes out{std::span<const std::uint8_t>(tmp)};
  // A plain vector does not clear its memory when freed, so the cleartext is wiped once it has
  // been copied.
  types::secure_wipe(tmp.data(), tmp.size());
  return out;
}

// The octet is the packet header form of the secret key types: 0xC0 plus type 5 for a primary key,
// plus type 7 for a subkey. Without a role there is no right value to bind to.
std::optional<std::uint8_t> aead_tag_octet(KeyRole role) {
  switch (role) {
    case KeyRole::Primary:
      return 0xC5;
    case KeyRole::Subkey:
      return 0xC7;
    case KeyRole::Unspecified:
      break;
  }
  return std::nullopt;
}

Result<types::SecretBytes> derive_key(const packet::S2K& s2k, std::span<const std::uint8_t> password, std::size_t key_size) {
  switch (s2k.kind()) {
    case packet::S2K::Kind::Simple:
    case packet::S2K::Kind::Salted:
    case packet::S2K::Kind::Iterated:
    case packet::S2K::Kind::Implicit:
      return derive_hashed(s2k, password, key_size);
    case packet::S2K::Kind::Argon2:
      // The parameters come from the packet, so they are bounded before memory or time is spent on
      // them. This check also has to come first because m is a shift count just below.
      if (s2k.m() > kMaxArgon2MemoryExponent) {
        return std::unexpected(Error::invalid_argument("Argon2 memory parameter out of bounds: " + fmt::dec(s2k.m())));
      }
      // Bounds the total work, passes times memory: t = 3 and m = 16 give 3 << 16 = 196608 blocks.
      // The shift is done in 64 bits so that a large product cannot wrap below the limit.
      if (s2k.t() > kMaxArgon2Passes ||
          (std::uint64_t{s2k.t()} << s2k.m()) > (std::uint64_t{1} << kMaxArgon2WorkExponent)) {
        return std::unexpected(Error::invalid_argument("Argon2 passes parameter out of bounds: " + fmt::dec(s2k.t())));
      }
      return crypto::backend::argon2id(password, s2k.salt(), s2k.t(), s2k.p(), s2k.m(), key_size);
    case packet::S2K::Kind::Private:
    case packet::S2K::Kind::Unknown:
      break;
  }
  return std::unexpected(Error::malformed_packet("Unknown S2K type " + s2k_debug(s2k)));
}

// False for a key with no secret or an unencrypted one, as well as for private specifiers of
// another type number.
bool is_secret_stub(const packet::Key& key) {
  const auto* e = key.secret ? std::get_if<packet::EncryptedSecret>(&*key.secret) : nullptr;
  return e != nullptr && e->s2k.kind() == packet::S2K::Kind::Private && e->s2k.type_octet() == kGnuS2KType;
}

bool has_usable_secret(const packet::Key& key) {
  if (!key.secret) {
    return false;
  }
  // A null result here means that the secret is present in the clear, since its absence was
  // handled above.
  const auto* e = std::get_if<packet::EncryptedSecret>(&*key.secret);
  // Private and unknown specifiers (the GnuPG stub among them) derive no key: nothing to unlock.
  return e == nullptr || (e->s2k.kind() != packet::S2K::Kind::Private && e->s2k.kind() != packet::S2K::Kind::Unknown);
}

// Accepts only an unencrypted secret; to change a password, decrypt first. The role matters for
// version 6 alone, where it enters the key derivation and the associated data; version 4 ignores
// it.
Result<packet::Key> encrypt_secret(const packet::Key& key, KeyRole role, std::span<const std::uint8_t> password) {
  if (!key.secret) {
    return std::unexpected(Error::invalid_argument("no secret key"));
  }
  const auto* plain = std::get_if<packet::UnencryptedSecret>(&*key.secret);
  if (plain == nullptr) {
    return std::unexpected(Error::invalid_argument("secret key is encrypted"));
  }
  const bool v6 = key.version == 6;
  const std::optional<std::uint8_t> tag_octet = aead_tag_octet(role);
  if (v6 && !tag_octet) {
    return std::unexpected(Error::invalid_operation("cannot encrypt key with unspecified role"));
  }

  // A fresh salt each time gives the same password a different derived key for every encryption.
  std::array<std::uint8_t, 8> salt{};
  crypto::random_bytes(salt);
  packet::EncryptedSecret e;
  e.s2k = packet::S2K::iterated(types::HashAlgorithm::SHA256, salt, kProtectCount);
  PV_TRY_ASSIGN(const types::SecretBytes values, serialize_secret_values(plain->values));

  if (!v6) {
    // AES-256 CFB over the values and their SHA-1 (usage 254).
    e.usage = 254;
    e.sym_algo = types::SymmetricAlgorithm::AES256;
    e.checksum = packet::SecretChecksum::SHA1;
    PV_TRY_ASSIGN(const types::SecretBytes k, derive_key(e.s2k, password, 32));
    e.iv = crypto::random_vector(16);
    // The digest covers the cleartext values and is encrypted with them. For 32 octets of values,
    // plaintext and ciphertext are 52 octets, and decrypt_secret splits off the last 20 again.
    auto sha1 = crypto::hash::plain_sha1();
    sha1.update(values.span());
    types::SecretBytes plaintext(values.size() + sha1.digest_size());
    std::copy_n(values.data(), values.size(), plaintext.data());
    PV_TRY(sha1.digest_into(plaintext.span().subspan(values.size())));
    PV_TRY_ASSIGN(auto cfb, crypto::Cfb::encryptor(e.sym_algo, k.span(), e.iv));
    e.ciphertext.resize(plaintext.size());
    cfb.update(plaintext.span(), e.ciphertext);
    return with_secret(key, std::move(e));
  }

  // AES-128 OCB (usage 253), the key-encryption key bound to the packet tag and version.
  e.usage = 253;
  e.sym_algo = types::SymmetricAlgorithm::AES128;
  e.aead_algo = types::AEADAlgorithm::OCB;
  e.checksum = packet::SecretChecksum::None;
  // 16 octets is the AES-128 key size, for both this key and the one HKDF makes from it.
  PV_TRY_ASSIGN(const types::SecretBytes k, derive_key(e.s2k, password, 16));
  PV_TRY_ASSIGN(const types::SecretBytes kek, aead_kek(k.span(), *tag_octet, key, e.sym_algo, *e.aead_algo, 16));
  PV_TRY_ASSIGN(auto aead, crypto::Aead::create(e.sym_algo, *e.aead_algo, kek.span()));
  e.iv = crypto::random_vector(aead.nonce_size());
  // AEAD output is the ciphertext followed by the tag, so the buffer has to be larger than the
  // values by exactly one tag.
  e.ciphertext.resize(values.size() + crypto::kAeadTagSize);
  PV_TRY_ASSIGN(const auto ad, aead_associated_data(*tag_octet, key));
  PV_TRY(aead.encrypt(e.iv, ad, values.span(), e.ciphertext));
  return with_secret(key, std::move(e));
}

Result<packet::Key> decrypt_secret(const packet::Key& key, KeyRole role, std::span<const std::uint8_t> password) {
  const auto* e = key.secret ? std::get_if<packet::EncryptedSecret>(&*key.secret) : nullptr;
  if (e == nullptr) {
    return std::unexpected(Error::invalid_argument("secret key is not encrypted"));
  }
  // Checked before the S2K rules, because derive_key would report this specifier merely as an
  // unknown type.
  if (is_secret_stub(key)) {
    return std::unexpected(
        Error::invalid_operation("secret key is a GnuPG stub (S2K 101): its secret is not available here"));
  }
  const bool v6 = key.version == 6;
  // RFC 9580 §3.7.2.1 and §5.5.3.
  if (e->s2k.kind() == packet::S2K::Kind::Argon2 && !e->aead_algo) {
    return std::unexpected(Error::invalid_operation("Argon2 MUST be used with an AEAD mode"));
  }
  if (v6 && e->s2k.kind() == packet::S2K::Kind::Simple) {
    return std::unexpected(Error::invalid_operation("Simple S2K SHOULD NOT be used with v6 keys"));
  }
  if (v6 && e->s2k.kind() == packet::S2K::Kind::Implicit) {
    return std::unexpected(Error::invalid_operation("Implicit S2K MUST NOT be used with v6 keys"));
  }
  // Without an AEAD mode, version 6 accepts nothing but the SHA-1 form; the two-octet sum and no
  // checksum are refused.
  if (v6 && !e->aead_algo && e->checksum != packet::SecretChecksum::SHA1) {
    return std::unexpected(Error::invalid_operation("Malleable CFB MUST NOT be used with v6 keys"));
  }
  PV_TRY_ASSIGN(const std::size_t key_size, crypto::key_size(e->sym_algo));

  // The CFB path does not use the role, so these keys can be unlocked with an unspecified one.
  if (!e->aead_algo) {
    PV_TRY_ASSIGN(const types::SecretBytes k, derive_key(e->s2k, password, key_size));
    PV_TRY_ASSIGN(auto cfb, crypto::Cfb::decryptor(e->sym_algo, k.span(), e->iv));
    types::SecretBytes plaintext(e->ciphertext.size());
    cfb.update(e->ciphertext, plaintext.span());
    const std::size_t check_len = e->checksum == packet::SecretChecksum::SHA1 ? 20 : e->checksum == packet::SecretChecksum::Sum16 ? 2 : 0;
    // Keeps the subtraction below from wrapping around when the ciphertext is shorter than its
    // checksum.
    if (plaintext.size() < check_len) {
      return std::unexpected(checksum_wrong());
    }
    const std::span<const std::uint8_t> octets = std::as_const(plaintext).span().first(plaintext.size() - check_len);
    const std::span<const std::uint8_t> stored = std::as_const(plaintext).span().last(check_len);
    if (e->checksum == packet::SecretChecksum::SHA1) {
      auto sha1 = crypto::hash::plain_sha1();
      sha1.update(octets);
      std::array<std::uint8_t, 20> computed{};
      PV_TRY(sha1.digest_into(computed));
      if (!types::constant_time_equal(computed, stored)) {
        return std::unexpected(checksum_wrong());
      }
    } else if (e->checksum == packet::SecretChecksum::Sum16) {
      // The sum is taken modulo 65536 and stored big-endian: octets FF FF 02 add up to 512, stored
      // as 02 00.
      std::uint16_t sum = 0;
      for (const std::uint8_t b : octets) {
        sum = static_cast<std::uint16_t>(sum + b);
      }
      std::array<std::uint8_t, 2> be;
      store_be(be.data(), sum);
      if (!types::constant_time_equal(be, stored)) {
        return std::unexpected(checksum_wrong());
      }
    }
    // A Sum16 that matches by chance (1 in 65536 wrong passwords) leaves values that do not parse:
    // that too is a wrong password.
    auto values = parse_values(key.pk_algo, octets);
    if (!values) {
      return std::unexpected(checksum_wrong());
    }
    return with_secret(key, packet::UnencryptedSecret{std::move(*values)});
  }

  // Every AEAD-protected key needs the role, version 4 included, because the tag octet goes into
  // both the HKDF info and the associated data.
  const std::optional<std::uint8_t> tag_octet = aead_tag_octet(role);
  if (!tag_octet) {
    return std::unexpected(Error::invalid_operation("cannot decrypt key with unspecified role"));
  }
  PV_TRY(crypto::check_aead_pair(e->sym_algo, *e->aead_algo));
  PV_TRY_ASSIGN(const types::SecretBytes k, derive_key(e->s2k, password, key_size));
  PV_TRY_ASSIGN(const types::SecretBytes kek, aead_kek(k.span(), *tag_octet, key, e->sym_algo, *e->aead_algo, key_size));
  PV_TRY_ASSIGN(auto aead, crypto::Aead::create(e->sym_algo, *e->aead_algo, kek.span()));
  // Must precede the allocation below, whose size would wrap around for input shorter than a tag.
  // A ciphertext of just the tag passes and gives an empty plaintext.
  if (e->ciphertext.size() < crypto::kAeadTagSize) {
    return std::unexpected(Error::invalid_operation("invalid buffer length"));
  }
  types::SecretBytes plaintext(e->ciphertext.size() - crypto::kAeadTagSize);
  PV_TRY_ASSIGN(const auto ad, aead_associated_data(*tag_octet, key));
  // Fails for a wrong password, a wrong role or changed public fields alike. The values are parsed
  // only once the tag has been verified.
  PV_TRY(aead.decrypt(e->iv, ad, e->ciphertext, plaintext.span()));
  // Here a parse error is passed on as it is: the tag has already confirmed the password, so the
  // fault lies in the values themselves.
  PV_TRY_ASSIGN(auto values, parse_values(key.pk_algo, plaintext.span()));
  return with_secret(key, packet::UnencryptedSecret{std::move(values)});
}

}  // namespace pypelvane::keys
