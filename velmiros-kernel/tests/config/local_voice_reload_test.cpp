// The live local-voice reload: only `local_voice` counts, a missing file gives its defaults,
// paths the file leaves unset keep their live values, and a broken file keeps the live settings.
#include "velmiros/kernel/config/local_voice_reload.hpp"

#include <gtest/gtest.h>

#include "fake_kernel.hpp"
#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

using testing::boot_config;
using testing::FakeKernel;
using testing::TestHome;

TEST(LocalVoiceReload, OnlyTheLocalVoiceSectionIsTaken) {
  TestHome home;
  // The cron limit differs as well, to show that a change outside [local_voice] is passed over:
  // the only recorded call is "local_voice".
  home.write("config.toml",
             "config_schema_version = 1\nmax_cron_jobs = 3\n[local_voice]\n"
             "preferred_say_voice = \"Anna\"\n[local_voice.kokoro]\nvoice = \"bf_emma\"\n");
  FakeKernel kernel(boot_config());
  ASSERT_TRUE(reload_local_voice_config(kernel));
  EXPECT_EQ(kernel.calls, std::vector<std::string>{"local_voice"});
  EXPECT_EQ(kernel.local_voice->preferred_say_voice, "Anna");
  EXPECT_EQ(kernel.local_voice->kokoro.voice, "bf_emma");
}

TEST(LocalVoiceReload, MissingFileGivesTheDefaults) {
  TestHome home;
  FakeKernel kernel(boot_config());
  ASSERT_TRUE(reload_local_voice_config(kernel));
  // A missing file is a success here and yields a default-built section, where the full reload
  // reports NotFound.
  EXPECT_EQ(kernel.local_voice, types::LocalVoiceConfig{});
}

TEST(LocalVoiceReload, PathsTheFileLeavesUnsetKeepWhatWasResolvedAtStart) {
  // Live as the start left it: downloaded programs and the default user-voice folder.
  types::LocalVoiceConfig started;
  started.piper_binary = "/voice/piper";
  started.piper_voice = "/voice/voices/lessac.onnx";
  started.custom_voices_dir = "/voice/voices_user";
  started.kokoro.voices_dir = "/voice/kokoro";
  // These two are names and not paths. They are set so that the cases can show them being cleared
  // when the file leaves them out, while the paths above survive.
  started.custom_piper_voice = "old";
  started.preferred_say_voice = "Anna";
  struct Case {
    const char* file;  // nullptr: no config.toml
    std::optional<std::string> custom_voice;
    std::optional<std::filesystem::path> piper_voice;
    bool enabled;
  };
  // The first case keeps the live voice path beside a new custom name. In the second the file's
  // own path wins over the live one, and the custom name "old" is dropped. The third shows that a
  // missing file merges in the same way, with enabled back at its default of true.
  const Case cases[] = {
      {"[local_voice]\ncustom_piper_voice = \"mine\"\n", "mine", "/voice/voices/lessac.onnx", true},
      {"[local_voice]\nenabled = false\npiper_voice = \"/other.onnx\"\n", std::nullopt,
       "/other.onnx", false},
      {nullptr, std::nullopt, "/voice/voices/lessac.onnx", true},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps an earlier config.toml from being found by the case that must
    // have none.
    TestHome home;
    if (c.file) home.write("config.toml", c.file);
    FakeKernel kernel(boot_config());
    // The live settings have to be in place before the reload, which takes the unset paths from
    // them.
    kernel.local_voice = started;
    ASSERT_TRUE(reload_local_voice_config(kernel)) << (c.file ? c.file : "no file");
    const auto& live = *kernel.local_voice;
    const std::string label = c.file ? c.file : "no file";
    EXPECT_EQ(live.custom_piper_voice, c.custom_voice) << label;
    EXPECT_EQ(live.piper_voice, c.piper_voice) << label;
    EXPECT_EQ(live.enabled, c.enabled) << label;
    EXPECT_EQ(live.preferred_say_voice, std::nullopt) << label;  // unset in the file: cleared
    // No case names this path or the two folders below, so they must come through each reload
    // unchanged.
    EXPECT_EQ(live.piper_binary, started.piper_binary) << label;
    EXPECT_EQ(live.custom_voices_dir, started.custom_voices_dir) << label;
    EXPECT_EQ(live.kokoro.voices_dir, started.kokoro.voices_dir) << label;
  }
}

TEST(LocalVoiceReload, BrokenFileKeepsTheLiveSettings) {
  TestHome home;
  // The table header lacks its closing bracket, so the text fails as TOML before any setting is
  // read.
  home.write("config.toml", "[local_voice\npreferred_say_voice = \"Anna\"\n");
  FakeKernel kernel(boot_config());
  auto reloaded = reload_local_voice_config(kernel);
  ASSERT_FALSE(reloaded);
  EXPECT_TRUE(reloaded.error().text().starts_with("Failed to parse config: "))
      << reloaded.error().text();
  // No recorded call means that the live settings were never replaced, not even by defaults.
  EXPECT_TRUE(kernel.calls.empty());
}

}  // namespace
}  // namespace velmiros::kernel
