// The permission data of the desktop window: the catalogue of every command group's
// permissions, the table of the commands granted to the window `main`, and the authority the
// shell asks on every command call from a page.
//
//   PermissionAuthority authority(build_permission_catalogue(),
//                                 build_grant_table({daemon_origin(port)}));
//   auto grants = authority.check("plugin:window|is_visible", "main", "main",
//                                 CallOrigin::remote("http://127.0.0.1:4200/"));
//   if (!grants) reply_error(not_allowed_text(key));
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::desktop {

// The catalogue key of the application's own command group.
inline constexpr std::string_view kAppGroupKey = "__app-acl__";

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // None of the built-in entries carries these; they are kept for the shell's authority.
  std::optional<std::string> description = std::nullopt;
  std::optional<std::vector<std::string>> allowed_scopes = std::nullopt;  // JSON values
  std::optional<std::vector<std::string>> denied_scopes = std::nullopt;
  std::optional<std::vector<std::string>> platforms = std::nullopt;
  std::optional<std::uint64_t> version = std::nullopt;
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionSetEntry, std::less<>> named_sets;
  std::optional<std::string> scope_schema;  // JSON text; no group has scopes
};

using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// Every group of the shell with an allow and a deny entry per command and its default set,
// and the application's own group with its two permissions.
PermissionCatalogue build_permission_catalogue();

// Where a call comes from: the shell's own packaged pages, or a page at an address.
struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote: "scheme://host:port", the port may be "*"
  bool operator==(const GrantOrigin&) const = default;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> window_patterns;  // glob patterns over window labels
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
  bool operator==(const CommandGrant&) const = default;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // Scope values (JSON texts) by the reference a grant carries, and by command group.
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;
  bool app_commands_checked = true;
};

// The commands granted to the window `main`, resolved from the catalogue: each key with one
// grant for the shell's own pages and one for each remote origin pattern, in that order.
GrantTable build_grant_table(const PermissionCatalogue& catalogue,
                             const std::vector<std::string>& remote_patterns);

// The key under which a shell group's command is granted: "plugin:<group>|<command>".
std::string shell_command_key(std::string_view group, std::string_view command);

struct CallOrigin {
  GrantOrigin::Kind kind = GrantOrigin::Kind::Local;
  std::string page_url;  // Remote: the calling page's address
  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {GrantOrigin::Kind::Remote, std::move(url)}; }
};

// True when the page address has the scheme, host and port of the pattern (port "*": any).
bool origin_pattern_matches(std::string_view pattern, std::string_view page_url);

class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, GrantTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  // The grants that admit the call (copies, in table order), or nullopt when it is refused.
  std::optional<std::vector<CommandGrant>> check(std::string_view key, std::string_view window,
                                                 std::string_view webview,
                                                 const CallOrigin& origin) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const GrantTable& table() const { return table_; }

 private:
  PermissionCatalogue catalogue_;
  GrantTable table_;
  mutable std::mutex mutex_;
};

// "Command <key> not allowed by ACL", the key as the page sent it.
std::string not_allowed_text(std::string_view key);
// "Command <name> not found": a shell key's command name, or an application command's key.
std::string not_found_text(std::string_view key);

}  // namespace velmiros::desktop
