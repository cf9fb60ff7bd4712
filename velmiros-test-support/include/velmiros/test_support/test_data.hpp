// The data files of a test program (tests/data beside its sources) and the other paths it needs.
//
// The paths are found at run time in `<program>.paths`, a file the build writes beside each test
// program (`name=path` lines), so that no compiled object holds the absolute path of the clone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmiros::test_support {

// A path the build recorded for the running test program under `name` (for example "daemon"
// for the built daemon); throws when the build recorded none.
std::filesystem::path test_path(std::string_view name);

// The data folder of the running test program; throws when the build left no record of it.
const std::filesystem::path& test_data_dir();

// The whole content of a file of the data folder; throws when it cannot be read, so that a
// missing fixture fails its test instead of reading as an empty text.
std::string read_test_file(std::string_view name);

}  // namespace velmiros::test_support
