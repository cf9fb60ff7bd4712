// The WhatsApp Web gateway's set-up and supervision.
#include "velmiros/kernel/whatsapp_gateway/gateway_setup.hpp"

#include <condition_variable>
#include <mutex>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/kernel/whatsapp_gateway/gateway_files.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::whatsapp_gateway");
  return instance;
}
constexpr std::uint32_t kMaxFailures = 3;

// Sleeps up to `duration`, waking at once on a stop request; false when stopped.
bool pause(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::string exit_status(const base::ChildResult& result) {
  if (result.exit_code) {
    const int code = *result.exit_code;
    if (static_cast<std::uint32_t>(code) & 0x80000000u) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(code));
      return std::string("exit code: ") + buffer;
    }
    return "exit code: " + std::to_string(code);
  }
  if (result.term_signal) return "signal: " + std::to_string(*result.term_signal);
  return "unknown";
}

}  // namespace

std::expected<std::filesystem::path, GatewayError> install_whatsapp_gateway(
    const std::filesystem::path& home, const GatewayCommands& commands) {
  const auto dir = whatsapp_gateway_dir(home);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  using Kind = GatewayErrorKind;
  if (ec)
    return std::unexpected(GatewayError{Kind::Io, "Failed to create gateway dir: " + ec.message()});
  auto index = write_if_changed(dir / "index.js", whatsapp_gateway_program());
  if (!index)
    return std::unexpected(GatewayError{Kind::Io, "Write index.js: " + index.error().text()});
  auto manifest = write_if_changed(dir / "package.json", whatsapp_gateway_manifest());
  if (!manifest) {
    return std::unexpected(
        GatewayError{Kind::Io, "Write package.json: " + manifest.error().text()});
  }
  const bool modules_missing = !std::filesystem::exists(dir / "node_modules", ec) || ec;
  if (modules_missing || *manifest) {
    logger().info("Installing WhatsApp gateway npm dependencies...");
    base::ChildOptions options;
    options.program = commands.npm;
    options.args = {"install", "--production"};
    options.environment = base::process_env().snapshot();
    options.working_directory = dir;
    options.timeout = std::chrono::minutes(10);
    auto ran = base::run_child(options);
    if (!ran) {
      return std::unexpected(
          GatewayError{Kind::NotStarted, "npm install failed to start: " + ran.error().text()});
    }
    if (!ran->success()) {
      return std::unexpected(GatewayError{
          Kind::Failed, "npm install failed: " + text::to_valid_utf8(ran->stderr_text)});
    }
    logger().info("WhatsApp gateway npm dependencies installed");
  } else if (*index) {
    logger().info("WhatsApp gateway index.js updated (binary upgrade)");
  }
  return dir;
}

void setup_whatsapp_gateway(const GatewayHost& host, std::stop_token stop,
                            const GatewayCommands& commands) {
  const auto& config = host.config();
  if (!config.channels.whatsapp) return;
  base::ChildOptions check;
  check.program = commands.node;
  check.args = {"--version"};
  check.environment = base::process_env().snapshot();
  check.timeout = std::chrono::seconds(30);
  check.stop = stop;
  auto version = base::run_child(check);
  if (!version || !version->success()) {
    logger().warn(
        "WhatsApp Web gateway requires Node.js >= 18 but `node` was not found. Install Node.js "
        "to enable WhatsApp Web integration.");
    return;
  }
  auto dir = install_whatsapp_gateway(config.home_dir, commands);
  if (!dir) {
    logger().warn("WhatsApp Web gateway setup failed: " + dir.error().text());
    return;
  }
  const std::uint16_t port = kWhatsAppGatewayPort;
  const std::string api_url = "http://" + config.api_listen;
  const std::string agent = config.channels.whatsapp->default_agent.value_or("assistant");
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(port));
  logger().info("WHATSAPP_WEB_GATEWAY_URL set to http://127.0.0.1:" + std::to_string(port));
  supervise_whatsapp_gateway(host, *dir, port, api_url, agent, stop, commands);
}

void supervise_whatsapp_gateway(const GatewayHost& host, const std::filesystem::path& dir,
                                std::uint16_t port, const std::string& api_url,
                                const std::string& default_agent, std::stop_token stop,
                                const GatewayCommands& commands) {
  std::uint32_t failures = 0;
  while (!stop.stop_requested()) {
    logger().info("Starting WhatsApp Web gateway (attempt " + std::to_string(failures + 1) + ")");
    base::ChildOptions options;
    options.program = commands.node;
    options.args = {"index.js"};
    options.environment = base::process_env().snapshot();
    options.environment["WHATSAPP_GATEWAY_PORT"] = std::to_string(port);
    options.environment["MARLQUIN_URL"] = api_url;
    options.environment["MARLQUIN_DEFAULT_AGENT"] = default_agent;
    options.working_directory = dir;
    options.timeout = base::kWaitForever;
    // The gateway's console lines (its QR code among them) go to the daemon's own console.
    options.share_output = true;
    options.stop = stop;
    options.on_start = [&host](int pid) {
      host.set_gateway_pid(pid);
      logger().info("WhatsApp Web gateway started (PID " + std::to_string(pid) + ")");
    };
    auto ran = base::run_child(options);
    host.set_gateway_pid(std::nullopt);
    if (!ran) {
      logger().warn("Failed to spawn WhatsApp gateway: " + ran.error().text());
      return;
    }
    if (host.supervisor->is_shutting_down() || ran->stopped || stop.stop_requested()) {
      logger().info("WhatsApp gateway stopped (daemon shutting down)");
      return;
    }
    if (ran->exit_code == 0) {
      logger().info("WhatsApp gateway exited cleanly");
      return;
    }
    logger().warn("WhatsApp gateway crashed (exit: " + exit_status(*ran) + "), restart " +
                  std::to_string(failures + 1) + "/" + std::to_string(kMaxFailures));
    ++failures;
    if (failures >= kMaxFailures) {
      logger().warn("WhatsApp gateway exceeded max restarts (" + std::to_string(kMaxFailures) +
                    "), giving up");
      return;
    }
    auto delay = failures == 1 ? commands.first_delay : commands.second_delay;
    logger().info("Restarting WhatsApp gateway in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                  "s...");
    if (!pause(delay, stop)) return;
  }
}

}  // namespace velmiros::kernel
