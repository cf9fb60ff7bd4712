// vesk_run cron jobs on a booted kernel, run by a stand-in `vesk` program (a shell script that
// prints its arguments, what it was handed in its environment, the frame file and the program):
// the whole run with its delivery, frame and bundle export, a job made by the schedule_create
// tool from a program path, and the failures of a program outside the library, a program that
// exits non-zero, a command-line program that is missing and a frame that is not JSON text.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/schedule/schedule_tools.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;

constexpr std::string_view kStandIn = R"(#!/bin/sh
for last; do :; done
case "$last" in *fail*) echo "broken program" >&2; exit 3;; esac
echo "args: $*"
echo "allow_ir=$VESK_ALLOW_IR_DECLARED_ADAPTERS base=$VELMIROS_DAEMON_BASE_URL"
for a; do case "$a" in @*) cat "${a#@}"; echo;; esac; done
cat "$last"
)";

class VeskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
    auto id = kernel_->agents().spawn_agent(testing::fake_provider_manifest("runner"));
    ASSERT_TRUE(id) << id.error().text();
    agent_ = *id;
    cli_ = home_.write("tools/vesk", kStandIn);
    std::filesystem::permissions(cli_, std::filesystem::perms::owner_all);
    home_.write("vesk-library/examples/hello.vesk", "S app core hello\n");
    home_.write("vesk-library/examples/fail.vesk", "S app core fail\n");
    home_.write("outside.vesk", "S app core outside\n");
  }
  void TearDown() override {
    if (kernel_) kernel_->shutdown();
  }

  std::expected<std::string, CronError> run(types::CronAction::VeskRun action,
                                            const std::string& name = "nightly") {
    CronJob job;
    job.id = base::new_uuid_v4();
    job.agent_id = agent_;
    job.name = name;
    job.action.value = std::move(action);
    return kernel_->cron().execute_cron_job(job);
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
  AgentId agent_;
  std::filesystem::path cli_;
};

TEST_F(VeskRunTest, AProgramRunsWithItsFrameAndItsAgentsBundleIsExportedAfterwards) {
  auto output = run({.program_path = "examples/hello.vesk",
                     .vesk_binary = cli_.string(),
                     .frame = nlohmann::json{{"city", "Oslo"}}});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_NE(output->find("args: run --enable-adapter http --frame-json @"), std::string::npos)
      << *output;
  EXPECT_NE(output->find("allow_ir=1 base=http://"), std::string::npos) << *output;
  EXPECT_NE(output->find(R"({"city":"Oslo"})"), std::string::npos) << *output;
  EXPECT_NE(output->find("S app core hello"), std::string::npos) << *output;
  // The frame file is gone once the run ended.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmiros-vesk-frame-") &&
                 output->find(entry.path().string()) != std::string::npos);
  }
  // The export runs beside the run; the bundle carries the agent and the default workflow.
  const auto bundle = home_.path() / "agents" / base::to_string(agent_) / "bundle.veskbundle";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(bundle) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(bundle));
  const auto written = nlohmann::json::parse(home_.read(bundle.lexically_relative(home_.path())));
  EXPECT_EQ(written["agent_id"], base::to_string(agent_));
  EXPECT_EQ(written["workflow"]["ir_version"], "1.0.0");

  // JSON output asked for: the program's JSON pretty-printed.
  home_.write("tools/json-vesk", "#!/bin/sh\necho '{\"b\":1,\"a\":[2]}'\n");
  std::filesystem::permissions(home_.path() / "tools/json-vesk", std::filesystem::perms::owner_all);
  auto json = run({.program_path = "examples/hello.vesk",
                   .vesk_binary = (home_.path() / "tools/json-vesk").string(),
                   .json_output = true});
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}");
}

// A scheduled program's output is kept in its agent's session as one assistant message with
// the run's metadata; the built-in monitor and test jobs leave the session as it was.
TEST_F(VeskRunTest, TheOutputOfARunIsKeptInTheAgentsSessionUnlessTheJobIsAMonitor) {
  const auto messages = [&] {
    auto entry = kernel_->agents().registry().agent_entry_snapshot(agent_);
    auto session = kernel_->memory()->sessions().get_session(entry->session_id);
    EXPECT_TRUE(session && *session);
    std::vector<std::string> texts;
    if (session && *session) {
      for (const auto& message : (*session)->messages) {
        if (message.role != types::Role::assistant) continue;
        if (const auto* text = std::get_if<std::string>(&message.content)) texts.push_back(*text);
      }
    }
    return texts;
  };
  // Over 20,000 bytes of output ending in two-byte characters: the cut keeps whole characters.
  home_.write("tools/long-vesk",
              "#!/bin/sh\nprintf '  '\nhead -c 19999 /dev/zero | tr '\\0' x\nprintf 'ééé  \\n'\n");
  std::filesystem::permissions(home_.path() / "tools/long-vesk", std::filesystem::perms::owner_all);
  ASSERT_TRUE(run({.program_path = "examples/hello.vesk",
                   .vesk_binary = (home_.path() / "tools/long-vesk").string(),
                   .json_output = false}));
  auto kept = messages();
  ASSERT_EQ(kept.size(), 1u);
  const std::string& text = kept[0];
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(0, first), "<<<VELMIROS_SCHEDULER_V2>>>");
  const auto meta = nlohmann::json::parse(text.substr(first + 1, second - first - 1));
  EXPECT_EQ(meta["v"], 2);
  EXPECT_EQ(meta["job_name"], "nightly");
  EXPECT_EQ(meta["program"], "examples/hello.vesk");
  EXPECT_EQ(meta["output_mode"], "markdown");
  EXPECT_EQ(meta.size(), 6u);
  const std::string output = text.substr(second + 1);
  ASSERT_TRUE(output.starts_with("<<<SCHEDULER_OUTPUT>>>\n"));
  // The trimmed output is 19,999 x and three two-byte characters; 20,000 bytes keep the x and
  // no half character.
  EXPECT_EQ(output.substr(23), std::string(19999, 'x'));

  home_.write("vesk-library/ops/daily_budget_digest/run.vesk", "S app core digest\n");
  for (const auto& [name, program] :
       {std::pair{"test-vesk-smoke", "examples/hello.vesk"},
        std::pair{"velmiros-daily-budget-digest", "examples/hello.vesk"},
        std::pair{"digest", "ops/daily_budget_digest/run.vesk"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(run({.program_path = program, .vesk_binary = cli_.string()}, name));
  }
  EXPECT_EQ(messages().size(), 1u);
}

// The tool call an agent makes to schedule a program: the stored job runs the program on the
// command-line program the library finds, for the agent that asked.
TEST_F(VeskRunTest, AScheduleCreatedWithAProgramPathRunsThatProgram) {
  home_.write(".velmiros-vesk-bin", cli_.string() + "\n");
  runtime::tools::ToolContext context;
  context.kernel = kernel_->agents().handle_for(agent_);
  context.agent_id = base::to_string(agent_);
  auto created = runtime::tools::schedule_create({{"description", "Say hello"},
                                                  {"schedule", "every 15 minutes"},
                                                  {"program_path", "examples/hello.vesk"},
                                                  {"timeout_secs", 5}},
                                                 context);
  ASSERT_TRUE(created) << created.error();
  const auto id = base::parse_uuid(nlohmann::json::parse(*created)["job_id"].get<std::string>());
  ASSERT_TRUE(id);
  auto job = kernel_->cron().jobs().cron_job_for_manual_run(*id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->agent_id, agent_);
  const auto* action = std::get_if<types::CronAction::VeskRun>(&job->action.value);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->program_path, "examples/hello.vesk");
  EXPECT_EQ(action->timeout_secs, 10u);
  auto output = kernel_->cron().execute_cron_job(*job);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_NE(output->find("args: run --enable-adapter http "), std::string::npos) << *output;
  EXPECT_NE(output->find("S app core hello"), std::string::npos) << *output;
  EXPECT_EQ(kernel_->cron().jobs().get_cron_job_meta(*id)->last_status, "ok");

  // An empty program path is the kernel's refusal, and no job is stored.
  const auto before = kernel_->cron().jobs().job_count();
  auto refused = runtime::tools::schedule_create(
      {{"description", "Nothing"}, {"schedule", "every hour"}, {"program_path", ""}}, context);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid input: ")) << refused.error();
  EXPECT_EQ(kernel_->cron().jobs().job_count(), before);
}

// A frame holding a text that is not UTF-8 cannot be handed over: the run fails before any
// program starts and the job's failure is recorded.
TEST_F(VeskRunTest, AFrameThatIsNotJsonTextFailsTheRunAndCountsForTheJob) {
  CronJob job;
  job.id = base::new_uuid_v4();
  job.agent_id = agent_;
  job.name = "bad-frame";
  job.schedule.value = types::CronSchedule::Cron{"0 * * * *", std::nullopt};
  job.action.value =
      types::CronAction::VeskRun{.program_path = "examples/hello.vesk",
                                 .vesk_binary = cli_.string(),
                                 .frame = nlohmann::json{{"city", std::string("Osl\xff")}}};
  auto id = kernel_->cron().jobs().add_cron_job(job, false);
  ASSERT_TRUE(id) << id.error().text();
  auto output = kernel_->cron().execute_cron_job(job);
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().text().starts_with("vesk frame JSON: ")) << output.error().text();
  EXPECT_NE(output.error().text().find("UTF-8"), std::string::npos) << output.error().text();
  const auto meta = kernel_->cron().jobs().get_cron_job_meta(*id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->consecutive_errors, 1u);
  EXPECT_EQ(meta->last_status, "error: " + output.error().text());
}

TEST_F(VeskRunTest, RunsThatCannotStartOrFailNameTheirCause) {
  const struct {
    types::CronAction::VeskRun action;
    std::string error;  // the start of the error text
  } cases[] = {
      {{.program_path = "../outside.vesk", .vesk_binary = cli_.string()},
       "VESK program path escapes vesk-library"},
      {{.program_path = (home_.path() / "outside.vesk").string(), .vesk_binary = cli_.string()},
       "VESK program path escapes vesk-library"},
      {{.program_path = "examples/missing.vesk", .vesk_binary = cli_.string()},
       "VESK program not found ("},
      {{.program_path = "examples", .vesk_binary = cli_.string()}, "not a file: "},
      {{.program_path = "examples/hello.vesk", .cwd = "..", .vesk_binary = cli_.string()},
       "cwd escapes vesk-library"},
      {{.program_path = "examples/fail.vesk", .vesk_binary = cli_.string()},
       "vesk exited with exit code: 3: --- stderr ---\nbroken program"},
      {{.program_path = "examples/hello.vesk", .vesk_binary = "/nonexistent/vesk"},
       "failed to spawn vesk (/nonexistent/vesk): "},
  };
  for (const auto& c : cases) {
    auto output = run(c.action);
    ASSERT_FALSE(output) << c.action.program_path;
    EXPECT_TRUE(output.error().text().starts_with(c.error)) << output.error().text();
  }
  auto missing = run({.program_path = "examples/hello.vesk", .vesk_binary = "/nonexistent/vesk"});
  EXPECT_TRUE(missing.error().text().ends_with(
      " \u2014 Install VESK or set VELMIROS_VESK_BIN to the full path to the `vesk` executable."));
}

}  // namespace
}  // namespace velmiros::kernel
