// The daemon inside a process: the home directory's environment files, the listener, the
// configuration, the kernel's boot and the `velmiros-server` thread that serves the API until
// it is told to stop. The `velmiros start` command and the desktop program both run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmiros/desktop/desktop_error.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::desktop {

// The daemon's log file in the home: a new file after 10 MiB, three older ones kept.
inline constexpr std::size_t kDaemonLogBytes = std::size_t{10} << 20;
inline constexpr std::size_t kDaemonLogCopies = 3;

struct EmbeddedServerOptions {
  // The address to listen on; unset: the configuration's `api_listen` (or MARLQUIN_LISTEN).
  std::optional<std::string> listen;
  // The home directory; unset: the usual resolution of the home directory.
  std::optional<std::filesystem::path> home;
};

class ServerHandle {
 public:
  struct State;
  explicit ServerHandle(std::shared_ptr<State> state);
  ~ServerHandle();  // signals the server to stop without waiting for it
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  std::uint16_t port() const;
  // The bound socket address, such as 127.0.0.1:50051.
  const std::string& listen_addr() const;
  const std::filesystem::path& home() const;
  const std::shared_ptr<kernel::Kernel>& kernel() const;

  // Signals the server thread, waits for it, shuts the kernel down and logs the stop line.
  // Runs once; later calls return at once.
  void shutdown();

 private:
  std::shared_ptr<State> state_;
};

// "Failed to ..." texts on failure: home directory, bind, boot or thread start.
std::expected<std::unique_ptr<ServerHandle>, DesktopError> start_embedded_server(
    const EmbeddedServerOptions& options);

}  // namespace velmiros::desktop
