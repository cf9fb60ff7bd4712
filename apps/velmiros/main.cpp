// The velmiros command-line program: `velmiros start` runs the daemon.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) {
    std::fprintf(stderr, "velmiros: the daemon is not available in this build yet\n");
    return 1;
  }
  std::fprintf(stderr, "usage: velmiros start\n");
  return 2;
}
