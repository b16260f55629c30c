/*
 * Maps OID octets to a known curve and back, and renders curves as text. One table, indexed by the
 * numeric value of Kind, serves both directions. A curve that is not in the table carries its own
 * octets, so the accessors test for Unknown before they index.
 */
#include "openpgp/types/curve.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "openpgp/types/fmt.h"

namespace pypelvane::types {

namespace {

struct CurveInfo {
  std::span<const std::uint8_t> oid;
  std::string_view display;
  std::string_view long_display;
  std::string_view name;
};

constexpr std::uint8_t kP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::uint8_t kBp256[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};
constexpr std::uint8_t kBp384[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B};
constexpr std::uint8_t kBp512[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D};
constexpr std::uint8_t kEd25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr std::uint8_t kCv25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};

// Rows must stay in the order of Curve::Kind: from_oid casts a row index to a Kind, and the
// accessors use a Kind as a row index. Unknown comes after the last row and has none.
const std::array<CurveInfo, 8> kCurves = {{
    {kP256, "NIST P-256", "NIST curve P-256", "NistP256"},
    {kP384, "NIST P-384", "NIST curve P-384", "NistP384"},
    {kP521, "NIST P-521", "NIST curve P-521", "NistP521"},
    {kBp256, "brainpoolP256r1", "brainpoolP256r1", "BrainpoolP256"},
    {kBp384, "brainpoolP384r1", "brainpoolP384r1", "BrainpoolP384"},
    {kBp512, "brainpoolP512r1", "brainpoolP512r1", "BrainpoolP512"},
    {kEd25519, "Ed25519", "D.J. Bernstein's \"Twisted\" Edwards curve Ed25519", "Ed25519"},
    {kCv25519, "Curve25519", "Elliptic curve Diffie-Hellman using D.J. Bernstein's Curve25519", "Cv25519"},
}};

}  // namespace

Curve::Curve(Kind k) : kind_(k) {}

Curve Curve::from_oid(std::span<const std::uint8_t> oid) {
  for (std::size_t i = 0; i < kCurves.size(); ++i) {
    // Length and content must both match, so a mere prefix of a known OID is unknown.
    if (std::ranges::equal(kCurves[i].oid, oid)) {
      return Curve(static_cast<Kind>(i));
    }
  }
  // A default Curve is already of kind Unknown, so only the octets need filling in.
  Curve c;
  c.unknown_oid_.assign(oid.begin(), oid.end());
  return c;
}

std::span<const std::uint8_t> Curve::oid() const {
  if (kind_ == Kind::Unknown) {
    // This view points into the object's own vector and must not outlive it, unlike the table's
    // OIDs, which have static storage.
    return unknown_oid_;
  }
  return kCurves[static_cast<std::size_t>(kind_)].oid;
}

std::string Curve::dotted(std::span<const std::uint8_t> oid) {
  std::string out;
  if (oid.empty()) {
    return out;
  }
  // The first octet packs two arcs as 40 * first + second: 0x2B is 43 and prints as "1.3".
  out += fmt::dec(static_cast<unsigned>(oid[0] / 40));
  out += '.';
  out += fmt::dec(static_cast<unsigned>(oid[0] % 40));
  std::uint64_t arc = 0;
  bool pending = false;
  // Later arcs are base 128, high group first, with the top bit set on all but the last octet:
  // 0x86 0x48 gives 6 * 128 + 72 = 840.
  for (std::size_t i = 1; i < oid.size(); ++i) {
    // Saturate rather than wrap on absurdly long arcs; the text is informational only.
    arc = arc > (UINT64_MAX >> 7) ? UINT64_MAX : (arc << 7) | (oid[i] & 0x7F);
    pending = true;
    if ((oid[i] & 0x80) == 0) {
      out += '.';
      out += fmt::dec(arc);
      arc = 0;
      pending = false;
    }
  }
  if (pending) {
    // A truncated final arc: show what was decoded.
    out += '.';
    out += fmt::dec(arc);
  }
  return out;
}

std::string Curve::display() const {
  if (kind_ == Kind::Unknown) {
    return "Unknown curve " + dotted(unknown_oid_);
  }
  return std::string(kCurves[static_cast<std::size_t>(kind_)].display);
}

std::string Curve::display_long() const {
  if (kind_ == Kind::Unknown) {
    return "Unknown curve (OID: " + dotted(unknown_oid_) + ")";
  }
  return std::string(kCurves[static_cast<std::size_t>(kind_)].long_display);
}

std::string Curve::debug() const {
  if (kind_ == Kind::Unknown) {
    return "Unknown(" + fmt::hex(unknown_oid_) + ")";
  }
  return std::string(kCurves[static_cast<std::size_t>(kind_)].name);
}

std::strong_ordering operator<=>(const Curve& a, const Curve& b) {
  // Unknown has the highest Kind value, so unknown curves sort after the known ones and among
  // themselves by octets. Two curves of the same known kind both have empty octets and compare
  // equal.
  if (a.kind_ != b.kind_) {
    return a.kind_ <=> b.kind_;
  }
  return std::lexicographical_compare_three_way(a.unknown_oid_.begin(), a.unknown_oid_.end(),
                                                b.unknown_oid_.begin(), b.unknown_oid_.end());
}

}  // namespace pypelvane::types
