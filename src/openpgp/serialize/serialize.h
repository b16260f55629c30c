// Writing packets: bodies alone or whole packets with a new-format header and a full length.
//
//   PV_TRY_ASSIGN(auto octets, to_bytes(packet));
//   PV_TRY(serialize(packet, sink));
//   PV_TRY(export_packet(packet, sink));   // refuses non-exportable signatures
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/packet/packet.h"
#include "openpgp/types/sink.h"

namespace pypelvane::serialize {

// Octets of the body `serialize_body` writes: exact, except for compressed data packets whose
// body must be compressed, where it is an upper bound. Both dispatch to the body codecs of
// packet/packet.h and compress what has to be compressed.
std::size_t body_len(const packet::Packet& p);
Status serialize_body(const packet::Packet& p, std::vector<std::uint8_t>& out);

// Header and body octets: 1 + length encoding + body length (an upper bound for compressed data
// that has to be compressed).
std::size_t serialized_len(const packet::Packet& p);

Status serialize(const packet::Packet& p, std::vector<std::uint8_t>& out);
Status serialize(const packet::Packet& p, types::Sink& sink);
// As serialize, but a signature must be exportable.
Status export_packet(const packet::Packet& p, std::vector<std::uint8_t>& out);
Status export_packet(const packet::Packet& p, types::Sink& sink);

Result<std::vector<std::uint8_t>> to_bytes(const packet::Packet& p);
// Writes into `buf`, which must hold serialized_len(p) octets; returns the octets written.
Result<std::size_t> serialize_into_buffer(const packet::Packet& p, std::span<std::uint8_t> buf);

// Compresses `data` with `algo` at level 6 (raw DEFLATE for ZIP, the zlib format for ZLIB,
// unchanged for Uncompressed); other algorithms fail with UnsupportedCompressionAlgorithm.
Status compress(types::CompressionAlgorithm algo, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

}  // namespace pypelvane::serialize
