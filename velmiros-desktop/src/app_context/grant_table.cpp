// The commands granted to the window `main`, resolved from one declaration over the
// catalogue, and the check the shell makes of every command call from a page.
#include <fnmatch.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "velmiros/desktop/app_context/permissions.hpp"

namespace velmiros::desktop {
namespace {

// What the window `main` is granted: permissions named "<group key>:<identifier>", the
// application's own by identifier alone.
constexpr std::string_view kMainWindowPermissions[] = {
    "core:default",
    "autostart:default",
    "deep-link:default",
    "dialog:default",
    "notification:default",
    "shell:default",
    "updater:default",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "allow-vesk-bootstrap",
    "allow-dashboard-ui-prefs",
};
// Used as a glob pattern by grant_admits. It has no wildcard characters, so it matches only this
// exact label.
constexpr std::string_view kMainWindowLabel = "main";
constexpr std::string_view kCorePrefix = "core:";

// Gives the group name used in command keys: "core:window" becomes "window", and "shell" stays as
// it is. page_scripts drops the same prefix, and both must agree or the page's calls would miss
// their grants.
std::string group_name(std::string_view group_key) {
  if (group_key.starts_with(kCorePrefix)) group_key.remove_prefix(kCorePrefix.size());
  return std::string(group_key);
}

// Adds the command keys a permission (or a set, followed to its members) allows.
void collect_keys(const PermissionCatalogue& catalogue, std::string_view reference,
                  std::set<std::string, std::less<>>& keys) {
  std::string_view group_key = kAppGroupKey;
  std::string_view identifier = reference;
  // Split at the last colon, because a group key may contain one: "core:window:default" is group
  // "core:window" and identifier "default". Without a colon the reference belongs to the
  // application's own group.
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    group_key = reference.substr(0, colon);
    identifier = reference.substr(colon + 1);
  }
  auto group = catalogue.find(group_key);
  // An unknown group or identifier adds nothing and raises no error, so a misspelt permission
  // shows up only as refused commands.
  if (group == catalogue.end()) return;
  const PermissionManifest& manifest = group->second;
  // Sets are followed by recursion: "core:default" leads to "core:path:default", then to
  // "core:path:allow-basename", which adds "plugin:path|basename". Sets must not lead back to
  // themselves, as nothing here would stop the recursion.
  if (manifest.default_set && manifest.default_set->identifier == identifier) {
    for (const auto& member : manifest.default_set->members) {
      // A member naming another group's set carries its group key; one of the same group not.
      collect_keys(
          catalogue,
          member.find(':') == std::string::npos ? std::string(group_key) + ":" + member : member,
          keys);
    }
    return;
  }
  auto entry = manifest.permissions.find(identifier);
  if (entry == manifest.permissions.end()) return;
  for (const auto& command : entry->second.allowed_commands) {
    // Application commands keep their bare name, such as "vesk_status"; others take the form
    // "plugin:dialog|open".
    keys.insert(group_key == kAppGroupKey ? command
                                          : shell_command_key(group_name(group_key), command));
  }
}

// The parts are compared as text, and the port may be "*" when it comes from a pattern.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> page_origin(std::string_view url) {
  // A pattern's port wildcard is no port to the URI grammar: it is taken off and kept.
  constexpr std::string_view kAnyPort = ":*";
  const bool any_port = url.ends_with(kAnyPort);
  if (any_port) url.remove_suffix(kAnyPort.size());
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{std::string(parsed->scheme()), std::string(parsed->encoded_host()),
                std::string(parsed->port())};
  if (any_port) origin.port = "*";
  // Fills in the default port, so an https page without a port equals one that names 443. Every
  // other scheme gets 80. A "*" set just before is not empty and is kept.
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

// fnmatch needs null-terminated text, which a string_view does not promise, hence the copy.
bool glob_matches(const std::string& pattern, std::string_view label) {
  return ::fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

// The kinds must be equal, so a local grant never admits a remote page. After that one matching
// pattern, webview or window, is enough, and a grant with no patterns admits nothing.
bool grant_admits(const CommandGrant& grant, std::string_view window, std::string_view webview,
                  const CallOrigin& origin) {
  if (grant.origin.kind != origin.kind) return false;
  if (origin.kind == GrantOrigin::Kind::Remote &&
      !origin_pattern_matches(grant.origin.url_pattern, origin.page_url)) {
    return false;
  }
  for (const auto& pattern : grant.webview_patterns) {
    if (glob_matches(pattern, webview)) return true;
  }
  for (const auto& pattern : grant.window_patterns) {
    if (glob_matches(pattern, window)) return true;
  }
  return false;
}

}  // namespace

// The page script builds the same text in its section function, so a change of form has to be made
// in both places.
std::string shell_command_key(std::string_view group, std::string_view command) {
  std::string key = "plugin:";
  key += group;
  key += '|';
  key += command;
  return key;
}

// Path and query play no part. Text that does not parse, or has no authority, matches nothing on
// either side.
bool origin_pattern_matches(std::string_view pattern, std::string_view page_url) {
  auto want = page_origin(pattern);
  auto have = page_origin(page_url);
  if (!want || !have) return false;
  return want->scheme == have->scheme && want->host == have->host &&
         (want->port == "*" || want->port == have->port);
}

GrantTable build_grant_table(const PermissionCatalogue& catalogue,
                             const std::vector<std::string>& remote_patterns) {
  std::set<std::string, std::less<>> keys;
  for (std::string_view permission : kMainWindowPermissions) {
    collect_keys(catalogue, permission, keys);
  }
  // Each key gets one grant per origin: the local one plus one for each remote pattern, so two
  // patterns make three grants.
  std::vector<GrantOrigin> origins{{GrantOrigin::Kind::Local, {}}};
  for (const auto& pattern : remote_patterns) {
    origins.push_back({GrantOrigin::Kind::Remote, pattern});
  }
  GrantTable table;
  for (const auto& key : keys) {
    std::vector<CommandGrant> grants;
    grants.reserve(origins.size());
    for (const auto& origin : origins) {
      grants.push_back({origin, {std::string(kMainWindowLabel)}, {}, std::nullopt});
    }
    table.allowed.emplace(key, std::move(grants));
  }
  // Makes check refuse application commands that have no entry. No denied entries are made here.
  table.app_commands_checked = true;
  return table;
}

// An empty optional means refused. A present but empty list means admitted without a grant, so
// callers must test the optional and not the list's size.
std::optional<std::vector<CommandGrant>> PermissionAuthority::check(
    std::string_view key, std::string_view window, std::string_view webview,
    const CallOrigin& origin) const {
  std::lock_guard lock(mutex_);
  const bool shell_key = key.starts_with("plugin:");
  if (!shell_key && !table_.app_commands_checked) return std::vector<CommandGrant>{};
  // Denials are looked at first, so one that matches wins over any allowing grant.
  if (auto denied = table_.denied.find(key); denied != table_.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_admits(grant, window, webview, origin)) return std::nullopt;
    }
  }
  auto allowed = table_.allowed.find(key);
  if (allowed == table_.allowed.end()) return std::nullopt;
  // Grants are copied out, so the result stays valid after the lock is released.
  std::vector<CommandGrant> admitting;
  for (const auto& grant : allowed->second) {
    if (grant_admits(grant, window, webview, origin)) admitting.push_back(grant);
  }
  if (admitting.empty()) return std::nullopt;
  return admitting;
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string not_found_text(std::string_view key) {
  if (key.starts_with("plugin:")) {
    // Names the command alone: "plugin:dialog|foo" gives "Command foo not found". A key without a
    // bar is kept whole.
    if (auto bar = key.find('|'); bar != std::string_view::npos) key = key.substr(bar + 1);
  }
  return "Command " + std::string(key) + " not found";
}

}  // namespace velmiros::desktop
