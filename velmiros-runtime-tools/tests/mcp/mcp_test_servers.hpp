// The MCP servers of the client tests: the small scripted server of tests/data/mcp, the fake
// streamable-HTTP server, and the real npm servers that scripts/setup installs.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::runtime::mcp_test {

inline std::filesystem::path data(std::string_view name) {
  return test_support::test_data_dir() / name;
}

inline std::filesystem::path npm_server(std::string_view package) {
  return data("mcp-servers/node_modules/@modelcontextprotocol") / package / "dist/index.js";
}

inline bool npm_servers_installed() {
  return std::filesystem::exists(npm_server("server-everything")) &&
         std::filesystem::exists(npm_server("server-filesystem"));
}

// A server entry for the scripted stdio server in the given mode.
inline McpServerConfig fake_stdio(std::string name, std::string mode) {
  McpServerConfig config;
  config.name = std::move(name);
  config.transport.kind = types::McpTransportEntry::Stdio{
      "python3", {data("mcp/fake_mcp_server.py").string(), std::move(mode)}};
  config.connect_timeout = std::chrono::seconds(10);
  return config;
}

// A background helper process whose first output line is read (a port, usually).
class Helper {
 public:
  Helper(std::string program, std::vector<std::string> args, base::EnvMap::Values extra = {}) {
    base::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    for (const char* var : {"PATH", "HOME"}) {
      if (auto value = base::process_env().get(var)) options.environment[var] = *value;
    }
    for (auto& [k, v] : extra) options.environment[k] = v;
    auto child = base::RunningChild::spawn(options);
    if (child) child_ = std::move(*child);
  }
  bool started() const { return child_ != nullptr; }
  std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child_ && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (::read(fd.fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  std::unique_ptr<base::RunningChild> child_;
};

}  // namespace velmiros::runtime::mcp_test
