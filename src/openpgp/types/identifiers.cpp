/*
 * Builds the display text of an octet without a name, from a prefix and the number in decimal or
 * hexadecimal.
 */
#include "openpgp/types/identifiers.h"

#include "openpgp/types/fmt.h"

namespace pypelvane::types::detail {

std::string catch_all_text(const IdCatchAll& text, std::uint8_t octet, bool long_form) {
  std::string out(long_form ? text.long_prefix : text.display_prefix);
  out += text.hex ? fmt::hex_lower(octet) : fmt::dec(octet);
  return out;
}

}  // namespace pypelvane::types::detail
