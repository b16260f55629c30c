// The packet pile: a whole packet tree read through the parser.
#include "openpgp/parse/parser.h"

#include "openpgp/types/fmt.h"

namespace pypelvane::parse {

// A pile calls recurse() without reading any body itself, so bytes the parser does not keep would
// be skipped and lost. The setting also puts the decompressed size limit in force from the start.
PacketParserSettings PacketPile::parser_settings() {
  PacketParserSettings s;
  s.buffer_unread_content = true;
  return s;
}

Result<PacketPile> PacketPile::from_bytes(std::span<const std::uint8_t> data) {
  return from_parser(PacketParser::from_bytes(data, parser_settings()));
}

Result<PacketPile> PacketPile::from_file(const std::string& path) {
  return from_parser(PacketParser::from_file(path, parser_settings()));
}

namespace {

std::vector<packet::Packet>* children_of(packet::Packet& p) {
  if (auto* c = p.get_mut<packet::CompressedData>()) {
    return &c->body.children_mut();
  }
  if (auto* s = p.get_mut<packet::SEIP>()) {
    return &s->body.children_mut();
  }
  return nullptr;
}

}  // namespace

Status PacketPile::for_each(Result<PacketParser> parser, const std::function<Status(packet::Packet)>& sink) {
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  PacketParser pp = std::move(*parser);
  // A parser already at its end passes whatever its depth: the loop does not run, the sink is not
  // called and the result is success.
  if (!pp.at_eof() && pp.depth() != 0) {
    return std::unexpected(Error::invalid_argument("Expected top-level packet, but the parser is at level " +
                                                   fmt::dec(static_cast<std::uint64_t>(pp.depth()))));
  }
  // The top-level packet being read; packets below it go into its containers. Packets come in
  // depth-first order, so a packet's container is always the last one at the level above.
  std::optional<packet::Packet> current;
  while (!pp.at_eof()) {
    // Copied before recurse(), which returns the packet the parser was on but has by then moved
    // its path to the following one.
    const std::vector<std::size_t> path = pp.path();
    PV_TRY_ASSIGN(packet::Packet p, pp.recurse());
    // A path of one index starts a new top-level packet, so the previous one can gain no more
    // children and goes to the sink.
    if (path.size() == 1) {
      if (current) {
        PV_TRY(sink(std::move(*current)));
      }
      current.emplace(std::move(p));
      continue;
    }
    // Looked up afresh for each packet, because push_back may reallocate a vector and leave a
    // pointer kept into it dangling.
    std::vector<packet::Packet>* siblings = current ? children_of(*current) : nullptr;
    // For path {2, 0, 1} the loop runs once, going from the children of packet 2 to those of its
    // last child; for {2, 0} it does not run.
    for (std::size_t i = 1; siblings != nullptr && i + 1 < path.size(); ++i) {
      siblings = siblings->empty() ? nullptr : children_of(siblings->back());
    }
    if (siblings == nullptr) {
      return std::unexpected(Error::invalid_argument("Not a container packet"));
    }
    siblings->push_back(std::move(p));
  }
  // No later packet follows the last top-level one to push it out, so it is handed over here.
  if (current) {
    PV_TRY(sink(std::move(*current)));
  }
  return ok();
}

Result<PacketPile> PacketPile::from_parser(Result<PacketParser> parser) {
  PacketPile pile;
  PV_TRY(for_each(std::move(parser), [&](packet::Packet p) -> Status {
    pile.top_.push_back(std::move(p));
    return ok();
  }));
  return pile;
}

std::vector<const packet::Packet*> PacketPile::descendants() const {
  std::vector<const packet::Packet*> out;
  auto walk = [&](auto&& self, const std::vector<packet::Packet>& level) -> void {
    for (const auto& p : level) {
      // These pointers hold only while the pile lives and its vectors stay unchanged.
      out.push_back(&p);
      const packet::ContainerBody* body = nullptr;
      if (const auto* c = p.get<packet::CompressedData>()) {
        body = &c->body;
      } else if (const auto* s = p.get<packet::SEIP>()) {
        body = &s->body;
      }
      // A container that was not entered holds bytes rather than packets, so it is listed without
      // descending.
      if (body != nullptr && body->state() == packet::ContainerBody::State::Structured) {
        self(self, body->children());
      }
    }
  };
  walk(walk, top_);
  return out;
}

std::vector<packet::Packet> PacketPile::flatten() const {
  std::vector<packet::Packet> out;
  for (const packet::Packet* p : descendants()) {
    // Copying a container copies its children too, so a nested packet appears both inside it and
    // as its own element.
    out.push_back(*p);
  }
  return out;
}

// An empty path gives null; {1, 0} gives the first child of the second top-level packet.
const packet::Packet* PacketPile::path_ref(std::span<const std::size_t> path) const {
  const std::vector<packet::Packet>* level = &top_;
  const packet::Packet* p = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] >= level->size()) {
      return nullptr;
    }
    p = &(*level)[path[i]];
    // Only a step with another index after it needs a container, so a path may end at any kind of
    // packet.
    if (i + 1 < path.size()) {
      const packet::ContainerBody* body = nullptr;
      if (const auto* c = p->get<packet::CompressedData>()) {
        body = &c->body;
      } else if (const auto* s = p->get<packet::SEIP>()) {
        body = &s->body;
      }
      if (body == nullptr) {
        return nullptr;
      }
      level = &body->children();
    }
  }
  return p;
}

}  // namespace pypelvane::parse
