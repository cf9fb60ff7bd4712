// Fixture files of the tests, in tests/data.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velmiros::types::testing {

inline std::string read_test_file(std::string_view name) {
  std::ifstream in(std::string(VELMIROS_TEST_DATA_DIR) + "/" + std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmiros::types::testing
