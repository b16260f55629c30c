/*
 * Checks key derivation (HKDF, Argon2id) and AES key wrapping, then replays RFC 9580 examples by
 * chaining HKDF into Aead. Each primitive is tried on published RFC answers, on stored vectors and
 * on input it must refuse. Derived and unwrapped keys come back as SecretBytes and are read
 * through span(), while wrapped keys are plain octets. In the RFC 9580 tests the HKDF output, or
 * its first part, becomes the AEAD key, so an error in derivation also shows up as a failed
 * decryption.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/backend.h"
#include "openpgp/crypto/backend/kdf.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::unhex;

// SecretBytes is read through its span view, which lets derived keys be compared with hex text
// from the vectors.
std::string hex_of(const types::SecretBytes& b) { return hex(b.span()); }

TEST(CryptoHkdf, Rfc5869) {
  // RFC 5869 Appendix A.1 (test case 1) and A.3 (test case 3: no salt, no info).
  const Bytes ikm(22, 0x0b);
  // 42 octets is more than one SHA-256 output: 32 come from the first expansion block and 10 from
  // the second, so the chaining between blocks is covered too.
  auto okm =
      backend::hkdf(types::HashAlgorithm::SHA256, ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex_of(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF treats a missing salt as a hash-length string of zeros.
  okm = backend::hkdf(types::HashAlgorithm::SHA256, ikm, {}, {}, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex_of(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CryptoHkdf, MatchesIndependentImplementation) {
  // The second argument selects one kind of record; kdf.txt also holds the key wrap and Argon2id
  // cases used further down.
  for (const auto& r : testing::load_vectors("kdf.txt", "hkdf")) {
    const auto h = types::HashAlgorithm::from_octet(static_cast<std::uint8_t>(r.num("hash")));
    const Bytes okm = r.bytes("okm");
    // The length of the expected output decides how many octets are requested.
    auto out = backend::hkdf(h, r.bytes("ikm"), r.bytes("salt"), r.bytes("info"), okm.size());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(hex_of(*out), hex(okm));
  }
}

TEST(CryptoHkdf, BadInput) {
  // SHA1 is refused for HKDF even though hash::context accepts it.
  auto r = backend::hkdf(types::HashAlgorithm::SHA1, Bytes(16), {}, {}, 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::UnsupportedHashAlgorithm));
  // HKDF numbers its output blocks with a single octet, so 255 is the limit: 255 * 32 = 8160
  // octets pass with SHA-256 and 8161 do not.
  EXPECT_FALSE(backend::hkdf(types::HashAlgorithm::SHA256, Bytes(16), {}, {}, 255 * 32 + 1).has_value());
  EXPECT_TRUE(backend::hkdf(types::HashAlgorithm::SHA256, Bytes(16), {}, {}, 255 * 32).has_value());
  // Empty key material is accepted, and the output may be shorter than one hash block.
  EXPECT_TRUE(backend::hkdf(types::HashAlgorithm::SHA512, {}, {}, {}, 1).has_value());
}

TEST(CryptoKeyWrap, Rfc3394) {
  // RFC 3394 §4.1 (128-bit KEK, 128-bit key) and §4.6 (256-bit KEK, 256-bit key).
  struct V {
    types::SymmetricAlgorithm c;
    // wrapped is 8 octets longer than key, because wrapping adds an integrity block: 16 become 24
    // and 32 become 40.
    const char *kek, *key, *wrapped;
  };
  for (const V& v : {V{types::SymmetricAlgorithm::AES128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
                       "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
                     V{types::SymmetricAlgorithm::AES256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                       "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
                       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"}}) {
    auto w = backend::aes_key_wrap(v.c, unhex(v.kek), unhex(v.key));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(hex(*w), v.wrapped);
    auto u = backend::aes_key_unwrap(v.c, unhex(v.kek), unhex(v.wrapped));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(hex_of(*u), v.key);
  }
}

TEST(CryptoKeyWrap, MatchesIndependentImplementation) {
  for (const auto& r : testing::load_vectors("kdf.txt", "wrap")) {
    const Bytes kek = r.bytes("kek");
    // The records name no cipher, so it follows from the KEK length; anything other than 16 or 24
    // octets is taken as AES256.
    const auto c = kek.size() == 16 ? types::SymmetricAlgorithm::AES128
                   : kek.size() == 24 ? types::SymmetricAlgorithm::AES192
                                      : types::SymmetricAlgorithm::AES256;
    auto w = backend::aes_key_wrap(c, kek, r.bytes("pt"));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(hex(*w), r.str("ct"));
    auto u = backend::aes_key_unwrap(c, kek, r.bytes("ct"));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(hex_of(*u), r.str("pt"));
  }
}

TEST(CryptoKeyWrap, BadInput) {
  const Bytes kek(16, 7);
  auto w = backend::aes_key_wrap(types::SymmetricAlgorithm::AES128, kek, Bytes(20));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().display(), "Invalid argument: Plaintext must be a multiple of 8");
  // Eight octets is a multiple of 8 but still too short, since RFC 3394 wraps at least two 8-octet
  // units.
  EXPECT_FALSE(backend::aes_key_wrap(types::SymmetricAlgorithm::AES128, kek, Bytes(8)).has_value());
  auto u = backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, kek, Bytes(8));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().display(), "Invalid argument: Ciphertext must be at least 16 bytes");
  // 25 octets passes the minimum of 16, so this reaches the multiple-of-8 check.
  u = backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, kek, Bytes(25));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().display(), "Invalid argument: Ciphertext must be a multiple of 8");
  // Integrity check: every corrupted octet, and a wrong key, fail the unwrap.
  Bytes ct = *backend::aes_key_wrap(types::SymmetricAlgorithm::AES128, kek, Bytes(40, 40));
  // The wrapped key is 48 octets long. Steps of 7 touch offsets 0, 7, 14, 21, 28, 35 and 42, which
  // puts at least one flipped bit in each of its six 8-octet units.
  for (std::size_t i = 0; i < ct.size(); i += 7) {
    Bytes bad = ct;
    bad[i] ^= 0x10;
    auto r = backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, kek, bad);
    ASSERT_FALSE(r.has_value());
    // Failed integrity has a recognisable error of its own, so callers can tell it from the length
    // errors above.
    EXPECT_TRUE(backend::is_key_unwrap_error(r.error()));
  }
  EXPECT_FALSE(backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, Bytes(16, 8), ct).has_value());
  // Sixteen octets satisfies both length rules and must be refused all the same.
  EXPECT_FALSE(backend::aes_key_unwrap(types::SymmetricAlgorithm::AES128, kek, Bytes(16)).has_value());
  // Key sizes and ciphers.
  auto k = backend::aes_key_wrap(types::SymmetricAlgorithm::AES256, kek, Bytes(16));
  ASSERT_FALSE(k.has_value());
  // The KEK has 16 octets, while AES256 needs 32.
  EXPECT_TRUE(k.error().is(ErrorKind::InvalidArgument));
  // The KEK length suits Camellia128, so the refusal is about the cipher: this wrapping is defined
  // for AES only.
  k = backend::aes_key_wrap(types::SymmetricAlgorithm::Camellia128, kek, Bytes(16));
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(k.error().is(ErrorKind::UnsupportedSymmetricAlgorithm));
}

TEST(CryptoArgon2, Rfc9106) {
  // RFC 9106 §5.3 (Argon2id with secret and associated data, through the backend).
  Bytes out(32);
  // The numbers are 3 passes, 4 lanes and 32 KiB of memory. Memory is a plain KiB count here,
  // whereas argon2id below takes it as an exponent.
  ASSERT_TRUE(backend::argon2id_raw(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04), 3, 4, 32, out)
                  .has_value());
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(CryptoArgon2, MatchesIndependentImplementation) {
  for (const auto& r : testing::load_vectors("kdf.txt", "argon2id")) {
    // m is the encoded memory size, meaning 2^m KiB.
    auto out = backend::argon2id(r.bytes("password"), r.bytes("salt"), static_cast<std::uint32_t>(r.num("t")),
                                 static_cast<std::uint32_t>(r.num("p")), static_cast<std::uint8_t>(r.num("m")), 32);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(hex_of(*out), r.str("out"));
  }
}

TEST(CryptoArgon2, BadInput) {
  // An exponent of 32 would mean 2^32 KiB, which no longer fits a 32-bit count, so it is refused
  // with an argument error.
  auto r = backend::argon2id(Bytes(4), Bytes(16), 1, 1, 32, 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Invalid argument: Argon2 memory parameter out of bounds: 32");
  EXPECT_FALSE(backend::argon2id(Bytes(4), Bytes(16), 1, 1, 255, 32).has_value());
  // The primitive's own checks: memory below 8 KiB per lane, zero passes, short salt.
  for (auto [t, p, m, salt] : {std::tuple{1U, 4U, 4, 16}, std::tuple{0U, 1U, 3, 16}, std::tuple{1U, 1U, 3, 4},
                               std::tuple{1U, 0U, 3, 16}}) {
    // In the first row 2^4 = 16 KiB falls short of the 32 KiB that four lanes need. The other rows
    // use 2^3 = 8 KiB, enough for one lane, so what fails there is the zero pass count, the
    // 4-octet salt or the zero lane count.
    r = backend::argon2id(Bytes(4), Bytes(static_cast<std::size_t>(salt)), t, p, static_cast<std::uint8_t>(m), 32);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidOperation)) << r.error().display();
  }
}

// --- RFC 9580 Appendix A, one primitive step at a time ------------------------------------------

types::AEADAlgorithm mode_of(const testing::Record& r) {
  // Records store the mode as its numeric octet, so one test body can serve several modes.
  return types::AEADAlgorithm::from_octet(static_cast<std::uint8_t>(r.num("aead")));
}

TEST(CryptoRfc9580, SkeskV6KeyEncryptionKeyAndSessionKey) {
  // A.9–A.11: HKDF-SHA256 of the S2K output gives the KEK, which decrypts the session key.
  for (const auto& r : testing::load_vectors("rfc9580.txt", "skesk6")) {
    // Sixteen octets, the key size of AES-128. The salt is empty; only info separates this key
    // from others derived from the same input.
    auto kek = backend::hkdf(types::HashAlgorithm::SHA256, r.bytes("s2k_key"), {}, r.bytes("info"), 16);
    ASSERT_TRUE(kek.has_value());
    EXPECT_EQ(hex_of(*kek), r.str("kek"));
    auto a = Aead::create(types::SymmetricAlgorithm::AES128, mode_of(r), kek->span());
    ASSERT_TRUE(a.has_value());
    Bytes sk(16);
    // The same info octets that went into HKDF serve as associated data, which binds the encrypted
    // session key to its parameters.
    auto st = a->decrypt(r.bytes("nonce"), r.bytes("info"), r.bytes("esk"), sk);
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(hex(sk), r.str("session_key"));
    // And encrypting it again reproduces the packet's encrypted session key and tag.
    Bytes esk(32);
    // Encrypting with a given nonce is deterministic, so the result can be compared octet for
    // octet: 16 of session key and 16 of tag.
    ASSERT_TRUE(a->encrypt(r.bytes("nonce"), r.bytes("info"), sk, esk).has_value());
    EXPECT_EQ(hex(esk), r.str("esk"));
  }
}

TEST(CryptoRfc9580, SeipdV2ChunkAndFinalTag) {
  for (const auto& r : testing::load_vectors("rfc9580.txt", "seipd2")) {
    const Bytes expected = r.bytes("hkdf_output");
    auto okm =
        backend::hkdf(types::HashAlgorithm::SHA256, r.bytes("session_key"), r.bytes("salt"), r.bytes("info"), expected.size());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex_of(*okm), hex(expected));
    // Only the first 16 octets are the AES-128 key. In RFC 9580 the rest of the output forms the
    // start of the chunk nonces, which the record supplies complete.
    auto a = Aead::create(types::SymmetricAlgorithm::AES128, mode_of(r), okm->span().first(16));
    ASSERT_TRUE(a.has_value());
    const Bytes chunk = r.bytes("chunk0");
    // The chunk carries its own tag in its last 16 octets.
    Bytes pt(chunk.size() - 16);
    auto st = a->decrypt(r.bytes("chunk0_nonce"), r.bytes("info"), chunk, pt);
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(hex(pt), r.str("plaintext"));
    // The final tag authenticates the empty string with the total length in the associated data.
    Bytes tag(16);
    // With no plaintext the whole output is the tag.
    ASSERT_TRUE(a->encrypt(r.bytes("final_nonce"), r.bytes("final_aad"), {}, tag).has_value());
    EXPECT_EQ(hex(tag), r.str("final_tag"));
    Bytes none;
    // The receiving side of the same step: the tag alone is the ciphertext, and there is no
    // plaintext to write.
    EXPECT_TRUE(a->decrypt(r.bytes("final_nonce"), r.bytes("final_aad"), r.bytes("final_tag"), none).has_value());
  }
}

TEST(CryptoRfc9580, LockedSecretKeyHkdfOcb) {
  // A.5: the Argon2 output (t=1, p=4, 2 GiB: too slow for the test suite, so Argon2 is checked
  // against RFC 9106 and the oracle instead) → HKDF → AES-256-OCB over the secret key. The
  // recovered secrets are matched to their public keys in the public-key tests.
  for (const auto& r : testing::load_vectors("rfc9580.txt", "locked-key")) {
    // 32 octets this time, because the key feeds AES-256.
    auto kek = backend::hkdf(types::HashAlgorithm::SHA256, r.bytes("s2k_key"), {}, r.bytes("info"), 32);
    ASSERT_TRUE(kek.has_value());
    EXPECT_EQ(hex_of(*kek), r.str("aead_key"));
    auto a = Aead::create(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::OCB, kek->span());
    ASSERT_TRUE(a.has_value());
    const Bytes ct = r.bytes("ct");
    Bytes secret(ct.size() - 16);
    auto st = a->decrypt(r.bytes("nonce"), r.bytes("ad"), ct, secret);
    // Success means that the tag matched, so the derived key, the nonce and the associated data
    // all fit together.
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(secret.size(), 32U);
  }
}

}  // namespace
}  // namespace pypelvane::crypto
