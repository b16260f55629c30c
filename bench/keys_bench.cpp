// Generating certificates, unlocking secret keys and signing with unlocked keys, timed in one
// process per call. Driven by bench/keys.py.
//
//   keys_bench generate SUITE PROFILE SECONDS MIN_CALLS
//       Certificates from cert::CertBuilder: the primary key (certification), a signing subkey,
//       an encryption subkey and one user ID, no password.
//   keys_bench export SUITE PROFILE PASSWORD PLAIN LOCKED
//       One such certificate written twice as a transferable secret key: PLAIN with its secrets in
//       the clear, LOCKED with every secret protected by keys::encrypt_secret under PASSWORD (the
//       same key material). Not timed.
//   keys_bench unlock LOCKED PASSWORD SECONDS
//       keys::decrypt_secret then keys::into_unlocked of the signing subkey, repeated.
//   keys_bench sign PLAIN SECONDS
//       With the signing subkey unlocked once: UnlockedKey::sign over a digest, and a binary
//       document signature over a 64-octet message through the signature layer, each repeated.
//       For RSA also OpenSSL's EVP_PKEY_sign (PKCS#1 v1.5, SHA-256) over a context prepared once
//       on the same key, in alternating batches with UnlockedKey::sign.
//
// SUITE is a CipherSuite name (Cv25519, Cv448, RSA3k, MLDSA65_Ed25519, MLDSA87_Ed448); PROFILE is
// 4 or 6. Repeated operations run until SECONDS of CPU time are spent, and at least 3 times
// (MIN_CALLS for generation). Prints one JSON object; times are the process's CPU time in seconds per operation.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "openpgp/cert/builder.h"
#include "openpgp/cert/cert.h"
#include "openpgp/cert/valid.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/keys/protection.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/key.h"
#include "openpgp/policy/policy.h"
#include "openpgp/sig/signing.h"

namespace {

using namespace pypelvane;
using bench::cpu_seconds;
using bench::fail;
using bench::json_string;
using bench::must;

const std::map<std::string, cert::CipherSuite> kSuites = {
    {"Cv25519", cert::CipherSuite::Cv25519},
    {"Cv448", cert::CipherSuite::Cv448},
    {"RSA3k", cert::CipherSuite::RSA3k},
    {"MLDSA65_Ed25519", cert::CipherSuite::MLDSA65_Ed25519},
    {"MLDSA87_Ed448", cert::CipherSuite::MLDSA87_Ed448},
};

cert::GeneratedCert generate(cert::CipherSuite suite, types::Profile profile) {
  cert::CertBuilder b;
  b.set_profile(profile).set_cipher_suite(suite);
  b.add_userid(packet::UserID{{'A', 'l', 'i', 'c', 'e', ' ', '<', 'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p',
                       'l', 'e', '.', 'o', 'r', 'g', '>'}});
  b.add_signing_subkey().add_encryption_subkey();
  return must(std::move(b).generate(), "generating a certificate");
}

// CPU seconds per call of `op`, repeated until `seconds` of CPU time are spent and at least
// `min_calls` calls made. A first call under 0.1 s is a warm-up and not counted; a slower one
// (RSA key generation) counts.
struct Timing {
  double per_call;    // CPU seconds
  std::size_t calls;  // timed calls
};

Timing per_op(double seconds, std::size_t min_calls, const std::function<void()>& op) {
  double start = cpu_seconds();
  op();
  std::size_t n = 0;
  if (cpu_seconds() - start >= 0.1) {
    n = 1;
  } else {
    start = cpu_seconds();
  }
  std::size_t batch = 1;
  double spent = cpu_seconds() - start;
  while (spent < seconds || n < min_calls) {
    for (std::size_t i = 0; i < batch; ++i) {
      op();
    }
    n += batch;
    spent = cpu_seconds() - start;
    if (spent < 0.01) {
      batch *= 2;
    }
  }
  return {spent / static_cast<double>(n), n};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) {
    fail("cannot write " + path);
  }
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signing subkey of a certificate this program made (its binding says so).
const packet::Key& signing_subkey(const cert::Cert& c) {
  const policy::StandardPolicy policy;
  const auto vc = must(cert::ValidCertView::make(c, policy, types::Timestamp::now()), "validating the certificate");
  for (const auto& ka : vc.keys().for_signing().collect()) {
    if (!ka.is_primary()) {
      return ka.key();
    }
  }
  fail("the certificate has no signing subkey");
}

// The hash a signature by `algo` uses here (and on the other sides): SHA-512 for the Ed448 family,
// whose signatures want a 512-bit digest, else SHA-256.
types::HashAlgorithm hash_for(types::PublicKeyAlgorithm algo) {
  return algo == types::PublicKeyAlgorithm::Ed448 || algo == types::PublicKeyAlgorithm::MLDSA87_Ed448 ? types::HashAlgorithm::SHA512
                                                                                        : types::HashAlgorithm::SHA256;
}

int cmd_generate(cert::CipherSuite suite, types::Profile profile, double seconds, std::size_t min_calls) {
  const Timing t = per_op(seconds, min_calls, [&] { generate(suite, profile); });
  std::printf("{\"seconds\": %.9f, \"calls\": %zu}\n", t.per_call, t.calls);
  return 0;
}

int cmd_export(cert::CipherSuite suite, types::Profile profile, const std::string& password, const std::string& plain_path,
               const std::string& locked_path) {
  const cert::GeneratedCert g = generate(suite, profile);
  write_file(plain_path, must(g.cert.to_bytes(cert::Cert::Form::Tsk), "serializing"));
  std::vector<packet::Packet> packets = must(g.cert.to_packets(cert::Cert::Form::Tsk), "listing packets");
  for (packet::Packet& p : packets) {
    if (p.tag() != types::Tag::SecretKey && p.tag() != types::Tag::SecretSubkey) {
      continue;
    }
    packet::Key* k = p.get_mut<packet::Key>();
    const auto role = p.tag() == types::Tag::SecretKey ? keys::KeyRole::Primary : keys::KeyRole::Subkey;
    *k = must(keys::encrypt_secret(*k, role, bytes_of(password)), "protecting a key");
  }
  const cert::Cert locked = must(cert::Cert::from_packets(std::move(packets)), "reassembling");
  write_file(locked_path, must(locked.to_bytes(cert::Cert::Form::Tsk), "serializing"));
  const packet::Key& sub = signing_subkey(locked);
  const auto* e = std::get_if<packet::EncryptedSecret>(&*sub.secret);
  std::printf("{\"signing_subkey\": %s, \"algorithm\": %s, \"hash\": %s, \"usage\": %d, \"s2k\": %s, "
              "\"cipher\": %s, \"aead\": %s}\n",
              json_string(must(packet::key_fingerprint(sub), "fingerprint").to_hex()).c_str(),
              json_string(sub.pk_algo.display()).c_str(), json_string(hash_for(sub.pk_algo).display()).c_str(),
              e->usage, json_string(e->s2k.kind() == packet::S2K::Kind::Iterated
                                        ? "iterated+salted " + e->s2k.hash().display() + " count " +
                                              std::to_string(e->s2k.hash_bytes())
                                        : "other")
                            .c_str(),
              json_string(e->sym_algo.display()).c_str(),
              json_string(e->aead_algo ? e->aead_algo->display() : "none").c_str());
  return 0;
}

int cmd_unlock(const std::string& path, const std::string& password, double seconds) {
  const cert::Cert c = must(cert::Cert::from_file(path), "reading the key");
  const packet::Key& locked = signing_subkey(c);
  const auto pw = bytes_of(password);
  double decrypt = 0;
  double unlock = 0;
  const Timing total = per_op(seconds, 3, [&] {
    const double t0 = cpu_seconds();
    packet::Key open = must(keys::decrypt_secret(locked, keys::KeyRole::Subkey, pw), "decrypting");
    const double t1 = cpu_seconds();
    keys::UnlockedKey pair = must(keys::into_unlocked(std::move(open), keys::KeyRole::Subkey), "unlocking");
    const double t2 = cpu_seconds();
    decrypt += t1 - t0;
    unlock += t2 - t1;
  });
  // The split is summed over the warm-up too: report its shares of the per-call total.
  std::printf("{\"seconds\": %.6f, \"calls\": %zu, \"decrypt_share\": %.4f, \"into_unlocked_share\": %.6f}\n",
              total.per_call, total.calls,
              decrypt / (decrypt + unlock), unlock / (decrypt + unlock));
  return 0;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

BnPtr bn(std::span<const std::uint8_t> be) {
  return BnPtr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), &BN_clear_free);
}

// The key as OpenSSL's own EVP_PKEY (default library context), with the CRT values. OpenPGP keeps
// p < q and u = p⁻¹ mod q; OpenSSL's first factor goes with its coefficient, so q comes first.
PkeyPtr openssl_rsa_key(const packet::Key& pub, const packet::SecretMaterial& sec) {
  BnPtr n = bn(pub.mpis.field(0)), e = bn(pub.mpis.field(1));
  BnPtr d = bn(sec.field(0)), p = bn(sec.field(1)), q = bn(sec.field(2)), u = bn(sec.field(3));
  BnPtr one(BN_new(), &BN_clear_free), pm1(BN_new(), &BN_clear_free), qm1(BN_new(), &BN_clear_free);
  BnPtr dp(BN_new(), &BN_clear_free), dq(BN_new(), &BN_clear_free);
  BN_CTX* bctx = BN_CTX_new();
  BN_one(one.get());
  BN_sub(pm1.get(), p.get(), one.get());
  BN_sub(qm1.get(), q.get(), one.get());
  BN_mod(dp.get(), d.get(), pm1.get(), bctx);
  BN_mod(dq.get(), d.get(), qm1.get(), bctx);
  BN_CTX_free(bctx);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (params == nullptr || fctx == nullptr || EVP_PKEY_fromdata_init(fctx) != 1 ||
      EVP_PKEY_fromdata(fctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
    fail("importing the RSA key into OpenSSL");
  }
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  return PkeyPtr(key, &EVP_PKEY_free);
}

int cmd_sign(const std::string& path, double seconds) {
  const cert::Cert c = must(cert::Cert::from_file(path), "reading the key");
  const packet::Key& sub = signing_subkey(c);
  const types::HashAlgorithm hash = hash_for(sub.pk_algo);
  keys::UnlockedKey pair = must(keys::into_unlocked(sub, keys::KeyRole::Subkey), "unlocking");

  const std::vector<std::uint8_t> message(64, 0x5a);
  auto digest_ctx = must(crypto::hash::context(hash), "hash context");
  digest_ctx.update(message);
  const std::vector<std::uint8_t> digest = must(digest_ctx.finish(), "digest");

  const double digest_sign = per_op(seconds, 3, [&] { must(pair.sign(hash, digest), "signing a digest"); }).per_call;
  const double message_sign = per_op(seconds, 3, [&] {
    sig::SignatureBuilder b(types::SignatureType::Binary);
    b.hash_algo = hash;
    must(sig::presign(b, pair.public_key()), "presigning");
    auto ctx = must(crypto::hash::context(hash), "hash context");
    ctx.set_signature_version(b.version);
    if (b.version == 6) {
      ctx.update(b.salt);
    }
    ctx.update(message);
    must(sig::sign_with_context(std::move(b), pair, std::move(ctx)), "signing a message");
  }).per_call;
  std::printf("{\"algorithm\": %s, \"hash\": %s, \"digest\": %.9f, \"message\": %.9f",
              json_string(sub.pk_algo.display()).c_str(), json_string(hash.display()).c_str(), digest_sign,
              message_sign);

  if (sub.pk_algo == types::PublicKeyAlgorithm::RSAEncryptSign || sub.pk_algo == types::PublicKeyAlgorithm::RSASign) {
    const packet::Key open = pair.to_key();
    const PkeyPtr key = openssl_rsa_key(open, std::get<packet::UnencryptedSecret>(*open.secret).values);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      fail("preparing OpenSSL's signing context");
    }
    std::vector<std::uint8_t> s(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    const auto openssl_sign = [&] {
      std::size_t len = s.size();
      if (EVP_PKEY_sign(ctx.get(), s.data(), &len, digest.data(), digest.size()) != 1) {
        fail("OpenSSL's EVP_PKEY_sign");
      }
    };
    // Both make the same signature (deterministic padding): check once.
    openssl_sign();
    const auto ours = must(pair.sign(hash, digest), "signing a digest");
    const std::span<const std::uint8_t> theirs(s);
    if (ours.size() != 1 || ours.field(0).size() > theirs.size() ||
        !std::ranges::equal(ours.field(0), theirs.last(ours.field(0).size()))) {
      fail("OpenSSL's signature differs from ours");
    }
    // Alternating batches, so that a change in the machine's load falls on both alike.
    double ours_total = 0, openssl_total = 0;
    std::size_t rounds = 0;
    constexpr int kBatch = 16;
    while (ours_total + openssl_total < 2 * seconds || rounds < 3) {
      const double t0 = cpu_seconds();
      for (int i = 0; i < kBatch; ++i) {
        must(pair.sign(hash, digest), "signing a digest");
      }
      const double t1 = cpu_seconds();
      for (int i = 0; i < kBatch; ++i) {
        openssl_sign();
      }
      const double t2 = cpu_seconds();
      ours_total += t1 - t0;
      openssl_total += t2 - t1;
      ++rounds;
    }
    const double n = static_cast<double>(rounds * kBatch);
    std::printf(", \"ours_alternating\": %.9f, \"openssl\": %.9f", ours_total / n, openssl_total / n);
  }
  std::printf("}\n");
  return 0;
}

types::Profile profile_arg(const std::string& s) {
  if (s == "4") {
    return types::Profile::RFC4880;
  }
  if (s == "6") {
    return types::Profile::RFC9580;
  }
  fail("profile must be 4 or 6: " + s);
}

cert::CipherSuite suite_arg(const std::string& s) {
  const auto it = kSuites.find(s);
  if (it == kSuites.end()) {
    fail("unknown suite " + s);
  }
  return it->second;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "generate") {
    return cmd_generate(suite_arg(args[1]), profile_arg(args[2]), std::atof(args[3].c_str()),
                        static_cast<std::size_t>(std::atoi(args[4].c_str())));
  }
  if (args.size() == 6 && args[0] == "export") {
    return cmd_export(suite_arg(args[1]), profile_arg(args[2]), args[3], args[4], args[5]);
  }
  if (args.size() == 4 && args[0] == "unlock") {
    return cmd_unlock(args[1], args[2], std::atof(args[3].c_str()));
  }
  if (args.size() == 3 && args[0] == "sign") {
    return cmd_sign(args[1], std::atof(args[2].c_str()));
  }
  std::fprintf(stderr,
               "usage: keys_bench generate SUITE 4|6 SECONDS MIN_CALLS | export SUITE 4|6 PASSWORD PLAIN LOCKED |"
               " unlock LOCKED PASSWORD SECONDS | sign PLAIN SECONDS\n");
  return 2;
}
