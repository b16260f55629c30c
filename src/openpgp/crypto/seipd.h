// Symmetrically encrypted and integrity protected data (RFC 9580 §5.13): version 1 (CFB with a
// quick-check prefix and a SHA-1 modification detection code) and version 2 (AEAD chunks with a
// final tag), as incremental encryptors and decryptors.
//
// Encryptors append ciphertext to a caller's vector as plaintext comes in and keep at most one
// chunk; decryptors take ciphertext in pieces of any size and release only plaintext that is
// authenticated (version 2) or, for version 1, everything but the trailing modification detection
// code packet, which `finish` checks.
//
//   PV_TRY_ASSIGN(auto enc, Seipd2Encryptor::create(AES128, OCB, 6, session_key, salt));
//   PV_TRY(enc.update(plain, out));
//   PV_TRY(enc.finish(out));
//   PV_TRY_ASSIGN(auto dec, Seipd2Decryptor::create(AES128, OCB, 6, session_key, salt));
//   PV_TRY(dec.update(out, plain_again));
//   PV_TRY(dec.finish(plain_again));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/session.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto {

// The two header octets of a modification detection code packet (new format, tag 19, length 20).
inline constexpr std::array<std::uint8_t, 2> kMdcHeader = {0xD3, 0x14};
inline constexpr std::size_t kMdcPacketSize = 22;

// --- version 1 ------------------------------------------------------------------------------------

class Seipd1Encryptor {
 public:
  // Errors: UnsupportedSymmetricAlgorithm; InvalidOperation "Bad key size: {} expected: {}".
  static Result<Seipd1Encryptor> create(types::SymmetricAlgorithm algo, std::span<const std::uint8_t> key);

  // Appends the ciphertext of `plaintext` (preceded, the first time, by the encrypted prefix).
  void update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Appends the encrypted modification detection code packet. The encryptor is spent afterwards.
  void finish(std::vector<std::uint8_t>& out);

 private:
  Seipd1Encryptor(Cfb cfb, std::vector<std::uint8_t> prefix);
  void emit(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  Cfb cfb_;
  hash::Context mdc_;
  std::vector<std::uint8_t> prefix_;  // plaintext prefix, until written
};

// Whether a version 1 decryptor refuses a key whose quick-check octets do not repeat. The quick
// check tells a wrong key at once, but it is a test on plaintext before authentication: a reader
// that authenticates the whole container first ignores it.
enum class QuickCheck : std::uint8_t { Require, Ignore };

class Seipd1Decryptor {
 public:
  // block size + 2: the ciphertext octets of the quick-check prefix.
  static Result<std::size_t> prefix_size(types::SymmetricAlgorithm algo);

  // Takes the first prefix_size(algo) octets of the ciphertext and checks the quick check.
  // Errors: InvalidOperation "Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given",
  // UnsupportedSymmetricAlgorithm, InvalidOperation "Bad key size: {} expected: {}",
  // InvalidSessionKey "Decryption failed" (the repeated octets differ, unless ignored, or the
  // prefix is short).
  static Result<Seipd1Decryptor> create(std::optional<types::SymmetricAlgorithm> algo, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> prefix,
                                        QuickCheck quick_check = QuickCheck::Require);

  // --- the whole stream: plaintext without the MDC packet ---
  // Appends the decrypted plaintext that is certainly not part of the trailing MDC packet.
  void update(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
  // Checks the trailing MDC packet: ManipulatedMessage when it is missing or does not match.
  Status finish();

  // --- pieces, for a reader that lets a parser see the MDC packet itself ---
  // Decrypts the next ciphertext octets (same size, in place allowed).
  void decrypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { cfb_.update(in, out); }
  // Feeds plaintext to the modification detection hash (prefix already fed).
  void hash(std::span<const std::uint8_t> plaintext) { mdc_.update(plaintext); }
  // The SHA-1 over everything fed so far (the running hash is kept).
  std::array<std::uint8_t, 20> digest() const;

 private:
  Seipd1Decryptor(Cfb cfb, hash::Context mdc);
  Cfb cfb_;
  hash::Context mdc_;
  std::vector<std::uint8_t> tail_;  // the last decrypted octets, up to 22, not yet released
};

// --- version 2 ------------------------------------------------------------------------------------

// The parameters of a version 2 container besides the session key.
struct Seipd2Params {
  types::SymmetricAlgorithm cipher;
  types::AEADAlgorithm mode;
  std::uint8_t chunk_size_octet;
  std::span<const std::uint8_t> salt;  // 32 octets
};

class Seipd2Encryptor {
 public:
  // Errors of seipd2_schedule.
  static Result<Seipd2Encryptor> create(const Seipd2Params& p, std::span<const std::uint8_t> session_key);

  std::size_t chunk_size() const { return chunk_size_; }
  // Appends every chunk that is complete (ciphertext and tag).
  Status update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Appends the last, shorter chunk (if any plaintext is left) and the final tag.
  Status finish(std::vector<std::uint8_t>& out);

 private:
  Seipd2Encryptor(Aead aead, Seipd2Schedule schedule, std::size_t chunk_size);
  Status seal_chunk(std::vector<std::uint8_t>& out);
  Aead aead_;
  Seipd2Schedule schedule_;
  std::size_t chunk_size_;
  types::SecretBytes chunk_;     // one chunk of plaintext, filled up to fill_
  std::size_t fill_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t total_ = 0;
};

class Seipd2Decryptor {
 public:
  static Result<Seipd2Decryptor> create(const Seipd2Params& p, std::span<const std::uint8_t> session_key);

  std::size_t chunk_size() const { return chunk_size_; }
  // How many ciphertext octets to look at before taking a chunk: chunk size + two tags.
  std::size_t lookahead() const { return chunk_size_ + 2 * kAeadTagSize; }

  // --- the whole stream ---
  // Appends the plaintext of every chunk that is certainly not the last one, authenticated.
  Status update(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
  // Decrypts what is left (the last chunk, if any) and checks the final tag.
  Status finish(std::vector<std::uint8_t>& out);

  // --- pieces, for a reader ---
  // Given how many ciphertext octets are available (at least lookahead(), or all that remain),
  // returns how many the next step takes: a chunk with its tag, or 16 for the final tag when
  // exactly 16 remain (then call check_final_tag), or 0 when the stream is done and nothing
  // remains. ManipulatedMessage when the rest cannot be a chunk or a final tag, or when anything
  // follows the final tag.
  Result<std::size_t> next_step(std::size_t available) const;
  // Decrypts and authenticates one chunk with its tag into `out` (ciphertext size − 16 octets);
  // `out` is wiped when authentication fails.
  Status open_chunk(std::span<const std::uint8_t> chunk_and_tag, std::span<std::uint8_t> out);
  // Checks the final tag; afterwards the stream is done.
  Status check_final_tag(std::span<const std::uint8_t> tag);
  bool done() const { return done_; }

 private:
  Seipd2Decryptor(Aead aead, Seipd2Schedule schedule, std::size_t chunk_size);
  Status drain(bool at_end, std::vector<std::uint8_t>& out);
  Aead aead_;
  Seipd2Schedule schedule_;
  std::size_t chunk_size_;
  std::vector<std::uint8_t> pending_;  // ciphertext not yet taken, at most lookahead() octets
  std::uint64_t chunks_ = 0;
  std::uint64_t total_ = 0;
  bool done_ = false;
};

}  // namespace pypelvane::crypto
