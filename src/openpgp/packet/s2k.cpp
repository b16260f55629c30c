/*
 * Builds, reads and writes string-to-key specifiers. The factories and `parse` fill the same set
 * of fields, and `kind_` tells which of them count; `serialize` and `serialized_len` branch on it
 * and must agree on the octets for each kind. Unrecognised types keep their raw parameters, so
 * they can be written back unchanged.
 */
#include "openpgp/packet/s2k.h"

#include <algorithm>

#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

S2K S2K::simple(types::HashAlgorithm h) {
  S2K s;
  s.kind_ = Kind::Simple;
  s.type_ = 0;
  s.hash_ = h;
  return s;
}

S2K S2K::salted(types::HashAlgorithm h, std::array<std::uint8_t, 8> salt) {
  S2K s = simple(h);
  s.kind_ = Kind::Salted;
  s.type_ = 1;
  // Fills the first 8 of 16 octets. The rest stay zero, which the defaulted equality relies on,
  // since it compares the whole array.
  std::ranges::copy(salt, s.salt_.begin());
  return s;
}

S2K S2K::iterated(types::HashAlgorithm h, std::array<std::uint8_t, 8> salt, std::uint32_t hash_bytes) {
  S2K s = salted(h, salt);
  s.kind_ = Kind::Iterated;
  s.type_ = 3;
  // The count is taken as given; one that has no coded form is not noticed until `serialize`.
  s.hash_bytes_ = hash_bytes;
  return s;
}

S2K S2K::argon2(std::array<std::uint8_t, 16> salt, std::uint8_t t, std::uint8_t p, std::uint8_t m) {
  S2K s;
  s.kind_ = Kind::Argon2;
  s.type_ = 4;
  s.salt_ = salt;
  s.t_ = t;
  s.p_ = p;
  s.m_ = m;
  return s;
}

S2K S2K::implicit() {
  S2K s = simple(types::HashAlgorithm::MD5);
  // `type_` stays 0 as for Simple, but nothing is written for this kind; `kind_` alone tells the
  // two apart.
  s.kind_ = Kind::Implicit;
  return s;
}

std::uint32_t S2K::decode_count(std::uint8_t c) {
  // The low four bits are a mantissa with 16 added, the high four an exponent with 6 added. 0x60
  // gives 16 << 12 = 65536; the range runs from 1024 for 0 to 31 << 21 = 65011712 for 255, which
  // fits 32 bits.
  return (16u + (c & 15u)) << ((c >> 4) + 6u);
}

Result<std::uint8_t> S2K::encode_count(std::uint32_t hash_bytes) {
  // Tries each octet and accepts an exact match only, without rounding: 1024 gives 0, while 1025
  // fails.
  for (unsigned c = 0; c < 256; ++c) {
    if (decode_count(static_cast<std::uint8_t>(c)) == hash_bytes) {
      return static_cast<std::uint8_t>(c);
    }
  }
  return std::unexpected(Error::invalid_argument("S2K: cannot encode iteration count of " +
                                                 fmt::dec(static_cast<std::uint64_t>(hash_bytes))));
}

Result<S2K> S2K::parse(ByteReader& r) {
  PV_TRY_ASSIGN(const std::uint8_t type, r.u8());
  S2K s;
  s.type_ = type;
  switch (type) {
    case 0:
    case 1:
    // The three layouts extend one another: hash, then salt, then count. Each type returns once
    // its own fields are read.
    case 3: {
      PV_TRY_ASSIGN(const std::uint8_t h, r.u8());
      s.hash_ = types::HashAlgorithm::from_octet(h);
      s.kind_ = Kind::Simple;
      if (type == 0) {
        return s;
      }
      PV_TRY_ASSIGN(auto salt, r.take(8));
      std::ranges::copy(salt, s.salt_.begin());
      s.kind_ = Kind::Salted;
      if (type == 1) {
        return s;
      }
      PV_TRY_ASSIGN(const std::uint8_t c, r.u8());
      s.kind_ = Kind::Iterated;
      s.hash_bytes_ = decode_count(c);
      return s;
    }
    case 4: {
      PV_TRY_ASSIGN(auto salt, r.take(16));
      std::ranges::copy(salt, s.salt_.begin());
      PV_TRY_ASSIGN(s.t_, r.u8());
      PV_TRY_ASSIGN(s.p_, r.u8());
      PV_TRY_ASSIGN(s.m_, r.u8());
      s.kind_ = Kind::Argon2;
      return s;
    }
    default: {
      s.kind_ = (type >= 100 && type <= 110) ? Kind::Private : Kind::Unknown;
      auto rest = r.rest();
      s.params_.assign(rest.begin(), rest.end());
      return s;
    }
  }
}

std::size_t S2K::serialized_len() const {
  switch (kind_) {
    case Kind::Simple: return 2;
    case Kind::Salted: return 10;
    case Kind::Iterated: return 11;
    case Kind::Argon2: return 20;
    case Kind::Implicit: return 0;
    case Kind::Private:
    case Kind::Unknown: return 1 + params_.size();
  }
  return 0;
}

Status S2K::serialize(ByteWriter out) const {
  switch (kind_) {
    case Kind::Implicit: return ok();
    case Kind::Simple:
    case Kind::Salted:
    case Kind::Iterated: {
      std::uint8_t coded = 0;
      if (kind_ == Kind::Iterated) {
        // Encoded before anything is written, so a count that fails leaves the output untouched.
        PV_TRY_ASSIGN(coded, encode_count(hash_bytes_));
      }
      out.u8(type_).u8(hash_.octet());
      if (kind_ != Kind::Simple) {
        out.bytes(std::span(salt_).first(8));
      }
      if (kind_ == Kind::Iterated) {
        out.u8(coded);
      }
      return ok();
    }
    case Kind::Argon2:
      out.u8(4).bytes(salt_).u8(t_).u8(p_).u8(m_);
      return ok();
    case Kind::Private:
    case Kind::Unknown:
      out.u8(type_).bytes(params_);
      return ok();
  }
  return ok();
}

}  // namespace pypelvane::packet
