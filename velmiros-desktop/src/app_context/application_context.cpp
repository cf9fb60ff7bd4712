// The built-in application context: its texts and settings, the injected page scripts made
// from the catalogue's command lists, and its build on a thread with a large stack.
#include "velmiros/desktop/app_context/application_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmiros::desktop {
namespace {

// 8 MiB, or 8,388,608 bytes, passed to pthread_attr_setstacksize in request_application_context.
// The error text there spells the size out by hand, so the two have to change together.
constexpr std::size_t kBuildStackBytes = 8 * 1024 * 1024;
// Serves as both width and height of the icon, and sizes the pixel array: 16 * 16 * 4 = 1024
// bytes.
constexpr unsigned kIconSide = 16;
constexpr std::string_view kDescription =
    "VelmirOS - native desktop application for VelmirOS (desktop shell 1)";

// The default window icon: 16 x 16 opaque pixels, RGBA.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> pixels{};
  // Pixel i owns bytes i * 4 to i * 4 + 3, so the last one, 255, fills bytes 1020 to 1023 and ends
  // the array exactly.
  for (std::size_t i = 0; i < kIconSide * kIconSide; ++i) {
    pixels[i * 4 + 0] = 0x5b;
    pixels[i * 4 + 1] = 0x6c;
    pixels[i * 4 + 2] = 0xff;
    pixels[i * 4 + 3] = 0xff;
  }
  return pixels;
}
// Computed at compile time and kept in static storage, so the pointer that build_desktop_context
// takes from it stays valid for the whole run.
constexpr auto kIconPixels = make_icon();

// The page object: `invoke(command, args)`, the event section, and `__section(group, names)`,
// which the plugin scripts use to add their functions. It runs in the top frame only and
// carries this run's token, which frames of other origins cannot read.
std::string core_page_script(const std::string& token, const nlohmann::json& core_sections) {
  // The first guard keeps an existing page object, with its listeners, if the script runs twice.
  // The token and the sections are inserted as JSON, which is also valid script text, quotes
  // included. A command such as is_enabled becomes the function isEnabled, but the shell is still
  // sent the underscore form. The event section gets its own listen, which adds the callback only
  // once the shell has accepted the call, and __dispatch catches each callback's exception so that
  // the remaining ones still run.
  return R"JS((function () {
  if (window.__VELMIROS_DESKTOP__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.velmiros;
  if (!handler) return;
  const token = )JS" +
         nlohmann::json(token).dump() + R"JS(;
  const invoke = (command, args) =>
    handler.postMessage({ token, command: String(command), args: args === undefined ? {} : args })
      .then((reply) => reply.ok ? reply.value : Promise.reject(reply.error));
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  const section = (group, names) => {
    const out = {};
    for (const name of names) out[camel(name)] = (args) => invoke('plugin:' + group + '|' + name, args);
    return out;
  };
  const listeners = new Map();
  const desktop = { invoke, __section: section };
  const sections = )JS" +
         core_sections.dump() + R"JS(;
  for (const group of Object.keys(sections)) desktop[camel(group)] = section(group, sections[group]);
  desktop.event = Object.assign(desktop.event || {}, {
    listen(name, callback) {
      return invoke('plugin:event|listen', { event: String(name) }).then(() => {
        const list = listeners.get(String(name)) || [];
        list.push(callback);
        listeners.set(String(name), list);
        return () => listeners.set(String(name), (listeners.get(String(name)) || []).filter((c) => c !== callback));
      });
    },
    __dispatch(name, payload) {
      for (const callback of listeners.get(name) || []) {
        try { callback({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  window.__VELMIROS_DESKTOP__ = desktop;
})();)JS";
}

// Needs the core script to have run first, since without the page object the generated script does
// nothing. The group and the commands are quoted as JSON, while `property` is pasted in bare and
// must be a valid script identifier. With deepLink and deep-link, the page gets
// desktop.deepLink.getCurrent, which invokes "plugin:deep-link|get_current".
std::string plugin_page_script(std::string_view property, std::string_view group,
                               const std::vector<std::string>& commands) {
  return "(function () {\n  const desktop = window.__VELMIROS_DESKTOP__;\n  if (!desktop) return;\n"
         "  desktop." +
         std::string(property) + " = desktop.__section(" + nlohmann::json(group).dump() + ", " +
         nlohmann::json(commands).dump() + ");\n})();";
}

// The commands of one group in catalogue order, read from its allow entries.
std::vector<std::string> group_commands(const PermissionCatalogue& catalogue,
                                        std::string_view key) {
  std::vector<std::string> commands;
  auto group = catalogue.find(key);
  // An unknown key gives an empty list, not an error, and the page then gets a section without
  // functions.
  if (group == catalogue.end()) return commands;
  for (const auto& [id, entry] : group->second.permissions) {
    // Deny entries carry no allowed commands, so walking all entries still yields each command of
    // a shell group once.
    for (const auto& command : entry.allowed_commands) commands.push_back(command);
  }
  return commands;
}

// The core script has to be first in the result, because the plugin scripts extend the object it
// creates. Only that script holds the token; the plugin functions reach the shell through its
// invoke.
std::vector<std::string> page_scripts(const PermissionCatalogue& catalogue,
                                      const std::string& token) {
  nlohmann::json core = nlohmann::json::object();
  for (const auto& [key, manifest] : catalogue) {
    std::string_view name = key;
    // The colon matters: it also skips the aggregate group "core", which has a default set but no
    // commands. For "core:window" the next line drops the 5 characters of the prefix and leaves
    // "window", while the lookup still uses the full key.
    if (!name.starts_with("core:")) continue;
    name.remove_prefix(5);
    core[std::string(name)] = group_commands(catalogue, key);
  }
  // `property` is the name the page sees, and `group` is both the catalogue key and the name in
  // the command text. They are separate because the script's camel function converts underscores
  // only and would leave the hyphen in "deep-link".
  struct Plugin {
    std::string_view property, group;
  };
  constexpr Plugin kPlugins[] = {{"autostart", "autostart"},
                                 {"deepLink", "deep-link"},
                                 {"dialog", "dialog"},
                                 {"globalShortcut", "global-shortcut"},
                                 {"notification", "notification"},
                                 {"shell", "shell"},
                                 {"updater", "updater"}};
  std::vector<std::string> scripts;
  scripts.reserve(1 + std::size(kPlugins));
  scripts.push_back(core_page_script(token, core));
  for (const auto& plugin : kPlugins) {
    scripts.push_back(
        plugin_page_script(plugin.property, plugin.group, group_commands(catalogue, plugin.group)));
  }
  return scripts;
}

std::map<std::string, std::string, std::less<>> plugin_settings(const ContextSettings& settings) {
  std::map<std::string, std::string, std::less<>> plugins;
  // Settings are stored as JSON text under the plugin's group key, spelled as in the catalogue.
  plugins["deep-link"] =
      nlohmann::json{{"desktop", {{"schemes", {std::string(kLinkScheme)}}}}}.dump();
  plugins["updater"] = nlohmann::json{{"endpoints", {settings.update_feed_url}},
                                      {"pubkey", settings.update_public_key},
                                      {"windows", {{"installMode", "passive"}}}}
                           .dump();
  return plugins;
}

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" into a package identity's version fields.
std::optional<PackageIdentity> parse_semantic_version(std::string_view text) {
  PackageIdentity out;
  // Build metadata is cut off before the pre-release because it may contain hyphens itself. In
  // "1.2.3+b-7", looking for the dash first would split inside the metadata and leave "1.2.3+b" as
  // the version.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    out.build_metadata = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Only the first dash splits, so "1.2.3-beta-2" keeps "beta-2" whole as its pre-release.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    out.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  unsigned* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto part = text.substr(0, dot);
    // from_chars reports a number too large for unsigned as an error, and stops at the first
    // character that is no digit, which the comparison with the part's end catches.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    // After the last number dot equals the text's size, and substr(dot + 1) would throw, hence the
    // empty view.
    text = dot < text.size() ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

// One flag per thread, so a build on one thread does not change the answer given on another.
thread_local bool t_building_context = false;

}  // namespace

// Remembers the earlier value so that scopes can nest: when an inner one ends, the flag goes back
// to true and not to false.
ContextBuildScope::ContextBuildScope() : outer_(t_building_context) {
  t_building_context = true;
}

ContextBuildScope::~ContextBuildScope() {
  t_building_context = outer_;
}

// Answers for the calling thread only. A thread that merely waits for the build sees its own flag.
bool building_application_context() noexcept {
  return t_building_context;
}

void context_allocation_failed(std::size_t bytes) noexcept {
  // Built on the stack: the heap has just refused a block.
  constexpr std::string_view kHead = "memory allocation of ";
  constexpr std::string_view kTail = " bytes failed\n";
  // digits10 counts the digits that always fit, one fewer than the largest value can have. With a
  // 64-bit size that is 19 + 1 = 20, the length of 18446744073709551615.
  constexpr std::size_t kDigits = std::numeric_limits<std::size_t>::digits10 + 1;
  char line[kHead.size() + kDigits + kTail.size()];
  char* end = std::copy(kHead.begin(), kHead.end(), line);
  // The buffer has room for the largest value, so the conversion cannot fail and ptr is the end of
  // the digits. No terminating null is written, as write gets an explicit length.
  end = std::to_chars(end, end + kDigits, bytes).ptr;
  end = std::copy(kTail.begin(), kTail.end(), end);
  // Nothing is left to do if standard error is gone: the abort follows either way.
  (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
  std::abort();
}

// The hosts must be bare names, because the https scheme is put in front here. A directive that is
// present replaces default-src for its kind of resource instead of adding to it, which is why
// 'self' and the loopback addresses are repeated. base-uri and form-action have no fallback to
// default-src and need their own entries.
std::string content_security_policy(const CspHosts& hosts) {
  const std::string http_loopback = "http://127.0.0.1:*";
  const std::string ws_loopback = "ws://127.0.0.1:*";
  const std::string styles = "https://" + hosts.font_stylesheet_host;
  const std::string fonts = "https://" + hosts.font_file_host;
  const std::string api = "https://" + hosts.code_hosting_api_host;
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'", http_loopback, ws_loopback, styles, fonts}},
      {"img-src", {"'self'", "data:", "blob:", http_loopback}},
      {"style-src", {"'self'", "'unsafe-inline'", styles, fonts}},
      {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'"}},
      {"font-src", {"'self'", fonts}},
      {"connect-src", {"'self'", http_loopback, ws_loopback, api}},
      {"media-src", {"'self'", "blob:", http_loopback}},
      {"frame-src", {"'self'", "blob:", http_loopback}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    // The separator goes before every directive except the first, so the text neither starts nor
    // ends with one.
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const auto& source : sources) policy += " " + source;
  }
  return policy;
}

// Throws when the product version does not parse; request_application_context turns that into a
// DesktopError. It takes the page assets by value and moves them into an object on the heap that
// the context holds.
DesktopContext build_desktop_context(PageAssets page_assets, const ContextSettings& settings) {
  DesktopContext context;
  context.config.product_name = std::string(kProductName);
  context.config.version = std::string(kProductVersion);
  context.config.identifier = std::string(kAppIdentifier);
  context.config.app_section.security.csp = content_security_policy(settings.csp_hosts);
  context.config.bundle_section.icons = {"icons/32x32.png",      "icons/128x128.png",
                                         "icons/128x128@2x.png", "icons/icon.png",
                                         "icons/icon.icns",      "icons/icon.ico"};
  context.config.plugin_settings = plugin_settings(settings);
  context.default_window_icon = {kIconPixels.data(), kIconPixels.size(), kIconSide, kIconSide};
  context.page_assets = std::make_unique<const PageAssets>(std::move(page_assets));
  auto version = parse_semantic_version(kProductVersion);
  if (!version)
    throw std::runtime_error("invalid package version: " + std::string(kProductVersion));
  // This replaces the whole package identity, so the name, description and package name have to be
  // set after it or they would be lost.
  context.package = std::move(*version);
  context.package.name = std::string(kProductName);
  context.package.description = kDescription;
  context.package.package_name = kPackageName;
  auto catalogue = build_permission_catalogue();
  auto table = build_grant_table(catalogue, settings.remote_origins);
  // Must come before the authority is made, which moves the catalogue away. The scripts offer
  // every command of a group whether granted or not: shell.execute exists on the page, while the
  // grant table holds only "open" from the shell group.
  context.page_scripts = page_scripts(catalogue, settings.bridge_token);
  context.authority =
      std::make_shared<const PermissionAuthority>(std::move(catalogue), std::move(table));
  return context;
}

std::expected<DesktopContext, DesktopError> request_application_context(
    const ContextSettings& settings) {
  // Lives on the caller's stack and is lent to the thread by pointer. That holds because a thread
  // that has started is joined before this function returns.
  struct Slot {
    const ContextSettings* settings;
    PageAssets page_assets;  // the empty asset table: the shell serves no page of its own
    std::optional<DesktopContext> context;
    std::string error;
  } slot{&settings, {}, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kBuildStackBytes);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* slot = static_cast<Slot*>(data);
        // Linux allows 15 characters for a thread name, and this one has 11.
        pthread_setname_np(pthread_self(), "app-context");
        // Declared outside the try block, so the flag is still set while an exception is caught
        // and its text copied.
        ContextBuildScope building;
        // An exception leaving the thread's start function would end the process, so its text
        // travels back in the slot instead.
        try {
          slot->context = build_desktop_context(std::move(slot->page_assets), *slot->settings);
        } catch (const std::exception& error) {
          slot->error = error.what();
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error number and does not set errno, so `started` itself goes to
  // strerror. No thread exists in this case and there is nothing to join.
  if (started != 0) {
    return std::unexpected(DesktopError::unavailable("unable to create thread with 8MiB stack: " +
                                                     std::string(std::strerror(started))));
  }
  // The join also orders memory: what the thread wrote to the slot can be read afterwards without
  // a lock.
  pthread_join(thread, nullptr);
  if (!slot.context) {
    return std::unexpected(DesktopError::unavailable(
        "the generated application context failed during its creation: " + slot.error));
  }
  // *slot.context is an lvalue, so without the explicit move the context would be copied.
  return std::move(*slot.context);
}

}  // namespace velmiros::desktop
