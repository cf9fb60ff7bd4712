// The job store and its file: the written layout, files that are rejected whole, the run
// bookkeeping (auto-disable, one-shot removal, a one-shot run cut short by a restart, one-time
// jobs that run once), writes that race, the job checks, the moves and de-duplication of jobs,
// and the operations that change a job and save the file in one call, the file failing too.
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/hostile_files.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;

// The parse result is dereferenced without a check, so pass only text that is sure to parse. The
// tests call it with fixed literals.
base::TimePoint at(std::string_view text) {
  return *types::parse_cron_instant(text);
}

// The owner that job() gives by default. The tests that move jobs start from this agent and move
// them to kOther.
const base::Uuid kAgent = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
const base::Uuid kOther = *base::parse_uuid("22222222-2222-4222-8222-222222222222");

// Builds a job that passes every check in validate_cron_job when left as it is: 300 seconds lies
// between the limits of 60 and 86400. It sets neither next_run nor last_run, so a test that needs
// a job already due sets next_run itself.
CronJob job(std::string name, types::CronSchedule schedule = {types::CronSchedule::Every{300}},
            base::Uuid agent = kAgent) {
  CronJob j;
  // A new id on each call keeps two jobs of the same name apart. It also means no test can know
  // beforehand which of two ids is the smaller.
  j.id = base::new_uuid_v4();
  j.agent_id = agent;
  j.name = std::move(name);
  j.schedule = std::move(schedule);
  j.action = {types::CronAction::AgentTurn{"report", std::nullopt, std::nullopt}};
  j.delivery = {types::CronDelivery::None{}};
  j.created_at = at("2026-01-02T03:04:05Z");
  return j;
}

// Compares raw text as well as the parsed result, because a round trip alone would not notice a
// change in member order, indentation or how null is written.
TEST(CronJobFile, WritesTheIndentedLayoutAndReadsItBack) {
  JobMeta meta;
  meta.job = job("daily");
  meta.job.id = *base::parse_uuid("33333333-3333-4333-8333-333333333333");
  // An offset and a half second, so that the text has to be normalised: 03:04:05.5 at +02:00 is
  // 01:04:05.5 in UTC, written with three decimals and a Z.
  meta.job.created_at = at("2026-01-02T03:04:05.5+02:00");
  meta.job.schedule = {types::CronSchedule::Cron{"0 9 * * *", std::nullopt}};
  EXPECT_EQ(write_job_file({}), "[]");
  const std::string text = write_job_file({meta});
  // 70 is the exact length of the expected start: 2 characters for the bracket line, 4 for the
  // brace line, 13 for the job line and 51 for the id line without its line break. If the expected
  // text changes, this number must change with it.
  EXPECT_EQ(text.substr(0, 70),
            "[\n  {\n    \"job\": {\n      \"id\": \"33333333-3333-4333-8333-333333333333\",");
  EXPECT_NE(text.find("\"created_at\": \"2026-01-02T01:04:05.500Z\""), std::string::npos);
  EXPECT_NE(
      text.find("\"schedule\": {\n        \"kind\": \"cron\",\n        \"expr\": \"0 9 * * *\",\n"
                "        \"tz\": null\n      },"),
      std::string::npos);
  EXPECT_NE(text.find("\"last_status\": null,\n    \"consecutive_errors\": 0\n  }\n]"),
            std::string::npos);
  // The search above would also match in the middle of the text. This pins the last character, so
  // no line break follows the closing bracket.
  EXPECT_EQ(text.back(), ']');
  auto back = read_job_file(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, std::vector<JobMeta>{meta});
}

// Nearly every row puts a sound entry before a damaged copy of it, so a reader that kept the
// entries it could read would return a result and fail the test.
TEST(CronJobFile, AnyFaultRejectsTheWholeFile) {
  JobMeta good;
  good.job = job("good");
  auto entry = job_meta_to_json(good);
  // Each change is applied to a copy, so the damage of one row never reaches the next.
  const auto with = [&](auto change) {
    auto copy = entry;
    change(copy);
    return "[" + entry.dump() + "," + copy.dump() + "]";
  };
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The two consecutive_errors rows sit just outside the range of an unsigned 32-bit number: -1 is
  // below zero, and 4294967296 is 2^32, one past the largest value.
  const std::vector<Case> cases = {
      {with([](auto& e) { e.erase("one_shot"); }), "missing field `one_shot`"},
      {with([](auto& e) { e["job"].erase("created_at"); }), "missing field `created_at`"},
      {with([](auto& e) { e["consecutive_errors"] = -1; }), "invalid value: integer `-1`"},
      {with([](auto& e) { e["consecutive_errors"] = 4294967296ull; }), "invalid value"},
      {with([](auto& e) { e["job"]["id"] = "nope"; }), "UUID parsing failed: "},
      {with([](auto& e) { e["job"]["id"] = 7; }),
       "invalid type: integer `7`, expected a formatted UUID string"},
      {with([](auto& e) { e["job"]["schedule"] = "0 9 * * *"; }),
       "invalid type: string \"0 9 * * *\", expected internally tagged enum CronSchedule"},
      {with([](auto& e) {
         // Replaces the whole entry with a list of three values. An entry may be written as a
         // list, but then it needs all four, as array_form further down shows.
         e = nlohmann::ordered_json::array({e["job"], false, nullptr});
       }),
       "invalid length 3, expected struct JobMeta with 4 elements"},
      {"[" + entry.dump() + "] x", "trailing"},
  };
  for (const auto& c : cases) {
    auto read = read_job_file(c.text);
    ASSERT_FALSE(read) << c.error_start;
    // The expected text may stand anywhere in the message, since some rows give only a fragment,
    // such as "trailing".
    EXPECT_TRUE(read.error().text().starts_with(c.error_start) ||
                read.error().text().find(c.error_start) != std::string::npos)
        << read.error().text();
  }
  // Duplicate names, unknown members and the array form.
  std::string twice = entry["job"].dump();
  // The second name is spliced in as text, right after the opening brace, because a JSON object
  // built in code keeps one value per key and could not hold the duplicate.
  twice.insert(1, "\"name\":\"x\",");
  auto duplicate =
      read_job_file("[{\"job\":" + twice + ",\"one_shot\":false,\"consecutive_errors\":0}]");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().text().starts_with("duplicate field `name`"))
      << duplicate.error().text();
  // Members the reader does not know are skipped, both beside the job and inside its delivery,
  // where "kind" also comes second. The result must equal the untouched entry, so neither leaves a
  // trace.
  auto extra = entry;
  extra["unknown"] = {1, 2};
  extra["job"]["delivery"] = {{"to", "x"}, {"kind", "none"}};
  auto read = read_job_file("[" + extra.dump() + "]");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->front(), good);
  // The list form carries no names, so position alone gives the meaning: job, one_shot,
  // last_status, consecutive_errors. Reordering these would break files written this way.
  auto array_form = nlohmann::ordered_json::array(
      {entry["job"], entry["one_shot"], entry["last_status"], entry["consecutive_errors"]});
  read = read_job_file("[" + array_form.dump() + "]");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->front(), good);
}

TEST(CronStore, LoadsWholeFilesOnlyAndTheLaterOfTwoEqualIdsWins) {
  TestHome home;
  // The second argument is the limit on jobs across all agents; LimitsMovesAndDuplicates sets it
  // to 3 and runs into it.
  CronScheduler store(home.path() / "cron_jobs.json", 500);
  EXPECT_EQ(store.load_cron_jobs(), 0u);  // no file
  JobMeta a{job("a")}, b{job("b")};
  // The copy keeps the id of a, which makes the two entries collide on loading.
  JobMeta a2 = a;
  a2.job.name = "a-later";
  home.write("cron_jobs.json", write_job_file({a, b, a2}));
  // The return value counts the entries read, not the jobs held afterwards: three entries, of
  // which two share an id, give 3 here and a job_count of 2.
  EXPECT_EQ(store.load_cron_jobs(), 3u);
  EXPECT_EQ(store.job_count(), 2u);
  EXPECT_EQ(store.get_cron_job_meta(a.job.id)->job.name, "a-later");

  CronScheduler fresh(home.path() / "cron_jobs.json", 500);
  // The first entry is sound and the second is not. Loading must leave the store empty instead of
  // keeping the first.
  home.write("cron_jobs.json", "[" + job_meta_to_json(a).dump() + ", {\"job\": 1}]");
  auto failed = fresh.load_cron_jobs();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "Internal error: Failed to parse cron jobs: invalid type: integer `1`, expected struct "
      "CronJob"))
      << failed.error().text();
  EXPECT_EQ(fresh.job_count(), 0u);

  // A named pipe, a device or a file past the limit is refused, never waited on or read whole.
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    test_support::plant_hostile_file(home.path() / "cron_jobs.json", hostile.kind,
                                     base::kMaxHomeFileBytes);
    CronScheduler refused(home.path() / "cron_jobs.json", 500);
    auto loaded = refused.load_cron_jobs();
    ASSERT_FALSE(loaded) << hostile.name;
    // Selects the expected message: a pipe or a device is refused for what it is, the remaining
    // kinds for their size. The limit in the message is 16 x 1024 x 1024 = 16777216 bytes.
    const bool not_regular = hostile.kind == test_support::HostileFile::NamedPipe ||
                             hostile.kind == test_support::HostileFile::LinkToDevice;
    EXPECT_NE(loaded.error().text().find(not_regular ? " is not a regular file"
                                                     : " is larger than 16777216 bytes"),
              std::string::npos)
        << hostile.name << ": " << loaded.error().text();
  }
}

// Walks the error counter through its whole life: four failures leave the job on, the fifth
// switches it off, and a success clears the count but not the switch.
TEST(CronStore, FailuresCountUpAndTheFifthSwitchesTheJobOff) {
  TestHome home;
  CronScheduler store(home.path() / "cron_jobs.json", 500);
  auto id = store.add_cron_job(job("flaky"), false);
  ASSERT_TRUE(id) << id.error().text();
  // The capture must exist before the first failure is recorded; otherwise finding no warning
  // after four failures would prove nothing.
  base::LogCapture log;
  // 300 characters are more than a status keeps: the message is cut to 256 bytes, not counting the
  // "error: " put in front.
  for (int i = 0; i < 4; ++i) store.record_cron_failure(*id, std::string(300, 'x'));
  // This is a copy taken at this moment, so it has to be fetched again after each further record
  // call.
  auto meta = *store.get_cron_job_meta(*id);
  EXPECT_TRUE(meta.job.enabled);
  EXPECT_EQ(meta.consecutive_errors, 4u);
  EXPECT_EQ(*meta.last_status, "error: " + std::string(256, 'x'));
  EXPECT_FALSE(log.contains(base::LogLevel::warn, "Auto-disabling"));
  // The text is 254 + 3 + 1 = 258 bytes long. A cut at byte 256 would fall inside the three-byte
  // euro sign and leave broken UTF-8, so the cut moves back to 254.
  store.record_cron_failure(*id, std::string(254, 'y') + "\xE2\x82\xAC" + "z");
  meta = *store.get_cron_job_meta(*id);
  EXPECT_FALSE(meta.job.enabled);
  EXPECT_EQ(*meta.last_status, "error: " + std::string(254, 'y'));  // the euro sign went whole
  EXPECT_TRUE(
      log.contains(base::LogLevel::warn, "Auto-disabling cron job after repeated failures"));
  store.record_cron_success(*id);
  meta = *store.get_cron_job_meta(*id);
  EXPECT_EQ(meta.consecutive_errors, 0u);
  EXPECT_EQ(*meta.last_status, "ok");
  EXPECT_FALSE(meta.job.enabled);  // a success does not switch it back on
  // Switching the job on again takes an explicit call, and it works because the job was kept when
  // it was switched off.
  ASSERT_TRUE(store.set_cron_job_enabled(*id, true));
  EXPECT_TRUE(store.get_cron_job_meta(*id)->job.enabled);
}

TEST(CronStore, OneShotJobsGoAfterSuccessAndAnInterruptedRunNeverFiresAgain) {
  TestHome home;
  const auto path = home.path() / "cron_jobs.json";
  CronScheduler store(path, 500);
  // Adding a job refuses a time that is not in the future, so the test picks one two seconds ahead
  // and then really waits for it to pass.
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
  auto once = store.add_cron_job(job("once", {types::CronSchedule::At{soon}}), true);
  auto kept = store.add_cron_job(job("kept", {types::CronSchedule::At{soon}}), true);
  ASSERT_TRUE(once && kept);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  bool took = false;
  // Taking the due jobs changes the store, and the flag tells the caller so. The file has to be
  // saved before the jobs run, as the persist call below does; a restart in between would
  // otherwise find them untouched.
  auto due = store.due_jobs(&took);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(took);
  EXPECT_TRUE(store.due_jobs().empty());  // not due again while it runs
  ASSERT_TRUE(store.persist_cron_jobs());
  // The success of one removes it; a failure of the other keeps it and makes it due again.
  store.record_cron_success(*once);
  // The job is gone from memory only. Nothing has written the file since, which is why the
  // restarted store below still loads two jobs.
  EXPECT_FALSE(store.get_cron_job_meta(*once));
  // A restart before the other's run ended: the file still says it was taken.
  CronScheduler restarted(path, 500);
  base::LogCapture log;
  ASSERT_EQ(restarted.load_cron_jobs(), 2u);
  // Loading finds a one-time job that was taken but has no recorded outcome. It is switched off
  // with an error instead of being run a second time, since nobody can tell how far the first run
  // came.
  auto interrupted = *restarted.get_cron_job_meta(*kept);
  EXPECT_FALSE(interrupted.job.enabled);
  EXPECT_EQ(*interrupted.last_status, "error: interrupted by a restart during its run");
  EXPECT_TRUE(restarted.due_jobs().empty());
  // In the first process the failure is recorded: the job stays with its error, switched off,
  // and is not due again, as its one time has passed.
  store.record_cron_failure(*kept, "boom");
  auto failed = *store.get_cron_job_meta(*kept);
  EXPECT_FALSE(failed.job.enabled);
  EXPECT_FALSE(failed.job.next_run);
  EXPECT_EQ(*failed.last_status, "error: boom");
  EXPECT_TRUE(store.due_jobs().empty());
}

TEST(CronStore, AOneTimeJobRunsOnceWhateverItsOutcomeAndHowItIsStarted) {
  TestHome home;
  const auto path = home.path() / "cron_jobs.json";
  // A time in the past cannot go through add_cron_job, so these jobs reach the store by way of the
  // file.
  const auto when = std::chrono::system_clock::now() - std::chrono::minutes(1);
  // Jobs as a file holds them: due since a minute, not one-shot.
  const auto entry = [&](std::string name) {
    JobMeta meta{job(std::move(name), {types::CronSchedule::At{when}})};
    meta.job.next_run = when;
    return meta;
  };
  JobMeta succeeds = entry("succeeds"), fails = entry("fails"), manual = entry("manual");
  JobMeta already = entry("already ran");
  // The last run lies five seconds after the scheduled time, so that time has already been served.
  // The job must be switched off even though its next_run still says it is due.
  already.job.last_run = when + std::chrono::seconds(5);
  home.write("cron_jobs.json", write_job_file({succeeds, fails, manual, already}));
  CronScheduler store(path, 500);
  ASSERT_EQ(store.load_cron_jobs(), 4u);

  // Run on demand: taken, so the tick does not take the same time again.
  auto on_demand = store.cron_job_for_manual_run(manual.job.id);
  ASSERT_TRUE(on_demand);
  {
    // The file knows before the run: a restart while it runs does not fire it again.
    CronScheduler crashed(path, 500);
    // A second store on the same path stands in for a restarted process. It sees only what was
    // written, so this proves that cron_job_for_manual_run saved the file itself.
    ASSERT_EQ(crashed.load_cron_jobs(), 4u);
    EXPECT_FALSE(crashed.get_cron_job_meta(manual.job.id)->job.enabled);
  }
  bool persist_first = false;
  auto due = store.due_jobs(&persist_first);
  // Collected in a set because the order in which due jobs come back is not part of the check.
  // Missing from it are "manual", already taken, and "already ran", whose time was served.
  std::set<std::string> names;
  for (const auto& j : due) names.insert(j.name);
  EXPECT_EQ(names, (std::set<std::string>{"succeeds", "fails"}));
  EXPECT_TRUE(persist_first);  // the file learns they are taken before they run
  store.record_cron_success(succeeds.job.id);
  store.record_cron_failure(fails.job.id, "boom");
  store.record_cron_success(manual.job.id);
  EXPECT_TRUE(store.due_jobs().empty());
  // Success, failure, a manual start and an earlier run all end in the same state: the job is
  // kept, switched off and without a next run.
  for (const auto& id : {succeeds.job.id, fails.job.id, manual.job.id, already.job.id}) {
    auto meta = store.get_cron_job_meta(id);
    ASSERT_TRUE(meta);  // kept, as none is one-shot
    EXPECT_FALSE(meta->job.enabled) << meta->job.name;
    EXPECT_FALSE(meta->job.next_run) << meta->job.name;
  }
  EXPECT_EQ(*store.get_cron_job_meta(fails.job.id)->last_status, "error: boom");
  EXPECT_FALSE(store.get_cron_job_meta(already.job.id)->last_status);  // switched off, not run

  // What the file says after the runs holds after a restart.
  ASSERT_TRUE(store.persist_cron_jobs());
  CronScheduler restarted(path, 500);
  ASSERT_EQ(restarted.load_cron_jobs(), 4u);
  EXPECT_TRUE(restarted.due_jobs().empty());
}

TEST(CronStore, ARecurringJobIsTakenWithItsNextRunOnDiskBeforeItRuns) {
  // A kill during the run, or after it but before the periodic save, must not fire the same
  // due time again after the restart: the moved next run reaches the file before the run.
  TestHome home;
  const auto path = home.path() / "cron_jobs.json";
  const auto due_since = std::chrono::system_clock::now() - std::chrono::minutes(1);
  const auto entry = [&](std::string name) {
    // An hour between runs keeps the moved next run well ahead of the clock for the length of the
    // test, so a job that has been taken cannot become due again by itself.
    JobMeta meta{job(std::move(name), {types::CronSchedule::Every{3600}})};
    meta.job.next_run = due_since;
    return meta;
  };
  const JobMeta ticked = entry("ticked"), manual = entry("manual");
  home.write("cron_jobs.json", write_job_file({ticked, manual}));
  CronScheduler store(path, 500);
  ASSERT_EQ(store.load_cron_jobs(), 2u);

  // Run on demand: the scheduler writes the file itself before handing the job out.
  ASSERT_TRUE(store.cron_job_for_manual_run(manual.job.id));
  {
    CronScheduler killed(path, 500);
    ASSERT_EQ(killed.load_cron_jobs(), 2u);
    // Only the manual job is looked at here. "ticked" has not been taken yet and is still due in
    // the file.
    const auto next = killed.get_cron_job_meta(manual.job.id)->job.next_run;
    ASSERT_TRUE(next);
    EXPECT_GT(*next, std::chrono::system_clock::now());
  }
  // The tick: the caller is told to write the file before the run.
  bool persist_first = false;
  auto due = store.due_jobs(&persist_first);
  // Both jobs started out due. Only one is left because the manual run moved the next run of the
  // other.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].name, "ticked");
  EXPECT_TRUE(persist_first);
  ASSERT_TRUE(store.persist_cron_jobs());
  CronScheduler killed(path, 500);
  ASSERT_EQ(killed.load_cron_jobs(), 2u);
  EXPECT_TRUE(killed.due_jobs().empty());
  // Unlike a one-time job, a recurring one stays enabled after it is taken; only its next run
  // moves.
  for (const auto& id : {ticked.job.id, manual.job.id}) {
    const auto meta = *killed.get_cron_job_meta(id);
    EXPECT_TRUE(meta.job.enabled) << meta.job.name;  // it keeps its schedule
  }
}

// Four threads each add 25 jobs and save after every one. The file must end with all 100, so a
// slower save holding an older list must not replace a newer one.
TEST(CronStore, RacingWritesLeaveAWholeFileWithEveryJob) {
  TestHome home;
  const auto path = home.path() / "cron_jobs.json";
  CronScheduler store(path, 5000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        // Each job gets an agent of its own, because one agent may hold at most 50 jobs and 100
        // are added here. A failed assertion leaves only this lambda, so it ends one thread and
        // not the test.
        ASSERT_TRUE(store.add_cron_job(job("job " + std::to_string(t) + "-" + std::to_string(i),
                                           {types::CronSchedule::Every{300}}, base::new_uuid_v4()),
                                       false));
        ASSERT_TRUE(store.persist_cron_jobs());
      }
    });
  }
  for (auto& w : writers) w.join();
  CronScheduler reread(path, 5000);
  EXPECT_EQ(reread.load_cron_jobs(), 100u);
  // The file is written under a temporary name first, and none of the racing saves may leave that
  // behind.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cron_jobs.json.tmp"));
}

// Each row changes a valid job in one respect and names the message it must give; an empty message
// means the job is accepted. Numeric limits are tried one step outside, such as 59 and 86401 for
// every_secs.
TEST(CronStore, JobChecksInOrder) {
  // The clock is passed to the check as a value, so the time limits can be hit exactly: now itself
  // is refused as not in the future, and so is now plus 31536001 seconds, one past the limit.
  const auto now = at("2026-03-10T12:00:00Z");
  using S = types::CronSchedule;
  using A = types::CronAction;
  using D = types::CronDelivery;
  struct Case {
    std::function<void(CronJob&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](CronJob& j) { j.name = ""; }, "name must not be empty"},
      {[](CronJob& j) { j.name = std::string(129, 'n'); }, "name too long (129 chars, max 128)"},
      {[](CronJob& j) { j.name = "a/b"; },
       "name may only contain alphanumeric characters, spaces, hyphens, and underscores"},
      {[](CronJob& j) { j.name = "Bericht über-Tag_2"; }, ""},
      {[&](CronJob& j) { j.schedule = {S::At{now}}; }, "scheduled time must be in the future"},
      {[&](CronJob& j) { j.schedule = {S::At{now + std::chrono::seconds(31'536'001)}}; },
       "scheduled time too far in the future (max 31536000s / ~1 year)"},
      {[](CronJob& j) { j.schedule = {S::Every{59}}; }, "every_secs too small (59, min 60)"},
      {[](CronJob& j) { j.schedule = {S::Every{86'401}}; },
       "every_secs too large (86401, max 86400)"},
      {[](CronJob& j) {
         j.schedule = {S::Cron{"  ", std::nullopt}};
       },
       "cron expression must not be empty"},
      {[](CronJob& j) {
         // The outer spaces are gone from the message, so the expression is trimmed before its
         // fields are counted.
         j.schedule = {S::Cron{" 0 9 * * * * ", std::nullopt}};
       },
       "cron expression must have exactly 5 fields (got 6): \"0 9 * * * *\""},
      {[](CronJob& j) {
         // Fields are numbered from zero in this message: MON is the fifth field and is reported
         // as field 4. Names of days are not accepted.
         j.schedule = {S::Cron{"0 9 * * MON", std::nullopt}};
       },
       "cron field 4 contains invalid characters: \"MON\""},
      // An expression the scheduler cannot read is refused, not stored to run hourly.
      {[](CronJob& j) {
         j.schedule = {S::Cron{"99/1 * * * *", std::nullopt}};
       },
       "cron expression cannot be used: Invalid minutes field \"99/1\": values must lie "
       "between 0 and 59"},
      {[](CronJob& j) {
         j.schedule = {S::Cron{"0 9 * * 8", std::nullopt}};
       },
       "cron expression cannot be used: Invalid day of week field \"8\": values must lie "
       "between 0 and 7"},
      {[](CronJob& j) {
         j.schedule = {S::Cron{"0 0 * * 0", std::nullopt}};
       },
       ""},
      {[](CronJob& j) { j.action = {A::SystemEvent{""}}; }, "system event text must not be empty"},
      {[](CronJob& j) {
         j.action = {A::AgentTurn{"m", std::nullopt, 9}};
       },
       "timeout_secs too small (9, min 10)"},
      {[](CronJob& j) {
         // The upper limit depends on the action: 600 seconds for an agent turn, but 3600 for the
         // workflow run in the next row.
         j.action = {A::AgentTurn{"m", std::nullopt, 601}};
       },
       "timeout_secs too large (601, max 600)"},
      {[](CronJob& j) {
         j.action = {A::WorkflowRun{"w", std::nullopt, 3601}};
       },
       "timeout_secs too large (3601, max 3600)"},
      {[](CronJob& j) {
         j.action = {A::VeskRun{"p.vesk", {}, {}, {}, false, nlohmann::json(3)}};
       },
       "vesk frame must be a JSON object when set"},
      {[](CronJob& j) {
         j.action = {A::WorkspaceAction{" ", {}, {}, {}, {}}};
       },
       "workspace action_name must not be empty"},
      {[](CronJob& j) {
         // Accepted, so the mode is compared without regard to case or outer spaces.
         j.action = {A::WorkspaceAction{"build", {}, {}, " Daemon ", {}}};
       },
       ""},
      {[](CronJob& j) {
         j.action = {A::WorkspaceAction{"build", {}, {}, "forever", {}}};
       },
       "workspace action mode must be oneshot or daemon"},
      {[](CronJob& j) {
         j.delivery = {D::Channel{"telegram", ""}};
       },
       "delivery recipient must not be empty"},
      {[](CronJob& j) { j.delivery = {D::Webhook{"ftp://x"}}; },
       "webhook URL must start with http:// or https://"},
      {[](CronJob& j) { j.delivery = {D::Webhook{"https://" + std::string(2041, 'h')}}; },
       "webhook URL too long (2049 chars, max 2048)"},
  };
  for (const auto& c : cases) {
    CronJob j = job("ok");
    c.change(j);
    EXPECT_EQ(validate_cron_job(j, 0, now).value_or(""), c.error);
  }
  // This job breaks two rules, an empty name and a full agent. The message shows that the number
  // of jobs is checked before the name.
  EXPECT_EQ(validate_cron_job(job(""), 50, now).value_or(""), "agent already has 50 jobs (max 50)");
}

TEST(CronStore, LimitsMovesAndDuplicates) {
  TestHome home;
  CronScheduler store(home.path() / "cron_jobs.json", 3);
  auto first = store.add_cron_job(job("report"), false);
  auto second = store.add_cron_job(job("report", {types::CronSchedule::Every{300}}, kOther), false);
  auto third = store.add_cron_job(job("other"), false);
  ASSERT_TRUE(first && second && third);
  // The agent holds only two jobs here and is far from its own limit; the third belongs to kOther,
  // and the limit of 3 counts all agents together.
  auto over = store.add_cron_job(job("fourth"), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Internal error: Global cron job limit reached (3)");
  auto invalid = store.update_cron_job(*third, job(""));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "Invalid input: name must not be empty");
  // The id is random, so only the fixed first 24 characters of the message are compared.
  EXPECT_EQ(store.remove_job(base::new_uuid_v4()).error().text().substr(0, 24),
            "Internal error: Cron job");

  // A disabled job that failed for a missing agent comes back on with its move.
  store.record_cron_failure(*third, "Agent not found: x");
  ASSERT_TRUE(store.set_cron_job_enabled(*third, false));
  std::unordered_set<base::Uuid> live{kOther};
  // An empty set of live agents moves nothing, even though every owner would then look like an
  // orphan.
  EXPECT_EQ(store.reassign_orphan_cron_jobs({}, kOther), 0u);
  EXPECT_EQ(store.reassign_orphan_cron_jobs(live, kAgent), 0u);  // fallback not among them
  // Two jobs move, "report" and "other" of kAgent, which is not in the live set. The job of kOther
  // stays where it is.
  EXPECT_EQ(store.reassign_orphan_cron_jobs(live, kOther), 2u);
  EXPECT_TRUE(store.get_cron_job_meta(*third)->job.enabled);
  EXPECT_EQ(store.jobs_of(kOther).size(), 3u);

  // Same name across agents: the smaller id stays.
  EXPECT_EQ(store.dedupe_cron_jobs(), 1u);
  // Both jobs are named "report" and now belong to kOther. The ids are random, so min and max work
  // out which one must have stayed.
  EXPECT_TRUE(store.get_cron_job_meta(std::min(*first, *second)));
  EXPECT_FALSE(store.get_cron_job_meta(std::max(*first, *second)));
  EXPECT_EQ(store.remove_agent_cron_jobs(kOther), 2u);
  EXPECT_EQ(store.job_count(), 0u);
}

// What a fresh store reads back from the file: each job's name, enabled flag and agent.
std::vector<std::tuple<std::string, bool, base::Uuid>> on_disk(const TestHome& home) {
  CronScheduler reread(home.path() / "cron_jobs.json", 500);
  // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(reread.load_cron_jobs());
  std::vector<std::tuple<std::string, bool, base::Uuid>> out;
  for (const auto& meta : reread.list_jobs()) {
    out.emplace_back(meta.job.name, meta.job.enabled, meta.job.agent_id);
  }
  return out;
}

TEST(CronStore, SavingOperationsLeaveTheChangeInMemoryAndInTheFile) {
  using Row = std::tuple<std::string, bool, base::Uuid>;
  using Rows = std::vector<Row>;
  TestHome home;
  CronScheduler store(home.path() / "cron_jobs.json", 500);
  // The result has two layers: the outer one fails when the change is refused, while save_error
  // inside it reports a change that was made but could not be written.
  auto added = store.add_and_save(job("digest"), false);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_FALSE(added->save_error);
  const base::Uuid id = added->value;
  EXPECT_EQ(on_disk(home), (Rows{{"digest", true, kAgent}}));

  // The new job comes with an id of its own, yet the calls that follow still find it under the old
  // one: an update keeps the id it was called with.
  ASSERT_TRUE(store.update_and_save(id, job("digest-v2")));
  EXPECT_EQ(on_disk(home), (Rows{{"digest-v2", true, kAgent}}));
  ASSERT_TRUE(store.set_enabled_and_save(id, false));
  EXPECT_EQ(on_disk(home), (Rows{{"digest-v2", false, kAgent}}));
  // A move cannot be refused, so the outcome comes back directly: the number of jobs moved and a
  // possible save error.
  auto moved = store.reassign_and_save(kAgent, kOther);
  EXPECT_EQ(moved.value, 1u);
  EXPECT_FALSE(moved.save_error);
  EXPECT_EQ(on_disk(home), (Rows{{"digest-v2", false, kOther}}));

  // A refused change writes nothing: the file, taken away here, does not come back.
  std::filesystem::remove(home.path() / "cron_jobs.json");
  struct Refused {
    std::string what;
    std::expected<void, KernelError> outcome;
    std::string text;
  };
  // The operations return different value types. This keeps only success or the error, so that all
  // of them fit in one list.
  const auto plain = [](const auto& result) -> std::expected<void, KernelError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const base::Uuid unknown = base::new_uuid_v4();
  // The calls run while the list is being built, so all four refusals have already happened when
  // the first is checked.
  const std::vector<Refused> refusals = {
      {"add", plain(store.add_and_save(job(""), false)), "Invalid input: name must not be empty"},
      {"update", plain(store.update_and_save(id, job("a/b"))),
       "Invalid input: name may only contain alphanumeric characters, spaces, hyphens, and "
       "underscores"},
      {"enable", plain(store.set_enabled_and_save(unknown, true)),
       "Internal error: Cron job " + base::to_string(unknown) + " not found"},
      {"remove", plain(store.remove_and_save(unknown)),
       "Internal error: Cron job " + base::to_string(unknown) + " not found"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.outcome) << r.what;
    EXPECT_EQ(r.outcome.error().text(), r.text) << r.what;
  }
  // kAgent owns no job by now, so nothing moves, and a move of nothing does not write the file
  // either.
  EXPECT_EQ(store.reassign_and_save(kAgent, kOther).value, 0u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cron_jobs.json"));

  auto removed = store.remove_and_save(id);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->value.name, "digest-v2");
  EXPECT_FALSE(removed->save_error);
  // Removing the last job does write: the file comes back and holds an empty list.
  EXPECT_EQ(home.read("cron_jobs.json"), "[]");
  EXPECT_EQ(store.job_count(), 0u);
}

TEST(CronStore, AFailedSaveKeepsTheChangeInMemoryAndSaysWhy) {
  TestHome home;
  CronScheduler store(home.path() / "cron_jobs.json", 500);
  auto kept = store.add_and_save(job("kept"), false);
  ASSERT_TRUE(kept && !kept->save_error);
  const std::string before = home.read("cron_jobs.json");
  // A folder where the temporary file goes makes every write fail, whoever runs the test.
  std::filesystem::create_directory(home.path() / "cron_jobs.json.tmp");
  const std::string why = "Internal error: Failed to write cron jobs temp file: Is a directory";

  auto added = store.add_and_save(job("unsaved"), false);
  // The add itself succeeds although the save fails. A caller that looks only at the outer result
  // would miss that the job is not on disk.
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_TRUE(added->save_error);
  EXPECT_EQ(added->save_error->text(), why);
  EXPECT_EQ(store.get_cron_job_meta(added->value)->job.name, "unsaved");

  auto disabled = store.set_enabled_and_save(kept->value, false);
  ASSERT_TRUE(disabled && disabled->save_error);
  EXPECT_EQ(disabled->save_error->text(), why);
  EXPECT_FALSE(store.get_cron_job_meta(kept->value)->job.enabled);
  auto moved = store.reassign_and_save(kAgent, kOther);
  // Both jobs move, including the one that never reached the file, because the move works on
  // memory.
  EXPECT_EQ(moved.value, 2u);
  ASSERT_TRUE(moved.save_error);
  EXPECT_EQ(store.jobs_of(kOther).size(), 2u);
  auto removed = store.remove_and_save(kept->value);
  ASSERT_TRUE(removed && removed->save_error);
  EXPECT_EQ(removed->save_error->text(), why);
  EXPECT_FALSE(store.get_cron_job_meta(kept->value));
  // After four failed saves the file is still byte for byte the earlier one: a failed write does
  // not touch it.
  EXPECT_EQ(home.read("cron_jobs.json"), before);

  // The next write that succeeds carries every change made while the file was behind.
  std::filesystem::remove(home.path() / "cron_jobs.json.tmp");
  ASSERT_TRUE(store.persist_cron_jobs());
  // One row carries the sum of the changes: "kept" is gone, and "unsaved" is there under the agent
  // it was moved to.
  EXPECT_EQ(on_disk(home),
            (std::vector<std::tuple<std::string, bool, base::Uuid>>{{"unsaved", true, kOther}}));
}

}  // namespace
}  // namespace velmiros::kernel
