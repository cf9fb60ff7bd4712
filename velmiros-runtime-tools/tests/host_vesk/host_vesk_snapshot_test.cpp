// The host VESK snapshot with stand-in programs on a private PATH: no toolchain at all, the
// CLI variable falling back to the path, a failing CLI, the desktop's snapshot file and venv
// roots, package metadata read from a venv, and the desktop CLI check with its one repair.
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

class HostVeskTest : public ::testing::Test {
 protected:
  // Each call copies `env_` into the lookup, which is why the tests build a fresh context after
  // every change to a variable.
  HostVeskContext context() const {
    auto values = env_;
    return {[values](std::string_view name) -> std::optional<std::string> {
              auto it = values.find(std::string(name));
              if (it == values.end()) return std::nullopt;
              return it->second;
            },
            home()};
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(bin());
    // Only this folder is searched for programs. The scripts still run because they name `/bin/sh`
    // by its full path and use nothing but what the shell has built in.
    env_["PATH"] = bin().string();
  }
  // The file must be closed before it is run, and the temporary stream sees to that at the end of
  // its statement. Missing parent folders are made, so the same helper can fill a venv's `bin`.
  static void script(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::map<std::string, std::string> env_;
  test_support::TestDir dir_;
};

TEST_F(HostVeskTest, OutsideTheDesktop) {
  const std::string none = describe_host_vesk(context());
  // Only the start and the end are compared, because the reason in the parentheses after "not on
  // PATH" is not fixed here.
  EXPECT_TRUE(
      none.starts_with("[Host VESK \u2014 this machine]\n- **vesk CLI** (`vesk --version`): "
                       "not on PATH ("))
      << none;
  EXPECT_TRUE(
      none.ends_with("- **pip package** `veskcode` (filtered `pip show`):\nnot installed "
                     "or pip not found (try: python3 -m pip show veskcode)"))
      << none;

  script(bin() / "vesk", "echo ' vesk 1.2 '");
  script(bin() / "pip3",
         "echo 'Name: veskcode'; echo 'Version: 1.2'; echo 'Requires: x'; echo 'Location: /l'");
  // The variable names a file that does not exist, so the version has to come from the `vesk` on
  // the PATH. Its output is trimmed, and `Requires` is left out of the package lines.
  env_["VELMIROS_VESK_CLI"] = (dir_.path() / "missing-vesk").string();
  EXPECT_EQ(describe_host_vesk(context()),
            host_vesk_block("vesk 1.2", "Name: veskcode\nVersion: 1.2\nLocation: /l"));

  // Output without any of the kept lines is shown whole.
  script(bin() / "pip3", "echo '  WARNING: Package(s) not found: veskcode  '");
  EXPECT_EQ(describe_host_vesk(context()),
            host_vesk_block("vesk 1.2", "WARNING: Package(s) not found: veskcode"));

  // A CLI that starts and then fails does not fall back to the working `vesk` on the PATH: its
  // failure is the answer. With no output that is the exit status, otherwise the trimmed standard
  // error.
  script(bin() / "broken", "exit 2");
  env_["VELMIROS_VESK_CLI"] = (bin() / "broken").string();
  EXPECT_EQ(vesk_cli_version_line(context(), std::nullopt), "(exit 2)");
  script(bin() / "broken", "echo ' no config ' >&2; exit 1");
  EXPECT_EQ(vesk_cli_version_line(context(), std::nullopt), "(failed) no config");
}

TEST_F(HostVeskTest, DesktopSnapshotFileAndVenvs) {
  // "1" and "true" in either case turn the desktop mode on, while "yes" does not.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"TRUE", true}, {"true", true}, {"yes", false}, {"0", false}}) {
    env_["VELMIROS_EMBEDDED_DESKTOP"] = value;
    EXPECT_EQ(is_embedded_desktop(context().env), expected) << value;
  }
  env_["VELMIROS_EMBEDDED_DESKTOP"] = "1";
  // This placeholder is not kept as the snapshot: once a venv exists, the same call below gives
  // that venv's version.
  EXPECT_EQ(describe_host_vesk(context()),
            host_vesk_block("(desktop venv not ready \u2014 VESK bootstrap may still be running)",
                            "not available until the app venv is installed"));

  // A venv found through the Python under `Scripts`, ahead of the home's venv; its package
  // metadata gives the version without running a CLI.
  const auto custom = dir_.path() / "custom-venv";
  fs::create_directories(custom / "Scripts");
  fs::create_directories(home() / "vesk" / "venv");
  // No `python.exe` is created. The root is taken from the path alone, two levels up:
  // `custom-venv/Scripts/python.exe` gives `custom-venv`.
  env_["VELMIROS_VESK_VENV_PYTHON"] = (custom / "Scripts" / "python.exe").string();
  EXPECT_EQ(desktop_venv_roots(context()),
            (std::vector<fs::path>{custom, home() / "vesk" / "venv"}));
  const auto dist = custom / "lib" / "python3.11" / "site-packages" / "veskcode-0.9.dist-info";
  fs::create_directories(dist);
  std::ofstream(dist / "METADATA") << "Metadata-Version: 2.1\nName: veskcode\nVersion: 0.9\n";
  const std::string block = describe_host_vesk(context());
  EXPECT_EQ(block, host_vesk_block("veskcode 0.9 (from venv package metadata)",
                                   "Name: veskcode\nVersion: 0.9"));
  // Written once, then the answer for as long as it stays.
  EXPECT_EQ(read_host_snapshot_file(context()), block);
  // With the metadata gone, the same block can only come from the stored file.
  fs::remove_all(dist);
  EXPECT_EQ(describe_host_vesk(context()), block);

  // A METADATA that is not a file is passed over; one that cannot be read ends the search.
  const auto site = custom / "lib" / "python3.11" / "site-packages";
  // Here `METADATA` is itself a folder, and as it is the only candidate the result is empty.
  fs::create_directories(site / "veskcode-1.0.dist-info" / "METADATA");
  EXPECT_EQ(read_venv_package_metadata(custom), std::nullopt);
  // A plain file with a matching name is passed over as well, so 0.7 is found although two other
  // entries match.
  std::ofstream(site / "veskcode-0.8.dist-info") << "a file, not a folder";
  fs::create_directories(site / "veskcode-0.7.dist-info");
  std::ofstream(site / "veskcode-0.7.dist-info" / "METADATA") << "Version: 0.7\n";
  EXPECT_EQ(read_venv_package_metadata(custom), "Version: 0.7");
  // Root can read a file whatever its mode bits say, so this check means something only for other
  // users.
  if (::geteuid() != 0) {
    fs::permissions(site / "veskcode-0.7.dist-info" / "METADATA", fs::perms::none);
    EXPECT_EQ(read_venv_package_metadata(custom), std::nullopt);
  }

  // 900 characters is the most that is kept whole, with no dots added.
  EXPECT_EQ(truncate_chars(std::string(900, 'a')), std::string(900, 'a'));
  std::string accents;
  for (int i = 0; i < 901; ++i) accents += "\u00e9";
  // The limit counts characters, not bytes: of 901 two-byte characters, 900 are kept, which is
  // 1,800 bytes, and then the dots follow.
  EXPECT_EQ(truncate_chars(accents), accents.substr(0, 1800) + "...");
}

// The check goes from no venv, through a repair that does not help, to one that does. The repair
// is called at most once per check, so a venv that stays broken ends in `Failing` and not in a
// loop.
TEST_F(HostVeskTest, DesktopCliCheckRepairsOnce) {
  EXPECT_EQ(ensure_desktop_vesk_cli(context(), nullptr), DesktopCliOutcome::NoVenv);
  const auto venv = home() / "vesk" / "venv";
  fs::create_directories(venv);
  // An empty venv folder counts as no venv too, and no repair is needed for that answer, so a null
  // one will do.
  EXPECT_EQ(ensure_desktop_vesk_cli(context(), nullptr), DesktopCliOutcome::NoVenv);
  script(venv / "bin" / "vesk", "exit 0");
  // `vesk` itself would succeed, but the venv's Python fails, and that is enough to fail the
  // check.
  script(venv / "bin" / "python", "exit 1");
  int repairs = 0;
  EXPECT_EQ(ensure_desktop_vesk_cli(context(), [&](const fs::path&) { ++repairs; }),
            DesktopCliOutcome::Failing);
  EXPECT_EQ(repairs, 1);
  // The repair is given the venv's root. It replaces the failing Python, and the check that
  // follows the repair then passes.
  EXPECT_EQ(ensure_desktop_vesk_cli(context(),
                                    [&](const fs::path& root) {
                                      ++repairs;
                                      script(root / "bin" / "python", "exit 0");
                                    }),
            DesktopCliOutcome::Ready);
  EXPECT_EQ(repairs, 2);
  EXPECT_EQ(desktop_venv_cli(context()), venv / "bin" / "vesk");
  // The successful check leaves the CLI's path in this file. The whole text is compared, so a line
  // feed at its end would count as a difference.
  std::ifstream cached(home() / ".velmiros-vesk-bin");
  std::string text((std::istreambuf_iterator<char>(cached)), {});
  EXPECT_EQ(text, (venv / "bin" / "vesk").string());
}

}  // namespace
}  // namespace velmiros::runtime
