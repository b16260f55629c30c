// Signing and encrypting large messages in memory through the streaming writer stack, next to
// OpenSSL doing only the cryptography of the same job. One job per process; driven by
// bench/stream.py.
//
//   stream_bench export DIR
//       Two transferable secret keys (secrets in the clear): DIR/v6.tsk (Cv25519, RFC9580: Ed25519
//       and X25519 subkeys) and DIR/v4.tsk (Cv25519, RFC4880: EdDSA and ECDH subkeys). Prints
//       their signing and encryption subkeys.
//   stream_bench sign TSK SIZE REPS [OUT]
//       An inline-signed message over SIZE octets: Message over a memory sink → Signer (the
//       signing subkey, SHA512) → LiteralWriter, the data written in kPiece-octet pieces.
//   stream_bench encrypt TSK 1|2 SIZE REPS [OUT]
//       An encrypted message over SIZE octets to the encryption subkey: Message over a memory
//       sink → Encryptor (below) → LiteralWriter. 2: PKESK v6, SEIPD v2 AES-256 OCB, chunk size
//       octet 6 (4096 octets). 1: PKESK v3, SEIPD v1 AES-256.
//   stream_bench sha512 SIZE REPS        OpenSSL's SHA-512 (EVP_Digest*) over SIZE octets, in 4 MiB
//                                        pieces.
//   stream_bench sha512_copy SIZE REPS   The same, each piece also copied into a fresh output buffer.
//   stream_bench ocb SIZE REPS           OpenSSL's AES-256-OCB over SIZE octets in 4096-octet
//                                        chunks, as SEIPD v2 seals them: one context keyed once,
//                                        a fresh nonce, the 5-octet associated data and a tag per
//                                        chunk, the final tag; checked against Seipd2Encryptor.
//   stream_bench ocb_rekey SIZE REPS     The same, the key given again with every chunk's nonce.
//   stream_bench cfb_sha1 SIZE REPS      OpenSSL's AES-256-CFB (one context) and SHA-1 over the
//                                        same SIZE octets, in 4 MiB pieces.
//
// OUT, when given, receives the message of the last repetition. Every job prints one JSON object:
// the CPU seconds of each repetition (the process's CPU time), the output size, and the memory
// figures VmRSS before the first repetition (the input is in memory by then) and VmHWM after the
// last one.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "openpgp/cert/cert.h"
#include "openpgp/cert/builder.h"
#include "openpgp/cert/valid.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/crypto/session.h"
#include "openpgp/keys/session.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/packet/header.h"
#include "openpgp/packet/key.h"
#include "openpgp/policy/policy.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/stream/encryptor.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"
#include "openpgp/types/sink.h"
#include "openpgp/types/endian.h"

namespace {

using namespace pypelvane;
using bench::cpu_seconds;
using bench::fail;
using bench::json_string;
using bench::must;

// What the engine jobs write into the top of the stack at a time (as sign_file reads).
constexpr std::size_t kPiece = std::size_t{256} << 10;
// The pieces the OpenSSL CFB + SHA-1 reference works in (what the partial-body framing passes on).
constexpr std::size_t kRefPiece = std::size_t{4} << 20;
constexpr std::size_t kChunk = 4096;  // chunk size octet 6
constexpr std::uint8_t kChunkOctet = 6;

void write_file(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) {
    fail("cannot write " + path);
  }
}

// SIZE octets: a 1 MiB block of splitmix64 output (little-endian words), repeated; stream.py
// makes the same octets. Touched, so that they count in VmRSS.
std::vector<std::uint8_t> make_input(std::size_t size) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < kBlock; i += 8) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8; ++k) {
      block[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
  }
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; i += kBlock) {
    std::memcpy(data.data() + i, block.data(), std::min(kBlock, size - i));
  }
  return data;
}

// The repetitions of one job and the memory figures around them.
struct Run {
  std::vector<double> seconds;
  std::size_t output = 0;
  long rss_before_kib = 0;
  long hwm_kib = 0;
};

// Runs `job` (which returns its output size) `reps` times, each timed alone.
Run repeat(std::size_t reps, const std::function<std::size_t()>& job) {
  Run r;
  r.rss_before_kib = bench::status_kib("VmRSS");
  for (std::size_t i = 0; i < reps; ++i) {
    const double t0 = cpu_seconds();
    r.output = job();
    r.seconds.push_back(cpu_seconds() - t0);
  }
  r.hwm_kib = bench::status_kib("VmHWM");
  return r;
}

void print_run(const Run& r, const std::string& extra = "") {
  std::string secs;
  for (const double s : r.seconds) {
    secs += (secs.empty() ? "" : ", ") + std::to_string(s);
  }
  std::printf("{\"seconds\": [%s], \"output\": %zu, \"rss_before_kib\": %ld, \"hwm_kib\": %ld%s}\n", secs.c_str(),
              r.output, r.rss_before_kib, r.hwm_kib, extra.c_str());
}

// --- keys -----------------------------------------------------------------------------------------

const policy::StandardPolicy& the_policy() {
  static const policy::StandardPolicy p;
  return p;
}

// The first subkey of `c` that `pick` selects.
const packet::Key& subkey(const cert::Cert& c, const std::function<void(cert::ValidKeyIter&)>& pick, const char* what) {
  const auto vc = must(cert::ValidCertView::make(c, the_policy(), types::Timestamp::now()), "validating the certificate");
  auto it = vc.keys();
  pick(it);
  for (const auto& ka : it.collect()) {
    if (!ka.is_primary()) {
      return ka.key();
    }
  }
  fail(std::string("the certificate has no ") + what + " subkey");
}

const packet::Key& signing_subkey(const cert::Cert& c) {
  return subkey(c, [](cert::ValidKeyIter& i) { i.for_signing(); }, "signing");
}

const packet::Key& encryption_subkey(const cert::Cert& c) {
  return subkey(c, [](cert::ValidKeyIter& i) { i.for_transport_encryption(); }, "encryption");
}

int cmd_export(const std::string& dir) {
  std::string out = "{";
  for (const auto& [name, profile] : {std::pair{"v6", types::Profile::RFC9580}, std::pair{"v4", types::Profile::RFC4880}}) {
    cert::CertBuilder b;
    b.set_profile(profile).set_cipher_suite(cert::CipherSuite::Cv25519);
    b.add_userid(packet::UserID{{'A', 'l', 'i', 'c', 'e', ' ', '<', 'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p',
                         'l', 'e', '.', 'o', 'r', 'g', '>'}});
    b.add_signing_subkey().add_encryption_subkey();
    const cert::GeneratedCert g = must(std::move(b).generate(), "generating a certificate");
    const std::string path = dir + "/" + name + ".tsk";
    write_file(path, must(g.cert.to_bytes(cert::Cert::Form::Tsk), "serializing"));
    const packet::Key& s = signing_subkey(g.cert);
    const packet::Key& e = encryption_subkey(g.cert);
    out += std::string(out.size() > 1 ? ", " : "") + json_string(name) + ": {\"path\": " + json_string(path) +
           ", \"signing\": " + json_string(must(packet::key_fingerprint(s), "fingerprint").to_hex()) +
           ", \"signing_algo\": " + json_string(s.pk_algo.display()) +
           ", \"encryption\": " + json_string(must(packet::key_fingerprint(e), "fingerprint").to_hex()) +
           ", \"encryption_algo\": " + json_string(e.pk_algo.display()) + "}";
  }
  std::printf("%s}\n", out.c_str());
  return 0;
}

// --- signing --------------------------------------------------------------------------------------

Status write_pieces(stream::Message& m, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(kPiece, data.size());
    PV_TRY(m.write(data.first(n)));
    data = data.subspan(n);
  }
  return ok();
}

// Runs `reps` messages of `size` octets through the stack that `push` builds over the root (the
// layers below the LiteralWriter), writing the input in pieces; the last message goes to `out_path`.
template <class Push>
Run run_stack(std::size_t size, std::size_t reps, const std::optional<std::string>& out_path, Push push) {
  const std::vector<std::uint8_t> input = make_input(size);
  std::vector<std::uint8_t> last;
  const Run r = repeat(reps, [&] {
    types::VecSink sink(size + size / 64 + (std::size_t{1} << 20));
    stream::Message m = push(stream::Message::create(sink));
    m = must(stream::LiteralWriter::build(std::move(m)), "literal writer");
    must(write_pieces(m, input), "writing");
    must(std::move(m).finalize(), "finalizing");
    const std::size_t n = sink.buffer().size();
    if (out_path) {
      last = sink.take();
    }
    return n;
  });
  if (out_path) {
    write_file(*out_path, last);
  }
  return r;
}

int cmd_sign(const std::string& tsk, std::size_t size, std::size_t reps, const std::optional<std::string>& out_path) {
  const cert::Cert c = must(cert::Cert::from_file(tsk), "reading the key");
  keys::UnlockedKey pair = must(keys::into_unlocked(signing_subkey(c), keys::KeyRole::Subkey), "unlocking");
  const Run r = run_stack(size, reps, out_path, [&](stream::Message m) {
    stream::Signer::Builder b(std::move(m), pair);
    b.hash_algo(types::HashAlgorithm::SHA512);
    return must(std::move(b).build(), "signer");
  });
  print_run(r, ", \"algorithm\": " + json_string(pair.public_key().pk_algo.display()) +
                   ", \"key_version\": " + std::to_string(pair.public_key().version));
  return 0;
}

// --- encrypting -----------------------------------------------------------------------------------

int cmd_encrypt(const std::string& tsk, int version, std::size_t size, std::size_t reps,
                const std::optional<std::string>& out_path) {
  const cert::Cert c = must(cert::Cert::from_file(tsk), "reading the key");
  const packet::Key& recipient = encryption_subkey(c);
  // Features 0x09 (SEIPD v1 and v2) make the Encryptor choose v2 with AES-256 OCB, 0x01 v1.
  const std::uint8_t features = version == 2 ? 0x09 : 0x01;
  const Run r = run_stack(size, reps, out_path, [&](stream::Message m) {
    return must(stream::Encryptor::Builder(
                    std::move(m), {stream::MessageRecipient(recipient, types::Features(std::span(&features, 1)))})
                    .build(),
                "encryptor");
  });
  print_run(r, ", \"recipient\": " + json_string(recipient.pk_algo.display()));
  return 0;
}

// --- OpenSSL alone --------------------------------------------------------------------------------

// With `copy`, the data is also copied, piece by piece, into a fresh output buffer: the least a
// signer that hands back the whole message does besides hashing.
int cmd_sha512(std::size_t size, std::size_t reps, bool copy);

struct CipherCtx {
  EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit CipherCtx(const char* name) : cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)) {
    if (cipher == nullptr || ctx == nullptr) {
      fail(std::string("fetching ") + name);
    }
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

// SEIPD v2 sealing done directly with OpenSSL: the key set once, then per chunk the nonce (IV ‖
// chunk index), the associated data (the 5 info octets), the chunk and its tag; at the end the
// final tag over the associated data with the total length. Writes to `out` (room for the input
// and a tag per chunk and the final tag) and returns the octets written.
std::size_t ocb_seal(CipherCtx& c, const crypto::Seipd2Schedule& s, std::span<const std::uint8_t> input,
                     std::uint8_t* out, bool rekey = false) {
  std::size_t ivlen = s.iv.size() + 8;
  std::array<OSSL_PARAM, 2> params = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                                      OSSL_PARAM_construct_end()};
  if (EVP_EncryptInit_ex2(c.ctx, c.cipher, s.message_key.data(), nullptr, params.data()) != 1) {
    fail("OCB key");
  }
  std::array<std::uint8_t, 15> nonce{};
  std::copy(s.iv.begin(), s.iv.end(), nonce.begin());
  const auto set_index = [&](std::uint64_t i) {
    store_be(nonce.data() + 7, i);
  };
  std::size_t at = 0;
  const auto seal = [&](std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in) {
    int l = 0, f = 0;
    if (EVP_EncryptInit_ex2(c.ctx, nullptr, rekey ? s.message_key.data() : nullptr, nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &l, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, out + at, &l, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out + at + l, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + at + in.size()) != 1) {
      fail("OCB chunk");
    }
    at += in.size() + 16;
  };
  std::uint64_t index = 0;
  for (std::size_t off = 0; off < input.size(); off += kChunk, ++index) {
    set_index(index);
    seal(s.info, input.subspan(off, std::min(kChunk, input.size() - off)));
  }
  std::array<std::uint8_t, 13> final_ad{};
  std::copy(s.info.begin(), s.info.end(), final_ad.begin());
  store_be(final_ad.data() + 5, std::uint64_t{input.size()});
  set_index(index);
  seal(final_ad, {});
  return at;
}

// Room for `n` octets, not yet touched (pages count in VmRSS as they are written, as in a sink).
std::unique_ptr<std::uint8_t[]> raw_buffer(std::size_t n) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]); }

int cmd_sha512(std::size_t size, std::size_t reps, bool copy) {
  const std::vector<std::uint8_t> input = make_input(size);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> digest{};
  const Run r = repeat(reps, [&] {
    unsigned len = 0;
    std::unique_ptr<std::uint8_t[]> out = copy ? raw_buffer(size) : nullptr;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
      fail("SHA-512");
    }
    for (std::size_t off = 0; off < size; off += kRefPiece) {
      const std::size_t n = std::min(kRefPiece, size - off);
      if (EVP_DigestUpdate(ctx, input.data() + off, n) != 1) {
        fail("SHA-512");
      }
      if (copy) {
        std::memcpy(out.get() + off, input.data() + off, n);
      }
    }
    if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1) {
      fail("SHA-512");
    }
    return copy ? size : std::size_t{len};
  });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  print_run(r);
  return 0;
}

int cmd_ocb(std::size_t size, std::size_t reps, bool rekey) {
  const std::vector<std::uint8_t> input = make_input(size);
  const auto session_key = crypto::random_vector(32);
  const auto salt = crypto::random_vector(32);
  const types::SymmetricAlgorithm algo = types::SymmetricAlgorithm::AES256;
  const crypto::Seipd2Schedule s =
      must(crypto::seipd2_schedule(session_key, algo, types::AEADAlgorithm::OCB, kChunkOctet, salt), "schedule");
  CipherCtx c("AES-256-OCB");
  const auto room = [](std::size_t n) { return n + (n / kChunk + 2) * 16; };

  // The same job as Seipd2Encryptor's, octet for octet (checked on a prefix that ends in a short chunk).
  {
    const auto part = std::span(input).first(std::min<std::size_t>(size, 3 * kChunk + 100));
    std::vector<std::uint8_t> theirs(room(part.size())), ours;
    theirs.resize(ocb_seal(c, s, part, theirs.data()));
    auto e = must(crypto::Seipd2Encryptor::create({algo, types::AEADAlgorithm::OCB, kChunkOctet, salt}, session_key),
                  "encryptor");
    must(e.update(part, ours), "encrypting");
    must(e.finish(ours), "encrypting");
    if (ours != theirs) {
      fail("OpenSSL's OCB sealing differs from Seipd2Encryptor's");
    }
  }
  const Run r = repeat(reps, [&] {
    auto out = raw_buffer(room(size));
    return ocb_seal(c, s, input, out.get(), rekey);
  });
  print_run(r);
  return 0;
}

int cmd_cfb_sha1(std::size_t size, std::size_t reps) {
  const std::vector<std::uint8_t> input = make_input(size);
  const auto key = crypto::random_vector(32);
  const std::array<std::uint8_t, 16> iv{};
  CipherCtx c("AES-256-CFB");
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  const Run r = repeat(reps, [&] {
    auto out = raw_buffer(size);
    if (EVP_EncryptInit_ex2(c.ctx, c.cipher, key.data(), iv.data(), nullptr) != 1 ||
        EVP_DigestInit_ex2(mctx, md, nullptr) != 1) {
      fail("CFB / SHA-1 init");
    }
    for (std::size_t off = 0; off < size; off += kRefPiece) {
      const std::size_t n = std::min(kRefPiece, size - off);
      int l = 0;
      if (EVP_DigestUpdate(mctx, input.data() + off, n) != 1 ||
          EVP_EncryptUpdate(c.ctx, out.get() + off, &l, input.data() + off, static_cast<int>(n)) != 1) {
        fail("CFB / SHA-1");
      }
    }
    std::array<std::uint8_t, 20> digest{};
    unsigned dl = 0;
    EVP_DigestFinal_ex(mctx, digest.data(), &dl);
    return size;
  });
  EVP_MD_CTX_free(mctx);
  EVP_MD_free(md);
  print_run(r);
  return 0;
}

std::size_t num(const std::string& s) { return static_cast<std::size_t>(std::strtoull(s.c_str(), nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  const auto out = [&](std::size_t i) { return a.size() > i ? std::optional(a[i]) : std::nullopt; };
  if (a.size() == 2 && a[0] == "export") {
    return cmd_export(a[1]);
  }
  if ((a.size() == 4 || a.size() == 5) && a[0] == "sign") {
    return cmd_sign(a[1], num(a[2]), num(a[3]), out(4));
  }
  if ((a.size() == 5 || a.size() == 6) && a[0] == "encrypt" && (a[2] == "1" || a[2] == "2")) {
    return cmd_encrypt(a[1], a[2] == "1" ? 1 : 2, num(a[3]), num(a[4]), out(5));
  }
  if (a.size() == 3 && (a[0] == "sha512" || a[0] == "sha512_copy")) {
    return cmd_sha512(num(a[1]), num(a[2]), a[0] == "sha512_copy");
  }
  if (a.size() == 3 && (a[0] == "ocb" || a[0] == "ocb_rekey")) {
    return cmd_ocb(num(a[1]), num(a[2]), a[0] == "ocb_rekey");
  }
  if (a.size() == 3 && a[0] == "cfb_sha1") {
    return cmd_cfb_sha1(num(a[1]), num(a[2]));
  }
  std::fprintf(stderr,
               "usage: stream_bench export DIR | sign TSK SIZE REPS [OUT] | encrypt TSK 1|2 SIZE REPS [OUT] |"
               " sha512|sha512_copy|ocb|ocb_rekey|cfb_sha1 SIZE REPS\n");
  return 2;
}
