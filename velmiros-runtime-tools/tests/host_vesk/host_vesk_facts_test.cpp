// The runtime-version facts: inside the desktop from the venv's package metadata, the stored
// snapshot or neither (no program is started there); elsewhere from stand-in `pip3` and `vesk`
// programs on a private PATH.
#include "velmiros/runtime/host_vesk/host_vesk_facts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

class HostVeskFactsTest : public ::testing::Test {
 protected:
  // The lookup holds a copy of `env_` as it is now, so a test that changes a variable must ask for
  // a new context to have it seen.
  HostVeskContext context() const {
    auto values = env_;
    return {[values](std::string_view name) -> std::optional<std::string> {
              auto it = values.find(std::string(name));
              if (it == values.end()) return std::nullopt;
              return it->second;
            },
            dir_.path() / "home"};
  }
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(bin());
    env_["PATH"] = bin().string();
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // The stream is a temporary that closes at the end of its statement, so the text is complete on
  // disk before anyone reads or runs it. Writing to the same path again replaces the content.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void script(std::string_view name, std::string_view body) {
    write(bin() / name, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  std::map<std::string, std::string> env_;
  test_support::TestDir dir_;
};

TEST_F(HostVeskFactsTest, InsideTheDesktopOnlyTheVenvsFilesAreRead) {
  env_["VELMIROS_EMBEDDED_DESKTOP"] = "1";
  // A program that would answer is there, and must not be asked.
  script("pip3", "echo 'Version: 9.9.9'");
  // With neither a snapshot nor a venv, both texts are placeholders and there is no version.
  EXPECT_EQ(gather_host_vesk_facts(context()),
            (HostVeskFacts{"(desktop venv not ready)", "VESK bootstrap may still be running",
                           std::nullopt}));

  // The stored text comes back without its outer spaces and line feed. It is not searched for a
  // version, so the third field stays empty.
  write(dir_.path() / "home" / "host_vesk_snapshot.txt", "  stored block \n");
  EXPECT_EQ(gather_host_vesk_facts(context()),
            (HostVeskFacts{"(embedded desktop snapshot)", "stored block", std::nullopt}));

  const auto venv = dir_.path() / "home" / "vesk" / "venv";
  const auto site = venv / "lib" / "python3.11" / "site-packages";
  fs::create_directories(site / "veskcode-1.3.0.dist-info");  // no METADATA: passed over
  write(site / "veskcode-1.4.0.dist-info" / "METADATA",
        "Metadata-Version: 2.1\nName: veskcode\nVersion: 1.4.0\nSummary: VESK\nAuthor: x\n");
  // The snapshot file is still there, so the venv's metadata comes before it. The excerpt keeps
  // name, version and summary, and drops the `Metadata-Version` and `Author` lines.
  EXPECT_EQ(gather_host_vesk_facts(context()),
            (HostVeskFacts{"veskcode 1.4.0 (from venv package metadata)",
                           "Name: veskcode\nVersion: 1.4.0\nSummary: VESK", "1.4.0"}));

  // Metadata without a version does not fall back to the snapshot: the answer says it is
  // unreadable but still shows the lines that were found.
  write(site / "veskcode-1.4.0.dist-info" / "METADATA", "Name: veskcode\nSummary: VESK\n");
  EXPECT_EQ(
      gather_host_vesk_facts(context()),
      (HostVeskFacts{"(venv metadata unreadable)", "Name: veskcode\nSummary: VESK", std::nullopt}));
}

TEST_F(HostVeskFactsTest, OutsideTheDesktopPipAndTheCliAreAsked) {
  EXPECT_EQ(gather_host_vesk_facts(context()).pip_excerpt,
            "not installed or pip not found (try: python3 -m pip show veskcode)");
  // The bare `Version:` line stays in the excerpt but is passed over as a version, so 1.5.0 comes
  // from the line after it. `Requires` is filtered out.
  script("pip3", "printf 'Name: veskcode\\nVersion:\\nVersion: 1.5.0\\nRequires: httpx\\n'");
  script("vesk", "echo 'vesk 1.5.0'");
  EXPECT_EQ(gather_host_vesk_facts(context()),
            (HostVeskFacts{"vesk 1.5.0", "Name: veskcode\nVersion:\nVersion: 1.5.0", "1.5.0"}));
}

}  // namespace
}  // namespace velmiros::runtime
