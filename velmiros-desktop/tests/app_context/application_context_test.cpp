// The built-in application context: the content security policy's exact text, the plugin
// settings, the icon and the page scripts, built on the context thread, and what a block
// refused during that build does (this program run again as the child that meets it).
#include "velmiros/desktop/app_context/application_context.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>

#include "process_helpers.hpp"
#include "velmiros/test_support/test_dir.hpp"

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

// A request no heap can meet: 4 EiB.
constexpr std::size_t kHugeBlock = std::size_t{1} << 62;
void* volatile g_block = nullptr;

// Outside the build a refused block is the usual exception; inside it the program ends at once
// with the size on standard error and an abort, not with the build's failure line and status 101.
TEST(DesktopContext, ABlockRefusedWhileBuildingAbortsTheProgramWithItsSize) {
  if (std::getenv("VELMIROS_TEST_ALLOCATION_CHILD")) {
    EXPECT_THROW(g_block = ::operator new(kHugeBlock), std::bad_alloc);
    ContextBuildScope building;
    g_block = ::operator new(kHugeBlock);
    ::operator delete(g_block);
    return;
  }
  test_support::TestDir dir;
  const auto log = dir.path() / "child.log";
  // The sanitizer's allocator is told to answer such a request with nothing, as the heap does.
  pid_t child = testing::spawn(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=DesktopContext.ABlockRefusedWhileBuildingAbortsTheProgramWithItsSize"},
      {"VELMIROS_TEST_ALLOCATION_CHILD=1",
       "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"},
      log.string());
  ASSERT_GT(child, 0);
  EXPECT_EQ(testing::wait_exit(child, std::chrono::seconds(60)), 128 + SIGABRT)
      << testing::file_text(log);
  EXPECT_NE(testing::file_text(log).find("memory allocation of 4611686018427387904 bytes failed\n"),
            std::string::npos)
      << testing::file_text(log);
}

}  // namespace
}  // namespace velmiros::desktop
