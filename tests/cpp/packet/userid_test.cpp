/*
 * Splits user ID strings into name, comment and email and compares each part with a table, then
 * checks that strings outside the accepted shapes give no result. Both tests pass the parser a
 * span over the string's own octets, so the string has to outlive the call.
 */
#include <gtest/gtest.h>

#include "openpgp/packet/userid.h"

namespace pypelvane {
namespace {

struct Case {
  std::string uid;
  // An absent part is nullopt, which is not equal to an empty string: "Alice" must give no comment
  // at all, not "".
  std::optional<std::string> name, comment, email;
};

std::optional<std::string> none() { return std::nullopt; }

TEST(UserId, Parts) {
  // Spaces are trimmed at the edges of a comment but kept inside it. A URI in angle brackets is
  // reported in no part, which leaves just the name Bob.
  const Case cases[] = {
      {"Alice Example <alice@example.org>", "Alice Example", none(), "alice@example.org"},
      {"Alice Example (work) <alice@example.org>", "Alice Example", "work", "alice@example.org"},
      {"Alice ( spaced  comment ) <a@b.c>", "Alice", "spaced  comment", "a@b.c"},
      {"<alice@example.org>", none(), none(), "alice@example.org"},
      {"alice@example.org", none(), none(), "alice@example.org"},
      {"Alice", "Alice", none(), none()},
      {"Alice (work)", "Alice", "work", none()},
      {"Bob <https://example.org/bob>", "Bob", none(), none()},
      {"Jürgen Müller <jürgen@例え.jp>", "Jürgen Müller", none(), "jürgen@例え.jp"},
      {"Dr. O'Neil, Jr. (the \"boss\") <o'neil+tag@ex.com>", "Dr. O'Neil, Jr.", "the \"boss\"", "o'neil+tag@ex.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto parts = packet::parse_user_id(std::span(reinterpret_cast<const std::uint8_t*>(c.uid.data()), c.uid.size()));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->name, c.name);
    EXPECT_EQ(parts->comment, c.comment);
    EXPECT_EQ(parts->email, c.email);
  }
}

TEST(UserId, NoParse) {
  for (std::string s : {std::string("\xff\xfe"), std::string("<>"), std::string(" leading space"),
                        std::string("a <b@c"), std::string("")}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(packet::parse_user_id(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  }
  // Long hostile input ends in bounded time.
  std::string long_uid(32000, 'a');
  long_uid += " (";
  (void)packet::parse_user_id(std::span(reinterpret_cast<const std::uint8_t*>(long_uid.data()), long_uid.size()));
}

}  // namespace
}  // namespace pypelvane
