// Throughput of the engine's primitive layer next to the same operations as raw OpenSSL EVP calls
// (OpenSSL's own speed), in one run. Driven by bench/primitives.py.
//
// Output: one line per measurement, "ROW <name> <ours> <openssl> <unit>", and for each pair
// "RATIO <name> <ours time / openssl time>" (smaller is better).
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/symmetric.h"

namespace {

using namespace pypelvane;
using namespace pypelvane::crypto;
using Bytes = std::vector<std::uint8_t>;
// Thread CPU time: other processes on a shared machine do not count against the measured code.
struct Clock {
  using time_point = std::chrono::duration<double>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  }
};

// 16 MiB per bulk call, seven rounds of about 0.1 s; `--smoke` (a run that only shows the binary
// still works): 64 KiB, one round of a single call.
std::size_t g_bulk = 16U << 20;
int g_rounds = 7;
bool g_smoke = false;

// Calls of `f` that last about 0.1 s.
std::size_t calibrate(const std::function<void()>& f) {
  if (g_smoke) {
    return 1;
  }
  std::size_t n = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) f();
    const double dt = (Clock::now() - t0).count();
    if (dt > 0.03) {
      return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * 0.1 / dt));
    }
    n *= 4;
  }
}

double round_time(const std::function<void()>& f, std::size_t n) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) f();
  return (Clock::now() - t0).count() / static_cast<double>(n);
}

// Seconds per call of each function: rounds of the two alternate (so both see the same load on a
// shared machine), and the best round of each counts.
std::pair<double, double> time_pair(const std::function<void()>& a, const std::function<void()>& b) {
  const std::size_t na = calibrate(a);
  const std::size_t nb = b ? calibrate(b) : 0;
  double ba = 1e30, bb = 1e30;
  for (int round = 0; round < g_rounds; ++round) {
    ba = std::min(ba, round_time(a, na));
    if (b) bb = std::min(bb, round_time(b, nb));
  }
  return {ba, bb};
}

void bulk_row(const char* name, const std::function<void()>& ours, const std::function<void()>& ref) {
  const auto [a, b] = time_pair(ours, ref);
  const double mib = static_cast<double>(g_bulk) / (1 << 20);
  std::printf("ROW %s %.1f %.1f MiB/s\n", name, mib / a, ref ? mib / b : 0.0);
  if (ref) std::printf("RATIO %s %.3f\n", name, a / b);
  std::fflush(stdout);
}

void ops_row(const char* name, const std::function<void()>& ours, const std::function<void()>& ref) {
  const auto [a, b] = time_pair(ours, ref);
  std::printf("ROW %s %.0f %.0f ops/s\n", name, 1 / a, 1 / b);
  std::printf("RATIO %s %.3f\n", name, a / b);
  std::fflush(stdout);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::exit(1);
  }
}

// --- raw OpenSSL references -----------------------------------------------------------------------

std::function<void()> evp_cipher(const char* name, const Bytes& key, const Bytes& iv, Bytes& in, Bytes& out,
                                 bool aead) {
  return [=, &in, &out] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (aead) {
      EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    }
    EVP_EncryptInit_ex2(ctx, aead ? nullptr : c, key.data(), iv.data(), nullptr);
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(in.size()));
    int fl = 0;
    EVP_EncryptFinal_ex(ctx, out.data() + outl, &fl);
    if (aead) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
  };
}

std::function<void()> evp_digest(const char* name, const Bytes& in) {
  return [=, &in] {
    unsigned char md[64];
    unsigned int len = 0;
    EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(in.data(), in.size(), md, &len, m, nullptr);
    EVP_MD_free(m);
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--smoke") {
    g_smoke = true;
    g_bulk = 64U << 10;
    g_rounds = 1;
  }
  Bytes data = random_vector(g_bulk);
  Bytes out(g_bulk + 16);
  const Bytes key = random_vector(32);
  const Bytes iv16 = random_vector(16), n15 = random_vector(15), n12 = random_vector(12);

  // Symmetric encryption, 16 MiB per call (including set-up, as an OpenPGP message would).
  bulk_row("aes256_cfb",
           [&] {
             auto c = Cfb::encryptor(types::SymmetricAlgorithm::AES256, key, iv16);
             c->update(std::span(data), std::span(out).first(g_bulk));
           },
           evp_cipher("AES-256-CFB", key, iv16, data, out, false));
  bulk_row("aes256_ocb",
           [&] {
             auto a = Aead::create(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::OCB, key);
             check(a->encrypt(n15, {}, data, out).has_value(), "ocb");
           },
           evp_cipher("AES-256-OCB", key, n15, data, out, true));
  bulk_row("aes256_gcm",
           [&] {
             auto a = Aead::create(types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::GCM, key);
             check(a->encrypt(n12, {}, data, out).has_value(), "gcm");
           },
           evp_cipher("AES-256-GCM", key, n12, data, out, true));
  bulk_row("sha256", [&] { (void)hash::digest(types::HashAlgorithm::SHA256, data); }, evp_digest("SHA256", data));
  bulk_row("sha512", [&] { (void)hash::digest(types::HashAlgorithm::SHA512, data); }, evp_digest("SHA512", data));

  // AEAD over the other 128-bit ciphers (libgcrypt); OpenSSL has no such modes, so the reference
  // column is empty.
  for (auto [name, c, m] : {std::tuple{"aes256_eax", types::SymmetricAlgorithm::AES256, types::AEADAlgorithm::EAX},
                            std::tuple{"camellia256_eax", types::SymmetricAlgorithm::Camellia256, types::AEADAlgorithm::EAX},
                            std::tuple{"camellia256_ocb", types::SymmetricAlgorithm::Camellia256, types::AEADAlgorithm::OCB},
                            std::tuple{"twofish_eax", types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::EAX},
                            std::tuple{"twofish_ocb", types::SymmetricAlgorithm::Twofish, types::AEADAlgorithm::OCB}}) {
    const Bytes nonce = random_vector(*nonce_size(m));
    bulk_row(name,
             [&, c = c, m = m] {
               auto a = Aead::create(c, m, key);
               check(a->encrypt(nonce, {}, data, out).has_value(), "aead");
             },
             nullptr);
  }

  // Public-key operations. The reference keeps one EVP_PKEY for all calls (as `openssl speed`
  // does); the engine imports the key for every operation, as it does with unsealed secrets.
  const Bytes digest = *hash::digest(types::HashAlgorithm::SHA256, Bytes{1, 2, 3});
  {
    auto kp = cfrg::generate(cfrg::Algorithm::Ed25519);
    EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp->secret.data(), 32);
    const Bytes sig = *cfrg::sign(cfrg::Algorithm::Ed25519, kp->secret.span(), digest);
    ops_row("ed25519_sign", [&] { (void)cfrg::sign(cfrg::Algorithm::Ed25519, kp->secret.span(), digest, kp->pub); },
            [&] {
              unsigned char s[64];
              std::size_t len = 64;
              EVP_MD_CTX* md = EVP_MD_CTX_new();
              EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk);
              EVP_DigestSign(md, s, &len, digest.data(), digest.size());
              EVP_MD_CTX_free(md);
            });
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kp->pub.data(), 32);
    ops_row("ed25519_verify", [&] { check(cfrg::verify(cfrg::Algorithm::Ed25519, kp->pub, digest, sig).has_value(), "verify"); },
            [&] {
              EVP_MD_CTX* md = EVP_MD_CTX_new();
              EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pub);
              check(EVP_DigestVerify(md, sig.data(), sig.size(), digest.data(), digest.size()) == 1, "verify");
              EVP_MD_CTX_free(md);
            });
    EVP_PKEY_free(pk);
    EVP_PKEY_free(pub);
  }
  {
    auto a = cfrg::generate(cfrg::Algorithm::X25519);
    auto b = cfrg::generate(cfrg::Algorithm::X25519);
    EVP_PKEY* pa = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a->secret.data(), 32);
    EVP_PKEY* pb = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b->pub.data(), 32);
    ops_row("x25519_derive", [&] { (void)cfrg::derive(cfrg::Algorithm::X25519, a->secret.span(), b->pub, a->pub); },
            [&] {
              unsigned char z[32];
              std::size_t len = 32;
              EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pa, nullptr);
              EVP_PKEY_derive_init(ctx);
              EVP_PKEY_derive_set_peer(ctx, pb);
              EVP_PKEY_derive(ctx, z, &len);
              EVP_PKEY_CTX_free(ctx);
            });
    EVP_PKEY_free(pa);
    EVP_PKEY_free(pb);
  }
  {
    // RSA-3072: a reference key from OpenSSL, given to the engine in OpenPGP form.
    EVP_PKEY* pk = EVP_RSA_gen(3072);
    check(pk != nullptr, "rsa keygen");
    auto bn = [&](const char* n) {
      BIGNUM* b = nullptr;
      EVP_PKEY_get_bn_param(pk, n, &b);
      Bytes v(static_cast<std::size_t>(BN_num_bytes(b)));
      BN_bn2bin(b, v.data());
      return std::pair{v, b};
    };
    auto [n, bn_n] = bn("n");
    auto [e, bn_e] = bn("e");
    auto [d, bn_d] = bn("d");
    auto [p1, bp1] = bn("rsa-factor1");
    auto [q1, bq1] = bn("rsa-factor2");
    auto [u1, bu1] = bn("rsa-coefficient1");  // q⁻¹ mod p in OpenSSL's order = p⁻¹ mod q in ours
    backend::rsa::PublicKey pub{n, e};
    // OpenPGP order: p = OpenSSL's q, q = OpenSSL's p, so u = p⁻¹ mod q is OpenSSL's coefficient.
    backend::rsa::SecretView sec{d, q1, p1, u1};
    const Bytes sig = *backend::rsa::sign(pub, sec, types::HashAlgorithm::SHA256, digest);
    ops_row("rsa3072_sign", [&] { check(backend::rsa::sign(pub, sec, types::HashAlgorithm::SHA256, digest).has_value(), "sign"); },
            [&] {
              unsigned char s[384];
              std::size_t len = sizeof s;
              EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
              EVP_PKEY_sign_init(ctx);
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
              EVP_PKEY_sign(ctx, s, &len, digest.data(), digest.size());
              EVP_PKEY_CTX_free(ctx);
            });
    ops_row("rsa3072_verify", [&] { check(backend::rsa::verify(pub, types::HashAlgorithm::SHA256, digest, sig).has_value(), "verify"); },
            [&] {
              EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
              EVP_PKEY_verify_init(ctx);
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
              check(EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1, "verify");
              EVP_PKEY_CTX_free(ctx);
            });
    for (BIGNUM* b : {bn_n, bn_e, bn_d, bp1, bq1, bu1}) BN_clear_free(b);
    EVP_PKEY_free(pk);
  }
  return 0;
}
