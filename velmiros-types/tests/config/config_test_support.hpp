// Helpers of the configuration tests: parse a TOML text and hand one of its values to a reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types::testing {

// The value of `key` in the root table of `toml` (the whole root table when `key` is empty).
inline Value toml_value(std::string_view toml, std::string_view key = {}) {
  auto doc = parse_toml(toml);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().toml_text());
  if (!doc) return Value();
  if (key.empty()) return *doc;
  const Value* found = doc->find(key);
  EXPECT_NE(found, nullptr) << "no key " << key << " in " << toml;
  return found ? *found : Value();
}

// Reads `toml`'s value under `key` with `reader` and returns the result.
template <typename Reader>
auto read_toml_key(Reader reader, std::string_view toml, std::string_view key) {
  return reader(toml_value(toml, key));
}

// The error text of a failed read, or a note that the read succeeded.
template <typename Result>
std::string error_text(const Result& r) {
  return r ? std::string("(read succeeded)") : r.error().config_text();
}

}  // namespace velmiros::types::testing
