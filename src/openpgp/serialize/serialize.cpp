/*
 * Turns packets into octets: a new-format header followed by the body, appended to a vector,
 * written to a sink or copied into a caller's buffer. The entry points share serialize_impl, which
 * adds the export check when asked. For ordinary packets the header's length comes from body_len
 * before the body is written, so body_len and the body writer must agree exactly. Compressed data
 * is the exception: its size is known only once the compressor has run, so its body is built
 * first, and body_len may give just a bound.
 */
#include "openpgp/serialize/serialize.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "openpgp/packet/header.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::serialize {

namespace {

std::size_t header_len(std::size_t body) { return 1 + packet::ByteWriter::length_len(body); }

// Upper bound of a compressed body holding `n` octets of content.
std::size_t compressed_bound(std::size_t n) { return n + std::max<std::size_t>(4096, n / 5) + 1; }

// --- compressed data ----------------------------------------------------------------------------

Status write_compressed_body(const packet::CompressedData& c, std::vector<std::uint8_t>& out) {
  // The algorithm octet leads the body in every state; it is the extra 1 in compressed_bound. For
  // 1000 octets of content that bound is 1000 + 4096 + 1 = 5097, for 100000 it is 100000 + 20000 +
  // 1 = 120001.
  packet::ByteWriter(out).u8(c.algo.octet());
  switch (c.body.state()) {
    // These octets are still in their compressed form, so they are copied as they are and not
    // compressed again.
    case packet::ContainerBody::State::Unprocessed:
      packet::ByteWriter(out).bytes(c.body.bytes());
      return ok();
    case packet::ContainerBody::State::Processed:
      return compress(c.algo, c.body.bytes(), out);
    case packet::ContainerBody::State::Structured: {
      std::vector<std::uint8_t> content;
      for (const auto& child : c.body.children()) {
        // Each child is written with its own header, so a compressed packet inside this one is
        // compressed first and then again as part of the content.
        PV_TRY(serialize(child, content));
      }
      return compress(c.algo, content, out);
    }
  }
  return ok();
}

}  // namespace

Status compress(types::CompressionAlgorithm algo, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (algo == types::CompressionAlgorithm::Uncompressed) {
    packet::ByteWriter(out).bytes(data);
    return ok();
  }
  if (algo != types::CompressionAlgorithm::Zip && algo != types::CompressionAlgorithm::Zlib) {
    return std::unexpected(Error::unsupported_compression_algorithm(algo));
  }
  z_stream zs{};
  // Negative window bits select raw DEFLATE (RFC 1951) for ZIP; positive, the zlib format.
  const int window_bits = algo == types::CompressionAlgorithm::Zip ? -15 : 15;
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(Error(ForeignError{"compressor initialisation failed", nullptr, nullptr}));
  }
  // The output is sized for the worst case because deflate is called once and must finish in that
  // call. next_out is taken after the resize, which may move the vector's storage.
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data() + start;
  zs.avail_out = static_cast<uInt>(out.size() - start);
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  // Without Z_STREAM_END the stream is incomplete, so `out` is cut back to what the caller had in
  // it.
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return std::unexpected(Error(ForeignError{"compression failed", nullptr, nullptr}));
  }
  out.resize(start + produced);
  return ok();
}

std::size_t body_len(const packet::Packet& p) {
  return std::visit(
      [](const auto& b) -> std::size_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, packet::CompressedData>) {
          switch (b.body.state()) {
            case packet::ContainerBody::State::Unprocessed: return 1 + b.body.bytes().size();
            case packet::ContainerBody::State::Processed: return compressed_bound(b.body.bytes().size());
            case packet::ContainerBody::State::Structured: {
              std::size_t n = 0;
              for (const auto& child : b.body.children()) {
                // A child counts with its header: a 100-octet body needs a tag octet and one
                // length octet, 102 in all.
                const std::size_t len = body_len(child);
                n += len + header_len(len);
              }
              return compressed_bound(n);
            }
          }
          return 0;
        } else {
          return body_len(b);
        }
      },
      p.body());
}

Status serialize_body(const packet::Packet& p, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&](const auto& b) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, packet::CompressedData>) {
          return write_compressed_body(b, out);
        } else {
          return packet::write_body(b, out);
        }
      },
      p.body());
}

std::size_t serialized_len(const packet::Packet& p) {
  const std::size_t body = body_len(p);
  return header_len(body) + body;
}

namespace {

Status serialize_impl(const packet::Packet& p, std::vector<std::uint8_t>& out, bool for_export) {
  // The body goes into its own vector so that the header can carry the real compressed size. If
  // compression fails, nothing has been added to `out`.
  if (p.tag() == types::Tag::CompressedData && p.get<packet::CompressedData>() != nullptr) {
    std::vector<std::uint8_t> body;
    PV_TRY(serialize_body(p, body));
    PV_TRY(packet::write_new_header(p.tag(), body.size(), out));
    packet::ByteWriter(out).bytes(body);
    return ok();
  }
  PV_TRY(packet::write_new_header(p.tag(), body_len(p), out));
  if (for_export) {
    // This runs after the header is written, so a refused signature leaves its header octets in
    // `out`.
    if (const auto* sig = p.get<packet::Signature>()) {
      PV_TRY(sig->exportable());
    }
  }
  return serialize_body(p, out);
}

}  // namespace

Status serialize(const packet::Packet& p, std::vector<std::uint8_t>& out) { return serialize_impl(p, out, false); }

Status export_packet(const packet::Packet& p, std::vector<std::uint8_t>& out) { return serialize_impl(p, out, true); }

namespace {

// Writes what was serialized before an error too: octets already produced stay in the sink.
Status to_sink(const packet::Packet& p, types::Sink& sink, bool for_export) {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len(p));
  auto r = serialize_impl(p, out, for_export);
  // The write comes before `r` is returned, and a sink failure takes precedence over a
  // serialization error.
  PV_TRY(sink.write(out));
  return r;
}

}  // namespace

Status serialize(const packet::Packet& p, types::Sink& sink) { return to_sink(p, sink, false); }

Status export_packet(const packet::Packet& p, types::Sink& sink) { return to_sink(p, sink, true); }

Result<std::vector<std::uint8_t>> to_bytes(const packet::Packet& p) {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len(p));
  PV_TRY(serialize(p, out));
  return out;
}

Result<std::size_t> serialize_into_buffer(const packet::Packet& p, std::span<std::uint8_t> buf) {
  const std::size_t expected = serialized_len(p);
  // The check uses the upper bound, so a buffer that would just fit the compressed result can
  // still be refused.
  if (buf.size() < expected) {
    return std::unexpected(Error::invalid_argument("Invalid buffer size, expected " +
                                                   fmt::dec(static_cast<std::uint64_t>(expected)) + ", got " +
                                                   fmt::dec(static_cast<std::uint64_t>(buf.size()))));
  }
  PV_TRY_ASSIGN(auto octets, to_bytes(p));
  std::memcpy(buf.data(), octets.data(), octets.size());
  return octets.size();
}

}  // namespace pypelvane::serialize
