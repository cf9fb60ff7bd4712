// The velmiros command-line program: `velmiros start` runs the daemon: it loads the
// configuration, binds the API listener, boots the kernel, starts its background services and
// serves until SIGINT or SIGTERM, then stops the server and shuts the kernel down.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "velmiros/api/kernel_view.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/server.hpp"
#include "velmiros/base/env_map.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/kernel/config.hpp"
#include "velmiros/kernel/kernel.hpp"

namespace {

// "host:port" or "[v6]:port".
std::optional<velmiros::api::PeerAddress> listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  return velmiros::api::PeerAddress::parse(host, port);
}

int run_daemon() {
  using namespace velmiros;
  (void)base::process_env();
  base::init_logging();

  // Signals are taken by sigwait below, so every thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto config = kernel::load_config();
  std::string listen = config.api_listen;
  if (auto env_listen = base::process_env().get("MARLQUIN_LISTEN")) listen = *env_listen;
  auto address = listen_address(listen);
  if (!address) {
    std::fprintf(stderr, "Failed to start VelmirOS server: invalid listen address %s\n",
                 listen.c_str());
    return 1;
  }
  auto server = api::ApiServer::bind(*address);
  if (!server) {
    std::fprintf(stderr, "Failed to start VelmirOS server: %s\n", server.error().c_str());
    return 1;
  }

  // The listener is bound: the boot must not move the address it reports.
  auto saved_listen = base::process_env().get("MARLQUIN_LISTEN");
  base::process_env().remove("MARLQUIN_LISTEN");
  auto booted = kernel::boot_with_config(std::move(config));
  if (saved_listen) base::process_env().set("MARLQUIN_LISTEN", *saved_listen);
  if (!booted) {
    std::fprintf(stderr, "Failed to start VelmirOS server: %s\n",
                 kernel::kernel_failure_debug(booted.error()).c_str());
    return 1;
  }
  auto kern = *booted;
  kern->start_background_agents();
  auto [router, state] = api::build_router(api::api_kernel_from(kern), (*server)->local_address());
  (*server)->start(router);
  std::fprintf(stderr, "velmiros: serving on %s\n", (*server)->local_address().origin().c_str());

  int received = 0;
  sigwait(&stop_signals, &received);
  (*server)->stop();
  kern->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) return run_daemon();
  std::fprintf(stderr, "usage: velmiros start\n");
  return 2;
}
