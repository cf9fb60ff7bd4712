// Finding the data folder of the running test program.
#include "velmiros/test_support/test_data.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace velmiros::test_support {
namespace {

std::filesystem::path find_test_data_dir() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the test program: " + error.message());
  const std::filesystem::path record = program.string() + ".data-dir";
  std::ifstream in(record);
  std::string dir;
  if (!in || !std::getline(in, dir) || dir.empty()) {
    throw std::runtime_error("no data folder recorded in " + record.string());
  }
  return dir;
}

}  // namespace

const std::filesystem::path& test_data_dir() {
  static const std::filesystem::path dir = find_test_data_dir();
  return dir;
}

std::string read_test_file(std::string_view name) {
  const std::filesystem::path path = test_data_dir() / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmiros::test_support
