// The guarded environment map: reading an environ array, values that never override unless asked,
// the version each change moves, and readers and writers on many threads.
#include "velmiros/base/env/env_map.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace velmiros::base {
namespace {

TEST(EnvMap, ReadsAnEnvironArrayAndKeepsTheFirstOfADuplicate) {
  char a[] = "HOME=/home/u", b[] = "EMPTY=", c[] = "HOME=/other", d[] = "NOEQUALS", e[] = "=x",
       f[] = "EQ=a=b";
  char* environment[] = {a, b, c, d, e, f, nullptr};
  EnvMap env = EnvMap::from_environ(environment);
  EXPECT_EQ(env.get("HOME"), "/home/u");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_FALSE(env.has_value("EMPTY"));
  EXPECT_EQ(env.get("EQ"), "a=b");
  EXPECT_EQ(env.snapshot().size(), 3u);
}

TEST(EnvMap, LaterValuesNeverOverrideUnlessAskedAndTheProcessIsUntouched) {
  EnvMap env(EnvMap::Values{{"API_KEY", "from-environment"}});
  EXPECT_FALSE(env.set_if_absent("API_KEY", "from-file"));
  EXPECT_TRUE(env.set_if_absent("OTHER_KEY", "from-file"));
  EXPECT_EQ(env.get("API_KEY"), "from-environment");
  env.set("API_KEY", "reloaded");
  EXPECT_EQ(env.get("API_KEY"), "reloaded");
  env.remove("API_KEY");
  EXPECT_EQ(env.get("API_KEY"), std::nullopt);

  process_env().set("VELMIROS_TEST_ONLY_IN_MAP", "1");
  EXPECT_EQ(std::getenv("VELMIROS_TEST_ONLY_IN_MAP"), nullptr);
  EXPECT_EQ(process_env().get("VELMIROS_TEST_ONLY_IN_MAP"), "1");
  EXPECT_EQ(process_env().get("PATH").has_value(), std::getenv("PATH") != nullptr);
}

// A reader keeps an answer while the version stays, so every change of the map moves it, and
// a value is read with the version it belongs to.
TEST(EnvMap, EveryChangeMovesTheVersionAValueIsReadAt) {
  EnvMap env(EnvMap::Values{{"KEPT", "first"}});
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* variable;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a new variable", [&] { env.set("ADDED", "1"); }, "ADDED", "1"},
      {"a value replaced", [&] { env.set("KEPT", "second"); }, "KEPT", "second"},
      {"the same value set again", [&] { env.set("KEPT", "second"); }, "KEPT", "second"},
      {"a variable added if absent", [&] { EXPECT_TRUE(env.set_if_absent("LATE", "x")); }, "LATE",
       "x"},
      {"a variable removed", [&] { env.remove("KEPT"); }, "KEPT", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = env.version();
    c.change();
    EXPECT_NE(env.version(), before) << c.name;
    const auto read = env.get_versioned(c.variable);
    EXPECT_EQ(read.value, c.value) << c.name;
    EXPECT_EQ(read.version, env.version()) << c.name;
  }
}

TEST(EnvMap, ReadersAndWritersOnManyThreads) {
  EnvMap env;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        env.set("K" + std::to_string(t), std::to_string(i));
        (void)env.get("K" + std::to_string((t + 1) % 4));  // read only to race the writers
      }
    });
  }
  threads.clear();
  EXPECT_EQ(env.get("K2"), "499");
}

}  // namespace
}  // namespace velmiros::base
