// The one translation unit that compiles toml++; every other source includes it header-only off.
#define TOML_IMPLEMENTATION
#include "toml_library.hpp"
