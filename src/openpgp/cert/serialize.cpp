// Writing certificates: public form, transferable secret key form, and their export variants.
//
// Order: the primary key and its signatures, then user IDs, user attributes, subkeys and unknown
// components, each followed by its signatures (good self-revocations, good self-signatures, good
// approvals, third-party certifications, third-party revocations, then the self-signatures that
// did not verify, so that they stay with their component), and last the signatures that belong to
// no component.
#include "openpgp/cert/cert.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane::cert {

namespace {

bool exportable(const packet::Signature& s) { return static_cast<bool>(s.exportable()); }

bool any_exportable(const std::vector<const packet::Signature*>& sigs) {
  return std::any_of(sigs.begin(), sigs.end(), [](const packet::Signature* s) { return exportable(*s); });
}

class Writer {
 public:
  Writer(const packet::Key& primary, bool export_only) : primary_(primary), export_only_(export_only) {}

  std::vector<packet::Packet> out;

  void sig(const packet::Signature& s) {
    if (!export_only_ || exportable(s)) {
      out.emplace_back(types::Tag::Signature, s);
    }
  }

  // Whether the component may be written in export form: an exportable good self-signature or
  // self-revocation.
  template <class B>
  bool has_exportable_binding(const B& b) const {
    return any_exportable(b.good_self_sigs(primary_)) || any_exportable(b.good_self_revs(primary_));
  }

  template <class B>
  void sigs_of(const B& b) {
    for (const auto* s : b.good_self_revs(primary_)) {
      sig(*s);
    }
    for (const auto* s : b.good_self_sigs(primary_)) {
      sig(*s);
    }
    for (const auto* s : b.good_approvals(primary_)) {
      sig(*s);
    }
    for (const auto& s : b.other_certs) {
      sig(s);
    }
    for (const auto& s : b.other_revs) {
      sig(s);
    }
    for (const auto* s : b.bad_lazy_sigs(primary_)) {
      sig(*s);
    }
  }

 private:
  const packet::Key& primary_;
  bool export_only_;
};

packet::Packet key_packet(const packet::Key& k, bool primary, Cert::Form form) {
  if (form == Cert::Form::Tsk && k.secret.has_value()) {
    return packet::Packet(primary ? types::Tag::SecretKey : types::Tag::SecretSubkey, k);
  }
  packet::Key pub;
  pub.version = k.version;
  pub.creation_time = k.creation_time;
  pub.pk_algo = k.pk_algo;
  pub.mpis = k.mpis;
  return packet::Packet(primary ? types::Tag::PublicKey : types::Tag::PublicSubkey, std::move(pub));
}

}  // namespace

Result<std::vector<packet::Packet>> Cert::to_packets(Form form, bool export_only) const {
  const packet::Key& pk = primary_key();
  Writer w(pk, export_only);
  if (export_only) {
    bool any = w.has_exportable_binding(primary_);
    for (const auto& b : user_ids_) {
      any = any || w.has_exportable_binding(b);
    }
    for (const auto& b : user_attrs_) {
      any = any || w.has_exportable_binding(b);
    }
    if (!any) {
      return std::vector<packet::Packet>();
    }
  }
  w.out.push_back(key_packet(pk, true, form));
  w.sigs_of(primary_);
  for (const auto& b : user_ids_) {
    if (!export_only || w.has_exportable_binding(b)) {
      w.out.emplace_back(types::Tag::UserID, b.component);
      w.sigs_of(b);
    }
  }
  for (const auto& b : user_attrs_) {
    if (!export_only || w.has_exportable_binding(b)) {
      w.out.emplace_back(types::Tag::UserAttribute, b.component);
      w.sigs_of(b);
    }
  }
  for (const auto& b : subkeys_) {
    if (!export_only || w.has_exportable_binding(b)) {
      w.out.push_back(key_packet(b.component, false, form));
      w.sigs_of(b);
    }
  }
  for (const auto& b : unknowns_) {
    if (export_only) {
      bool any = false;
      for (const auto* list : {&b.self_sigs.signatures(), &b.other_certs, &b.approvals.signatures(),
                               &b.self_revs.signatures(), &b.other_revs}) {
        any = any || std::any_of(list->begin(), list->end(), exportable);
      }
      if (!any) {
        continue;
      }
    }
    w.out.emplace_back(b.component.tag, b.component);
    w.sigs_of(b);
  }
  for (const auto& p : bad_) {
    if (const auto* s = p.get<packet::Signature>()) {
      w.sig(*s);
    } else if (!export_only) {
      // A signature whose body did not parse: kept as read, but never exported.
      w.out.push_back(p);
    }
  }
  return std::move(w.out);
}

Status Cert::serialize(types::Sink& sink, Form form, bool export_only) const {
  PV_TRY_ASSIGN(auto packets, to_packets(form, export_only));
  for (const auto& p : packets) {
    PV_TRY(pypelvane::serialize::serialize(p, sink));
  }
  return ok();
}

Result<std::vector<std::uint8_t>> Cert::to_bytes(Form form, bool export_only) const {
  types::VecSink sink;
  PV_TRY(serialize(sink, form, export_only));
  return sink.take();
}

}  // namespace pypelvane::cert
