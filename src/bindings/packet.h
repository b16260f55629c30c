// Registration of the packet classes and the Notation class.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace pypelvane::bindings {

namespace nb = nanobind;

void bind_packet_pile(nb::module_& m);  // PacketPile (and the unregistered PacketIter)
void bind_packet(nb::module_& m);
void bind_notation(nb::module_& m);
nb::object make_notation(std::string key, std::string value);

}  // namespace pypelvane::bindings
