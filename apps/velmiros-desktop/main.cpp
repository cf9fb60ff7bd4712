// The desktop program: the dashboard window, tray and notifications around the daemon.
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/desktop/desktop_shell.hpp"

int main(int argc, char** argv) {
  // Credentials stay in the process map; the environment and /proc entries show none.
  velmiros::base::seal_process_environment();
  return velmiros::desktop::desktop_run(argc, argv);
}
