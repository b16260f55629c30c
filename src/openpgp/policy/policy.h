// Policies: whether a signature, a key, a cipher, an AEAD mode or a packet is acceptable at a
// reference time.
//
// `StandardPolicy` is built from cut-off tables. Its defaults follow today's consensus on the
// algorithms of RFC 9580 §9 and RFC 4880: MD5 and SHA-1 are cut off where collisions (or second
// pre-images) became practical, short RSA, DSA and ElGamal keys are cut off, and packets and
// subpackets that must not be relied on are rejected.
//
//   StandardPolicy p;                       // the defaults, reference time: the clock
//   PV_TRY(p.signature(sig, HashResistance::Collision));
//
// Every rejection is a PolicyViolation (the algorithm's text and the cut-off that was passed)
// under a context message naming what was rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/packet/packet.h"
#include "openpgp/packet/signature.h"
#include "openpgp/policy/cutoff_list.h"
#include "openpgp/types/error.h"
#include "openpgp/types/hash_resistance.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/time.h"

namespace pypelvane::policy {

// The interface every user of cryptography asks. Implementations are shared read-only between
// threads.
class Policy {
 public:
  virtual ~Policy() = default;

  // A description of the policy, for diagnostics.
  virtual std::string debug() const = 0;
  // `resistance`: what the signature's hash must withstand for the value it signs.
  virtual Status signature(const packet::Signature& sig, types::HashResistance resistance) const = 0;
  // A key seen with its public material.
  virtual Status key(const packet::Key& key) const = 0;
  virtual Status symmetric_algorithm(types::SymmetricAlgorithm algo) const = 0;
  virtual Status aead_algorithm(types::AEADAlgorithm algo) const = 0;
  virtual Status packet(const packet::Packet& packet) const = 0;
};

// Public key algorithms with their key sizes or curves: the unit the policy judges keys by.
enum class AsymmetricAlgorithm : std::uint8_t {
  RSA1024,
  RSA2048,
  RSA3072,
  RSA4096,
  ElGamal1024,
  ElGamal2048,
  ElGamal3072,
  ElGamal4096,
  DSA1024,
  DSA2048,
  DSA3072,
  DSA4096,
  NistP256,
  NistP384,
  NistP521,
  BrainpoolP256,
  BrainpoolP384,
  BrainpoolP512,
  Cv25519,
  X25519,
  X448,
  Ed25519,
  Ed448,
  EdDSA,  // legacy EdDSA (algorithm 22) over Ed25519
  MLDSA65_Ed25519,
  MLDSA87_Ed448,
  SLHDSA128s,
  SLHDSA128f,
  SLHDSA256s,
  MLKEM768_X25519,
  MLKEM1024_X448,
  Unknown,
};

// The variant's name ("RSA2048").
std::string_view asymmetric_algorithm_name(AsymmetricAlgorithm a);

// Classifies a key's public material. RSA by the modulus, DSA and ElGamal by p: below 2048 bits
// the 1024 class, below 3072 the 2048 class, below 4096 the 3072 class, else the 4096 class.
AsymmetricAlgorithm classify(const packet::Key& key);

// The text of a signature subpacket type ("SignatureTarget", "Reserved(1)", "Private(100)").
std::string subpacket_tag_text(std::uint8_t tag);

// Context messages of the rejections.
inline constexpr std::string_view kRejectedAsymmetric = "Policy rejected asymmetric algorithm";
inline constexpr std::string_view kRejectedEcdhWrap = "Policy rejected ECDH key encapsulation algorithm";
inline constexpr std::string_view kRejectedEcdhKdf = "Policy rejected ECDH key derivation hash function";
inline constexpr std::string_view kRejectedSymmetric = "Policy rejected symmetric encryption algorithm";
inline constexpr std::string_view kRejectedAead = "Policy rejected authenticated encryption algorithm";
inline constexpr std::string_view kRejectedPacket = "Policy rejected packet type";
inline constexpr std::string_view kRejectedCriticalSubpacket = "Policy rejected critical signature subpacket";
inline constexpr std::string_view kRejectedCriticalNotation = "Policy rejected critical notation";

class StandardPolicy final : public Policy {
 public:
  // Seven years of 365 days plus two leap days: revocations stay trustworthy that long after
  // their hash is cut off.
  static constexpr std::uint32_t kDefaultHashRevocationTolerance = 2557u * 86400u;

  // The default tables; no allocation.
  StandardPolicy();
  // The defaults, judged at `time` instead of the clock.
  static StandardPolicy at(types::Timestamp time);

  std::string debug() const override;
  Status signature(const packet::Signature& sig, types::HashResistance resistance) const override;
  Status key(const packet::Key& key) const override;
  Status symmetric_algorithm(types::SymmetricAlgorithm algo) const override;
  Status aead_algorithm(types::AEADAlgorithm algo) const override;
  Status packet(const packet::Packet& packet) const override;

  // The reference time: the fixed time if one is set, else the clock, read once per check.
  types::Timestamp now() const { return time_ ? *time_ : types::Timestamp::now(); }

  // Editing, before the policy is shared.
  void set_time(std::optional<types::Timestamp> t) { time_ = t; }
  void set_hash_revocation_tolerance(std::uint32_t secs) { hash_revocation_tolerance_ = secs; }
  void add_good_critical_notation(std::string name) { good_critical_notations_.push_back(std::move(name)); }
  CutoffList& collision_resistant_hash_algos_mut() { return collision_resistant_hash_algos_; }
  CutoffList& second_pre_image_resistant_hash_algos_mut() { return second_pre_image_resistant_hash_algos_; }
  CutoffList& critical_subpackets_mut() { return critical_subpackets_; }
  VersionedCutoffList& packet_tags_mut() { return packet_tags_; }
  CutoffList& symmetric_algos_mut() { return symmetric_algos_; }
  CutoffList& aead_algos_mut() { return aead_algos_; }
  CutoffList& asymmetric_algos_mut() { return asymmetric_algos_; }

  std::optional<types::Timestamp> time() const { return time_; }
  const CutoffList& collision_resistant_hash_algos() const { return collision_resistant_hash_algos_; }
  const CutoffList& second_pre_image_resistant_hash_algos() const { return second_pre_image_resistant_hash_algos_; }
  std::uint32_t hash_revocation_tolerance() const { return hash_revocation_tolerance_; }
  const CutoffList& critical_subpackets() const { return critical_subpackets_; }
  const std::vector<std::string>& good_critical_notations() const { return good_critical_notations_; }
  const VersionedCutoffList& packet_tags() const { return packet_tags_; }
  const CutoffList& symmetric_algos() const { return symmetric_algos_; }
  const CutoffList& aead_algos() const { return aead_algos_; }
  const CutoffList& asymmetric_algos() const { return asymmetric_algos_; }

 private:
  Status hash(const packet::Signature& sig, types::HashResistance resistance, types::Timestamp now) const;
  Status critical_subpackets_of(const packet::Signature& sig, types::Timestamp now) const;
  Status symmetric_at(types::SymmetricAlgorithm algo, types::Timestamp now) const;

  std::optional<types::Timestamp> time_;
  CutoffList collision_resistant_hash_algos_;
  CutoffList second_pre_image_resistant_hash_algos_;
  std::uint32_t hash_revocation_tolerance_ = kDefaultHashRevocationTolerance;
  CutoffList critical_subpackets_;
  std::vector<std::string> good_critical_notations_;
  VersionedCutoffList packet_tags_;
  CutoffList symmetric_algos_;
  CutoffList aead_algos_;
  CutoffList asymmetric_algos_;
};

}  // namespace pypelvane::policy
