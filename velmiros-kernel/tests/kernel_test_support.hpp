// Shared pieces of the kernel tests: a fresh home directory that VELMIROS_HOME points at for the
// length of one test, file helpers, and a look at what was logged.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel::testing {

class TestHome {
 public:
  TestHome() {
    if (const char* previous = ::getenv("VELMIROS_HOME")) previous_ = previous;
    ::setenv("VELMIROS_HOME", dir_.path().c_str(), 1);
  }
  ~TestHome() {
    if (previous_) {
      ::setenv("VELMIROS_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("VELMIROS_HOME");
    }
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }

  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto file = dir_.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string read(const std::filesystem::path& relative) const {
    std::ifstream file(dir_.path() / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // The names of the entries of a folder of the home, sorted.
  std::vector<std::string> entries(const std::filesystem::path& relative = {}) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / relative)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  test_support::TestDir dir_;
  std::optional<std::string> previous_;
};

// The messages of the captured events of one level and target, in order.
inline std::vector<std::string> messages(const base::LogCapture& capture, base::LogLevel level,
                                         std::string_view target) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.level == level && record.target == target) out.push_back(record.message);
  }
  return out;
}

// The text of a field of the first captured event with this message; empty when absent.
inline std::string field_of(const base::LogCapture& capture, std::string_view message,
                            std::string_view key) {
  for (const auto& record : capture.records()) {
    if (record.message != message) continue;
    for (const auto& field : record.fields) {
      if (field.key != key) continue;
      if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
      if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
        return std::to_string(*number);
      }
      if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
        return std::to_string(*number);
      }
      if (const auto* flag = std::get_if<bool>(&field.value)) return *flag ? "true" : "false";
    }
  }
  return {};
}

}  // namespace velmiros::kernel::testing
