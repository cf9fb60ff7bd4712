// The curated catalog: its entries as shipped, and the synchronisation on a booted kernel (jobs
// made only for programs present in the library, kept on a second run, a user's enabled flag
// kept through a catalog change, discontinued curated jobs removed, the store written), and the
// registration on request that reconciles the stored jobs first and always writes the file, and
// the offline learning job that boot registers.
#include "velmiros/kernel/curated_catalog/curated_catalog.hpp"

#include <gtest/gtest.h>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;

TEST(CuratedCatalog, ShippedEntries) {
  auto entries = read_curated_catalog();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 13u);
  EXPECT_EQ(curated_catalog_names(*entries).size(), 13u);
  std::vector<std::size_t> disabled;
  std::size_t frames = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    if (!entry.enabled) disabled.push_back(i + 1);
    EXPECT_EQ(entry.json_output, i != 12) << entry.name;
    ASSERT_TRUE(entry.timeout_secs);
    if (entry.frame.is_null()) continue;
    ++frames;
    auto frame = types::read_learning_frame(entry.frame);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_FALSE(types::validate_learning_frame(*frame)) << entry.name;
    EXPECT_EQ(frame->tier, types::LearningTier::unattended);
  }
  EXPECT_EQ(disabled, (std::vector<std::size_t>{6, 7, 10, 11, 12, 13}));
  EXPECT_EQ(frames, 4u);
  EXPECT_EQ(entries->front().cron_expr, "*/15 * * * *");
  // The descriptions stay in the text the catalog route serves.
  EXPECT_NE(CURATED_VESK_CRON_JSON.find("\"description\""), std::string_view::npos);

  EXPECT_TRUE(
      read_curated_catalog("[{\"name\":\"x\"}]").error().text().starts_with("curated JSON: "));
}

class CuratedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }
  void TearDown() override {
    if (kernel_) kernel_->shutdown();
  }
  std::expected<CuratedSyncReport, VeskLibraryError> sync() {
    return sync_curated_vesk_cron(kernel_->agents().registry(), kernel_->config().home_dir,
                                  kernel_->cron().jobs());
  }
  std::optional<JobMeta> job(std::string_view name) const {
    auto id = kernel_->cron().jobs().find_cron_job_by_name(name);
    if (!id) return std::nullopt;
    return kernel_->cron().jobs().get_cron_job_meta(*id);
  }
  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
};

TEST_F(CuratedSyncTest, JobsForProgramsInTheLibrary) {
  // At boot no program is in the library: nothing is made.
  EXPECT_FALSE(job("velmiros-agent-health-monitor"));
  home_.write("vesk-library/velmiros-programs/agent_health_monitor/agent_health_monitor.vesk", "x");
  home_.write("vesk-library/velmiros-programs/lead_gen_pipeline/lead_gen_pipeline.vesk", "x");

  auto first = sync();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added, 2u);
  EXPECT_EQ(first->skipped, 11u);
  const auto monitor = job("velmiros-agent-health-monitor");
  ASSERT_TRUE(monitor);
  const auto assistant = kernel_->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  EXPECT_EQ(monitor->job.agent_id, assistant->id);
  EXPECT_TRUE(monitor->job.enabled);
  const auto& run = std::get<types::CronAction::VeskRun>(monitor->job.action.value);
  EXPECT_EQ(run.program_path, "velmiros-programs/agent_health_monitor/agent_health_monitor.vesk");
  EXPECT_EQ(run.timeout_secs, 30u);
  const auto lead = job("velmiros-lead-gen-pipeline");
  ASSERT_TRUE(lead);
  EXPECT_FALSE(lead->job.enabled);
  const auto& frame = std::get<types::CronAction::VeskRun>(lead->job.action.value).frame;
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["extra"]["seed_company"], "Acme Robotics");
  EXPECT_EQ((*frame)["tier"], "unattended");
  // The sync leaves the file to its caller.
  EXPECT_EQ(home_.read("cron_jobs.json").find("velmiros-lead-gen-pipeline"), std::string::npos);

  // A second run changes nothing; the user's enabling of an opt-in job survives an update.
  auto second = sync();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unchanged, 2u);
  const auto lead_id = *kernel_->cron().jobs().find_cron_job_by_name("velmiros-lead-gen-pipeline");
  auto changed = lead->job;
  changed.enabled = true;
  changed.schedule.value = types::CronSchedule::Cron{"0 1 * * *", std::nullopt};
  ASSERT_TRUE(kernel_->cron().jobs().update_cron_job(lead_id, changed));
  auto third = sync();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->updated, 1u);
  const auto after = job("velmiros-lead-gen-pipeline");
  EXPECT_EQ(after->job.id, lead_id);
  EXPECT_TRUE(after->job.enabled);
  EXPECT_EQ(std::get<types::CronSchedule::Cron>(after->job.schedule.value).expr, "0 7 * * 1");

  // A curated job whose entry left the catalog goes.
  auto gone = monitor->job;
  gone.id = base::new_uuid_v4();
  gone.name = "velmiros-retired-program";
  ASSERT_TRUE(kernel_->cron().jobs().add_cron_job(gone, false));
  auto fourth = sync();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->removed, 1u);
  EXPECT_FALSE(job("velmiros-retired-program"));
}

TEST_F(CuratedSyncTest, TheOperatorsSwitchTurnsTheSyncOff) {
  home_.write("vesk-library/velmiros-programs/agent_health_monitor/agent_health_monitor.vesk", "x");
  struct Case {
    const char* value;
    bool registers;
  };
  for (const Case& c : {Case{"TRUE", false}, Case{"1", false}, Case{"yes", true}, Case{" 1", true},
                        Case{"0", true}}) {
    base::process_env().set("VELMIROS_DISABLE_CURATED_VESK_CRON", c.value);
    auto synced = sync();
    base::process_env().remove("VELMIROS_DISABLE_CURATED_VESK_CRON");
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_EQ(synced->added, c.registers ? 1u : 0u) << c.value;
    auto id = kernel_->cron().jobs().find_cron_job_by_name("velmiros-agent-health-monitor");
    EXPECT_EQ(id.has_value(), c.registers) << c.value;
    if (id) {
      ASSERT_TRUE(kernel_->cron().jobs().remove_job(*id));
    }
  }
}

TEST_F(CuratedSyncTest, AJobTheSchedulerRefusesLeavesTheOthersToTheSync) {
  auto& jobs = kernel_->cron().jobs();
  home_.write("vesk-library/velmiros-programs/agent_health_monitor/agent_health_monitor.vesk", "x");
  ASSERT_TRUE(sync());
  const auto id = *jobs.find_cron_job_by_name("velmiros-agent-health-monitor");
  auto changed = job("velmiros-agent-health-monitor")->job;
  changed.schedule.value = types::CronSchedule::Cron{"0 1 * * *", std::nullopt};
  ASSERT_TRUE(jobs.update_cron_job(id, changed));

  // No room for a new job: the new program's job is refused, the stored one is still put back.
  home_.write("vesk-library/velmiros-programs/lead_gen_pipeline/lead_gen_pipeline.vesk", "x");
  jobs.set_max_jobs(0);
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->added, 0u);
  EXPECT_EQ(synced->updated, 1u);
  EXPECT_FALSE(job("velmiros-lead-gen-pipeline"));
  EXPECT_EQ(
      std::get<types::CronSchedule::Cron>(job("velmiros-agent-health-monitor")->job.schedule.value)
          .expr,
      "*/15 * * * *");
}

TEST_F(CuratedSyncTest, WithoutAnAssistantTheJobsRunOnTheOldestAgent) {
  home_.write("vesk-library/velmiros-programs/agent_health_monitor/agent_health_monitor.vesk", "x");
  auto& agents = kernel_->agents();
  const auto assistant = agents.registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  ASSERT_TRUE(agents.kill_agent(assistant->id));
  auto none = sync();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no agents; cannot attach curated VESK cron jobs");

  // Made first but named last: the oldest agent is chosen, not the first name.
  std::vector<AgentId> made;
  for (const char* name : {"zed", "amy"}) {
    types::AgentManifest manifest;
    manifest.name = name;
    auto id = agents.spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();
    made.push_back(*id);
  }
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().text();
  const auto monitor = job("velmiros-agent-health-monitor");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->job.agent_id, made[0]);
}

TEST_F(CuratedSyncTest, ARegistrationReconcilesFirstAndWritesTheFileWhenNoCuratedJobChanged) {
  auto& jobs = kernel_->cron().jobs();
  auto& cron = kernel_->cron();
  CronJob orphan;
  orphan.id = base::new_uuid_v4();
  orphan.agent_id = base::new_uuid_v4();  // an agent that is not registered
  orphan.name = "left-behind";
  orphan.schedule = {types::CronSchedule::Every{300}};
  orphan.action = {types::CronAction::AgentTurn{"report", std::nullopt, std::nullopt}};
  orphan.created_at = std::chrono::system_clock::now();
  ASSERT_TRUE(jobs.add_cron_job(orphan, false));
  const auto assistant = kernel_->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);

  auto registered = register_curated_vesk_cron(cron, kernel_->agents().registry(), home_.path());
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(registered->reconciled.reassigned, 1u);
  EXPECT_EQ(registered->synced.added + registered->synced.updated + registered->synced.removed, 0u);
  EXPECT_FALSE(registered->save_error);
  CronScheduler reread(jobs.persist_path(), 500);
  ASSERT_TRUE(reread.load_cron_jobs());
  ASSERT_TRUE(reread.get_cron_job_meta(orphan.id));
  EXPECT_EQ(reread.get_cron_job_meta(orphan.id)->job.agent_id, assistant->id);

  // A file that cannot be written is reported; the jobs hold in memory.
  auto temp = jobs.persist_path();
  temp += ".tmp";
  std::filesystem::create_directory(temp);
  registered = register_curated_vesk_cron(cron, kernel_->agents().registry(), home_.path());
  ASSERT_TRUE(registered) << registered.error().text();
  ASSERT_TRUE(registered->save_error);
  EXPECT_EQ(registered->save_error->text(),
            "Internal error: Failed to write cron jobs temp file: Is a directory");
  std::filesystem::remove(temp);

  // The sync's refusal is the registration's.
  ASSERT_TRUE(kernel_->agents().kill_agent(assistant->id));
  auto refused = register_curated_vesk_cron(cron, kernel_->agents().registry(), home_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no agents; cannot attach curated VESK cron jobs");
}

TEST_F(CuratedSyncTest, TheOfflineLearningJobIsRegisteredAtBootAndPutBackInTheFile) {
  auto& jobs = kernel_->cron().jobs();
  const auto on_disk = [&] {
    CronScheduler reread(jobs.persist_path(), 500);
    EXPECT_TRUE(reread.load_cron_jobs());
    auto id = reread.find_cron_job_by_name(kOfflineLearningJobName);
    return id ? reread.get_cron_job_meta(*id) : std::nullopt;
  };
  const auto assistant = kernel_->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  auto stored = on_disk();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->job.agent_id, assistant->id);
  auto again = sync_offline_learning_cron(kernel_->agents().registry(), jobs);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);

  // Changed and saved, the sync puts it back in the table, and the next boot in the file too.
  auto moved = stored->job;
  moved.schedule = {types::CronSchedule::Cron{"0 5 * * *", std::nullopt}};
  ASSERT_TRUE(jobs.update_and_save(moved.id, moved));
  ASSERT_EQ(std::get<types::CronSchedule::Cron>(on_disk()->job.schedule.value).expr, "0 5 * * *");
  auto changed = sync_offline_learning_cron(kernel_->agents().registry(), jobs);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(
      std::get<types::CronSchedule::Cron>(job(kOfflineLearningJobName)->job.schedule.value).expr,
      "0 4 * * *");
  ASSERT_TRUE(jobs.update_and_save(moved.id, moved));
  kernel_->shutdown();
  kernel_.reset();
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
  ASSERT_TRUE(booted) << booted.error().text();
  kernel_ = *booted;
  CronScheduler reread(kernel_->cron().jobs().persist_path(), 500);
  ASSERT_TRUE(reread.load_cron_jobs());
  auto id = reread.find_cron_job_by_name(kOfflineLearningJobName);
  ASSERT_TRUE(id);
  EXPECT_EQ(
      std::get<types::CronSchedule::Cron>(reread.get_cron_job_meta(*id)->job.schedule.value).expr,
      "0 4 * * *");
}

}  // namespace
}  // namespace velmiros::kernel
