// Every certificate, secret key and keyring of the test corpus (GnuPG, RNP, OpenPGP.js, the
// RFC 9580 appendix, the post-quantum samples) assembles, its self-signatures verify, and writing
// it out loses nothing and is a fixed point.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cert/cert_test_util.h"

namespace pypelvane::testing {
namespace {

using cert::Cert;
using cert::CertSplitter;

struct CorpusFile {
  std::filesystem::path path;
  std::string rel;
  std::size_t certs = 1;             // from the manifest for keyrings
  std::string primary_fpr;           // lower-case hex, when the manifest has it
  std::optional<std::size_t> num_subkeys;
};

// The manifest's fingerprints and keyring sizes, read with a regular expression per entry (the
// manifest is a flat list of entries; nothing here needs a JSON parser).
std::vector<CorpusFile> corpus() {
  std::vector<CorpusFile> files;
  const auto dir = data_dir();
  const auto manifest_bytes = read_file(dir / "interop" / "MANIFEST.json");
  const std::string manifest(manifest_bytes.begin(), manifest_bytes.end());
  const std::regex entry_path(R"re("path":\s*"(keys/[^"]+)")re");
  for (std::sregex_iterator it(manifest.begin(), manifest.end(), entry_path), end; it != end; ++it) {
    CorpusFile f;
    f.rel = "interop/" + (*it)[1].str();
    f.path = dir / f.rel;
    // This entry's text: up to the next "producer" key.
    const auto from = static_cast<std::size_t>(it->position());
    auto next = manifest.find("\"producer\":", from);
    const std::string entry = manifest.substr(from, next == std::string::npos ? std::string::npos : next - from);
    std::smatch m;
    // One certificate per primary key packet in the framing the manifest read from the file.
    const auto packets_at = entry.find("\"packets\":");
    if (packets_at != std::string::npos) {
      const std::string framing = entry.substr(packets_at, entry.find(']', packets_at) - packets_at);
      f.certs = 0;
      for (const char* primary : {"\"PUBKEY v", "\"SECKEY v"}) {
        for (auto p = framing.find(primary); p != std::string::npos; p = framing.find(primary, p + 1)) {
          ++f.certs;
        }
      }
    }
    if (std::regex_search(entry, m, std::regex(R"re("primary":\s*"([0-9a-f]{40,64})")re"))) {
      f.primary_fpr = m[1].str();
      const auto subs = entry.find("\"subkeys\":", static_cast<std::size_t>(m.position()));
      if (subs != std::string::npos) {
        const auto close = entry.find(']', subs);
        const std::string list = entry.substr(subs, close - subs);
        std::size_t n = 0;
        for (auto p = list.find("\"fpr\""); p != std::string::npos; p = list.find("\"fpr\"", p + 1)) {
          ++n;
        }
        f.num_subkeys = n;
      }
    }
    files.push_back(std::move(f));
  }
  for (const char* rel : {"rfc9580/A.1-v4-ed25519legacy-pubkey.asc", "rfc9580/A.3-v6-cert.asc",
                          "rfc9580/A.4-v6-secret-key.asc", "rfc9580/A.5-v6-secret-key-locked.asc"}) {
    CorpusFile f;
    f.path = dir / rel;
    f.rel = rel;
    files.push_back(std::move(f));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir / "pqc")) {
    const auto name = e.path().filename().string();
    if (name.ends_with("-pk.asc") || name.ends_with("-sk.asc")) {
      CorpusFile f;
      f.path = e.path();
      f.rel = "pqc/" + name;
      files.push_back(std::move(f));
    }
  }
  return files;
}

// Serialized packets, as hex (sorted strings compare without GCC 12's false memcmp warning).
std::multiset<std::string> packet_set(const std::vector<packet::Packet>& packets) {
  std::multiset<std::string> s;
  for (const auto& p : packets) {
    if (p.tag() != types::Tag::Trust) {
      s.insert(to_hex(octets_of(p)));
    }
  }
  return s;
}

std::vector<Cert> load_all(const CorpusFile& f) {
  std::vector<Cert> certs;
  auto split = CertSplitter::from_file(f.path.string());
  EXPECT_TRUE(split) << (split ? "" : split.error().report());
  if (!split) {
    return certs;
  }
  while (auto c = split->next()) {
    EXPECT_TRUE(*c) << (*c ? "" : c->error().report());
    if (*c) {
      certs.push_back(std::move(**c));
    }
  }
  return certs;
}

TEST(CertCorpus, EveryKeyAssemblesAndMatchesTheManifest) {
  const auto files = corpus();
  ASSERT_GT(files.size(), 250u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    const auto certs = load_all(f);
    ASSERT_EQ(certs.size(), f.certs);
    if (f.certs == 1) {
      auto one = Cert::from_file(f.path.string());
      ASSERT_TRUE(one) << one.error().report();
      if (!f.primary_fpr.empty()) {
        EXPECT_EQ(one->fingerprint().to_hex(fmt::Case::Lower), f.primary_fpr);
      }
      if (f.num_subkeys) {
        EXPECT_EQ(one->subkeys().size(), *f.num_subkeys);
      }
      EXPECT_EQ(one->has_secret_keys(), f.rel.find(".sec") != std::string::npos || f.rel.ends_with("-sk.asc") ||
                                            f.rel.find("secret-key") != std::string::npos);
    }
  }
}

// ECDSA is implemented on the NIST curves only (not on Brainpool curves or secp256k1).
bool unverifiable(const packet::Key& k) {
  if (k.pk_algo != types::PublicKeyAlgorithm::ECDSA) {
    return false;
  }
  const auto curve = packet::material_curve(k.mpis).kind();
  return curve != types::Curve::Kind::NistP256 && curve != types::Curve::Kind::NistP384 && curve != types::Curve::Kind::NistP521;
}

// Every component keeps its self-signatures: they pass the digest screen and verify. Where the
// primary key cannot be verified at all, every lazy entry is found bad and nothing is bound.
TEST(CertCorpus, SelfSignaturesVerify) {
  std::size_t unverifiable_certs = 0;
  for (const auto& f : corpus()) {
    SCOPED_TRACE(f.rel);
    for (const auto& c : load_all(f)) {
      EXPECT_TRUE(c.bad_signatures().empty());
      const packet::Key& pk = c.primary_key();
      std::size_t lazy = c.primary().self_sigs.size() + c.primary().self_revs.size();
      std::size_t bad = c.primary().bad_lazy_sigs(pk).size();
      std::size_t bound = 0;
      std::size_t components = 0;
      auto count = [&](const auto& bundles) {
        for (const auto& b : bundles) {
          ++components;
          lazy += b.self_sigs.size() + b.self_revs.size() + b.approvals.size();
          bad += b.bad_lazy_sigs(pk).size();
          if (!b.good_self_sigs(pk).empty() || !b.good_self_revs(pk).empty()) {
            ++bound;
          }
        }
      };
      count(c.user_ids());
      count(c.user_attributes());
      count(c.subkeys());
      if (unverifiable(pk)) {
        ++unverifiable_certs;
        EXPECT_EQ(bad, lazy);
        EXPECT_EQ(bound, 0u);
      } else {
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(bound, components);
      }
    }
  }
  // The Brainpool keys of the three producers (36 files), the secp256k1 keys of GnuPG and RNP (8),
  // and the Brainpool certificate of a GnuPG keyring.
  EXPECT_EQ(unverifiable_certs, 45u);
}

TEST(CertCorpus, WritingLosesNothingAndIsAFixedPoint) {
  for (const auto& f : corpus()) {
    SCOPED_TRACE(f.rel);
    const auto input = packets_of_file(f.path);
    std::vector<packet::Packet> written;
    for (const auto& c : load_all(f)) {
      const auto form = c.has_secret_keys() ? Cert::Form::Tsk : Cert::Form::Public;
      auto out = c.to_packets(form);
      ASSERT_TRUE(out);
      auto octets = c.to_bytes(form);
      ASSERT_TRUE(octets);
      auto again = Cert::from_bytes(*octets);
      ASSERT_TRUE(again) << again.error().report();
      auto octets2 = again->to_bytes(form);
      ASSERT_TRUE(octets2);
      EXPECT_EQ(*octets, *octets2);
      written.insert(written.end(), out->begin(), out->end());
    }
    EXPECT_EQ(packet_set(written), packet_set(input));
  }
}

// Self-signatures found bad stay with their component on output: every user ID and subkey is
// still followed by its own signatures, exactly as GnuPG wrote them. We cannot verify ECDSA over
// Brainpool curves or secp256k1; rsa2048 gets its signature values damaged (the digest prefix
// still matches, so only the public-key check fails).
TEST(CertCorpus, BadSelfSignaturesStayWithTheirComponent) {
  for (const char* rel : {"interop/keys/gpg/secp256k1.pub.pgp", "interop/keys/gpg/bp256.pub.pgp",
                          "interop/keys/gpg/bp512.pub.pgp", "interop/keys/gpg/rsa2048.pub.pgp"}) {
    SCOPED_TRACE(rel);
    auto input = packets_of_file(data_dir() / rel);
    if (std::string(rel).find("rsa2048") != std::string::npos) {
      for (auto& p : input) {
        if (auto* s = p.get_mut<packet::Signature>()) {
          auto fields = s->mpis.fields();
          fields[0].value[0] ^= 0x01;
          s->mpis = packet::SignatureMaterial(std::move(fields));
        }
      }
    }
    auto c = Cert::from_packets(input);
    ASSERT_TRUE(c) << c.error().report();
    c->verify_lazy_signatures();
    auto out = c->to_packets();
    ASSERT_TRUE(out);
    EXPECT_EQ(tags_of(*out), tags_of(input));
    EXPECT_EQ(octets_of(*out), octets_of(input));
  }
}

// Inputs already in canonical order come out octet for octet (headers in the new format). The
// exceptions are certificates whose producer orders differently from the canonical order: dave
// (third-party certifications oldest first), expchanged.both-selfsigs (the older self-signature
// first), mixed, multisub and rpgp-py's v6-ed25519-signsub (subkeys of one creation second in
// generation order, where we sort by algorithm and key material).
TEST(CertCorpus, CanonicalInputIsWrittenUnchanged) {
  const std::set<std::string> reordered = {"gpg/dave", "gpg/expchanged.both-selfsigs", "gpg/mixed", "gpg/multisub",
                                           "rpgp/v6-ed25519-signsub"};
  for (const auto& f : corpus()) {
    SCOPED_TRACE(f.rel);
    const auto name = f.path.filename().string();
    const auto label = name.substr(0, name.find(".pub") != std::string::npos ? name.find(".pub") : name.find(".sec"));
    const auto input = octets_of(packets_of_file(f.path));
    std::vector<std::uint8_t> out;
    for (const auto& c : load_all(f)) {
      auto o = c.to_bytes(c.has_secret_keys() ? Cert::Form::Tsk : Cert::Form::Public);
      ASSERT_TRUE(o);
      out.insert(out.end(), o->begin(), o->end());
    }
    const bool minimal = name.find("minimal") != std::string::npos;  // no third-party certifications
    const auto producer = f.path.parent_path().filename().string();
    EXPECT_EQ(out == input, !(reordered.contains(producer + "/" + label) && !minimal));
  }
}

}  // namespace
}  // namespace pypelvane::testing
