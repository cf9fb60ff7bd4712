// The desktop's analytics files, switches and labels, the first-open event against a capture
// server on loopback (consent, grace period, failure budget) and the daily product report on a
// booted kernel. The senders' clocks are the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/analytics_switches.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/commands.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_files.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_switches.hpp"
#include "velmiros/desktop/product_analytics/desktop_reports.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Changes variables in the shared process map for one test and puts the earlier values back on
// destruction, so tests in the same program do not see each other's settings.
class DesktopEnv {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name is recorded; a later one would save the test's own value. A
    // saved nullopt means the name was absent, and the destructor then removes it.
    if (!saved_.contains(name)) saved_[name] = base::process_env().get(name);
    put(name, value);
  }
  ~DesktopEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      base::process_env().set(name, *value);
    } else {
      base::process_env().remove(name);
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the parent folders first, because an ofstream does not. Binary mode keeps the bytes as
// given, and the file is closed on return, so it can be read at once.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(DesktopAnalyticsFiles, RecordsReadAsNoneWhenDamagedAndTheChoiceKeepsConsent) {
  test_support::TestDir dir;
  const fs::path prefs = dir.path() / kTelemetryPrefsFile;
  struct Case {
    std::string_view text;
    std::optional<TelemetryPrefs> read;
  };
  // Unknown keys and trailing white space are accepted. A value of the wrong type, a second
  // document after the first or a repeated key makes the whole record read as none, rather than
  // keeping the part that parsed.
  const Case cases[] = {
      {R"({"opt_out":true})", TelemetryPrefs{.opt_out = true}},
      {R"({"opt_out":false,"consent_instant":true,"x":1} )"
       "\n",
       TelemetryPrefs{false, true}},
      {R"({"opt_out":"yes"})", std::nullopt},
      {R"({"opt_out":true}{"opt_out":false})", std::nullopt},
      {R"({"opt_out":true,"opt_out":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    write(prefs, c.text);
    EXPECT_EQ(load_telemetry_prefs(prefs), c.read) << c.text;
  }
  // A folder without a prefs file and an empty path both count as no opt-out.
  EXPECT_FALSE(user_opted_out(dir.path() / "elsewhere"));
  EXPECT_FALSE(user_opted_out({}));

  const fs::path app = dir.path() / "app";
  const fs::path home = dir.path() / "home";
  ASSERT_TRUE(set_desktop_product_analytics_prefs(app, home, false, true));
  // The last argument can set consent_instant but not clear it: the call before stored true, and
  // passing false here leaves it true in the file.
  ASSERT_TRUE(set_desktop_product_analytics_prefs(app, home, true, false));
  EXPECT_EQ(base::read_whole_file(app / kTelemetryPrefsFile),
            "{\n  \"opt_out\": true,\n  \"consent_instant\": true\n}");
  // The same call also writes the choice into the home folder's consent, where opting out disables
  // analytics and opting in again enables it.
  EXPECT_FALSE(api::analytics_enabled_by_user(home));
  ASSERT_TRUE(set_desktop_product_analytics_prefs(app, home, false, false));
  EXPECT_TRUE(api::analytics_enabled_by_user(home));

  ASSERT_TRUE(save_send_state(app / kSendStateFile, {}));
  // The text is compared exactly, so a missing id must be written as null and not left out.
  EXPECT_EQ(base::read_whole_file(app / kSendStateFile),
            "{\n  \"distinct_id\": null,\n  \"first_open_sent\": false\n}");
  write(app / kLastVersionFile, "  1.4.2\n");
  EXPECT_EQ(read_last_version(app / kLastVersionFile), "1.4.2");
  // A file with only white space reads as no version, not as an empty one.
  write(app / kLastVersionFile, " \n");
  EXPECT_EQ(read_last_version(app / kLastVersionFile), std::nullopt);
}

TEST(DesktopAnalyticsFiles, ThePagesCommandsReadAndSetTheChoice) {
  test_support::TestDir dir;
  DesktopHost context;
  context.app_data_dir = dir.path() / "app";
  context.home = dir.path() / "home";
  // The reply has two layers: the outer one must be present for the call to count as answered, and
  // the inner one holds either the command's JSON text or its error. Both inner outcomes become a
  // string, with errors marked by a prefix.
  auto run = [&](std::string_view name, std::string_view args) {
    auto reply = invoke_handler(context, name, args);
    EXPECT_TRUE(reply) << name;
    // The error is read only from a reply that holds one.
    if (!reply) return std::string();
    return *reply ? **reply : "error: " + reply->error().text();
  };
  EXPECT_EQ(run("get_desktop_product_analytics_prefs", "{}"), R"({"opt_out":false})");
  EXPECT_EQ(
      run("set_desktop_product_analytics_prefs", R"({"optOut":false,"fromWizardContinue":true})"),
      "null");
  EXPECT_TRUE(api::analytics_enabled_by_user(context.home));
  EXPECT_TRUE(instant_consent_given(context.app_data_dir));
  EXPECT_EQ(
      run("set_desktop_product_analytics_prefs", R"({"optOut":true,"fromWizardContinue":false})"),
      "null");
  EXPECT_EQ(run("get_desktop_product_analytics_prefs", "{}"), R"({"opt_out":true})");
  EXPECT_FALSE(api::analytics_enabled_by_user(context.home));
  // A string where a boolean belongs is answered with an error, not converted.
  EXPECT_TRUE(
      run("set_desktop_product_analytics_prefs", R"({"optOut":"no"})").starts_with("error"));
}

TEST(DesktopAnalyticsSwitches, VersionChangeClassesAndTheUpdateChannel) {
  struct Case {
    std::optional<std::string> previous;
    std::string_view current, change;
  };
  // The class names the highest number that differs, whichever way it moved, so 2.0.0 to 1.9.9 is
  // "major". Equal numbers with a different pre-release or build part count as "patch". Strict
  // syntax is required on both sides: a leading "v", a missing part, a leading zero, a trailing
  // space or a number too large for 64 bits gives "non_semver".
  const Case cases[] = {
      {std::nullopt, "1.4.2", "first_or_unknown"},
      {"1.4.2", "1.4.2", "unchanged"},
      {"1.4.2", "1.4.3", "patch"},
      {"1.4.2", "1.5.0", "minor"},
      {"1.4.2", "2.0.0", "major"},
      {"2.0.0", "1.9.9", "major"},
      {"1.5.0", "1.4.9", "minor"},
      {"1.4.2-beta.1", "1.4.2", "patch"},
      {"1.4.2+build.7", "1.4.2", "patch"},
      {"v1.4.2", "1.4.3", "non_semver"},
      {"1.4", "1.4.3", "non_semver"},
      {"1.04.2", "1.4.3", "non_semver"},
      {"1.4.2-01", "1.4.3", "non_semver"},
      {"1.4.2", "1.4.3 ", "non_semver"},
      {"99999999999999999999.0.0", "1.0.0", "non_semver"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_change_class(c.previous, c.current), c.change)
        << c.previous.value_or("(none)") << " -> " << c.current;
  }
  DesktopEnv env;
  // The label is trimmed and lowercased, and blank counts as unset. 32 characters still pass,
  // while 33 become "other". Only ASCII letters change case: the T between the two accented
  // capitals is lowered and they are not.
  const std::pair<std::optional<std::string>, std::string> channels[] = {
      {std::nullopt, "unset"},
      {"   ", "unset"},
      {" Beta ", "beta"},
      {std::string(32, 'Q'), std::string(32, 'q')},
      {std::string(33, 'q'), "other"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
  };
  for (const auto& [value, label] : channels) {
    env.set("VELMIROS_UPDATE_CHANNEL", value);
    EXPECT_EQ(update_channel_label(), label) << value.value_or("(unset)");
  }
  env.set("VELMIROS_POSTHOG_HOST", " https://h.example.com/ ");
  // Only the white space is trimmed; the closing slash stays.
  EXPECT_EQ(posthog_host(), "https://h.example.com/");
  env.set("VELMIROS_POSTHOG_KEY", std::nullopt);
  env.set("VESK_POSTHOG_KEY", "vesk-only");
  // A key under the VESK_ name is not used in place of the missing one.
  EXPECT_EQ(posthog_key(), std::nullopt);
}

// A capture server, the home and application folders, and a clock whose waits return at once.
class FirstOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMIROS_POSTHOG_KEY", "phc-desk");
    env_.set("VELMIROS_POSTHOG_HOST", capture_.url("/"));
    // Cleared so that a value in the environment of whoever runs the tests cannot decide the
    // result.
    env_.set("VELMIROS_PRODUCT_ANALYTICS", std::nullopt);
    env_.set("VELMIROS_INSTALL_SOURCE", "  store ");
    host_.app_data_dir = dir_.path() / "app";
    host_.home = dir_.path() / "home";
    host_.app_version = "1.4.2";
    host_.clock.monotonic_now = [this] { return now_; };
    // No real time passes: the wait records its deadline and moves now_ up to it, never back. From
    // the 1000th wait on it returns false, a bound for a loop that would otherwise keep going.
    host_.clock.sleep_until = [this](std::chrono::steady_clock::time_point until, std::stop_token) {
      ticks_.push_back(until);
      now_ = std::max(now_, until);
      return ticks_.size() < 1000;
    };
  }
  // ASSERT_TRUE leaves only this helper on failure, so the calling test is marked failed but runs
  // on.
  void consent() { ASSERT_TRUE(api::save_analytics_consent(host_.home, {.enabled = true})); }
  std::chrono::seconds elapsed_at_send() const { return sent_at_; }

  test_support::TestDir dir_;
  DesktopEnv env_;
  std::atomic<int> status_{200};
  // Starting an hour after the clock's epoch leaves room for tests to name earlier times.
  std::chrono::steady_clock::time_point start_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::steady_clock::time_point now_ = start_;
  // Stays at -1 until a request arrives. Each request overwrites it, so it holds the time of the
  // latest one.
  std::chrono::seconds sent_at_{-1};
  std::vector<std::chrono::steady_clock::time_point> ticks_;
  // Declared after the status and clock members its handler uses, so they exist before the server
  // starts and outlive it.
  test_support::FakeHttpServer capture_{[this](const test_support::FakeHttpServer::Request&,
                                               test_support::FakeHttpServer::Connection& c) {
    sent_at_ = std::chrono::duration_cast<std::chrono::seconds>(now_ - start_);
    c.respond(status_.load(), "", "");
  }};
  DesktopAnalyticsHost host_;
};

TEST_F(FirstOpenTest, NothingGoesOutWithoutConsentOrWithAnOptOut) {
  send_first_open_event(host_, {});
  EXPECT_TRUE(capture_.requests().empty());
  consent();
  // Consent in the home folder and instant consent are both present here, so the opt-out has to
  // win over both.
  ASSERT_TRUE(save_telemetry_prefs(host_.app_data_dir / kTelemetryPrefsFile,
                                   {.opt_out = true, .consent_instant = true}));
  send_first_open_event(host_, {});
  EXPECT_TRUE(capture_.requests().empty());
  EXPECT_EQ(ticks_.size(), 2u) << "each run ends on its first tick";
}

TEST_F(FirstOpenTest, TheEventWaitsOutTheGraceAndIsSentOnce) {
  consent();
  // A damaged state file must read as not sent yet, so the event still goes out.
  write(host_.app_data_dir / kSendStateFile, "not json");
  send_first_open_event(host_, {});
  ASSERT_EQ(capture_.requests().size(), 1u);
  EXPECT_EQ(elapsed_at_send(), std::chrono::seconds(120));
  // The double slash comes from the configured host, which ends in one, followed by the path
  // "/capture/".
  EXPECT_EQ(capture_.requests()[0].target, "//capture/");
  const Json body = Json::parse(capture_.requests()[0].body);
  const std::string id = *api::daemon_distinct_id(host_.home);
  // Comparing the whole dump also catches extra properties. The default Json object sorts its
  // keys, so the order written here does not matter.
  EXPECT_EQ(body.dump(), Json({{"api_key", "phc-desk"},
                               {"event", "velmiros_desktop_first_open"},
                               {"properties",
                                {{"$lib", "velmiros-desktop"},
                                 {"app_version", "1.4.2"},
                                 {"arch", analytics_arch_name()},
                                 {"distinct_id", id},
                                 {"install_source", "store"},
                                 {"os", "linux"}}}})
                             .dump());
  EXPECT_TRUE(first_open_already_sent(host_.app_data_dir));
  // The first run recorded the send in the state file, which replaced the damaged text, so this
  // run sends nothing.
  send_first_open_event(host_, {});
  EXPECT_EQ(capture_.requests().size(), 1u);
}

TEST_F(FirstOpenTest, InstantConsentSendsAtOnceAndRefusalsSpendTheBudget) {
  consent();
  // The final true gives instant consent, which takes away the 120 second grace seen in the test
  // above.
  ASSERT_TRUE(set_desktop_product_analytics_prefs(host_.app_data_dir, host_.home, false, true));
  status_ = 500;
  base::LogCapture log;
  send_first_open_event(host_, {});
  EXPECT_EQ(capture_.requests().size(), 300u);
  // The first try is at second 0 and the others follow two seconds apart, so the 300th comes at
  // 299 * 2 = 598.
  EXPECT_EQ(elapsed_at_send(), std::chrono::seconds(598));
  EXPECT_TRUE(
      log.contains(base::LogLevel::warn, "product analytics: giving up after repeated failures"));
  EXPECT_TRUE(log.contains(base::LogLevel::warn,
                           "product analytics: PostHog HTTP 500 Internal Server Error"));
  // Giving up does not mark the event as sent, so a later run may try again.
  EXPECT_FALSE(first_open_already_sent(host_.app_data_dir));
}

// The daily product report of a desktop that hosts its kernel: the desktop's own properties,
// the follow-up events with its surface, the day and the version recorded after the send.
TEST_F(FirstOpenTest, TheDailyProductReportCarriesTheVersionChangeAndRecordsIt) {
  types::KernelConfig config;
  config.home_dir = host_.home;
  config.data_dir = host_.home / "data";
  config.memory.consolidation_interval_hours = 0;
  auto booted = kernel::boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  host_.kernel = *booted;
  // The calendar day comes from the real clock, while the grace period is still measured on the
  // test's monotonic one.
  host_.clock.utc_now = [] { return std::chrono::system_clock::now(); };
  const std::string today = api::utc_day_string(std::chrono::system_clock::now());
  env_.set("VELMIROS_UPDATE_CHANNEL", " Beta ");
  for (const char* name :
       {"VELMIROS_PRODUCT_ANALYTICS_PRODUCT", "VELMIROS_DESKTOP_PRODUCT_DAILY_POSTHOG",
        "VELMIROS_PRODUCT_ANALYTICS_ECO"}) {
    env_.set(name, std::nullopt);
  }

  // A task that started more than two minutes ago.
  const auto started = start_ - kConsentGrace;
  desktop_product_daily_tick(host_, started);
  desktop_eco_daily_tick(host_, started);
  EXPECT_TRUE(capture_.requests().empty()) << "no consent yet";

  consent();
  desktop_product_daily_tick(host_, start_);
  EXPECT_TRUE(capture_.requests().empty()) << "within the grace after the task's start";
  // The earlier version is set to 1.3.9 so that the change to 1.4.2 has a class to report,
  // "minor".
  write(host_.app_data_dir / kLastVersionFile, "1.3.9\n");
  desktop_eco_daily_tick(host_, started);
  EXPECT_TRUE(capture_.requests().empty()) << "no compression savings in the window";
  desktop_product_daily_tick(host_, started);
  auto requests = capture_.requests();
  // The main report goes first and the spend event second. More may follow, so the count is only a
  // lower bound, but it must stop the test before the indexing below.
  ASSERT_GE(requests.size(), 2u);
  const Json main = Json::parse(requests[0].body);
  EXPECT_EQ(main["event"], "velmiros_desktop_product_daily");
  const Json& properties = main["properties"];
  EXPECT_EQ(properties["$lib"], "velmiros-desktop");
  EXPECT_EQ(properties["deployment_surface"], "embedded_desktop");
  EXPECT_EQ(properties["app_version"], "1.4.2");
  EXPECT_EQ(properties["upgrade_band_since_last_report"], "minor");
  EXPECT_EQ(properties["update_channel"], "beta");
  EXPECT_EQ(properties["reporting_utc_day"], today);
  EXPECT_EQ(properties["arch"], analytics_arch_name());
  EXPECT_TRUE(properties.contains("cli_command_histogram"));
  EXPECT_FALSE(properties.contains("daemon_version"));
  const Json spend = Json::parse(requests[1].body);
  EXPECT_EQ(spend["event"], "velmiros_product_llm_spend_daily");
  EXPECT_EQ(spend["properties"]["deployment_surface"], "embedded_desktop");
  EXPECT_EQ(spend["properties"]["$lib"], "velmiros-desktop");
  EXPECT_EQ(load_product_daily_state(host_.app_data_dir / kProductDailyFile)->last_sent_utc_day,
            today);
  // Recorded once the report is out, so the next one compares against 1.4.2 and not 1.3.9 again.
  EXPECT_EQ(base::read_whole_file(host_.app_data_dir / kLastVersionFile), "1.4.2");
  const auto sent = capture_.requests().size();
  // The saved day equals today, so a second tick adds no request, neither the report nor its
  // follow-ups.
  desktop_product_daily_tick(host_, started);
  EXPECT_EQ(capture_.requests().size(), sent) << "once a UTC day";
  // The fixture gives up its share of the kernel first; booted still holds one, which the shutdown
  // call uses.
  host_.kernel.reset();
  (*booted)->shutdown();
}

}  // namespace
}  // namespace velmiros::desktop
