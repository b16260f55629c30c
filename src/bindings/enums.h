// The enumeration classes of the Python surface.
//
// Each class holds one variant number; its variants are class attributes created once, so
// `ArmorKind.Message is ArmorKind.Message`. Values support int(), repr ("ArmorKind.Message") and
// == / != against the same class; every other comparison is NotImplemented. The classes cannot
// be instantiated or subclassed from Python.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pypelvane::bindings {

namespace nb = nanobind;

// One C++ type per Python enumeration class; `Id` tells them apart.
template <int Id>
struct EnumValue {
  std::uint8_t v;
};

enum EnumId : int {
  kArmorKind,
  kProfile,
  kCipherSuite,
  kSignatureMode,
  kSigningAlgorithm,
  kEncryptionAlgorithm,
  kDataFormat,
  kHashAlgorithm,
  kPublicKeyAlgorithm,
  kSignatureType,
  kTag,
};

using PyArmorKind = EnumValue<kArmorKind>;
using PyProfile = EnumValue<kProfile>;
using PyCipherSuite = EnumValue<kCipherSuite>;
using PySignatureMode = EnumValue<kSignatureMode>;
using PySigningAlgorithm = EnumValue<kSigningAlgorithm>;
using PyEncryptionAlgorithm = EnumValue<kEncryptionAlgorithm>;
using PyDataFormat = EnumValue<kDataFormat>;
using PyHashAlgorithm = EnumValue<kHashAlgorithm>;
using PyPublicKeyAlgorithm = EnumValue<kPublicKeyAlgorithm>;
using PySignatureType = EnumValue<kSignatureType>;
using PyTag = EnumValue<kTag>;

struct EnumInfo {
  const char* name;
  const char* doc;
  std::vector<std::string_view> variants;  // in declaration order; the index is the number
  bool compares_with_int = false;
};

// One registration function per class, so that the module adds them in its own order.
void bind_armor_kind(nb::module_& m);
void bind_profile(nb::module_& m);
void bind_cipher_suite(nb::module_& m);
void bind_signature_mode(nb::module_& m);
void bind_signing_algorithm(nb::module_& m);
void bind_encryption_algorithm(nb::module_& m);
void bind_data_format(nb::module_& m);
void bind_hash_algorithm(nb::module_& m);
void bind_public_key_algorithm(nb::module_& m);
void bind_signature_type(nb::module_& m);
void bind_tag(nb::module_& m);
void bind_key_flags(nb::module_& m);

}  // namespace pypelvane::bindings
