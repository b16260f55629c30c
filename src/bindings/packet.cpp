// pypelvane.packet: PacketPile, PacketIter, Packet and their conversions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "bindings/convert.h"
#include "bindings/enums.h"
#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "bindings/packet.h"
#include "openpgp/packet/key.h"
#include "openpgp/packet/userid.h"
#include "openpgp/parse/framing.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::bindings {

namespace {

// The packets of a pile in the order Python sees them (containers before their contents).
// A keyring is mostly signatures, and a parsed signature takes about five times the memory of its
// octets: a packet whose body parses on its own (a key, a signature, a user ID, ...) is kept as
// its body octets, stored back to back, and parsed again when Python asks for it. Containers,
// literal data, packets the parser kept as unknown and secret keys (whose secrets must stay in
// memory that is wiped) stay parsed.
class FlatPile {
 public:
  // Feeds the parser's packets to add one by one. An error from the parser or from add fails the
  // whole read, and the partly filled pile is dropped. The result points to a const pile, so
  // nothing is added once Python can see it and iterators may share it.
  static Result<std::shared_ptr<const FlatPile>> read(Result<parse::PacketParser> parser) {
    auto pile = std::make_shared<FlatPile>();
    PV_TRY(parse::PacketPile::for_each(std::move(parser), [&](packet::Packet p) { return pile->add(std::move(p)); }));
    return pile;
  }

  std::size_t size() const { return entries_.size(); }
  // Returns a packet of its own to the caller: a copy of a parsed one, or a fresh parse of the
  // stored body. The index is not checked here, so the caller compares it with size() first, as
  // iter_next does.
  packet::Packet at(std::size_t i) const {
    const Entry& e = entries_[i];
    return e.parsed != nullptr ? *e.parsed : packet::parse_body(e.tag, std::span(e.octets, e.len));
  }

 private:
  // An entry owns nothing: `parsed` points into kept_ and `octets` into blocks_. Both containers
  // must therefore live as long as the entries and must not move what they hold.
  struct Entry {
    const packet::Packet* parsed;  // or null: the packet is the body `octets` under `tag`
    const std::uint8_t* octets;
    std::uint32_t len;  // a body that is not data fits a packet length
    types::Tag tag;
  };

  // Adds one top-level packet, either as a single entry of stored octets or as parsed entries for
  // the packet and its contents. Entries are appended as packets arrive, which is what keeps the
  // pile in reading order.
  Status add(packet::Packet p) {
    const types::Tag tag = p.tag();
    if (!p.is_unknown() && !packet::is_data_packet(tag) && tag != types::Tag::SecretKey && tag != types::Tag::SecretSubkey) {
      // The buffer is cleared rather than recreated, so its capacity serves the next packet and a
      // large keyring does not allocate one per body.
      scratch_.clear();
      // A body that cannot be serialized is no error: control falls through to the parsed path.
      // This works because `p` has not been moved from yet.
      if (serialize::serialize_body(p, scratch_)) {  // the body as it was read (bodies round-trip exactly)
        entries_.push_back({nullptr, store(scratch_), static_cast<std::uint32_t>(scratch_.size()), tag});
        return ok();
      }
    }
    // The packet is wrapped in a pile of its own so that descendants() can walk it and whatever it
    // contains in one pass.
    std::vector<packet::Packet> one;
    one.push_back(std::move(p));  // (a braced list would copy it)
    // The pile goes to its final place before pointers into it are taken. Appending to a deque
    // leaves references to earlier elements valid, so entries made for previous packets stay good.
    const parse::PacketPile& kept = kept_.emplace_back(std::move(one));
    // A container with two packets inside yields three entries, the container first. A packet
    // without contents yields one.
    for (const packet::Packet* q : kept.descendants()) {
      entries_.push_back({q, nullptr, 0, q->tag()});
    }
    return ok();
  }

  // Copies `octets` into the current block, or a new one when they do not fit (blocks never move,
  // so what is stored is never copied again).
  const std::uint8_t* store(std::span<const std::uint8_t> octets) {
    // 1 << 20 is 1,048,576 octets, so many small bodies share one allocation.
    constexpr std::size_t kBlock = 1 << 20;
    // The rest of a block is given up when a body does not fit: with 300 octets free, a body of
    // 500 opens a new block and the 300 stay unused. The test for no blocks at all gives even an
    // empty first body a valid address.
    if (blocks_.empty() || block_free_ < octets.size()) {
      // A body larger than kBlock gets a block of exactly its size. That leaves no free room, so
      // the next body that is not empty opens another block.
      const std::size_t size = std::max(kBlock, octets.size());
      // The block starts uninitialized, which saves clearing it. Entries refer just to the part
      // that has been copied in.
      blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
      block_free_ = size;
      block_end_ = blocks_.back().get();
    }
    std::uint8_t* at = block_end_;
    std::copy(octets.begin(), octets.end(), at);
    // The end pointer and the free count move together; the fit test above relies on their
    // describing the same block.
    block_end_ += octets.size();
    block_free_ -= octets.size();
    return at;
  }

  std::vector<Entry> entries_;
  std::deque<parse::PacketPile> kept_;  // one top-level packet each; a deque keeps them in place
  // Growing this vector moves the owning pointers but not the arrays they own, so the addresses
  // kept in entries stay valid.
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint8_t* block_end_ = nullptr;
  std::size_t block_free_ = 0;
  std::vector<std::uint8_t> scratch_;
};
using Packets = std::shared_ptr<const FlatPile>;

// Python's handle on a pile. It shares ownership with the iterators made from it, so an iterator
// keeps working after the PacketPile object is gone.
struct PyPacketPile {
  Packets packets;
};

// The position belongs to the iterator and not to the pile, so several loops can run over one pile
// independently.
struct PyPacketIter {
  Packets packets;
  std::size_t pos = 0;
};

// nb::steal takes over the reference that the conversion returns; borrowing it instead would leak
// one reference per call.
nb::object datetime(types::Timestamp t) { return nb::steal(py::to_datetime(t)); }
nb::object timedelta(types::Duration d) { return nb::steal(py::to_timedelta(d)); }
// Packet text is raw octets with no guarantee of being valid UTF-8, so it is decoded by to_str.
// The length is passed along, and a zero octet does not end the text.
nb::object text(std::span<const std::uint8_t> bytes) {
  return nb::steal(py::to_str(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}
nb::bytes py_bytes(std::span<const std::uint8_t> b) { return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

// These three give null when the packet holds another type; the property getters turn that null
// into None.
const packet::Key* key_of(const PyPacket& p) { return p.packet.get<packet::Key>(); }
const packet::Signature* sig_of(const PyPacket& p) { return p.packet.get<packet::Signature>(); }
const packet::Literal* literal_of(const PyPacket& p) { return p.packet.get<packet::Literal>(); }

// Splits the user ID on first use and caches the result in the packet, since the name, email and
// comment getters each call this twice. The outer optional says whether the work was done, the
// inner one whether there are parts. The reference is valid as long as `p`.
const std::optional<packet::UserIdParts>& uid_parts(const PyPacket& p) {
  if (!p.uid_parts) {
    const auto* uid = p.packet.get<packet::UserID>();
    // The cache is filled even when the packet is not a user ID, so that negative answer is
    // remembered too.
    p.uid_parts.emplace(uid ? packet::parse_user_id(uid->value) : std::nullopt);
  }
  return *p.uid_parts;
}

template <class T>
const T* first_in_areas(const packet::Signature& s) {
  // The hashed area comes first, so its subpacket wins when both areas have one. The unhashed area
  // is not covered by the signature and serves as the fallback. The pointer returned points into
  // `s`.
  for (const packet::SubpacketArea* area : {&s.hashed_area, &s.unhashed_area}) {
    for (const auto& sp : area->packets()) {
      if (const auto* v = std::get_if<T>(&sp.value())) {
        return v;
      }
    }
  }
  return nullptr;
}

// A signature field for a Packet: None when the packet is not a signature.
template <auto F>
nb::object on_signature(const PyPacket& p) {
  const packet::Signature* s = sig_of(p);
  // The cast also turns an empty optional from F into None, so a missing subpacket and a packet of
  // another type look the same to Python.
  return s ? nb::cast(F(*s)) : nb::none();
}

}  // namespace

PyTag py_tag(types::Tag t) { return py_enum<kTag>(t); }
PyHashAlgorithm py_hash(types::HashAlgorithm h) { return py_enum<kHashAlgorithm>(h); }
PyPublicKeyAlgorithm py_pk(types::PublicKeyAlgorithm a) { return py_enum<kPublicKeyAlgorithm>(a); }
PySignatureType py_sigtype(types::SignatureType t) { return py_enum<kSignatureType>(t); }
PyDataFormat py_format(types::DataFormat f) { return py_enum<kDataFormat>(f); }

std::string lower_hex(std::span<const std::uint8_t> b) { return fmt::hex(b, false, fmt::Case::Lower); }

namespace sigfields {

int version(const packet::Signature& s) { return s.version; }
PySignatureType type(const packet::Signature& s) { return py_sigtype(s.type); }
PyHashAlgorithm hash_algorithm(const packet::Signature& s) { return py_hash(s.hash_algo); }
PyPublicKeyAlgorithm key_algorithm(const packet::Signature& s) { return py_pk(s.pk_algo); }

// None when the signature has no creation time.
nb::object created(const packet::Signature& s) {
  auto t = s.creation_time();
  return t ? datetime(*t) : nb::none();
}

// A period of zero is passed on as a zero timedelta; the reading of zero as "never expires" is
// left to expiration_time.
nb::object validity_period(const packet::Signature& s) {
  auto d = s.signature_validity_period();
  return d ? timedelta(*d) : nb::none();
}

// None has three causes here: no creation time, no validity period, or a period of zero. As an
// example of the range concern, a creation time of 4,294,967,000 plus 1,000 seconds is
// 4,294,968,000, above the 32-bit maximum of 4,294,967,295.
nb::object expiration_time(const packet::Signature& s) {
  auto t = s.creation_time();
  auto d = s.signature_validity_period();
  // A validity period of zero means the signature never expires (RFC 9580 §5.2.3.18).
  if (!t || !d || d->secs() == 0) {
    return nb::none();
  }
  // Computed in Python: creation plus validity may pass the 32-bit range.
  return datetime(*t) + timedelta(*d);
}

// This period counts from the creation of the key, which the signature does not carry, so it is
// returned as a duration and no date is computed.
nb::object key_validity_period(const packet::Signature& s) {
  auto d = s.key_validity_period();
  return d ? timedelta(*d) : nb::none();
}

// The issuer is a hint for finding the key and may stand in either area, hence the search through
// both.
std::optional<std::string> issuer_key_id(const packet::Signature& s) {
  const auto* i = first_in_areas<packet::sp::Issuer>(s);
  return i ? std::optional(lower_hex(i->keyid.octets())) : std::nullopt;
}

std::optional<std::string> issuer_fingerprint(const packet::Signature& s) {
  const auto* i = first_in_areas<packet::sp::IssuerFingerprint>(s);
  return i ? std::optional(lower_hex(i->fp.octets())) : std::nullopt;
}

// Looks in the hashed area alone, unlike the issuer lookups: a signer's user ID in the unhashed
// area is reported as None.
nb::object signers_user_id(const packet::Signature& s) {
  const auto* u = s.hashed_area.get<packet::sp::SignersUserID>();
  return u ? text(u->uid) : nb::none();
}

}  // namespace sigfields

namespace {

// Bound with ReleaseGil, as is pile_from_file, so neither may touch Python objects. They return a
// plain struct, and errors travel in the Result.
Result<PyPacketPile> pile_from_bytes(std::span<const std::uint8_t> bytes) {
  PV_TRY_ASSIGN(auto pile, FlatPile::read(parse::PacketParser::from_bytes(bytes, parse::PacketPile::parser_settings())));
  return PyPacketPile{std::move(pile)};
}

Result<PyPacketPile> pile_from_file(py::Path path) {
  PV_TRY_ASSIGN(auto pile, FlatPile::read(parse::PacketParser::from_file(path.value, parse::PacketPile::parser_settings())));
  return PyPacketPile{std::move(pile)};
}

// Counts entries, so packets inside containers are included: a container holding two packets
// counts as three.
std::size_t pile_len(const PyPacketPile& p) { return p.packets->size(); }
PyPacketIter pile_iter(const PyPacketPile& p) { return PyPacketIter{p.packets, 0}; }
std::string pile_repr(const PyPacketPile& p) { return "<PacketPile len=" + std::to_string(p.packets->size()) + ">"; }

// Returns the same iterator with a new reference, so a for loop over a partly used iterator goes
// on from its current position.
nb::object iter_self(nb::handle self) { return nb::borrow(self); }
PyPacket iter_next(PyPacketIter& i) {
  if (i.pos >= i.packets->size()) {
    // This call has to leave the function by throwing, as the code below would otherwise index
    // past the end. The position is not advanced, so an exhausted iterator stays exhausted.
    py::stop_iteration();
  }
  // The empty braces leave the user ID cache unset. Going over a pile twice gives separate Packet
  // objects that share no state.
  return PyPacket{i.packets->at(i.pos++), {}};
}

Result<std::vector<std::uint8_t>> packet_bytes(const PyPacket& p) { return serialize::to_bytes(p.packet); }
std::string packet_repr(const PyPacket& p) {
  const types::Tag t = p.packet.tag();
  if (t.is_named()) {
    return "<Packet tag=Tag." + std::string(types::Tag::kTable.named[t.named_index()].name) + ">";
  }
  // A tag without a name shows its number, so an unnamed tag 30 prints as <Packet
  // tag=Unknown(30)>.
  return "<Packet tag=Unknown(" + fmt::dec(t.octet()) + ")>";
}

}  // namespace

py::Table packet_pile_table() {
  return {
      py::class_<PyPacketPile>(
          "PacketPile", "A parsed sequence of OpenPGP packets, containers followed by their contents.",
          {
              py::static_method<&pile_from_bytes>(
            "from_bytes", {"bytes"}, "Parse OpenPGP data (binary or ASCII-armored). Runs without the interpreter lock.",
                  py::ReleaseGil),
              py::static_method<&pile_from_file>(
                  "from_file", {"path"}, "Parse the OpenPGP data (binary or ASCII-armored) in the file at ``path``.",
                  py::ReleaseGil),
              py::method<&pile_len>("__len__", {}, "The number of packets."),
              py::method<&pile_iter>("__iter__", {}, "An iterator over the packets."),
              py::method<&pile_repr>("__repr__", {}, ""),
          }),
      // The iterator type has no module attribute of its own. It lives for the whole process: hold
      // a reference of our own before removing the attribute, which would otherwise be its last one.
      {"PacketIter",
       [](nb::handle m) {
         // The class is registered by adding it to the module, which has to happen before __iter__
         // can hand an iterator to Python.
         py::add(m, {py::class_<PyPacketIter>("PacketIter", "An iterator over the packets of a PacketPile.",
                                              {
                                                  py::method<&iter_self>("__iter__", {}, "The iterator itself."),
                                                  py::method<&iter_next>("__next__", {}, "The next packet."),
                                              })});
         // getattr returns a temporary that gives its own reference back at the end of the
         // statement; the extra one from inc_ref is never released and keeps the type alive after
         // delattr.
         nb::getattr(m, "PacketIter").inc_ref();
         nb::delattr(m, "PacketIter");
       }},
  };
}

// The unary plus turns each captureless lambda into a plain function pointer. Getters signal "does
// not apply" with an empty optional or nb::none(), and both reach Python as None.
py::Row packet_class() {
  return py::class_<PyPacket>("Packet", "One OpenPGP packet. Accessors that do not apply to the packet return None.", {
      py::property("tag", +[](const PyPacket& p) { return py_tag(p.packet.tag()); }, "The packet's type."),
      py::property("body",
          +[](const PyPacket& p) -> Result<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> out;
            // A serialization failure is returned through the Result and not as None, since every
            // packet is expected to have a body.
            PV_TRY(serialize::serialize_body(p.packet, out));
            return out;
          },
          "The serialized body, without the packet header."),
      py::method<&packet_bytes>("__bytes__", {}, "The packet in its binary form, header included."),
      py::method<&packet_repr>("__repr__", {}, ""),

      // Keys.
      py::property("fingerprint",
          +[](const PyPacket& p) -> std::optional<std::string> {
            const packet::Key* k = key_of(p);
            if (!k) {
              return std::nullopt;
            }
            // The fingerprint is computed from the key on each access and not cached. This getter
            // returns an optional, not a Result, so a failure goes through unwrap.
            return lower_hex(py::unwrap(packet::key_fingerprint(*k)).octets());
          },
          "The key's fingerprint in lowercase hexadecimal."),
      py::property("key_id",
          +[](const PyPacket& p) -> std::optional<std::string> {
            const packet::Key* k = key_of(p);
            if (!k) {
              return std::nullopt;
            }
            // A key packet does not store its key ID; it is cut from the fingerprint. For a
            // version 4 key it is the last 8 octets, for a version 6 key the first 8, giving 16
            // hexadecimal digits.
            return lower_hex(types::KeyID::from_fingerprint(py::unwrap(packet::key_fingerprint(*k))).octets());
          },
          "The key's key ID in lowercase hexadecimal."),
      py::property("key_created",
          +[](const PyPacket& p) -> nb::object {
            const packet::Key* k = key_of(p);
            return k ? datetime(k->creation_time) : nb::none();
          },
          "The key's creation time."),
      py::property("key_algorithm",
          +[](const PyPacket& p) -> std::optional<PyPublicKeyAlgorithm> {
            const packet::Key* k = key_of(p);
            if (!k) {
              return std::nullopt;
            }
            return py_pk(k->pk_algo);
          },
          "The key's public key algorithm."),

      // User IDs.
      py::property("user_id",
          +[](const PyPacket& p) -> nb::object {
            const auto* u = p.packet.get<packet::UserID>();
            // An empty user ID gives an empty string, which is different from the None of other
            // packets.
            return u ? text(u->value) : nb::none();
          },
          "The user ID, decoded as UTF-8 with replacement characters."),
      py::property("user_id_name",
                   +[](const PyPacket& p) { return uid_parts(p) ? uid_parts(p)->name : std::nullopt; },
                   "The name part of the user ID, if it has one."),
      py::property("user_id_email",
                   +[](const PyPacket& p) { return uid_parts(p) ? uid_parts(p)->email : std::nullopt; },
                   "The e-mail address of the user ID, if it has one."),
      py::property("user_id_comment",
                   +[](const PyPacket& p) { return uid_parts(p) ? uid_parts(p)->comment : std::nullopt; },
                   "The comment of the user ID, if it has one."),

      // Signatures.
      py::property("signature_version", &on_signature<&sigfields::version>, "The signature's version: 3, 4 or 6."),
      py::property("signature_type", &on_signature<&sigfields::type>, "The signature's type."),
      py::property("hash_algorithm", &on_signature<&sigfields::hash_algorithm>, "The signature's hash algorithm."),
      py::property("signature_created", &on_signature<&sigfields::created>, "The signature creation time."),
      py::property("signature_validity_period", &on_signature<&sigfields::validity_period>,
                      "How long after its creation the signature expires."),
      py::property("signature_expiration_time", &on_signature<&sigfields::expiration_time>,
                      "The signature's expiration time."),
      py::property("key_validity_period", &on_signature<&sigfields::key_validity_period>,
                      "How long after the key's creation the key expires."),
      py::property("issuer_key_id", &on_signature<&sigfields::issuer_key_id>,
                      "The key ID of the first issuer subpacket."),
      py::property("issuer_fingerprint", &on_signature<&sigfields::issuer_fingerprint>,
                      "The fingerprint of the first issuer fingerprint subpacket."),
      py::property("signers_user_id", &on_signature<&sigfields::signers_user_id>, "The signer's user ID subpacket."),
      py::property("key_flags",
          +[](const PyPacket& p) -> std::optional<types::KeyFlags> {
            const packet::Signature* s = sig_of(p);
            // None covers both a packet that is not a signature and a signature without key flags.
            return s ? s->key_flags() : std::nullopt;
          },
          "The key flags subpacket."),
      py::property("notations",
          +[](const PyPacket& p) -> nb::object {
            const packet::Signature* s = sig_of(p);
            if (!s) {
              // None means the packet is not a signature; a signature without notations gives an
              // empty list.
              return nb::none();
            }
            nb::list out;
            // Notations in the unhashed area are left out because the signature does not cover
            // them. Repeated names are kept as separate items.
            for (const auto& sp : s->hashed_area.packets()) {
              if (const auto* n = std::get_if<packet::sp::NotationData>(&sp.value())) {
                // The value goes through a Python str and back so that octets that are not UTF-8
                // are replaced. Kept raw, they would make the later conversion to str fail when
                // Python reads the notation.
                std::string value = nb::cast<std::string>(text(n->value));
                out.append(make_notation(n->name, std::move(value)));
              }
            }
            return out;
          },
          "The notations of the signature, in order."),
      py::property("primary_userid",
          +[](const PyPacket& p) -> std::optional<bool> {
            const packet::Signature* s = sig_of(p);
            // None and False differ: None means no such subpacket in the hashed area, False means
            // the subpacket is there and says no.
            const auto* v = s ? s->hashed_area.get<packet::sp::PrimaryUserID>() : nullptr;
            return v ? std::optional(v->value) : std::nullopt;
          },
          "The primary user ID flag."),
      py::property("exportable",
          +[](const PyPacket& p) -> std::optional<bool> {
            const packet::Signature* s = sig_of(p);
            const auto* v = s ? s->hashed_area.get<packet::sp::ExportableCertification>() : nullptr;
            // None must not be read as False: under OpenPGP a certification without this subpacket
            // is exportable.
            return v ? std::optional(v->value) : std::nullopt;
          },
          "The exportable certification flag."),

      // One-pass signatures.
      py::property("ops_issuer",
          +[](const PyPacket& p) -> std::optional<std::string> {
            const auto* o = p.packet.get<packet::OnePassSig>();
            return o ? std::optional(lower_hex(o->issuer_keyid().octets())) : std::nullopt;
          },
          "The issuer key ID of the one-pass signature."),
      py::property("ops_signature_type",
          +[](const PyPacket& p) -> std::optional<PySignatureType> {
            const auto* o = p.packet.get<packet::OnePassSig>();
            return o ? std::optional(py_sigtype(o->type)) : std::nullopt;
          },
          "The signature type of the one-pass signature."),

      // Literal data.
      py::property("literal_data",
          +[](const PyPacket& p) -> nb::object {
            const packet::Literal* l = literal_of(p);
            // The content is copied into a new bytes object on each access. Empty literal data
            // gives empty bytes, not None.
            return l ? nb::object(py_bytes(l->body.bytes())) : nb::none();
          },
          "The literal data."),
      py::property("literal_filename",
          +[](const PyPacket& p) -> nb::object {
            const packet::Literal* l = literal_of(p);
            // The literal packet format always has a name field, so an empty name means that none
            // was given and becomes None.
            return l && !l->filename.empty() ? text(l->filename) : nb::none();
          },
          "The file name of the literal data."),
      py::property("literal_date",
          +[](const PyPacket& p) -> nb::object {
            const packet::Literal* l = literal_of(p);
            // None stands for a literal packet without a date as well as for a packet of another
            // type.
            return l && l->date ? datetime(*l->date) : nb::none();
          },
          "The date of the literal data."),
      py::property("literal_format",
          +[](const PyPacket& p) -> std::optional<PyDataFormat> {
            const packet::Literal* l = literal_of(p);
            return l ? std::optional(py_format(l->format)) : std::nullopt;
          },
          "The format of the literal data."),
  });
}

}  // namespace pypelvane::bindings
