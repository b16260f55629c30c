/*
 * Shared steps for the public-key families: turning integers into OpenSSL keys, opening operation
 * contexts, converting (r, s) pairs to and from DER, and remembering imported public keys.
 * import_key builds a key from a filled Params, and op_ctx then opens a context for one operation
 * on it. Both work in the library context that libctx() returns. The cache hands out counted
 * references to its keys, so a caller's key outlives its eviction.
 */
#include "openpgp/crypto/backend/pk_common.h"

#include "openpgp/types/invariant.h"

namespace pypelvane::crypto::backend {

Result<PkeyPtr> import_key(const char* type, bool with_private, Params& params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), type, nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  EVP_PKEY* raw = nullptr;
  // The OSSL_PARAMs point into buffers that params owns, so params must live until fromdata
  // returns. Params::get() appends the end marker, so call it once, after the last value.
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(openssl_error(std::string("invalid ") + type + " key"));
  }
  return PkeyPtr(raw);
}

PkeyCtxPtr op_ctx(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_pkey failed");
  return ctx;
}

BnPtr get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    // A missing parameter is an ordinary answer, so its error must not stay queued. RSA generate()
    // relies on this when it asks for a third prime.
    clear_openssl_errors();
    return nullptr;
  }
  return BnPtr(bn);
}

std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  auto integer = [](std::span<const std::uint8_t> v) {
    v = types::strip_leading_zeros(v);
    std::vector<std::uint8_t> out{0x02};
    // DER integers are signed: a set top bit needs a zero octet in front (80 becomes 02 02 00 80),
    // and zero itself still needs one content octet.
    const bool pad = v.empty() || (v[0] & 0x80) != 0;
    const std::size_t len = v.size() + (pad ? 1 : 0);
    if (len >= 128) {
      out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(len));
    if (pad) {
      out.push_back(0);
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const auto a = integer(r);
  const auto b = integer(s);
  const std::size_t len = a.size() + b.size();
  std::vector<std::uint8_t> out{0x30};
  // Two 66-octet integers without padding take 68 octets each, 136 together, so the header is 30
  // 81 88.
  if (len >= 128) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> parse_der_signature(std::span<const std::uint8_t> der) {
  std::size_t pos = 0;
  auto length = [&]() -> std::size_t {
    PV_CHECK(pos < der.size(), "truncated DER signature");
    std::size_t len = der[pos++];
    if (len == 0x81) {
      PV_CHECK(pos < der.size(), "truncated DER signature");
      len = der[pos++];
    } else {
      PV_CHECK(len < 0x80, "unexpected DER length form");
    }
    return len;
  };
  PV_CHECK(!der.empty() && der[pos++] == 0x30, "DER signature is not a sequence");
  (void)length();
  auto integer = [&]() {
    PV_CHECK(pos < der.size() && der[pos++] == 0x02, "DER signature element is not an integer");
    const std::size_t len = length();
    PV_CHECK(pos + len <= der.size(), "truncated DER integer");
    auto v = types::strip_leading_zeros(der.subspan(pos, len));
    pos += len;
    // The sign octet is stripped, so r and s may be shorter than the group order; left-pad them
    // where a fixed width is needed.
    return std::vector<std::uint8_t>(v.begin(), v.end());
  };
  auto r = integer();
  auto s = integer();
  return {std::move(r), std::move(s)};
}

PkeyPtr PublicKeyCache::find(const std::vector<std::uint8_t>& id) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == id) {
      // Moves the hit to the front and shifts the earlier entries back by one: with i = 2, A B C D
      // becomes C A B D. The least recently used entry thus ends up last, where insert() evicts.
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      PV_CHECK(EVP_PKEY_up_ref(entries_.front().second.get()) == 1, "EVP_PKEY_up_ref failed");
      return PkeyPtr(entries_.front().second.get());
    }
  }
  return nullptr;
}

void PublicKeyCache::insert(std::vector<std::uint8_t> id, EVP_PKEY* key) {
  // This reference belongs to the cache; the caller keeps its own.
  PV_CHECK(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref failed");
  std::lock_guard lock(mu_);
  if (entries_.size() == kSize) {
    entries_.pop_back();
  }
  entries_.emplace(entries_.begin(), std::move(id), PkeyPtr(key));
}

}  // namespace pypelvane::crypto::backend
