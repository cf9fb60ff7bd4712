// The kernel's side of the WhatsApp Web gateway: when WhatsApp is configured, checks that
// Node.js is there, writes the gateway program and its manifest into the gateway folder,
// installs their npm dependencies, publishes the gateway's address in WHATSAPP_WEB_GATEWAY_URL
// and runs the program as a child with a bounded number of restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/kernel/supervisor.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// What the set-up and the supervision reach of the kernel; the kernel fills it
// (`Kernel::gateway_host()`).
struct GatewayHost {
  // The configuration the set-up reads its WhatsApp section, home and API address from.
  std::function<const types::KernelConfig&()> config;
  // Records the process id of the running child, or none once it has ended.
  std::function<void(std::optional<std::int32_t>)> set_gateway_pid;
  // The daemon's supervisor: a child that ends while it shuts down is not restarted.
  std::shared_ptr<Supervisor> supervisor;
};

// The gateway program and its npm manifest, as the daemon carries them.
std::string_view whatsapp_gateway_program();
std::string_view whatsapp_gateway_manifest();

inline constexpr std::uint16_t kWhatsAppGatewayPort = 3009;

struct GatewayCommands {
  std::string node = "node";
  std::string npm = "npm";
  // The waits before the restarts after the first and the second failure.
  std::chrono::milliseconds first_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds second_delay{std::chrono::seconds(10)};
};

// Io: the gateway folder or one of its files could not be written. NotStarted: npm could not
// be run. Failed: npm ran and failed.
enum class GatewayErrorKind { Io, NotStarted, Failed };

struct GatewayError {
  GatewayErrorKind kind = GatewayErrorKind::Io;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const GatewayError&) const = default;
};

// Creates the gateway folder under `home`, writes both files when they changed and runs npm when
// `node_modules` is missing or the manifest changed; the folder, or the error text.
std::expected<std::filesystem::path, GatewayError> install_whatsapp_gateway(
    const std::filesystem::path& home, const GatewayCommands& commands = {});

// The whole set-up followed by the supervision of the child, on the calling thread, until the
// supervision ends or `stop` is requested. Nothing happens without a WhatsApp section.
void setup_whatsapp_gateway(const GatewayHost& host, std::stop_token stop,
                            const GatewayCommands& commands = {});

// Runs the gateway in `dir` until it exits cleanly, the daemon shuts down or it failed three
// times, waiting 5 and then 10 seconds before the restarts.
void supervise_whatsapp_gateway(const GatewayHost& host, const std::filesystem::path& dir,
                                std::uint16_t port, const std::string& api_url,
                                const std::string& default_agent, std::stop_token stop,
                                const GatewayCommands& commands = {});

}  // namespace velmiros::kernel
