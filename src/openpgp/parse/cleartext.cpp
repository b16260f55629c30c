/*
 * Rebuilds a signed message as a packet stream in two passes. The first reads and checks the whole
 * signature block and collects the signatures, so a malformed block fails before anything is
 * appended to the output. The second writes one-pass signatures in reverse, then the literal
 * packet, then the signatures in their original order.
 */
#include "openpgp/parse/cleartext.h"

#include <algorithm>

#include "buffered_reader/memory.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/framing.h"

namespace pypelvane::parse {

Status synthesize_cleartext(br::Bytes sig_block, br::Bytes text, std::span<const types::HashAlgorithm> announced,
                            std::vector<std::uint8_t>& out) {
  struct Sig {
    packet::Signature sig;
    // Kept beside the parsed form so that the signature goes out with exactly the octets it came
    // with, not reserialised.
    br::Bytes body;
  };
  std::vector<Sig> sigs;
  br::Memory<> r(sig_block);
  for (;;) {
    PV_TRY_ASSIGN(const bool eof, r.at_eof());
    if (eof) {
      break;
    }
    PV_TRY_ASSIGN(const packet::Header h, parse_header(r));
    if (h.ctb.tag != types::Tag::Signature) {
      return std::unexpected(
          Error::malformed_message("Unexpected " + h.ctb.tag.display() + " packet in cleartext signed message"));
    }
    if (h.length.is_partial()) {
      PV_TRY(packet::check_header(h, false));  // signatures cannot be chunked
    }
    br::Bytes body;
    // Such a packet has no stated end and takes all that is left, so the loop finishes after it.
    if (h.length.is_indeterminate()) {
      PV_TRY_ASSIGN(body, r.data_all());
      r.consume(body.size());
    } else {
      PV_TRY_ASSIGN(body, r.data_consume_strict(h.length.value()));
      // The reader may hand back more than was asked for, so the view is cut to this packet.
      body = body.first(h.length.value());
    }
    // A signature this engine cannot parse (an unknown version, say) cannot be announced by a
    // one-pass signature; it is left out, as a verifier would ignore it anyway.
    if (auto sig = packet::parse_signature(body)) {
      // An empty list turns the check off.
      if (!announced.empty() && std::ranges::find(announced, sig->hash_algo) == announced.end()) {
        return std::unexpected(Error::malformed_message("Cleartext signed message: the Hash header does not name " +
                                                        sig->hash_algo.display() +
                                                        ", the hash algorithm of a signature"));
      }
      sigs.push_back(Sig{std::move(*sig), body});
    }
  }

  // RFC 9580 §5.4: one-pass signatures nest, so the first signature's is the innermost (last).
  for (std::size_t i = sigs.size(); i-- > 0;) {
    const packet::Signature& s = sigs[i].sig;
    packet::OnePassSig ops;
    ops.type = s.type;
    ops.hash_algo = s.hash_algo;
    ops.pk_algo = s.pk_algo;
    // Three signatures are written as i = 2, 1, 0 with the flags 0, 0, 1: the one-pass signature
    // next to the text carries the 1.
    ops.last = i == 0 ? 1 : 0;
    const std::vector<types::Fingerprint> fps = s.issuer_fingerprints();
    if (s.version == 6) {
      ops.version = 6;
      ops.salt = s.salt;
      // Without an issuer fingerprint the issuer is unknown: all zeros.
      ops.issuer = types::Fingerprint(types::Fingerprint::V6{});
      const auto fp = std::find_if(fps.begin(), fps.end(), [](const types::Fingerprint& f) { return f.is_v6(); });
      if (fp != fps.end()) {
        ops.issuer = *fp;
      }
    } else {
      // All other signature versions are announced by version 3, which names the issuer by key ID:
      // from the first known fingerprint, else from the first issuer if it is regular, else the
      // wildcard.
      ops.version = 3;
      types::KeyID id = types::KeyID::wildcard();
      const auto fp = std::find_if(fps.begin(), fps.end(), [](const types::Fingerprint& f) { return !f.is_unknown(); });
      if (fp != fps.end()) {
        id = types::KeyID::from_fingerprint(*fp);
      } else if (const std::vector<types::KeyID> ids = s.issuers(); !ids.empty() && !ids.front().is_irregular()) {
        id = ids.front();
      }
      ops.issuer = id;
    }
    PV_TRY(packet::write_new_header(types::Tag::OnePassSig, body_len(ops), out));
    PV_TRY(packet::write_body(ops, out));
  }

  // Writes only the header and the fields, with a length that already includes the text: 10 octets
  // of text give 6 + 0 + 10 = 16. The text must therefore follow at once.
  PV_TRY(packet::write_literal_header(types::DataFormat::Text, {}, std::nullopt, out, text.size()));
  packet::ByteWriter(out).bytes(text);

  // Forward order closes the nesting: the first signature pairs with the one-pass signature
  // written last.
  for (const Sig& s : sigs) {
    PV_TRY(packet::write_new_header(types::Tag::Signature, s.body.size(), out));
    packet::ByteWriter(out).bytes(s.body);
  }
  return ok();
}

}  // namespace pypelvane::parse
