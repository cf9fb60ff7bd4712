// The desktop commands: dispatch by exact name, argument reading, the preferences file,
// autostart entries and the page-origin check.
#include "velmiros/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "process_helpers.hpp"
#include "velmiros/desktop/desktop_shell.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;

using testing::file_text;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    context.port = 4242;
    context.home = dir.path() / "home";
    context.prefs = std::make_shared<PrefsStore>(dir.path() / "appdata" / "desktop_ui_prefs.json");
    context.autostart = std::make_shared<Autostart>(dir.path() / "autostart" / "velmiros.desktop",
                                                    "/opt/Velmir OS/bin/velmiros-desktop");
    context.open_path =
        [this](const std::filesystem::path& folder) -> std::expected<void, DesktopError> {
      opened.push_back(folder);
      return {};
    };
    context.sidecar_agent_count = [] { return std::uint64_t{3}; };
  }
  CommandReply call(std::string_view name, std::string_view args = "{}") {
    auto reply = invoke_handler(context, name, args);
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(std::unexpected(DesktopError::not_found("not handled")));
  }

  test_support::TestDir dir;
  DesktopHost context;
  std::vector<std::filesystem::path> opened;
};

TEST_F(CommandsTest, OnlyExactNamesDispatch) {
  for (auto name : {"Get_port", "get_port ", "getport", "", "import_agent_toml_"}) {
    EXPECT_FALSE(invoke_handler(context, name, "{}")) << name;
  }
  EXPECT_EQ(call("get_port"), "4242");
  EXPECT_EQ(call("get_agent_count"), "3");  // sidecar mode: asked over HTTP
  auto status = json::parse(*call("get_status"));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["port"], 4242);
  EXPECT_EQ(status["agents"], 3);
  EXPECT_GE(status["uptime_secs"].get<std::int64_t>(), 0);
  EXPECT_EQ(embedded_kernel(context).error(),
            DesktopError::unavailable(std::string(kEmbeddedKernelUnavailable)));
  EXPECT_EQ(kEmbeddedKernelUnavailable.size(), 98u);
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  struct Case {
    std::string_view command, args, error_part;
  };
  const Case cases[] = {
      {"set_autostart", "{}", "missing required key enabled"},
      {"set_autostart", R"({"enabled": null})", "missing required key enabled"},
      {"set_autostart", R"({"enabled": "true"})", "invalid type"},
      {"set_dashboard_theme_mode", R"({"mode": 1})", "invalid type"},
      {"set_release_channel", "[1]", "not a JSON object"},
      {"report_daemon_update_check", R"({"error": 5})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.args;
    EXPECT_EQ(reply.error().kind, DesktopErrorKind::InvalidInput) << reply.error().text();
    EXPECT_NE(reply.error().text().find(c.error_part), std::string::npos) << reply.error().text();
    EXPECT_NE(reply.error().text().find(c.command), std::string::npos) << reply.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(context.autostart->entry_path()));
  EXPECT_FALSE(std::filesystem::exists(context.prefs->path()));
  // Extra keys are ignored; a null optional is absent.
  EXPECT_EQ(call("report_daemon_update_check", R"({"error": null, "other": 1})"), "null");
  EXPECT_FALSE(context.prefs->load().daemon_update_last_error);
}

TEST_F(CommandsTest, AutostartEntryAndFolders) {
  EXPECT_EQ(call("get_autostart"), "false");
  EXPECT_EQ(call("set_autostart", R"({"enabled": true})"), "true");
  EXPECT_EQ(file_text(context.autostart->entry_path()),
            "[Desktop Entry]\nType=Application\nName=VelmirOS\n"
            "Exec=\"/opt/Velmir OS/bin/velmiros-desktop\" --minimized\n"
            "X-GNOME-Autostart-enabled=true\nTerminal=false\n");
  EXPECT_EQ(call("get_autostart"), "true");
  EXPECT_EQ(call("set_autostart", R"({"enabled": false})"), "false");
  EXPECT_FALSE(std::filesystem::exists(context.autostart->entry_path()));

  EXPECT_EQ(call("open_logs_dir"), "null");
  EXPECT_EQ(call("open_config_dir"), "null");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], context.home / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(context.home / "logs"));
  context.open_path = [](const std::filesystem::path&) -> std::expected<void, DesktopError> {
    return std::unexpected(DesktopError::process("no handler"));
  };
  EXPECT_EQ(call("open_config_dir").error(),
            DesktopError::process("Failed to open directory: no handler"));

  // The notification settings are the desktop's own page, opened through the shell.
  int settings_opened = 0;
  context.open_notification_settings = [&]() -> std::expected<void, DesktopError> {
    ++settings_opened;
    return {};
  };
  EXPECT_EQ(call("open_notification_settings"), "null");
  EXPECT_EQ(settings_opened, 1);
  context.open_notification_settings = []() -> std::expected<void, DesktopError> {
    return std::unexpected(DesktopError::process("no settings program"));
  };
  EXPECT_EQ(call("open_notification_settings").error(),
            DesktopError::process("no settings program"));
}

TEST_F(CommandsTest, PreferencesFile) {
  std::string changed_to;
  context.on_theme_mode = [&](const std::string& mode) { changed_to = mode; };
  EXPECT_EQ(call("set_dashboard_theme_mode", R"({"mode": "Light"})"), "null");
  EXPECT_EQ(changed_to, "dark");
  EXPECT_EQ(call("set_dashboard_theme_mode", R"({"mode": "system"})"), "null");
  EXPECT_EQ(call("set_release_channel", R"({"channel": "beta"})"), "null");
  EXPECT_EQ(call("report_daemon_update_check", R"({"error": "offline"})"), "null");
  auto prefs = context.prefs->load();
  EXPECT_EQ(prefs.theme_mode, "system");
  EXPECT_EQ(prefs.release_channel, "beta");
  EXPECT_EQ(prefs.daemon_update_last_error, "offline");
  ASSERT_TRUE(prefs.daemon_update_last_check_at);
  EXPECT_TRUE(prefs.daemon_update_last_check_at->ends_with("+00:00"));

  auto updater = json::parse(*call("get_desktop_updater_prefs"));
  EXPECT_EQ(updater["release_channel"], "beta");
  EXPECT_EQ(updater["active_feed_url"], context.beta_feed_url);
  EXPECT_TRUE(updater["updater_last_check_at"].is_null());

  // Unreadable files give the defaults; stored values are read as they stand.
  struct Case {
    std::string text;
    DesktopUiPrefs expected;
  };
  const Case cases[] = {
      {"not json", {}},
      {R"({"theme_mode": "dark", "theme_mode": "light"})", {}},
      {R"({"theme_mode": 3})", {}},
      {R"({"theme_mode": "weird", "x": 1, "updater_last_error": null})", {.theme_mode = "weird"}},
  };
  for (const auto& c : cases) {
    std::ofstream(context.prefs->path(), std::ios::trunc) << c.text;
    EXPECT_EQ(context.prefs->load(), c.expected) << c.text;
  }

  // A file holding only the theme is written whole at the next change, its keys in the
  // record's order.
  std::ofstream(context.prefs->path(), std::ios::trunc) << R"({"theme_mode": "light"})";
  EXPECT_EQ(call("set_release_channel", R"({"channel": "beta"})"), "null");
  std::ifstream written(context.prefs->path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
            "{\n"
            "  \"theme_mode\": \"light\",\n"
            "  \"release_channel\": \"beta\",\n"
            "  \"updater_last_check_at\": null,\n"
            "  \"updater_last_error\": null,\n"
            "  \"daemon_update_last_check_at\": null,\n"
            "  \"daemon_update_last_error\": null\n"
            "}");

  // A folder that cannot be made rejects the change with the system's text alone, and the
  // daemon's report still succeeds.
  std::ofstream(dir.path() / "blocked") << "a file where the folder belongs";
  context.prefs = std::make_shared<PrefsStore>(dir.path() / "blocked" / "desktop_ui_prefs.json");
  const auto refused = call("set_release_channel", R"({"channel": "beta"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(call("report_daemon_update_check"), "null");
}

TEST_F(CommandsTest, ConcurrentChangesAreNotLost) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int n = 0; n < 20; ++n) {
        auto mode = (i + n) % 2 ? R"({"mode": "light"})" : R"({"channel": "beta"})";
        const auto reply = invoke_handler(
            context, (i + n) % 2 ? "set_dashboard_theme_mode" : "set_release_channel", mode);
        EXPECT_TRUE(reply && reply->has_value());
      }
    });
  }
  writers.clear();
  auto prefs = context.prefs->load();  // both fields survived every interleaving
  EXPECT_EQ(prefs.theme_mode, "light");
  EXPECT_EQ(prefs.release_channel, "beta");
}

TEST(PageOrigin, OnlyTheDaemonsOwnPage) {
  auto origin = daemon_origin(4242);
  EXPECT_EQ(origin, "http://127.0.0.1:4242");
  for (auto uri : {"http://127.0.0.1:4242", "http://127.0.0.1:4242/",
                   "http://127.0.0.1:4242/?velmiros_theme=dark", "http://127.0.0.1:4242#x"}) {
    EXPECT_TRUE(uri_has_origin(uri, origin)) << uri;
  }
  for (auto uri : {"http://127.0.0.1:42421/", "http://127.0.0.1:4242.evil.test/",
                   "https://127.0.0.1:4242/", "http://127.0.0.1:4242@evil.test/",
                   "http://localhost:4242/", "about:blank", "file:///tmp/page.html"}) {
    EXPECT_FALSE(uri_has_origin(uri, origin)) << uri;
  }
}

}  // namespace
}  // namespace velmiros::desktop
