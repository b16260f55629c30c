// The parser's hashing layer: sits under the bodies of the packets of a one-pass-signed level and
// feeds every octet consumed through it to the hash contexts of its cookie's signature groups as
// its hashing state says: Enabled, every group (the literal data's content); Notarized, every
// group but the newest (the bodies of one-pass signatures and signatures, which a signature over
// a nested signed message covers); Disabled, none (headers, the literal packet's fields, partial
// body chunk headers, other packets). A stash of octets of a nested one-pass signature goes to the
// group before the newest first.
//
// The literal data's content is signed by the one-pass signatures of every enclosing level too
// (OPS, COMPRESSED{LITERAL}, SIG signs the literal data): their hashing layers lie further down
// the stack and see only the container's octets (compressed or encrypted), so an Enabled layer
// also feeds what it reads to every group of the hashing layers below it.
#pragma once

#include <algorithm>

#include "buffered_reader/layer.h"

namespace pypelvane::parse {

template <class C>
class HashedReader final : public br::Layer<C> {
 public:
  HashedReader(std::unique_ptr<br::BufferedReader<C>> inner, C cookie) : br::Layer<C>(std::move(inner), std::move(cookie)) {}

  Result<br::Bytes> data(std::size_t n) override { return this->in().data(n); }
  Result<br::Bytes> data_strict(std::size_t n) override { return this->in().data_strict(n); }
  br::Bytes buffer() const override { return this->in().buffer(); }

  br::Bytes consume(std::size_t n) override {
    const br::Bytes before = this->in().consume(n);
    feed(before.first(std::min(n, before.size())));
    return before;
  }

  std::string_view kind_name() const override { return "HashedReader"; }

 private:
  void feed(br::Bytes data) {
    if (data.empty()) {
      return;
    }
    flush_stash();
    C& c = this->cookie_edit();
    if (c.hashing == HashingState::Disabled) {
      return;
    }
    std::size_t groups = c.sig_groups.size();
    if (c.hashing == HashingState::Notarized && groups > 0) {
      --groups;  // every group but the newest
    }
    for (std::size_t i = 0; i < groups; ++i) {
      for (auto& h : c.sig_groups[i].hashes) {
        h.update(data);
      }
    }
    if (c.hashing == HashingState::Enabled) {
      for (br::BufferedReader<C>* r = &this->in(); r != nullptr; r = r->inner_mut()) {
        if (auto* below = dynamic_cast<HashedReader*>(r)) {
          below->feed_enclosing(data);
        }
      }
    }
  }

  // Literal data of a deeper level: every group of this layer signs it.
  void feed_enclosing(br::Bytes data) {
    flush_stash();
    for (auto& g : this->cookie_edit().sig_groups) {
      for (auto& h : g.hashes) {
        h.update(data);
      }
    }
  }

  void flush_stash() {
    C& c = this->cookie_edit();
    if (c.hash_stash.empty()) {
      return;
    }
    if (c.sig_groups.size() >= 2) {
      for (auto& h : c.sig_groups[c.sig_groups.size() - 2].hashes) {
        h.update(c.hash_stash);
      }
    }
    c.hash_stash.clear();
  }
};

}  // namespace pypelvane::parse
