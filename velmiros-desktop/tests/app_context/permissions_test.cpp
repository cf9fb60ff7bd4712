// The grants of the window `main`: which calls the authority admits from which page and
// window, what the resolved table holds, and the catalogue's identifiers.
#include "velmiros/desktop/app_context/permissions.hpp"

#include <gtest/gtest.h>

namespace velmiros::desktop {
namespace {

// Tests the permission rules by building the real catalogue and grant table for one daemon address
// and asking the authority about single calls. The cases cover the page, window and command of a
// call, the shape of the resolved table, the naming of catalogue entries and the two refusal
// texts. The exact counts pin the whole declaration, so adding or removing a grant or permission
// means updating them. This address is both what the table is built for and what the expected
// remote grants are compared with.
constexpr const char* kDaemon = "http://127.0.0.1:4317";

PermissionAuthority main_window_authority() {
  auto catalogue = build_permission_catalogue();
  // The table is resolved from the catalogue, so it has to be built before the catalogue is moved
  // into the authority.
  auto table = build_grant_table(catalogue, {kDaemon});
  return PermissionAuthority(std::move(catalogue), std::move(table));
}

TEST(PermissionAuthority, AdmitsOnlyGrantedCommandsFromTheDaemonsPageInTheWindowMain) {
  auto authority = main_window_authority();
  // Each row changes one thing against an admitted call where it can, so a failure points to the
  // rule that broke: port 4318 in place of 4317, or "Main" in place of "main".
  struct Case {
    const char* key;
    const char* window;
    const char* page;  // nullptr: the shell's own packaged page
    bool admitted;
  } cases[] = {
      {"plugin:window|is_visible", "main", "http://127.0.0.1:4317/?velmiros_theme=dark", true},
      {"plugin:window|is_visible", "main", nullptr, true},
      {"vesk_status", "main", "http://127.0.0.1:4317/#/settings", true},
      {"set_dashboard_bookmarks", "main", "http://127.0.0.1:4317/", true},
      {"plugin:event|listen", "main", "http://127.0.0.1:4317/", true},
      {"plugin:global-shortcut|register", "main", "http://127.0.0.1:4317/", true},
      // Another port, host, scheme or address family of the loopback is not the daemon.
      {"vesk_status", "main", "http://127.0.0.1:4318/", false},
      {"vesk_status", "main", "http://localhost:4317/", false},
      {"vesk_status", "main", "https://127.0.0.1:4317/", false},
      {"vesk_status", "main", "http://[::1]:4317/", false},
      {"vesk_status", "main", "http://example.com:4317/", false},
      {"vesk_status", "main", "not a url", false},
      // Labels match whole and by case.
      {"vesk_status", "Main", "http://127.0.0.1:4317/", false},
      {"vesk_status", "main2", "http://127.0.0.1:4317/", false},
      {"plugin:window|is_visible", "other", nullptr, false},
      // Registered commands that no grant names, and shell commands outside the table.
      {"get_port", "main", "http://127.0.0.1:4317/", false},
      {"get_status", "main", "http://127.0.0.1:4317/", false},
      {"set_autostart", "main", "http://127.0.0.1:4317/", false},
      {"open_notification_settings", "main", "http://127.0.0.1:4317/", false},
      {"plugin:window|close", "main", "http://127.0.0.1:4317/", false},
      {"plugin:shell|execute", "main", "http://127.0.0.1:4317/", false},
      {"plugin:global-shortcut|register_all", "main", "http://127.0.0.1:4317/", false},
      {"plugin:deep-link|register", "main", "http://127.0.0.1:4317/", false},
      {"plugin:core:window|is_visible", "main", "http://127.0.0.1:4317/", false},
      {"plugin:window|is_visible_", "main", "http://127.0.0.1:4317/", false},
  };
  for (const auto& c : cases) {
    // A null page stands for a local call. The window "other" is refused even then, which shows
    // that a local origin does not lift the window rule.
    auto origin = c.page ? CallOrigin::remote(c.page) : CallOrigin::local();
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the row. The third argument stays "main" throughout, so these rows do not vary it.
    EXPECT_EQ(authority.check(c.key, c.window, "main", origin).has_value(), c.admitted)
        << c.key << " in " << c.window << " from " << (c.page ? c.page : "local");
  }
}

TEST(PermissionAuthority, AnAdmittedCallGetsCopiesOfTheGrantsThatAdmitIt) {
  auto authority = main_window_authority();
  auto grants =
      authority.check("vesk_status", "main", "main", CallOrigin::remote("http://127.0.0.1:4317/"));
  ASSERT_TRUE(grants);
  // The table holds two grants for each command, a local and a remote one, and only the one that
  // fits the remote origin may come back.
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].origin, (GrantOrigin{GrantOrigin::Kind::Remote, kDaemon}));
  EXPECT_EQ((*grants)[0].window_patterns, std::vector<std::string>{"main"});
  EXPECT_FALSE((*grants)[0].scope_ref);
}

TEST(GrantTable, HoldsTheResolvedCommandsOfTheDeclarationEachWithALocalAndARemoteGrant) {
  auto catalogue = build_permission_catalogue();
  auto table = build_grant_table(catalogue, {kDaemon});
  // Counts distinct command keys, not grants. With the 22 application commands checked below, 121
  // of the 143 belong to plugins.
  EXPECT_EQ(table.allowed.size(), 143u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.app_commands_checked);
  std::size_t app_commands = 0;
  for (const auto& [key, grants] : table.allowed) {
    if (!key.starts_with("plugin:")) ++app_commands;
    // Has to be an ASSERT, since the lines below index both elements; a shorter list would be read
    // out of bounds.
    ASSERT_EQ(grants.size(), 2u) << key;
    // The order is part of what is checked: the local grant comes first and the daemon's second.
    EXPECT_EQ(grants[0].origin.kind, GrantOrigin::Kind::Local) << key;
    EXPECT_EQ(grants[1].origin.url_pattern, kDaemon) << key;
    EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
  }
  EXPECT_EQ(app_commands, 22u);
  // Members of the aggregate core set are followed to the core groups' own default sets.
  EXPECT_TRUE(table.allowed.contains("plugin:app|shell_version"));
  EXPECT_TRUE(table.allowed.contains("plugin:menu|set_as_help_menu_for_nsapp"));
  // These two commands must stay out of the table; the lines above show that their neighbours in
  // the app group do get in, so the group as a whole is not missing.
  EXPECT_FALSE(table.allowed.contains("plugin:app|app_hide"));
  EXPECT_FALSE(table.allowed.contains("plugin:webview|create_webview"));
}

TEST(PermissionCatalogue, NamesEntriesByRuleAndKeepsGroupsApart) {
  auto catalogue = build_permission_catalogue();
  EXPECT_EQ(catalogue.size(), 18u);
  // The application's own group comes first in iteration order, and unlike the global-shortcut
  // group below it has no default set at all rather than an empty one.
  EXPECT_EQ(catalogue.begin()->first, kAppGroupKey);
  EXPECT_FALSE(catalogue.at(std::string(kAppGroupKey)).default_set);
  const auto& window = catalogue.at("core:window").permissions;
  ASSERT_TRUE(window.contains("allow-set-visible-on-all-workspaces"));
  // The identifier is the command name with dashes for underscores behind "allow-" or "deny-":
  // set_icon gives "deny-set-icon", which fills denied_commands instead of allowed_commands.
  EXPECT_EQ(window.at("allow-set-visible-on-all-workspaces").allowed_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_EQ(window.at("deny-set-icon").denied_commands, std::vector<std::string>{"set_icon"});
  EXPECT_EQ(window.size(), 152u);
  // The global-shortcut group's default set is present and empty.
  ASSERT_TRUE(catalogue.at("global-shortcut").default_set);
  EXPECT_TRUE(catalogue.at("global-shortcut").default_set->members.empty());
  // Checks the first member alone, so the order within the core default set matters here.
  EXPECT_EQ(catalogue.at("core").default_set->members.front(), "core:path:default");
}

// For a plugin key the two texts differ: the refusal repeats "plugin:shell|execute" whole, while
// not-found keeps just what follows the bar, so "plugin:window|is_visible" becomes "is_visible". A
// key without a bar appears unchanged in both.
TEST(PermissionTexts, RefusalNamesTheKeyAsSentAndNotFoundTheCommandAlone) {
  EXPECT_EQ(not_allowed_text("plugin:shell|execute"),
            "Command plugin:shell|execute not allowed by ACL");
  EXPECT_EQ(not_allowed_text("get_port"), "Command get_port not allowed by ACL");
  EXPECT_EQ(not_found_text("plugin:window|is_visible"), "Command is_visible not found");
  EXPECT_EQ(not_found_text("vesk_status"), "Command vesk_status not found");
}

}  // namespace
}  // namespace velmiros::desktop
