// Starting, finding and stopping the sidecar daemon.
#include "velmiros/desktop/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::desktop {

bool use_sidecar(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(text::trim_white_space(*value));
  for (char& c : v) c = text::ascii_lower(c);
  return v == "1" || v == "true" || v == "yes";
}

std::filesystem::path sidecar_exe_path(const std::filesystem::path& home) {
  return home / "bin" / "velmiros";
}

std::expected<SidecarProcess, DesktopError> wait_for_sidecar(const std::filesystem::path& home,
                                                             const std::filesystem::path& program,
                                                             std::chrono::milliseconds timeout) {
  std::string path = program.string();
  // A program that is not there is told as such, not as whatever the start would fail with.
  std::error_code ec;
  const auto entry = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::exists(entry) || std::filesystem::is_directory(entry)) {
    return std::unexpected(DesktopError::not_found(
        "sidecar binary missing at " + path +
        " \u2014 disable VELMIROS_DESKTOP_USE_SIDECAR or wait for updater"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char start[] = "start";
  char* argv[] = {path.data(), start, nullptr};
  // The daemon gets the environment this program started with, credentials included, from
  // the process map: the process environment itself holds none after start.
  std::vector<std::string> lines;
  for (const auto& [name, value] : base::process_env().snapshot())
    lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(
        DesktopError::process("failed to spawn sidecar " + path + ": " + std::strerror(rc)));
  }
  SidecarProcess process{.pid = pid};
  auto port = kernel::wait_for_daemon_port(home, {}, timeout);
  // A sidecar that has not announced itself in time may still be starting: it is left running.
  if (!port) return std::unexpected(DesktopError::unavailable(port.error().text()));
  process.port = *port;
  return process;
}

void stop_sidecar(SidecarProcess& process, std::chrono::milliseconds grace) {
  if (process.pid <= 0) return;
  ::kill(process.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(process.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  process.pid = -1;
}

std::uint64_t sidecar_agent_count(std::uint16_t port) {
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/agents";
  request.headers.push_back({"User-Agent", "VelmirOS-Desktop"});
  request.timeout = std::chrono::seconds(5);
  request.connect_timeout = std::chrono::seconds(2);
  request.max_body_bytes = 16 * 1024 * 1024;
  auto response = base::http_request(std::move(request));
  // An error status counts none; any other answer counts the array it holds, and only an array.
  if (!response || response->status >= 400) return 0;
  auto doc = base::parse_json_or_discarded(response->body);
  return doc.is_array() ? doc.size() : 0;
}

}  // namespace velmiros::desktop
