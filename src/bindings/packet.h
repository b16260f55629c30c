// Registration of the packet classes and the Notation class.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "openpgp/packet/packet.h"
#include "openpgp/packet/userid.h"

namespace pypelvane::bindings {

namespace nb = nanobind;

// The value of a pypelvane.packet.Packet object.
struct PyPacket {
  packet::Packet packet;
  // The user ID parse is computed once per packet.
  mutable std::optional<std::optional<packet::UserIdParts>> uid_parts;
};

// The value of a pypelvane.Notation object.
struct PyNotation {
  std::string key;
  std::string value;
};

nb::object make_notation(std::string key, std::string value);

}  // namespace pypelvane::bindings
