// The desktop tests run the built programs with the test library's child-process helpers.
#pragma once

#include "velmiros/test_support/child_process.hpp"

namespace velmiros::desktop::testing {

using test_support::file_text;
using test_support::spawn;
using test_support::wait_exit;

}  // namespace velmiros::desktop::testing
