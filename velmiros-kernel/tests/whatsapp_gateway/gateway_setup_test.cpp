// The WhatsApp Web gateway's installation and supervision, with stand-in programs for node and
// npm that record their calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "velmiros/base/log.hpp"
#include "velmiros/base/read_file.hpp"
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
  commands.npm = script(bin.path(), "npm",
                        "echo \"$@\" >> " + calls.string() + "\nmkdir -p node_modules").string();

  auto dir = install_whatsapp_gateway(home.path(), commands);
  ASSERT_TRUE(dir) << dir.error();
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
    EXPECT_TRUE(logs.contains(base::LogLevel::info,
                              "WhatsApp gateway index.js updated (binary upgrade)"));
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
  EXPECT_EQ(failed.error(), "npm install failed: no registry\n");
  commands.npm = (bin.path() / "missing-npm").string();
  EXPECT_TRUE(install_whatsapp_gateway(home.path(), commands)
                  .error()
                  .starts_with("npm install failed to start: "));
}

}  // namespace
}  // namespace velmiros::kernel
