// The hash contexts the parser keeps for one-pass-signed data: one group per nesting of one-pass
// signatures, each holding a context per (hash algorithm, binary or text, salt) its one-pass
// signatures asked for. Version 6 signatures hash their salt first, so two version 6 signers using
// the same hash algorithm need contexts of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::parse {

using HashMode = sig::DocumentHashing::Mode;

// Text for signatures of type Text, binary for every other type.
inline HashMode hash_mode_for(types::SignatureType type) { return sig::DocumentHashing::for_type(type).mode(); }

// One context of a group. Text contexts hash every line ending (CR LF, CR, LF) as CR LF, also
// when a CR LF is split across two reads.
struct SigHash {
  types::HashAlgorithm algo;
  std::vector<std::uint8_t> salt;  // version 6 one-pass signatures; empty otherwise
  crypto::hash::Context ctx;
  sig::DocumentHashing hashing;

  HashMode mode() const { return hashing.mode(); }
  void update(std::span<const std::uint8_t> data) { hashing.update(ctx, data); }
};

struct SigGroup {
  std::vector<SigHash> hashes;
  // One-pass signatures of this group whose signature has not been taken yet.
  std::size_t ops_count = 0;

  SigHash* find(types::HashAlgorithm algo, HashMode mode, std::span<const std::uint8_t> salt);
};

}  // namespace pypelvane::parse
