// Paths the build recorded beside the running test program: its data folder, programs it runs.
#include "velmiros/test_support/test_data.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace velmiros::test_support {

std::filesystem::path recorded_path(std::string_view what) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the test program: " + error.message());
  const std::filesystem::path record = program.string() + "." + std::string(what);
  std::ifstream in(record);
  std::string path;
  if (!in || !std::getline(in, path) || path.empty()) {
    throw std::runtime_error("no path recorded in " + record.string());
  }
  return path;
}

const std::filesystem::path& test_data_dir() {
  static const std::filesystem::path dir = recorded_path("data-dir");
  return dir;
}

std::string read_test_file(std::string_view name) {
  const std::filesystem::path path = test_data_dir() / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmiros::test_support
