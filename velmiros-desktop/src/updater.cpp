// The desktop self-update: feeds, the code-hosting check, signature-checked installs, the
// commands and the start-up and hourly tasks.
#include "velmiros/desktop/updater.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/sidecar.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const base::Logger kLog("velmiros_desktop::updater");
constexpr std::string_view kUserAgent = "VelmirOS-Updater";
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

bool numeric(std::string_view part) {
  return !part.empty() &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = numeric(a[i]), bn = numeric(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

// A URL the updater may fetch: https, or plain HTTP on 127.0.0.1 where the settings allow it.
std::expected<void, DesktopError> usable_endpoint(const DesktopHost& context,
                                                  std::string_view url) {
  if (url.starts_with("https://") && url.size() > 8) return {};
  if (context.allow_loopback_http && url.starts_with("http://127.0.0.1:")) return {};
  if (url.find("://") == std::string_view::npos) {
    return std::unexpected(
        DesktopError::invalid_input("relative URL without a base: " + std::string(url)));
  }
  return std::unexpected(DesktopError::invalid_input("URL scheme must be https"));
}

std::expected<base::HttpResponse, DesktopError> get(const DesktopHost& context, std::string url,
                                                    std::vector<base::HttpHeader> headers,
                                                    std::chrono::seconds timeout,
                                                    std::size_t max_body) {
  if (auto usable = usable_endpoint(context, url); !usable) return std::unexpected(usable.error());
  base::HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  const bool named = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const base::HttpHeader& h) { return h.name == "User-Agent"; });
  if (!named) request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.timeout = timeout;
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  request.max_body_bytes = max_body;
  // Redirects of release downloads stay on https.
  request.max_redirects = 5;
  request.on_redirect = [&context](const base::HttpRedirect& hop,
                                   base::HttpRequest&) -> std::expected<void, base::HttpError> {
    auto usable = usable_endpoint(context, hop.location);
    if (!usable) return std::unexpected(base::HttpError::redirect_refusal(usable.error().text()));
    return {};
  };
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(DesktopError::network(response.error().message));
  return std::move(*response);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = base::process_env().get(std::string(name));
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string audit_cut(std::string_view text) {
  if (text.size() <= 400) return std::string(text);
  return std::string(text.substr(0, text::floor_char_boundary(text, 400)));
}

void audit(const DesktopHost& context, types::AuditAction action, std::string_view detail,
           std::string_view outcome) {
  if (!context.kernel || !context.kernel->audit_log()) return;
  // The trail logs an entry it cannot store.
  (void)context.kernel->audit_log()->append("00000000-0000-0000-0000-000000000001", action, detail,
                                            outcome);
}

std::string version_or_unknown(const UpdateCheckResult& result) {
  return result.version.value_or("unknown");
}

std::string releases_page(const DesktopHost& context) {
  return context.github_web_base + "/" + github_releases_repo(context) + "/releases";
}

// Waits `period` or until `stop`; false when stopped.
bool wait_for(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

void notify(const DesktopHost& context, std::string title, std::string body) {
  if (context.notify) context.notify(std::move(title), std::move(body));
}

constexpr std::string_view kInstalledNote = "Update installed; restart VelmirOS to use it";

}  // namespace

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::expected<SemanticVersion, DesktopError> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = split_dots(rest.substr(plus + 1));
    for (const auto& id : version.build) {
      if (!identifier_ok(id)) {
        return std::unexpected(
            DesktopError::invalid_input("invalid build metadata in \"" + std::string(text) + "\""));
      }
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = split_dots(rest.substr(dash + 1));
    for (const auto& id : version.pre_release) {
      if (!identifier_ok(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) {
        return std::unexpected(DesktopError::invalid_input("invalid pre-release identifier in \"" +
                                                           std::string(text) + "\""));
      }
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split_dots(rest);
  if (numbers.size() != 3) {
    return std::unexpected(DesktopError::invalid_input("expected three numeric parts in \"" +
                                                       std::string(text) + "\""));
  }
  std::uint64_t* slots[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& n = numbers[i];
    if (!numeric(n) || (n.size() > 1 && n[0] == '0') || n.size() > 19) {
      return std::unexpected(DesktopError::invalid_input("invalid version number \"" + n +
                                                         "\" in \"" + std::string(text) + "\""));
    }
    *slots[i] = std::stoull(n);
  }
  return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

std::string update_check_result_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json out;
  out["available"] = r.available;
  out["version"] = r.version ? nlohmann::ordered_json(*r.version) : nlohmann::ordered_json(nullptr);
  out["body"] = r.body ? nlohmann::ordered_json(*r.body) : nlohmann::ordered_json(nullptr);
  out["source"] = r.source;
  out["download_url"] =
      r.download_url ? nlohmann::ordered_json(*r.download_url) : nlohmann::ordered_json(nullptr);
  out["installable"] = r.installable;
  out["feed_url"] = r.feed_url;
  return out.dump();
}

std::string update_feed_for_channel(const DesktopHost& context, std::string_view channel) {
  return channel == "beta" ? context.beta_feed_url : context.stable_feed_url;
}

std::string github_releases_repo(const DesktopHost& context) {
  if (auto value = env_text("VELMIROS_GITHUB_RELEASES_REPO")) {
    std::string_view rest = text::trim_white_space(*value);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) return std::string(rest);
  }
  return context.default_releases_repo;
}

UpdateCheckResult website_up_to_date_result(std::string_view feed_url) {
  return {.available = false,
          .source = "website",
          .installable = false,
          .feed_url = std::string(feed_url)};
}

void record_updater_check(const DesktopHost& context, std::optional<std::string> error) {
  if (!context.prefs) return;
  const auto now = prefs_timestamp(std::chrono::system_clock::now());
  // Preferences are a convenience; a failed save keeps them for this run.
  (void)context.prefs->update([&](DesktopUiPrefs& prefs) {
    prefs.updater_last_check_at = now;
    prefs.updater_last_error = error;
  });
}

std::expected<std::optional<FeedOffer>, DesktopError> fetch_feed_offer(const DesktopHost& context,
                                                                       std::string_view feed_url) {
  auto response = get(context, std::string(feed_url), {}, std::chrono::seconds(30), 1 << 20);
  if (!response) return std::unexpected(response.error());
  if (response->status == 204) return std::optional<FeedOffer>();
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        DesktopError::peer("Could not fetch a valid release JSON from the remote (" +
                           base::http_status_text(response->status) + ")"));
  }
  auto doc = base::parse_json_or_discarded(response->body);
  if (!doc.is_object()) {
    return std::unexpected(DesktopError::peer("the release feed is not a JSON object"));
  }
  const json* version = doc.contains("version") ? &doc["version"]
                        : doc.contains("name")  ? &doc["name"]
                                                : nullptr;
  if (!version || !version->is_string()) {
    return std::unexpected(DesktopError::peer("the release feed has no version"));
  }
  std::string version_text(text::trim_white_space(version->get<std::string>()));
  while (version_text.starts_with('v')) version_text.erase(0, 1);
  auto offered = parse_semantic_version(version_text);
  if (!offered) return std::unexpected(offered.error().prefixed("feed version parse: "));
  auto own = parse_semantic_version(api::kApiVersion);
  if (!own) return std::unexpected(own.error().prefixed("current version parse: "));
  if (compare_versions(*offered, *own) != std::strong_ordering::greater) {
    return std::optional<FeedOffer>();
  }
  FeedOffer offer{.version = offered->text()};
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) {
    offer.notes = notes->get<std::string>();
  }
  const json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    auto mine = platforms->find(context.update_platform);
    if (mine == platforms->end() || !mine->is_object()) {
      return std::unexpected(
          DesktopError::peer("the release feed has no package for " + context.update_platform));
    }
    entry = &*mine;
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return std::unexpected(
        DesktopError::peer("the release feed has no package for " + context.update_platform));
  }
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  return std::optional<FeedOffer>(std::move(offer));
}

namespace {

// The release API's headers: the bearer of GITHUB_TOKEN, else of GH_TOKEN; a set
// GITHUB_TOKEN, even a blank one, hides GH_TOKEN.
std::vector<base::HttpHeader> release_api_headers() {
  std::vector<base::HttpHeader> headers;
  std::optional<std::string> token = env_text("GITHUB_TOKEN");
  if (!token) token = env_text("GH_TOKEN");
  if (token) {
    std::string trimmed(text::trim_white_space(*token));
    if (!trimmed.empty()) headers.push_back({"Authorization", "Bearer " + trimmed});
  }
  return headers;
}

}  // namespace

std::expected<UpdateCheckResult, DesktopError> check_github_latest_release(
    const DesktopHost& context, std::string_view feed_url) {
  const std::string repo = github_releases_repo(context);
  std::vector<base::HttpHeader> headers = release_api_headers();
  auto response = get(context, context.github_api_base + "/repos/" + repo + "/releases/latest",
                      std::move(headers), std::chrono::seconds(10), 4 << 20);
  if (!response) return std::unexpected(response.error());
  if (response->status == 404) {
    return UpdateCheckResult{
        .available = false,
        .source = "github",
        .download_url = releases_page(context),
        .installable = false,
        .feed_url = std::string(feed_url) + " (fallback: GitHub API, no releases)"};
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(DesktopError::peer(
        "HTTP status client error (" + base::http_status_text(response->status) + ") for url (" +
        context.github_api_base + "/repos/" + repo + "/releases/latest)"));
  }
  auto release = api::read_github_latest_release(response->body);
  if (!release) {
    return std::unexpected(
        DesktopError::peer("error decoding response body: " + release.error().text()));
  }
  auto own = parse_semantic_version(api::kApiVersion);
  if (!own) return std::unexpected(own.error().prefixed("current version parse: "));
  std::string tag(text::trim_white_space(release->tag_name));
  while (tag.starts_with('v')) tag.erase(0, 1);
  auto released = parse_semantic_version(tag);
  if (!released) return std::unexpected(released.error().prefixed("github version parse: "));
  return UpdateCheckResult{
      .available = compare_versions(*released, *own) == std::strong_ordering::greater,
      .version = released->text(),
      .body = std::move(release->body),
      .source = "github",
      .download_url = std::move(release->html_url),
      .installable = false,
      .feed_url = std::string(feed_url) + " (fallback: GitHub API)"};
}

std::expected<UpdateCheckResult, DesktopError> check_desktop_update(const DesktopHost& context) {
  const auto prefs = context.prefs ? context.prefs->load() : DesktopUiPrefs{};
  const std::string feed =
      update_feed_for_channel(context, normalize_release_channel(prefs.release_channel));
  std::expected<UpdateCheckResult, DesktopError> outcome;
  if (auto usable = usable_endpoint(context, feed); !usable) {
    outcome = std::unexpected(usable.error());
  } else {
    auto offer = fetch_feed_offer(context, feed);
    if (offer && *offer) {
      outcome = UpdateCheckResult{.available = true,
                                  .version = (*offer)->version,
                                  .body = (*offer)->notes,
                                  .source = "website",
                                  .installable = true,
                                  .feed_url = feed};
    } else if (offer) {
      auto github = check_github_latest_release(context, feed);
      if (!github) {
        kLog.warn("GitHub secondary update check failed (website reported up to date): " +
                  github.error().text());
        outcome = website_up_to_date_result(feed);
      } else {
        outcome = github->available ? *github : website_up_to_date_result(feed);
      }
    } else {
      auto github = check_github_latest_release(context, feed);
      outcome = github ? std::expected<UpdateCheckResult, DesktopError>(*github)
                       : std::unexpected(offer.error());
    }
  }
  record_updater_check(context,
                       outcome ? std::nullopt : std::optional<std::string>(outcome.error().text()));
  return outcome;
}

std::expected<void, DesktopError> verify_package_signature(std::string_view package,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_base64) {
  auto key = base::base64_decode_canonical(text::trim_white_space(public_key_base64));
  if (text::trim_white_space(public_key_base64).empty() || !key || key->size() != 32) {
    return std::unexpected(DesktopError::unavailable("no update signing key is configured"));
  }
  auto signature = base::base64_decode_canonical(text::trim_white_space(signature_base64));
  if (!signature || signature->size() != 64) {
    return std::unexpected(DesktopError::verification(
        std::string("the release's signature is not a base64 Ed25519 signature")));
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) {
    ERR_clear_error();
    return std::unexpected(DesktopError::unavailable("no update signing key is configured"));
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int verified = 0;
  if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    verified = EVP_DigestVerify(
        md, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
        reinterpret_cast<const unsigned char*>(package.data()), package.size());
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  if (verified != 1) {
    return std::unexpected(DesktopError::verification("the update's signature does not match"));
  }
  return {};
}

std::string download_and_install_update(const DesktopHost& context) {
  const auto prefs = context.prefs ? context.prefs->load() : DesktopUiPrefs{};
  const std::string feed =
      update_feed_for_channel(context, normalize_release_channel(prefs.release_channel));
  if (auto usable = usable_endpoint(context, feed); !usable) return usable.error().text();
  auto offer = fetch_feed_offer(context, feed);
  if (!offer) return offer.error().text();
  if (!*offer) return "No update available";
  kLog.info("Downloading update v" + (*offer)->version + "...");
  auto package = get(context, (*offer)->url, {{"Accept", "application/octet-stream"}},
                     std::chrono::seconds(600), kMaxPackageBytes);
  if (!package) return package.error().text();
  if (package->status < 200 || package->status > 299) {
    return "Download request failed with status: " + base::http_status_text(package->status);
  }
  // Nothing downloaded is written where it could run before its signature is verified.
  if (auto verified =
          verify_package_signature(package->body, (*offer)->signature, context.updater_public_key);
      !verified) {
    return verified.error().text();
  }
  std::error_code ec;
  fs::path target = context.installed_program;
  if (target.empty()) target = fs::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return "cannot find the installed program: " + ec.message();
  const fs::path staged = target.string() + ".update";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(package->body.data(), static_cast<std::streamsize>(package->body.size()));
    out.close();
    if (!out) return "cannot write the update: " + std::string(std::strerror(errno));
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    const std::string cause = std::strerror(errno);
    fs::remove(staged, ec);
    return "cannot write the update: " + cause;
  }
  // The running program keeps its own file; the new one is in place for the restart.
  fs::rename(staged, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    fs::remove(staged, ec);
    return "cannot install the update: " + cause;
  }
  kLog.info("Update installed, restarting...");
  if (context.restart) context.restart();
  return std::string(kInstalledNote);
}

std::optional<CommandReply> dispatch_update_command(DesktopHost& context, std::string_view name) {
  if (name == "check_for_updates") {
    audit(context, types::AuditAction::UpdateCheck, "desktop_check_for_updates", "started");
    auto outcome = check_desktop_update(context);
    std::string second;
    if (!outcome) {
      second = audit_cut(outcome.error().text());
    } else if (outcome->available) {
      second = "available v" + version_or_unknown(*outcome) + " (source=" + outcome->source +
               ", installable=" + (outcome->installable ? "true" : "false") + ")";
    } else {
      second = "up_to_date";
    }
    audit(context, types::AuditAction::UpdateCheck, "desktop_check_for_updates", second);
    if (!outcome) return std::unexpected(outcome.error());
    return update_check_result_json(*outcome);
  }
  if (name == "install_update") {
    audit(context, types::AuditAction::UpdateInstall, "desktop_install_update", "started");
    auto error = download_and_install_update(context);
    // An installed update restarts the program: the trail keeps only its start.
    if (error != kInstalledNote) {
      audit(context, types::AuditAction::UpdateInstall, "desktop_install_update", audit_cut(error));
    }
    // The installer returns only with the text the page shows, a failure or the note that the
    // update is in place; the page rejects the call with it either way.
    return std::unexpected(DesktopError::unavailable(std::move(error)));
  }
  return std::nullopt;
}

void act_on_startup_update_check(const DesktopHost& context,
                                 const std::expected<UpdateCheckResult, DesktopError>& outcome,
                                 std::stop_token stop, std::chrono::milliseconds pause) {
  if (!outcome) {
    kLog.warn("Startup update check failed: " + outcome.error().text());
    return;
  }
  if (!outcome->available) {
    kLog.info("No updates available");
    return;
  }
  const std::string version = version_or_unknown(*outcome);
  if (!outcome->installable) {
    notify(context, "VelmirOS Update Available",
           "v" + version + " is available. Download: " +
               outcome->download_url.value_or(releases_page(context)));
    return;
  }
  // The package is installed only once its signature checks out against the configured key.
  kLog.info("Update available: v" + version + ", installing silently...");
  notify(context, "VelmirOS Updating...", "Installing v" + version + ". App will restart shortly.");
  if (!wait_for(stop, pause)) return;
  const std::string reply = download_and_install_update(context);
  if (reply != kInstalledNote) kLog.warn("Auto-update install failed: " + reply);
}

void tray_update_check(const DesktopHost& context) {
  static const base::Logger tray_log("velmiros_desktop::tray");
  auto outcome = check_desktop_update(context);
  if (!outcome) {
    tray_log.warn("Tray update check failed: " + outcome.error().text());
    notify(context, "Update Check Failed", "Could not check for updates. Try again later.");
    return;
  }
  if (!outcome->available) {
    notify(context, "Up to Date", "You're running the latest version of VelmirOS.");
    return;
  }
  notify(context, "Installing Update...",
         "Downloading VelmirOS v" + version_or_unknown(*outcome) + ". App will restart shortly.");
  const std::string reply = download_and_install_update(context);
  // An installed update restarts the program: nothing failed, so nothing is reported.
  if (reply == kInstalledNote) return;
  tray_log.warn("Manual update install failed: " + reply);
  notify(context, "Update Failed", "Could not install update: " + reply);
}

void startup_update_task(const DesktopHost& context, std::stop_token stop) {
  if (!wait_for(stop, std::chrono::seconds(10))) return;
  act_on_startup_update_check(context, check_desktop_update(context), stop,
                              std::chrono::seconds(3));
}

std::filesystem::path periodic_update_state_path(const DesktopHost& context) {
  return context.app_data_dir / "desktop_periodic_update_state.json";
}

std::optional<std::string> parse_periodic_update_notify_state(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  if (base::json_nesting_beyond(text)) return std::nullopt;
  int seen = 0;
  bool duplicate = false;
  auto doc = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key &&
            parsed == "last_notified_noninstallable_version" && ++seen > 1) {
          duplicate = true;
        }
        return true;
      },
      false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  const json* value = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("last_notified_noninstallable_version");
    if (it != doc.end()) value = &*it;
  } else if (doc.is_array() && doc.size() == 1) {
    value = &doc[0];
  }
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> load_periodic_update_notify_state(const DesktopHost& context) {
  std::ifstream in(periodic_update_state_path(context), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_periodic_update_notify_state(text.str());
}

std::expected<void, DesktopError> save_periodic_update_notify_state(
    const DesktopHost& context, const std::optional<std::string>& version) {
  const fs::path path = periodic_update_state_path(context);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  const std::string text = "{\n  \"last_notified_noninstallable_version\": " +
                           (version ? json(*version).dump() : std::string("null")) + "\n}";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected(DesktopError::io(std::strerror(errno)));
  return {};
}

void run_periodic_update_check(const DesktopHost& context) {
  auto outcome = check_desktop_update(context);
  if (!outcome) {
    kLog.warn("Periodic update check failed: " + outcome.error().text());
    return;
  }
  if (!outcome->available) return;
  const std::string version = version_or_unknown(*outcome);
  if (outcome->installable) {
    kLog.info("Periodic check: installable update v" + version + ", attempting install\u2026");
    const std::string reply = download_and_install_update(context);
    if (reply != kInstalledNote) {
      kLog.warn("Periodic update install failed (will retry on next interval): " + reply);
    }
    return;
  }
  if (load_periodic_update_notify_state(context) == version) return;
  notify(context, "VelmirOS Update Available",
         "v" + version +
             " is available. Download: " + outcome->download_url.value_or(releases_page(context)));
  if (auto saved = save_periodic_update_notify_state(context, version); !saved) {
    kLog.warn("Failed to save periodic update notify state: " + saved.error().text());
  }
}

void periodic_update_task(const DesktopHost& context, std::stop_token stop) {
  while (wait_for(stop, std::chrono::seconds(3600))) run_periodic_update_check(context);
}

namespace {

const base::Logger kSidecarLog("velmiros_desktop::sidecar");
constexpr std::string_view kSidecarUserAgent = "VelmirOS-Sidecar-Updater";

std::expected<api::GithubRelease, DesktopError> read_sidecar_release(std::string_view body) {
  auto read = api::read_github_release(body);
  if (!read) {
    return std::unexpected(
        DesktopError::peer("error decoding response body: " + read.error().text()));
  }
  return std::move(*read);
}

std::expected<std::string, DesktopError> sidecar_get(const DesktopHost& context,
                                                     const std::string& url,
                                                     std::vector<base::HttpHeader> headers,
                                                     std::chrono::seconds timeout,
                                                     std::size_t max_body) {
  headers.push_back({"User-Agent", std::string(kSidecarUserAgent)});
  auto response = get(context, url, std::move(headers), timeout, max_body);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(DesktopError::peer("HTTP status " +
                                              base::http_status_text(response->status) +
                                              " for url (" + base::url_for_log(url) + ")"));
  }
  return std::move(response->body);
}

std::string sidecar_repository(const DesktopHost& context) {
  std::string repo =
      env_text("VELMIROS_GITHUB_RELEASES_REPO").value_or(context.default_releases_repo);
  std::string_view rest = text::trim_white_space(repo);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<SemanticVersion> installed_sidecar_version(const fs::path& version_file) {
  std::ifstream in(version_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), {}};
  auto parsed = parse_semantic_version(text::trim_white_space(content));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::expected<void, DesktopError> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(DesktopError::io("cannot write " + path.string()));
  return {};
}

}  // namespace

std::expected<void, DesktopError> update_sidecar_cli(const DesktopHost& context) {
  const std::string repo = sidecar_repository(context);
  std::vector<base::HttpHeader> headers = release_api_headers();
  auto body = sidecar_get(context, context.github_api_base + "/repos/" + repo + "/releases/latest",
                          std::move(headers), std::chrono::seconds(30), 4 << 20);
  if (!body) return std::unexpected(body.error());
  auto release = read_sidecar_release(*body);
  if (!release) return std::unexpected(release.error());
  std::string tag(text::trim_white_space(release->tag_name));
  while (tag.starts_with('v')) tag.erase(0, 1);
  auto version = parse_semantic_version(tag);
  if (!version) return std::unexpected(version.error());

  const fs::path program = sidecar_exe_path(context.home);
  const fs::path version_file = program.parent_path() / "velmiros.version";
  if (auto installed = installed_sidecar_version(version_file);
      installed && compare_versions(*version, *installed) != std::strong_ordering::greater) {
    return {};
  }
  const api::GithubAsset* asset = nullptr;
  for (const auto& candidate : release->assets) {
    if (candidate.name.find(kSidecarAssetPart) != std::string::npos &&
        !candidate.name.ends_with(".sig")) {
      asset = &candidate;
      break;
    }
  }
  if (!asset) {
    return std::unexpected(
        DesktopError::not_found("no matching CLI asset in latest GitHub release"));
  }
  // Nothing is downloaded that could not be verified, and nothing is written where it could run
  // before its detached signature verifies.
  const std::string signature_name = asset->name + ".sig";
  auto signature_asset =
      std::find_if(release->assets.begin(), release->assets.end(),
                   [&](const api::GithubAsset& a) { return a.name == signature_name; });
  if (signature_asset == release->assets.end()) {
    return std::unexpected(
        DesktopError::verification("no signature asset " + signature_name + " in the release"));
  }
  if (text::trim_white_space(context.updater_public_key).empty()) {
    return std::unexpected(DesktopError::unavailable("no update signing key is configured"));
  }
  const std::string version_text = version->text();
  kSidecarLog.info("downloading sidecar CLI", {{"version", version_text}, {"asset", asset->name}});
  auto bytes = sidecar_get(context, asset->browser_download_url, {}, std::chrono::seconds(600),
                           kMaxPackageBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = sidecar_get(context, signature_asset->browser_download_url, {},
                               std::chrono::seconds(30), 64 << 10);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_package_signature(*bytes, *signature, context.updater_public_key);
      !verified) {
    return std::unexpected(verified.error());
  }

  std::error_code ec;
  fs::create_directories(program.parent_path(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  fs::path download = program;
  download.replace_extension("download");
  if (auto written = write_file(download, *bytes); !written) return written;
  // The sidecar is started as a program.
  fs::permissions(download,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  if (fs::exists(program, ec)) fs::remove(program, ec);
  fs::rename(download, program, ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  if (auto written = write_file(version_file, text::trim_white_space(version_text)); !written) {
    return written;
  }
  kSidecarLog.info("installed sidecar CLI",
                   {{"version", version_text}, {"path", program.string()}});
  return {};
}

void run_sidecar_update_check(const DesktopHost& context) {
  if (auto checked = update_sidecar_cli(context); !checked) {
    kSidecarLog.warn("sidecar CLI update check failed: " + checked.error().text());
  }
}

void spawn_sidecar_updater(DesktopHost context) {
  if (auto value = env_text("VELMIROS_SIDECAR_AUTO_UPDATE");
      value && text::trim_white_space(*value) == "0") {
    return;
  }
  try {
    std::thread([context = std::move(context)] {
      // Thread names hold 15 characters here.
      pthread_setname_np(pthread_self(), "sidecar-updater");
      run_sidecar_update_check(context);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the sidecar program stays as it is until the next start.
  }
}

}  // namespace velmiros::desktop
