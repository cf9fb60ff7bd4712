// Helpers of the MessagePack tests: byte literals, fixture files, hex dumps.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velmiros/test_support/test_data.hpp"

namespace velmiros::test_support {

// Builds, joins, loads and prints byte vectors, so that expected and actual bytes can be compared
// in a test; a fixture that cannot be read throws through read_test_file. Values are taken as int
// and cut to their low eight bits, so -1 becomes 0xff and 256 becomes 0.
inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Argument-dependent lookup does not reach this namespace from a std::vector, so callers outside
// it need a using directive or declaration.
inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                           const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fixture written by make_fixtures.py with an independent encoder.
inline std::vector<std::uint8_t> fixture(const std::string& name) {
  const std::string text = read_test_file("msgpack/" + name + ".msgpack");
  return {text.begin(), text.end()};
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (const auto b : data) out += fmt::format("{:02x}", b);
  return out;
}

inline std::string hex(std::string_view data) {
  return hex(std::vector<std::uint8_t>(data.begin(), data.end()));
}

}  // namespace velmiros::test_support
