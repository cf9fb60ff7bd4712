// The schedule tools with a kernel handle that keeps cron jobs: the kernel and caller they need,
// the job built, workspace actions, and listing and cancelling the caller's own jobs.
#include "velmiros/runtime/tools/schedule/schedule_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/runtime/tools/schedule/schedule_text.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

constexpr const char* kMine = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTheirs = "22222222-2222-4222-8222-222222222222";

// The cron operations over a list of jobs, each {"id", "agent_id"}.
class CronKernel : public testing::UnavailableKernelHandle {
 public:
  std::vector<json> jobs;
  std::vector<json> created;
  std::optional<json> legacy;
  HandleResult<std::string> cron_create(const std::string& agent, const json& job) override {
    created.push_back(job);
    created.back()["__owner"] = agent;
    return std::string(R"({"job_id":"new","status":"created"})");
  }
  HandleResult<std::vector<json>> cron_list(const std::string& agent) override {
    std::vector<json> out;
    for (const auto& job : jobs) {
      if (job["agent_id"] == agent) out.push_back(job);
    }
    return out;
  }
  HandleResult<void> cron_cancel(const std::string& id) override {
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::erase_if(jobs, [&](const json& job) { return job["id"] == lower; });
    return {};
  }
  HandleResult<std::optional<json>> memory_recall(const std::string& key) override {
    if (key == "__marlquin_schedules") return legacy;
    return std::optional<json>();
  }
};

ToolContext context_for(std::shared_ptr<CronKernel> kernel,
                        std::optional<std::string> agent = kMine) {
  ToolContext context;
  context.kernel = std::move(kernel);
  context.agent_id = std::move(agent);
  return context;
}

TEST(ScheduleTools, NeedAKernelAndACaller) {
  ToolContext none;
  const std::string missing =
      "Kernel handle not available. Inter-agent tools require a running kernel.";
  for (auto handler : {&cron_create, &cron_list, &schedule_create, &schedule_list}) {
    EXPECT_EQ(handler(json::object(), none).error(), missing);
  }
  EXPECT_EQ(cron_cancel(json::object(), none).error(), missing);
  EXPECT_EQ(schedule_delete(json::object(), none).error(),
            "Missing 'job_id' or 'id' parameter (cron job UUID)");
  EXPECT_EQ(schedule_action_create(json{{"action", json::object()}}, none).error(),
            "schedule_action_create: missing required `action` parameter");

  auto anonymous = context_for(std::make_shared<CronKernel>(), std::nullopt);
  EXPECT_EQ(cron_create(json::object(), anonymous).error(), "Agent ID required for cron_create");
  EXPECT_EQ(cron_list(json::object(), anonymous).error(), "Agent ID required for cron_list");
  EXPECT_EQ(schedule_list(json::object(), anonymous).error(),
            "Agent ID required for schedule_list");
  EXPECT_EQ(schedule_action_create(json{{"action", "a"}}, anonymous).error(),
            "Agent ID required for schedule_create");
}

TEST(ScheduleTools, ScheduleCreateBuildsTheJob) {
  auto kernel = std::make_shared<CronKernel>();
  auto context = context_for(kernel);
  auto created = schedule_create(
      json{{"description", "Check inbox"}, {"schedule", "every 15 minutes"}, {"agent_id", kTheirs}},
      context);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, R"({"job_id":"new","status":"created"})");
  const json expected = {
      {"name", "Check-inbox"},
      {"agent_id", kMine},
      {"schedule", {{"kind", "cron"}, {"expr", "*/15 * * * *"}, {"tz", local_time_zone_name()}}},
      {"action",
       {{"kind", "agent_turn"}, {"message", "[Scheduled] Check inbox"}, {"timeout_secs", 300}}},
      {"delivery", {{"kind", "none"}}},
      {"enabled", true},
      {"__owner", kMine}};
  EXPECT_EQ(kernel->created.at(0), expected);

  struct Case {
    json input;
    json action;
  };
  const json base = {{"description", "d"}, {"schedule", "daily"}};
  auto with = [&](json extra) {
    json input = base;
    input.update(extra);
    return input;
  };
  const Case cases[] = {
      {with({{"program_path", "p.vesk"}, {"action", {{"kind", "x"}}}, {"timeout_secs", 5}}),
       {{"kind", "vesk_run"}, {"program_path", "p.vesk"}, {"timeout_secs", 10}}},
      {with({{"action", {{"kind", "x"}}}, {"timeout_secs", 60}}), {{"kind", "x"}}},
      {with({{"timeout_secs", 7200}}),
       {{"kind", "agent_turn"}, {"message", "[Scheduled] d"}, {"timeout_secs", 3600}}},
      {with({{"timeout_secs", 60.5}, {"message", 3}}),
       {{"kind", "agent_turn"}, {"message", "[Scheduled] d"}, {"timeout_secs", 300}}},
      {with({{"timeout_secs", "60"}, {"message", ""}}),
       {{"kind", "agent_turn"}, {"message", "[Scheduled] "}, {"timeout_secs", 300}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(schedule_create(c.input, context));
    EXPECT_EQ(kernel->created.back()["action"], c.action) << c.input.dump();
  }
  ASSERT_TRUE(schedule_create(with({{"enabled", "false"}, {"delivery", "none"}}), context));
  EXPECT_EQ(kernel->created.back()["enabled"], true);
  EXPECT_EQ(kernel->created.back()["delivery"], (json{{"kind", "none"}}));

  const auto before = kernel->created.size();
  EXPECT_EQ(schedule_create(json{{"schedule", "daily"}}, context).error(),
            "Missing 'description' parameter");
  EXPECT_EQ(schedule_create(json{{"description", "d"}}, context).error(),
            "Missing 'schedule' parameter");
  EXPECT_TRUE(schedule_create(with({{"schedule", "sometimes"}}), context)
                  .error()
                  .starts_with("Could not parse schedule 'sometimes'"));
  EXPECT_EQ(kernel->created.size(), before);
}

TEST(ScheduleTools, WorkspaceActionIsForwardedAsTheJobAction) {
  auto kernel = std::make_shared<CronKernel>();
  auto context = context_for(kernel);
  ASSERT_TRUE(schedule_action_create(json{{"description", "Build"},
                                          {"schedule", "hourly"},
                                          {"action", "build"},
                                          {"args", {"--fast"}},
                                          {"env", {{"A", "1"}}},
                                          {"mode", "Daemon"},
                                          {"timeout_secs", 100000}},
                                     context));
  EXPECT_EQ(kernel->created.back()["action"], (json{{"kind", "workspace_action"},
                                                    {"action_name", "build"},
                                                    {"args", {"--fast"}},
                                                    {"env", {{"A", "1"}}},
                                                    {"mode", "Daemon"},
                                                    {"timeout_secs", 100000}}));
  ASSERT_TRUE(schedule_action_create(json{{"description", "B"},
                                          {"schedule", "hourly"},
                                          {"action", "b"},
                                          {"args", "x"},
                                          {"timeout_secs", -1}},
                                     context));
  EXPECT_EQ(kernel->created.back()["action"],
            (json{{"kind", "workspace_action"}, {"action_name", "b"}}));
}

TEST(ScheduleTools, ListAndCancelOnlyTheCallersJobs) {
  auto kernel = std::make_shared<CronKernel>();
  const std::string mine = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string theirs = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  kernel->jobs = {{{"id", mine}, {"agent_id", kMine}, {"name", "m"}},
                  {{"id", theirs}, {"agent_id", kTheirs}, {"name", "t"}}};
  auto context = context_for(kernel);
  EXPECT_EQ(*cron_list(json::object(), context), "[\n  {\n    \"agent_id\": \"" +
                                                     std::string(kMine) + "\",\n    \"id\": \"" +
                                                     mine + "\",\n    \"name\": \"m\"\n  }\n]");

  EXPECT_EQ(cron_cancel(json{{"job_id", theirs}}, context).error(),
            "Internal error: Cron job " + theirs + " not found");
  EXPECT_EQ(kernel->jobs.size(), 2u);
  EXPECT_EQ(cron_cancel(json{{"job_id", 42}}, context).error(), "Missing 'job_id' parameter");
  EXPECT_TRUE(
      cron_cancel(json{{"job_id", "nope"}}, context).error().starts_with("Invalid job ID: "));

  std::string upper = mine;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // schedule_delete takes `id` when `job_id` is not a string.
  EXPECT_EQ(*schedule_delete(json{{"job_id", 42}, {"id", upper}}, context),
            "Cron job '" + upper + "' cancelled.");
  EXPECT_EQ(kernel->jobs.size(), 1u);

  EXPECT_EQ(*schedule_list(json::object(), context), "[]");
  kernel->legacy = json::array({1});
  EXPECT_EQ(*schedule_list(json::object(), context),
            "[]\n\n(Legacy note: old memory-only schedule entries exist under __marlquin_schedules "
            "\u2014 they never ran on a timer. New jobs use the kernel cron file; ignore or clear "
            "stale memory keys if you migrated.)");
  kernel->legacy = json::object();
  EXPECT_EQ(*schedule_list(json::object(), context), "[]");
}

}  // namespace
}  // namespace velmiros::runtime::tools
