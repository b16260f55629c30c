#include "openpgp/serialize/serialize.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "openpgp/packet/header.h"
#include "openpgp/packet/key.h"
#include "openpgp/types/fmt.h"

namespace pypelvane {

// --- container bodies ---------------------------------------------------------------------------

ContainerBody ContainerBody::unprocessed(Bytes bytes) {
  ContainerBody b;
  b.state_ = State::Unprocessed;
  b.bytes_ = std::move(bytes);
  return b;
}

ContainerBody ContainerBody::processed(Bytes bytes) {
  ContainerBody b = unprocessed(std::move(bytes));
  b.state_ = State::Processed;
  return b;
}

ContainerBody ContainerBody::structured(std::vector<Packet> children) {
  ContainerBody b;
  b.state_ = State::Structured;
  b.children_ = std::make_shared<std::vector<Packet>>(std::move(children));
  return b;
}

const std::vector<Packet>& ContainerBody::children() const {
  static const std::vector<Packet> kNone;
  return children_ ? *children_ : kNone;
}

std::vector<Packet>& ContainerBody::children_mut() {
  if (!children_) {
    children_ = std::make_shared<std::vector<Packet>>();
  } else if (children_.use_count() > 1) {
    children_ = std::make_shared<std::vector<Packet>>(*children_);  // copy on write
  }
  return *children_;
}

bool operator==(const ContainerBody& a, const ContainerBody& b) {
  return a.state_ == b.state_ && a.bytes_ == b.bytes_ && a.children() == b.children();
}

bool operator==(const Packet& a, const Packet& b) {
  if (a.tag_ != b.tag_ || a.body_.index() != b.body_.index()) {
    return false;
  }
  return a.body_ == b.body_;
}

namespace {

std::size_t header_len(std::size_t body) { return 1 + ByteWriter::length_len(body); }

// Upper bound of a compressed body holding `n` octets of content.
std::size_t compressed_bound(std::size_t n) { return n + std::max<std::size_t>(4096, n / 5) + 1; }

// --- keys ---------------------------------------------------------------------------------------

std::size_t secret_area_len(const Key& k) {
  if (!k.secret) {
    return 0;
  }
  return std::visit(
      [&](const auto& s) -> std::size_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, UnencryptedSecret>) {
          return 1 + s.values.serialized_len() + (k.version == 4 ? 2 : 0);
        } else {
          const std::size_t tail = s.iv.size() + s.ciphertext.size();
          if (s.aead_algo) {
            return (k.version == 6 ? 5 : 3) + s.s2k.serialized_len() + tail;
          }
          if (s.s2k.kind() == S2K::Kind::Implicit) {
            return 1 + tail;
          }
          return (k.version == 6 ? 4 : 2) + s.s2k.serialized_len() + tail;
        }
      },
      *k.secret);
}

Status write_key(const Key& k, ByteWriter out) {
  write_public_key_body(k, out);
  if (!k.secret) {
    return ok();
  }
  if (const auto* u = std::get_if<UnencryptedSecret>(&*k.secret)) {
    out.u8(0);
    u->values.serialize(out);
    if (k.version == 4) {
      out.be16(secret_checksum(u->values));
    }
    return ok();
  }
  const auto& e = std::get<EncryptedSecret>(*k.secret);
  const std::size_t s2k_len = e.s2k.serialized_len();
  if (e.aead_algo) {
    out.u8(253);
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(3 + s2k_len + e.iv.size()));
    }
    out.u8(e.sym_algo.octet()).u8(e.aead_algo->octet());
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(s2k_len));
    }
    PV_TRY(e.s2k.serialize(out));
  } else if (e.s2k.kind() == S2K::Kind::Implicit) {
    out.u8(e.sym_algo.octet());
  } else {
    if (e.checksum == SecretChecksum::None) {
      return std::unexpected(Error::invalid_operation(k.version == 6
                                                          ? "In Key6 packets, CFB encrypted secret keys must be checksummed"
                                                          : "In Key4 packets, CFB encrypted secret keys must be checksummed"));
    }
    out.u8(e.checksum == SecretChecksum::SHA1 ? 254 : 255);
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(2 + s2k_len + e.iv.size()));
    }
    out.u8(e.sym_algo.octet());
    if (k.version == 6) {
      out.u8(static_cast<std::uint8_t>(s2k_len));
    }
    PV_TRY(e.s2k.serialize(out));
  }
  out.bytes(e.iv).bytes(e.ciphertext);
  return ok();
}

// --- compressed data ----------------------------------------------------------------------------

Status write_compressed_body(const CompressedData& c, std::vector<std::uint8_t>& out) {
  ByteWriter(out).u8(c.algo.octet());
  switch (c.body.state()) {
    case ContainerBody::State::Unprocessed:
      ByteWriter(out).bytes(c.body.bytes());
      return ok();
    case ContainerBody::State::Processed:
      return compress(c.algo, c.body.bytes(), out);
    case ContainerBody::State::Structured: {
      std::vector<std::uint8_t> content;
      for (const auto& child : c.body.children()) {
        PV_TRY(serialize(child, content));
      }
      return compress(c.algo, content, out);
    }
  }
  return ok();
}

}  // namespace

Status compress(CompressionAlgorithm algo, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (algo == CompressionAlgorithm::Uncompressed) {
    ByteWriter(out).bytes(data);
    return ok();
  }
  if (algo != CompressionAlgorithm::Zip && algo != CompressionAlgorithm::Zlib) {
    return std::unexpected(Error::unsupported_compression_algorithm(algo));
  }
  z_stream zs{};
  // Negative window bits select raw DEFLATE (RFC 1951) for ZIP; positive, the zlib format.
  const int window_bits = algo == CompressionAlgorithm::Zip ? -15 : 15;
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(Error(ForeignError{"compressor initialisation failed", nullptr, nullptr}));
  }
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data() + start;
  zs.avail_out = static_cast<uInt>(out.size() - start);
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return std::unexpected(Error(ForeignError{"compression failed", nullptr, nullptr}));
  }
  out.resize(start + produced);
  return ok();
}

std::size_t body_len(const Packet& p) {
  return std::visit(
      [](const auto& b) -> std::size_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, UnknownPacket>) {
          return b.body.size();
        } else if constexpr (std::is_same_v<T, Signature>) {
          return b.serialized_len();
        } else if constexpr (std::is_same_v<T, OnePassSig>) {
          return b.version == 6 ? 38 + b.salt.size() : 13;
        } else if constexpr (std::is_same_v<T, Key>) {
          return public_key_body_len(b) + secret_area_len(b);
        } else if constexpr (std::is_same_v<T, Marker>) {
          return 3;
        } else if constexpr (std::is_same_v<T, Trust> || std::is_same_v<T, UserID> ||
                             std::is_same_v<T, UserAttribute> || std::is_same_v<T, Padding>) {
          return b.value.size();
        } else if constexpr (std::is_same_v<T, Literal>) {
          return 6 + std::min<std::size_t>(b.filename.size(), 255) + b.body.bytes().size();
        } else if constexpr (std::is_same_v<T, CompressedData>) {
          switch (b.body.state()) {
            case ContainerBody::State::Unprocessed: return 1 + b.body.bytes().size();
            case ContainerBody::State::Processed: return compressed_bound(b.body.bytes().size());
            case ContainerBody::State::Structured: {
              std::size_t n = 0;
              for (const auto& child : b.body.children()) {
                const std::size_t len = body_len(child);
                n += len + header_len(len);
              }
              return compressed_bound(n);
            }
          }
          return 0;
        } else if constexpr (std::is_same_v<T, PKESK>) {
          if (b.version == 6) {
            std::size_t recipient = 0;
            if (b.recipient) {
              recipient = 1 + std::visit([](const auto& h) { return h.octets().size(); }, *b.recipient);
            }
            return 3 + recipient + b.esk.serialized_len();
          }
          return 10 + b.esk.serialized_len();
        } else if constexpr (std::is_same_v<T, SKESK>) {
          const std::size_t esk = b.esk ? b.esk->size() : 0;
          if (b.version == 6) {
            return 5 + b.s2k.serialized_len() + b.iv.size() + esk;
          }
          return 2 + b.s2k.serialized_len() + esk;
        } else if constexpr (std::is_same_v<T, SEIP>) {
          return (b.version == 2 ? 36 : 1) + b.body.bytes().size();
        } else {
          static_assert(std::is_same_v<T, MDC>);
          return 20;
        }
      },
      p.body());
}

Status serialize_body(const Packet& p, std::vector<std::uint8_t>& out) {
  ByteWriter w(out);
  return std::visit(
      [&](const auto& b) -> Status {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, UnknownPacket>) {
          w.bytes(b.body);
        } else if constexpr (std::is_same_v<T, Signature>) {
          return b.serialize(w);
        } else if constexpr (std::is_same_v<T, OnePassSig>) {
          w.u8(b.version).u8(b.type.octet()).u8(b.hash_algo.octet()).u8(b.pk_algo.octet());
          if (b.version == 6) {
            if (b.salt.size() >= 256) {
              return std::unexpected(Error::invalid_argument("Salt too large"));
            }
            const auto* fp = std::get_if<Fingerprint>(&b.issuer);
            if (fp == nullptr || !fp->is_v6()) {
              return std::unexpected(Error::invalid_argument("Need a v6 fingerprint as issuer"));
            }
            w.u8(static_cast<std::uint8_t>(b.salt.size())).bytes(b.salt).bytes(fp->octets());
          } else {
            w.bytes(b.issuer_keyid().octets());
          }
          w.u8(b.last);
        } else if constexpr (std::is_same_v<T, Key>) {
          return write_key(b, w);
        } else if constexpr (std::is_same_v<T, Marker>) {
          static constexpr std::uint8_t kPGP[] = {'P', 'G', 'P'};
          w.bytes(kPGP);
        } else if constexpr (std::is_same_v<T, Trust> || std::is_same_v<T, UserID> ||
                             std::is_same_v<T, UserAttribute> || std::is_same_v<T, Padding>) {
          w.bytes(b.value);
        } else if constexpr (std::is_same_v<T, Literal>) {
          PV_TRY(write_literal_header(b.format, b.filename, b.date, out));
          w.bytes(b.body.bytes());
        } else if constexpr (std::is_same_v<T, CompressedData>) {
          return write_compressed_body(b, out);
        } else if constexpr (std::is_same_v<T, PKESK>) {
          w.u8(b.version);
          if (b.version == 6) {
            if (!b.recipient) {
              w.u8(0);
            } else {
              const auto* fp = std::get_if<Fingerprint>(&*b.recipient);
              if (fp == nullptr) {
                return std::unexpected(Error::invalid_argument("a v6 PKESK names its recipient by fingerprint"));
              }
              w.u8(static_cast<std::uint8_t>(1 + fp->octets().size())).u8(fp->version().value_or(255));
              w.bytes(fp->octets());
            }
          } else {
            KeyID id = KeyID::wildcard();
            if (b.recipient) {
              id = std::visit(
                  [](const auto& h) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(h)>, Fingerprint>) {
                      return KeyID::from_fingerprint(h);
                    } else {
                      return h;
                    }
                  },
                  *b.recipient);
            }
            w.bytes(id.octets());
          }
          w.u8(b.pk_algo.octet());
          b.esk.serialize(w);
        } else if constexpr (std::is_same_v<T, SKESK>) {
          w.u8(b.version);
          if (b.version == 6) {
            const std::size_t s2k_len = b.s2k.serialized_len();
            w.u8(static_cast<std::uint8_t>(3 + s2k_len + b.iv.size()))
                .u8(b.sym_algo.octet())
                .u8(b.aead_algo.octet())
                .u8(static_cast<std::uint8_t>(s2k_len));
            PV_TRY(b.s2k.serialize(w));
            w.bytes(b.iv);
          } else {
            w.u8(b.sym_algo.octet());
            PV_TRY(b.s2k.serialize(w));
          }
          if (b.esk) {
            w.bytes(*b.esk);
          }
        } else if constexpr (std::is_same_v<T, SEIP>) {
          if (b.body.state() != ContainerBody::State::Unprocessed) {
            return std::unexpected(Error::invalid_operation("Cannot encrypt, use serialize::stream::Encryptor"));
          }
          w.u8(b.version);
          if (b.version == 2) {
            w.u8(b.sym_algo.octet()).u8(b.aead_algo.octet()).u8(b.chunk_size_octet).bytes(b.salt);
          }
          w.bytes(b.body.bytes());
        } else {
          static_assert(std::is_same_v<T, MDC>);
          w.bytes(b.digest);
        }
        return ok();
      },
      p.body());
}

std::size_t serialized_len(const Packet& p) {
  const std::size_t body = body_len(p);
  return header_len(body) + body;
}

namespace {

Status serialize_impl(const Packet& p, std::vector<std::uint8_t>& out, bool for_export) {
  if (p.tag() == Tag::CompressedData && p.get<CompressedData>() != nullptr) {
    std::vector<std::uint8_t> body;
    PV_TRY(serialize_body(p, body));
    PV_TRY(write_new_header(p.tag(), body.size(), out));
    ByteWriter(out).bytes(body);
    return ok();
  }
  PV_TRY(write_new_header(p.tag(), body_len(p), out));
  if (for_export) {
    if (const auto* sig = p.get<Signature>()) {
      PV_TRY(sig->exportable());
    }
  }
  return serialize_body(p, out);
}

}  // namespace

Status serialize(const Packet& p, std::vector<std::uint8_t>& out) { return serialize_impl(p, out, false); }

Status export_packet(const Packet& p, std::vector<std::uint8_t>& out) { return serialize_impl(p, out, true); }

namespace {

// Writes what was serialized before an error too: octets already produced stay in the sink.
Status to_sink(const Packet& p, Sink& sink, bool for_export) {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len(p));
  auto r = serialize_impl(p, out, for_export);
  PV_TRY(sink.write(out));
  return r;
}

}  // namespace

Status serialize(const Packet& p, Sink& sink) { return to_sink(p, sink, false); }

Status export_packet(const Packet& p, Sink& sink) { return to_sink(p, sink, true); }

Result<std::vector<std::uint8_t>> to_bytes(const Packet& p) {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len(p));
  PV_TRY(serialize(p, out));
  return out;
}

Result<std::size_t> serialize_into_buffer(const Packet& p, std::span<std::uint8_t> buf) {
  const std::size_t expected = serialized_len(p);
  if (buf.size() < expected) {
    return std::unexpected(Error::invalid_argument("Invalid buffer size, expected " +
                                                   fmt::dec(static_cast<std::uint64_t>(expected)) + ", got " +
                                                   fmt::dec(static_cast<std::uint64_t>(buf.size()))));
  }
  PV_TRY_ASSIGN(auto octets, to_bytes(p));
  std::memcpy(buf.data(), octets.data(), octets.size());
  return octets.size();
}

Status write_literal_header(DataFormat format, std::span<const std::uint8_t> filename, std::optional<Timestamp> date,
                            ByteWriter out, std::optional<std::uint64_t> with_packet_header_for) {
  const auto name = filename.first(std::min<std::size_t>(filename.size(), 255));
  if (with_packet_header_for) {
    PV_TRY(write_new_header(Tag::Literal, 6 + name.size() + *with_packet_header_for, out));
  }
  out.u8(format.octet()).u8(static_cast<std::uint8_t>(name.size())).bytes(name).be32(date ? date->secs() : 0);
  return ok();
}

}  // namespace pypelvane
