// The Cleartext Signature Framework (RFC 9580 §7) as packets: a cleartext-signed message stands
// for one-pass signatures, a text-mode literal data packet and the signatures, and the parser
// reads it as that packet stream.
//
//   armor::Reader<C> r(std::move(input), armor::ReaderMode::very_tolerant(), true);
//   PV_TRY(r.initialize());
//   if (r.is_cleartext()) {
//     PV_TRY_ASSIGN(auto packets, cleartext_packets(r));
//   }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "buffered_reader/buffered_reader.h"
#include "openpgp/armor/reader.h"

namespace pypelvane::parse {

// Builds the packet stream of a cleartext-signed message: one-pass signatures (last signature
// first, the final one flagged as the last), a text-mode literal data packet holding `text`, and
// the signature packets of `sig_block` in their order, all with new-format headers. `announced`
// are the hash algorithms the message's "Hash" headers name (armor::Reader::cleartext_hashes());
// when there are any, every signature must use one of them (RFC 9580 §7.1): the headers are not
// signed, so one that misstates the signatures is refused. A packet that is not a signature, or
// a signature that the headers do not announce, fails with MalformedMessage; a signature whose
// body does not parse is left out (no one-pass signature could announce it).
Status synthesize_cleartext(br::Bytes sig_block, br::Bytes text, std::span<const types::HashAlgorithm> announced,
                            std::vector<std::uint8_t>& out);

// The packet stream of the cleartext-signed message an initialised armor reader has found: its
// text and the whole of its signature block, which is consumed.
template <class C>
Result<std::vector<std::uint8_t>> cleartext_packets(armor::Reader<C>& r) {
  PV_TRY_ASSIGN(const br::Bytes block, r.data_all());
  std::vector<std::uint8_t> out;
  PV_TRY(synthesize_cleartext(block, r.cleartext(), r.cleartext_hashes(), out));
  r.consume(block.size());
  return out;
}

}  // namespace pypelvane::parse
