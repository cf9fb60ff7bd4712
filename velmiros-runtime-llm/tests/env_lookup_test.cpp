// The process environment lookup: the answers it keeps follow every change of the guarded map.
#include "velmiros/runtime/env_lookup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::string_view kName = "VELMIROS_TEST_ENV_LOOKUP_KEPT";

// A thread that keeps its own answers from one question to the next and asks when told to.
class Asker {
 public:
  std::optional<std::string> ask(std::string_view name) {
    std::unique_lock lock(mutex_);
    name_ = name;
    pending_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return !pending_; });
    return answer_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [&] { return pending_; })) {
      answer_ = process_env()(name_);
      pending_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string_view name_;
  bool pending_ = false;
  std::optional<std::string> answer_;
  std::jthread thread_{[this](std::stop_token stop) { run(stop); }};
};

// Each step changes the map (or not) and asks for the variable again by the same name from the
// same address, as the turn's switches do.
TEST(ProcessEnvLookup, AKeptAnswerFollowsEveryChangeOfTheMap) {
  auto& env = base::process_env();
  env.remove(kName);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> answer;
  };
  const Step steps[] = {
      {"unset", [] {}, std::nullopt},
      {"unset, asked again", [] {}, std::nullopt},
      {"set", [&] { env.set(std::string(kName), "1"); }, "1"},
      {"set, asked again", [] {}, "1"},
      {"replaced", [&] { env.set(std::string(kName), "0"); }, "0"},
      {"another variable set", [&] { env.set("VELMIROS_TEST_ENV_LOOKUP_OTHER", "x"); }, "0"},
      {"removed", [&] { env.remove(kName); }, std::nullopt},
      {"added if absent", [&] { env.set_if_absent(std::string(kName), ""); }, ""},
      {"not valid UTF-8", [&] { env.set(std::string(kName), "\xff"); }, std::nullopt},
  };
  Asker other;
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(process_env()(kName), step.answer) << step.name;
    // Another thread, whose answer was kept at the step before, sees the same.
    EXPECT_EQ(other.ask(kName), step.answer) << step.name << ", another thread";
  }
  env.remove(kName);
  env.remove("VELMIROS_TEST_ENV_LOOKUP_OTHER");
}

// Each name gets its own answer: one asked for from the address of another, and each of more
// names than the thread keeps answers for, asked twice.
TEST(ProcessEnvLookup, EachNameGetsItsOwnAnswerWhereverAndHoweverManyTheyAre) {
  auto& env = base::process_env();
  env.set("VELMIROS_TEST_ENV_LOOKUP_A", "a");
  env.set("VELMIROS_TEST_ENV_LOOKUP_B", "b");
  struct Ask {
    const char* name;
    std::optional<std::string> answer;
  };
  const Ask asks[] = {{"VELMIROS_TEST_ENV_LOOKUP_A", "a"},
                      {"VELMIROS_TEST_ENV_LOOKUP_B", "b"},
                      {"VELMIROS_TEST_ENV_LOOKUP_C", std::nullopt},
                      {"VELMIROS_TEST_ENV_LOOKUP_A", "a"}};
  std::string buffer;
  buffer.reserve(64);
  const char* place = buffer.data();
  for (const auto& ask : asks) {
    buffer = ask.name;
    ASSERT_EQ(buffer.data(), place);
    EXPECT_EQ(process_env()(buffer), ask.answer) << ask.name;
  }
  constexpr int kNames = 300;
  const auto name_of = [](int i) { return "VELMIROS_TEST_ENV_LOOKUP_N" + std::to_string(i); };
  for (int i = 0; i < kNames; i += 2) env.set(name_of(i), std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i) {
      const auto expected =
          i % 2 == 0 ? std::optional<std::string>(std::to_string(i)) : std::nullopt;
      EXPECT_EQ(process_env()(name_of(i)), expected) << name_of(i) << ", round " << round;
    }
  }
  for (int i = 0; i < kNames; i += 2) env.remove(name_of(i));
  // Names of every length up to a few words, each a prefix of the next, set every other one:
  // the short ones and those ending part-way into eight bytes are told apart too.
  const std::string longest = "velmirosenvlookupshortnames";
  for (std::size_t size = 1; size <= longest.size(); size += 2) {
    env.set(longest.substr(0, size), std::to_string(size));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t size = 1; size <= longest.size(); ++size) {
      const auto expected =
          size % 2 == 1 ? std::optional<std::string>(std::to_string(size)) : std::nullopt;
      EXPECT_EQ(process_env()(longest.substr(0, size)), expected) << size << ", round " << round;
    }
  }
  for (std::size_t size = 1; size <= longest.size(); size += 2) env.remove(longest.substr(0, size));
  env.remove("VELMIROS_TEST_ENV_LOOKUP_A");
  env.remove("VELMIROS_TEST_ENV_LOOKUP_B");
}

}  // namespace
}  // namespace velmiros::runtime
