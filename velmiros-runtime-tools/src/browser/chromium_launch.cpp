// Launching and attaching a browser, and the session that owns it.
#include "velmiros/runtime/browser/chromium_launch.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/browser/page_proxy.hpp"
#include "velmiros/runtime/browser/page_url_gate.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Starts a Chromium process or joins a running one, and ties process, DevTools connection, URL
// gate, proxy and profile folder together in one session. A launch finds the program, makes a
// profile, starts the proxy, spawns the browser, reads the DevTools address from its standard
// error, asks that port for a page and connects to it. Attaching begins at the target list of a
// configured port and owns no process, proxy or profile. Both ways meet in connected_session,
// which installs the gate before the session is handed out.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::browser");
  return log;
}

// The marker lacks the trailing space of the prefix, so a line with the text but nothing after it
// is reported as malformed instead of being skipped.
constexpr std::string_view kDevToolsMarker = "DevTools listening on";
constexpr std::string_view kDevToolsPrefix = "DevTools listening on ";
constexpr std::string_view kUserAgent =
    "--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/131.0.0.0 Safari/537.36";
// chromium_environment copies just these names, so other variables of the caller, credentials
// among them, do not enter the set it builds.
constexpr std::array<std::string_view, 13> kPassedVariables{
    "PATH",           "HOME",    "USERPROFILE",  "SYSTEMROOT",      "TEMP",           "TMP",
    "TMPDIR",         "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",
    "WAYLAND_DISPLAY"};
// A browser that writes an endless line before its DevTools line is not waited on forever
// with a growing buffer.
constexpr std::size_t kMaxStderrLine = std::size_t{1} << 20;

std::string stderr_failure(std::string_view what) {
  return "Failed to read Chromium stderr: " + std::string(what);
}

// The DevTools URL of one line, none when the line is not the DevTools line.
std::optional<BrowserResult<std::string>> devtools_url_of(std::string_view line) {
  if (line.find(kDevToolsMarker) == std::string_view::npos) return std::nullopt;
  auto first = line.find(kDevToolsPrefix);
  if (first == std::string_view::npos) {
    return std::unexpected(BrowserError::peer(std::string("Malformed DevTools URL line")));
  }
  std::string_view rest = line.substr(first + kDevToolsPrefix.size());
  rest = rest.substr(0, rest.find(kDevToolsPrefix));
  return std::string(text::trim_white_space(rest));
}

// The outcome of one complete line of standard error; none to go on reading.
std::optional<BrowserResult<std::string>> take_line(std::string_view line) {
  // The caller has cut off the line feed; this removes what a CR LF ending leaves behind.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!text::is_valid_utf8(line))
    return std::unexpected(BrowserError::io(stderr_failure("stream did not contain valid UTF-8")));
  return devtools_url_of(line);
}

// The session over a connected page, its requests behind the URL gate. Error: the gate could
// not be set up; the launched browser then ends with `child` and its profile is removed.
BrowserResult<std::unique_ptr<BrowserSession>> connected_session(
    std::unique_ptr<base::RunningChild> child, std::unique_ptr<CdpConnection> connection,
    BrowserMode mode, const LaunchSettings& settings, const std::filesystem::path& profile = {},
    std::unique_ptr<PageProxy> proxy = nullptr) {
  // Installed before any other command on this connection, so the session asks for no page before
  // its requests are gated.
  auto gate = PageUrlGate::install(*connection, settings.allowed_hosts);
  if (!gate) {
    // The browser is ended before its folder is deleted, because a running one would go on writing
    // into it. An attached browser has neither child nor profile, and both steps do nothing.
    child.reset();
    std::error_code ec;
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
    return std::unexpected(std::move(gate.error()));
  }
  // A page that refuses either domain is still driven through Runtime.evaluate.
  (void)send_cdp_command(*connection, "Page.enable", nlohmann::json::object());
  (void)send_cdp_command(*connection, "Runtime.enable", nlohmann::json::object());  // as above
  return std::make_unique<BrowserSession>(std::move(child), std::move(connection), mode,
                                          std::move(*gate), profile, std::move(proxy));
}

// A fresh private profile folder (0700) for one launched browser.
BrowserResult<std::filesystem::path> make_profile_dir(const LaunchSettings& settings) {
  std::error_code ec;
  std::filesystem::path parent = settings.profile_parent;
  if (parent.empty()) parent = std::filesystem::temp_directory_path(ec);
  std::string pattern = (parent / "velmiros-browser-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards. It
  // creates the folder in the same step under an unused name, so two launches cannot end up with
  // one profile.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        BrowserError::io("Failed to create a browser profile folder in " + parent.string() + ": " +
                         std::error_code(errno, std::generic_category()).message()));
  }
  return std::filesystem::path(pattern);
}

BrowserResult<std::unique_ptr<BrowserSession>> attach(const types::BrowserConfig& config,
                                                      const LaunchSettings& settings) {
  const std::string port = std::to_string(config.attach_port);
  logger().debug("Attaching to existing Chrome via CDP", {{"port", config.attach_port}});
  auto page = find_page_target("http://127.0.0.1:" + port + "/json/list", settings.page_target);
  if (!page) {
    // The general not-found error is replaced by one that tells the user how to start a browser
    // with its debugging port open.
    return std::unexpected(BrowserError::not_found(
        "browser_mode=attach: no Chrome reachable on 127.0.0.1:" + port +
        ". Start Chrome yourself with: `chrome --remote-debugging-port=" + port +
        "` (or set browser.attach_port). The browser must be running before "
        "the agent attaches."));
  }
  logger().debug("Connecting to existing page", {{"page_ws", *page}});
  auto connection = connect_cdp_websocket(*page, settings.cdp);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // No child, profile or proxy is handed over: the browser belongs to the user, and ending the
  // session must leave it running with its data in place.
  return connected_session(nullptr, std::move(*connection), BrowserMode::Attach, settings);
}

BrowserResult<std::unique_ptr<BrowserSession>> launch(const types::BrowserConfig& config,
                                                      BrowserMode mode,
                                                      const LaunchSettings& settings) {
  auto program = find_chromium_executable(config, settings.env);
  if (!program) return std::unexpected(std::move(program.error()));
  logger().debug("Launching Chromium",
                 {{"path", program->string()}, {"headless", mode == BrowserMode::Headless}});
  auto profile = make_profile_dir(settings);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Removes the profile on every early return; a session takes it over.
  struct ProfileGuard {
    // An empty path disarms the guard.
    std::filesystem::path path;
    // Runs after the destructors of the proxy and the child, which are declared later in launch,
    // so on an early return the browser is ended before its folder goes.
    ~ProfileGuard() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } guard{*profile};
  // Every connection of the launched browser passes the URL gate in the proxy, the WebSockets
  // of page scripts included, which the DevTools client cannot pause.
  auto proxy = PageProxy::start(settings.allowed_hosts);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  base::SpawnOptions options;
  options.program = program->string();
  options.args = chromium_arguments(config, mode);
  // These arguments come from the proxy started above, so it has to exist before the command line
  // is complete.
  for (auto& argument : (*proxy)->browser_arguments()) options.args.push_back(std::move(argument));
  // With a data folder of its own the browser runs as a separate instance; on a profile already in
  // use, Chromium passes the request to the running instance and exits.
  options.args.push_back("--user-data-dir=" + profile->string());
  // The browser refuses to start as root with its sandbox on; nobody else loses it.
  if (::geteuid() == 0) options.args.emplace_back("--no-sandbox");
  options.environment = chromium_environment(settings.env);
  options.stdin_from_null = true;
  auto child = base::RunningChild::spawn(options);
  if (!child) {
    const auto& error = child.error();
    return std::unexpected(BrowserError::io("Failed to launch Chromium at " + program->string() +
                                            ": " +
                                            (error.code ? error.code.message() : error.text())));
  }
  // Nothing reads the browser's standard output.
  (*child)->close_stdout();
  // Blocks until the address is printed, the stream ends or the time is up. The result is looked
  // at only after standard error has been closed, so the pipe is closed on success and failure
  // alike.
  auto devtools = read_devtools_url((*child)->stderr_fd(), settings.devtools_line_timeout);
  // Later output on standard error is not read either; the browser ignores a closed pipe.
  (*child)->close_stderr();
  if (!devtools) return std::unexpected(std::move(devtools.error()));
  logger().debug("Got CDP WebSocket URL", {{"ws_url", *devtools}});
  // The printed address is that of the browser as a whole, while a session drives one page, so
  // only its port is used, to ask for the list of targets.
  auto list_url = target_list_url(*devtools);
  if (!list_url) return std::unexpected(std::move(list_url.error()));
  // The page may not be listed yet right after the DevTools line, which is why this polls.
  auto page = find_page_target(*list_url, settings.page_target);
  if (!page) return std::unexpected(std::move(page.error()));
  logger().debug("Connecting to page", {{"page_ws", *page}});
  auto connection = connect_cdp_websocket(*page, settings.cdp);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // From here the folder is in other hands: connected_session removes it when the gate fails,
  // otherwise the session's destructor does. A guard left armed would delete it under a running
  // browser.
  guard.path.clear();
  return connected_session(std::move(*child), std::move(*connection), mode, settings, *profile,
                           std::move(*proxy));
}

}  // namespace

BrowserSession::BrowserSession(std::unique_ptr<base::RunningChild> child,
                               std::unique_ptr<CdpConnection> connection, BrowserMode mode,
                               std::shared_ptr<PageUrlGate> gate, std::filesystem::path profile_dir,
                               std::unique_ptr<PageProxy> proxy)
    : connection_(std::move(connection)),
      child_(std::move(child)),
      mode_(mode),
      gate_(std::move(gate)),
      profile_dir_(std::move(profile_dir)),
      proxy_(std::move(proxy)) {}

BrowserSession::~BrowserSession() {
  // The browser first, then its connection; an attached browser is only let go of.
  child_.reset();
  connection_.reset();
  std::error_code ec;
  // Comes last, when the browser no longer writes into the folder. The error code swallows a
  // failed removal, since a destructor must not throw. An attached session has an empty path and
  // removes nothing.
  if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ec);
}

std::optional<std::string> BrowserSession::take_refused_request() {
  return gate_ ? gate_->take_refusal() : std::nullopt;
}

std::optional<int> BrowserSession::browser_pid() const {
  // An attached browser was not started here, so there is no process id to give.
  if (!child_) return std::nullopt;
  return child_->pid();
}

std::vector<std::string> chromium_arguments(const types::BrowserConfig& config, BrowserMode mode) {
  const bool headless = mode == BrowserMode::Headless;
  std::vector<std::string> args;
  if (headless) args.emplace_back("--headless=new");
  // Port 0 lets the system pick a free port, so several browsers can run side by side. The number
  // is then known only from the DevTools line, which read_devtools_url waits for.
  args.insert(
      args.end(),
      {"--remote-debugging-port=0", "--no-first-run", "--no-default-browser-check",
       "--disable-extensions", "--disable-background-networking", "--disable-sync",
       "--disable-translate", "--disable-features=TranslateUI", "--metrics-recording-only"});
  // Width comes first: a viewport of 1280 by 720 gives --window-size=1280,720.
  args.push_back("--window-size=" + std::to_string(config.viewport_width) + "," +
                 std::to_string(config.viewport_height));
  args.emplace_back(kUserAgent);
  // An empty start page gives find_page_target a page to find without loading anything from the
  // network.
  args.emplace_back("about:blank");
  if (headless) args.emplace_back("--disable-gpu");
  return args;
}

base::EnvMap::Values chromium_environment(const EnvLookup& env) {
  base::EnvMap::Values values;
  for (auto name : kPassedVariables) {
    // An unset variable is left out rather than passed as empty, since programs may treat the two
    // differently.
    if (auto value = env(name)) values.emplace(std::string(name), std::move(*value));
  }
  return values;
}

// Collects standard error in chunks and hands each complete line to take_line until one gives an
// address or an error. The descriptor stays the caller's to close.
BrowserResult<std::string> read_devtools_url(int fd, std::chrono::milliseconds timeout) {
  if (fd < 0) return std::unexpected(BrowserError::io(std::string("No stderr from Chromium")));
  // One deadline covers the whole wait, so a browser that keeps printing other lines cannot extend
  // it.
  const auto deadline = Clock::now() + timeout;
  // Holds what follows the last line feed, because a chunk can end in the middle of a line.
  std::string pending;
  char chunk[4096];
  for (;;) {
    // Rounded up, so a remaining 0.4 ms counts as 1 ms; rounding down would report the time-out
    // too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(BrowserError::timeout(
          std::string("Timed out waiting for Chromium to start. Is Chrome/Chromium installed?")));
    }
    pollfd waiting{fd, POLLIN, 0};
    // Waits at most one second per round: 2500 ms left means rounds of 1000, 1000 and about 500.
    // The cap also keeps a long time-out within the range of int.
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(BrowserError::io(stderr_failure(std::strerror(errno))));
    // Zero means that the round ran out, and a negative value at this point is an interrupted
    // call; both go back to the deadline check.
    if (ready <= 0) continue;
    // poll also returns when the browser has closed its end. read then gives the bytes still in
    // the pipe and after them 0, so revents need not be examined.
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(BrowserError::io(stderr_failure(std::strerror(errno))));
    }
    if (got == 0) {
      // The last line may end without its line feed.
      if (!pending.empty()) {
        if (auto outcome = take_line(pending)) return std::move(*outcome);
      }
      return std::unexpected(BrowserError::peer(
          std::string("Chromium exited before printing DevTools URL. Is Chrome installed?")));
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    // One chunk can complete several lines. They are taken in order, and the first with an outcome
    // ends the search, whatever follows it.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      auto outcome = take_line(std::string_view(pending).substr(0, end));
      if (outcome) return std::move(*outcome);
      // Erased only after take_line has returned, because its argument is a view into this buffer.
      pending.erase(0, end + 1);
    }
    // Complete lines are gone by now, so the limit applies to the one unfinished line and not to
    // the total output.
    if (pending.size() > kMaxStderrLine) {
      return std::unexpected(BrowserError::io(stderr_failure("line longer than 1048576 bytes")));
    }
  }
}

BrowserResult<std::string> target_list_url(std::string_view devtools_url) {
  const std::string failure = "Cannot parse port from CDP URL";
  auto scheme_end = devtools_url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(BrowserError::peer(failure));
  std::string_view rest = devtools_url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find("://"));
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(BrowserError::peer(failure));
  std::string_view port = rest.substr(colon + 1);
  // The port ends at the next colon or slash, or at the end of the text when neither follows.
  port = port.substr(0, port.find_first_of(":/"));
  return "http://127.0.0.1:" + std::string(port) + "/json/list";
}

BrowserResult<std::unique_ptr<BrowserSession>> launch_chromium(const types::BrowserConfig& config,
                                                               BrowserMode mode,
                                                               const LaunchSettings& settings) {
  // Headless and headed share one path and differ in the command line; only attaching joins a
  // browser that this process does not own.
  if (mode == BrowserMode::Attach) return attach(config, settings);
  return launch(config, mode, settings);
}

}  // namespace velmiros::runtime::browser
