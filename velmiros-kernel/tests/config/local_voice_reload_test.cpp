// The live local-voice reload: only `local_voice` counts, a missing file gives its defaults,
// and a broken file keeps the live settings.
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
  EXPECT_EQ(kernel.local_voice, types::LocalVoiceConfig{});
}

TEST(LocalVoiceReload, BrokenFileKeepsTheLiveSettings) {
  TestHome home;
  home.write("config.toml", "[local_voice\npreferred_say_voice = \"Anna\"\n");
  FakeKernel kernel(boot_config());
  auto reloaded = reload_local_voice_config(kernel);
  ASSERT_FALSE(reloaded);
  EXPECT_TRUE(reloaded.error().text().starts_with("Failed to parse config: "))
      << reloaded.error().text();
  EXPECT_TRUE(kernel.calls.empty());
}

}  // namespace
}  // namespace velmiros::kernel
