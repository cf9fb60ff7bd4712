// Every browser session of the process, at most one per agent id, each behind a lock that
// serves waiters in arrival order: a session is opened on first use (launched or attached),
// switched to another mode on request, limited in number by `max_sessions`, and runs one
// command at a time. The kernel builds one manager at boot from a copy of the `browser`
// section; a later reload does not reach that copy.
//
//   BrowserManager manager(config.browser, uploads_folder);
//   auto response = manager.browser_session_call(agent_id, ScreenshotCommand{}, std::nullopt);
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"
#include "velmiros/runtime/browser/browser_command.hpp"
#include "velmiros/runtime/browser/browser_error.hpp"
#include "velmiros/runtime/browser/browser_mode.hpp"
#include "velmiros/runtime/browser/chromium_launch.hpp"
#include "velmiros/types/config/browser.hpp"

namespace velmiros::runtime::browser {

// One session behind its lock. The map holds one reference, every operation using the session
// another; the browser ends with the last.
struct BrowserSessionSlot {
  base::FifoMutex lock;
  std::unique_ptr<BrowserSession> session;
  // The URL gate's exemptions the session was launched with.
  std::vector<std::string> allowed_hosts;
};
using BrowserSessionHandle = std::shared_ptr<BrowserSessionSlot>;

class BrowserManager {
 public:
  // `screenshot_folder` is where the screenshot tool stores its pictures: the folder the
  // API's upload route serves.
  BrowserManager(types::BrowserConfig config, std::filesystem::path screenshot_folder,
                 LaunchSettings launch = {});

  const types::BrowserConfig& config() const { return config_; }
  const std::filesystem::path& screenshot_folder() const { return screenshot_folder_; }

  // Where screenshots are kept once the daemon's upload registry exists: the store takes the
  // picture's bytes and answers the address it is served at (registered, so that it expires
  // and is swept like any upload), or none when it cannot keep it.
  using ScreenshotStore = std::function<std::optional<std::string>(std::string_view png)>;
  void set_screenshot_store(ScreenshotStore store);
  // The picture kept by the store, or, without one, as an unregistered file of the screenshot
  // folder (removed with the folder's leftovers at the next start); its address, none on failure.
  std::optional<std::string> keep_screenshot(std::string_view png) const;
  // What launches use, the variables the browser program is looked up with included.
  LaunchSettings launch_settings() const;
  // The URL gate's exemptions (`ssrf_allowed_hosts`) for navigations from now on. A session
  // launched with others is reopened at its next opening, so that its page's gate agrees.
  std::vector<std::string> allowed_hosts() const;
  void set_allowed_hosts(std::vector<std::string> hosts);

  // The agent's session, opened when it has none (in `mode`, else the configured default) and
  // reopened when it runs in a mode other than the one asked for. Errors: the session-limit
  // text, or the launch's.
  BrowserResult<BrowserSessionHandle> open_browser_session(const std::string& agent_id,
                                                           std::optional<BrowserMode> mode,
                                                           std::stop_token stop = {});
  // Drops the agent's session, if any; a command still running on it finishes first.
  void close_browser_session(const std::string& agent_id);
  // One command on the agent's session (opened as `open_browser_session` does), alone on it while
  // it runs.
  BrowserResult<BrowserResponse> browser_session_call(const std::string& agent_id,
                                                      BrowserCommand command,
                                                      std::optional<BrowserMode> mode,
                                                      std::stop_token stop = {});
  // One command on the agent's session if it has one; none (and no browser started) if not.
  std::optional<BrowserResponse> call_if_open(const std::string& agent_id, BrowserCommand command,
                                              std::stop_token stop = {});
  // The mode of the agent's session, none without one; waits behind a running command.
  std::optional<BrowserMode> agent_session_mode(const std::string& agent_id,
                                                std::stop_token stop = {});
  // The agent's session in `mode`: kept when it runs in it, else closed and opened anew.
  BrowserResult<BrowserMode> ensure_session_mode(const std::string& agent_id, BrowserMode mode,
                                                 std::stop_token stop = {});
  // Whether the agent has a session, without opening one or waiting for it.
  bool has_session(const std::string& agent_id) const { return sessions_.contains(agent_id); }
  std::size_t session_count() const { return sessions_.size(); }

 private:
  std::optional<BrowserMode> mode_of(const BrowserSessionHandle& handle,
                                     const std::stop_token& stop);
  BrowserResult<BrowserResponse> run_on(const BrowserSessionHandle& handle,
                                        const std::string& agent_id, BrowserCommand command,
                                        const std::stop_token& stop);

  types::BrowserConfig config_;
  std::filesystem::path screenshot_folder_;
  mutable std::mutex launch_mutex_;
  LaunchSettings launch_;
  mutable std::mutex store_mutex_;
  ScreenshotStore screenshot_store_;
  base::ConcurrentMap<std::string, BrowserSessionHandle> sessions_;
  // Sessions being launched count against the limit from before their launch, so that
  // concurrent openings cannot pass it together.
  std::mutex opening_mutex_;
  std::size_t launching_ = 0;
};

}  // namespace velmiros::runtime::browser
