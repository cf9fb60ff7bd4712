// The catalogue of the shell's command groups: an allow and a deny entry for every command,
// each group's default set, and the application's own group with its two permissions.
#include "velmiros/desktop/app_context/permissions.hpp"

#include <algorithm>
#include <initializer_list>

namespace velmiros::desktop {
namespace {

using Names = std::initializer_list<std::string_view>;

// One row of the table below, with commands written in their underscore form in both lists. The
// lists do not own their names: each refers to an array that lives as long as the row it was
// written in, which for kGroups is the whole run. A row copied out of a local GroupData would be
// left pointing at a dead array.
struct GroupData {
  std::string_view key;
  Names commands;
  Names default_members;  // commands whose allow entries form the default set
};

// The command that reports the version of the shell itself.
constexpr std::string_view kShellVersionCommand = "shell_version";

// A name in the second list must also be in the first, since otherwise the default set refers to
// an entry that does not exist and collect_keys passes over it silently. The second list is what a
// "<group>:default" permission grants. For "shell" that is "open" alone, and for "global-shortcut"
// nothing, which is why the main window's declaration names three of that group's commands one by
// one. The first list also decides which functions the page scripts offer.
const GroupData kGroups[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", kShellVersionCommand, "version"},
     {"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener",
      "remove_listener"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
      "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"get_all_windows",    "scale_factor",
      "inner_position",     "outer_position",
      "inner_size",         "outer_size",
      "is_fullscreen",      "is_minimized",
      "is_maximized",       "is_focused",
      "is_decorated",       "is_resizable",
      "is_maximizable",     "is_minimizable",
      "is_closable",        "is_visible",
      "is_enabled",         "title",
      "current_monitor",    "primary_monitor",
      "monitor_from_point", "available_monitors",
      "cursor_position",    "theme",
      "is_always_on_top",   "internal_toggle_maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
    {"dialog",
     {"ask", "confirm", "message", "open", "save"},
     {"ask", "confirm", "message", "save", "open"}},
    {"global-shortcut",
     {"is_registered", "register", "register_all", "unregister", "unregister_all"},
     {}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
     {"is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
      "permission_state"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"check", "download", "install", "download_and_install"}},
};

// The aggregate group's default set names the default sets of these core groups, in order.
constexpr std::string_view kCoreDefaultGroups[] = {"path",  "event",     "window", "webview", "app",
                                                   "image", "resources", "menu",   "tray"};

// The main window's declaration writes this word out in entries such as "dialog:default", and
// collect_keys compares it with the part after the last colon. Changing it here alone would leave
// those entries without a match.
constexpr std::string_view kDefaultSetId = "default";

// "allow-" or "deny-" and the command with every underscore a hyphen.
std::string entry_identifier(std::string_view verb, std::string_view command) {
  std::string id(verb);
  id += '-';
  // "is_enabled" with the verb "allow" gives "allow-is-enabled". Two commands that differ only in
  // a hyphen and an underscore would share an identifier, and the later one would replace the
  // earlier in the manifest.
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Turns a table row into two entries per command and one default set. The "dialog" row, with five
// commands, gives ten entries and a set of five members.
PermissionManifest group_manifest(const GroupData& group) {
  PermissionManifest manifest;
  for (std::string_view command : group.commands) {
    auto allow = entry_identifier("allow", command);
    // The entry keeps the command with its underscores, because command keys are built from it and
    // have to equal what the page sends. Only the identifier has hyphens.
    manifest.permissions[allow] = {allow, {std::string(command)}, {}};
    auto deny = entry_identifier("deny", command);
    // The allowed list is empty here, so a deny entry adds nothing to the granted keys or to the
    // page scripts, both of which read only that list.
    manifest.permissions[deny] = {deny, {}, {std::string(command)}};
  }
  PermissionSetEntry set{std::string(kDefaultSetId), "", {}};
  set.members.reserve(group.default_members.size());
  for (std::string_view command : group.default_members) {
    // Members are written without a group key. collect_keys sees that they have no colon and adds
    // the key of the group they were found in, so "allow-get-current" is looked up as
    // "deep-link:allow-get-current".
    set.members.push_back(entry_identifier("allow", command));
  }
  // The set is stored even when it has no members. "global-shortcut:default" would therefore be
  // found and grant nothing.
  manifest.default_set = std::move(set);
  return manifest;
}

// Unlike a shell group, this one has no default set and no deny entries, and one permission covers
// a whole list of commands. The permissions have to be named by identifier alone, and pages call
// the commands by their bare names, without the "plugin:" prefix.
PermissionManifest app_manifest() {
  PermissionManifest manifest;
  // The identifier has to match the main window's declaration letter for letter. Since that
  // declaration names this permission, a command added to the list is granted to the window for
  // local pages and for every remote pattern. One that is in neither list is refused, because the
  // grant table asks for application commands to be checked.
  manifest.permissions["allow-vesk-bootstrap"] = {
      "allow-vesk-bootstrap",
      {"vesk_status", "ensure_vesk_installed", "ensure_velmiros_vesk_host", "vesk_check_versions",
       "upgrade_vesk_pip", "vesk_try_library_file"},
      {}};
  // The list is wider than the identifier suggests: install_update and copy_home_file_to_downloads
  // are granted by it too, so it should be read in full before the permission is given to another
  // window.
  manifest.permissions["allow-dashboard-ui-prefs"] = {
      "allow-dashboard-ui-prefs",
      {"set_dashboard_theme_mode", "get_dashboard_bookmarks", "set_dashboard_bookmarks",
       "open_external_url", "open_vesk_library_dir", "check_for_updates", "install_update",
       "get_desktop_updater_prefs", "set_release_channel", "report_daemon_update_check",
       "generate_support_bundle", "copy_diagnostics_to_downloads", "copy_home_file_to_downloads",
       "compose_support_email", "get_desktop_product_analytics_prefs",
       "set_desktop_product_analytics_prefs"},
      {}};
  return manifest;
}

}  // namespace

// Builds a new catalogue on each call and shares no state, so the caller is free to move it, as
// build_desktop_context does. It holds the application's group, the aggregate "core" group and one
// group for each row of kGroups.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  catalogue.emplace(std::string(kAppGroupKey), app_manifest());
  // The aggregate has a default set and no permissions of its own, so "core:default" is the one
  // reference to it that resolves to anything.
  PermissionManifest core;
  PermissionSetEntry core_set{std::string(kDefaultSetId), "", {}};
  // A new core group has to be added to this list as well as to kGroups. With only a row in the
  // table it would get page functions, but "core:default" would not grant its commands.
  for (std::string_view group : kCoreDefaultGroups) {
    // These members do contain a colon, so collect_keys takes them as complete references:
    // "core:path:default" is split into the group "core:path" and its set "default".
    core_set.members.push_back("core:" + std::string(group) + ":" + std::string(kDefaultSetId));
  }
  core.default_set = std::move(core_set);
  // The key has no trailing colon, so the "core:" prefix test in page_scripts passes it over and
  // no empty section appears on the page.
  catalogue.emplace("core", std::move(core));
  for (const auto& group : kGroups)
    catalogue.emplace(std::string(group.key), group_manifest(group));
  // emplace leaves an existing entry alone, so a row whose key was already taken would be dropped
  // without notice. The keys in kGroups must differ from one another, from "core" and from the
  // application's key.
  return catalogue;
}

}  // namespace velmiros::desktop
