// Key identity: fingerprints and key IDs of key packets (RFC 9580 §5.5.4).
#pragma once

#include "openpgp/packet/packet.h"
#include "openpgp/types/fingerprint.h"

namespace pypelvane::packet {

// Version 4: SHA-1 over 0x99, a two-octet length and the public key body; version 6: SHA-256
// over 0x9B, a four-octet length and the public key body.
Result<types::Fingerprint> key_fingerprint(const Key& key);
Result<types::KeyID> key_id(const Key& key);

// The public part of a key packet body (RFC 9580 §5.5.2: version, creation time, algorithm, for
// version 6 the material's length, and the key material), its length, and the writer of it.
Result<std::vector<std::uint8_t>> public_key_body(const Key& key);
std::size_t public_key_body_len(const Key& key);
Status write_public_key_body(const Key& key, ByteWriter out);

}  // namespace pypelvane::packet
