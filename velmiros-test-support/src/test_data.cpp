// Finding the data folder and the other recorded paths of the running test program.
#include "velmiros/test_support/test_data.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

namespace velmiros::test_support {
namespace {

// The transparent comparison std::less<> lets test_path search with a string_view without building
// a string. The file is kept for error messages.
struct RecordedPaths {
  std::filesystem::path file;
  std::map<std::string, std::filesystem::path, std::less<>> paths;
};

RecordedPaths read_recorded_paths() {
  std::error_code error;
  // The link names the running executable itself, so the result does not depend on the working
  // directory. It exists only where Linux-style /proc does.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the test program: " + error.message());
  RecordedPaths recorded{.file = program.string() + ".paths"};
  std::ifstream in(recorded.file);
  if (!in)
    throw std::runtime_error("no paths recorded for the test program: " + recorded.file.string());
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    // Lines without "=", with an empty name or with an empty value are skipped silently. The split
    // is at the first "=", so a path may contain more of them; for a repeated name, emplace keeps
    // the first path.
    if (equals == std::string::npos || equals == 0 || equals + 1 == line.size()) continue;
    recorded.paths.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return recorded;
}

const RecordedPaths& recorded_paths() {
  // Read once, on first use. If reading throws, the static stays uninitialized and the next call
  // tries again.
  static const RecordedPaths recorded = read_recorded_paths();
  return recorded;
}

}  // namespace

std::filesystem::path test_path(std::string_view name) {
  const RecordedPaths& recorded = recorded_paths();
  const auto found = recorded.paths.find(name);
  if (found == recorded.paths.end()) {
    throw std::runtime_error("no path \"" + std::string(name) + "\" recorded in " +
                             recorded.file.string());
  }
  return found->second;
}

const std::filesystem::path& test_data_dir() {
  static const std::filesystem::path dir = test_path("data-dir");
  return dir;
}

std::string read_test_file(std::string_view name) {
  // An absolute name would replace the data folder, as operator/ does for paths.
  const std::filesystem::path path = test_data_dir() / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmiros::test_support
