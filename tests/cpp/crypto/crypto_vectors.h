// Reads the key = value vector files of tests/data/crypto (records separated by blank lines).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace pypelvane::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(const std::string& s) { return from_hex(s); }
inline std::string hex(std::span<const std::uint8_t> b) { return to_hex(b); }

struct Record {
  std::map<std::string, std::string> fields;
  // A missing key records a non-fatal test failure and yields an empty string, so the test keeps
  // running; num() then throws from std::stoi, which cannot parse empty text.
  const std::string& str(const std::string& k) const {
    auto it = fields.find(k);
    if (it == fields.end()) {
      ADD_FAILURE() << "missing field " << k;
      static const std::string empty;
      return empty;
    }
    return it->second;
  }
  Bytes bytes(const std::string& k) const { return unhex(str(k)); }
  int num(const std::string& k) const { return std::stoi(str(k)); }
  bool has(const std::string& k) const { return fields.count(k) != 0; }
};

inline std::vector<Record> load_vectors(const std::string& name, const std::string& type = {}) {
  std::ifstream in(std::string(PV_TEST_DATA_DIR) + "/crypto/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  std::vector<Record> out;
  Record cur;
  std::string line;
  auto flush = [&] {
    // Skipping an empty record lets repeated blank lines and the final flush add nothing. With a
    // filter set, a record that has no type field compares as empty and is dropped.
    if (!cur.fields.empty() && (type.empty() || cur.fields["type"] == type)) {
      out.push_back(cur);
    }
    cur = Record{};
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      // Handles a key with no value and no trailing space, such as "msg =", which is stored as an
      // empty string.
      eq = line.find(" =");
      cur.fields[line.substr(0, eq)] = "";
      continue;
    }
    cur.fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The last record may end at end of file with no blank line after it.
  flush();
  EXPECT_FALSE(out.empty()) << "no vectors in " << name << " " << type;
  return out;
}

}  // namespace pypelvane::testing
