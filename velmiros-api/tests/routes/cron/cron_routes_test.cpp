// The cron job, schedule and trigger routes over real HTTP against a booted kernel: every
// refusal with its exact body, a job's way through create, list, replace, enable, status, run
// and delete with the job file following, the answers when that file cannot be written, schedules
// as cron jobs, triggers, and the helpers.
#include "velmiros/api/routes/cron/cron_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;

nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

const std::string kJson = "Content-Type: application/json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One refusal: the request and the exact error body it gets.
struct Refusal {
  std::string method, target;
  std::optional<nlohmann::json> body;
  unsigned status;
  std::string error, detail;
  std::optional<std::string> hint;
  std::string path;
};

class CronRoutesTest : public testing::BootedApiTest {
 protected:
  void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      auto reply = c.body ? send(c.method, c.target, *c.body) : call(c.method, c.target);
      ASSERT_EQ(reply.status, c.status) << reply.body;
      nlohmann::json expected = {{"error", c.error},
                                 {"detail", c.detail},
                                 {"path", c.path},
                                 {"request_id", reply.header("x-request-id")}};
      if (c.hint) expected["hint"] = *c.hint;
      EXPECT_EQ(reply.body, expected.dump());
    }
  }
  void SetUp() override { boot(); }
  std::string job_file() const { return read_file(home_.path() / "cron_jobs.json"); }
  testing::HttpReply send(const std::string& method, const std::string& target,
                          const nlohmann::json& body) {
    return call(method, target, body.dump(), {kJson});
  }
  nlohmann::json job_body(const std::string& name) const {
    return {{"agent_id", agent_},
            {"name", name},
            {"schedule", {{"kind", "every"}, {"every_secs", 3600}}},
            {"action", {{"kind", "agent_turn"}, {"message", "summarise"}}}};
  }
};

TEST_F(CronRoutesTest, EveryRefusalCarriesItsExactBody) {
  const std::string unknown = base::to_string(base::new_uuid_v4());
  const std::string job_ids = "Use the id from GET /api/cron/jobs.";
  const std::string list = "List jobs with GET /api/cron/jobs.";
  const std::string schedule_members =
      "A schedule has name, cron, agent_id, message and enabled; POST /api/cron/jobs takes a "
      "whole job.";
  auto disabled_body = job_body("dormant");
  disabled_body["enabled"] = false;
  auto made = send("POST", "/api/cron/jobs", disabled_body);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string dormant =
      nlohmann::json::parse(parsed(made)["result"].get<std::string>())["job_id"];
  auto no_agent = job_body("x");
  no_agent.erase("agent_id");
  auto fifty_nine = job_body("x");
  fifty_nine["schedule"]["every_secs"] = 59;
  auto bad_pattern = nlohmann::json{{"agent_id", agent_}, {"pattern", "everything"}};
  auto foreign_flag = job_body("x");
  foreign_flag["delete_after_run"] = true;
  auto past_field = job_body("x");
  past_field["schedule"] = {{"kind", "cron"}, {"expr", "99/1 * * * *"}};
  const std::vector<Refusal> cases = {
      {"GET",
       "/api/cron/jobs?agent_id=",
       {},
       400,
       "Invalid agent_id",
       "The agent_id query parameter must be a UUID.",
       std::nullopt,
       "/api/cron/jobs"},
      {"POST", "/api/cron/jobs", nlohmann::json{{"agent_id", agent_}}, 400,
       "Cron job creation failed", "Missing 'name' field",
       "Validate agent_id (UUID), name, schedule, action, and optional delivery against the "
       "cron schema.",
       "/api/cron/jobs"},
      {"POST", "/api/cron/jobs", no_agent, 400, "Cron job creation failed",
       "Invalid agent ID: invalid UUID text \"\"",
       "Validate agent_id (UUID), name, schedule, action, and optional delivery against the "
       "cron schema.",
       "/api/cron/jobs"},
      // A member no job has, and an expression the scheduler cannot read, are refused.
      {"POST", "/api/cron/jobs", foreign_flag, 400, "Cron job creation failed",
       "Unknown field 'delete_after_run' (a job has agent_id, name, schedule, action, delivery, "
       "one_shot, enabled)",
       "Validate agent_id (UUID), name, schedule, action, and optional delivery against the "
       "cron schema.",
       "/api/cron/jobs"},
      {"PUT", "/api/cron/jobs/" + dormant, foreign_flag, 400, "Invalid cron job body",
       "Unknown field 'delete_after_run' (a job has agent_id, name, schedule, action, delivery, "
       "one_shot, enabled)",
       "Use the same JSON shape as POST /api/cron/jobs.", "/api/cron/jobs/:id"},
      {"POST", "/api/cron/jobs", past_field, 400, "Cron job creation failed",
       "Invalid input: cron expression cannot be used: Invalid minutes field \"99/1\": values "
       "must lie between 0 and 59",
       "Validate agent_id (UUID), name, schedule, action, and optional delivery against the "
       "cron schema.",
       "/api/cron/jobs"},
      {"POST", "/api/cron/jobs", fifty_nine, 400, "Cron job creation failed",
       "Invalid input: every_secs too small (59, min 60)",
       "Validate agent_id (UUID), name, schedule, action, and optional delivery against the "
       "cron schema.",
       "/api/cron/jobs"},
      {"PUT", "/api/cron/jobs/nope", job_body("x"), 400, "Invalid job ID", "Job id must be a UUID.",
       job_ids, "/api/cron/jobs/:id"},
      {"PUT", "/api/cron/jobs/" + unknown, no_agent, 400, "Invalid cron job body",
       "Missing agent_id", "Use the same JSON shape as POST /api/cron/jobs.", "/api/cron/jobs/:id"},
      {"PUT", "/api/cron/jobs/" + unknown, job_body("x"), 400, "Cron job update failed",
       "Internal error: Cron job " + unknown + " not found", std::nullopt, "/api/cron/jobs/:id"},
      {"PUT", "/api/cron/jobs/nope/enable", nlohmann::json::object(), 400, "Invalid job ID",
       "Job id must be a UUID.", job_ids, "/api/cron/jobs/:id/enable"},
      {"PUT", "/api/cron/jobs/" + unknown + "/enable", nlohmann::json::object(), 404,
       "Cron job not found", "Internal error: Cron job " + unknown + " not found", list,
       "/api/cron/jobs/:id/enable"},
      {"DELETE",
       "/api/cron/jobs/" + unknown,
       {},
       404,
       "Cron job not found",
       "Internal error: Cron job " + unknown + " not found",
       list,
       "/api/cron/jobs/:id"},
      {"GET",
       "/api/cron/jobs/nope/status",
       {},
       400,
       "Invalid job ID",
       "Job id must be a UUID.",
       job_ids,
       "/api/cron/jobs/:id/status"},
      {"GET",
       "/api/cron/jobs/" + unknown + "/status",
       {},
       404,
       "Job not found",
       "No cron job with id " + unknown + ".",
       list,
       "/api/cron/jobs/:id/status"},
      {"POST",
       "/api/cron/jobs/" + unknown + "/run",
       {},
       404,
       "Job not found",
       "No cron job with id " + unknown + ".",
       list,
       "/api/cron/jobs/:id/run"},
      {"POST",
       "/api/cron/jobs/" + dormant + "/run",
       {},
       400,
       "Job is disabled",
       "Enable the job before running it on demand.",
       "PUT /api/cron/jobs/:id/enable with {\"enabled\": true}.",
       "/api/cron/jobs/:id/run"},
      // Schedules.
      {"POST", "/api/schedules", nlohmann::json::object(), 400, "Missing schedule name",
       "JSON body must include a non-empty 'name' field.",
       "Pass name, cron, agent_id, and optional message for the scheduler.", "/api/schedules"},
      {"POST", "/api/schedules", nlohmann::json{{"name", "n"}}, 400, "Missing cron expression",
       "JSON body must include a non-empty 'cron' field.",
       "Use five fields: minute hour day-of-month month day-of-week.", "/api/schedules"},
      {"POST", "/api/schedules", nlohmann::json{{"name", "n"}, {"cron", "0 9 * *"}}, 400,
       "Invalid cron expression",
       "Cron must have exactly 5 fields (minute hour dom mon dow), space-separated.",
       "Example: \"0 9 * * *\" for daily 9:00.", "/api/schedules"},
      {"POST", "/api/schedules", nlohmann::json{{"name", "n"}, {"cron", "0 9 * * *"}}, 400,
       "Missing agent_id", "JSON body must include 'agent_id' (UUID or agent name).",
       "Use an id from GET /api/agents.", "/api/schedules"},
      {"POST", "/api/schedules",
       nlohmann::json{{"name", "n"}, {"cron", "0 9 * * *"}, {"agent_id", "Scribe"}}, 404,
       "Agent not found", "No agent named Scribe", "Use an id from GET /api/agents.",
       "/api/schedules"},
      {"POST", "/api/schedules",
       nlohmann::json{{"name", "n"}, {"cron", "0 9 * * MON"}, {"agent_id", "scribe"}}, 400,
       "Schedule creation failed",
       "Invalid input: cron field 4 contains invalid characters: \"MON\"",
       "Same shape as POST /api/cron/jobs — validate name, cron expr, and agent_id.",
       "/api/schedules"},
      // A member no schedule has is refused, not dropped.
      {"POST", "/api/schedules",
       nlohmann::json{
           {"name", "n"}, {"cron", "0 9 * * *"}, {"agent_id", "scribe"}, {"tz", "Europe/Berlin"}},
       400, "Unknown schedule field", "Unknown field 'tz'", schedule_members, "/api/schedules"},
      {"PUT", "/api/schedules/" + dormant, nlohmann::json{{"delivery", {{"kind", "none"}}}}, 400,
       "Unknown schedule field", "Unknown field 'delivery'", schedule_members,
       "/api/schedules/:id"},
      {"PUT", "/api/schedules/nope", nlohmann::json::object(), 400, "Invalid cron job id",
       "Expected a UUID (same as kernel cron job id).",
       "Use GET /api/schedules or GET /api/cron/jobs.", "/api/schedules/:id"},
      {"PUT", "/api/schedules/" + unknown, nlohmann::json::object(), 404, "Schedule not found",
       "No cron job with id " + unknown + ".", "Use GET /api/schedules to list ids.",
       "/api/schedules/:id"},
      {"PUT", "/api/schedules/" + dormant, nlohmann::json{{"cron", "* *"}}, 400,
       "Invalid cron expression", "Cron must have exactly 5 fields (minute hour dom mon dow).",
       std::nullopt, "/api/schedules/:id"},
      {"PUT", "/api/schedules/" + dormant, nlohmann::json{{"agent_id", unknown}}, 404,
       "Agent not found", "No agent with id " + unknown, std::nullopt, "/api/schedules/:id"},
      {"PUT", "/api/schedules/" + dormant, nlohmann::json{{"message", ""}}, 400,
       "Schedule update failed", "Invalid input: agent turn message must not be empty",
       "Validate merged fields against cron job rules.", "/api/schedules/:id"},
      {"DELETE",
       "/api/schedules/nope",
       {},
       400,
       "Invalid job ID",
       "Job id must be a UUID.",
       job_ids,
       "/api/cron/jobs/:id"},
      // Triggers.
      {"POST", "/api/triggers", nlohmann::json::array(), 400, "Missing agent_id",
       "JSON body must include 'agent_id' (UUID).", "Use an agent id from GET /api/agents.",
       "/api/triggers"},
      {"POST", "/api/triggers", nlohmann::json{{"agent_id", "scribe"}}, 400, "Invalid agent_id",
       "agent_id must be a valid UUID.", "Use GET /api/agents to list valid ids.", "/api/triggers"},
      {"POST", "/api/triggers", nlohmann::json{{"agent_id", agent_}}, 400, "Missing pattern",
       "JSON body must include a 'pattern' object.",
       "Define when the trigger should fire (event type, filters, etc.).", "/api/triggers"},
      {"POST", "/api/triggers", bad_pattern, 400, "Invalid trigger pattern",
       "Could not parse pattern: unknown variant `everything`, expected one of `lifecycle`, "
       "`agent_spawned`, `agent_terminated`, `system`, `system_keyword`, `memory_update`, "
       "`memory_key_pattern`, `all`, `content_match`, `orchestration_trace`",
       "See TriggerPattern schema in the API docs / kernel types.", "/api/triggers"},
      {"POST", "/api/triggers", nlohmann::json{{"agent_id", agent_}, {"pattern", nullptr}}, 400,
       "Invalid trigger pattern",
       "Could not parse pattern: invalid type: unit value, expected string or map",
       "See TriggerPattern schema in the API docs / kernel types.", "/api/triggers"},
      {"POST", "/api/triggers", nlohmann::json{{"agent_id", unknown}, {"pattern", "all"}}, 404,
       "Trigger registration failed", "Agent not found: " + unknown,
       "Verify the agent exists and is running.", "/api/triggers"},
      {"PUT", "/api/triggers/nope", nlohmann::json{{"enabled", true}}, 400, "Invalid trigger ID",
       "Trigger id must be a valid UUID.", "Use GET /api/triggers to list ids.",
       "/api/triggers/:id"},
      {"PUT", "/api/triggers/" + unknown, nlohmann::json{{"enabled", "false"}}, 400,
       "Missing enabled field", "JSON body must include boolean 'enabled'.",
       "Send {\"enabled\": true} or {\"enabled\": false}.", "/api/triggers/:id"},
      {"PUT", "/api/triggers/" + unknown, nlohmann::json{{"enabled", false}}, 404,
       "Trigger not found", "No trigger registered for id " + unknown + ".",
       "List triggers with GET /api/triggers.", "/api/triggers/:id"},
      {"DELETE",
       "/api/triggers/" + unknown,
       {},
       404,
       "Trigger not found",
       "No trigger registered for id " + unknown + ".",
       "List triggers with GET /api/triggers.",
       "/api/triggers/:id"},
  };
  expect_refusals(cases);
  EXPECT_EQ(kernel_->cron().jobs().job_count(), 1u);  // only the dormant job was made
  EXPECT_EQ(provider_.requests().size(), 0u);
}

TEST_F(CronRoutesTest, AJobFromCreateToDeleteWithTheFileFollowing) {
  auto made = send("POST", "/api/cron/jobs", job_body("digest"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = nlohmann::json::parse(parsed(made)["result"].get<std::string>())["job_id"];
  EXPECT_NE(job_file().find("digest"), std::string::npos);

  auto listed = parsed(get("/api/cron/jobs?agent_id=" + agent_));
  ASSERT_EQ(listed["total"], 1);
  const auto& job = listed["jobs"][0];
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["delivery"], (nlohmann::json{{"kind", "none"}}));
  EXPECT_EQ(job["action"], (nlohmann::json{{"kind", "agent_turn"},
                                           {"message", "summarise"},
                                           {"model_override", nullptr},
                                           {"timeout_secs", nullptr}}));
  EXPECT_EQ(parsed(get("/api/cron/jobs?agent_id=" + base::to_string(base::new_uuid_v4())))["total"],
            0);

  // Replace: the id and creation time stay, the name changes, a disabled job is stored.
  auto changed = job_body("digest-v2");
  changed["enabled"] = false;
  const std::string upper_id = [&] {
    std::string u = id;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  auto replaced = send("PUT", "/api/cron/jobs/" + upper_id, changed);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(parsed(replaced), (nlohmann::json{{"job_id", upper_id}, {"status", "updated"}}));
  auto status = parsed(get("/api/cron/jobs/" + id + "/status"));
  EXPECT_EQ(status["job"]["name"], "digest-v2");
  EXPECT_EQ(status["job"]["enabled"], false);
  EXPECT_EQ(status["job"]["created_at"], job["created_at"]);
  EXPECT_EQ(status["last_status"], nullptr);
  EXPECT_EQ(status["one_shot"], false);

  // Enable with an empty object, then run now: the turn runs in the background.
  auto enabled = send("PUT", "/api/cron/jobs/" + id + "/enable", nlohmann::json::object());
  EXPECT_EQ(parsed(enabled), (nlohmann::json{{"enabled", true}, {"id", id}}));
  provider_.enqueue(ScriptedReply{.text = "digest done"});
  auto run = call("POST", "/api/cron/jobs/" + id + "/run");
  EXPECT_EQ(parsed(run), (nlohmann::json{{"job_id", id}, {"status", "triggered"}}));
  for (int i = 0;
       i < 500 && parsed(get("/api/cron/jobs/" + id + "/status"))["last_status"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(parsed(get("/api/cron/jobs/" + id + "/status"))["last_status"], "ok");

  // The run shows in the run history, read from the audit trail.
  auto runs = parsed(get("/api/cron/runs?n=+5000"));
  ASSERT_GE(runs["count"], 2);
  EXPECT_EQ(runs["runs"][0]["action"], "CronJobRun");
  EXPECT_FALSE(runs["runs"][0].contains("hash"));
  auto audit = parsed(get("/api/audit/recent?q=cronjobout&n=-3"));
  ASSERT_EQ(audit["entries"].size(), 1u);
  EXPECT_EQ(audit["entries"][0]["outcome"], "digest done");
  EXPECT_GE(audit["total"], 2);
  EXPECT_EQ(parsed(get("/api/audit/recent?n=0"))["entries"].size(), 0u);
  // A count is its digits' value, however many leading zeros they carry.
  EXPECT_EQ(parsed(get("/api/audit/recent?n=%2B0000000000000000000001"))["entries"].size(), 1u);
  EXPECT_EQ(parsed(get("/api/audit/verify"))["valid"], true);

  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id).body, R"({"status":"deleted"})");
  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id).status, 404u);
  EXPECT_EQ(job_file(), "[]");
}

TEST_F(CronRoutesTest, WhenTheJobFileCannotBeWrittenChangesAnswerAsBeforeAndCreationIsRefused) {
  auto made = send("POST", "/api/cron/jobs", job_body("digest"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = nlohmann::json::parse(parsed(made)["result"].get<std::string>())["job_id"];
  const std::string before = job_file();
  // A folder where the job file's temporary file goes makes every save fail.
  std::filesystem::create_directory(home_.path() / "cron_jobs.json.tmp");
  const std::string why = "Internal error: Failed to write cron jobs temp file: Is a directory";
  base::LogCapture capture;

  // A job that cannot be saved is not created.
  auto refused = send("POST", "/api/cron/jobs", job_body("unsaved"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(parsed(refused)["detail"], "Internal error: Failed to persist cron jobs: " + why);
  EXPECT_EQ(parsed(get("/api/cron/jobs"))["total"], 1);

  // A change to a stored job answers as when it is saved; the cron routes log the failed save,
  // the schedule route does not. The change holds in memory.
  struct Change {
    std::string method, target;
    nlohmann::json body;
    std::string answer;
    std::size_t warnings;
  };
  const std::vector<Change> changes = {
      {"PUT", "/api/cron/jobs/" + id, job_body("digest-v2"),
       nlohmann::json{{"job_id", id}, {"status", "updated"}}.dump(), 1},
      {"PUT",
       "/api/cron/jobs/" + id + "/enable",
       {{"enabled", false}},
       nlohmann::json{{"enabled", false}, {"id", id}}.dump(),
       1},
      {"PUT",
       "/api/schedules/" + id,
       {{"name", "renamed"}},
       nlohmann::json{{"job_id", id}, {"source", "kernel_cron"}, {"status", "updated"}}.dump(),
       0},
  };
  for (const auto& c : changes) {
    capture.clear();
    auto reply = send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body, c.answer) << c.target;
    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
      if (record.level != base::LogLevel::warn) continue;
      if (record.message != "Could not save the cron jobs") continue;
      ++warnings;
      EXPECT_EQ(record.target, "velmiros_api::routes") << c.target;
      ASSERT_EQ(record.fields.size(), 1u);
      EXPECT_EQ(record.fields[0].key, "error");
    }
    EXPECT_EQ(warnings, c.warnings) << c.target;
  }
  auto status = parsed(get("/api/cron/jobs/" + id + "/status"));
  EXPECT_EQ(status["job"]["name"], "renamed");
  EXPECT_EQ(status["job"]["enabled"], false);
  capture.clear();
  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id).body, R"({"status":"deleted"})");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Could not save the cron jobs"));
  EXPECT_EQ(parsed(get("/api/cron/jobs"))["total"], 0);
  EXPECT_EQ(job_file(), before);
  std::filesystem::remove(home_.path() / "cron_jobs.json.tmp");
}

TEST_F(CronRoutesTest, SchedulesAreCronJobsWithNarrowBodies) {
  auto made = send("POST", "/api/schedules",
                   {{"name", "Daily Report!"},
                    {"cron", "0  9 * *   *"},
                    {"agent_id", "scribe"},
                    {"enabled", "yes"}});
  ASSERT_EQ(made.status, 201) << made.body;
  auto answer = parsed(made);
  EXPECT_EQ(answer["name"], "Daily-Report_");
  EXPECT_EQ(answer["source"], "kernel_cron");
  EXPECT_EQ(answer["id"], answer["result"]["job_id"]);
  const std::string id = answer["id"];
  auto listed = parsed(get("/api/schedules"));
  ASSERT_EQ(listed["total"], 1);
  const auto& job = listed["schedules"][0];
  EXPECT_EQ(job["schedule"],
            (nlohmann::json{{"kind", "cron"}, {"expr", "0  9 * *   *"}, {"tz", nullptr}}));
  EXPECT_EQ(job["action"]["message"], "[Scheduled task]");
  EXPECT_EQ(job["action"]["timeout_secs"], 300);
  EXPECT_EQ(job["enabled"], true);

  auto updated = send("PUT", "/api/schedules/" + id, {{"message", "now this"}, {"name", "   "}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto status = parsed(get("/api/cron/jobs/" + id + "/status"));
  EXPECT_EQ(status["job"]["action"]["message"], "now this");
  EXPECT_EQ(status["job"]["name"], "schedule");
  EXPECT_EQ(call("DELETE", "/api/schedules/" + id).body, R"({"status":"deleted"})");
}

TEST_F(CronRoutesTest, TriggersAreListedSwitchedAndRemoved) {
  auto made = send("POST", "/api/triggers",
                   {{"agent_id", agent_},
                    {"pattern", {{"agent_spawned", {{"name_pattern", "*"}}}}},
                    {"max_fires", -1},
                    {"prompt_template", 5}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = parsed(made)["trigger_id"];
  auto listed = parsed(get("/api/triggers?agent_id=" + agent_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["pattern"], (nlohmann::json{{"agent_spawned", {{"name_pattern", "*"}}}}));
  EXPECT_EQ(listed[0]["max_fires"], 0);
  EXPECT_EQ(listed[0]["prompt_template"], "Event: {{event}}");
  EXPECT_TRUE(listed[0]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(parsed(get("/api/triggers?agent_id=not-a-uuid")).size(), 1u);
  auto off = send("PUT", "/api/triggers/{" + id + "}", {{"enabled", false}});
  EXPECT_EQ(
      parsed(off),
      (nlohmann::json{{"enabled", false}, {"status", "updated"}, {"trigger_id", "{" + id + "}"}}));
  EXPECT_FALSE(kernel_->triggers().engine().get_trigger(*base::parse_uuid(id))->enabled);
  EXPECT_EQ(parsed(call("DELETE", "/api/triggers/" + id)),
            (nlohmann::json{{"status", "removed"}, {"trigger_id", id}}));
  EXPECT_EQ(call("DELETE", "/api/triggers/" + id).status, 404u);

  // Only a non-negative integer is a limit of firings; any other value means no limit.
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> limits = {
      {3, 3},   {0, 0},   {-1, 0},
      {2.5, 0}, {"3", 0}, {nlohmann::json(18446744073709551615ull), 18446744073709551615ull}};
  for (const auto& [given, stored] : limits) {
    auto limited = send("POST", "/api/triggers",
                        {{"agent_id", agent_}, {"pattern", "all"}, {"max_fires", given}});
    ASSERT_EQ(limited.status, 201) << limited.body;
    const std::string limited_id = parsed(limited)["trigger_id"];
    EXPECT_EQ(kernel_->triggers().engine().get_trigger(*base::parse_uuid(limited_id))->max_fires,
              stored)
        << given.dump();
  }
}

TEST_F(CronRoutesTest, APatternFieldGivenTwiceIsRefused) {
  struct Case {
    std::string pattern;
    long status;
  };
  for (const auto& c : {
           Case{R"({"agent_spawned":{"name_pattern":"a","name_pattern":"b"}})", 400},
           Case{R"({"orchestration_trace":{"event_types":[],"event_types":["x"]}})", 400},
           // Repeated keys elsewhere in the body, or in objects of different levels, are no
           // repetition inside one pattern object.
           Case{R"({"agent_spawned":{"name_pattern":"agent_spawned"}})", 201},
       }) {
    const std::string body = R"({"agent_id":")" + agent_ + R"(","pattern":)" + c.pattern +
                             R"(,"prompt_template":"a","prompt_template":"b"})";
    auto reply = call("POST", "/api/triggers", body, {kJson});
    ASSERT_EQ(reply.status, c.status) << c.pattern << ": " << reply.body;
    if (c.status == 400) {
      EXPECT_TRUE(parsed(reply)["detail"].get<std::string>().starts_with(
          "Could not parse pattern: duplicate field `"))
          << reply.body;
    }
  }
}

TEST_F(CronRoutesTest, WorkflowRefusalsCarryTheirExactBodies) {
  const std::string unknown = base::to_string(base::new_uuid_v4());
  const std::string ids = "Use GET /api/workflows to list ids.";
  const std::vector<Refusal> cases = {
      {"POST", "/api/workflows", nlohmann::json::array(), 400, "Missing workflow steps",
       "JSON body must include a 'steps' array.",
       "Each step needs agent_id or agent_name, mode, prompt, etc.", "/api/workflows"},
      {"POST", "/api/workflows", nlohmann::json{{"steps", {"loose"}}}, 400, "Invalid workflow step",
       "Step 'step' needs 'agent_id' or 'agent_name'.",
       "Reference an existing agent by UUID or name.", "/api/workflows"},
      {"POST", "/api/workflows",
       nlohmann::json{
           {"steps",
            {{{"agent_name", "scribe"}, {"collect_aggregation", {{"type", "consensus"}}}}}}},
       400, "Invalid collect_aggregation", "missing field `threshold`",
       "Use type: concatenate | json_array | consensus | best_of | summarize | custom (see docs).",
       "/api/workflows"},
      {"GET",
       "/api/workflows/nope",
       {},
       400,
       "Invalid workflow ID",
       "Workflow id must be a valid UUID.",
       ids,
       "/api/workflows/:id"},
      {"GET",
       "/api/workflows/" + unknown,
       {},
       404,
       "Workflow not found",
       "No workflow registered for id " + unknown + ".",
       "Register a workflow via POST /api/workflows.",
       "/api/workflows/:id"},
      {"PUT", "/api/workflows/" + unknown, nlohmann::json::object(), 400, "Missing workflow steps",
       "JSON body must include a 'steps' array.",
       "Each step needs agent_id or agent_name, mode, prompt, etc.", "/api/workflows/:id"},
      {"PUT", "/api/workflows/" + unknown, nlohmann::json{{"steps", nlohmann::json::array()}}, 404,
       "Workflow not found", "No workflow registered for id " + unknown + ".",
       "Register a workflow via POST /api/workflows.", "/api/workflows/:id"},
      {"DELETE",
       "/api/workflows/nope",
       {},
       400,
       "Invalid workflow ID",
       "Workflow id must be a valid UUID.",
       ids,
       "/api/workflows/:id"},
      {"POST", "/api/workflows/nope/run", nlohmann::json::object(), 400, "Invalid workflow ID",
       "Workflow id must be a valid UUID.",
       "Use the id returned by POST /api/workflows or GET /api/workflows.",
       "/api/workflows/:id/run"},
      {"POST", "/api/workflows/" + unknown + "/run", nlohmann::json::object(), 500,
       "Workflow execution failed", "Internal error: Workflow not found",
       "Check agent availability, prompts, and kernel logs for this request_id.",
       "/api/workflows/:id/run"},
  };
  expect_refusals(cases);
  EXPECT_EQ(parsed(get("/api/workflows")), nlohmann::json::array());
  EXPECT_EQ(parsed(get("/api/workflows/whatever/runs")), nlohmann::json::array());
}

TEST_F(CronRoutesTest, AWorkflowIsCreatedRunReplacedAndRemovedWithItsFile) {
  auto made = send("POST", "/api/workflows",
                   {{"name", "brief"},
                    {"steps",
                     {{{"name", "write"},
                       {"agent_name", "scribe"},
                       {"prompt", "Brief: {{input}}"},
                       {"mode", "Loop"},
                       {"error_mode", "retry"},
                       {"timeout_secs", 30.0}}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = parsed(made)["workflow_id"];
  const auto file = home_.path() / "workflows" / (id + ".json");
  EXPECT_NE(read_file(file).find("\"prompt_template\": \"Brief: {{input}}\""), std::string::npos);
  auto shown = parsed(get("/api/workflows/" + id));
  EXPECT_EQ(shown["steps"][0]["mode"], "sequential");
  EXPECT_EQ(shown["steps"][0]["error_mode"], (nlohmann::json{{"retry", {{"max_retries", 3}}}}));
  EXPECT_EQ(shown["steps"][0]["timeout_secs"], 120);
  EXPECT_EQ(parsed(get("/api/workflows"))[0]["steps"], 1);

  provider_.enqueue(ScriptedReply{.text = "short and sweet"});
  auto ran = send("POST", "/api/workflows/" + id + "/run", {{"input", "the news"}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(parsed(ran)["output"], "short and sweet");
  auto runs = parsed(get("/api/workflows/" + id + "/runs"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["state"], "completed");
  EXPECT_EQ(runs[0]["steps_completed"], 1);

  auto replaced = send("PUT", "/api/workflows/" + id,
                       {{"name", "brief-v2"}, {"steps", nlohmann::json::array()}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_NE(read_file(file).find("brief-v2"), std::string::npos);  // the file follows
  EXPECT_EQ(parsed(call("DELETE", "/api/workflows/" + id)),
            (nlohmann::json{{"status", "removed"}, {"workflow_id", id}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(call("DELETE", "/api/workflows/" + id).status, 404u);
}

TEST(CronRouteHelpers, PathScopesFileKindsAndSlugs) {
  EXPECT_EQ(vesk_path_scope("C:\\Users\\me\\.velmiros\\vesk-library\\x.VESK"), "vesk_library");
  EXPECT_EQ(vesk_file_kind("C:\\Users\\me\\.velmiros\\vesk-library\\x.VESK"), "vesk");
  EXPECT_EQ(vesk_path_scope("agents/a/run.lang"), "workspaces_or_agents");
  EXPECT_EQ(vesk_file_kind("agents/a/run.lang"), "lang");
  EXPECT_EQ(vesk_path_scope("vesk-library/agents/x.txt"), "workspaces_or_agents");
  EXPECT_EQ(vesk_path_scope("vesk-library/x"), "vesk_library");
  EXPECT_EQ(vesk_path_scope(""), "other");
  EXPECT_EQ(vesk_file_kind("x.txt"), "other");
  EXPECT_EQ(slugify_schedule_name("Daily Report!"), "Daily-Report_");
  EXPECT_EQ(slugify_schedule_name("   "), "schedule");
  EXPECT_EQ(slugify_schedule_name("a\tb  c"), "a_b-c");
  EXPECT_EQ(slugify_schedule_name(std::string(130, 'x')).size(), 120u);
}

}  // namespace
}  // namespace velmiros::api
