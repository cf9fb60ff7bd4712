// Keeps the library non-empty until its first real source lands.
#include "velmiros/base/version.hpp"
