// Fuzz target: encrypted data through the parser's decrypting layers.
//
// The first octet chooses what the rest is: packets that get encrypted with a fixed session key
// (SEIPD v1 with its MDC, or SEIPD v2 with 64 to 256-octet chunks) and are then decrypted and
// parsed, so the decrypting layers see every shape of content; or a whole message whose encrypted
// containers are opened with that key, so hostile ciphertext, prefixes, chunks and tags reach them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/seipd.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"

namespace {

using namespace pypelvane;

constexpr std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<std::uint8_t, 32> kSalt = {7};

void walk(std::span<const std::uint8_t> message) {
  auto pp = parse::PacketParser::from_bytes(message);
  if (!pp) {
    return;
  }
  while (!pp->at_eof()) {
    if (const auto* seip = pp->packet().get<packet::SEIP>()) {
      const bool v1 = seip->version == 1;
      (void)pp->decrypt_body(v1 ? std::optional(types::SymmetricAlgorithm::AES128) : std::nullopt, kKey);
    } else if (pp->packet().get<packet::Literal>() != nullptr) {
      // Read the literal data in small pieces, as a streaming reader would.
      for (;;) {
        auto piece = pp->reader().data(100);
        if (!piece || piece->empty()) {
          break;
        }
        pp->reader().consume(std::min<std::size_t>(piece->size(), 100));
      }
      pp->mark_content_read();
    }
    if (!pp->recurse()) {
      break;
    }
  }
}

std::vector<std::uint8_t> seip_message(std::uint8_t version, std::uint8_t chunk_octet, std::vector<std::uint8_t> ct) {
  packet::SEIP s;
  s.version = version;
  s.sym_algo = types::SymmetricAlgorithm::AES128;
  s.aead_algo = types::AEADAlgorithm::OCB;
  s.chunk_size_octet = chunk_octet;
  s.salt = kSalt;
  s.body = packet::ContainerBody::unprocessed(std::move(ct));
  std::vector<std::uint8_t> out;
  (void)serialize::serialize(packet::Packet(types::Tag::SEIP, std::move(s)), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto enc = crypto::Seipd1Encryptor::create(types::SymmetricAlgorithm::AES128, kKey);
      if (!enc) {
        return 0;
      }
      std::vector<std::uint8_t> ct;
      enc->update(rest, ct);
      enc->finish(ct);
      walk(seip_message(1, 0, std::move(ct)));
      break;
    }
    case 1: {
      const auto chunk_octet = static_cast<std::uint8_t>((data[0] >> 2) % 3);
      const crypto::Seipd2Params p{types::SymmetricAlgorithm::AES128, types::AEADAlgorithm::OCB, chunk_octet, kSalt};
      auto enc = crypto::Seipd2Encryptor::create(p, kKey);
      if (!enc) {
        return 0;
      }
      std::vector<std::uint8_t> ct;
      if (!enc->update(rest, ct) || !enc->finish(ct)) {
        return 0;
      }
      walk(seip_message(2, chunk_octet, std::move(ct)));
      break;
    }
    default:
      walk(rest);
      break;
  }
  return 0;
}
