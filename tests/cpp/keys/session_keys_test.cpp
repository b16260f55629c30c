// Session keys at the packet level and encrypted messages through the parser: PKESK v3/v6 for
// every recipient algorithm, SKESK v4/v6, and decrypt_body over RFC 9580 Appendix A, the OpenPGP
// post-quantum samples and messages made by GnuPG and OpenPGP.js.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "crypto/crypto_vectors.h"
#include "keys/keys_test_util.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/session.h"
#include "openpgp/keys/generate.h"
#include "openpgp/keys/session.h"
#include "openpgp/parse/decrypt.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/types/mpi.h"

using namespace pypelvane;
namespace pt = pypelvane::testing;
using pt::expect_error;
using pt::hex;
using pt::status_of;
using pt::unhex;

namespace {

// The password that opens the RFC 9580 SKESK samples and the SKESKs made in the round trips below.
// The messages under interop/ use "message-pass" instead.
const packet::Bytes kPassword = pt::bytes_of("password");

// Opens an encrypted message the way the streaming decryptor will: collects the ESKs, asks
// `find` for the session key at the encrypted container, decrypts it and reads the literal data.
struct Opened {
  // Filled by appending, so a message with several literal packets would give their contents
  // joined in order.
  packet::Bytes literal;
  std::optional<bool> mdc_matches;  // for SEIPD v1: the MDC packet against the computed digest
  std::size_t packets = 0;
};

using KeyFinder = std::function<Result<keys::SessionKeyFound>(const std::vector<packet::PKESK>&, const std::vector<packet::SKESK>&)>;

// Walks the message once, from the ESKs through the container into its content, and returns the
// first error of any step. The path is joined to the data directory with filesystem's `/`, so an
// absolute path replaces that directory; the octet-flipping test relies on this to open its
// temporary file.
Result<Opened> open_message(const std::string& rel_path, const KeyFinder& find) {
  const packet::Bytes data = pt::read_file(pt::data_dir() / rel_path);
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_bytes(data));
  std::vector<packet::PKESK> pkesks;
  std::vector<packet::SKESK> skesks;
  Opened o;
  while (!pp.at_eof()) {
    const packet::Packet& p = pp.packet();
    ++o.packets;
    if (const auto* k = p.get<packet::PKESK>()) {
      pkesks.push_back(*k);
    } else if (const auto* s = p.get<packet::SKESK>()) {
      skesks.push_back(*s);
    } else if (p.get<packet::SEIP>() != nullptr) {
      // `find` sees just the ESKs that came before this container, so they must precede it in the
      // message. Its error ends the walk before anything is decrypted.
      PV_TRY_ASSIGN(const auto sk, find(pkesks, skesks));
      // This has to come before the recurse() at the end of the loop, which then steps into the
      // decrypted packets. `sk.algo` is empty when the session key came from a v6 ESK; a SEIPD v1
      // container refuses that, while a v2 container accepts it.
      PV_TRY(pp.decrypt_body(sk.algo, sk.key.span()));
    } else if (p.get<packet::Literal>() != nullptr) {
      PV_TRY_ASSIGN(const auto all, pp.reader().data_all());
      o.literal.insert(o.literal.end(), all.begin(), all.end());
      pp.reader().consume(all.size());
      pp.mark_content_read();
    } else if (const auto* m = p.get<packet::MDC>()) {
      // A digest mismatch is recorded, not returned as an error. A manipulated SEIPD v1 message
      // can therefore still give an `Opened`, and callers must look at `mdc_matches` as well as at
      // the result. The field stays empty if no MDC packet is met.
      o.mdc_matches = parse::check_mdc(*m).has_value();
    }
    PV_TRY(pp.recurse());
  }
  // Asked after the last packet, when the whole sequence has been seen: packets that parse one by
  // one may still not add up to an OpenPGP message.
  if (!pp.message_verdict().is_message()) {
    return std::unexpected(Error::malformed_message("not a message"));
  }
  return o;
}

std::vector<keys::UnlockedKey> unlocked_keys_of(const std::string& path) {
  std::vector<keys::UnlockedKey> out;
  for (auto& k : pt::secret_keys_of(path)) {
    auto u = keys::into_unlocked(k.key, k.role);
    EXPECT_TRUE(u) << path << ": " << u.error().display();
    if (u) {
      out.push_back(std::move(*u));
    }
  }
  return out;
}

// Tries every PKESK with every key of the same algorithm.
KeyFinder with_keys(std::vector<keys::UnlockedKey>& ks) {
  return [&ks](const std::vector<packet::PKESK>& pkesks, const std::vector<packet::SKESK>&) -> Result<keys::SessionKeyFound> {
    std::optional<Error> last;
    for (const auto& p : pkesks) {
      for (auto& k : ks) {
        // Skipping other algorithms keeps a signing primary key from being tried, so its
        // "unsupported algorithm" error cannot replace the error of the key that was really meant.
        if (k.public_key().pk_algo != p.pk_algo) {
          continue;
        }
        auto r = keys::decrypt_session_key(p, k);
        if (r) {
          return r;
        }
        // With several failures the latest one is reported. If no key had a matching algorithm,
        // `last` stays empty and the missing-session-key error below is returned.
        last = r.error();
      }
    }
    return std::unexpected(last ? *last : Error::missing_session_key("No session key decrypted"));
  };
}

// Captures the password by value, unlike with_keys, so callers can pass a temporary. Only the
// first SKESK is tried; a message with a second password would need a finder of its own.
KeyFinder with_password(packet::Bytes password) {
  return [password](const std::vector<packet::PKESK>&, const std::vector<packet::SKESK>& skesks) -> Result<keys::SessionKeyFound> {
    if (skesks.empty()) {
      return std::unexpected(Error::missing_session_key("No session key decrypted"));
    }
    return keys::decrypt_with_password(skesks.front(), password);
  };
}

std::string text_of(const packet::Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

// --- RFC 9580 Appendix A ------------------------------------------------------------------------

TEST(SessionKeysRfc9580, X25519PkeskAndOcbMessage) {
  // A.8: the v6 PKESK to the A.4 subkey recovers the published session key; the message decrypts.
  auto ks = unlocked_keys_of("rfc9580/A.4-v6-secret-key.asc");
  ASSERT_EQ(ks.size(), 2u);
  const packet::Bytes pkesk_packet = pt::read_hexdump("rfc9580/A.8.1-v6pkesk-x25519.hexdump");
  // parse_pkesk takes the packet's body, and the dump holds the whole packet, so the two header
  // octets (tag and one-octet length) are cut off first.
  auto pkesk = packet::parse_pkesk(std::span(pkesk_packet).subspan(2));
  ASSERT_TRUE(pkesk) << pkesk.error().display();
  EXPECT_EQ(pkesk->version, 6);
  auto sk = keys::decrypt_session_key(*pkesk, ks[1]);
  ASSERT_TRUE(sk) << sk.error().display();
  // A v6 PKESK does not say which cipher the session key is for; the SEIPD v2 container names it.
  // A v3 PKESK would give a value here.
  EXPECT_FALSE(sk->algo.has_value());
  EXPECT_EQ(hex(sk->key.span()), "dd708f6fa1ed65114d68d2343e7c2f1d");
  // The primary key is Ed25519: it cannot decrypt.
  expect_error(status_of(keys::decrypt_session_key(*pkesk, ks[0])), ErrorKind::UnsupportedPublicKeyAlgorithm);

  // Both keys are passed, yet the Ed25519 primary does no harm: with_keys passes over it because
  // its algorithm differs from the PKESK's.
  auto opened = open_message("rfc9580/A.8.5-x25519-aead-ocb-message.asc", with_keys(ks));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(text_of(opened->literal), "Hello, world!");
}

TEST(SessionKeysRfc9580, SkeskV6Messages) {
  // A.9–A.11: SKESK v6 with EAX, OCB and GCM; the published session keys; the messages decrypt.
  const struct {
    const char* file;
    const char* session_key;
  } cases[] = {
      {"rfc9580/A.9.5-aead-eax-message.asc", "3881bafe985412459b86c36f98cb9a5e"},
      {"rfc9580/A.10.5-aead-ocb-message.asc", "28e79ab82397d3c63de24ac217d7b791"},
      {"rfc9580/A.11.5-aead-gcm-message.asc", "1936fc8568980274bb900d8319360c77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string seen;
    // Wraps the password finder to note the session key on its way to the parser, so one run
    // checks both the published key and the plaintext. `seen` stays empty if the password step
    // fails, as PV_TRY_ASSIGN returns first.
    auto find = [&](const std::vector<packet::PKESK>& p, const std::vector<packet::SKESK>& s) -> Result<keys::SessionKeyFound> {
      PV_TRY_ASSIGN(auto sk, with_password(kPassword)(p, s));
      seen = hex(sk.key.span());
      return sk;
    };
    auto opened = open_message(c.file, find);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(seen, c.session_key);
    EXPECT_EQ(text_of(opened->literal), "Hello, world!");
    // The wrong password already fails at the SKESK, whose v6 form is authenticated, so the
    // container is never reached with a bad key.
    EXPECT_FALSE(open_message(c.file, with_password(pt::bytes_of("wrong"))));
  }
}

TEST(SessionKeysRfc9580, SkeskV4Argon2Message) {
  // A.12.1: Argon2 (t=1, p=4, 2 GiB) SKESK v4 and SEIPD v1; the one vector of the three kept,
  // since each derivation takes a few seconds.
  auto opened = open_message("rfc9580/A.12.1-v4skesk-argon2-aes128.asc", [](const auto& p, const auto& s) {
    auto sk = with_password(kPassword)(p, s);
    // A failed derivation is passed on unchecked here, so that the assertion on `opened` below
    // reports its error.
    if (sk) {
      EXPECT_EQ(sk->algo, types::SymmetricAlgorithm::AES128);
      EXPECT_EQ(hex(sk->key.span()), "01fe16bbacfd1e7b78ef3b865187374f");
    }
    return sk;
  });
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(text_of(opened->literal), "Hello, world!");
  // Comparing the optional with true demands two things: that an MDC packet was met and that its
  // digest matched. An empty optional compares unequal to true.
  EXPECT_EQ(opened->mdc_matches, true);
}

// --- post-quantum samples -------------------------------------------------------------------------

TEST(SessionKeysPqc, SampleMessagesStepByStep) {
  // draft-ietf-openpgp-pqc test vectors (intermediate values of its appendix): key shares, the
  // combined key-encryption key and the session key of each sample message, then the plaintext.
  const struct {
    // The expected values are in hex. The ECDH share is 32 octets for X25519 but 56 for X448,
    // which is why the ML-DSA-87 row has a longer one. The v4 key appears twice, with a SEIPD v1
    // and a SEIPD v2 message.
    const char* key;
    const char* message;
    const char* mlkem_share;
    const char* ecdh_share;
    const char* combined;
    const char* session_key;
  } cases[] = {
      {"pqc/v6-eddsa-sample-sk.asc", "pqc/v6-eddsa-sample-message.asc",
       "b0e45408d8c713f3941cd27276f879e557df013e05bcf43e37d4c60266a4b797",
       "9d994741e0db5eacee44cb028c2ec48b1346feae2576aaac383bbcd64138c932",
       "5bf078bf7977109db6dead92d3578b62d0ab0487ef84e8e0af08f4b4b229e590",
       "94a3b8c9784463bb96b682cddf549adb23579b75bcb646f989d7cfe3e6e14435"},
      {"pqc/v4-eddsa-sample-sk.asc", "pqc/v4-eddsa-sample-message-v1.asc",
       "16f2aea8ec1ca277c04cc7b87681d7d38511a38f554775a8fc4de41aa76eb586",
       "2fc0c8fcace9636c86d1ee1715a302819ad48c549579a462a33eed36627c532e",
       "c1591d7511f9f0213bfd57cf316e5ec0d40c4ea826fa989ab606aa3b8a1a2c1f",
       "b4dc7197e1519822ca689da484643edf272934d98ae1974b5d88317a7a6a3c4f"},
      {"pqc/v4-eddsa-sample-sk.asc", "pqc/v4-eddsa-sample-message-v2.asc",
       "16a22adbeced91ada60b5561611748edd2fedc51e0770f86d7394870062e7322",
       "5ac67eab192f25ac99d87543e6fcd3a4769cb02c9d1afdc79354c2baa2289e29",
       "5c5652a690b55d1e9545fbd722f838cd8ff4d3657af5a9026d02f3185ca74993",
       "160867d96032b640208c1c92174d0270bb89189d72320711acd221bbea2a26b6"},
      {"pqc/v6-mldsa-65-sample-sk.asc", "pqc/v6-mldsa-65-sample-message.asc",
       "0987fe72ad5ea58e73344f9a2a543f4131d9fdb7cf07474f501430a20f705b4d",
       "88f3e9a8de1917127b4b758f6e83bd4ce00faaae01bd8b6e412a43a710b26012",
       "a4904982f7caa9c9de690afd772d8bfe027a1ad6a5bbda00db68963fe303ae8e",
       "adee68618b302d4bfd7ae3d432bc63a1c1ad7f5fd6e7fd7bdedbb0d0b14a5c9a"},
      {"pqc/v6-mldsa-87-sample-sk.asc", "pqc/v6-mldsa-87-sample-message.asc",
       "f18f161e617b8ce5968f109aadea1e7e1511d10165768d36127ba913c00637d2",
       "732860c8114ae84a964664b1f607785d11bc7d24d5324510adad89bd52db7ee0df9982ad0d1669bdd05556330c86f2dae9e2edea42e05bc5",
       "ef1e32906f67d39bc800d90cabb0033c77ca6dce8ffca3e96d9c7348e2e8c16e",
       "0588ce40b038aac353d1cf8c67a674b412985105794821013ef154f786c4d89d"},
      {"pqc/v6-slhdsa-128s-sample-sk.asc", "pqc/v6-slhdsa-128s-sample-message.asc",
       "5dc60150f5f965ddc8014b6aa2ecae1831467e98fa315422f238984d6421a22e",
       "9dbd0f9bde7fef09817146e53a0b5ce7d27e79612670968fa0025422c578ab55",
       "ae8ab57801911c04c7b4c2a2f665cf8d8a8188f948c2a65e39c292d9b1d86e32",
       "e87567cad8fee5738f92090feed009d8af95437fa664f94da98776d966bbbc52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const packet::Key* kem_key = nullptr;
    // `kem_key` points into this vector, as `pkesk` points into `packets` further down, so both
    // containers must live until the end of the loop body.
    const auto secrets = pt::secret_keys_of(c.key);
    for (const auto& k : secrets) {
      if (k.key.pk_algo == types::PublicKeyAlgorithm::MLKEM768_X25519 || k.key.pk_algo == types::PublicKeyAlgorithm::MLKEM1024_X448) {
        kem_key = &k.key;
      }
    }
    ASSERT_NE(kem_key, nullptr);
    // std::get throws if the secret material is still encrypted, so the sample keys must be stored
    // without a password. Field 0 is the ECDH secret and field 1 the ML-KEM seed.
    const auto& sec = std::get<packet::UnencryptedSecret>(*kem_key->secret).values;
    // The two composite algorithms fix their halves: ML-KEM-768 goes with X25519 and ML-KEM-1024
    // with X448. This one flag therefore picks both the curve and the ML-KEM parameters below.
    const bool x25519 = kem_key->pk_algo == types::PublicKeyAlgorithm::MLKEM768_X25519;
    const packet::PKESK* pkesk = nullptr;
    const auto packets = pt::load_packets(c.message);
    for (const auto& p : packets) {
      // Keeps the first PKESK: once the pointer is set, later packets leave it alone.
      pkesk = pkesk != nullptr ? pkesk : p.get<packet::PKESK>();
    }
    ASSERT_NE(pkesk, nullptr);
    // One step at a time: the two key shares and their combination.
    auto ecdh_share = crypto::cfrg::derive(x25519 ? crypto::cfrg::Algorithm::X25519 : crypto::cfrg::Algorithm::X448,
                                           sec.field(0), pkesk->esk.field(0));
    ASSERT_TRUE(ecdh_share);
    EXPECT_EQ(hex(ecdh_share->span()), c.ecdh_share);
    auto mlkem_share =
        crypto::pqc::mlkem_decaps_seed(x25519 ? crypto::pqc::MlKemParams::MlKem768 : crypto::pqc::MlKemParams::MlKem1024,
                                       sec.field(1), pkesk->esk.field(1));
    ASSERT_TRUE(mlkem_share);
    EXPECT_EQ(hex(*mlkem_share), c.mlkem_share);
    // Besides the two shares, the combination takes in the ephemeral ECDH public key, the
    // recipient's ECDH public key and the algorithm. If both shares matched above and this
    // differs, the fault is in how these inputs are combined, not in either key exchange.
    const auto combined = crypto::mlkem_combine(*mlkem_share, ecdh_share->span(), pkesk->esk.field(0),
                                                kem_key->mpis.field(0), kem_key->pk_algo);
    EXPECT_EQ(hex(combined), c.combined);
    // The whole way: the key pair recovers the session key and the message opens.
    auto pair = keys::into_unlocked(*kem_key, keys::KeyRole::Subkey);
    ASSERT_TRUE(pair);
    auto sk = keys::decrypt_session_key(*pkesk, *pair);
    ASSERT_TRUE(sk) << sk.error().display();
    EXPECT_EQ(hex(sk->key.span()), c.session_key);
    EXPECT_EQ(sk->algo.has_value(), pkesk->version == 3);
    std::vector<keys::UnlockedKey> ks;
    // The pair is moved away here, so the direct decrypt_session_key call has to come before this
    // line.
    ks.push_back(std::move(*pair));
    auto opened = open_message(c.message, with_keys(ks));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(text_of(opened->literal), "Testing\n");
    // In these samples a v3 PKESK goes with SEIPD v1, which ends in an MDC packet. The v6 ones go
    // with SEIPD v2, which has authentication tags instead, so `mdc_matches` stays empty for them.
    if (pkesk->version == 3) {
      EXPECT_EQ(opened->mdc_matches, true);
    }
  }
}

// --- messages of other implementations --------------------------------------------------------------

TEST(SessionKeysInterop, MessagesDecryptThroughTheParser) {
  const packet::Bytes short_txt = pt::read_file(pt::data_dir() / "interop/plaintext/short.txt");
  const packet::Bytes binary = pt::read_file(pt::data_dir() / "interop/plaintext/binary.bin");
  const struct {
    const char* message;
    const char* key;       // null: the password "message-pass"
    const packet::Bytes* plain;
    // Whether the container is SEIPD v1, so that a matching MDC must be found as well as the right
    // plaintext.
    bool seipd1;
  } cases[] = {
      {"interop/messages/gpg/enc-nistp256.pgp", "interop/keys/gpg/nistp256.sec.pgp", &short_txt, true},
      {"interop/messages/gpg/enc-nistp521.pgp", "interop/keys/gpg/nistp521.sec.pgp", &short_txt, true},
      {"interop/messages/gpg/enc-ed25519.pgp", "interop/keys/gpg/ed25519.sec.pgp", &short_txt, true},
      {"interop/messages/gpg/enc-rsa1024.pgp", "interop/keys/gpg/rsa1024.sec.pgp", &short_txt, true},
      {"interop/messages/gpg/sym-cipher-AES.asc", nullptr, &short_txt, true},
      {"interop/messages/gpg/sym-cipher-CAST5.asc", nullptr, &short_txt, true},
      {"interop/messages/openpgpjs/enc-seipdv2-v6-nistp384.pgp", "interop/keys/openpgpjs/v6-nistp384.sec.pgp",
       &short_txt, false},
      {"interop/messages/openpgpjs/enc-v6-rsa3072.pgp", "interop/keys/openpgpjs/v6-rsa3072.sec.pgp", &short_txt,
       false},
      {"interop/messages/openpgpjs/enc-aeadProtect-ocb-v4-curve25519legacy.pgp",
       "interop/keys/openpgpjs/v4-curve25519legacy-seipdv2.sec.pgp", &binary, false},
      {"interop/messages/openpgpjs/sym-seipdv2-gcm-aes128-chunk64.pgp", nullptr, &binary, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Declared outside the `if` because with_keys keeps a reference to it; for the password rows
    // it simply stays empty.
    std::vector<keys::UnlockedKey> ks;
    if (c.key != nullptr) {
      ks = unlocked_keys_of(c.key);
    }
    auto opened = open_message(c.message, c.key != nullptr ? with_keys(ks) : with_password(pt::bytes_of("message-pass")));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->literal, *c.plain);
    if (c.seipd1) {
      EXPECT_EQ(opened->mdc_matches, true);
    }
  }
}

TEST(SessionKeysInterop, TamperedMessagesFail) {
  // A flipped ciphertext octet in SEIPD v1 shows in the MDC (or breaks what it decrypts to); a
  // flipped final tag of SEIPD v2 fails the decryption.
  auto sym = open_message("interop/messages/gpg/tampered-sym-ciphertext.pgp",
                          with_password(pt::bytes_of("message-pass")));
  // Either outcome counts as detection: the damaged content no longer parses, or it parses and the
  // digest is off. Here an empty `mdc_matches` passes too, since the damage may hit the MDC packet
  // itself.
  EXPECT_TRUE(!sym || sym->mdc_matches != true);
  auto ks = unlocked_keys_of("interop/keys/gpg/rsa2048.sec.pgp");
  auto rsa = open_message("interop/messages/gpg/tampered-enc-rsa2048-ciphertext.pgp", with_keys(ks));
  EXPECT_TRUE(!rsa || rsa->mdc_matches != true);
  auto v6 = unlocked_keys_of("interop/keys/openpgpjs/v6-curve25519.sec.pgp");
  auto tag = open_message("interop/messages/openpgpjs/tampered-seipdv2-final-tag.pgp", with_keys(v6));
  ASSERT_FALSE(tag);
  // The error must be the failed tag itself; a parse error would mean that the damage was noticed
  // for another reason.
  EXPECT_TRUE(crypto::is_aead_authentication_error(tag.error())) << tag.error().display();
}

// --- round trips --------------------------------------------------------------------------------

TEST(SessionKeys, RoundTripForEveryRecipientAlgorithm) {
  using KP = keys::KeyParams;
  const struct {
    const char* what;
    KP params;
    std::uint8_t version;
  } recipients[] = {
      {"RSA v4", KP::rsa(2048), 4},
      {"ECDH P-256 v4", KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP256)), 4},
      {"ECDH P-384 v6", KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP384)), 6},
      {"ECDH P-521 v4", KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::NistP521)), 4},
      {"ECDH Cv25519 v4", KP::ecc(types::PublicKeyAlgorithm::ECDH, types::Curve(types::Curve::Kind::Cv25519)), 4},
      {"X25519 v6", KP::of(types::PublicKeyAlgorithm::X25519), 6},
      {"X448 v6", KP::of(types::PublicKeyAlgorithm::X448), 6},
      {"ML-KEM-768+X25519 v4", KP::of(types::PublicKeyAlgorithm::MLKEM768_X25519), 4},
      {"ML-KEM-768+X25519 v6", KP::of(types::PublicKeyAlgorithm::MLKEM768_X25519), 6},
      {"ML-KEM-1024+X448 v6", KP::of(types::PublicKeyAlgorithm::MLKEM1024_X448), 6},
  };
  // Both keys of a row get the same creation time, so the recipient and the `other` key differ
  // only in their key material.
  const types::Timestamp t(1700000000);
  for (const auto& r : recipients) {
    SCOPED_TRACE(r.what);
    auto key = keys::generate_key(r.params, r.version, t);
    ASSERT_TRUE(key) << key.error().display();
    auto pair = keys::into_unlocked(*key, keys::KeyRole::Subkey);
    ASSERT_TRUE(pair);
    auto other_key = keys::generate_key(r.params, r.version, t);
    ASSERT_TRUE(other_key);
    auto other = keys::into_unlocked(*other_key, keys::KeyRole::Subkey);
    ASSERT_TRUE(other);
    // PKESKs are made with a copy stripped of its secret, which shows that encrypting needs the
    // public half alone.
    packet::Key public_only = *key;
    public_only.secret.reset();
    for (const bool v3 : {true, false}) {
      SCOPED_TRACE(v3 ? "v3" : "v6");
      // Naming an algorithm or not is what selects the packet version: with AES-256 given the
      // PKESK is v3, without one it is v6. Both versions are tried for v4 and v6 keys alike.
      const auto algo = v3 ? std::optional(types::SymmetricAlgorithm::AES256) : std::nullopt;
      const types::SecretBytes session_key = *keys::generate_session_key(types::SymmetricAlgorithm::AES256);
      auto pkesk = keys::make_pkesk(public_only, algo, session_key.span());
      // ML-KEM-1024+X448 has no v3 form, so the refusal is itself the expected result. There is no
      // packet to go on with, and the loop continues with v6.
      if (v3 && key->pk_algo == types::PublicKeyAlgorithm::MLKEM1024_X448) {
        expect_error(status_of(pkesk), ErrorKind::UnsupportedPublicKeyAlgorithm);
        continue;
      }
      ASSERT_TRUE(pkesk) << pkesk.error().display();
      // Through the packet's encoding and back.
      std::vector<std::uint8_t> body;
      // serialize_body writes the packet without its header, which is just what parse_pkesk reads,
      // so nothing is cut off here.
      ASSERT_TRUE(serialize::serialize_body(packet::Packet(types::Tag::PKESK, *pkesk), body));
      auto reparsed = packet::parse_pkesk(body);
      ASSERT_TRUE(reparsed) << reparsed.error().display();
      EXPECT_EQ(*reparsed, *pkesk);
      auto sk = keys::decrypt_session_key(*reparsed, *pair);
      ASSERT_TRUE(sk) << sk.error().display();
      EXPECT_EQ(hex(sk->key.span()), hex(session_key.span()));
      // Compares optionals: the v3 round must give back AES-256 and the v6 round must give back no
      // algorithm at all.
      EXPECT_EQ(sk->algo, algo);
      // Another key of the same algorithm does not recover it.
      EXPECT_FALSE(keys::decrypt_session_key(*reparsed, *other));
      // Encrypting the same session key again gives other material (fresh ephemeral keys, RSA's
      // random padding).
      auto again = keys::make_pkesk(public_only, algo, session_key.span());
      ASSERT_TRUE(again);
      EXPECT_NE(again->esk, pkesk->esk);
    }
  }
}

TEST(SessionKeys, PlaintextFormsAndRefusals) {
  const packet::Bytes key(16, 0x11);
  auto rsa = keys::pkesk_plaintext(types::PublicKeyAlgorithm::RSAEncryptSign, types::SymmetricAlgorithm::AES128, key);
  ASSERT_TRUE(rsa);
  ASSERT_EQ(rsa->size(), 19u);  // algorithm octet 7, the key, the 2-octet sum
  EXPECT_EQ((*rsa)[0], 7);
  EXPECT_EQ((*rsa)[17], 0x01);  // 16 × 0x11 = 0x0110
  EXPECT_EQ((*rsa)[18], 0x10);
  // Without an algorithm octet the ECDH plaintext is the 16-octet key and its 2-octet sum. The
  // padding that ECDH needs before key wrapping is not part of this form.
  EXPECT_EQ(keys::pkesk_plaintext(types::PublicKeyAlgorithm::ECDH, std::nullopt, key)->size(), 18u);
  // X25519 wraps the bare key with neither octet nor sum, even when an algorithm is named: in a v3
  // PKESK that octet stands outside the wrapped key.
  EXPECT_EQ(keys::pkesk_plaintext(types::PublicKeyAlgorithm::X25519, types::SymmetricAlgorithm::AES128, key)->size(), 16u);

  auto signer = keys::generate_key(keys::KeyParams::of(types::PublicKeyAlgorithm::Ed25519), 6, types::Timestamp(1700000000));
  ASSERT_TRUE(signer);
  expect_error(status_of(keys::encrypt_session_key(*signer, std::nullopt, key)), ErrorKind::InvalidOperation,
               "Ed25519 is not an encryption algorithm");
  // This key has no key material at all, so both refusals below must come from the version and the
  // algorithm alone, before any field is read. Version 6 is forbidden by the standard; version 4
  // is merely not supported for encryption.
  packet::Key elgamal;
  elgamal.version = 6;
  elgamal.pk_algo = types::PublicKeyAlgorithm::ElGamalEncrypt;
  expect_error(status_of(keys::encrypt_session_key(elgamal, std::nullopt, key)), ErrorKind::InvalidOperation,
               "MUST NOT encrypt with version 6 ElGamal keys");
  elgamal.version = 4;
  expect_error(status_of(keys::encrypt_session_key(elgamal, types::SymmetricAlgorithm::AES128, key)),
               ErrorKind::UnsupportedPublicKeyAlgorithm);

  // A version 3 PKESK to ML-KEM-768+X25519 keeps the algorithm octet in clear before the wrapped key.
  auto kem = keys::generate_key(keys::KeyParams::of(types::PublicKeyAlgorithm::MLKEM768_X25519), 6, types::Timestamp(1700000000));
  ASSERT_TRUE(kem);
  auto esk = keys::encrypt_session_key(*kem, types::SymmetricAlgorithm::AES128, key);
  ASSERT_TRUE(esk);
  ASSERT_EQ(esk->size(), 3u);
  // AES key wrap adds 8 octets, so the 16-octet key becomes 24, after the one clear algorithm
  // octet. Fields 0 and 1 hold the ephemeral ECDH key and the ML-KEM ciphertext.
  EXPECT_EQ(esk->field(2).size(), 1u + 24u);
  EXPECT_EQ(esk->field(2)[0], 7);

  // An X25519 v3 PKESK whose wrapped-key field is empty has no algorithm octet.
  auto x = keys::generate_key(keys::KeyParams::of(types::PublicKeyAlgorithm::X25519), 6, types::Timestamp(1700000000));
  auto xpair = keys::into_unlocked(*x, keys::KeyRole::Subkey);
  packet::PKESK short_esk;
  short_esk.version = 3;
  short_esk.pk_algo = types::PublicKeyAlgorithm::X25519;
  // The ephemeral key has its full 32 octets, so the empty second field is the only thing wrong
  // with the length.
  short_esk.esk = packet::EskMaterial({{crypto::FieldKind::Octets, packet::Bytes(32, 9)}, {crypto::FieldKind::Prefixed, {}}});
  expect_error(status_of(keys::decrypt_session_key(short_esk, *xpair)), ErrorKind::MalformedPacket, "Short ESK");
}

TEST(SessionKeys, ChecksumAndSizeOfRsaPlaintexts) {
  // Plaintexts made here, encrypted to GnuPG's RSA key: the Sum16 checksum and, when the packet
  // names the algorithm, the session key's size are checked after decryption.
  auto ks = unlocked_keys_of("interop/keys/gpg/rsa2048.sec.pgp");
  ASSERT_FALSE(ks.empty());
  keys::UnlockedKey& k = ks.front();
  const packet::Key& pub = k.public_key();
  ASSERT_EQ(pub.pk_algo, types::PublicKeyAlgorithm::RSAEncryptSign);
  // Field 0 is the modulus and field 1 the public exponent, the order in which OpenPGP stores an
  // RSA public key.
  const crypto::backend::rsa::PublicKey rsa{{pub.mpis.field(0).begin(), pub.mpis.field(0).end()},
                                            {pub.mpis.field(1).begin(), pub.mpis.field(1).end()}};
  // Encrypts any plaintext straight with the RSA backend. Going through keys::encrypt_session_key
  // would always build a correct plaintext, and the damaged ones below could not be made.
  auto pkesk_of = [&](std::optional<types::SymmetricAlgorithm> algo, const types::SecretBytes& plain) {
    auto c = crypto::backend::rsa::encrypt(rsa, plain.span());
    EXPECT_TRUE(c) << c.error().report();
    // RSA ciphertext is as long as the modulus and may begin with zero octets, which an MPI must
    // not have. For a 2048-bit key, 256 octets with one leading zero become 255.
    const auto stripped = types::strip_leading_zeros(*c);
    packet::PKESK p;
    p.version = algo ? 3 : 6;
    p.pk_algo = pub.pk_algo;
    p.esk = packet::EskMaterial(std::vector<packet::EskMaterial::Field>{{crypto::FieldKind::Mpi, packet::Bytes(stripped.begin(), stripped.end())}});
    return p;
  };
  const packet::Bytes session_key(16, 0x5a);
  for (const auto algo : {std::optional(types::SymmetricAlgorithm::AES128), std::optional<types::SymmetricAlgorithm>()}) {
    SCOPED_TRACE(algo ? "v3" : "v6");
    auto plain = keys::pkesk_plaintext(pub.pk_algo, algo, session_key);
    ASSERT_TRUE(plain);
    auto found = keys::decrypt_session_key(pkesk_of(algo, *plain), k);
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(hex(found->key.span()), hex(session_key));
    types::SecretBytes bad_sum = plain->clone();
    // Changes the low octet of the sum: 16 × 0x5a = 0x05a0, so the packet now claims 0x05a1. The
    // session key is untouched and RSA decryption still succeeds; only the checksum can reject it.
    bad_sum[bad_sum.size() - 1] ^= 0x01;
    expect_error(status_of(keys::decrypt_session_key(pkesk_of(algo, bad_sum), k)), ErrorKind::MalformedPacket,
                 "key checksum wrong");
  }
  // AES-256 named, 16 octets given (their checksum right).
  auto short_key = keys::pkesk_plaintext(pub.pk_algo, types::SymmetricAlgorithm::AES256, session_key);
  ASSERT_TRUE(short_key);
  expect_error(status_of(keys::decrypt_session_key(pkesk_of(types::SymmetricAlgorithm::AES256, *short_key), k)),
               ErrorKind::MalformedPacket, "session key has the wrong size (got: 16, expected: 32)");
}

TEST(SessionKeys, PasswordEncryptedSessionKeys) {
  const packet::S2K s2k = packet::S2K::iterated(types::HashAlgorithm::SHA256, {1, 2, 3, 4, 5, 6, 7, 8}, 65536);
  const types::SecretBytes sk = *keys::generate_session_key(types::SymmetricAlgorithm::AES128);
  // Version 4: the key wrapped under another cipher, and without a wrapped key (the S2K output
  // is the session key).
  auto v4 = keys::encrypt_with_password(types::SymmetricAlgorithm::AES256, s2k, kPassword, types::SymmetricAlgorithm::AES128,
                                        sk.span());
  ASSERT_TRUE(v4);
  // The encrypted part of a v4 SKESK starts with the session key's algorithm octet, so 16 octets
  // become 17.
  EXPECT_EQ(v4->esk->size(), 17u);
  auto back = keys::decrypt_with_password(*v4, kPassword);
  ASSERT_TRUE(back);
  // The algorithm comes from inside the decrypted ESK. AES-256, named in the packet, only wraps
  // the key.
  EXPECT_EQ(back->algo, types::SymmetricAlgorithm::AES128);
  EXPECT_EQ(hex(back->key.span()), hex(sk.span()));
  packet::SKESK bare = *v4;
  bare.esk.reset();
  auto derived = keys::decrypt_with_password(bare, kPassword);
  ASSERT_TRUE(derived);
  // With no ESK left, the packet's own cipher becomes the message cipher, so the answer changes
  // from AES-128 to AES-256 and the derived key is 32 octets long.
  EXPECT_EQ(derived->algo, types::SymmetricAlgorithm::AES256);
  EXPECT_EQ(hex(derived->key.span()), hex(keys::derive_key(s2k, kPassword, 32)->span()));
  expect_error(status_of(keys::encrypt_with_password(types::SymmetricAlgorithm::AES256, s2k, kPassword,
                                                     types::SymmetricAlgorithm::AES256, sk.span())),
               ErrorKind::InvalidArgument, "Invalid size of session key, got 16 want 32");

  // Version 6, every AEAD mode; a wrong password fails the tag; fresh nonces.
  for (const auto mode : {types::AEADAlgorithm::EAX, types::AEADAlgorithm::OCB, types::AEADAlgorithm::GCM}) {
    auto v6 = keys::encrypt_with_password(types::SymmetricAlgorithm::AES128, mode, s2k, kPassword, sk.span());
    ASSERT_TRUE(v6);
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(serialize::serialize_body(packet::Packet(types::Tag::SKESK, *v6), body));
    auto reparsed = packet::parse_skesk(body);
    ASSERT_TRUE(reparsed) << reparsed.error().display();
    auto got = keys::decrypt_with_password(*reparsed, kPassword);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_FALSE(got->algo.has_value());
    EXPECT_EQ(hex(got->key.span()), hex(sk.span()));
    // Differs from the right password only in the case of its first letter.
    auto wrong = keys::decrypt_with_password(*reparsed, pt::bytes_of("Password"));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(crypto::is_aead_authentication_error(wrong.error()));
    auto again = keys::encrypt_with_password(types::SymmetricAlgorithm::AES128, mode, s2k, kPassword, sk.span());
    // Password, salt and session key are the same in both calls, so the difference can only come
    // from a new nonce. Repeating a nonce under the same derived key would break the AEAD modes.
    EXPECT_NE(again->iv, v6->iv);
    EXPECT_NE(again->esk, v6->esk);
  }
  auto v6 = keys::encrypt_with_password(types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, s2k, kPassword, sk.span());
  // Ten octets cannot even hold the 16-octet tag, so the size is refused before any decryption is
  // tried.
  v6->esk = packet::Bytes(10, 0);
  expect_error(status_of(keys::decrypt_with_password(*v6, kPassword)), ErrorKind::InvalidArgument,
               "Encryption session key too small, got 10 bytes");
  EXPECT_NE(hex(keys::generate_session_key(types::SymmetricAlgorithm::AES128)->span()),
            hex(keys::generate_session_key(types::SymmetricAlgorithm::AES128)->span()));
}

// --- the parser's decrypt_body --------------------------------------------------------------------

TEST(SessionKeysParser, DecryptBodyErrorsAndRetry) {
  const packet::Bytes data = pt::read_file(pt::data_dir() / "interop/messages/gpg/sym-cipher-AES.asc");
  auto pp = parse::PacketParser::from_bytes(data);
  ASSERT_TRUE(pp);
  std::optional<packet::SKESK> skesk;
  while (!pp->at_eof() && pp->packet().get<packet::SEIP>() == nullptr) {
    if (const auto* s = pp->packet().get<packet::SKESK>()) {
      skesk = *s;
    }
    // Each packet before the container must refuse decryption. The key has a proper AES-128
    // length, so the packet's type is the reason for the error. The refusal must not disturb the
    // parser either, since next() follows.
    expect_error(pp->decrypt_body(types::SymmetricAlgorithm::AES128, packet::Bytes(16)), ErrorKind::InvalidOperation,
                 "Packet not encrypted.");
    ASSERT_TRUE(pp->next());
  }
  ASSERT_TRUE(skesk);
  auto sk = keys::decrypt_with_password(*skesk, pt::bytes_of("message-pass"));
  ASSERT_TRUE(sk);
  // SEIPD v1 does not name its cipher, so the caller has to supply it from the ESK. This refusal
  // and the size check after it must leave the container undecrypted, as the same parser goes on
  // to use it.
  expect_error(pp->decrypt_body(std::nullopt, sk->key.span()), ErrorKind::InvalidOperation,
               "Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given");
  expect_error(pp->decrypt_body(*sk->algo, packet::Bytes(3)), ErrorKind::InvalidOperation, "Bad key size: 3 expected: 16");
  packet::Bytes wrong(sk->key.span().begin(), sk->key.span().end());
  wrong[0] ^= 1;
  // A wrong key leaves the packet as it was, so the right one can follow.
  auto st = pp->decrypt_body(*sk->algo, wrong);
  ASSERT_FALSE(st);
  ASSERT_TRUE(pp->decrypt_body(*sk->algo, sk->key.span()));
  // Decryption works once per container: after a success even the right key is refused, unlike
  // after the failures above.
  expect_error(pp->decrypt_body(*sk->algo, sk->key.span()), ErrorKind::InvalidOperation,
               "Packet's content has already been read.");
  std::size_t seen = 0;
  bool mdc_seen = false;
  while (!pp->at_eof()) {
    ++seen;
    if (const auto* m = pp->packet().get<packet::MDC>()) {
      mdc_seen = true;
      EXPECT_TRUE(parse::check_mdc(*m));
      packet::MDC forged = *m;
      // Changes the last octet of the 20-octet SHA-1 digest in a copy, so the parser's own MDC
      // packet stays as it was.
      forged.digest[19] ^= 1;
      expect_error(parse::check_mdc(forged), ErrorKind::ManipulatedMessage, "Message has been manipulated");
    }
    ASSERT_TRUE(pp->recurse());
  }
  EXPECT_TRUE(mdc_seen);
  EXPECT_GE(seen, 3u);  // the container, its content, the MDC
  EXPECT_TRUE(pp->message_verdict().is_message());
}

TEST(SessionKeysParser, SeipdV2WrongKeyThenRightKey) {
  auto ks = unlocked_keys_of("rfc9580/A.4-v6-secret-key.asc");
  const packet::Bytes data = pt::read_file(pt::data_dir() / "rfc9580/A.8.5-x25519-aead-ocb-message.asc");
  auto pp = parse::PacketParser::from_bytes(data);
  ASSERT_TRUE(pp);
  std::optional<packet::PKESK> pkesk;
  while (pp->packet().get<packet::SEIP>() == nullptr) {
    if (const auto* p = pp->packet().get<packet::PKESK>()) {
      pkesk = *p;
    }
    ASSERT_TRUE(pp->next());
  }
  // Index 1 is the X25519 subkey, the recipient of this message.
  auto sk = keys::decrypt_session_key(*pkesk, ks[1]);
  ASSERT_TRUE(sk);
  packet::Bytes wrong(sk->key.span().begin(), sk->key.span().end());
  wrong[5] ^= 1;
  // No algorithm is passed because SEIPD v2 names its own cipher. Unlike v1, a wrong key is caught
  // by an authentication tag, so the kind of error can be checked too.
  auto st = pp->decrypt_body(std::nullopt, wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(crypto::is_aead_authentication_error(st.error())) << st.error().display();
  // Succeeds only if the failed attempt left the container's ciphertext in place to be read again.
  ASSERT_TRUE(pp->decrypt_body(std::nullopt, sk->key.span()));
  packet::Bytes literal;
  while (!pp->at_eof()) {
    if (pp->packet().get<packet::Literal>() != nullptr) {
      auto all = pp->reader().data_all();
      ASSERT_TRUE(all);
      literal.assign(all->begin(), all->end());
    }
    ASSERT_TRUE(pp->recurse());
  }
  EXPECT_EQ(text_of(literal), "Hello, world!");
}

TEST(SessionKeysParser, EveryFlippedCiphertextOctetIsCaught) {
  // Any single changed octet of the encrypted data must stop the message: SEIPD v2 fails its tag,
  // SEIPD v1 fails the quick check, what the content parses to, or the MDC. Nothing may crash.
  const struct {
    const char* message;
    const char* key;
  } cases[] = {
      {"interop/messages/gpg/enc-nistp256.pgp", "interop/keys/gpg/nistp256.sec.pgp"},
      {"interop/messages/openpgpjs/enc-seipdv2-v6-nistp384.pgp", "interop/keys/openpgpjs/v6-nistp384.sec.pgp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ks = unlocked_keys_of(c.key);
    const packet::Bytes original = pt::read_file(pt::data_dir() / c.message);
    const auto packets = pt::load_packets(c.message);
    ASSERT_FALSE(packets.empty());
    // The packets are loaded without decryption, so the container is expected to be the last one
    // in the file.
    const packet::SEIP* seip = packets.back().get<packet::SEIP>();
    ASSERT_NE(seip, nullptr);
    const std::size_t encrypted = seip->body.bytes().size();
    // Guards against an almost empty body, with which the loop below would pass while checking
    // next to nothing.
    ASSERT_GT(encrypted, 40u);
    const auto dir = std::filesystem::temp_directory_path() / "pv-session-flip";
    std::filesystem::create_directories(dir);
    // Takes the container's body to be the tail of the file, which needs a binary, unarmored
    // message. With 500 octets in the file and a body of 300, the loop changes octets 200 to 499,
    // one per round, and leaves the PKESK intact.
    for (std::size_t i = original.size() - encrypted; i < original.size(); ++i) {
      packet::Bytes m = original;
      m[i] ^= 0x20;
      const auto path = dir / "m.pgp";
      {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
      }
      auto opened = open_message(path.string(), with_keys(ks));
      // Stricter than the tampering test above: a message that opens must have an MDC that was
      // found and did not match. For SEIPD v2 `mdc_matches` is empty, which does not equal false,
      // so there the only way to pass is failing to open.
      EXPECT_TRUE(!opened || opened->mdc_matches == false) << "octet " << i;
    }
    // Still reached after failed octets, because EXPECT_TRUE, unlike an ASSERT, does not leave the
    // test.
    std::filesystem::remove_all(dir);
  }
}
