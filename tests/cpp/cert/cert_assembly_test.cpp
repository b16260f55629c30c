// Certificate assembly: the grammar, the keyring splitter, where signatures go, canonicalization,
// lazy verification with back signatures, merging, insertion and the export form.
#include <gtest/gtest.h>

#include "cert/cert_test_util.h"
#include "openpgp/cert/grammar.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane::testing {
namespace {

using cert::Cert;
using cert::CertSplitter;
using cert::CertToken;

// The path is relative to interop/keys under the test data directory, so
// key_file("gpg/dave.pub.pgp") reads interop/keys/gpg/dave.pub.pgp there and returns its raw
// octets, not a parsed certificate.
std::vector<std::uint8_t> key_file(const char* rel) { return read_file(data_dir() / "interop/keys" / rel); }

// Prefers the detail of an OpenPGP error and falls back on display() when openpgp() returns null,
// so one helper serves both kinds of error in the text comparisons below.
std::string text_of(const Error& e) { return e.openpgp() != nullptr ? e.openpgp()->detail() : e.display(); }

// A packet that has no place in a certificate. The splitter and insertion tests add it to
// otherwise good packets to see how far the damage spreads.
packet::Packet literal_packet() {
  packet::Literal l;
  l.format = types::DataFormat::Binary;
  l.body = packet::ContainerBody::unprocessed({'h', 'i'});
  return packet::Packet(types::Tag::Literal, std::move(l));
}

// --- grammar ------------------------------------------------------------------------------------

TEST(CertGrammar, TokenRuns) {
  using T = CertToken;
  // The accepted runs begin with a public or secret primary key, after which components,
  // signatures, trust and unknown packets may follow in any mix shown here. The refused ones are
  // an empty run, a signature or user ID in front, and a second primary key later on.
  struct Case {
    std::vector<T> tokens;
    bool ok;
  } cases[] = {
      {{T::PublicKey}, true},
      {{T::SecretKey, T::Signature, T::Trust, T::UserID, T::Signature, T::SecretSubkey, T::Unknown}, true},
      {{T::PublicKey, T::UserID, T::UserID, T::PublicSubkey, T::UserAttribute}, true},
      {{}, false},
      {{T::Signature, T::PublicKey}, false},
      {{T::UserID}, false},
      {{T::PublicKey, T::UserID, T::SecretKey}, false},
  };
  for (const auto& c : cases) {
    auto r = cert::parse_cert_tokens(c.tokens);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::MalformedCert));
    }
  }
}

TEST(CertGrammar, TagValidator) {
  // Two verdicts are expected for each sequence, because a second primary key leaves a valid
  // keyring that is no longer a single certificate. In the error texts the packet number counts
  // from zero: for PublicKey, UserID, Literal the literal packet is #2.
  struct Case {
    std::vector<types::Tag> tags;
    bool keyring;
    bool cert;
    std::string error;
  } cases[] = {
      {{types::Tag::PublicKey, types::Tag::UserID, types::Tag::Signature, types::Tag::Signature, types::Tag::PublicSubkey, types::Tag::Signature}, true, true, ""},
      {{types::Tag::Marker, types::Tag::SecretKey, types::Tag::Trust, types::Tag::Marker, types::Tag::SecretSubkey}, true, true, ""},
      {{types::Tag::PublicKey, types::Tag::Padding, types::Tag::UserID, types::Tag::Signature, types::Tag::Padding}, true, true, ""},
      {{types::Tag::PublicKey, types::Tag::UserID, types::Tag::PublicKey, types::Tag::Signature}, true, false, ""},
      {{types::Tag::PublicKey, types::Tag::UserID, types::Tag::Literal},
       false,
       false,
       "Malformed Message: Invalid Cert: Literal Data Packet packet (#2) not expected"},
      {{types::Tag::UserID}, false, false, "Malformed Message: Invalid Cert: User ID Packet packet (#0) not expected"},
      {{}, false, false, ""},
  };
  for (const auto& c : cases) {
    cert::CertValidator v;
    for (const auto t : c.tags) {
      v.push(t);
    }
    // The verdicts are read after finish(), when the whole sequence has been pushed. For the empty
    // sequence finish() is the sole call, and neither verdict may then be true.
    v.finish();
    EXPECT_EQ(v.is_keyring(), c.keyring);
    EXPECT_EQ(v.is_cert(), c.cert);
    // An empty text makes no claim about the error. The empty sequence needs this: it is neither
    // keyring nor certificate, but the table does not say what error() holds for it.
    if (!c.error.empty()) {
      ASSERT_TRUE(v.error());
      EXPECT_EQ(v.error()->display(), c.error);
    }
  }
}

// --- splitting ----------------------------------------------------------------------------------

TEST(CertSplitter, TwoCertificatesAreAKeyringNotACert) {
  auto a = key_file("gpg/rsa2048.pub.pgp");
  const auto b = key_file("gpg/ed25519.pub.pgp");
  a.insert(a.end(), b.begin(), b.end());

  // from_bytes wants exactly one certificate. It must refuse the concatenation as a whole rather
  // than return the first certificate and silently drop the second.
  auto one = Cert::from_bytes(a);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().is(ErrorKind::MalformedCert));
  EXPECT_EQ(text_of(one.error()), "Additional packets found, is this a keyring?");

  auto split = CertSplitter::from_bytes(a);
  ASSERT_TRUE(split);
  std::vector<types::Fingerprint> fps;
  // next() has two layers: an empty optional means the input is used up, while a present value is
  // a result that may itself be an error. The loop condition tests the outer layer and the
  // assertion the inner one.
  while (auto c = split->next()) {
    ASSERT_TRUE(*c) << c->error().report();
    fps.push_back((*c)->fingerprint());
  }
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[0], Cert::from_bytes(key_file("gpg/rsa2048.pub.pgp"))->fingerprint());
  EXPECT_EQ(fps[1], Cert::from_bytes(b)->fingerprint());

  auto empty = Cert::from_bytes({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(text_of(empty.error()), "No data");
}

TEST(CertSplitter, ForeignPacketFailsOnlyItsRun) {
  const auto first = key_file("gpg/rsa2048.pub.pgp");
  const auto second = key_file("gpg/ed25519.pub.pgp");
  auto data = first;
  // The literal packet lands between the two certificates. A run lasts until the next primary key,
  // so the literal belongs to the first run and spoils that one alone.
  const auto lit = octets_of(literal_packet());
  data.insert(data.end(), lit.begin(), lit.end());
  data.insert(data.end(), second.begin(), second.end());

  auto split = CertSplitter::from_bytes(data);
  ASSERT_TRUE(split);
  auto r1 = split->next();
  ASSERT_TRUE(r1 && !*r1);
  EXPECT_TRUE(r1->error().is(ErrorKind::UnsupportedCert));
  EXPECT_EQ(text_of(r1->error()), "Packet sequence includes non-Cert packets.");
  // The error hands back the packets of the failed run, so a caller can still get at them. The
  // count is that of the first certificate plus one for the literal packet.
  ASSERT_NE(r1->error().openpgp()->packets(), nullptr);
  EXPECT_EQ(r1->error().openpgp()->packets()->packets.size(), packets_of(first).size() + 1);
  auto r2 = split->next();
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ((*r2)->fingerprint(), Cert::from_bytes(second)->fingerprint());
  EXPECT_FALSE(split->next());
}

TEST(CertSplitter, MarkerAndPaddingPacketsAreIgnored) {
  // A marker before the keyring, padding after a certificate and between two: each certificate
  // loads as it would without them, and they are not written back.
  const auto first = key_file("gpg/rsa2048.pub.pgp");
  const auto second = key_file("gpg/ed25519.pub.pgp");
  std::vector<packet::Packet> packets;
  packets.emplace_back(types::Tag::Marker, packet::Marker{});
  for (auto& p : packets_of(first)) {
    packets.push_back(std::move(p));
  }
  packets.emplace_back(types::Tag::Padding, packet::Padding{std::vector<std::uint8_t>(32, 0xA5)});
  // Taken after the trailing padding is pushed, this is the index of the second primary key. If
  // the first file held 5 packets, the marker would sit at 0, the certificate at 1 to 5, the
  // padding at 6, and second_at would be 7.
  const std::size_t second_at = packets.size();
  for (auto& p : packets_of(second)) {
    packets.push_back(std::move(p));
  }
  // Inserting at second_at + 1 puts this padding directly behind the second primary key, inside
  // the certificate. Everything below second_at keeps its place, which the range taken at the end
  // of the test depends on.
  packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(second_at) + 1,
                 packet::Packet(types::Tag::Padding, packet::Padding{std::vector<std::uint8_t>(5, 0)}));

  auto split = CertSplitter::from_packets(packets);
  auto r1 = split.next();
  ASSERT_TRUE(r1 && *r1) << r1->error().report();
  EXPECT_EQ(*(*r1)->to_bytes(), *Cert::from_bytes(first)->to_bytes());
  auto r2 = split.next();
  ASSERT_TRUE(r2 && *r2) << r2->error().report();
  EXPECT_EQ(*(*r2)->to_bytes(), *Cert::from_bytes(second)->to_bytes());
  EXPECT_FALSE(split.next());

  // The range holds the marker, the first certificate and the padding after it. from_packets
  // accepts a single certificate, so this shows that the ignored packets do not count as
  // additional ones.
  std::vector<packet::Packet> one(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(second_at));
  EXPECT_TRUE(Cert::from_packets(one));
}

TEST(CertSplitter, FiltersDropCertificates) {
  auto data = key_file("gpg/rsa2048.pub.pgp");
  const auto b = key_file("gpg/ed25519.pub.pgp");
  data.insert(data.end(), b.begin(), b.end());
  auto split = CertSplitter::from_bytes(data);
  ASSERT_TRUE(split);
  // The predicate returns true for certificates to keep. The RSA certificate in front is skipped
  // without being reported as an error, so the first call of next() already gives the EdDSA one
  // and the second call ends the input.
  split->add_filter([](const Cert& c) { return c.primary_key().pk_algo == types::PublicKeyAlgorithm::EdDSA; });
  auto c = split->next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->primary_key().pk_algo, types::PublicKeyAlgorithm::EdDSA);
  EXPECT_FALSE(split->next());
}

// --- placement and canonical order -------------------------------------------------------------------

TEST(CertAssembly, TrustPacketsAreDropped) {
  const auto input = key_file("gpg/twouids.pub.pgp");
  std::vector<packet::Packet> with_trust;
  for (auto& p : packets_of(input)) {
    // The tag has to be read before the packet is moved into the vector, since p may no longer be
    // asked about its contents afterwards.
    const bool sig = p.tag() == types::Tag::Signature;
    with_trust.push_back(std::move(p));
    if (sig) {
      with_trust.emplace_back(types::Tag::Trust, packet::Trust{{0x00, 0x78}});
    }
  }
  auto c = Cert::from_packets(with_trust);
  ASSERT_TRUE(c) << c.error().report();
  // The expected octets are the file's own packets written again, without the trust packets added
  // above. Equality therefore also shows that this file is already in the order in which a
  // certificate is written.
  EXPECT_EQ(*c->to_bytes(), octets_of(packets_of(input)));
}

TEST(CertAssembly, SignaturesGoToTheirLists) {
  // dave: two certifications by other keys on the user ID; twouids: a revoked second user ID.
  auto dave = Cert::from_bytes(key_file("gpg/dave.pub.pgp"));
  ASSERT_TRUE(dave);
  ASSERT_EQ(dave->user_ids().size(), 1u);
  EXPECT_EQ(dave->user_ids()[0].self_sigs.size(), 1u);
  EXPECT_EQ(dave->user_ids()[0].other_certs.size(), 2u);

  auto two = Cert::from_bytes(key_file("gpg/twouids.pub.pgp"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->user_ids().size(), 2u);
  std::size_t revs = 0;
  for (const auto& u : two->user_ids()) {
    // good_self_revs checks the revocations against the primary key, so the count covers verified
    // ones. Summing over both user IDs avoids relying on which of them comes first.
    revs += u.good_self_revs(two->primary_key()).size();
  }
  EXPECT_EQ(revs, 1u);
}

// A signature that cannot be parsed ends up in the bad list and is written after every component.
// A direct key signature (or key revocation) after another component is over the primary key all
// the same, so it goes to the primary key: a revocation certificate appended to a certificate
// revokes it.
TEST(CertAssembly, MisplacedSignatures) {
  const auto input = packets_of(read_file(data_dir() / "interop/keys/openpgpjs/v6-curve25519.pub.pgp"));
  // The rest of the test picks packets by index, so the layout is asserted first: 0 is the primary
  // key, 1 its direct key signature, 2 and 3 the user ID with its signature, 4 and 5 the subkey
  // with its binding.
  ASSERT_EQ(tags_of(input), (std::vector<types::Tag>{types::Tag::PublicKey, types::Tag::Signature, types::Tag::UserID, types::Tag::Signature,
                                              types::Tag::PublicSubkey, types::Tag::Signature}));
  ASSERT_EQ(input[1].get<packet::Signature>()->type, types::SignatureType::DirectKey);
  // A version 9 signature body does not parse: the parser keeps it as an unknown packet.
  const std::vector<packet::Packet> junk = {packet::parse_body(types::Tag::Signature, std::vector<std::uint8_t>{0x09, 0x13, 0x01, 0x02})};
  ASSERT_TRUE(junk[0].is_unknown());

  // The first arrangement puts the direct key signature and the junk behind the user ID, the
  // second puts them at the very end behind the subkey. Both must give the same seven packets,
  // with the direct key signature back at index 1 and the junk at index 6.
  for (const auto& moved : {std::vector<packet::Packet>{input[0], input[2], input[3], input[1], junk[0], input[4], input[5]},
                            std::vector<packet::Packet>{input[0], input[2], input[3], input[4], input[5], junk[0], input[1]}}) {
    auto c = Cert::from_packets(moved);
    ASSERT_TRUE(c) << c.error().report();
    EXPECT_EQ(c->bad_signatures().size(), 1u);
    EXPECT_EQ(c->primary().self_sigs.size(), 1u);
    auto out = c->to_packets();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 7u);
    EXPECT_EQ(tags_of(*out), (std::vector<types::Tag>{types::Tag::PublicKey, types::Tag::Signature, types::Tag::UserID, types::Tag::Signature,
                                               types::Tag::PublicSubkey, types::Tag::Signature, types::Tag::Signature}));
    EXPECT_EQ(octets_of((*out)[1]), octets_of(input[1]));
    EXPECT_EQ(octets_of((*out)[6]), octets_of(junk[0]));
  }
}

// A small certificate of our own making: primary key, one user ID, signatures as each test needs.
struct Fixture {
  // Each Fixture generates its own key, so signatures that are meant to belong together must come
  // from the same instance.
  Ed25519Signer primary = Ed25519Signer::generate();
  packet::UserID uid{{'a', 'l', 'i', 'c', 'e'}};

  // The primary key certifies its own user ID at time t. The extra subpackets go through hashed()
  // with the time and so are settled before signing, unlike those that tests add to unhashed_area
  // later.
  packet::Signature uid_sig(std::uint32_t t, std::vector<packet::Subpacket> extra = {}) const {
    return primary.certify(primary.key, uid, primary.hashed(t, std::move(extra)));
  }
  packet::Packet pk() const { return packet::Packet(types::Tag::PublicKey, primary.key); }
};

TEST(CertAssembly, DuplicatesAreMerged) {
  Fixture f;
  const packet::Signature older = f.uid_sig(1700000100);
  packet::Signature newer = f.uid_sig(1700000200);
  // The copy is taken before either signature gets its extra subpacket, so the two differ in
  // nothing but the unhashed area. That area is not covered by the signature, which is why both
  // stay valid after the additions.
  packet::Signature newer_copy = newer;
  newer.unhashed_area.add(packet::Subpacket(packet::sp::Issuer{types::KeyID::from_fingerprint(f.primary.fingerprint())}, false));
  newer_copy.unhashed_area.add(packet::Subpacket(packet::sp::Unknown{100, {1, 2, 3}}, false));

  // The user ID appears twice, with the older signature under the first occurrence and the newer
  // one, in two variants, under the second. Merging has to join the user IDs and also the two
  // variants: three signatures go in and two come out.
  auto c = Cert::from_packets({f.pk(), packet::Packet(types::Tag::UserID, f.uid), packet::Packet(types::Tag::Signature, older),
                               packet::Packet(types::Tag::UserID, f.uid), packet::Packet(types::Tag::Signature, newer),
                               packet::Packet(types::Tag::Signature, newer_copy)});
  ASSERT_TRUE(c) << c.error().report();
  ASSERT_EQ(c->user_ids().size(), 1u);
  const auto good = c->user_ids()[0].good_self_sigs(c->primary_key());
  ASSERT_EQ(good.size(), 2u);
  // Newest first; the two copies of the newer one became one carrying both unhashed subpackets.
  EXPECT_EQ(good[0]->creation_time(), types::Timestamp(1700000200));
  EXPECT_EQ(good[0]->unhashed_area.packets().size(), 2u);
  EXPECT_NE(good[0]->unhashed_area.get<packet::sp::Issuer>(), nullptr);
  EXPECT_NE(good[0]->unhashed_area.get<packet::sp::Unknown>(), nullptr);
  EXPECT_EQ(good[1]->creation_time(), types::Timestamp(1700000100));
}

// Tens of thousands of copies of a self-signature (each with its own unhashed area) and of junk
// signatures load in one sort-and-merge pass; the merged unhashed area stays writable.
TEST(CertAssembly, SignatureFlood) {
  Fixture f;
  const packet::Signature good = f.uid_sig(1700000100);
  std::vector<packet::Packet> packets = {f.pk(), packet::Packet(types::Tag::UserID, f.uid)};
  constexpr std::uint32_t kCopies = 20000;
  for (std::uint32_t i = 0; i < kCopies; ++i) {
    packet::Signature copy = good;
    // Splitting i into its high and low octet gives each copy a different subpacket, as 20000
    // values fit in 16 bits: i = 19999 is 0x4E1F and becomes 0x4E, 0x1F.
    copy.unhashed_area.add(packet::Subpacket(packet::sp::Unknown{101, {std::uint8_t(i >> 8), std::uint8_t(i)}}, false));
    packets.emplace_back(types::Tag::Signature, std::move(copy));
    packet::Signature junk = good;
    // Flipping the first octet guarantees a prefix that differs from the good one, whatever i is.
    // The second octet takes the values 0 to 6, so the 20000 junk signatures fall into seven
    // distinct ones, the seven expected in the bad list.
    junk.digest_prefix = {std::uint8_t(good.digest_prefix[0] ^ 0xFF), std::uint8_t(i % 7)};
    packets.emplace_back(types::Tag::Signature, std::move(junk));
  }
  auto c = Cert::from_packets(std::move(packets));
  ASSERT_TRUE(c) << c.error().report();
  ASSERT_EQ(c->user_ids().size(), 1u);
  ASSERT_EQ(c->user_ids()[0].self_sigs.size(), 1u);
  EXPECT_EQ(c->bad_signatures().size(), 7u);
  // Each added subpacket needs four octets: one for the length, one for the type and two of data.
  // All 20000 would take 80000, more than the 65535 that the two-octet area length of a v4
  // signature can state, so writing tests that merging keeps the area within bounds.
  auto out = c->to_bytes();
  ASSERT_TRUE(out) << out.error().report();
  auto again = Cert::from_bytes(*out);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->user_ids()[0].good_self_sigs(again->primary_key()).size(), 1u);
}

// --- lazy verification ---------------------------------------------------------------------------

TEST(CertLazy, SigningSubkeysNeedABackSignature) {
  Fixture f;
  // Builds a key flags subpacket from one octet. In the OpenPGP flags 0x02 means signing, and 0x0C
  // joins the two encryption flags 0x04 and 0x08.
  auto flags = [](std::uint8_t bits) {
    return packet::Subpacket(packet::sp::KeyFlags{types::KeyFlags(std::vector<std::uint8_t>{bits})}, false);
  };
  const auto signing = Ed25519Signer::generate(1700000001);
  const auto backed = Ed25519Signer::generate(1700000002);
  const auto encryption = Ed25519Signer::generate(1700000003);
  const packet::Key& pk = f.primary.key;

  const packet::Signature no_back_flags = f.primary.bind_subkey(pk, signing.key, f.primary.hashed(1700000010, {flags(0x02)}));
  // The back signature runs the other way from a binding: the subkey signs, over the primary key
  // and itself, to show that its holder agrees to belong to this primary key. It has to exist
  // before the binding below can embed it.
  const packet::Signature back = backed.sign(types::SignatureType::PrimaryKeyBinding, backed.hashed(1700000011),
                                     [&](auto& ctx) { return sig::hash_primary_key_binding(ctx, pk, backed.key); });
  const packet::Signature with_back = f.primary.bind_subkey(
      pk, backed.key,
      f.primary.hashed(1700000011, {flags(0x02), packet::Subpacket(packet::sp::EmbeddedSignature{std::make_shared<packet::Signature>(back)}, false)}));
  const packet::Signature enc = f.primary.bind_subkey(pk, encryption.key, f.primary.hashed(1700000012, {flags(0x0C)}));

  auto c = Cert::from_packets({f.pk(), packet::Packet(types::Tag::UserID, f.uid), packet::Packet(types::Tag::Signature, f.uid_sig(1700000005)),
                               packet::Packet(types::Tag::PublicSubkey, signing.key), packet::Packet(types::Tag::Signature, no_back_flags),
                               packet::Packet(types::Tag::PublicSubkey, backed.key), packet::Packet(types::Tag::Signature, with_back),
                               packet::Packet(types::Tag::PublicSubkey, encryption.key), packet::Packet(types::Tag::Signature, enc)});
  ASSERT_TRUE(c) << c.error().report();
  ASSERT_EQ(c->subkeys().size(), 3u);
  for (const auto& sk : c->subkeys()) {
    const bool is_signing = sk.component == signing.key;
    // The binding without a back signature was properly made by the primary key, yet it must not
    // count as good, because its flags claim signing. The encryption subkey has no back signature
    // either and still passes.
    EXPECT_EQ(sk.good_self_sigs(pk).size(), is_signing ? 0u : 1u);
    if (is_signing) {
      // good_self_sigs leaves a bad signature out without saying why, so the verifier is called
      // directly to get the reason. It works on a copy, which leaves the signature held by the
      // certificate alone.
      packet::Signature s = sk.self_sigs.signatures()[0];
      auto r = sk.verifier(pk)(s);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrorKind::BadSignature));
      EXPECT_EQ(text_of(r.error()), "Primary key binding signature missing");
    }
  }
  // With the second argument true, a subkey that has no good binding is left out, so two of the
  // three remain. The plain form checked at the end writes all nine packets: the primary key, the
  // user ID with its signature, and three subkeys with their bindings.
  auto exported = c->to_packets(Cert::Form::Public, true);
  ASSERT_TRUE(exported);
  std::size_t subkeys = 0;
  for (const auto& p : *exported) {
    if (p.tag() == types::Tag::PublicSubkey) {
      ++subkeys;
      EXPECT_NE(*p.get<packet::Key>(), signing.key);
    }
  }
  EXPECT_EQ(subkeys, 2u);
  // The full public form keeps the subkey and its binding (after its component, found bad).
  EXPECT_EQ(c->to_packets()->size(), 9u);
}

TEST(CertLazy, VerifiesEachEntryOnce) {
  Fixture f;
  packet::Signature s = f.uid_sig(1700000100);
  packet::Signature broken = f.uid_sig(1700000200);
  // The signature value is replaced by 64 octets of 7, the length of an Ed25519 signature. The
  // entry still has a proper form and fails only when it is verified.
  broken.mpis = packet::SignatureMaterial({packet::SignatureMaterial::Field{crypto::FieldKind::Octets, std::vector<std::uint8_t>(64, 7)}});
  cert::LazySignatures list({broken, s});
  int calls = 0;
  const auto uid = f.uid;
  const packet::Key pk = f.primary.key;
  cert::LazySignatures::Verifier v = [&](packet::Signature& x) {
    // Counts the real verifications. The first good() has to check both entries; the later bad()
    // and good() answer from the stored states, so the count stays at 2 instead of reaching 6.
    ++calls;
    return sig::verify_userid_binding(x, pk, pk, uid);
  };
  EXPECT_EQ(list.good(v).size(), 1u);
  EXPECT_EQ(list.bad(v).size(), 1u);
  EXPECT_EQ(list.good(v).size(), 1u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list.state(0), cert::LazySignatures::State::Bad);
  EXPECT_EQ(list.state(1), cert::LazySignatures::State::Good);
}

TEST(CertLazy, UserIdHashResistance) {
  // A user ID counts as SecondPreImage while it is at most 96 octets long, valid UTF-8 and free of
  // control characters. The cases sit on the borders: 96 against 97 octets, and U+0085, a control
  // character, against U+00A0, the first code point after that control range.
  struct Case {
    std::string value;
    types::HashResistance expected;
  } cases[] = {
      {std::string(96, 'a'), types::HashResistance::SecondPreImage},
      {std::string(97, 'a'), types::HashResistance::Collision},
      {"Alice <alice@example.org>", types::HashResistance::SecondPreImage},
      {"J\xC3\xB6rg <j@example.org>", types::HashResistance::SecondPreImage},
      {"Alice\t<alice@example.org>", types::HashResistance::Collision},
      {"Alice\x7F", types::HashResistance::Collision},
      {"Alice\xC2\x85", types::HashResistance::Collision},  // U+0085
      {"Alice\xC2\xA0", types::HashResistance::SecondPreImage},  // U+00A0
      {"Alice\xFF", types::HashResistance::Collision},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::uint8_t> v(c.value.begin(), c.value.end());
    cert::UserIDBundle b(packet::UserID{v});
    // Asked twice on the same bundle, since a repeated call must give the same answer as the
    // first.
    EXPECT_EQ(b.hash_resistance(), c.expected);
    EXPECT_EQ(b.hash_resistance(), c.expected);
  }
}

// --- merging, insertion, export -------------------------------------------------------------------

TEST(CertMerge, SecretsAndMismatch) {
  auto pub = Cert::from_bytes(key_file("gpg/rsa2048.pub.pgp"));
  auto sec = Cert::from_bytes(key_file("gpg/rsa2048.sec.pgp"));
  ASSERT_TRUE(pub && sec);
  ASSERT_TRUE(sec->has_secret_keys());

  // The merges change their target in place, so each one works on a copy and pub and sec remain as
  // references for the comparisons.
  Cert a = *pub;
  ASSERT_TRUE(a.merge_public_parts(*sec));
  EXPECT_FALSE(a.has_secret_keys());
  EXPECT_EQ(*a.to_bytes(), *pub->to_bytes());

  Cert b = *pub;
  // merge_all_parts also takes the secret key material. Equal Tsk octets show that the public
  // packets present on both sides were not doubled in the process.
  ASSERT_TRUE(b.merge_all_parts(*sec));
  EXPECT_TRUE(b.has_secret_keys());
  EXPECT_EQ(*b.to_bytes(Cert::Form::Tsk), *sec->to_bytes(Cert::Form::Tsk));
  // Secrets already there stay when the other side has none.
  Cert s = *sec;
  ASSERT_TRUE(s.merge_public_parts(*pub));
  EXPECT_EQ(*s.to_bytes(Cert::Form::Tsk), *sec->to_bytes(Cert::Form::Tsk));

  auto other = Cert::from_bytes(key_file("gpg/ed25519.pub.pgp"));
  ASSERT_TRUE(other);
  auto r = a.merge_public_parts(*other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(text_of(r.error()), "Primary key mismatch");
}

TEST(CertMerge, SplitCertificatesMergeBack) {
  // The gpg export before and after an expiry change, merged, equal GnuPG's own merge.
  auto before = Cert::from_bytes(key_file("gpg/expchanged.before.pub.pgp"));
  auto after = Cert::from_bytes(key_file("gpg/expchanged.pub.pgp"));
  auto both = Cert::from_bytes(key_file("gpg/expchanged.both-selfsigs.pub.pgp"));
  ASSERT_TRUE(before && after && both);
  // Both self-signatures stay on the user ID after the merge: the newer one does not replace the
  // older, hence the count of two below.
  ASSERT_TRUE(before->merge_public_parts(*after));
  EXPECT_EQ(*before->to_bytes(), *both->to_bytes());
  EXPECT_EQ(before->user_ids()[0].self_sigs.size(), 2u);
}

TEST(CertInsert, PacketsJoinTheirComponents) {
  const auto full = packets_of(key_file("gpg/twouids.pub.pgp"));
  // The first three packets already form a certificate. The other five are inserted as a loose
  // list and must find their components, so that the result is written exactly as the whole file
  // is.
  auto c = Cert::from_packets({full[0], full[1], full[2]});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->insert_packets({full[3], full[4], full[5], full[6], full[7]}));
  EXPECT_EQ(*c->to_bytes(), octets_of(full));

  const auto before = *c->to_bytes();
  // An acceptable packet stands before the refused one. The call must fail as a whole, and the
  // octets taken beforehand show that the certificate is unchanged.
  auto r = c->insert_packets({full[3], literal_packet()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::MalformedCert));
  EXPECT_EQ(text_of(r.error()), "A certificate cannot not include a Literal Data Packet");
  EXPECT_EQ(*c->to_bytes(), before);
}

TEST(CertExport, NonExportableSelfSignaturesExportNothing) {
  Fixture f;
  const packet::Subpacket local(packet::sp::ExportableCertification{false}, false);
  auto c = Cert::from_packets(
      {f.pk(), packet::Packet(types::Tag::UserID, f.uid), packet::Packet(types::Tag::Signature, f.uid_sig(1700000100, {local}))});
  ASSERT_TRUE(c) << c.error().report();
  // The signature is valid, so the empty export that follows comes from its being marked as not
  // exportable and not from a failed check.
  ASSERT_EQ(c->user_ids()[0].good_self_sigs(c->primary_key()).size(), 1u);
  auto out = c->to_bytes(Cert::Form::Public, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(c->to_packets()->size(), 3u);

  // An ordinary self-signature on the same user ID makes the certificate exportable. The export
  // then has a single signature, so the local one is still held back although its user ID is
  // written.
  ASSERT_TRUE(c->insert_packets({packet::Packet(types::Tag::UserID, f.uid), packet::Packet(types::Tag::Signature, f.uid_sig(1700000200))}));
  auto exported = c->to_packets(Cert::Form::Public, true);
  ASSERT_TRUE(exported);
  EXPECT_EQ(tags_of(*exported), (std::vector<types::Tag>{types::Tag::PublicKey, types::Tag::UserID, types::Tag::Signature}));
}

}  // namespace
}  // namespace pypelvane::testing
