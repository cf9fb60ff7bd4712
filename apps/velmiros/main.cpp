// The velmiros command-line program: `velmiros start` runs the daemon in the foreground until
// SIGINT or SIGTERM, announcing its address in daemon.json of the home directory; `--help` and
// `--version` answer without starting it.
// `velmiros dashboard-update <home>` is the daemon's child for one dashboard update check.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/dashboard/dashboard_sideload.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_activity.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/desktop/embedded_server.hpp"
#include "velmiros/desktop/support_commands.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"

#ifdef VELMIROS_JEMALLOC
// jemalloc's settings, read at the program's first allocation (the variable MALLOC_CONF, when
// set, is read after them and wins). Four arenas, as the daemon gives glibc's heap: each thread
// keeps its own cache of freed blocks in front of them, so they are rarely waited for, and an
// idle daemon holds 0.8 MiB less than with jemalloc's four arenas a core. Freed pages go back to
// the system within a second (rather than ten), at once rather than first marked as lazily
// freeable, so that the resident figure shows what the daemon holds.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

// Hands back the main thread's stack pages below the caller's frame, but for a margin. Start-up
// reads the configuration through calls that hold whole configuration records in their frames,
// some 150 KiB deep; from the signal wait on, the main thread runs at about the depth of its
// caller, and a deeper call later gets fresh zeroed pages from the system. Only the mapping the
// frame lies in is touched, read from the process's own map.
void release_stack_below_caller() {
  constexpr std::uintptr_t kMargin = 16 << 10;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t bottom = 0;
  if (std::FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[512];
    while (bottom == 0 && std::fgets(line, sizeof line, maps) != nullptr) {
      unsigned long start = 0, end = 0;
      if (std::sscanf(line, "%lx-%lx", &start, &end) == 2 && start <= here && here < end) {
        bottom = start;
      }
    }
    std::fclose(maps);
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (bottom == 0 || here < bottom + kMargin + page) return;
  const std::uintptr_t end = (here - kMargin) & ~(page - 1);
  // A refusal only leaves the pages where they are.
  (void)::madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED);
}

void print_usage(std::FILE* out) {
  std::fputs(
      "usage: velmiros start       run the daemon in the foreground until Ctrl-C (or SIGTERM)\n"
      "       velmiros --help      print this usage\n"
      "       velmiros --version   print the version\n"
      "\n"
      "The daemon keeps its data in ~/.velmiros (the variable VELMIROS_HOME names another\n"
      "folder) and serves the API and the dashboard on the api_listen address of its\n"
      "config.toml, 127.0.0.1:50051 unless set (the variable MARLQUIN_LISTEN overrides it).\n"
      "It prints the dashboard's address once it serves; see docs/guide.md.\n",
      out);
}

// On a terminal the log shares the screen with the sign-in address, and the first rounds of the
// background services (provider probes, the update check) log after it and scroll it away: each
// time the log falls quiet after new lines, within the first minute, the address is printed again
// so that it stands last.
constexpr auto kQuietBeforeRepeat = std::chrono::seconds(2);
constexpr auto kRepeatWithin = std::chrono::minutes(1);
constexpr auto kQuietCheck = std::chrono::milliseconds(200);

void repeat_when_log_falls_quiet(const std::string& banner, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto printed = std::chrono::steady_clock::now();
  const auto until = printed + kRepeatWithin;
  std::unique_lock lock(mutex);
  while (std::chrono::steady_clock::now() < until) {
    if (wake.wait_for(lock, stop, kQuietCheck, [] { return false; }) || stop.stop_requested()) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto last = velmiros::base::last_log_output();
    if (last <= printed || now - last < kQuietBeforeRepeat) continue;
    std::printf("\n%s\n", banner.c_str());
    std::fflush(stdout);
    printed = now;
  }
}

bool is_help(const char* word) {
  return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 ||
         std::strcmp(word, "help") == 0;
}

bool is_version(const char* word) {
  return std::strcmp(word, "--version") == 0 || std::strcmp(word, "-V") == 0 ||
         std::strcmp(word, "version") == 0;
}

int run_daemon() {
#ifndef VELMIROS_JEMALLOC
  // glibc gives threads that meet at the heap arenas of their own, up to eight per core, and
  // the daemon's many worker threads leave most of them holding freed memory: under steady load
  // the heap then keeps about twice what is in use. Four arenas keep it near that (the threads'
  // own caches serve the small allocations); with two, a hundred agents' turns spent a quarter
  // of their time waiting for the arenas' locks (1,250-1,880 turns/s against 2,340-2,420 with
  // four, at the same memory after the turns). MALLOC_ARENA_MAX, when set, still decides.
  // (A build with jemalloc sets its arenas in `malloc_conf` above.)
  if (!velmiros::base::process_env().get("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 4);
#endif
  // Both signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Two kernels on one home would overwrite each other's data: a daemon (or desktop) already
  // serving this home is left alone.
  if (auto home = velmiros::kernel::prepared_home_dir()) {
    if (auto running = velmiros::desktop::running_daemon_address(*home)) {
      std::fprintf(stderr,
                   "A VelmirOS daemon is already running for this home on http://%s/; not "
                   "starting a second one.\n",
                   running->c_str());
      return 1;
    }
  }
  // The log goes to standard output and to logs/daemon.log of the home, where the log routes
  // read it.
  if (auto home = velmiros::kernel::prepared_home_dir()) {
    velmiros::base::add_log_file(*home / "logs" / "daemon.log", velmiros::desktop::kDaemonLogBytes,
                                 velmiros::desktop::kDaemonLogCopies);
  }
  // Each dashboard update check runs in a child of this program, so that the daemon never
  // holds the HTTP client and its libraries for it. The program is named by its own path:
  // children are started through a keeper program, for which /proc/self/exe is the keeper.
  {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    velmiros::api::set_dashboard_update_program(ec ? std::string("/proc/self/exe") : self.string());
  }
  auto handle = velmiros::desktop::start_embedded_server({});
  if (!handle) {
    std::fprintf(stderr, "Failed to start VelmirOS server: %s\n", handle.error().text().c_str());
    return 1;
  }
  auto& server = **handle;
  auto info = velmiros::kernel::current_daemon_info(server.listen_addr());
  if (auto written = velmiros::kernel::write_daemon_info(server.home(), info); !written) {
    std::fprintf(stderr, "velmiros: cannot write daemon.json: %s\n",
                 written.error().text().c_str());
  }
  // The address carries the operator token, which the dashboard trades for a tab's session:
  // it goes to the terminal that started the daemon, never into the log.
  const std::string sign_in = velmiros::api::dashboard_sign_in_address(
      server.listen_addr(), velmiros::api::load_or_create_operator_token(server.home()));
  const std::string banner = "VelmirOS daemon running; dashboard: " + sign_in;
  std::printf("%s\n", banner.c_str());
  std::fflush(stdout);
  std::jthread repeater;
  if (::isatty(STDOUT_FILENO) == 1) {
    repeater = std::jthread(
        [banner](std::stop_token stop) { repeat_when_log_falls_quiet(banner, std::move(stop)); });
  }
  release_stack_below_caller();

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  repeater = std::jthread();
  std::printf("Received %s, shutting down\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  server.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmiros::base::process_env();
  // GnuTLS comes in only as a dependency of libcurl's RTMP and LDAP libraries, which initialise
  // it themselves when they need it; left to itself it initialises at load, on the first model
  // call, and holds some 0.9 MiB more (its PKCS#11 modules among it). Set before any thread
  // starts and after the environment map was taken, so no child process sees it.
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  velmiros::base::init_logging();
  // Provider keys stay in the process map only; tool children and other processes of the user
  // find none in the daemon's environment or its /proc entries.
  velmiros::base::seal_process_environment();
  // The daemon's own command for one dashboard update check, left out of the usage.
  if (argc == 3 && std::strcmp(argv[1], "dashboard-update") == 0) {
    return velmiros::api::run_dashboard_update_command(argv[2]);
  }
  // Asking for help or the version anywhere on the line answers and starts nothing; any word
  // the program does not know prints the usage and fails.
  bool help = false;
  bool version = false;
  bool unknown = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (is_help(word)) {
      help = true;
    } else if (is_version(word)) {
      version = true;
    } else if (i != 1 || std::strcmp(word, "start") != 0) {
      if (!unknown) std::fprintf(stderr, "velmiros: unknown argument \"%s\"\n", word);
      unknown = true;
    }
  }
  if (help) {
    print_usage(stdout);
    return 0;
  }
  if (version) {
    std::printf("velmiros %.*s\n", static_cast<int>(velmiros::base::kVersion.size()),
                velmiros::base::kVersion.data());
    return 0;
  }
  if (unknown) {
    print_usage(stderr);
    return 2;
  }
  return run_daemon();
}
