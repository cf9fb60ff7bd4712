// Finding the browser program and the page target of a running browser.
#include "velmiros/runtime/browser/browser_discovery.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::browser {
namespace {

namespace fs = std::filesystem;

// Locates the Chromium-family program to start and, once a browser answers over HTTP, the
// WebSocket address of a page to drive. The program search goes from the configured path to
// CHROME_PATH, then the fixed install locations, then a look-up by name on PATH, and the first hit
// ends it. The target search polls a JSON list until it holds a usable entry of type page, the
// attempts run out or a stop request cuts a pause short. Variables are read through the EnvLookup
// argument, which the caller supplies.
struct InstallLocation {
  std::string_view base_variable;
  std::string_view suffix;
};

// All of ProgramFiles before ProgramFiles(x86), and the per-user base has no Brave entry.
constexpr std::array<InstallLocation, 8> kInstallLocations{{
    {"ProgramFiles", "\\Google\\Chrome\\Application\\chrome.exe"},
    {"ProgramFiles", "\\Microsoft\\Edge\\Application\\msedge.exe"},
    {"ProgramFiles", "\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    {"ProgramFiles(x86)", "\\Google\\Chrome\\Application\\chrome.exe"},
    {"ProgramFiles(x86)", "\\Microsoft\\Edge\\Application\\msedge.exe"},
    {"ProgramFiles(x86)", "\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    {"LOCALAPPDATA", "\\Google\\Chrome\\Application\\chrome.exe"},
    {"LOCALAPPDATA", "\\Microsoft\\Edge\\Application\\msedge.exe"},
}};

constexpr std::array<std::string_view, 5> kProgramNames{"google-chrome", "google-chrome-stable",
                                                        "chromium", "chromium-browser", "chrome"};

// A look-up program that hangs is ended; its name then counts as not found.
constexpr std::chrono::seconds kLookupTimeout{10};
// A target list is a few entries per open tab.
constexpr std::size_t kMaxTargetListBytes = std::size_t{4} << 20;

// The error_code overload keeps a path that cannot be examined, such as one in a folder without
// access, from throwing; it counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The look-up program's standard output when it ran and exited with 0.
std::optional<std::string> lookup_output(std::string_view program, std::string_view name,
                                         const EnvLookup& env) {
  base::ChildOptions options;
  options.program = std::string(program);
  options.args = {std::string(name)};
  // PATH comes from the caller's lookup, so the look-up program searches the folders the caller
  // sees.
  if (auto path = env("PATH")) options.environment.emplace("PATH", *path);
  options.timeout = kLookupTimeout;
  auto ran = base::run_child(options);
  if (!ran || !ran->success()) return std::nullopt;
  return text::to_valid_utf8(ran->stdout_text);
}

// Tries which first and where.exe second, so the same code serves Unix-like systems and Windows. A
// program that is not installed gives no output, and the next one is tried.
std::optional<fs::path> on_search_path(std::string_view name, const EnvLookup& env) {
  if (auto out = lookup_output("which", name, env)) {
    auto found = text::trim_white_space(*out);
    if (!found.empty()) return fs::path(std::string(found));
  }
  if (auto out = lookup_output("where.exe", name, env)) {
    std::string_view first = *out;
    // where.exe prints one match per line and the first is taken: two lines ending in CR LF leave
    // the first path with its carriage return, which the next line removes. Without a line feed,
    // find gives npos and the whole text is kept.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    auto found = text::trim_white_space(first);
    if (!found.empty()) return fs::path(std::string(found));
  }
  return std::nullopt;
}

std::optional<std::string> page_target_of(const nlohmann::json& targets) {
  if (!targets.is_array()) return std::nullopt;
  for (const auto& target : targets) {
    if (!target.is_object()) continue;
    auto type = target.find("type");
    auto url = target.find("webSocketDebuggerUrl");
    // Other kinds of target, such as service workers, can carry a WebSocket address too, so the
    // type decides first.
    if (type == target.end() || !type->is_string() || *type != "page") continue;
    if (url == target.end() || !url->is_string()) continue;
    return url->get<std::string>();
  }
  return std::nullopt;
}

// False when the stop request came first.
bool pause(std::chrono::milliseconds duration, const std::stop_token& stop) {
  // Nobody notifies this local condition variable: only the duration or the stop token ends the
  // wait, which makes it a sleep that a stop request can cut short.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

BrowserResult<fs::path> find_chromium_executable(const types::BrowserConfig& config,
                                                 const EnvLookup& env) {
  // A configured path is binding: when it does not exist the search fails here instead of starting
  // some other browser. An empty string counts as not configured.
  if (config.chromium_path && !config.chromium_path->empty()) {
    fs::path configured(*config.chromium_path);
    if (path_exists(configured)) return configured;
    return std::unexpected(
        BrowserError::not_found("Configured chromium_path not found: " + *config.chromium_path));
  }
  // Unlike the configured path, a CHROME_PATH that points nowhere is passed over and the search
  // goes on.
  if (auto chrome_path = env("CHROME_PATH"); chrome_path && !chrome_path->empty()) {
    if (path_exists(*chrome_path)) return fs::path(*chrome_path);
  }
  for (const auto& location : kInstallLocations) {
    auto base = env(location.base_variable);
    // An empty base would leave just the suffix, a path from the root of the current drive, so it
    // is treated like an unset variable.
    if (!base || base->empty()) continue;
    fs::path candidate(*base + std::string(location.suffix));
    if (path_exists(candidate)) return candidate;
  }
  for (auto name : kProgramNames) {
    // A printed path is taken as it stands: the look-up program vouches for it.
    if (auto found = on_search_path(name, env)) return *found;
  }
  return std::unexpected(BrowserError::not_found(std::string(kChromiumNotFound)));
}

BrowserResult<std::string> find_page_target(std::string_view list_url,
                                            const PageTargetPolling& polling,
                                            std::stop_token stop) {
  // With 3 attempts the list is requested at most three times with two pauses between them, none
  // before the first or after the last. Zero attempts send nothing and give the not-found error.
  for (int attempt = 0; attempt < polling.attempts; ++attempt) {
    if (attempt > 0 && !pause(polling.pause, stop)) break;
    base::HttpRequest request;
    request.url = std::string(list_url);
    request.timeout = polling.request_timeout;
    request.connect_timeout = polling.request_timeout;
    request.max_body_bytes = kMaxTargetListBytes;
    request.stop = stop;
    // The status is not looked at: a target list in an error answer is still a target list.
    auto answer = base::http_request(std::move(request));
    // A failed request costs one attempt and does not end the search, since a browser that is
    // still starting may not accept connections yet.
    if (!answer) continue;
    if (auto url = page_target_of(base::parse_json_or_discarded(answer->body))) return *url;
  }
  // A stop request during a pause ends here too, with the same error as a search that ran out of
  // attempts.
  return std::unexpected(BrowserError::not_found(std::string(kNoPageTarget)));
}

}  // namespace velmiros::runtime::browser
