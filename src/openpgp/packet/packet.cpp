/*
 * Builds and compares container bodies and packets, and finds the key ID of a one-pass signature's
 * issuer. Copies of a container body share one child list until mutable access is requested on one
 * of them, which then gets a list of its own.
 */
#include "openpgp/packet/packet.h"

namespace pypelvane::packet {

ContainerBody ContainerBody::unprocessed(Bytes bytes) {
  ContainerBody b;
  b.state_ = State::Unprocessed;
  b.bytes_ = std::move(bytes);
  return b;
}

ContainerBody ContainerBody::processed(Bytes bytes) {
  ContainerBody b = unprocessed(std::move(bytes));
  b.state_ = State::Processed;
  return b;
}

ContainerBody ContainerBody::structured(std::vector<Packet> children) {
  ContainerBody b;
  b.state_ = State::Structured;
  b.children_ = std::make_shared<std::vector<Packet>>(std::move(children));
  return b;
}

const std::vector<Packet>& ContainerBody::children() const {
  // Static, so the returned reference stays valid when there is no child list.
  static const std::vector<Packet> kNone;
  return children_ ? *children_ : kNone;
}

// Ask again after copying the body: a reference obtained earlier would write into the list the
// copy now shares.
std::vector<Packet>& ContainerBody::children_mut() {
  if (!children_) {
    children_ = std::make_shared<std::vector<Packet>>();
  } else if (children_.use_count() > 1) {
    children_ = std::make_shared<std::vector<Packet>>(*children_);  // copy on write
  }
  return *children_;
}

bool operator==(const ContainerBody& a, const ContainerBody& b) {
  // Compares the children themselves, not the pointers, so a missing list equals an empty one.
  return a.state_ == b.state_ && a.bytes_ == b.bytes_ && a.children() == b.children();
}

bool operator==(const Packet& a, const Packet& b) {
  if (a.tag_ != b.tag_ || a.body_.index() != b.body_.index()) {
    return false;
  }
  return a.body_ == b.body_;
}

types::KeyID OnePassSig::issuer_keyid() const {
  if (const auto* fp = std::get_if<types::Fingerprint>(&issuer)) {
    return types::KeyID::from_fingerprint(*fp);
  }
  return std::get<types::KeyID>(issuer);
}

}  // namespace pypelvane::packet
