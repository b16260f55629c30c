// Helpers shared by the post-quantum tests: the flat `key = value` vector files in tests/data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "openpgp/crypto/pqc/keccak.h"
#include "openpgp/types/openpgp_error.h"
#include "test_util.h"

namespace pqc_test {

using Record = std::map<std::string, std::string>;

// Records separated by blank lines; '#' starts a comment line.
inline std::vector<Record> read_kat(const std::string& relative) {
  // The path is relative to the data directory that the build defines as PV_TEST_DATA_DIR.
  std::ifstream in(std::string(PV_TEST_DATA_DIR) + "/" + relative);
  // Not fatal: an unreadable file returns no records, which is why callers also assert the count.
  EXPECT_TRUE(in.good()) << "cannot open " << relative;
  std::vector<Record> out;
  Record cur;
  std::string line;
  while (std::getline(in, line)) {
    // Removes the carriage return of a CRLF file; otherwise blank lines would not look empty and
    // values would end in '\r'.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      // Several blank lines in a row must not produce empty records.
      if (!cur.empty()) {
        out.push_back(std::move(cur));
        // A moved-from map has an unspecified content, so it is cleared before reuse.
        cur.clear();
      }
      continue;
    }
    if (line[0] == '#') {
      continue;
    }
    // Splits at the first separator, so a value may itself contain " = ". An empty value still
    // needs the space after the sign.
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      ADD_FAILURE() << "bad line in " << relative << ": " << line;
      continue;
    }
    // A key repeated within one record keeps its last value.
    cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The last record need not be followed by a blank line.
  if (!cur.empty()) {
    out.push_back(std::move(cur));
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(const std::string& s) { return pypelvane::testing::from_hex(s); }
inline std::string hex(std::span<const std::uint8_t> b) { return pypelvane::testing::to_hex(b); }

// Vector files may use upper-case hex digits, so expected values are folded to lower case before
// they are compared.
inline std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

inline std::string sha3_hex(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> h;
  pypelvane::crypto::pqc::sha3_256(b, h);
  return hex(h);
}

}  // namespace pqc_test
