// Helpers for the signature tests: the packets of a fixture file, a hash state that records what
// it is fed, and RFC 9580 hex dumps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/parser.h"
#include "test_util.h"

namespace pypelvane::testing {

// Asserts that `r` failed with `kind` and, when given, a display text ending in `text`.
inline void expect_error(const Status& r, ErrorKind kind, std::string_view text = {}) {
  ASSERT_FALSE(r) << "expected " << error_kind_name(kind);
  EXPECT_TRUE(r.error().is(kind)) << r.error().report();
  if (!text.empty()) {
    const std::string shown = r.error().display();
    EXPECT_TRUE(shown.ends_with(text)) << shown << "\n  does not end with\n" << text;
  }
}

// The success or error of `r`, without its value (for expect_error).
template <class T>
Status status_of(const Result<T>& r) {
  if (r) {
    return ok();
  }
  return std::unexpected(r.error());
}

// The top-level packets of a fixture (binary or armored) under tests/data.
inline std::vector<packet::Packet> load_packets(const std::string& rel_path) {
  auto pile = parse::PacketPile::from_bytes(read_file(data_dir() / rel_path));
  EXPECT_TRUE(pile) << rel_path << ": " << pile.error().report();
  return pile ? pile->children() : std::vector<packet::Packet>{};
}

// The octets of an "0x0000  10 3e ..." dump (the offset column is skipped).
inline std::vector<std::uint8_t> read_hexdump(const std::string& rel_path) {
  const auto raw = read_file(data_dir() / rel_path);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::vector<std::uint8_t> out;
  for (std::string line; std::getline(in, line);) {
    const auto gap = line.find("  ");
    if (gap == std::string::npos) {
      continue;
    }
    const auto row = from_hex(line.substr(gap));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// A hash state that keeps every octet it is fed (and counts the calls); its "digest" is zeros.
class RecordingState final : public crypto::hash::State {
 public:
  explicit RecordingState(std::shared_ptr<std::vector<std::uint8_t>> sink, std::shared_ptr<int> calls = nullptr)
      : sink_(std::move(sink)), calls_(std::move(calls)) {}
  void update(std::span<const std::uint8_t> data) override {
    sink_->insert(sink_->end(), data.begin(), data.end());
    if (calls_) {
      ++*calls_;
    }
  }
  std::size_t digest_size() const override { return 32; }
  Status finalize(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    sink_->clear();
    return ok();
  }
  std::unique_ptr<crypto::hash::State> clone() const override {
    return std::make_unique<RecordingState>(sink_, calls_);
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> sink_;
  std::shared_ptr<int> calls_;
};

// A context that records into `sink`, for signatures of `version`.
inline crypto::hash::Context recording_context(std::shared_ptr<std::vector<std::uint8_t>> sink,
                                               std::optional<std::uint8_t> version,
                                               std::shared_ptr<int> calls = nullptr) {
  crypto::hash::Context ctx(types::HashAlgorithm::SHA256, std::make_unique<RecordingState>(std::move(sink), std::move(calls)));
  if (version) {
    ctx.set_signature_version(*version);
  }
  return ctx;
}

// What a signature in a certificate's packet list is bound to (RFC 9580 §10.1): the component that
// precedes it.
struct BoundSignature {
  enum class Kind { DirectKey, UserID, UserAttribute, Subkey } kind;
  packet::Signature sig;  // a copy: checks mark it
  const packet::Key* primary = nullptr;
  const packet::UserID* uid = nullptr;
  const packet::UserAttribute* ua = nullptr;
  const packet::Key* subkey = nullptr;
};

// Every signature of a certificate (or of several, one after another) with its component.
inline std::vector<BoundSignature> bound_signatures(const std::vector<packet::Packet>& packets) {
  std::vector<BoundSignature> out;
  BoundSignature cur{BoundSignature::Kind::DirectKey, packet::Signature{}};
  for (const packet::Packet& p : packets) {
    if (const packet::Key* k = p.get<packet::Key>()) {
      if (p.tag() == types::Tag::PublicKey || p.tag() == types::Tag::SecretKey) {
        cur = BoundSignature{BoundSignature::Kind::DirectKey, packet::Signature{}, k};
      } else {
        cur.kind = BoundSignature::Kind::Subkey;
        cur.subkey = k;
      }
    } else if (const packet::UserID* u = p.get<packet::UserID>()) {
      cur.kind = BoundSignature::Kind::UserID;
      cur.uid = u;
    } else if (const packet::UserAttribute* a = p.get<packet::UserAttribute>()) {
      cur.kind = BoundSignature::Kind::UserAttribute;
      cur.ua = a;
    } else if (const packet::Signature* s = p.get<packet::Signature>(); s != nullptr && cur.primary != nullptr) {
      BoundSignature b = cur;
      b.sig = *s;
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace pypelvane::testing
