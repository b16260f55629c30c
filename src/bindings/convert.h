// Engine values as Python values, shared by the classes of the module: identifiers as their
// enumeration classes, the fields of a signature (read alike by Packet and Sig), and armored
// exports.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bindings/enums.h"
#include "openpgp/armor/armor.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/error.h"

namespace pypelvane::bindings {

namespace nb = nanobind;

// Identifiers become the Python variant of the same name; values without one raise
// ("Private hash algorithm: 100", "Unknown signature type: 0x99").
PyTag py_tag(types::Tag t);
PyHashAlgorithm py_hash(types::HashAlgorithm h);
PyPublicKeyAlgorithm py_pk(types::PublicKeyAlgorithm a);
PySignatureType py_sigtype(types::SignatureType t);
PyDataFormat py_format(types::DataFormat f);

std::string lower_hex(std::span<const std::uint8_t> b);

// The fields of a signature as Python reads them; None where the signature has no such field.
namespace sigfields {
int version(const packet::Signature& s);
PySignatureType type(const packet::Signature& s);
PyHashAlgorithm hash_algorithm(const packet::Signature& s);
PyPublicKeyAlgorithm key_algorithm(const packet::Signature& s);
nb::object created(const packet::Signature& s);                    // datetime
nb::object validity_period(const packet::Signature& s);            // timedelta from creation
nb::object expiration_time(const packet::Signature& s);            // datetime: creation + validity
nb::object key_validity_period(const packet::Signature& s);        // timedelta from the key's creation
std::optional<std::string> issuer_key_id(const packet::Signature& s);       // first Issuer, hashed area first
std::optional<std::string> issuer_fingerprint(const packet::Signature& s);  // first Issuer Fingerprint
nb::object signers_user_id(const packet::Signature& s);            // str with replacement characters
}  // namespace sigfields

// Writes the armor text of `data` (no headers) into `out`, which holds exactly
// armor::armored_len(kind, data.size()) octets.
void write_armored(armor::Kind kind, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
// The same as a new string. Touches no Python object: callers may run without the interpreter lock.
std::string armored(armor::Kind kind, std::span<const std::uint8_t> data);

}  // namespace pypelvane::bindings
