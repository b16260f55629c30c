// Fingerprints and key IDs of version 4 and 6 keys (RFC 9580 §5.5.4) against the values their
// producers printed.
#include <gtest/gtest.h>

#include "openpgp/packet/key.h"
#include "openpgp/parse/parser.h"
#include "test_util.h"

namespace pypelvane {
namespace {

struct Sample {
  const char* path;  // under tests/data
  bool long_body;    // a key body of more than 255 octets: its length needs the second octet
  // Primary key first, then the subkeys in file order.
  std::vector<std::string> fingerprints;
  std::vector<std::string> key_ids;  // empty where the source gives none
};

TEST(KeyFingerprint, SampleKeysOfBothVersions) {
  // Fingerprints: RFC 9580 A.3, and the interoperability corpus's MANIFEST.json; key IDs: the key
  // listing OpenPGP.js printed for the same keys.
  const Sample samples[] = {
      {"rfc9580/A.3-v6-cert.asc",
       false,
       {"cb186c4f0609a697e4d52dfa6c722b0c1f1e27c18a56708f6525ec27bad9acc9",
        "12c83f1e706f6308fe151a417743a1f033790e93e9978488d1db378da9930885"},
       {}},
      {"interop/keys/openpgpjs/v6-rsa3072.pub.pgp",
       true,
       {"5c8f604799e74df42baf3860141a68b7bd736f6412560f6f04944434602648c8",
        "e2def9aea111387019cc381790e4f16f01fc1eae3309b35fa03591ad3b5e6409"},
       {"5c8f604799e74df4", "e2def9aea1113870"}},
      {"interop/keys/openpgpjs/v4-rsa4096.pub.pgp",
       true,
       {"8aa93c916c4ff2463956b981d98bbe573393ab91", "b103705d6547ad7af03e1efe0b2fe4d0ef4d30cf"},
       {"d98bbe573393ab91", "0b2fe4d0ef4d30cf"}},
      {"interop/keys/openpgpjs/v4-curve25519legacy.pub.pgp",
       false,
       {"2c2b490a06a25a077ada28f397b2973c4949641a", "0e2b3c2762ca62f6b373bc899b55b7de4e26e6d1"},
       {"97b2973c4949641a", "9b55b7de4e26e6d1"}},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.path);
    auto pile = parse::PacketPile::from_bytes(testing::read_file(testing::data_dir() / s.path));
    ASSERT_TRUE(pile) << pile.error().report();
    std::vector<const packet::Key*> keys;
    for (const packet::Packet& p : pile->children()) {
      if (p.tag() == types::Tag::PublicKey || p.tag() == types::Tag::PublicSubkey) {
        ASSERT_NE(p.get<packet::Key>(), nullptr) << p.tag().display() << " did not parse";
        keys.push_back(p.get<packet::Key>());
      }
    }
    ASSERT_EQ(keys.size(), s.fingerprints.size());
    EXPECT_EQ(packet::public_key_body(*keys[0])->size() > 255, s.long_body);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto fp = packet::key_fingerprint(*keys[i]);
      ASSERT_TRUE(fp) << fp.error().report();
      EXPECT_EQ(fp->to_hex(fmt::Case::Lower), s.fingerprints[i]) << "key " << i;
      EXPECT_EQ(fp->version(), keys[i]->version);
      if (!s.key_ids.empty()) {
        auto id = packet::key_id(*keys[i]);
        ASSERT_TRUE(id) << id.error().report();
        EXPECT_EQ(id->to_hex(fmt::Case::Lower), s.key_ids[i]) << "key " << i;
      }
    }
  }
}

}  // namespace
}  // namespace pypelvane
