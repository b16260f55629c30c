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

namespace pypelvane {

// Octets of the body `serialize_body` writes: exact, except for compressed data packets whose
// body must be compressed, where it is an upper bound. Both dispatch to the body codecs of
// packet/packet.h and compress what has to be compressed.
std::size_t body_len(const Packet& p);
Status serialize_body(const Packet& p, std::vector<std::uint8_t>& out);

// Header and body octets: 1 + length encoding + body length (an upper bound for compressed data
// that has to be compressed).
std::size_t serialized_len(const Packet& p);

Status serialize(const Packet& p, std::vector<std::uint8_t>& out);
Status serialize(const Packet& p, Sink& sink);
// As serialize, but a signature must be exportable.
Status export_packet(const Packet& p, std::vector<std::uint8_t>& out);
Status export_packet(const Packet& p, Sink& sink);

Result<std::vector<std::uint8_t>> to_bytes(const Packet& p);
// Writes into `buf`, which must hold serialized_len(p) octets; returns the octets written.
Result<std::size_t> serialize_into_buffer(const Packet& p, std::span<std::uint8_t> buf);

// Compresses `data` with `algo` at level 6 (raw DEFLATE for ZIP, the zlib format for ZLIB,
// unchanged for Uncompressed); other algorithms fail with UnsupportedCompressionAlgorithm.
Status compress(CompressionAlgorithm algo, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

}  // namespace pypelvane
