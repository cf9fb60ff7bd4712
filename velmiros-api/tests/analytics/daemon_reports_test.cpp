// The daemon's daily analytics reports on a booted kernel, sent to a capture server on
// loopback: nothing goes out before the user switches analytics on; once on, the eco, product
// and graph-memory reports send their banded values at most once a UTC day and record the day
// only after an accepted answer. The report timer runs on a clock of the test's.
#include "velmiros/api/analytics/daemon_reports.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sets variables of the guarded environment for the test and puts the old values back.
class AnalyticsEnv {
 public:
  // The old value is saved on the first change of a name only. A test that sets the key twice, as
  // the fixture and a later blank do, still gets back the value from before the test.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) saved_[name] = base::process_env().get(name);
    if (value) {
      base::process_env().set(name, *value);
    } else {
      base::process_env().remove(name);
    }
  }
  ~AnalyticsEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        base::process_env().set(name, *value);
      } else {
        base::process_env().remove(name);
      }
    }
  }

 private:
  // A null value records that the variable was unset, which the destructor turns into a removal.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A booted API whose reports go to the local capture server. The tests choose the answer through
// status_, change switches through env_ and pass clock_ to the ticks they run by hand.
class DaemonReportsTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot();
    env_.set("VELMIROS_POSTHOG_KEY", " phc-test ");
    // The doubled slash at the end is there on purpose: events() expects "/ingest/capture/", so
    // the host must have been normalised before the path was added.
    env_.set("VELMIROS_POSTHOG_HOST", capture_.url("/ingest//"));
    // These switches are cleared so that the environment of the machine running the tests cannot
    // silence a report.
    for (const char* name :
         {"VELMIROS_EMBEDDED_DESKTOP", "VELMIROS_PRODUCT_ANALYTICS", "VESK_STRICT_MODE",
          "VELMIROS_PRODUCT_ANALYTICS_ECO", "VELMIROS_PRODUCT_ANALYTICS_PRODUCT",
          "VELMIROS_PRODUCT_ANALYTICS_GRAPH_MEMORY", "VELMIROS_SERVER_ECO_DAILY_POSTHOG",
          "VELMIROS_SERVER_ECO_WEEKLY_POSTHOG", "VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG",
          "VELMIROS_SERVER_GRAPH_MEMORY_DAILY_POSTHOG"}) {
      env_.set(name, std::nullopt);
    }
    clock_.utc_now = [] { return std::chrono::system_clock::now(); };
    // The start time is looked up at each call, so the daemon always appears to have run for
    // exactly uptime_, however long the test takes.
    clock_.monotonic_now = [this] { return state_->started_at + uptime_; };
  }

  // A failed ASSERT in a helper returns from the helper alone. The calling test goes on and then
  // fails at its own checks.
  void switch_on() { ASSERT_TRUE(save_analytics_consent(home(), {.enabled = true})); }
  fs::path home() const { return kernel_->config().home_dir; }
  std::string today() const { return utc_day_string(std::chrono::system_clock::now()); }

  // Stores one compression event for the fixture's agent. The saving is the difference of the two
  // estimates: 1000 and 400 save 600 tokens. The eco report sends nothing until its window holds
  // such a saving.
  void save_compression(std::uint64_t original, std::uint64_t compressed, double saved_usd) {
    memory::CompressionEventRecord record;
    record.mode = "balanced";
    record.model = "gpt-4o-mini";
    record.provider = "openai";
    record.agent_id = *base::parse_uuid_any_form(agent_);
    record.original_tokens_est = original;
    record.compressed_tokens_est = compressed;
    record.est_input_cost_saved_usd = saved_usd;
    ASSERT_TRUE(kernel_->usage()->record_compression_event(record));
  }

  // The events the capture server received, as {"api_key", "event", "properties"}.
  std::vector<Json> events() const {
    // Refused requests are in the list too, since the server records what arrives whatever it
    // answers. The checks are EXPECT because ASSERT needs a function that returns void.
    std::vector<Json> out;
    for (const auto& request : capture_.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/ingest/capture/");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      out.push_back(Json::parse(request.body));
    }
    return out;
  }

  // Declared before capture_, so it exists before the handler can run and is destroyed after the
  // server. Being atomic, it can be changed by a test while a request is being answered.
  std::atomic<int> status_{200};
  test_support::FakeHttpServer capture_{
      [this](const test_support::FakeHttpServer::Request&,
             test_support::FakeHttpServer::Connection& connection) {
        connection.respond(status_.load(), "", "");
      }};
  AnalyticsEnv env_;
  AnalyticsClock clock_;
  // 25,200 seconds are 7 hours, the smallest uptime that falls into the "6_24h" band.
  std::chrono::seconds uptime_{25'200};
};

TEST_F(DaemonReportsTest, NothingIsSentOrWrittenBeforeTheUserSwitchesAnalyticsOn) {
  // Gives the eco report something to send, so its silence below comes from the missing consent
  // and not from an empty window.
  save_compression(1000, 400, 0.5);
  for (const auto& report :
       {eco_daily_report(), graph_memory_daily_report(), product_daily_report()}) {
    run_daily_tick(report, *state_, clock_);
  }
  EXPECT_TRUE(capture_.requests().empty());
  // The install id is not created either: without consent no tick leaves a trace in the home.
  EXPECT_FALSE(fs::exists(home() / kDistinctIdFile));
  EXPECT_FALSE(fs::exists(home() / kEcoDailyStateFile));
  EXPECT_FALSE(fs::exists(home() / kProductDailyStateFile));

  // The switch is the user's, shown and changed over the API.
  EXPECT_EQ(get("/api/analytics/consent").body, R"({"enabled":false})");
  auto put = call("PUT", "/api/analytics/consent", R"({"enabled":true})",
                  {"Content-Type: application/json"});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(get("/api/analytics/consent").body, R"({"enabled":true})");
  // A text in place of the boolean is refused with 422, and the consent saved by the call before
  // stays in force.
  EXPECT_EQ(call("PUT", "/api/analytics/consent", R"({"enabled":"yes"})",
                 {"Content-Type: application/json"})
                .status,
            422);
  EXPECT_TRUE(analytics_enabled_by_user(home()));
}

TEST_F(DaemonReportsTest, TheEcoReportSendsItsBandsOnceADayAfterAnAcceptedAnswer) {
  switch_on();
  const auto eco = eco_daily_report();
  run_daily_tick(eco, *state_, clock_);
  EXPECT_TRUE(capture_.requests().empty()) << "a window without savings sends nothing";

  // 101 is the first value of the "100_10k" band, one above the end of "1_100".
  save_compression(1000, 899, 0.0);  // 101 tokens, priced by the store from the usage rows
  base::LogCapture log;
  // A refused send must leave no state file, because a recorded day would stop the retry that
  // follows.
  status_ = 500;
  run_daily_tick(eco, *state_, clock_);
  EXPECT_TRUE(log.contains(base::LogLevel::warn,
                           "eco daily daemon: PostHog HTTP 500 Internal Server Error"));
  EXPECT_FALSE(fs::exists(home() / kEcoDailyStateFile));

  // Acceptance is not tied to status 200: a 204 records the day as well.
  status_ = 204;
  run_daily_tick(eco, *state_, clock_);
  run_daily_tick(eco, *state_, clock_);  // the day is recorded: no second send
  auto sent = events();
  // The two requests are the one refused with 500 and the one accepted with 204. The empty window
  // and the tick after the acceptance added none, so index 1 is the accepted event.
  ASSERT_EQ(sent.size(), 2u);
  Json properties = sent[1]["properties"];
  // Reads the id that the report itself stored, so the comparison shows that the sent id and the
  // one in the home agree.
  const std::string id = *daemon_distinct_id(home());
  EXPECT_EQ(sent[1]["api_key"], "phc-test");
  EXPECT_EQ(sent[1]["event"], "velmiros_daemon_eco_compression_daily");
  // The whole object is compared, so a property that is added, dropped or renamed fails here. Both
  // sides sort their keys, so the order in the initializer does not matter.
  EXPECT_EQ(properties.dump(), Json({{"$lib", "velmiros-daemon"},
                                     {"compression_cost_saved_usd_band", "0"},
                                     {"compression_tokens_saved_band", "100_10k"},
                                     {"deployment_surface", "standalone_daemon"},
                                     {"distinct_id", id},
                                     {"had_compression_savings", true},
                                     {"measurement_window_days", 7},
                                     {"os", "linux"},
                                     {"reporting_cadence", "daily"},
                                     {"reporting_utc_day", today()}})
                                   .dump());
  EXPECT_EQ(load_eco_daily_state(home() / kEcoDailyStateFile).last_processed_utc_day, today());

  // A state written for another day (a clock set back) does not hold the report up.
  ASSERT_TRUE(
      save_daily_state(home() / kEcoDailyStateFile, {.last_processed_utc_day = "2999-01-01"}));
  // The stored day was moved away from today first. With today recorded the tick would be silent
  // anyway, and the switch would prove nothing.
  env_.set("VELMIROS_SERVER_ECO_WEEKLY_POSTHOG", "no");
  run_daily_tick(eco, *state_, clock_);
  EXPECT_EQ(capture_.requests().size(), 2u) << "the second server switch turns it off";
  env_.set("VELMIROS_SERVER_ECO_WEEKLY_POSTHOG", std::nullopt);
  // With the switch removed the same tick sends, which shows that the switch alone had held it
  // back.
  run_daily_tick(eco, *state_, clock_);
  EXPECT_EQ(capture_.requests().size(), 3u);
}

TEST_F(DaemonReportsTest, SwitchesAndTheMissingKeyEndATickBeforeAnythingIsRead) {
  switch_on();
  // Consent and a saving are both in place, so each silent tick below has its switch as the only
  // cause.
  save_compression(500, 100, 2.5);
  struct Case {
    std::string name;
    std::string value;
  };
  // The first variable ends the tick by being true, the other three by being off. Mixed case and
  // blanks around the word are understood here: " yes " and " Off " both count.
  const Case cases[] = {{"VELMIROS_EMBEDDED_DESKTOP", " yes "},
                        {"VELMIROS_PRODUCT_ANALYTICS", "FALSE"},
                        {"VELMIROS_PRODUCT_ANALYTICS_ECO", "False"},
                        {"VELMIROS_SERVER_ECO_DAILY_POSTHOG", " Off "}};
  for (const auto& c : cases) {
    env_.set(c.name, c.value);
    run_daily_tick(eco_daily_report(), *state_, clock_);
    // Removed before the next case, so that a single switch is active at a time.
    env_.set(c.name, std::nullopt);
    EXPECT_TRUE(capture_.requests().empty()) << c.name;
  }
  base::LogCapture log;
  // A key of blanks counts as no key. The tick then ends with a debug line and, as the last check
  // shows, before an install id is made.
  env_.set("VELMIROS_POSTHOG_KEY", "  ");
  run_daily_tick(eco_daily_report(), *state_, clock_);
  EXPECT_TRUE(log.contains(base::LogLevel::debug,
                           "eco daily daemon: no VELMIROS_POSTHOG_KEY / VESK_POSTHOG_KEY"));
  EXPECT_TRUE(capture_.requests().empty());
  EXPECT_FALSE(fs::exists(home() / kDistinctIdFile));
}

TEST_F(DaemonReportsTest, TheProductReportSendsItsStateThenTheFollowUpsAndRecordsTheDay) {
  switch_on();
  state_->prior_shutdown_clean = false;
  const fs::path telemetry = home() / "product_telemetry";
  {
    // Opened for appending, which keeps lines that are already there. The stream creates the file
    // but not its folder, so product_telemetry must exist by now.
    std::ofstream(telemetry / "routing_outcomes.jsonl", std::ios::app)
        << R"({"day":")" << today() << R"(","provider_kind":"cloud"})"
        << "\n";
    // Two equal lines for today, which the tools event has to add up to {"files:ok": 2}.
    std::ofstream(telemetry / "mcp_tool_outcomes.jsonl", std::ios::app)
        << R"({"day":")" << today() << R"(","tool_outcome_key":"files:ok"})"
        << "\n"
        << R"({"day":")" << today() << R"(","tool_outcome_key":"files:ok"})"
        << "\n";
  }
  status_ = 200;
  run_daily_tick(product_daily_report(), *state_, clock_);
  auto sent = events();
  // The names are compared as a list, so the order counts: the state event goes first and the
  // follow-ups after it.
  std::vector<std::string> names;
  for (const auto& event : sent) names.push_back(event["event"]);
  // No VESK library action was recorded today: that histogram has nothing to send.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "velmiros_daemon_product_daily", "velmiros_product_llm_spend_daily",
                       "velmiros_product_agent_lifecycle_daily", "velmiros_product_routing_daily",
                       "velmiros_product_mcp_tools_daily"}));
  // Stops the test here if events are missing, since the checks below index up to sent[4].
  ASSERT_EQ(sent.size(), 5u);
  const Json& main = sent[0]["properties"];
  EXPECT_EQ(main["daemon_version"], "0.8.0");
  // The fixture's uptime of 25,200 seconds is 7 hours.
  EXPECT_EQ(main["daemon_uptime_hours_band"], "6_24h");
  EXPECT_EQ(main["daemon_prior_shutdown_clean"], false);
  // Every registered agent counts: the home's default one and the fixture's.
  EXPECT_EQ(main["registered_agents_band"], "2_5");
  EXPECT_EQ(kernel_->agents().registry().size(), 2u);
  EXPECT_EQ(main["session_messages_total_band"], "0");
  EXPECT_EQ(main["vesk_strict_env_bucket"], "strict_unset");
  EXPECT_EQ(main["mcp_transport_counts"]["total_bucket"], "0");
  // The follow-up checked next carries a schema version, the main event does not.
  EXPECT_FALSE(main.contains("schema_version"));
  const Json& spend = sent[1]["properties"];
  EXPECT_EQ(spend["schema_version"], 1);
  EXPECT_EQ(spend["llm_calls_today_band"], "0");
  EXPECT_EQ(spend["model_family_calls_today"], Json::object());
  // The routing line has no complexity, so that histogram is empty but still sent as an object,
  // while the provider kind of the same line is counted.
  EXPECT_EQ(sent[3]["properties"]["task_complexity_histogram"], Json::object());
  EXPECT_EQ(sent[3]["properties"]["provider_kind_histogram"], Json({{"cloud", 1}}));
  EXPECT_EQ(sent[4]["properties"]["histogram"], Json({{"files:ok", 2}}));
  EXPECT_EQ(load_product_daily_state(home() / kProductDailyStateFile).last_sent_utc_day, today());
  // The recorded day covers the follow-ups too: a second tick adds none of the five events.
  run_daily_tick(product_daily_report(), *state_, clock_);
  EXPECT_EQ(capture_.requests().size(), 5u);
}

TEST_F(DaemonReportsTest, ARefusedProductEventSendsNoFollowUpAndAGraphReportWithoutTurnsNothing) {
  switch_on();
  status_ = 503;
  base::LogCapture log;
  run_daily_tick(product_daily_report(), *state_, clock_);
  // The main event is the gate. Had the follow-ups been sent regardless, up to five requests would
  // be here.
  EXPECT_EQ(capture_.requests().size(), 1u);
  EXPECT_TRUE(log.contains(base::LogLevel::warn,
                           "product daily daemon: PostHog HTTP 503 Service Unavailable"));
  EXPECT_FALSE(fs::exists(home() / kProductDailyStateFile));

  // The server still answers 503, so the unchanged count matters: no request was tried at all,
  // rather than one being refused. A report with nothing to say records no day either.
  run_daily_tick(graph_memory_daily_report(), *state_, clock_);
  EXPECT_EQ(capture_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(home() / kGraphMemoryDailyStateFile));

  // A service that cannot be reached is a request failure, and nothing is recorded.
  env_.set("VELMIROS_POSTHOG_HOST", "");
  // The eco report has to get as far as sending before a connection can fail. 300 against 100
  // gives it a saving of 200 tokens.
  save_compression(300, 100, 0.02);
  run_daily_tick(eco_daily_report(), *state_, clock_);
  // Only the fixed beginning is given, since the reason after it comes from the failing request.
  EXPECT_TRUE(log.contains(base::LogLevel::warn, "eco daily daemon: request failed: "));
  EXPECT_FALSE(fs::exists(home() / kEcoDailyStateFile));
}

TEST(DailyReportLoop, TheFirstTickComesOnePeriodAfterTheStartAndMissedOnesAreCaughtUp) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // A start other than zero shows that deadlines are counted from the first reading of the clock
  // and not from its epoch.
  const auto start = Clock::time_point{} + 1000s;
  auto now = start;
  // Per tick: when it ran, counted from the start.
  std::vector<std::chrono::seconds> ticks;
  AnalyticsClock clock;
  clock.monotonic_now = [&] { return now; };
  // Sleeping jumps straight to the deadline without real waiting. The max keeps the clock from
  // going backwards when the deadline has already passed. Without it the overrun would be undone
  // and the catch-up could not be seen.
  clock.sleep_until = [&](Clock::time_point until, std::stop_token) {
    now = std::max(now, until);
    return true;
  };
  // The empty stop token can never be triggered, so this run ends only when the callback returns
  // false on the fifth tick.
  run_periodic(clock, {}, 100s, [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - start));
    if (ticks.size() == 1) now += 250s;  // a tick that runs past two deadlines
    return ticks.size() < 5;
  });
  // The first tick starts at 100 and ends at 350. The deadlines 200 and 300 are then past, so both
  // run at 350 without a sleep. After that the original grid holds again with 400 and 500, not 450
  // and 550.
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{100s, 350s, 350s, 400s, 500s}));

  // A stop request ends the real wait at once.
  std::stop_source stop;
  // The stop may arrive before or during the wait, and both must end it. If the wait ignored the
  // stop, join would block for as long as the loop ran.
  std::thread waiting([&] {
    run_periodic(system_analytics_clock(), stop.get_token(), kDailyReportPeriod,
                 [] { return true; });
  });
  stop.request_stop();
  waiting.join();
}

}  // namespace
}  // namespace velmiros::api
