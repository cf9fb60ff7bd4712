// The session manager: opening, switching, closing and serialising the agents' sessions.
#include "velmiros/runtime/browser/browser_manager.hpp"

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::runtime::browser {
namespace {

// Keeps one browser session per agent id in a shared map and starts, reuses, replaces or drops it
// on request. A command fetches or opens the agent's session, waits for that session's own lock
// and runs while holding it, so commands on one session follow one another while other sessions
// proceed. Session handles are shared: taking one out of the map drops only the map's reference,
// and the session ends when its last holder lets go. Separate mutexes guard the launch settings,
// the screenshot store and the count of launches in progress.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::browser");
  return log;
}

// Only a stop request ends a wait for a session: the command holding it is itself bounded by
// the protocol's reply time-out.
constexpr std::chrono::milliseconds kSessionWait = base::kWaitForever;
constexpr std::string_view kStoppedText = "Browser command stopped before the session was free";

}  // namespace

BrowserManager::BrowserManager(types::BrowserConfig config, std::filesystem::path screenshot_folder,
                               LaunchSettings launch)
    : config_(std::move(config)),
      screenshot_folder_(std::move(screenshot_folder)),
      launch_(std::move(launch)) {}

// Hands out a copy made under the lock, so a launch works with one consistent set of settings even
// when set_allowed_hosts changes the list meanwhile.
LaunchSettings BrowserManager::launch_settings() const {
  std::lock_guard lock(launch_mutex_);
  return launch_;
}

std::vector<std::string> BrowserManager::allowed_hosts() const {
  std::lock_guard lock(launch_mutex_);
  return launch_.allowed_hosts;
}

// Running sessions are not touched here. The next open_browser_session for an agent compares its
// session's list with this one and restarts the session when they differ.
void BrowserManager::set_allowed_hosts(std::vector<std::string> hosts) {
  std::lock_guard lock(launch_mutex_);
  launch_.allowed_hosts = std::move(hosts);
}

void BrowserManager::set_screenshot_store(ScreenshotStore store) {
  std::lock_guard lock(store_mutex_);
  screenshot_store_ = std::move(store);
}

std::optional<std::string> BrowserManager::keep_screenshot(std::string_view png) const {
  ScreenshotStore store;
  {
    std::lock_guard lock(store_mutex_);
    // The store is copied out and called after the lock is released, so a slow store does not hold
    // up set_screenshot_store, and a store that calls the setter itself does not deadlock.
    store = screenshot_store_;
  }
  if (store) return store(png);
  namespace fs = std::filesystem;
  std::error_code ec;
  // The folder is private like the rest of the uploads; a failure shows in the write.
  fs::create_directories(screenshot_folder_, ec);
  fs::permissions(screenshot_folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
  // A new random id names each file, so pictures do not overwrite one another. The same id ends
  // the returned address, which is how the picture is found again.
  const std::string id = base::to_string(base::new_uuid_v4());
  if (!base::write_file_atomic(screenshot_folder_ / id, png,
                               fs::perms::owner_read | fs::perms::owner_write)) {
    return std::nullopt;
  }
  return "/api/uploads/" + id;
}

// Reads the mode under the session's lock, so it waits for a running command to end. None means
// that the stop request came first.
std::optional<BrowserMode> BrowserManager::mode_of(const BrowserSessionHandle& handle,
                                                   const std::stop_token& stop) {
  auto guard = handle->lock.lock(kSessionWait, stop);
  if (!guard) return std::nullopt;
  return handle->session->mode();
}

BrowserResult<BrowserSessionHandle> BrowserManager::open_browser_session(
    const std::string& agent_id, std::optional<BrowserMode> mode, std::stop_token stop) {
  // One snapshot serves the whole call: the comparison, the launch and the list kept in the slot.
  // A change made while the browser starts is therefore noticed at the next opening.
  const LaunchSettings launch = launch_settings();
  if (auto existing = sessions_.get(agent_id);
      existing && (*existing)->allowed_hosts != launch.allowed_hosts) {
    // The page's own gate still holds the exemptions of its launch.
    existing->reset();
    // The local handle is let go before this, so with no other user the removal ends the old
    // browser before the new one is started.
    close_browser_session(agent_id);
    logger().info("Restarting browser session with the new URL exemptions",
                  {{"agent_id", agent_id}});
  }
  if (auto existing = sessions_.get(agent_id)) {
    // A caller that names no mode takes the session in whatever mode it runs, without waiting for
    // its lock.
    if (!mode) return *existing;
    auto current = mode_of(*existing, stop);
    if (!current) return std::unexpected(BrowserError::stopped(std::string(kStoppedText)));
    if (*current == *mode) return *existing;
    existing->reset();
    close_browser_session(agent_id);
    logger().info("Restarting browser session in new mode",
                  {{"agent_id", agent_id},
                   {"from", std::string(browser_mode_word(*current))},
                   {"to", std::string(browser_mode_word(*mode))}});
  }
  // The agent's own earlier session is not counted: it was reused or closed above.
  {
    std::lock_guard lock(opening_mutex_);
    // Launches in progress count as well, because they are not in the map yet: with a limit of 3,
    // two open sessions and one starting, the next is refused. The check and the increment share
    // one lock, so two callers cannot both take the last place.
    if (sessions_.size() + launching_ >= config_.max_sessions) {
      return std::unexpected(BrowserError::refused("Maximum browser sessions reached (" +
                                                   std::to_string(config_.max_sessions) +
                                                   "). Close an existing session first."));
    }
    ++launching_;
  }
  const BrowserMode wanted = mode.value_or(default_browser_mode(config_));
  // No lock is held while the browser starts; the later of two openings replaces the earlier.
  auto launched = launch_chromium(config_, wanted, launch);
  if (!launched) {
    std::lock_guard lock(opening_mutex_);
    // Gives the reserved place back; otherwise each failed launch would lower the limit for good.
    --launching_;
    return std::unexpected(std::move(launched.error()));
  }
  auto handle = std::make_shared<BrowserSessionSlot>();
  handle->session = std::move(*launched);
  handle->allowed_hosts = launch.allowed_hosts;
  {
    // The session enters the map and its reservation ends under one lock, so a limit check running
    // at the same time does not count it twice or miss it.
    std::lock_guard lock(opening_mutex_);
    (void)sessions_.insert_or_assign(agent_id, handle);  // a replaced one ends with its users
    --launching_;
  }
  logger().info("Browser session created",
                {{"agent_id", agent_id}, {"mode", std::string(browser_mode_word(wanted))}});
  return handle;
}

// A command still running holds its own reference, so its session lives until that command
// returns. Closing an agent that has no session does nothing.
void BrowserManager::close_browser_session(const std::string& agent_id) {
  if (sessions_.remove(agent_id)) logger().info("Browser session closed", {{"agent_id", agent_id}});
}

BrowserResult<BrowserResponse> BrowserManager::browser_session_call(const std::string& agent_id,
                                                                    BrowserCommand command,
                                                                    std::optional<BrowserMode> mode,
                                                                    std::stop_token stop) {
  auto handle = open_browser_session(agent_id, mode, stop);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return run_on(*handle, agent_id, std::move(command), stop);
}

// Does not start a browser: no value means that the agent has no session, while a stop during the
// wait comes back as a failed response, so the caller can tell the two apart.
std::optional<BrowserResponse> BrowserManager::call_if_open(const std::string& agent_id,
                                                            BrowserCommand command,
                                                            std::stop_token stop) {
  auto handle = sessions_.get(agent_id);
  if (!handle) return std::nullopt;
  auto response = run_on(*handle, agent_id, std::move(command), stop);
  if (!response) return BrowserResponse::failed(response.error().text());
  return std::move(*response);
}

BrowserResult<BrowserResponse> BrowserManager::run_on(const BrowserSessionHandle& handle,
                                                      const std::string& agent_id,
                                                      BrowserCommand command,
                                                      const std::stop_token& stop) {
  // The guard lives until the function returns, so the next command gets the session only after
  // this one has finished.
  auto guard = handle->lock.lock(kSessionWait, stop);
  if (!guard) return std::unexpected(BrowserError::stopped(std::string(kStoppedText)));
  BrowserResponse response = execute_browser_command(*handle->session, std::move(command), stop);
  // A failed command is logged but still returned as an ordinary response; the error result is
  // kept for a wait that was stopped.
  if (!response.success && response.error) {
    logger().warn("Browser command failed", {{"agent_id", agent_id}, {"error", *response.error}});
  }
  return response;
}

// None has two causes here: the agent has no session, or the stop request came before the session
// was free.
std::optional<BrowserMode> BrowserManager::agent_session_mode(const std::string& agent_id,
                                                              std::stop_token stop) {
  auto handle = sessions_.get(agent_id);
  if (!handle) return std::nullopt;
  return mode_of(*handle, stop);
}

BrowserResult<BrowserMode> BrowserManager::ensure_session_mode(const std::string& agent_id,
                                                               BrowserMode mode,
                                                               std::stop_token stop) {
  if (auto handle = sessions_.get(agent_id)) {
    auto current = mode_of(*handle, stop);
    // Let go before the possible close below, so this call's own reference does not keep the old
    // browser running while its successor starts.
    handle->reset();
    if (!current) return std::unexpected(BrowserError::stopped(std::string(kStoppedText)));
    if (*current == mode) return mode;
    close_browser_session(agent_id);
  }
  // Reached without a session or after closing one in another mode, so the limit on sessions
  // applies as for any opening.
  auto opened = open_browser_session(agent_id, mode, stop);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return mode;
}

}  // namespace velmiros::runtime::browser
