// The enumeration classes of the Python surface, one table each.
//
// Each class holds one variant number; its variants are class attributes created once, so
// `ArmorKind.Message is ArmorKind.Message`. Values support int(), repr ("ArmorKind.Message") and
// == / != against the same class; every other comparison is NotImplemented. The classes cannot
// be instantiated or subclassed from Python.
//
// A table (Enum<Id>) gives the class's name and doc and its variants in order, the index being
// the variant's number. The variants of the classes made here stand for engine values, listed
// with them: engine_value() is the one way from a Python variant to the engine. The classes of
// OpenPGP identifiers (Tag, HashAlgorithm, ...) take their variants from the identifier's own
// table; py_enum() is the one way from an identifier to its variant.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/armor/armor.h"
#include "openpgp/cert/builder.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/profile.h"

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

// How sign() signs.
enum class SignatureMode : std::uint8_t { Inline, Detached, Clear };

template <class T>
struct Variant {
  std::string_view name;
  T value;
};

template <int Id>
struct Enum;

template <>
struct Enum<kArmorKind> {
  static constexpr const char* name = "ArmorKind";
  static constexpr const char* doc = "The kind of data an ASCII armor block holds.";
  static constexpr std::array variants{
      Variant<armor::Kind>{"PublicKey", armor::Kind::PublicKey},
      Variant<armor::Kind>{"SecretKey", armor::Kind::SecretKey},
      Variant<armor::Kind>{"Message", armor::Kind::Message},
      Variant<armor::Kind>{"Signature", armor::Kind::Signature},
  };
};

template <>
struct Enum<kProfile> {
  static constexpr const char* name = "Profile";
  static constexpr const char* doc =
      "The OpenPGP profile of generated keys: RFC 4880 (version 4) or RFC 9580 (version 6).";
  static constexpr std::array variants{
      Variant<types::Profile>{"RFC4880", types::Profile::RFC4880},
      Variant<types::Profile>{"RFC9580", types::Profile::RFC9580},
  };
};

template <>
struct Enum<kCipherSuite> {
  using S = cert::CipherSuite;
  static constexpr const char* name = "CipherSuite";
  static constexpr const char* doc = "The algorithms of a generated certificate.";
  static constexpr std::array variants{
      Variant<S>{"Cv25519", S::Cv25519},       Variant<S>{"Cv448", S::Cv448}, Variant<S>{"RSA2k", S::RSA2k},
      Variant<S>{"RSA3k", S::RSA3k},           Variant<S>{"RSA4k", S::RSA4k}, Variant<S>{"P256", S::P256},
      Variant<S>{"P384", S::P384},             Variant<S>{"P521", S::P521},
      Variant<S>{"MLDSA65_Ed25519", S::MLDSA65_Ed25519}, Variant<S>{"MLDSA87_Ed448", S::MLDSA87_Ed448},
  };
};

template <>
struct Enum<kSignatureMode> {
  static constexpr const char* name = "SignatureMode";
  static constexpr const char* doc =
      "How sign() signs: inline, detached, or as a cleartext-signed message. Compares equal to its\n"
      "int() value as well as to itself.";
  static constexpr std::array variants{
      Variant<SignatureMode>{"INLINE", SignatureMode::Inline},
      Variant<SignatureMode>{"DETACHED", SignatureMode::Detached},
      Variant<SignatureMode>{"CLEAR", SignatureMode::Clear},
  };
  static constexpr bool compares_with_int = true;
};

template <>
struct Enum<kSigningAlgorithm> {
  using A = types::PublicKeyAlgorithm;
  static constexpr const char* name = "SigningAlgorithm";
  static constexpr const char* doc = "Overrides the algorithm of the primary key and the signing subkey.";
  static constexpr std::array variants{
      Variant<A>{"MLDSA65_Ed25519", A::MLDSA65_Ed25519}, Variant<A>{"MLDSA87_Ed448", A::MLDSA87_Ed448},
      Variant<A>{"SLHDSA128s", A::SLHDSA128s},           Variant<A>{"SLHDSA128f", A::SLHDSA128f},
      Variant<A>{"SLHDSA256s", A::SLHDSA256s},           Variant<A>{"Ed25519", A::Ed25519},
      Variant<A>{"Ed448", A::Ed448},
  };
};

template <>
struct Enum<kEncryptionAlgorithm> {
  using A = types::PublicKeyAlgorithm;
  static constexpr const char* name = "EncryptionAlgorithm";
  static constexpr const char* doc = "Overrides the algorithm of the encryption subkey.";
  static constexpr std::array variants{
      Variant<A>{"MLKEM768_X25519", A::MLKEM768_X25519},
      Variant<A>{"MLKEM1024_X448", A::MLKEM1024_X448},
      Variant<A>{"X25519", A::X25519},
      Variant<A>{"X448", A::X448},
  };
};

// The classes of OpenPGP identifiers: a variant per named value of the identifier's table. An
// identifier without a name raises: "{Private|Unknown} {what}: {octet}", the octet in decimal or
// hexadecimal.
template <class T, bool Hex>
struct IdentifierEnum {
  using Engine = T;
  static constexpr bool hex = Hex;
};

template <>
struct Enum<kDataFormat> : IdentifierEnum<types::DataFormat, true> {
  static constexpr const char* name = "DataFormat";
  static constexpr const char* doc = "The format of a literal data packet.";
  static constexpr const char* what = "data format";
};

template <>
struct Enum<kHashAlgorithm> : IdentifierEnum<types::HashAlgorithm, false> {
  static constexpr const char* name = "HashAlgorithm";
  static constexpr const char* doc = "A hash algorithm.";
  static constexpr const char* what = "hash algorithm";
};

template <>
struct Enum<kPublicKeyAlgorithm> : IdentifierEnum<types::PublicKeyAlgorithm, false> {
  static constexpr const char* name = "PublicKeyAlgorithm";
  static constexpr const char* doc = "A public key algorithm.";
  static constexpr const char* what = "public key algorithm";
};

template <>
struct Enum<kSignatureType> : IdentifierEnum<types::SignatureType, true> {
  static constexpr const char* name = "SignatureType";
  static constexpr const char* doc = "The type of a signature.";
  static constexpr const char* what = "signature type";
};

template <>
struct Enum<kTag> : IdentifierEnum<types::Tag, false> {
  static constexpr const char* name = "Tag";
  static constexpr const char* doc = "The type of a packet.";
  static constexpr const char* what = "packet tag";
};

// The engine value a Python variant stands for.
template <int Id>
constexpr auto engine_value(EnumValue<Id> e) {
  return Enum<Id>::variants[e.v].value;
}

// The Python variant of an identifier; raises for one without a name.
template <int Id>
EnumValue<Id> py_enum(typename Enum<Id>::Engine id);


}  // namespace pypelvane::bindings
