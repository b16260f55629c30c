// Every packet of every sample made by other implementations and of the standard vectors parses
// into its kind and writes back to the same body octets.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "openpgp/packet/header.h"
#include "openpgp/packet/packet.h"
#include "openpgp/serialize/serialize.h"
#include "test_util.h"

namespace pypelvane {
namespace {

struct RawPacket {
  types::Tag tag;
  std::vector<std::uint8_t> body;
};

// A minimal framing loop over a whole input (the streaming parser does this for real): old and
// new headers, partial bodies joined.
std::vector<RawPacket> frame(std::span<const std::uint8_t> in) {
  std::vector<RawPacket> out;
  while (!in.empty()) {
    auto ctb = packet::CTB::parse(in[0]);
    if (!ctb) {
      ADD_FAILURE() << ctb.error().display();
      return out;
    }
    in = in.subspan(1);
    RawPacket p{ctb->tag, {}};
    auto take = [&](std::size_t n) {
      n = std::min(n, in.size());
      p.body.insert(p.body.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
    };
    if (ctb->new_format) {
      while (true) {
        auto len = packet::parse_new_length(in);
        if (!len) {
          ADD_FAILURE() << "truncated length";
          return out;
        }
        take(len->value());
        if (!len->is_partial()) {
          break;
        }
      }
    } else {
      std::size_t n = in.size();
      auto be = [&](std::size_t k) {
        std::size_t v = 0;
        for (std::size_t i = 0; i < k && i < in.size(); ++i) v = (v << 8) | in[i];
        in = in.subspan(std::min(k, in.size()));
        return v;
      };
      switch (ctb->length_type) {
        case packet::OldLengthType::OneOctet: n = be(1); break;
        case packet::OldLengthType::TwoOctets: n = be(2); break;
        case packet::OldLengthType::FourOctets: n = be(4); break;
        case packet::OldLengthType::Indeterminate: break;
      }
      take(n);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::filesystem::path> samples() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"interop/keys", "interop/messages", "rfc9580", "pqc"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(testing::data_dir() / dir)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".asc" || ext == ".pgp" || ext == ".sig" || ext == ".gpg")) {
        out.push_back(e.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Packets that are kept opaque by design: symmetrically encrypted data without integrity
// protection, and the draft AEAD packet with its version 5 SKESK.
bool opaque_by_design(const RawPacket& p) {
  return p.tag == types::Tag::SED || p.tag == types::Tag::AED || (p.tag == types::Tag::SKESK && !p.body.empty() && p.body[0] == 5);
}

TEST(PacketRoundTrip, EverySamplePacket) {
  std::size_t num_files = 0, num_packets = 0;
  std::map<std::string, std::size_t> by_tag;
  for (const auto& path : samples()) {
    auto raw = testing::read_file(path);
    std::vector<std::uint8_t> binary = raw;
    if (!raw.empty() && (raw[0] & 0x80) == 0) {
      auto decoded = testing::dearmor(raw);
      if (!decoded) {
        continue;  // not OpenPGP data (e.g. a cleartext message's text part only)
      }
      binary = std::move(*decoded);
    }
    ++num_files;
    const bool tampered = path.filename().string().starts_with("tampered-");
    for (const auto& rp : frame(binary)) {
      SCOPED_TRACE(path.string() + " packet " + rp.tag.display());
      ++num_packets;
      packet::Packet p = packet::parse_body(rp.tag, rp.body);
      if (const auto* u = p.get<packet::UnknownPacket>()) {
        if (!tampered && !opaque_by_design(rp)) {
          ADD_FAILURE() << "unknown packet: " << u->error.report();
        }
      } else {
        ++by_tag[rp.tag.display()];
      }
      std::vector<std::uint8_t> back;
      ASSERT_TRUE(serialize::serialize_body(p, back));
      EXPECT_EQ(back.size(), serialize::body_len(p));
      EXPECT_TRUE(back == rp.body) << "body differs after a round trip";
      auto whole = serialize::to_bytes(p);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->size(), serialize::serialized_len(p));
    }
  }
  EXPECT_GT(num_files, 400u);
  EXPECT_GT(num_packets, 2000u);
  // Every kind of packet the corpus has is among them.
  for (const char* kind : {"Signature Packet", "Public-Key Packet", "Secret-Key Packet", "Public-Subkey Packet",
                           "Secret-Subkey Packet", "User ID Packet", "User Attribute Packet",
                           "Public-Key Encrypted Session Key Packet", "Symmetric-Key Encrypted Session Key Packet",
                           "Sym. Encrypted and Integrity Protected Data Packet", "Compressed Data Packet",
                           "One-Pass Signature Packet", "Literal Data Packet"}) {
    EXPECT_GT(by_tag[kind], 0u) << kind;
  }
}

// Hostile bodies: mutated and truncated copies of real packets parse into a packet or an unknown
// packet, and whatever was accepted writes back to exactly the octets it was read from.
TEST(PacketRoundTrip, MutatedBodiesWriteBackUnchanged) {
  std::mt19937 rng(20261216);
  std::size_t checked = 0;
  for (const auto& path : samples()) {
    auto raw = testing::read_file(path);
    if (!raw.empty() && (raw[0] & 0x80) == 0) {
      auto decoded = testing::dearmor(raw);
      if (!decoded) {
        continue;
      }
      raw = std::move(*decoded);
    }
    for (const auto& rp : frame(raw)) {
      if (rp.body.empty() || rp.body.size() > 4096) {
        continue;
      }
      for (int round = 0; round < 8; ++round) {
        auto body = rp.body;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) {
          body[rng() % body.size()] = static_cast<std::uint8_t>(rng());
        }
        if (round == 7) {
          body.resize(rng() % body.size());
        }
        packet::Packet p = packet::parse_body(rp.tag, body);
        std::vector<std::uint8_t> back;
        auto st = serialize::serialize_body(p, back);
        ASSERT_TRUE(st) << path << ": " << st.error().report();
        ASSERT_EQ(back, body) << path << " " << rp.tag.display() << " round " << round;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace pypelvane
