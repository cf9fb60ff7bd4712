// Giving an agent a browser: a Chromium-family browser started as a child process (headless or
// with a window, remote debugging on a port it picks), or one the user started with remote
// debugging on the configured port; either way its first page target, connected over the
// DevTools protocol, as one `BrowserSession`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/runtime/browser/browser_discovery.hpp"
#include "velmiros/runtime/browser/browser_error.hpp"
#include "velmiros/runtime/browser/browser_mode.hpp"
#include "velmiros/runtime/browser/cdp_connection.hpp"
#include "velmiros/runtime/browser/page_proxy.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/config/browser.hpp"

namespace velmiros::base {
class RunningChild;
}

namespace velmiros::runtime::browser {

class PageUrlGate;

// One agent's browser. Destroying it terminates a launched browser at once (an attached one is
// left running), releases the connection and removes the launched browser's private profile.
class BrowserSession {
 public:
  BrowserSession(std::unique_ptr<base::RunningChild> child,
                 std::unique_ptr<CdpConnection> connection, BrowserMode mode,
                 std::shared_ptr<PageUrlGate> gate = nullptr,
                 std::filesystem::path profile_dir = {},
                 std::unique_ptr<PageProxy> proxy = nullptr);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  CdpConnection& connection() { return *connection_; }
  BrowserMode mode() const { return mode_; }
  // The browser's process id; none for an attached browser.
  std::optional<int> browser_pid() const;
  const std::filesystem::path& profile_dir() const { return profile_dir_; }

  // Marks the session used now; the executor does at the start of every command.
  void touch() { last_used_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  // The refusal of the first page load the URL gate refused since the last call, if any.
  std::optional<std::string> take_refused_request();

 private:
  std::unique_ptr<CdpConnection> connection_;
  std::unique_ptr<base::RunningChild> child_;  // none when attached
  BrowserMode mode_;
  std::shared_ptr<PageUrlGate> gate_;
  std::filesystem::path profile_dir_;  // empty when attached
  std::unique_ptr<PageProxy> proxy_;   // the launched browser's; ends after it
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
};

// What a launch waits for; the defaults are the browser's, tests shorten them.
struct LaunchSettings {
  // Where the browser's variables and the look-ups' PATH come from.
  EnvLookup env = process_env();
  // The one deadline for the "DevTools listening on " line on standard error.
  std::chrono::milliseconds devtools_line_timeout{std::chrono::seconds(15)};
  PageTargetPolling page_target;
  CdpTimeouts cdp;
  // The URL gate's exemptions for every request the page makes (`ssrf_allowed_hosts`).
  std::vector<std::string> allowed_hosts;
  // Where a launched browser's private profile folders are made; empty: the temporary folder.
  std::filesystem::path profile_parent;
};

// Starts (Headless, Headed) or attaches to (Attach) a browser and connects its first page,
// with the page and runtime domains enabled. Errors are texts for the model, passed on
// unchanged from the step that failed.
BrowserResult<std::unique_ptr<BrowserSession>> launch_chromium(const types::BrowserConfig& config,
                                                               BrowserMode mode,
                                                               const LaunchSettings& settings = {});

// The command line of a launched browser after the program: twelve arguments, and
// "--headless=new" before them and "--disable-gpu" after them when headless.
std::vector<std::string> chromium_arguments(const types::BrowserConfig& config, BrowserMode mode);

// The browser's whole environment: of PATH, HOME, USERPROFILE, SYSTEMROOT, TEMP, TMP, TMPDIR,
// APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME, XDG_CACHE_HOME, DISPLAY and WAYLAND_DISPLAY those
// that `env` has; nothing else.
base::EnvMap::Values chromium_environment(const EnvLookup& env);

// The DevTools URL of the first "DevTools listening on " line read from `fd` (non-blocking)
// before the deadline passes, with the texts of a start that went wrong.
BrowserResult<std::string> read_devtools_url(int fd, std::chrono::milliseconds timeout);

// "http://127.0.0.1:<port>/json/list" with the port of a DevTools URL as written there; else
// "Cannot parse port from CDP URL".
BrowserResult<std::string> target_list_url(std::string_view devtools_url);

}  // namespace velmiros::runtime::browser
