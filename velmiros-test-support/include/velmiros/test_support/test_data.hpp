// The data files of a test program (tests/data beside its sources).
//
// The folder is found at run time from `<program>.data-dir`, a file the build writes beside each
// test program, so that no compiled object holds the absolute path of the clone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmiros::test_support {

// A path the build recorded for the running test program in `<program>.<what>` (the data folder
// is "data-dir", a built program it runs has its own record); throws when there is none.
std::filesystem::path recorded_path(std::string_view what);

// The data folder of the running test program; throws when the build left no record of it.
const std::filesystem::path& test_data_dir();

// The whole content of a file of the data folder; throws when it cannot be read, so that a
// missing fixture fails its test instead of reading as an empty text.
std::string read_test_file(std::string_view name);

}  // namespace velmiros::test_support
