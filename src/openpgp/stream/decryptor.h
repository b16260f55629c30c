// The reading side of messages: a streaming reader that decrypts an encrypted message, descends
// into compressed data, verifies signatures against certificates the caller supplies, and yields
// the literal data. It releases as little unverified plaintext as it can: of a message whose
// literal data fits in the buffer (25 MiB unless set otherwise) nothing is returned before the
// signatures were checked and the helper accepted the outcome; of a longer one the last buffer's
// worth is held back until then.
//
//   struct MyHelper : stream::DecryptionHelper { ... };
//   MyHelper h;
//   PV_TRY_ASSIGN(auto d, stream::Decryptor::decrypt(stream::input_bytes(msg), h, {.policy = &policy}));
//   for (;;) {
//     PV_TRY_ASSIGN(std::size_t n, d->read(buf));   // the helper's check fails the last reads
//     if (n == 0) break;
//     ...
//   }
//
// Detached signatures are checked by DetachedVerifier over data supplied separately.
//
// Nothing about the content of encrypted data shows before that content was authenticated. Every
// way of failing to open or authenticate it (no key or password fits, a damaged or forged session
// key packet, a wrong key, a failed version 2 tag, a modification detection code that does not
// match, and any failure while parsing version 1 data that has not been authenticated yet) ends in
// one error, MissingSessionKey "No session key decrypted". Version 1 data that fits in the buffer
// is authenticated whole before it is parsed; longer version 1 data streams, and a failure on the
// way is reported as itself only when the rest of the data proves authentic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/keys/session.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/parser.h"
#include "openpgp/policy/policy.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/time.h"

namespace pypelvane::stream {

// Certificates are shared with the caller, who may keep them after the message.
using CertRef = std::shared_ptr<const cert::Cert>;

// --- what the helper's check sees -------------------------------------------------------------

enum class VerificationKind : std::uint8_t {
  Verified,            // the key made the signature
  SignatureMalformed,  // the signature cannot be checked at all
  NoKey,               // no returned certificate has a key the signature names
  KeyNotBound,         // a key was found but has no valid binding at the signature's time
  KeyRejected,         // the key was not alive, revoked, or may not sign
  SignatureRejected,   // the signature is not alive, not for this message, or does not verify
};

// The outcome of one signature. `sig` and `cert` point into the Decryptor (valid while it lives);
// `cert` is set for KeyNotBound, KeyRejected, Verified and SignatureRejected after a key was found
// (`key_index` 0 is the primary key, i + 1 the subkey cert->subkeys()[i]).
struct VerificationResult {
  VerificationKind kind = VerificationKind::NoKey;
  const packet::Signature* sig = nullptr;
  const cert::Cert* cert = nullptr;
  std::size_t key_index = 0;
  std::optional<Error> error;

  bool verified() const { return kind == VerificationKind::Verified; }
  // The key the result is about, or null.
  const packet::Key* key() const;
};

struct EncryptionLayer {
  types::SymmetricAlgorithm sym_algo;
  std::optional<types::AEADAlgorithm> aead_algo;  // SEIPD version 2
};
struct CompressionLayer {
  types::CompressionAlgorithm algo;
};
// The results of one group of signatures over the same data, in the order the signatures follow
// the data.
struct SignatureLayer {
  std::vector<VerificationResult> results;
};
using MessageLayer = std::variant<EncryptionLayer, CompressionLayer, SignatureLayer>;
// Outermost layer first.
using MessageStructure = std::vector<MessageLayer>;

// Offers a session key to the encrypted container: true when it decrypted it. `algo` is absent
// when the session key came without one (a version 6 PKESK or SKESK), in which case the container
// must name it.
using SessionKeyTrial = std::function<bool(std::optional<types::SymmetricAlgorithm> algo, std::span<const std::uint8_t> key)>;

// What the caller plugs in.
class VerificationHelper {
 public:
  virtual ~VerificationHelper() = default;
  // The certificates that may hold the keys of `issuers` (the handles every signature of the
  // message names); called once per message. Fewer or none is fine.
  virtual Result<std::vector<CertRef>> certificates(const std::vector<packet::KeyHandle>& issuers) = 0;
  // Accepts the message (success) or rejects it; the reader's outcome is this decision.
  virtual Status check(const MessageStructure& structure) = 0;
  // Finds the session key of an encrypted message: offers candidates to `trial` until one
  // decrypts. Returns the fingerprint of the certificate whose key decrypted it (its primary
  // key's, which is what intended recipient subpackets name; signatures naming other recipients
  // are then rejected), or nothing (a password, or no such check wanted). Public-key decryptions and password derivations are charged to `budget`
  // (keys::decrypt_session_key_or_random and keys::decrypt_with_password with the budget do
  // both); its error, once a limit is reached, ends the search. The default offers nothing.
  virtual Result<std::optional<types::Fingerprint>> decrypt(const std::vector<packet::PKESK>& pkesks,
                                                     const std::vector<packet::SKESK>& skesks,
                                                     std::optional<types::SymmetricAlgorithm> container_algo,
                                                     const SessionKeyTrial& trial, keys::DecryptionBudget& budget);
};

struct DecryptorOptions {
  static constexpr std::size_t kDefaultBufferSize = 26214400;  // 25 MiB

  const policy::Policy* policy = nullptr;  // required
  // The reference time; absent means now, read once, with 30 minutes of tolerance for signatures
  // made by a clock that runs ahead. A given time has no tolerance.
  std::optional<types::Timestamp> time;
  std::size_t buffer_size = kDefaultBufferSize;
  // The work one message may ask for while its session key is looked for.
  keys::DecryptionLimits limits;
};

// Where a message comes from.
std::unique_ptr<parse::Reader> input_bytes(std::span<const std::uint8_t> data);  // borrowed
Result<std::unique_ptr<parse::Reader>> input_file(const std::string& path);

namespace detail {
struct PendingSig;
}

class Decryptor {
 public:
  enum class Mode : std::uint8_t { Verify, Decrypt };

  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // Walks the message up to its literal data (decrypting it in Decrypt mode), and when the
  // literal data fits in the buffer reads it all, checks the signatures and asks the helper. The
  // helper must outlive the Decryptor.
  static Result<std::unique_ptr<Decryptor>> verify(std::unique_ptr<parse::Reader> input, VerificationHelper& helper,
                                                   const DecryptorOptions& options);
  static Result<std::unique_ptr<Decryptor>> decrypt(std::unique_ptr<parse::Reader> input, VerificationHelper& helper,
                                                    const DecryptorOptions& options);

  // Up to out.size() octets of the literal data; 0 at the end. The helper's rejection (and any
  // error found while finishing) is returned by the read that reaches the held-back data, and by
  // every read after it.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Whether the signatures were checked and the helper accepted the message.
  bool finished() const { return finished_; }
  // The literal data packet's fields (format, file name, date), once the walk reached it.
  const packet::Literal* literal() const;

 private:
  struct OpsGroup;
  Decryptor(Mode mode, VerificationHelper& helper, const DecryptorOptions& options);
  Status walk(std::unique_ptr<parse::Reader> input);
  Status on_packet(bool in_construction);
  Status decrypt_container();
  // Reads literal data into the held-back buffer until more than the buffer size is held or the
  // literal data ends; at its end, finishes the message.
  Status fill();
  Status finish_message();
  Status verify_signatures();
  void hash_leading(std::span<const std::uint8_t> data);
  Status fail(Error e);
  // A failure after encrypted data was opened, as the caller may see it: see the top of the file.
  Status conceal(Status st);

  Mode mode_;
  VerificationHelper* helper_;
  const policy::Policy* policy_;
  types::Timestamp time_;
  std::uint32_t tolerance_ = 0;
  std::size_t buffer_size_;
  // The literal data read but not yet returned: once the literal data has ended, all that is
  // left of it (served after finishing), before that at least the buffer size.
  class HeldBack {
   public:
    explicit HeldBack(std::size_t capacity) : capacity_(capacity) {}
    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }
    void push(std::span<const std::uint8_t> data);  // at most room()
    void pop(std::span<std::uint8_t> out);          // at most size()

   private:
    std::unique_ptr<std::uint8_t[]> ring_;  // allocated on first use, not initialised
    std::size_t capacity_;
    std::size_t head_ = 0;  // the oldest octet
    std::size_t size_ = 0;
  };
  HeldBack held_;
  bool literal_done_ = false;
  bool finished_ = false;
  std::optional<Error> error_;
  std::optional<parse::PacketParser> pp_;
  std::optional<packet::Literal> literal_;
  std::vector<packet::PKESK> pkesks_;
  std::vector<packet::SKESK> skesks_;
  std::optional<types::Fingerprint> identity_;
  bool cleartext_ = false;
  keys::DecryptionBudget budget_;
  bool encrypted_ = false;          // encrypted data was opened
  bool unauthenticated_v1_ = false;  // streaming version 1 data whose code has not been checked
  // The layers in the order the walk met them; signature layers are filled when finishing.
  struct Layer {
    MessageLayer layer;
    std::size_t depth = 0;
  };
  std::vector<Layer> layers_;
  std::vector<OpsGroup> groups_;
  std::vector<detail::PendingSig> sigs_;
  std::vector<CertRef> certs_;
};

// Detached signatures over data supplied separately.
class DetachedVerifier {
 public:
  ~DetachedVerifier();
  DetachedVerifier(DetachedVerifier&&) noexcept;

  // The signatures of `sig_data` (binary or armored; every packet must be a signature).
  static Result<DetachedVerifier> from_bytes(std::span<const std::uint8_t> sig_data, VerificationHelper& helper,
                                             const DecryptorOptions& options);
  static Result<DetachedVerifier> from_signatures(std::vector<packet::Signature> sigs, VerificationHelper& helper,
                                                  const DecryptorOptions& options);

  // Hashes the data, checks the signatures and asks the helper; the helper's decision is the result.
  Status verify_bytes(std::span<const std::uint8_t> data);
  Status verify_file(const std::string& path);
  Status verify_reader(parse::Reader& data);

 private:
  struct Impl;
  explicit DetachedVerifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pypelvane::stream
