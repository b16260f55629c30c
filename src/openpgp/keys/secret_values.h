// Secret values in their serialized form, for the keys layer's own use.
#pragma once

#include "openpgp/packet/material.h"
#include "openpgp/types/secret.h"

namespace pypelvane::keys {

// The wire form of `values` (RFC 9580 §5.5.3, without checksum), in wiped memory; InvalidArgument
// for values too long for their length fields.
Result<types::SecretBytes> serialize_secret_values(const packet::SecretMaterial& values);

}  // namespace pypelvane::keys
