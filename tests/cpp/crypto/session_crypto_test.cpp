// The session key constructions and encrypted data, one primitive step at a time: checksum and
// padding, ECDH (with points off the curve), X25519/X448, the SEIPD v2 key schedule against RFC
// 9580 Appendix A, and the SEIPD v1/v2 encryptors and decryptors with their edge cases.
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/crypto/session.h"
#include "sig/sig_test_util.h"

using namespace pypelvane;
namespace pt = pypelvane::testing;
using namespace pypelvane::crypto;
using pt::expect_error;
using pt::hex;
using pt::status_of;
using pt::unhex;

namespace {

// Deterministic filler: 3, 10, 17 and so on, modulo 256. As 7 is odd, no value repeats within the
// first 256 octets, so misplaced or swapped octets show up in comparisons.
packet::Bytes pattern(std::size_t n) {
  packet::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return b;
}

}  // namespace

TEST(SessionCrypto, ChecksumAndEcdhPadding) {
  const packet::Bytes key = pattern(16);
  const std::uint16_t sum = sum16(key);
  // Recomputes the checksum in a wider type and reduces it at the end. For these 16 octets the sum
  // is 7 * 120 + 16 * 3 = 888.
  std::uint32_t expect = 0;
  for (auto b : key) {
    expect += b;
  }
  EXPECT_EQ(sum, expect % 65536);
  // The checksum is stored high octet first: 888 is 0x0378, giving 0x03 and 0x78.
  const std::uint8_t good[2] = {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
  const std::uint8_t bad[2] = {good[0], static_cast<std::uint8_t>(good[1] ^ 1)};
  EXPECT_TRUE(sum16_matches(key, good));
  EXPECT_FALSE(sum16_matches(key, bad));

  // A 19-octet RFC 4880 plaintext is padded with 21 octets of value 21 to 40.
  auto padded = pkcs5_pad(pattern(19));
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 40u);
  for (std::size_t i = 19; i < 40; ++i) {
    EXPECT_EQ((*padded)[i], 21);
  }
  auto back = pkcs5_unpad(std::move(*padded));
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(back->span()), hex(pattern(19)));
  // 41 octets exceed the fixed padded size of 40, so they are refused rather than extended to a
  // further block.
  expect_error(status_of(pkcs5_pad(pattern(41))), ErrorKind::InvalidArgument, "Plaintext data too large");
}

TEST(SessionCrypto, BadPaddingIsRejected) {
  // Each case breaks one padding rule, yet all must give the same error text, so the message does
  // not reveal which rule failed.
  struct Case {
    const char* what;
    packet::Bytes padded;
  };
  packet::Bytes ends_in_zero = pattern(40);
  ends_in_zero.back() = 0;
  packet::Bytes too_large = pattern(40);
  // One more than the buffer holds; a length taken from this octet without a check would reach
  // before its start.
  too_large.back() = 41;
  packet::Bytes mixed(40, 5);
  // The last octet says 5, so positions 35 to 39 are padding. Position 36 differs while the final
  // octet stays plausible, which a check of the last octet alone would miss.
  mixed[36] = 4;  // inside the five padding octets
  const Case cases[] = {
      {"ends in 0", ends_in_zero},
      {"pad larger than the data", too_large},
      {"padding octets differ", mixed},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(status_of(pkcs5_unpad(types::SecretBytes(c.padded))), ErrorKind::InvalidArgument, "bad padding");
  }
  // The upper limit is inclusive: a pad value equal to the whole length is valid and leaves an
  // empty plaintext, while 41 above is refused.
  packet::Bytes all_forty(40, 40);
  auto none = pkcs5_unpad(types::SecretBytes(all_forty));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SessionCrypto, EcdhRoundTripOnEveryCurve) {
  const packet::Bytes fp = pattern(20);
  for (const auto kind : {types::Curve::Kind::NistP256, types::Curve::Kind::NistP384, types::Curve::Kind::NistP521}) {
    const types::Curve curve(kind);
    SCOPED_TRACE(curve.oid().size());
    auto kp = backend::ec::generate(curve);
    ASSERT_TRUE(kp);
    // The recipient holds everything both sides feed into the key derivation, so encryption and
    // decryption must use equal curve, point, algorithms and fingerprint.
    const EcdhRecipient r{curve, kp->point, types::HashAlgorithm::SHA512, types::SymmetricAlgorithm::AES256, fp};
    auto c = ecdh_encrypt(r, pattern(19));
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->wrapped.size(), 48u);  // 40 padded octets + the 8-octet integrity value
    // Decryption needs the secret scalar next to the recipient data, as the recipient itself
    // carries only public values.
    auto p = ecdh_decrypt(r, kp->scalar.span(), c->ephemeral, c->wrapped);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(hex(p->span()), hex(pattern(19)));
    // Another recipient fingerprint changes the KDF input: the unwrap fails.
    const packet::Bytes other_fp = pattern(32);
    // The private scalar and the ciphertext are the right ones; only the fingerprint differs. A
    // failure therefore shows that the fingerprint takes part in the derivation.
    const EcdhRecipient wrong{curve, kp->point, types::HashAlgorithm::SHA512, types::SymmetricAlgorithm::AES256, other_fp};
    EXPECT_FALSE(ecdh_decrypt(wrong, kp->scalar.span(), c->ephemeral, c->wrapped));
  }
}

TEST(SessionCrypto, EcdhKdfNeedsALongEnoughDigest) {
  // SHA-1 gives 20 octets: enough for AES-128's key, not for AES-256's.
  const packet::Bytes z = pattern(32), params = pattern(60);
  // The 20-octet digest is cut to the 16 octets asked for.
  auto k16 = ecdh_kdf(types::HashAlgorithm::SHA1, z, params, 16);
  ASSERT_TRUE(k16);
  EXPECT_EQ(k16->size(), 16u);
  // With 32 octets wanted, the derivation must refuse instead of returning a short or filled-up
  // key.
  expect_error(status_of(ecdh_kdf(types::HashAlgorithm::SHA1, z, params, 32)), ErrorKind::InvalidArgument,
               "Hash digest too short");
}

TEST(SessionCrypto, EcdhRejectsEphemeralPointsOffTheCurve) {
  for (const auto kind : {types::Curve::Kind::NistP256, types::Curve::Kind::NistP384, types::Curve::Kind::NistP521}) {
    const types::Curve curve(kind);
    auto kp = backend::ec::generate(curve);
    ASSERT_TRUE(kp);
    // Coordinates have a fixed width, and an uncompressed point is 0x04 followed by two of them.
    // For P-256 that is 1 + 2 * 32 = 65 octets.
    const std::size_t fs = *backend::ec::field_size(curve);
    const packet::Bytes fp = pattern(20);
    const EcdhRecipient r{curve, kp->point, types::HashAlgorithm::SHA256, types::SymmetricAlgorithm::AES128, fp};
    // A genuine encryption supplies both a valid ephemeral point to damage and a wrapped key that
    // would otherwise decrypt.
    auto c = ecdh_encrypt(r, pattern(19));
    ASSERT_TRUE(c);
    // A valid point with y changed in its last bit is on no point of the curve (y and p − y are
    // the only ones for its x, and they differ in parity).
    packet::Bytes off = c->ephemeral;
    // y comes last in the encoding, so this flips its lowest bit.
    off.back() ^= 1;
    // Coordinates at or above the field prime, and the all-zero affine "point".
    packet::Bytes big(1 + 2 * fs, 0xff);
    // The prefix is put back so that these points get past the format check and fail on their
    // coordinates.
    big[0] = 0x04;
    packet::Bytes zero(1 + 2 * fs, 0);
    zero[0] = 0x04;
    // Each bad point goes through three routes: full decryption, the bare key agreement and the
    // point check. All must refuse it with the same error, so no route can use a point that
    // another rejects.
    for (const packet::Bytes& bad : {off, big, zero}) {
      expect_error(status_of(ecdh_decrypt(r, kp->scalar.span(), bad, c->wrapped)), ErrorKind::MalformedMPI,
                   "Point is not on the curve");
      expect_error(status_of(backend::ec::ecdh(curve, kp->scalar.span(), bad)), ErrorKind::MalformedMPI,
                            "Point is not on the curve");
      expect_error(backend::ec::check_point(curve, bad), ErrorKind::MalformedMPI, "Point is not on the curve");
    }
    // The point at infinity has the one-octet encoding 0x00: refused by its prefix.
    expect_error(backend::ec::check_point(curve, packet::Bytes{0x00}), ErrorKind::MalformedMPI, "Bad prefix: Some(0x00) (expected Some(0x04))");
    // The undamaged point passes, which ties the refusals above to the changes made to it.
    EXPECT_TRUE(backend::ec::check_point(curve, c->ephemeral));
  }
}

TEST(SessionCrypto, Cv25519EcdhRoundTrip) {
  auto kp = cfrg::generate(cfrg::Algorithm::X25519);
  ASSERT_TRUE(kp);
  // The legacy Cv25519 key format stores the secret differently from native X25519, so the
  // generated key is converted before ecdh_decrypt reads it.
  const types::SecretBytes stored = cfrg::cv25519_secret_from_native(kp->secret.span());
  const packet::Bytes point = cfrg::encode_legacy_point(kp->pub);
  const packet::Bytes fp = pattern(20);
  const EcdhRecipient r{types::Curve(types::Curve::Kind::Cv25519), point, types::HashAlgorithm::SHA256, types::SymmetricAlgorithm::AES128, fp};
  auto c = ecdh_encrypt(r, pattern(35));
  ASSERT_TRUE(c);
  // The legacy point is the prefix octet 0x40 followed by the 32-octet X25519 public key.
  EXPECT_EQ(c->ephemeral.size(), 33u);
  EXPECT_EQ(c->ephemeral[0], 0x40);
  auto p = ecdh_decrypt(r, stored.span(), c->ephemeral, c->wrapped);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(hex(p->span()), hex(pattern(35)));
}

TEST(SessionCrypto, X25519AndX448FromRfc9580AndRoundTrip) {
  // RFC 9580 A.8: the KEK and the unwrapped session key from the published exchange.
  const auto r = pt::load_vectors("rfc9580.txt", "x25519-pkesk").front();
  // The published shared point is passed in directly, so the derivation is checked on its own,
  // without a key agreement before it.
  auto kek = x_kek(cfrg::Algorithm::X25519, r.bytes("ephemeral_public"), r.bytes("recipient_public"),
                   r.bytes("shared_point"));
  ASSERT_TRUE(kek);
  EXPECT_EQ(hex(kek->span()), r.str("kek_hkdf_output"));
  // Repeats the exchange from the recipient's secret, which covers the key agreement and the
  // unwrapping as well.
  auto sk = x_decrypt(cfrg::Algorithm::X25519, r.bytes("recipient_secret"), r.bytes("recipient_public"),
                      r.bytes("ephemeral_public"), r.bytes("wrapped"));
  ASSERT_TRUE(sk);
  EXPECT_EQ(hex(sk->span()), r.str("session_key"));

  for (const auto a : {cfrg::Algorithm::X25519, cfrg::Algorithm::X448}) {
    auto kp = cfrg::generate(a);
    ASSERT_TRUE(kp);
    auto c = x_encrypt(a, kp->pub, pattern(32));
    ASSERT_TRUE(c);
    // The ephemeral key has the size of a public key of the same algorithm: 32 octets for X25519
    // and 56 for X448.
    EXPECT_EQ(c->ephemeral.size(), cfrg::public_size(a));
    auto p = x_decrypt(a, kp->secret.span(), kp->pub, c->ephemeral, c->wrapped);
    ASSERT_TRUE(p);
    EXPECT_EQ(hex(p->span()), hex(pattern(32)));
  }
}

TEST(SessionCrypto, Seipd2ScheduleFromRfc9580) {
  // A.9–A.11: message key ‖ IV from HKDF, and the 5-octet info.
  for (const auto& r : pt::load_vectors("rfc9580.txt", "seipd2")) {
    const auto mode = types::AEADAlgorithm::from_octet(static_cast<std::uint8_t>(r.num("aead")));
    // The chunk size octet 6 stands for 2^(6 + 6) = 4096 octets.
    auto s = seipd2_schedule(r.bytes("session_key"), types::SymmetricAlgorithm::AES128, mode, 6, r.bytes("salt"));
    ASSERT_TRUE(s);
    const std::string okm = r.str("hkdf_output");
    // 32 hex digits are the 16-octet AES-128 key, and what remains of the output is the IV. Its
    // length depends on the AEAD mode, so it is taken as the rest.
    EXPECT_EQ(hex(s->message_key.span()), okm.substr(0, 32));
    EXPECT_EQ(hex(s->iv), okm.substr(32));
    EXPECT_EQ(hex(s->info), r.str("info"));
    // And the whole container decrypts: chunk 0 then the final tag.
    packet::Bytes ct = r.bytes("chunk0");
    const packet::Bytes tag = r.bytes("final_tag");
    // The decryptor expects one continuous stream, in which the final tag directly follows the
    // last chunk.
    ct.insert(ct.end(), tag.begin(), tag.end());
    const packet::Bytes salt = r.bytes("salt");
    auto dec = Seipd2Decryptor::create({types::SymmetricAlgorithm::AES128, mode, 6, salt}, r.bytes("session_key"));
    ASSERT_TRUE(dec);
    packet::Bytes plain;
    ASSERT_TRUE(dec->update(ct, plain));
    // finish must be called after the last update, because only then is it known which 16 octets
    // are the final tag.
    ASSERT_TRUE(dec->finish(plain));
    EXPECT_EQ(hex(plain), r.str("plaintext"));
  }
  const packet::Bytes key(16), salt(32);
  // The octet 17 would mean 2^23 = 8388608 octets; 16, or 4 MiB, is the largest value allowed.
  expect_error(status_of(seipd2_schedule(key, types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, 17, salt)),
               ErrorKind::InvalidArgument, "Invalid AEAD chunk size: 8388608");
  expect_error(status_of(seipd2_schedule(key, types::SymmetricAlgorithm::CAST5, types::AEADAlgorithm::OCB, 6, salt)),
               ErrorKind::UnsupportedSymmetricAlgorithm);
  // AES-128 takes exactly 16 octets of key, so a key that is one short is refused before anything
  // is derived from it.
  expect_error(status_of(seipd2_schedule(packet::Bytes(15), types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, 6, salt)),
               ErrorKind::InvalidOperation, "Bad key size: 15 expected: 16");
}

namespace {

// Feeds the plaintext in slices of at most piece octets to exercise the buffering between calls.
// Empty input makes no update call, so the output comes from finish alone. piece must not be 0, or
// the loop would not advance.
packet::Bytes seipd2_encrypt(const Seipd2Params& p, std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                     std::size_t piece) {
  auto enc = Seipd2Encryptor::create(p, key);
  EXPECT_TRUE(enc);
  packet::Bytes out;
  for (std::size_t i = 0; i < plain.size(); i += piece) {
    EXPECT_TRUE(enc->update(plain.subspan(i, std::min(piece, plain.size() - i)), out));
  }
  EXPECT_TRUE(enc->finish(out));
  return out;
}

// The mirror of seipd2_encrypt, but it hands errors back to the caller, since the tampering checks
// need to look at them. The plaintext collected so far is returned only if finish accepts the
// final tag.
Result<packet::Bytes> seipd2_decrypt(const Seipd2Params& p, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> ct, std::size_t piece) {
  PV_TRY_ASSIGN(auto dec, Seipd2Decryptor::create(p, key));
  packet::Bytes out;
  for (std::size_t i = 0; i < ct.size(); i += piece) {
    PV_TRY(dec.update(ct.subspan(i, std::min(piece, ct.size() - i)), out));
  }
  PV_TRY(dec.finish(out));
  return out;
}

}  // namespace

TEST(SessionCrypto, Seipd2ChunkingAndTampering) {
  const packet::Bytes key = pattern(16), salt = pattern(32);
  for (const auto mode : {types::AEADAlgorithm::EAX, types::AEADAlgorithm::OCB, types::AEADAlgorithm::GCM}) {
    const Seipd2Params p{types::SymmetricAlgorithm::AES128, mode, 0, salt};
    // Chunk size octet 0 means 64-octet chunks: 128 octets are two chunks and the final tag, no
    // empty third chunk; 129 octets are three; the empty input is the final tag alone.
    const struct {
      std::size_t plain;
      std::size_t cipher;
    } sizes[] = {{0, 16}, {1, 33}, {64, 96}, {128, 176}, {129, 193}, {1000, 1000 + 16 * 16 + 16}};
    // Each chunk adds a 16-octet tag and the message one more. 129 octets make three chunks: 129 +
    // 3 * 16 + 16 = 193. 1000 octets make 16 chunks, the last of them partial.
    for (const auto& s : sizes) {
      SCOPED_TRACE(s.plain);
      const packet::Bytes plain = pattern(s.plain);
      // 7 does not divide 64, so chunks are put together across update calls.
      const packet::Bytes ct = seipd2_encrypt(p, key, plain, 7);
      EXPECT_EQ(ct.size(), s.cipher);
      // The slices range from a single octet, through one shorter than a chunk, to one larger than
      // the whole ciphertext. How the input is cut must not affect the plaintext.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{50}, std::size_t{4096}}) {
        auto back = seipd2_decrypt(p, key, ct, piece);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, plain);
      }
    }
    // The final tag seals the empty string under nonce IV ‖ chunk count and associated data
    // info ‖ total length (8 octets): for 128 octets, two chunks and 0x80; for none, zeros.
    auto sched = seipd2_schedule(key, types::SymmetricAlgorithm::AES128, mode, 0, salt);
    ASSERT_TRUE(sched);
    auto aead = Aead::create(types::SymmetricAlgorithm::AES128, mode, sched->message_key.span());
    ASSERT_TRUE(aead);
    for (const auto& [len, chunks] : {std::pair<std::size_t, std::uint8_t>{0, 0}, {128, 2}}) {
      packet::Bytes nonce = sched->iv;
      // Appends eight zero octets for the chunk index. It is a big-endian number, so a small count
      // goes into the last octet.
      nonce.resize(nonce.size() + 8);
      nonce.back() = chunks;
      packet::Bytes ad(sched->info.begin(), sched->info.end());
      // Five octets of info and eight of length make 13. The length is big-endian too, and 128
      // still fits the last octet as 0x80.
      ad.resize(13);
      ad.back() = static_cast<std::uint8_t>(len);
      packet::Bytes tag(16);
      // With no plaintext the output is the tag alone, hence the 16-octet buffer.
      ASSERT_TRUE(aead->encrypt(nonce, ad, {}, tag));
      const packet::Bytes ct = seipd2_encrypt(p, key, pattern(len), 64);
      EXPECT_EQ(hex(std::span(ct).last(16)), hex(tag)) << len;
    }

    const packet::Bytes plain = pattern(200);
    const packet::Bytes ct = seipd2_encrypt(p, key, plain, 200);
    packet::Bytes flipped = ct;
    flipped[70] ^= 1;  // in the second chunk
    auto r = seipd2_decrypt(p, key, flipped, 13);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_aead_authentication_error(r.error())) << r.error().display();
    packet::Bytes bad_final = ct;
    // The chunks themselves are intact here, so only the check of the final tag can notice the
    // change.
    bad_final.back() ^= 1;
    r = seipd2_decrypt(p, key, bad_final, 1000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_aead_authentication_error(r.error())) << r.error().display();
    // A truncated stream: the last chunk taken for the final tag fails; fewer than 16 octets or a
    // chunk without plaintext are manipulation.
    r = seipd2_decrypt(p, key, std::span(ct).first(ct.size() - 16), 1000);
    EXPECT_FALSE(r);
    // Ten octets cannot even hold the final tag.
    expect_error(status_of(seipd2_decrypt(p, key, std::span(ct).first(10), 1000)), ErrorKind::ManipulatedMessage);
    // Of 32 octets the last 16 count as the final tag, which leaves a chunk of 16 octets: a tag
    // with no data.
    expect_error(status_of(seipd2_decrypt(p, key, std::span(ct).first(32), 1000)), ErrorKind::ManipulatedMessage);
    packet::Bytes longer = ct;
    // One extra octet moves the boundary of what is taken for the final tag, so appended data
    // cannot go unnoticed.
    longer.push_back(0);
    EXPECT_FALSE(seipd2_decrypt(p, key, longer, 1000));
    // The wrong key fails the first chunk.
    packet::Bytes wrong = key;
    wrong[0] ^= 1;
    r = seipd2_decrypt(p, wrong, ct, 1000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_aead_authentication_error(r.error())) << r.error().display();
  }
}

TEST(SessionCrypto, Seipd1RoundTripAndFailures) {
  // The list mixes key sizes and block sizes: CAST5 has 8-octet blocks, the others 16, which
  // changes the length of the random prefix.
  for (const auto algo : {types::SymmetricAlgorithm::AES128, types::SymmetricAlgorithm::AES256, types::SymmetricAlgorithm::CAST5,
                          types::SymmetricAlgorithm::Twofish, types::SymmetricAlgorithm::Camellia192}) {
    SCOPED_TRACE(algo.display());
    const std::size_t ks = *key_size(algo), bs = *block_size(algo);
    const packet::Bytes key = pattern(ks), plain = pattern(1000);
    auto enc = Seipd1Encryptor::create(algo, key);
    ASSERT_TRUE(enc);
    packet::Bytes ct;
    // The split at 333 falls inside a cipher block for both block sizes, so the cipher state has
    // to carry over between calls.
    enc->update(std::span(plain).first(333), ct);
    enc->update(std::span(plain).subspan(333), ct);
    enc->finish(ct);
    // The prefix is one random block plus its last two octets repeated. The trailer is the
    // modification detection packet: two header octets and a 20-octet SHA-1 digest. With AES this
    // makes 16 + 2 + 1000 + 22 = 1040.
    ASSERT_EQ(ct.size(), bs + 2 + plain.size() + 22);

    // The prefix goes to create, where a wrong key can already be noticed, and the rest follows in
    // pieces of 100. update fills the output before the digest is checked, so out is returned only
    // once finish has succeeded.
    auto decrypt = [&](const packet::Bytes& c, std::span<const std::uint8_t> k) -> Result<packet::Bytes> {
      PV_TRY_ASSIGN(auto ps, Seipd1Decryptor::prefix_size(algo));
      PV_TRY_ASSIGN(auto dec, Seipd1Decryptor::create(algo, k, std::span(c).first(ps)));
      packet::Bytes out;
      for (std::size_t i = ps; i < c.size(); i += 100) {
        dec.update(std::span(c).subspan(i, std::min<std::size_t>(100, c.size() - i)), out);
      }
      PV_TRY(dec.finish());
      return out;
    };
    auto back = decrypt(ct, key);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, plain);

    packet::Bytes corrupt_mdc = ct;
    corrupt_mdc.back() ^= 0x80;
    // The last ciphertext octet belongs to the digest, so the body decrypts correctly and only the
    // comparison fails.
    expect_error(status_of(decrypt(corrupt_mdc, key)), ErrorKind::ManipulatedMessage, "Message has been manipulated");
    packet::Bytes corrupt_body = ct;
    // Offset bs + 50 lies behind the prefix of bs + 2 octets and hits octet 48 of the plaintext,
    // so creation still succeeds and the damage shows in finish.
    corrupt_body[bs + 50] ^= 1;
    expect_error(status_of(decrypt(corrupt_body, key)), ErrorKind::ManipulatedMessage);
    // A stream cut by one octet must be reported like any other manipulation.
    expect_error(status_of(decrypt(packet::Bytes(ct.begin(), ct.end() - 1), key)), ErrorKind::ManipulatedMessage);

    // A wrong key fails the quick check (two octets: one key in 65536 passes it, and then the
    // MDC fails; try a few).
    int quick_check_failures = 0;
    for (int i = 0; i < 3; ++i) {
      packet::Bytes wrong = key;
      // The masks 1, 2 and 3 are not zero, so each key really differs from the right one.
      wrong[0] ^= static_cast<std::uint8_t>(1 + i);
      auto r = decrypt(ct, wrong);
      // Whichever check notices it, a wrong key must never yield a plaintext.
      ASSERT_FALSE(r);
      if (r.error().is(ErrorKind::InvalidSessionKey)) {
        EXPECT_EQ(r.error().display(), "Invalid session key: Decryption failed");
        ++quick_check_failures;
      }
    }
    // Allows one of the three keys to pass the two-octet check by chance, so the test does not
    // fail at random; two such passes in one run are extremely unlikely.
    EXPECT_GE(quick_check_failures, 2);
  }
  // 18 octets is the prefix size for a 16-octet block, so the missing algorithm is the fault being
  // reported.
  expect_error(status_of(Seipd1Decryptor::create(std::nullopt, packet::Bytes(16), packet::Bytes(18))), ErrorKind::InvalidOperation,
               "Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given");
  // Here the prefix fits AES-128 and the key has the length for AES-256.
  expect_error(status_of(Seipd1Decryptor::create(types::SymmetricAlgorithm::AES128, packet::Bytes(32), packet::Bytes(18))),
               ErrorKind::InvalidOperation, "Bad key size: 32 expected: 16");
}

TEST(SessionCrypto, EncryptionsAreFresh) {
  // The same plaintext and key encrypt differently every time: random prefix (SEIPD v1), fresh
  // ephemeral keys (X25519, ECDH, ML-KEM).
  const packet::Bytes key = pattern(16), plain = pattern(50);
  packet::Bytes a, b;
  auto e1 = Seipd1Encryptor::create(types::SymmetricAlgorithm::AES128, key);
  auto e2 = Seipd1Encryptor::create(types::SymmetricAlgorithm::AES128, key);
  e1->update(plain, a);
  e2->update(plain, b);
  // finish is not needed: the random prefix at the start already makes the two streams differ.
  EXPECT_NE(a, b);
  auto kp = cfrg::generate(cfrg::Algorithm::X25519);
  auto c1 = x_encrypt(cfrg::Algorithm::X25519, kp->pub, key);
  auto c2 = x_encrypt(cfrg::Algorithm::X25519, kp->pub, key);
  EXPECT_NE(c1->ephemeral, c2->ephemeral);
  // The wrapped key must differ as well, since a new ephemeral key leads to a new key encryption
  // key for the same session key.
  EXPECT_NE(c1->wrapped, c2->wrapped);
}
