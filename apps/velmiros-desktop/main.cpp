// The desktop program: the dashboard window, tray and notifications around the daemon.
#include "velmiros/desktop/desktop_shell.hpp"

int main(int argc, char** argv) {
  return velmiros::desktop::desktop_run(argc, argv);
}
