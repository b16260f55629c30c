/*
 * Splits a user ID by matching the whole value against one PCRE2 pattern. The pattern is assembled
 * from string macros, compiled on first use and shared by later calls, while each call creates its
 * own match data. Each accepted shape has its own named groups, and parse_user_id folds these into
 * the three optional fields.
 */
#include "openpgp/packet/userid.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::packet {

namespace {

// Building blocks (RFC 2822 §3.2.4 atext, widened to every non-ASCII character).
#define PV_ATEXT_CHARS "A-Za-z0-9!#$%&'*+/=?^_`{|}~\\-\\x{80}-\\x{10FFFF}"
#define PV_ATEXT "[" PV_ATEXT_CHARS "]"
#define PV_DOT_ATOM PV_ATEXT "+(?:\\." PV_ATEXT "+)*"
#define PV_ADDR PV_DOT_ATOM "@" PV_DOT_ATOM
// Leaves out the space and both angle brackets, so a name can neither start with a space nor run
// into the "<" that opens an address.
#define PV_NAME_CHAR "[" PV_ATEXT_CHARS "()\\[\\]:;\\\\,.@\"]"
// The lazy repeat leaves trailing spaces and a comment to the rest of the pattern: "Ann Lee (work)
// <a@b>" gives the name "Ann Lee" and the comment "work".
#define PV_NAME PV_NAME_CHAR "(?:" PV_NAME_CHAR "| )*?"
#define PV_COMMENT_CHARS "(?:[" PV_ATEXT_CHARS " <>\\[\\]:;\\\\,.@\"])*?"
#define PV_URI "[A-Za-z][A-Za-z0-9+.\\-]*:[A-Za-z0-9\\-._~:/?#\\[\\]@!$&'()*+,;=%]+"

// The order of the alternatives matters: "a@b" also fits bare_name, and counts as an address only
// because raw_addr_spec is tried first.
constexpr const char kPattern[] =
    "\\A(?:"
    "(?<raw_addr_spec>" PV_ADDR ")"
    "|(?<raw_uri>" PV_URI ")"
    "|(?:(?<wrapped_addr_spec_name>" PV_NAME ") *)?(?:\\( *(?<wrapped_addr_spec_comment>" PV_COMMENT_CHARS
    ") *\\) *)?<(?<wrapped_addr_spec>" PV_ADDR ")>"
    "|(?:(?<wrapped_uri_name>" PV_NAME ") *)?(?:\\( *(?<wrapped_uri_comment>" PV_COMMENT_CHARS
    ") *\\) *)?<(?<wrapped_uri>" PV_URI ")>"
    "|(?<bare_name>" PV_NAME ")(?: *\\( *(?<bare_comment>" PV_COMMENT_CHARS ") *\\))?"
    ")\\z";

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

const pcre2_code* compiled() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_NO_UTF_CHECK, &err, &offset, nullptr);
    PV_CHECK(c != nullptr, "the user ID pattern compiles");
    return std::unique_ptr<pcre2_code, CodeDeleter>(c);
  }();
  return code.get();
}

}  // namespace

std::optional<UserIdParts> parse_user_id(std::span<const std::uint8_t> value) {
  // Has to come before the match: with PCRE2_NO_UTF_CHECK set, PCRE2's behaviour on malformed
  // UTF-8 is undefined.
  if (!fmt::valid_utf8(value)) {
    return std::nullopt;
  }
  const pcre2_code* code = compiled();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code, nullptr));
  // The UTF-8 check was done above; a match limit bounds the work on hostile input.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, PCRE2_NO_UTF_CHECK,
                             md.get(), nullptr);
  // Negative codes cover both a plain mismatch and errors such as reaching the match limit, which
  // is the library's default as no match context is passed.
  if (rc < 0) {
    return std::nullopt;
  }
  auto group = [&](const char* name) -> std::optional<std::string> {
    PCRE2_SIZE len = 0;
    const int n = pcre2_substring_length_byname(md.get(), reinterpret_cast<PCRE2_SPTR>(name), &len);
    if (n != 0) {
      return std::nullopt;  // the group took no part in the match
    }
    const int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // The ovector holds a start and end offset for each group, so group n starts at index 2n. An
    // empty comment, as in "Ann ()", yields an empty string rather than nullopt.
    const auto start = ov[2 * static_cast<std::size_t>(number)];
    return std::string(reinterpret_cast<const char*>(value.data()) + start, len);
  };
  auto first = [](std::optional<std::string> a, std::optional<std::string> b,
                  std::optional<std::string> c = std::nullopt) { return a ? a : b ? b : c; };
  UserIdParts parts;
  // Only one alternative can match, so at most one argument is set. A URI has no field of its own:
  // a bare one gives a result with all three fields empty.
  parts.email = first(group("raw_addr_spec"), group("wrapped_addr_spec"));
  parts.name = first(group("wrapped_addr_spec_name"), group("wrapped_uri_name"), group("bare_name"));
  parts.comment = first(group("wrapped_addr_spec_comment"), group("wrapped_uri_comment"), group("bare_comment"));
  return parts;
}

}  // namespace pypelvane::packet
