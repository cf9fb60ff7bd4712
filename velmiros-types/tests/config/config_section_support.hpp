// Helpers for the tests of configuration sections: a section is read out of a small config.toml
// text the way its enclosing readers hand it over, and those readers' keys are put in front of
// an error's key path, so that the error reads as the whole configuration would report it.
#pragma once

#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types::testing {

inline std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> keys;
  while (!path.empty()) {
    auto dot = path.find('.');
    keys.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return keys;
}

template <typename T>
using SectionReader = std::expected<T, ReadError> (*)(const Value&);

// Reads the value at the dotted `path` of a parsed document with `reader`.
template <typename T>
std::expected<T, ReadError> read_section_of(SectionReader<T> reader, std::string_view path,
                                            const Value& document) {
  const auto keys = split_path(path);
  const Value* value = &document;
  for (const auto& key : keys) {
    value = value->is_table() ? value->find(key) : nullptr;
    if (value == nullptr) {
      ADD_FAILURE() << "no value at " << path;
      return std::unexpected(read_errors::custom("no value at " + std::string(path)));
    }
  }
  auto result = reader(*value);
  if (!result) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) result.error().in_key(*key);
  }
  return result;
}

// Reads the value at the dotted `path` of a TOML text with `reader`.
template <typename T>
std::expected<T, ReadError> read_section(SectionReader<T> reader, std::string_view path,
                                         std::string_view toml) {
  auto document = parse_toml(toml);
  if (!document) {
    ADD_FAILURE() << "bad TOML in test: " << document.error().toml_text();
    return std::unexpected(document.error());
  }
  return read_section_of(reader, path, *document);
}

// The configuration text of the error, or "" when the section reads.
using ErrorText = std::function<std::string(std::string_view path, std::string_view toml)>;

template <typename T>
ErrorText error_text_of(SectionReader<T> reader) {
  return [reader](std::string_view path, std::string_view toml) {
    auto result = read_section(reader, path, toml);
    return result ? std::string() : result.error().config_text();
  };
}

// An empty table and an empty array both stand for "every key at its default".
template <typename T>
void expect_empty_forms_are_default(SectionReader<T> reader, std::string_view key) {
  SCOPED_TRACE(key);
  // A dotted key such as web.brave is written as its own table, or as an empty array beside
  // the other keys of its parent.
  const std::string table = "[" + std::string(key) + "]\n";
  const std::string array = std::string(key) + " = []\n";
  auto from_table = read_section(reader, key, table);
  auto from_array = read_section(reader, key, array);
  ASSERT_TRUE(from_table) << from_table.error().config_text();
  ASSERT_TRUE(from_array) << from_array.error().config_text();
  EXPECT_TRUE(*from_table == T{});
  EXPECT_TRUE(*from_array == T{});
}

// Reads the section at `path` of `toml` and compares the whole record.
template <typename T>
void expect_reads(SectionReader<T> reader, std::string_view path, std::string_view toml,
                  const T& expected) {
  SCOPED_TRACE(toml);
  auto result = read_section(reader, path, toml);
  ASSERT_TRUE(result) << result.error().config_text();
  EXPECT_TRUE(*result == expected);
}

// One row of an error table: the section's dotted path, a config.toml text, and the error text
// the whole configuration would report.
struct ErrorCase {
  std::string_view section;
  std::string_view toml;
  std::string_view error;
};

inline void expect_error_texts(const std::map<std::string_view, ErrorText>& readers,
                               std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(readers.at(c.section)(c.section, c.toml), c.error);
  }
}

inline std::string fixture_text(std::string_view name) {
  return test_support::read_test_file(name);
}

inline Value fixture_document(std::string_view name) {
  auto document = parse_toml(fixture_text(name));
  EXPECT_TRUE(document) << (document ? "" : document.error().toml_text());
  return document ? *document : Value(Table{});
}

// The section at `path` of a fixture file, which must read.
template <typename T>
T fixture_section(SectionReader<T> reader, std::string_view fixture, std::string_view path) {
  auto result = read_section_of(reader, path, fixture_document(fixture));
  EXPECT_TRUE(result) << (result ? "" : result.error().config_text());
  return result ? *result : T{};
}

}  // namespace velmiros::types::testing
