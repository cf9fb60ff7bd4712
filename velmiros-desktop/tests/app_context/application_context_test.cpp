// The built-in application context: the content security policy's exact text, the plugin
// settings, the icon and the page scripts, built on the context thread.
#include "velmiros/desktop/app_context/application_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::desktop {
namespace {

TEST(DesktopContext, PolicyKeepsScriptsToTheOwnOriginAndNamesTheBuildsHosts) {
  EXPECT_EQ(content_security_policy({"styles.example", "fonts.example", "api.example"}),
            "default-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://styles.example "
            "https://fonts.example; img-src 'self' data: blob: http://127.0.0.1:*; style-src "
            "'self' 'unsafe-inline' https://styles.example https://fonts.example; script-src "
            "'self' 'unsafe-inline' 'unsafe-eval'; font-src 'self' https://fonts.example; "
            "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://api.example; "
            "media-src 'self' blob: http://127.0.0.1:*; frame-src 'self' blob: "
            "http://127.0.0.1:*; object-src 'none'; base-uri 'self'; form-action 'self'");
}

TEST(DesktopContext, BuiltOnItsThreadWithIdentitySettingsIconScriptsAndGrants) {
  auto context = request_application_context({.remote_origins = {"http://127.0.0.1:9"},
                                              .bridge_token = "t0k3n",
                                              .update_feed_url = "https://x.invalid/latest.json",
                                              .update_public_key = "KEY"});
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->config.identifier, "ai.velmiros.desktop");
  EXPECT_EQ(context->package.name, "VelmirOS");
  EXPECT_EQ(context->package.minor, 8u);
  EXPECT_EQ(context->package.pre_release + context->package.build_metadata, "");
  EXPECT_EQ(context->package.authors, "");
  // The shell serves no page of its own: the window's page comes from the daemon.
  ASSERT_TRUE(context->page_assets);
  EXPECT_FALSE(context->page_assets->find("index.html"));
  EXPECT_TRUE(context->config.app_section.windows.empty());
  ASSERT_EQ(context->config.plugin_settings.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(context->config.plugin_settings.at("deep-link")),
            nlohmann::json::parse(R"({"desktop":{"schemes":["velmiros"]}})"));
  EXPECT_EQ(nlohmann::json::parse(context->config.plugin_settings.at("updater")),
            nlohmann::json::parse(R"({"endpoints":["https://x.invalid/latest.json"],
                                      "pubkey":"KEY","windows":{"installMode":"passive"}})"));
  ASSERT_EQ(context->default_window_icon.size, 1024u);
  for (std::size_t i = 3; i < 1024; i += 4) ASSERT_EQ(context->default_window_icon.rgba[i], 0xff);
  // The page object first, carrying the token; each plugin's section only on top of it.
  ASSERT_EQ(context->page_scripts.size(), 8u);
  EXPECT_NE(context->page_scripts[0].find("\"t0k3n\""), std::string::npos);
  EXPECT_NE(context->page_scripts[7].find("if (!desktop) return;"), std::string::npos);
  EXPECT_NE(context->page_scripts[7].find("\"download_and_install\""), std::string::npos);
  ASSERT_TRUE(context->authority);
  EXPECT_TRUE(context->authority->check("vesk_status", "main", "main",
                                        CallOrigin::remote("http://127.0.0.1:9/")));
}

}  // namespace
}  // namespace velmiros::desktop
