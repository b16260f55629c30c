// Component bundles: which check a lazy entry of each kind of component gets, and the hash
// resistance of user IDs.
#include <type_traits>

#include "openpgp/cert/cert.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::cert {

// Gives SecondPreImage only to a value that passes every test: at most 96 bytes, valid UTF-8 and
// no control characters. A 96-byte printable name can pass, while one of 97 bytes is rated
// Collision without being scanned.
types::HashResistance user_id_hash_resistance(std::span<const std::uint8_t> value) {
  if (value.size() > 96 || !fmt::valid_utf8(value)) {
    return types::HashResistance::Collision;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::uint8_t c = value[i];
    // Testing single bytes is enough here: in valid UTF-8, every byte of a multi-byte character is
    // 0x80 or above, so none can be mistaken for an ASCII control.
    if (c < 0x20 || c == 0x7F) {
      return types::HashResistance::Collision;
    }
    // U+0080 to U+009F (C1 controls) are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < value.size() && value[i + 1] >= 0x80 && value[i + 1] <= 0x9F) {
      return types::HashResistance::Collision;
    }
  }
  return types::HashResistance::SecondPreImage;
}

namespace {

// A signing-capable subkey must prove that it agrees to the binding: a primary key binding
// signature it made, embedded in the binding (RFC 9580 §5.2.1, 0x18). The hashed area is tried
// before the unhashed one.
Status check_back_signature(const packet::Signature& binding, const packet::Key& primary, const packet::Key& subkey) {
  for (const packet::SubpacketArea* area : {&binding.hashed_area, &binding.unhashed_area}) {
    for (const auto& p : area->packets()) {
      const auto* emb = std::get_if<packet::sp::EmbeddedSignature>(&p.value());
      if (emb == nullptr || emb->sig == nullptr) {
        continue;
      }
      // The check runs on a copy, so the const binding stays unchanged.
      packet::Signature back = *emb->sig;
      // A failed candidate does not end the search; one good embedded signature in either area is
      // enough.
      if (sig::verify_primary_key_binding(back, primary, subkey)) {
        return ok();
      }
    }
  }
  return std::unexpected(Error::bad_signature("Primary key binding signature missing"));
}

}  // namespace

// Builds the check that the lazy lists run on an entry. The closure holds raw pointers to this
// bundle's component and to the primary key, so it must not outlive either, nor be used after the
// bundle has moved.
template <class C, ComponentKind K>
LazySignatures::Verifier ComponentBundle<C, K>::verifier(const packet::Key& primary) const {
  const C* component_ptr = &component;
  const packet::Key* primary_ptr = &primary;
  return [component_ptr, primary_ptr](packet::Signature& s) -> Status {
    const packet::Key& pk = *primary_ptr;
    const C& c = *component_ptr;
    if constexpr (K == ComponentKind::Primary) {
      (void)c;
      return sig::verify_direct_key(s, pk, pk);
    } else if constexpr (K == ComponentKind::UserID) {
      // Self-signatures and approvals share this one verifier, so the signature type, not the list
      // it came from, picks the check.
      if (s.type == types::SignatureType::CertificationApproval) {
        return sig::verify_userid_approval(s, pk, pk, c);
      }
      return sig::verify_userid_binding(s, pk, pk, c);
    } else if constexpr (K == ComponentKind::UserAttribute) {
      if (s.type == types::SignatureType::CertificationApproval) {
        return sig::verify_user_attribute_approval(s, pk, pk, c);
      }
      return sig::verify_user_attribute_binding(s, pk, pk, c);
    } else if constexpr (K == ComponentKind::Subkey) {
      // Subkey revocations pass through here too. They need only this first check, as the back
      // signature is asked for on SubkeyBinding alone.
      PV_TRY(sig::verify_subkey_binding(s, pk, pk, c));
      if (s.type == types::SignatureType::SubkeyBinding) {
        // Flags are read from the hashed area because the signature does not cover the unhashed
        // one. A binding without key flags there needs no back signature.
        const auto* flags = s.hashed_area.get<packet::sp::KeyFlags>();
        if (flags != nullptr && flags->flags.for_signing()) {
          PV_TRY(check_back_signature(s, pk, c));
        }
      }
      return ok();
    } else {
      // Nothing defines how a signature over an unknown component is made.
      (void)c;
      return std::unexpected(Error::unsupported_signature_type(s.type));
    }
  };
}

template <class C, ComponentKind K>
std::vector<const packet::Signature*> ComponentBundle<C, K>::good_self_sigs(const packet::Key& primary) const {
  return self_sigs.good(verifier(primary));
}

template <class C, ComponentKind K>
std::vector<const packet::Signature*> ComponentBundle<C, K>::good_approvals(const packet::Key& primary) const {
  return approvals.good(verifier(primary));
}

template <class C, ComponentKind K>
std::vector<const packet::Signature*> ComponentBundle<C, K>::good_self_revs(const packet::Key& primary) const {
  return self_revs.good(verifier(primary));
}

template <class C, ComponentKind K>
std::vector<const packet::Signature*> ComponentBundle<C, K>::bad_lazy_sigs(const packet::Key& primary) const {
  // One verifier serves all three lists. Results come out as revocations, then self-signatures,
  // then approvals; third-party signatures are not looked at.
  const auto v = verifier(primary);
  auto out = self_revs.bad(v);
  for (const auto* list : {&self_sigs, &approvals}) {
    auto more = list->bad(v);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

template <class C, ComponentKind K>
void ComponentBundle<C, K>::verify_all(const packet::Key& primary) const {
  const auto v = verifier(primary);
  self_revs.verify_all(v);
  self_sigs.verify_all(v);
  approvals.verify_all(v);
}

template <class C, ComponentKind K>
types::HashResistance ComponentBundle<C, K>::hash_resistance() const
  requires(K == ComponentKind::UserID)
{
  // Zero means not yet computed, so the rating is stored plus one: a rating of 0 is kept as 1 and
  // read back as 0. Threads racing here may both compute it, but they store the same value.
  std::uint8_t v = hash_resistance_.v.load(std::memory_order_acquire);
  if (v == 0) {
    v = static_cast<std::uint8_t>(static_cast<std::uint8_t>(user_id_hash_resistance(component.value)) + 1);
    hash_resistance_.v.store(v, std::memory_order_release);
  }
  return static_cast<types::HashResistance>(v - 1);
}

// The member templates are defined in this source file, so other files can link only against the
// kinds instantiated here; a new kind needs its own line. hash_resistance is instantiated for
// UserID alone, because of its requires clause.
template class ComponentBundle<packet::Key, ComponentKind::Primary>;
template class ComponentBundle<packet::UserID, ComponentKind::UserID>;
template class ComponentBundle<packet::UserAttribute, ComponentKind::UserAttribute>;
template class ComponentBundle<packet::Key, ComponentKind::Subkey>;
template class ComponentBundle<packet::UnknownPacket, ComponentKind::Unknown>;

}  // namespace pypelvane::cert
