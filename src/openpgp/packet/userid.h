// Splitting a user ID into name, comment and e-mail address (RFC 2822 style "Name (Comment)
// <addr>", a bare address, a URI, or a name alone).
#pragma once

#include <optional>
#include <span>
#include <string>

namespace pypelvane::packet {

struct UserIdParts {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::optional<std::string> email;  // the bare or bracketed address
};

// Nothing is returned when the user ID is not valid UTF-8 or does not have one of the shapes.
std::optional<UserIdParts> parse_user_id(std::span<const std::uint8_t> value);

}  // namespace pypelvane::packet
