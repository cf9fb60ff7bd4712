// The keeper of one child as a program of its own: the daemon starts it with posix_spawn, its
// descriptors already in place, and it starts the program named by its arguments.
#include <unistd.h>

#include <cstring>

#include "process/child_keeper.hpp"
// The library compiles its sources in batches, which takes this one out of other targets: the
// program compiles it as part of this file.
#include "process/child_keeper.cpp"

int main(int argc, char** argv) {
  using namespace velmiros::base::keeper;
  if (argc <= kFirstProgramArgument) return 127;
  const char* folder = argv[2][0] != '\0' ? argv[2] : nullptr;
  keep(argv[1], argv + kFirstProgramArgument, environ, folder, std::strcmp(argv[3], kFenced) == 0);
}
