// The descriptor table against the primitives: every fixed-size field of an algorithm's material
// has the size its component primitive produces, and what an algorithm is said to do has the
// material to do it with. Key generation, signing and session key tests cover the rest by
// running every algorithm through the table.
#include <gtest/gtest.h>

#include <vector>

#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/pk_algorithms.h"

namespace pypelvane::crypto {
namespace {

std::vector<std::size_t> octet_sizes(crypto::MaterialLayout layout) {
  std::vector<std::size_t> sizes;
  for (const crypto::FieldSpec& f : layout) {
    if (f.kind == crypto::FieldKind::Octets) {
      sizes.push_back(f.size);
    }
  }
  return sizes;
}

// The sizes the components give each kind of material, in field order: the CFRG component first
// (RFC 9980 puts the traditional half first), then the post-quantum one.
struct Sizes {
  std::vector<std::size_t> pub, sec, esk, sig;
};

Sizes component_sizes(const PkDescriptor& d) {
  Sizes s;
  if (d.cfrg) {
    s.pub.push_back(cfrg::public_size(*d.cfrg));
    s.sec.push_back(cfrg::secret_size(*d.cfrg));
    if (d.encrypts) {
      s.esk.push_back(cfrg::public_size(*d.cfrg));  // the ephemeral key
    }
    if (d.signs) {
      s.sig.push_back(cfrg::signature_size(*d.cfrg));
    }
  }
  if (d.mldsa) {
    s.pub.push_back(pqc::mldsa_public_key_size(*d.mldsa));
    s.sec.push_back(pqc::kMlDsaSeedSize);
    s.sig.push_back(pqc::mldsa_signature_size(*d.mldsa));
  }
  if (d.slhdsa) {
    s.pub.push_back(pqc::slhdsa_public_key_size(*d.slhdsa));
    s.sec.push_back(pqc::slhdsa_secret_key_size(*d.slhdsa));
    s.sig.push_back(pqc::slhdsa_signature_size(*d.slhdsa));
  }
  if (d.mlkem) {
    s.pub.push_back(pqc::mlkem_encapsulation_key_size(*d.mlkem));
    s.sec.push_back(pqc::kMlKemSeedSize);
    s.esk.push_back(pqc::mlkem_ciphertext_size(*d.mlkem));
  }
  return s;
}

TEST(PkAlgorithms, DescriptorsAgreeWithTheirPrimitives) {
  for (unsigned octet = 0; octet < 256; ++octet) {
    const auto algo = types::PublicKeyAlgorithm::from_octet(static_cast<std::uint8_t>(octet));
    const PkDescriptor& d = describe(algo);
    if (!algo.is_named()) {
      EXPECT_EQ(d.family, PkFamily::Opaque);
      EXPECT_FALSE(crypto::signs(algo) || crypto::encrypts(algo));
      continue;
    }
    SCOPED_TRACE(algo.debug());
    EXPECT_EQ(d.algo, algo);
    EXPECT_FALSE(d.public_material.empty());
    EXPECT_FALSE(d.secret_material.empty());
    EXPECT_EQ(d.signs, !d.signature_material.empty());
    EXPECT_EQ(d.encrypts, !d.esk_material.empty());
    EXPECT_EQ(d.encrypts, d.session_key != SessionKeyForm::None);
    EXPECT_TRUE(d.no_v4_keys.empty() || d.no_v6_keys.empty()) << "some key version must be possible";

    // Fields whose size the algorithm fixes come from its components, and only from them.
    const Sizes want = component_sizes(d);
    EXPECT_EQ(octet_sizes(d.public_material), want.pub);
    EXPECT_EQ(octet_sizes(d.secret_material), want.sec);
    EXPECT_EQ(octet_sizes(d.esk_material), want.esk);
    EXPECT_EQ(octet_sizes(d.signature_material), want.sig);
  }
}

TEST(PkAlgorithms, CurvesRunWhatTheirFormAllows) {
  for (unsigned k = 0; k <= static_cast<unsigned>(types::Curve::Kind::Unknown); ++k) {
    const types::Curve curve(static_cast<types::Curve::Kind>(k));
    SCOPED_TRACE(curve.debug());
    const CurveDescriptor& c = describe(curve);
    EXPECT_EQ(c.kind, curve.kind());
    // ECDSA and ECDH on a Weierstrass curve need the backend's group; EdDSA and ECDH on Curve25519
    // its CFRG form.
    if (c.ecdsa) {
      EXPECT_TRUE(backend::ec::field_size(curve).has_value());
    }
    if (c.eddsa) {
      EXPECT_TRUE(c.cfrg == cfrg::Algorithm::Ed25519);
    }
    if (c.ecdh) {
      EXPECT_TRUE(backend::ec::field_size(curve).has_value() || c.cfrg == cfrg::Algorithm::X25519);
    }
  }
}

}  // namespace
}  // namespace pypelvane::crypto
