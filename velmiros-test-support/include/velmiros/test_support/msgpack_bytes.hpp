// Helpers of the MessagePack tests: byte literals, fixture files, hex dumps.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velmiros::types::testing {

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                           const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fixture written by make_fixtures.py with an independent encoder.
inline std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VELMIROS_TEST_DATA_DIR) + "/msgpack/" + name + ".msgpack",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (const auto b : data) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace velmiros::types::testing
