// The analytics switches, key and host read from the environment, the daily state files, the
// install id (stored forms, concurrent first calls) and the lifecycle counters.
#include "velmiros/api/analytics/analytics_state.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_switches.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Sets (or removes) a variable of the guarded environment for the scope.
class ScopedEnv {
 public:
  // The initializers run in declaration order, so name_ holds the moved string before get(name_)
  // reads the old value, and put changes the variable only after that value is saved.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(base::process_env().get(name_)) {
    put(value);
  }
  // A variable that was unset before is removed again instead of being left as an empty one.
  // Guards in one scope end in reverse order, so nested guards on one name still lead back to the
  // first value.
  ~ScopedEnv() { put(old_); }

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      base::process_env().set(name_, *value);
    } else {
      base::process_env().remove(name_);
    }
  }
  std::string name_;
  // Empty means the variable did not exist. The member must stay below name_, because its
  // initializer reads name_.
  std::optional<std::string> old_;
};

// Creates the parent folders first, since ofstream does not. The temporary stream is closed at the
// end of its statement, so the whole text is in the file on return. Binary mode keeps bytes such
// as 0xff and line ends as given.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(AnalyticsSwitches, TheThreeRulesReadTheirValuesAsTheyAre) {
  constexpr std::string_view kName = "VELMIROS_TEST_ANALYTICS_SWITCH";
  struct Case {
    std::optional<std::string> value;
    bool off_switch, default_on, true_word;
  };
  // The three rules differ in trimming and in the words they know. " 0" is not off for
  // env_switched_off, which takes the blank as part of the value, but it is off for
  // env_flag_default_on, which trims. "no" is off only for the latter. env_true_word trims as well
  // but minds the case: " yes " is true and "True" is not. The byte 0xff is not valid UTF-8 and
  // must still give an answer.
  const Case cases[] = {
      {std::nullopt, false, true, false}, {"", false, true, false},
      {"0", true, false, false},          {" 0", false, false, false},
      {"FALSE", true, false, false},      {"false ", false, false, false},
      {"no", false, false, false},        {" Off ", false, false, false},
      {"1", false, true, true},           {" yes ", false, true, true},
      {"True", false, true, false},       {"\xff", false, true, false},
  };
  for (const auto& c : cases) {
    // The guard lives for one pass of the loop, so no case sees the value of the one before.
    ScopedEnv env(std::string(kName), c.value);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(env_switched_off(kName), c.off_switch) << shown;
    EXPECT_EQ(env_flag_default_on(kName), c.default_on) << shown;
    EXPECT_EQ(env_true_word(kName), c.true_word) << shown;
  }
}

TEST(AnalyticsSwitches, KeyFallsBackOnBlanksAndHostOnlyOnUnset) {
  {
    // A key of blanks counts as missing, so the second name is asked, and its value comes back
    // without the blanks around it.
    ScopedEnv a("VELMIROS_POSTHOG_KEY", "   ");
    ScopedEnv b("VESK_POSTHOG_KEY", " vesk-key ");
    EXPECT_EQ(posthog_key(), "vesk-key");
  }
  {
    ScopedEnv a("VELMIROS_POSTHOG_KEY", std::nullopt);
    ScopedEnv b("VESK_POSTHOG_KEY", std::nullopt);
    EXPECT_EQ(posthog_key(), std::nullopt);
  }
  {
    ScopedEnv a("VELMIROS_POSTHOG_HOST", "");
    ScopedEnv b("VESK_POSTHOG_HOST", "https://vesk.example.com");
    EXPECT_EQ(posthog_host(), "");
  }
  {
    ScopedEnv a("VELMIROS_POSTHOG_HOST", std::nullopt);
    // All trailing slashes go, not just one, so that a path can be appended with a single slash.
    // The inner path "/ingest" stays.
    ScopedEnv b("VESK_POSTHOG_HOST", "https://vesk.example.com/ingest///");
    EXPECT_EQ(posthog_host(), "https://vesk.example.com/ingest");
  }
  {
    ScopedEnv a("VELMIROS_POSTHOG_HOST", std::nullopt);
    ScopedEnv b("VESK_POSTHOG_HOST", std::nullopt);
    EXPECT_EQ(posthog_host(), default_posthog_host());
  }
  // One minute before midnight still belongs to the day that began at 00:00 UTC, and month and day
  // are padded: 3 and 7 give "03-07".
  EXPECT_EQ(utc_day_string(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} +
                           std::chrono::hours{23} + std::chrono::minutes{59}),
            "2025-03-07");
}

TEST(AnalyticsState, StateFilesReadLenientlyAndAreWrittenInOneForm) {
  test_support::TestDir home;
  // The "nested" folder does not exist yet. The write helper creates it for the cases below.
  const fs::path path = home.path() / "nested" / kEcoDailyStateFile;
  struct Case {
    std::string_view text;
    std::optional<std::string> day;
  };
  // Unknown keys and blanks around the object are accepted. A number in place of the text,
  // anything after the object, a key given twice or invalid bytes yield no day at all rather than
  // a partial reading, so a damaged file reads like one that was never written.
  const Case cases[] = {
      {R"( {"last_processed_utc_day":"2025-01-02","extra":[1]} )", "2025-01-02"},
      {R"({"last_processed_utc_day":null})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"last_processed_utc_day":20250102})", std::nullopt},
      {R"({"last_processed_utc_day":"2025-01-02"} x)", std::nullopt},
      {R"({"last_processed_utc_day":"a","last_processed_utc_day":"b"})", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    EXPECT_EQ(load_eco_daily_state(path).last_processed_utc_day, c.day) << c.text;
  }
  // The file still holds the last bad case, so this also shows that saving replaces the old
  // content in full.
  ASSERT_TRUE(save_daily_state(path, {.last_processed_utc_day = "2025-01-03"}));
  EXPECT_EQ(base::read_whole_file(path), "{\n  \"last_processed_utc_day\": \"2025-01-03\"\n}");
  const fs::path product = home.path() / kProductDailyStateFile;
  // An empty state is written as an explicit null and reads back equal to a default one.
  ASSERT_TRUE(save_product_daily_state(product, {}));
  EXPECT_EQ(base::read_whole_file(product), "{\n  \"last_sent_utc_day\": null\n}");
  EXPECT_EQ(load_product_daily_state(product), ProductDailyState{});
  EXPECT_EQ(load_eco_daily_state(home.path() / "missing.json"), DailyState{});
}

TEST(AnalyticsState, TheInstallIdIsKeptOnceUsableAndReplacedOtherwise) {
  test_support::TestDir home;
  const fs::path file = home.path() / kDistinctIdFile;
  // The blanks are trimmed in the returned id only. The file keeps its bytes, and the preferred id
  // is ignored because a usable one is stored.
  write(file, R"({"distinct_id":"  kept-id "})");
  EXPECT_EQ(daemon_distinct_id(home.path(), "preferred"), "kept-id");
  EXPECT_EQ(base::read_whole_file(file), R"({"distinct_id":"  kept-id "})");

  for (std::string_view unusable : {R"({"distinct_id":"  "})", R"({"id":"x"})", "not json"}) {
    write(file, unusable);
    auto fresh = daemon_distinct_id(home.path());
    ASSERT_TRUE(fresh) << unusable;
    // The pattern is that of a random UUID in lower case: the third group starts with the version
    // digit 4, the fourth with one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        *fresh, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *fresh;
    // The returned id must be the one on disk, or the next call would report another install.
    EXPECT_EQ(base::read_whole_file(file), "{\n  \"distinct_id\": \"" + *fresh + "\"\n}");
  }

  // A home that does not exist yet is created; one that cannot be gives the error each time.
  EXPECT_EQ(daemon_distinct_id(home.path() / "a" / "b", "chosen"), "chosen");
  // A regular file stands where a parent folder is needed, so creating the home fails whatever
  // rights the test runs with.
  write(home.path() / "plain-file", "x");
  auto blocked = daemon_distinct_id(home.path() / "plain-file" / "home");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(daemon_distinct_id(home.path() / "plain-file" / "home"));
}

TEST(AnalyticsState, ConcurrentFirstCallsAllGetTheOneStoredId) {
  test_support::TestDir home;
  // Sized before the threads start and not resized after, so each thread can write its own element
  // through a reference without a lock.
  std::vector<std::string> ids(8);
  {
    // The inner scope ends before ids is read, and the jthread destructors join there. Without it
    // the comparison would race with the writers.
    std::vector<std::jthread> callers;
    for (auto& id : ids) {
      callers.emplace_back([&home, &id] { id = daemon_distinct_id(home.path()).value_or(""); });
    }
  }
  // The fallback "?" differs from the threads' "", so a failure in every call cannot pass as
  // agreement.
  const std::string stored = daemon_distinct_id(home.path()).value_or("?");
  for (const auto& id : ids) EXPECT_EQ(id, stored);
}

// Separate processes share no mutex or static, so the agreement has to come through the file
// system. Each round takes a new home because the race exists only while no id is stored.
TEST(AnalyticsState, ProcessesCreatingTheIdAtOnceAllGetTheOneStoredId) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    test_support::TestDir home;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Every child waits for the same signal, then races for the first id.
        char go = 0;
        ::close(start[1]);
        // The child closes its own write end first. Otherwise read would not see the end of the
        // pipe if the parent went away, and the child would wait for ever. Here it leaves with
        // status 2 instead.
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
        auto id = daemon_distinct_id(home.path());
        // The temporary stream closes with this statement, which matters because _exit flushes no
        // streams. It also runs no destructors, so the child does not delete the home that the
        // parent still uses.
        std::ofstream(home.path() / ("seen-" + std::to_string(i))) << id.value_or("");
        ::_exit(id ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    // One byte per child: each read takes exactly one, so four bytes release four children.
    const std::string go(kProcesses, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    ::close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child killed by a signal has no exit status, so WIFEXITED is asked first.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string stored = daemon_distinct_id(home.path()).value_or("?");
    for (int i = 0; i < kProcesses; ++i) {
      EXPECT_EQ(base::read_whole_file(home.path() / ("seen-" + std::to_string(i))), stored)
          << "round " << round << ", process " << i;
    }
  }
}

TEST(AnalyticsState, LifecycleCountersAreCappedAndZeroWithoutAUsableFile) {
  test_support::TestDir home;
  const fs::path file = home.path() / "product_telemetry" / "daemon_lifecycle.json";
  // The dump lists keys in alphabetical order, which is why the expected texts start with the
  // clean shutdowns.
  auto counters = [&] { return daemon_lifecycle_counters(home.path()).dump(); };
  EXPECT_EQ(counters(), R"({"total_clean_shutdowns_recorded":0,"total_daemon_boots":0,)"
                        R"("total_unclean_boots":0})");
  // The cap is 1,000,000: 5,000,000 comes down to it, while 1,000,000 and 999,999 pass unchanged.
  // The file's names differ from the reported ones, total_boots becoming total_daemon_boots.
  write(file, R"({"total_boots":5000000,"unclean_boots":1000000,"clean_shutdowns_recorded":999999,)"
              R"("last_clean_shutdown":false})");
  EXPECT_EQ(counters(), R"({"total_clean_shutdowns_recorded":999999,"total_daemon_boots":1000000,)"
                        R"("total_unclean_boots":1000000})");
  write(file, R"({"total_boots":-1})");
  EXPECT_EQ(daemon_lifecycle_counters(home.path())["total_daemon_boots"], 0);
}

}  // namespace
}  // namespace velmiros::api
