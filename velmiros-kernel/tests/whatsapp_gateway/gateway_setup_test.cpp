// The WhatsApp Web gateway's installation and supervision, with stand-in programs for node and
// npm that record their calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/whatsapp_gateway/gateway_files.hpp"
#include "velmiros/kernel/whatsapp_gateway/gateway_setup.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

std::filesystem::path script(const std::filesystem::path& dir, const std::string& name,
                             const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

int count_lines(const std::filesystem::path& file) {
  auto text = base::read_whole_file(file);
  if (!text) return 0;
  return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
}

TEST(WhatsAppGatewayInstall, WritesChangedFilesAndRunsNpmOnlyWhenNeeded) {
  test_support::TestDir home;
  test_support::TestDir bin;
  const auto calls = bin.path() / "npm-calls";
  GatewayCommands commands;
  commands.npm =
      script(bin.path(), "npm", "echo \"$@\" >> " + calls.string() + "\nmkdir -p node_modules")
          .string();

  auto dir = install_whatsapp_gateway(home.path(), commands);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, whatsapp_gateway_dir(home.path()));
  EXPECT_EQ(base::read_whole_file(*dir / "index.js").value_or(""), whatsapp_gateway_program());
  EXPECT_NE(base::read_whole_file(*dir / "package.json")->find("\"qrcode\": \"^1.5\""),
            std::string::npos);
  EXPECT_EQ(count_lines(calls), 1);
  EXPECT_EQ(base::read_whole_file(calls).value_or(""), "install --production\n");

  // Nothing changed: no npm run, no rewrite, even of a hand-edited program.
  std::ofstream(*dir / "index.js") << "// edited";
  {
    base::LogCapture logs;
    ASSERT_TRUE(install_whatsapp_gateway(home.path(), commands));
    EXPECT_FALSE(logs.contains(base::LogLevel::info, "index.js updated"));
  }
  EXPECT_EQ(count_lines(calls), 1);
  EXPECT_EQ(base::read_whole_file(*dir / "index.js").value_or(""), "// edited");

  // A lost program fingerprint rewrites the program without npm; a lost manifest one runs npm.
  std::filesystem::remove(*dir / "index.hash");
  {
    base::LogCapture logs;
    ASSERT_TRUE(install_whatsapp_gateway(home.path(), commands));
    EXPECT_TRUE(
        logs.contains(base::LogLevel::info, "WhatsApp gateway index.js updated (binary upgrade)"));
  }
  EXPECT_EQ(count_lines(calls), 1);
  std::filesystem::remove(*dir / "package.hash");
  ASSERT_TRUE(install_whatsapp_gateway(home.path(), commands));
  EXPECT_EQ(count_lines(calls), 2);
  std::filesystem::remove_all(*dir / "node_modules");
  ASSERT_TRUE(install_whatsapp_gateway(home.path(), commands));
  EXPECT_EQ(count_lines(calls), 3);

  commands.npm = script(bin.path(), "npm-bad", "echo 'no registry' >&2\nexit 1").string();
  std::filesystem::remove_all(*dir / "node_modules");
  auto failed = install_whatsapp_gateway(home.path(), commands);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "npm install failed: no registry\n");
  EXPECT_EQ(failed.error().kind, GatewayErrorKind::Failed);
  commands.npm = (bin.path() / "missing-npm").string();
  auto unstarted = install_whatsapp_gateway(home.path(), commands);
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().text().starts_with("npm install failed to start: "));
  EXPECT_EQ(unstarted.error().kind, GatewayErrorKind::NotStarted);
}

TEST(WhatsAppGatewaySupervision, RestartsTwiceThenGivesUpAndPublishesTheAddress) {
  testing::TestHome home;
  test_support::TestDir bin;
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  config.memory.consolidation_interval_hours = 0;
  config.api_listen = "127.0.0.1:4321";
  config.channels.whatsapp = types::WhatsAppConfig{};
  config.channels.whatsapp->default_agent = "ops";
  auto booted = boot_with_config(config);
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;

  const auto seen = bin.path() / "seen";
  GatewayCommands commands;
  commands.first_delay = std::chrono::milliseconds(10);
  commands.second_delay = std::chrono::milliseconds(10);
  commands.npm = script(bin.path(), "npm", "mkdir -p node_modules").string();
  // --version succeeds; a run records its settings and crashes.
  commands.node =
      script(bin.path(), "node",
             "[ \"$1\" = --version ] && exit 0\n"
             "echo \"$1 $WHATSAPP_GATEWAY_PORT $MARLQUIN_URL $MARLQUIN_DEFAULT_AGENT\" >> " +
                 seen.string() + "\necho 'scan the code'\nexit 1")
          .string();
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", "http://elsewhere:1");
  {
    base::LogCapture logs;
    ::testing::internal::CaptureStdout();
    setup_whatsapp_gateway(kernel->gateway_host(), {}, commands);
    // The gateway's own lines reach the daemon's console, one per start.
    const std::string console = ::testing::internal::GetCapturedStdout();
    std::size_t starts = 0;
    for (auto at = console.find("scan the code"); at != std::string::npos;
         at = console.find("scan the code", at + 1)) {
      ++starts;
    }
    EXPECT_EQ(starts, 3u) << console;
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "WhatsApp gateway crashed (exit: exit code: 1), restart 1/3"));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Restarting WhatsApp gateway in 0s..."));
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "WhatsApp gateway crashed (exit: exit code: 1), restart 3/3"));
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "WhatsApp gateway exceeded max restarts (3), giving up"));
  }
  EXPECT_EQ(base::process_env().get("WHATSAPP_WEB_GATEWAY_URL"),
            std::optional<std::string>("http://127.0.0.1:3009"));
  EXPECT_EQ(base::read_whole_file(seen).value_or(""),
            "index.js 3009 http://127.0.0.1:4321 ops\n"
            "index.js 3009 http://127.0.0.1:4321 ops\n"
            "index.js 3009 http://127.0.0.1:4321 ops\n");

  // A clean exit is not restarted; without Node.js nothing is published.
  commands.node = script(bin.path(), "node-ok", "exit 0").string();
  {
    base::LogCapture logs;
    supervise_whatsapp_gateway(kernel->gateway_host(), whatsapp_gateway_dir(home.path()), 3009,
                               "http://x", "a", {}, commands);
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "WhatsApp gateway exited cleanly"));
    EXPECT_FALSE(logs.contains(base::LogLevel::warn, "crashed"));
  }
  base::process_env().remove("WHATSAPP_WEB_GATEWAY_URL");
  commands.node = (bin.path() / "no-node").string();
  {
    base::LogCapture logs;
    setup_whatsapp_gateway(kernel->gateway_host(), {}, commands);
    EXPECT_TRUE(
        logs.contains(base::LogLevel::warn,
                      "WhatsApp Web gateway requires Node.js >= 18 but `node` was not found."));
  }
  EXPECT_FALSE(base::process_env().get("WHATSAPP_WEB_GATEWAY_URL"));
  kernel->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel
