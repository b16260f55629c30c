/*
 * Checks CFB encryption and the EAX, OCB and GCM modes against stored vectors, published answers
 * and random round trips. A Cfb object is a one-way stream: encryptor or decryptor fixes the
 * cipher, key and IV, and successive update calls carry the position on. An Aead object keeps one
 * key and serves many messages, either in a single encrypt or decrypt call or as start, aad,
 * update and finish, in that order. Ciphertext and its 16-octet tag travel in one buffer with the
 * tag last, so encryption output is sized as plaintext plus 16.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_vectors.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/gcrypt.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/symmetric.h"

namespace pypelvane::crypto {
namespace {

using testing::Bytes;
using testing::hex;
using testing::unhex;

// Drives both round-trip tests, so a cipher left out here gets no random round trip. The AEAD test
// filters this list through check_aead_pair, because not every cipher can be combined with every
// mode.
const types::SymmetricAlgorithm kAllCiphers[] = {
    types::SymmetricAlgorithm::IDEA,        types::SymmetricAlgorithm::TripleDES,   types::SymmetricAlgorithm::CAST5,
    types::SymmetricAlgorithm::Blowfish,    types::SymmetricAlgorithm::AES128,      types::SymmetricAlgorithm::AES192,
    types::SymmetricAlgorithm::AES256,      types::SymmetricAlgorithm::Twofish,     types::SymmetricAlgorithm::Camellia128,
    types::SymmetricAlgorithm::Camellia192, types::SymmetricAlgorithm::Camellia256,
};

// from_octet yields a value even for octets without a usable cipher, such as 100. The refusal
// comes later, from key_size or Cfb::encryptor, and the negative tests rely on that.
types::SymmetricAlgorithm sym(int octet) { return types::SymmetricAlgorithm::from_octet(static_cast<std::uint8_t>(octet)); }
types::AEADAlgorithm aead_mode(int octet) { return types::AEADAlgorithm::from_octet(static_cast<std::uint8_t>(octet)); }

TEST(CryptoCipher, KeyAndBlockSizes) {
  struct Row {
    types::SymmetricAlgorithm a;
    // Both in octets: TripleDES takes 24, three DES keys of 8 each, and works on blocks of 8.
    std::size_t key, block;
  };
  for (auto [a, k, b] : {Row{types::SymmetricAlgorithm::IDEA, 16, 8}, Row{types::SymmetricAlgorithm::TripleDES, 24, 8},
                         Row{types::SymmetricAlgorithm::CAST5, 16, 8}, Row{types::SymmetricAlgorithm::Blowfish, 16, 8},
                         Row{types::SymmetricAlgorithm::AES128, 16, 16}, Row{types::SymmetricAlgorithm::AES192, 24, 16},
                         Row{types::SymmetricAlgorithm::AES256, 32, 16}, Row{types::SymmetricAlgorithm::Twofish, 32, 16},
                         Row{types::SymmetricAlgorithm::Camellia128, 16, 16}, Row{types::SymmetricAlgorithm::Camellia192, 24, 16},
                         Row{types::SymmetricAlgorithm::Camellia256, 32, 16}}) {
    EXPECT_EQ(*key_size(a), k) << a.display();
    EXPECT_EQ(*block_size(a), b) << a.display();
  }
  for (int o : {0, 5, 6, 14, 100, 255}) {
    auto r = key_size(sym(o));
    // Has to stop the test here, because error() may only be read when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::UnsupportedSymmetricAlgorithm));
    EXPECT_FALSE(Cfb::encryptor(sym(o), Bytes(16)).has_value());
  }
}

TEST(CryptoCfb, MatchesIndependentImplementation) {
  // `cryptography` CFB (full-block segments) for every cipher it has.
  for (const auto& r : testing::load_vectors("cfb.txt")) {
    const auto a = sym(r.num("cipher"));
    const Bytes key = r.bytes("key"), iv = r.bytes("iv"), pt = r.bytes("pt"), ct = r.bytes("ct");
    // The stream keeps its place between calls, so each decryption below needs a decryptor of its
    // own that starts at the IV.
    auto enc = Cfb::encryptor(a, key, iv);
    ASSERT_TRUE(enc.has_value()) << a.display() << ": " << enc.error().display();
    Bytes out(pt.size());
    // Uneven pieces exercise the carried position inside a block.
    for (std::size_t i = 0; i < pt.size();) {
      // Piece lengths run from 1 to 11 and are never zero, so the loop always advances. From i = 0
      // they are 1, 6, 3 and 7, which puts the fourth piece at octets 10 to 16, across the first
      // 16-octet block boundary.
      const std::size_t n = std::min<std::size_t>(pt.size() - i, 1 + (i * 5) % 11);
      enc->update(std::span(pt).subspan(i, n), std::span(out).subspan(i, n));
      i += n;
    }
    EXPECT_EQ(hex(out), hex(ct)) << a.display() << " len " << pt.size();
    auto dec = Cfb::decryptor(a, key, iv);
    ASSERT_TRUE(dec.has_value());
    Bytes back = ct;
    dec->update(back);  // in place
    EXPECT_EQ(back, pt);
    // In pieces, in place and not: whole blocks are decrypted together, the rest octet by octet.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{37}}) {
      // Step 1 never hands over a whole block, 7 and 37 drift against the block boundaries, and 16
      // is exactly one AES block or two blocks of an 8-octet cipher.
      auto d = Cfb::decryptor(a, key, iv);
      Bytes in_place = ct, apart(ct.size());
      // A second decryptor is needed because d and d2 walk the same ciphertext; one shared object
      // would advance twice per piece.
      auto d2 = Cfb::decryptor(a, key, iv);
      for (std::size_t i = 0; i < ct.size(); i += step) {
        const std::size_t n = std::min(step, ct.size() - i);
        d->update(std::span(in_place).subspan(i, n));
        d2->update(std::span(ct).subspan(i, n), std::span(apart).subspan(i, n));
      }
      EXPECT_EQ(in_place, pt) << a.display() << " step " << step;
      EXPECT_EQ(apart, pt) << a.display() << " step " << step;
    }
  }
}

TEST(CryptoCfb, TwofishKnownAnswers) {
  // Twofish paper, ecb_tbl.txt / ecb_ival.txt (256-bit keys). With CFB, the first ciphertext block
  // for IV = X and an all-zero plaintext is E(X).
  struct Kat {
    const char* key;
    // Passed as the IV below, not as the plaintext.
    const char* pt;
    const char* ct;
  };
  for (const Kat& k : {Kat{"0000000000000000000000000000000000000000000000000000000000000000",
                           "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
                       Kat{"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
                           "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"}}) {
    auto enc = Cfb::encryptor(types::SymmetricAlgorithm::Twofish, unhex(k.key), unhex(k.pt));
    ASSERT_TRUE(enc.has_value());
    // Starts as sixteen zero octets. CFB XORs the encrypted IV into them, so what remains after
    // the in-place update is the bare cipher output.
    Bytes block(16);
    enc->update(block);
    EXPECT_EQ(hex(block), k.ct);
  }
}

TEST(CryptoCfb, RoundTripEveryCipher) {
  for (auto a : kAllCiphers) {
    const Bytes key = random_vector(*key_size(a));
    const Bytes pt = random_vector(1000);
    {
      // Long runs (more than one batch of blocks) after a piece that ends inside a block.
      const Bytes big = random_vector(300001);
      // No IV is given here or to the matching decryptor, so both sides start from the same
      // default.
      auto enc = Cfb::encryptor(a, key);
      ASSERT_TRUE(enc.has_value());
      Bytes ct(big.size());
      enc->update(big, ct);
      auto dec = Cfb::decryptor(a, key);
      dec->update(std::span(ct).first(5));
      // Starts 5 octets into a block. As 200000 is a multiple of both 8 and 16, it also ends 5
      // octets into one, and the last piece of 99996 octets has to pick up from there.
      dec->update(std::span(ct).subspan(5, 200000));
      dec->update(std::span(ct).subspan(200005));
      EXPECT_EQ(ct, big) << a.display();
    }
    auto enc = Cfb::encryptor(a, key);  // all-zero IV
    ASSERT_TRUE(enc.has_value()) << a.display();
    Bytes ct(pt.size());
    enc->update(pt, ct);
    EXPECT_NE(ct, pt);
    // The encryptor above had no IV argument, while this side spells out one block of zeros. The
    // round trip only works if the two mean the same. The 1000 octets also end in half a block for
    // ciphers with 16-octet blocks.
    auto dec = Cfb::decryptor(a, key, Bytes(*block_size(a), 0));
    Bytes back(ct.size());
    dec->update(ct, back);
    EXPECT_EQ(back, pt) << a.display();
  }
}

// Sizes are checked when the stream is created, and the message names both the actual and the
// expected size.
TEST(CryptoCfb, RejectsBadSizes) {
  auto r = Cfb::encryptor(types::SymmetricAlgorithm::AES256, Bytes(16));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Invalid argument: Bad key size: 16 expected: 32");
  // Sixteen octets is a valid CAST5 key, so only the IV can be at fault: CAST5 has 8-octet blocks
  // and the IV must be one block long.
  r = Cfb::decryptor(types::SymmetricAlgorithm::CAST5, Bytes(16), Bytes(16));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Invalid argument: Bad IV size: 16 expected: 8");
}

// --- AEAD ----------------------------------------------------------------------------------------

TEST(CryptoAead, MatchesIndependentImplementations) {
  // AES: cryptography (OCB, GCM) and pycryptodome (EAX); Camellia: reference EAX/OCB checked
  // against those oracles (see gen_vectors.py).
  for (const auto& r : testing::load_vectors("aead.txt")) {
    const auto c = sym(r.num("cipher"));
    const auto m = aead_mode(r.num("aead"));
    const Bytes key = r.bytes("key"), nonce = r.bytes("nonce"), ad = r.bytes("ad"), pt = r.bytes("pt"),
                ct = r.bytes("ct");
    auto a = Aead::create(c, m, key);
    ASSERT_TRUE(a.has_value()) << c.display() << "/" << m.display();
    // Room for the ciphertext, which is as long as the plaintext, followed by the 16-octet tag.
    Bytes out(pt.size() + 16);
    ASSERT_TRUE(a->encrypt(nonce, ad, pt, out).has_value());
    EXPECT_EQ(hex(out), hex(ct)) << c.display() << "/" << m.display() << " len " << pt.size();
    Bytes back(pt.size());
    auto st = a->decrypt(nonce, ad, ct, back);
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(back, pt);
    // Streaming encryption in 16-octet pieces plus a tail gives the same.
    ASSERT_TRUE(a->start_encrypt(nonce).has_value());
    // Associated data may arrive in several calls and must count as one string. Five octets would
    // be split into 2 and 3; an empty string gives two empty calls.
    ASSERT_TRUE(a->aad(std::span(ad).first(ad.size() / 2)).has_value());
    ASSERT_TRUE(a->aad(std::span(ad).subspan(ad.size() / 2)).has_value());
    Bytes s(pt.size() + 16);
    for (std::size_t i = 0; i < pt.size();) {
      // Only the final piece can be shorter than 16, so each earlier update covers one whole
      // block.
      const std::size_t n = std::min<std::size_t>(pt.size() - i, 16);
      ASSERT_TRUE(a->update(std::span(pt).subspan(i, n), std::span(s).subspan(i, n)).has_value());
      i += n;
    }
    // The tag goes right behind the ciphertext, which makes s directly comparable with the
    // one-call layout in ct.
    ASSERT_TRUE(a->finish_encrypt(std::span(s).subspan(pt.size())).has_value());
    EXPECT_EQ(hex(s), hex(ct));
  }
}

TEST(CryptoAead, EaxPaperVectors) {
  // Bellare, Rogaway, Wagner: "The EAX Mode of Operation", appendix test vectors (AES-128).
  struct V {
    // All hex. cipher is the ciphertext with the tag appended: the empty message gives 16 octets
    // of tag alone, the 2-octet message gives 18.
    const char *msg, *key, *nonce, *header, *cipher;
  };
  for (const V& v : {V{"", "233952dee4d5ed5f9b9c6d6ff80ff478", "62ec67f9c3a4a407fcb2a8c49031a8b3", "6bfb914fd07eae6b",
                       "e037830e8389f27b025a2d6527e79d01"},
                     V{"f7fb", "91945d3f4dcbee0bf45ef52255f095a4", "becaf043b0a23d843194ba972c66debd", "fa3bfd4806eb53fa",
                       "19dd5c4c9331049d0bdab0277408f67967e5"}}) {
    auto a = Aead::create(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::EAX, unhex(v.key));
    ASSERT_TRUE(a.has_value());
    const Bytes msg = unhex(v.msg);
    Bytes out(msg.size() + 16);
    ASSERT_TRUE(a->encrypt(unhex(v.nonce), unhex(v.header), msg, out).has_value());
    EXPECT_EQ(hex(out), v.cipher);
  }
}

TEST(CryptoAead, Rfc7253OcbOnBothLibraries) {
  // RFC 7253 Appendix A (AES-128, 12-octet nonces), straight on the backends: OpenSSL's OCB, which
  // AES uses, and libgcrypt's, which Camellia and Twofish use.
  struct V {
    // ct again holds ciphertext and tag, so 8 octets of plaintext correspond to 24 octets here.
    const char *nonce, *ad, *pt, *ct;
  };
  const V vectors[] = {
      {"bbaa99887766554433221100", "", "", "785407bfffc8ad9edcc5520ac9111ee6"},
      {"bbaa99887766554433221101", "0001020304050607", "0001020304050607",
       "6820b3657b6f615a5725bda0d3b4eb3a257c9af1f8f03009"},
      {"bbaa99887766554433221102", "0001020304050607", "", "81017f8203f081277152fade694a0a00"},
      {"bbaa99887766554433221103", "", "0001020304050607", "45dd69f8f5aae72414054cd1f35d82760b2cd00d2f99bfa9"},
      {"bbaa99887766554433221104", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
       "571d535b60b277188be5147170a9a22c3ad7a4ff3835b8c5701c1ccec8fc3358"},
  };
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
  // nonce_size reports 15 octets for OCB, so these 12-octet nonces are handed to the backend
  // objects and not to Aead.
  auto openssl = backend::make_aead(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, key);
  auto gcrypt = backend::gcrypt_aead(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, key);
  ASSERT_TRUE(openssl.has_value() && gcrypt.has_value());
  // Both backends are driven through one common interface type. The raw pointers do not own
  // anything; openssl and gcrypt keep the objects alive for the whole loop.
  for (auto* impl : {openssl->get(), gcrypt->get()}) {
    for (const V& v : vectors) {
      const Bytes pt = unhex(v.pt), ad = unhex(v.ad), expected = unhex(v.ct);
      Bytes out(pt.size() + 16);
      // true selects encryption. There is no tag to supply yet, hence the empty last argument; the
      // decrypting reset further down passes false and the expected tag.
      ASSERT_TRUE(impl->reset(true, unhex(v.nonce), {}).has_value());
      ASSERT_TRUE(impl->aad(ad).has_value());
      // The last argument tells the backend that this data ends in a partial block, which OCB
      // treats differently from a full one. It is true for the 8-octet plaintexts and false for
      // those of 0 and 16 octets.
      ASSERT_TRUE(impl->update(pt, std::span(out).first(pt.size()), pt.size() % 16 != 0).has_value());
      ASSERT_TRUE(impl->finish(std::span(out).subspan(pt.size())).has_value());
      EXPECT_EQ(hex(out), v.ct);
      Bytes back(pt.size());
      ASSERT_TRUE(impl->reset(false, unhex(v.nonce), std::span(expected).subspan(pt.size())).has_value());
      ASSERT_TRUE(impl->aad(ad).has_value());
      ASSERT_TRUE(impl->update(std::span(expected).first(pt.size()), back, pt.size() % 16 != 0).has_value());
      // When decrypting, finish has nothing to write, so its buffer is empty; its result is the
      // verdict on the tag given to reset.
      EXPECT_TRUE(impl->finish({}).has_value());
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(CryptoAead, RoundTripEveryPairWithKeyReuse) {
  for (auto c : kAllCiphers) {
    for (auto m : {types::AEADAlgorithm::EAX, types::AEADAlgorithm::OCB, types::AEADAlgorithm::GCM}) {
      // Unsupported pairs are skipped without failing. SupportedPairs holds fixed examples of
      // combinations that must be accepted or refused.
      if (!check_aead_pair(c, m).has_value()) {
        continue;
      }
      // Created once per pair and then used for all sizes, so state left over from one message
      // would spoil the next.
      auto a = Aead::create(c, m, random_vector(*key_size(c)));
      ASSERT_TRUE(a.has_value()) << c.display() << "/" << m.display();
      // Several messages under one key, alternating directions, as SEIPD v2 chunks do.
      for (std::size_t n : {0U, 5U, 16U, 64U, 100U}) {
        // The key stays the same, so each message needs a nonce of its own; these modes lose their
        // guarantees when a nonce repeats under one key.
        const Bytes nonce = random_vector(a->nonce_size());
        const Bytes ad = random_vector(5);
        // The sizes cover no data at all (tag only), a partial block, exactly one block, four
        // blocks, and six blocks with 4 octets left over.
        const Bytes pt = random_vector(n);
        Bytes ct(n + 16);
        ASSERT_TRUE(a->encrypt(nonce, ad, pt, ct).has_value());
        Bytes back(n);
        ASSERT_TRUE(a->decrypt(nonce, ad, ct, back).has_value()) << c.display() << "/" << m.display() << " " << n;
        EXPECT_EQ(back, pt);
        // Streaming decryption with the tag given up front.
        Bytes back2(n);
        // Everything from offset n on is the tag: for n = 100 that is octets 100 to 115.
        ASSERT_TRUE(a->start_decrypt(nonce, std::span(ct).subspan(n)).has_value());
        ASSERT_TRUE(a->aad(ad).has_value());
        ASSERT_TRUE(a->update(std::span(ct).first(n), back2).has_value());
        // Only this call settles whether the tag matches, so the plaintext already written to
        // back2 counts as authentic from here on, not earlier.
        ASSERT_TRUE(a->finish_decrypt().has_value());
        EXPECT_EQ(back2, pt);
      }
    }
  }
}

TEST(CryptoAead, SupportedPairs) {
  EXPECT_TRUE(check_aead_pair(types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::OCB).has_value());
  EXPECT_TRUE(check_aead_pair(types::SymmetricAlgorithm::Camellia192, types::AEADAlgorithm::EAX).has_value());
  EXPECT_TRUE(check_aead_pair(types::SymmetricAlgorithm::AES192, types::AEADAlgorithm::GCM).has_value());
  for (auto [c, m] : {std::pair{types::SymmetricAlgorithm::Camellia128, types::AEADAlgorithm::GCM},
                      std::pair{types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::GCM},
                      std::pair{types::SymmetricAlgorithm::IDEA, types::AEADAlgorithm::EAX},
                      std::pair{types::SymmetricAlgorithm::CAST5, types::AEADAlgorithm::OCB}}) {
    // Twofish needs a 32-octet key, yet the 16 octets here must still give the unsupported-cipher
    // error. The pair therefore has to be judged before the key length.
    auto r = Aead::create(c, m, Bytes(16));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::UnsupportedSymmetricAlgorithm)) << c.display() << "/" << m.display();
  }
  // Cipher and key length are valid, so the refusal can only concern the mode, and it has an error
  // kind of its own.
  auto r = Aead::create(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::from_octet(4), Bytes(16));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::UnsupportedAEADAlgorithm));
  EXPECT_EQ(*nonce_size(types::AEADAlgorithm::EAX), 16U);
  EXPECT_EQ(*nonce_size(types::AEADAlgorithm::OCB), 15U);
  EXPECT_EQ(*nonce_size(types::AEADAlgorithm::GCM), 12U);
}

TEST(CryptoAead, BadInput) {
  for (auto [c, m] : {std::pair{types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB},
                      std::pair{types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::GCM},
                      std::pair{types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::OCB},
                      std::pair{types::SymmetricAlgorithm::Camellia128, types::AEADAlgorithm::EAX}}) {
    const Bytes key = random_vector(*key_size(c));
    auto a = Aead::create(c, m, key);
    ASSERT_TRUE(a.has_value());
    const Bytes nonce = random_vector(a->nonce_size());
    const Bytes pt = random_vector(40);
    // 40 octets of ciphertext plus 16 of tag.
    Bytes ct(56);
    ASSERT_TRUE(a->encrypt(nonce, {}, pt, ct).has_value());

    // Any flipped bit (ciphertext, tag) or a different nonce or associated data: authentication
    // error, and the output buffer holds no plaintext.
    for (std::size_t pos : {0U, 39U, 40U, 55U}) {
      // Positions 0 and 39 are the first and last ciphertext octets, 40 and 55 the first and last
      // octets of the tag.
      Bytes bad = ct;
      bad[pos] ^= 0x01;
      // Prefilled with a nonzero value so that the zeros expected below prove that decrypt cleared
      // the buffer and did not merely leave it untouched.
      Bytes out(40, 0xEE);
      auto st = a->decrypt(nonce, {}, bad, out);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(is_aead_authentication_error(st.error())) << st.error().display();
      EXPECT_EQ(out, Bytes(40, 0));
    }
    Bytes out(40);
    // The message was sealed with empty associated data, so a single added octet must break the
    // tag.
    EXPECT_FALSE(a->decrypt(nonce, Bytes{1}, ct, out).has_value());
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 0x80;
    EXPECT_FALSE(a->decrypt(other_nonce, {}, ct, out).has_value());
    // The untouched message still decrypts on the same object, so earlier failures must leave no
    // state behind.
    EXPECT_TRUE(a->decrypt(nonce, {}, ct, out).has_value());

    // Buffer sizes.
    Bytes wrong(39);
    // 56 octets of input mean 40 of plaintext; a buffer of 39 is refused as a misuse, not as an
    // authentication failure.
    auto st = a->decrypt(nonce, {}, ct, wrong);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), "Invalid operation: invalid buffer length");
    Bytes empty;
    Bytes forty(40);
    // Shorter than the tag itself. The length must be checked before 16 is subtracted, since an
    // unsigned 15 - 16 would wrap to a huge value.
    EXPECT_FALSE(a->decrypt(nonce, {}, Bytes(15), empty).has_value());
    // Forty octets hold the ciphertext but leave no room for the tag.
    EXPECT_FALSE(a->encrypt(nonce, {}, pt, forty).has_value());
    // Nonce and key sizes.
    st = a->encrypt(Bytes(a->nonce_size() + 1), {}, pt, ct);
    ASSERT_FALSE(st.has_value());
    // Wrong nonce and key lengths are reported as InvalidArgument, unlike the buffer lengths
    // above.
    EXPECT_TRUE(st.error().is(ErrorKind::InvalidArgument));
    auto k = Aead::create(c, m, Bytes(key.size() + 1));
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().is(ErrorKind::InvalidArgument));
    // Streaming misuse: data without start, associated data after data.
    auto fresh = Aead::create(c, m, key);
    EXPECT_FALSE(fresh->update(pt, ct).has_value());
    // A whole block is processed first, so the message is past its associated-data phase when aad
    // is called.
    ASSERT_TRUE(fresh->start_encrypt(nonce).has_value());
    ASSERT_TRUE(fresh->update(std::span(pt).first(16), std::span(ct).first(16)).has_value());
    EXPECT_FALSE(fresh->aad(Bytes{1}).has_value());
    // The object was started for encryption, so the finishing call of the other direction must be
    // refused.
    EXPECT_FALSE(fresh->finish_decrypt().has_value());
  }
}

}  // namespace
}  // namespace pypelvane::crypto
