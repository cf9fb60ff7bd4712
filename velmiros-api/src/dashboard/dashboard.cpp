// Dashboard root resolution, page assembly, the page's nonce, policy and configuration script,
// and the handlers of the page and its static files.
#include "velmiros/api/dashboard/dashboard.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>

#include "dashboard/dashboard_parts.hpp"
#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/product_analytics.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/text_replace.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  // Built at first use, so it does not depend on the order in which static objects of different
  // source files are set up.
  static const base::Logger instance("velmiros_dashboard::resolve");
  return instance;
}

}  // namespace

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(std::string_view name) {
  auto value = base::process_env().get(name);
  // A value that is not UTF-8 counts as unset, but an empty one is returned as set; the callers
  // below trim and test for that themselves.
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_existing_directory(const fs::path& p) {
  std::error_code ec;
  // The error_code form does not throw on a filesystem error: an unreadable or absent path is
  // simply not a directory.
  return fs::is_directory(p, ec);
}

bool has_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  auto status = fs::status(folder / name, ec);
  // Links are followed, and whatever exists without being a directory counts as a file.
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace

std::string_view dashboard_root_label(const DashboardRoot& root) {
  // The numbers are positions in the variant: 1 the dev folder, 2 the sideloaded one, anything
  // else the embedded page. Reordering the alternatives would change the labels without a compile
  // error.
  switch (root.index()) {
    case 1:
      return "dev-disk";
    case 2:
      return "sideload";
    default:
      return "embedded";
  }
}

bool dashboard_dev_enabled() {
  auto value = env_text("VELMIROS_DASHBOARD_DEV");
  if (!value) return false;
  std::string_view v = text::trim_white_space(*value);
  // " YES " and "true" switch it on; "on" and "0" do not.
  return v == "1" || text::iequals_ascii(v, "true") || text::iequals_ascii(v, "yes");
}

std::optional<fs::path> dashboard_root_from_env() {
  auto value = env_text("VELMIROS_DASHBOARD_ROOT");
  if (!value) return std::nullopt;
  std::string_view v = text::trim_white_space(*value);
  // Just the folder's existence is tested, not its contents. A folder lacking page parts is
  // accepted here, and resolve_dashboard_index then falls back.
  if (v.empty() || !is_existing_directory(fs::path(v))) return std::nullopt;
  return fs::path(v);
}

// The explicit folder wins. Otherwise the relative candidates are resolved against the working
// directory, which covers a start from the source tree's root or from one or two levels below it.
std::optional<fs::path> dev_dashboard_root() {
  if (auto explicit_root = dashboard_root_from_env()) return explicit_root;
  for (const char* candidate :
       {"velmiros-api/dashboard", "../velmiros-api/dashboard", "../../velmiros-api/dashboard"}) {
    fs::path folder(candidate);
    // The body part serves as the mark of a real dashboard folder, so an unrelated folder of that
    // name is passed over.
    if (is_existing_directory(folder) && has_file(folder, kBodyPart)) return folder;
  }
  return std::nullopt;
}

// Order of preference: dev folder, sideloaded folder, embedded page. Dev mode without a usable
// folder falls through to the others. Nothing is cached, so a sideloaded dashboard is picked up by
// the next request without a restart.
DashboardRoot dashboard_root(const fs::path& home_dir) {
  if (dashboard_dev_enabled()) {
    if (auto folder = dev_dashboard_root()) return DashboardDevDisk{*folder};
  }
  fs::path current = home_dir / "dashboard" / "current";
  if (has_file(current, kBodyPart)) return DashboardSideload{current};
  return DashboardEmbedded{};
}

namespace {

// Null stands for the embedded page. The pointer leads into `root` and is valid only as long as
// that object lives.
const fs::path* root_folder(const DashboardRoot& root) {
  if (auto* dev = std::get_if<DashboardDevDisk>(&root)) return &dev->folder;
  if (auto* side = std::get_if<DashboardSideload>(&root)) return &side->folder;
  return nullptr;
}

}  // namespace

std::string dashboard_asset_bytes(const DashboardRoot& root, std::string_view name,
                                  std::string_view embedded) {
  // The fallback works file by file: a folder without a logo still gets the embedded one. The
  // bytes are not checked, as images are not text.
  if (const fs::path* folder = root_folder(root)) {
    if (auto content = base::read_whole_file(*folder / name)) return *content;
  }
  return std::string(embedded);
}

std::string dashboard_asset_text(const DashboardRoot& root, std::string_view name,
                                 std::string_view embedded) {
  if (const fs::path* folder = root_folder(root)) {
    auto content = base::read_whole_file(*folder / name);
    // The text variant also refuses content that is not UTF-8 and then serves the embedded copy.
    if (content && text::is_valid_utf8(*content)) return *content;
  }
  return std::string(embedded);
}

// The name must be one of the compiled-in parts, because an unknown one ends the process below.
// Pass constants, not text taken from a request.
std::string_view embedded_dashboard_part(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedDashboardFileCount; ++i) {
    if (kEmbeddedDashboardFiles[i].name == name) return kEmbeddedDashboardFiles[i].bytes;
  }
  logger().error("unknown embedded dashboard part: " + std::string(name));
  std::abort();
}

namespace {

using PartReader = std::function<std::expected<std::string, std::string>(std::string_view)>;

// Builds the page in a fixed order: head, styles, body, configuration, libraries, application
// scripts, last library. `read` decides where the parts come from, and the first one it cannot
// deliver ends the assembly with its error.
std::expected<std::string, std::string> assemble(const PartReader& read) {
  std::string out;
  // Room set aside to spare repeated growth, not a limit on the page.
  out.reserve(512 * 1024);
  // Returns the error, so a value here means failure and none means the part was added.
  auto append = [&](std::string_view name) -> std::optional<std::string> {
    auto part = read(name);
    if (!part) return part.error();
    out += *part;
    return std::nullopt;
  };
  // Each inline script opens with the placeholder, which render_dashboard_page replaces by the
  // nonce. A script added without it would be blocked by the page's policy.
  const std::string open = "<script nonce=\"" + std::string(kNoncePlaceholder) + "\">\n";
  if (auto e = append(kHeadPart)) return std::unexpected(*e);
  out += "<style>\n";
  for (auto name : kStyleParts) {
    if (auto e = append(name)) return std::unexpected(*e);
    out += "\n";
  }
  // Packaged styles, like the packaged scripts below, come from the binary even when the page is
  // built from a folder, so a folder need not hold them.
  for (auto name : kPackagedStyles) {
    out += embedded_dashboard_part(name);
    out += "\n";
  }
  out += "</style>\n";
  if (auto e = append(kBodyPart)) return std::unexpected(*e);
  out += open;
  // The newline after the marker matters: render_dashboard_page looks for the marker and newline
  // together. This script stands before the libraries, so they find the configuration already set.
  out += kAnalyticsConfigMarker;
  out += "\n</script>\n";
  for (auto name : kLibraryScripts) {
    // Held back and added at the very end, so that it runs after the application scripts.
    if (name == kLastLibraryScript) continue;
    out += open;
    if (auto e = append(name)) return std::unexpected(*e);
    out += "\n</script>\n";
  }
  for (auto name : kPackagedScripts) {
    out += open;
    out += embedded_dashboard_part(name);
    out += "\n</script>\n";
  }
  // The application scripts share one element, so a syntax error in one of them keeps all of them
  // from running.
  out += open;
  for (auto name : kApplicationScripts) {
    if (auto e = append(name)) return std::unexpected(*e);
    out += "\n";
  }
  out += "</script>\n";
  out += open;
  if (auto e = append(kLastLibraryScript)) return std::unexpected(*e);
  out += "\n</script>\n</body></html>";
  return out;
}

}  // namespace

std::string assemble_dashboard_index() {
  auto page = assemble([](std::string_view name) -> std::expected<std::string, std::string> {
    return std::string(embedded_dashboard_part(name));
  });
  // The reader above has no failing path, since an unknown part aborts inside it. This test guards
  // the unpacking below.
  if (!page) {
    logger().error("embedded dashboard parts must assemble");
    std::abort();
  }
  return std::move(*page);
}

namespace {

// One part of a folder's page, or the system's own words for why it cannot be read: the
// fallback warning names the fault, and the folder is named beside it.
std::expected<std::string, std::string> read_page_part(const fs::path& path) {
  // The largest possible value means no size limit on a part.
  auto content =
      base::read_bounded_file(path, {.max_bytes = std::numeric_limits<std::uint64_t>::max()});
  if (!content) {
    const base::FileReadError& error = content.error();
    // The system's own error comes first. A directory in the part's place may come without a code,
    // so it is recognised here and given the usual wording.
    if (error.code) return std::unexpected(error.code.message());
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::unexpected(std::generic_category().message(EISDIR));
    return std::unexpected(error.text());
  }
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*content);
}

}  // namespace

std::expected<std::string, ApiOpError> assemble_dashboard_index_from_disk(const fs::path& folder) {
  // One unreadable part fails the whole page, unlike the static files, which fall back one by one.
  auto page = assemble([&](std::string_view name) { return read_page_part(folder / name); });
  if (!page) return std::unexpected(ApiOpError::io(std::move(page.error())));
  return std::move(*page);
}

std::string resolve_dashboard_index(const DashboardRoot& root) {
  const fs::path* folder = root_folder(root);
  if (!folder) return assemble_dashboard_index();
  auto page = assemble_dashboard_index_from_disk(*folder);
  if (page) return std::move(*page);
  logger().warn("dashboard disk assemble failed; falling back to embedded",
                {{"error", page.error().message}, {"root", folder->string()}});
  // The complete embedded page replaces the folder's page, so scripts of one version do not meet a
  // body of another.
  return assemble_dashboard_index();
}

namespace {
// The first origin serves the style sheets and the second the font files. The page's policy and
// the service worker's both use them.
const std::string fonts_css = "https://fonts.googleapis.com";
const std::string fonts = "https://fonts.gstatic.com";
}  // namespace

// `nonce` has to be the one stamped into the page sent with this header; with another one the
// browser would refuse the inline scripts.
std::string dashboard_content_security_policy(std::string_view nonce) {
  const std::string n(nonce);
  return "default-src 'self'; script-src 'self' 'nonce-" + n +
         "' 'unsafe-eval'; style-src 'self' 'unsafe-inline' " + fonts_css + " " + fonts +
         "; img-src 'self' data: blob:; connect-src 'self' ws://localhost:* ws://127.0.0.1:* "
         "wss://localhost:* wss://127.0.0.1:* " +
         dashboard_analytics_csp_origins() + "; font-src 'self' " + fonts +
         "; media-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; "
         "form-action 'self'";
}

std::string dashboard_config_script(const std::filesystem::path& home_dir) {
  // Both must agree: the server's switch, which is on unless turned off, and the user's own choice
  // kept in the home folder.
  const bool telemetry = env_flag_default_on("VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG") &&
                         analytics_enabled_by_user(home_dir);
  return dashboard_analytics_config(home_dir) +
         "window.__VELMIROS_SERVER_PRODUCT_TELEMETRY__=" + (telemetry ? "true" : "false") + ";\n";
}

DashboardPage render_dashboard_page(std::string html, std::string_view config_script) {
  // A new value for each page, so a nonce seen in one response is of no use in the next.
  std::string nonce = base::to_string(base::new_uuid_v4());
  // One pass: a value stamped in is never searched for placeholders again.
  const base::TextReplacement replacements[] = {
      {std::string(kNoncePlaceholder), nonce},
      {std::string(kAnalyticsConfigMarker) + "\n", std::string(config_script)}};
  // The nonce goes back with the text so that the caller can put it into the policy header. The
  // replacements hold their own copy, so moving it here does not disturb them.
  return {base::replace_each(html, replacements), std::move(nonce)};
}

namespace {

DashboardRoot root_of(const std::shared_ptr<AppState>& state) {
  return dashboard_root(state->kernel->config->home_dir);
}

Response asset(const std::shared_ptr<AppState>& state, std::string_view name,
               std::string content_type) {
  // The embedded part is looked up even when the folder has the file, so the name must exist in
  // the compiled-in table in either case.
  auto bytes = dashboard_asset_bytes(root_of(state), name, embedded_dashboard_part(name));
  return Response::text(200, std::move(bytes), std::move(content_type));
}

Response text_asset(const std::shared_ptr<AppState>& state, std::string_view name,
                    std::string content_type) {
  // Goes through the UTF-8 check that `asset` leaves out, so a damaged manifest or worker script
  // in a folder gives way to the embedded one.
  auto text = dashboard_asset_text(root_of(state), name, embedded_dashboard_part(name));
  return Response::text(200, std::move(text), std::move(content_type));
}

}  // namespace

Response get_root(const std::shared_ptr<AppState>& state, Request&) {
  const auto& home = state->kernel->config->home_dir;
  const std::string config_script = dashboard_config_script(home);
  // Resolved once, so the page and the label in the header below speak of the same root even if
  // the folders change meanwhile.
  const DashboardRoot root = dashboard_root(home);
  DashboardPage page = render_dashboard_page(resolve_dashboard_index(root), config_script);
  Response response = Response::text(200, std::move(page.html), "text/html; charset=utf-8");
  // The text was moved out of `page` above, but its nonce was not and still matches the scripts in
  // it.
  response.headers.set("content-security-policy", dashboard_content_security_policy(page.nonce));
  response.headers.set("x-velmiros-dashboard-source", std::string(dashboard_root_label(root)));
  return response;
}

Response get_assets_velmiros_logo_png(const std::shared_ptr<AppState>& state, Request&) {
  return asset(state, "assets/velmiros-logo.png", "image/png");
}

Response get_logo_png(const std::shared_ptr<AppState>& state, Request&) {
  return asset(state, "logo.png", "image/png");
}

Response get_favicon_ico(const std::shared_ptr<AppState>& state, Request&) {
  return asset(state, "favicon.ico", "image/x-icon");
}

Response get_manifest_json(const std::shared_ptr<AppState>& state, Request&) {
  return text_asset(state, "manifest.json", "application/manifest+json");
}

// Shares its font and analytics origins with the page's policy. An origin added to one is likely
// needed in the other, since the worker repeats the page's requests.
std::string service_worker_content_security_policy() {
  // A worker is held to the policy its own script came with, and this one fetches every request
  // of the page it controls: the layer's default-src 'none' would fail each of them, the page's
  // own load included, from the second visit on.
  return "default-src 'none'; connect-src 'self' " + fonts_css + " " + fonts + " " +
         dashboard_analytics_csp_origins() + "; frame-ancestors 'none'";
}

Response get_sw_js(const std::shared_ptr<AppState>& state, Request&) {
  auto response = text_asset(state, "sw.js", "application/javascript");
  // Set here because text_asset adds no policy of its own.
  response.headers.set("content-security-policy", service_worker_content_security_policy());
  return response;
}

}  // namespace velmiros::api
