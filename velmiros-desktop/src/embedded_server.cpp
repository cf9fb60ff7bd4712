// Starting and stopping the daemon inside this process.
#include "velmiros/desktop/embedded_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/api/kernel_view.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/server/server.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/daemon_lifecycle.hpp"
#include "velmiros/desktop/env_files.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

const base::Logger kLog("velmiros_desktop::server");
// How long a running turn may go on at shutdown, and how long it has to end once stopped.
constexpr std::chrono::seconds kShutdownTurnGrace{10};
constexpr std::chrono::seconds kShutdownTurnStopWait{5};

// "127.0.0.1:50051" or "[::1]:50051".
std::optional<api::PeerAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return api::PeerAddress::parse(host, static_cast<std::uint16_t>(port));
}

// The cap on the API's open connections: VELMIROS_API_MAX_CONNECTIONS (from the process or
// the home's env files) when it holds a whole number from 1 to 1,000,000, else the server's
// default. A value that is none is said in the log, not taken.
std::size_t api_connection_cap(const base::EnvMap& env) {
  constexpr std::string_view kName = "VELMIROS_API_MAX_CONNECTIONS";
  constexpr std::size_t kMost = 1'000'000;
  auto value = env.get(kName);
  if (!value) return api::kDefaultMaxConnections;
  const std::string_view text = text::trim_ascii_blanks(*value);
  std::size_t cap = 0;
  const bool digits = !text.empty() && text.size() <= 7 &&
                      text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    for (char c : text) cap = cap * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!digits || cap == 0 || cap > kMost) {
    kLog.warn(std::string(kName) + " is not a number of connections from 1 to 1000000; using " +
              std::to_string(api::kDefaultMaxConnections));
    return api::kDefaultMaxConnections;
  }
  return cap;
}

// Raises the soft limit on open descriptors towards what `connections` need with the quarter
// the server keeps below its cap, as far as the hard limit allows: many systems start programs
// at a soft limit of 1,024, far below what they let a program take.
void raise_descriptor_limit_for(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const auto wanted = static_cast<rlim_t>(connections + connections / 3 + 64);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  // When the system refuses, the server lowers its cap below the limit in force.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string socket_address_text(const api::PeerAddress& address) {
  return address.is_v6 ? "[" + address.ip_text() + "]:" + std::to_string(address.port)
                       : address.ip_text() + ":" + std::to_string(address.port);
}

}  // namespace

struct ServerHandle::State {
  std::filesystem::path home;
  std::string listen_addr;
  api::ListenAddress listen;
  std::shared_ptr<kernel::Kernel> kernel;
  std::unique_ptr<api::ApiServer> server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  bool serving = false;  // the API is built, the boot recorded and the listener accepting
  std::optional<std::string> start_error;  // the API could not be put together
  std::atomic<bool> stopped{false};

  void request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    wake.notify_all();
  }

  // The body of `velmiros-server`: background services, the API, serving until the stop
  // signal, then the clean-stop record.
  void run() {
    // The boot's lifecycle record is written through the disk (the file, then its folder), some
    // milliseconds of waiting; it goes on while the services start and the API is put together,
    // and is done before the listener answers. Nothing of those reads the record.
    auto boot_recorded = std::async(std::launch::async | std::launch::deferred,
                                    [home = home] { return record_daemon_boot(home); });
    kernel->start_background_agents();
    std::shared_ptr<api::ApiRouter> router;
    std::shared_ptr<api::AppState> app_state;
    try {
      std::tie(router, app_state) = api::build_router(api::api_kernel_from(kernel), listen);
    } catch (const std::exception& error) {
      // The start stops with the reason; an exception leaving this thread would end the process.
      boot_recorded.wait();
      std::lock_guard lock(mutex);
      start_error = error.what();
      wake.notify_all();
      return;
    }
    app_state->prior_shutdown_clean = boot_recorded.get();
    // POST /api/shutdown: both programs that run this server stop on SIGTERM (the daemon's
    // sigwait, the desktop's signal source), the same path as a stop from the terminal.
    // Signalling itself cannot fail: the result says nothing.
    app_state->request_shutdown = [] { (void)::kill(::getpid(), SIGTERM); };
    server->start(router);
    kLog.info("VelmirOS embedded server listening on http://" + listen_addr);
    std::unique_lock lock(mutex);
    serving = true;
    wake.notify_all();
    wake.wait(lock, [&] { return stop_requested; });
    lock.unlock();
    kLog.info("Embedded server received shutdown signal");
    // Turns that have not begun are refused (503), the running ones get a bounded time, and
    // their replies are written before the connections close.
    server->stop([this] { kernel->stop_turns(kShutdownTurnGrace, kShutdownTurnStopWait); });
    // The clean stop is recorded once serving has ended, before the adapters are waited for: a
    // desktop ended while an adapter is slow to stop has still stopped cleanly.
    record_clean_shutdown(home);
    // The chat adapters stop receiving and let go of the kernel before it shuts down.
    if (app_state->channels) app_state->channels->stop();
  }
};

ServerHandle::ServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The thread holds its own reference to the state, so it may run on after the handle is gone.
ServerHandle::~ServerHandle() {
  if (!state_) return;
  if (!state_->stopped.exchange(true)) state_->request_stop();
  if (state_->thread.joinable()) state_->thread.detach();
}

std::uint16_t ServerHandle::port() const {
  return state_->listen.ip.port;
}
const std::string& ServerHandle::listen_addr() const {
  return state_->listen_addr;
}
const std::filesystem::path& ServerHandle::home() const {
  return state_->home;
}
const std::shared_ptr<kernel::Kernel>& ServerHandle::kernel() const {
  return state_->kernel;
}

void ServerHandle::shutdown() {
  if (state_->stopped.exchange(true)) return;
  state_->request_stop();
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->kernel) state_->kernel->shutdown();
  kLog.info("VelmirOS embedded server stopped");
}

std::expected<std::unique_ptr<ServerHandle>, DesktopError> start_embedded_server(
    const EmbeddedServerOptions& options) {
  auto state = std::make_shared<ServerHandle::State>();
  if (options.home) {
    state->home = *options.home;
  } else {
    auto home = kernel::prepared_home_dir();
    if (!home) {
      return std::unexpected(
          DesktopError::io("Failed to resolve the home directory: " + home.error().message));
    }
    state->home = *home;
  }
  auto& env = base::process_env();
  load_env_files(state->home, env);
  if (auto value = env.get("VESK_ALLOW_IR_DECLARED_ADAPTERS");
      !value || !text::is_valid_utf8(*value)) {
    env.set("VESK_ALLOW_IR_DECLARED_ADAPTERS", "1");
  }

  // The configuration of the home this start uses, not of one chosen again.
  const auto config_path = state->home / "config.toml";
  const bool first_run = !std::filesystem::exists(config_path);
  auto loaded = kernel::load_config(config_path);
  if (!loaded) {
    return std::unexpected(DesktopError::invalid_input(loaded.error().message));
  }
  auto config = std::move(*loaded);
  if (first_run) kernel::fill_default_model(config);

  // MARLQUIN_LISTEN moves the daemon's own address; the desktop's listener is fixed.
  auto kept_listen = env.get("MARLQUIN_LISTEN");
  if (kept_listen && !text::is_valid_utf8(*kept_listen)) kept_listen.reset();
  std::string wanted = options.listen ? *options.listen : kept_listen.value_or(config.api_listen);
  auto address = parse_socket_address(wanted);
  if (!address) {
    return std::unexpected(
        DesktopError::invalid_input("Failed to bind " + wanted + ": not an IP address and port"));
  }
  api::ServerLimits limits;
  limits.max_connections = api_connection_cap(env);
  raise_descriptor_limit_for(limits.max_connections);
  auto server = api::ApiServer::bind(*address, limits);
  if (!server) {
    return std::unexpected(
        DesktopError::unavailable("Failed to bind " + wanted + ": " + server.error().text()));
  }
  state->server = std::move(*server);
  state->listen = state->server->local_address();
  state->listen_addr = socket_address_text(state->listen.ip);
  config.api_listen = state->listen_addr;

  env.remove("MARLQUIN_LISTEN");
  auto booted = kernel::boot_with_config(std::move(config));
  if (!booted) {
    return std::unexpected(DesktopError::unavailable("Failed to boot the kernel: " +
                                                     kernel::kernel_failure_debug(booted.error())));
  }
  if (kept_listen) env.set("MARLQUIN_LISTEN", *kept_listen);
  state->kernel = std::move(*booted);
  kLog.info("VelmirOS embedded server bound to http://" + state->listen_addr);

  try {
    state->thread = std::thread([raw = state] {
      pthread_setname_np(pthread_self(), "velmiros-server");
      raw->run();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(DesktopError::unavailable(
        std::string("Failed to start the server thread: ") + error.what()));
  }
  // The caller announces the daemon (daemon.json) only once it answers requests.
  {
    std::unique_lock lock(state->mutex);
    if (!state->wake.wait_for(lock, std::chrono::seconds(60),
                              [&] { return state->serving || state->start_error; })) {
      kLog.warn("The embedded server is not serving after 60 seconds; going on");
    }
    if (state->start_error) {
      std::string reason = *state->start_error;
      lock.unlock();
      state->thread.join();
      return std::unexpected(DesktopError::unavailable(reason));
    }
  }
  return std::make_unique<ServerHandle>(std::move(state));
}

}  // namespace velmiros::desktop
