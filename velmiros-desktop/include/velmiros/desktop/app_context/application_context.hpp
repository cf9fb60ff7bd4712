// The desktop program's built-in application context: identity, icon, the security settings of
// the pages the shell serves itself, the updater's and link scheme's settings, the scripts
// injected into every page and the permission authority. Built once at start on a thread of
// its own and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/desktop/app_context/permissions.hpp"
#include "velmiros/desktop/desktop_error.hpp"

namespace velmiros::desktop {

inline constexpr std::string_view kProductName = "VelmirOS";
inline constexpr std::string_view kProductVersion = "0.8.0";
inline constexpr std::string_view kAppIdentifier = "ai.velmiros.desktop";
inline constexpr std::string_view kPackageName = "velmiros-desktop";
inline constexpr std::string_view kLinkScheme = "velmiros";

// The outside hosts the content security policy names (settings of the build).
struct CspHosts {
  std::string font_stylesheet_host = "fonts.googleapis.com";
  std::string font_file_host = "fonts.gstatic.com";
  std::string code_hosting_api_host = "api.github.com";
};

// The eleven directives, joined by "; ".
std::string content_security_policy(const CspHosts& hosts);

// How pages talk to the host: directly, with no isolating page in between (the only mode).
enum class PageIsolation { Plain };

struct PageSecurity {
  std::string csp;
  std::optional<std::string> dev_csp;  // none: development runs use the same policy
  bool freeze_prototype = false;
  bool csp_modification_disabled = false;
  // Loading files from the user's disk by path: switched off, no path allowed.
  struct AssetProtocol {
    bool enabled = false;
    std::vector<std::string> scope;
  } asset_protocol;
  PageIsolation isolation = PageIsolation::Plain;
  std::vector<std::string> capabilities;  // the grants come from the resolved table
  std::optional<std::map<std::string, std::string, std::less<>>> headers;  // none added
};

// The page files the shell serves itself: none in this build, so every look-up finds nothing.
struct PageAssets {
  void prepare() const {}
  std::optional<std::string> find(std::string_view) const { return std::nullopt; }
  std::vector<std::pair<std::string, std::string>> files() const { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const { return {}; }
};

struct WindowIcon {
  const std::uint8_t* rgba = nullptr;  // static pixels, row after row
  std::size_t size = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// The application section: no window is declared here (the setup step opens `main`).
struct AppSection {
  std::vector<std::string> windows;
  PageSecurity security;
  std::optional<WindowIcon> tray_icon;
  bool inject_global_api = true;
};

// No development server, front-end folder, commands or features.
struct BuildSection {};

struct BundleSection {
  std::vector<std::string> icons;
};

struct DesktopConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSection app_section;
  BuildSection build_section;
  BundleSection bundle_section;
  // Plugin name to its settings as JSON text.
  std::map<std::string, std::string, std::less<>> plugin_settings;
};

struct PackageIdentity {
  std::string name;
  // The version text parsed as a semantic version.
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build_metadata;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct DesktopContext {
  DesktopConfig config;
  std::unique_ptr<const PageAssets> page_assets;  // taken over from the caller
  WindowIcon default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<WindowIcon> tray_icon;
  PackageIdentity package;
  PageIsolation isolation = PageIsolation::Plain;
  std::shared_ptr<const PermissionAuthority> authority;
  std::vector<std::string> page_scripts;  // the page object first, then the plugins' sections
};

struct ContextSettings {
  // Address patterns of the pages that may call commands besides the shell's own pages.
  std::vector<std::string> remote_origins;
  // The token the page object sends with every call, so a message that did not come through
  // it is told apart.
  std::string bridge_token;
  CspHosts csp_hosts;
  std::string update_feed_url = "https://velmiros.invalid/downloads/velmiros/latest.json";
  // The updater's signature key; none is built in, the shell passes the configured one.
  std::string update_public_key;
};

// Marks the calling thread, for the life of the scope, as the one building the context: an
// allocation that fails there ends the process through `context_allocation_failed` instead of
// unwinding (the program's allocation functions look at it).
class ContextBuildScope {
 public:
  ContextBuildScope();
  ~ContextBuildScope();
  ContextBuildScope(const ContextBuildScope&) = delete;
  ContextBuildScope& operator=(const ContextBuildScope&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread is inside a `ContextBuildScope`.
bool building_application_context() noexcept;

// Writes "memory allocation of N bytes failed" to standard error and aborts at once: no
// unwinding, nothing released, and no allocation on the way (memory is exhausted).
[[noreturn]] void context_allocation_failed(std::size_t bytes) noexcept;

// Fails (throws) only when a built-in text does not convert, which the constants never do.
DesktopContext build_desktop_context(PageAssets page_assets, const ContextSettings& settings);

// Builds the context on a thread with an 8 MiB stack and waits for it; the error when the
// thread cannot be started or the build failed.
std::expected<DesktopContext, DesktopError> request_application_context(
    const ContextSettings& settings);

}  // namespace velmiros::desktop
