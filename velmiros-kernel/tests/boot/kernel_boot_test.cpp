// The kernel boot end to end on a fresh home: the default assistant and the database, agents
// restored and merged with their files on disk, the boot without any provider key, the driver
// chain, probe clean-up, and a shutdown that stops every service thread in bounded time.
#include "velmiros/kernel/kernel/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/runtime/llm/fallback_driver.hpp"
#include "velmiros/skills/skill_registry.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;

// Boots kernels on test homes and judges them by what they leave behind: agents in the registry,
// rows in the database, files and captured log records. Most tests first prepare the home and the
// environment, then start a log capture, then boot, since a capture started later would miss the
// boot's records. Locals go in reverse order, so the kernel is destroyed before the capture, the
// environment and the home it uses. Further tests drive the driver chain, schedule texts, schedule
// loops and the heartbeat judgement directly, without a kernel. Waits on service threads are polls
// with an upper bound, so a thread that does nothing fails a test instead of hanging it.
constexpr std::string_view kKeyVars[] = {
    "OPENAI_API_KEY",    "ANTHROPIC_API_KEY",  "GEMINI_API_KEY",     "GROQ_API_KEY",
    "DEEPSEEK_API_KEY",  "OPENROUTER_API_KEY", "MISTRAL_API_KEY",    "TOGETHER_API_KEY",
    "FIREWORKS_API_KEY", "XAI_API_KEY",        "PERPLEXITY_API_KEY", "COHERE_API_KEY",
    "GOOGLE_API_KEY",    "MARLQUIN_API_KEY",   "MARLQUIN_LISTEN"};

// Removes every provider key from the process environment for the test, and puts them back.
class CleanEnv {
 public:
  // The environment belongs to the whole process, so a test holding this object must not run
  // beside another that reads or sets these variables.
  CleanEnv() {
    for (auto name : kKeyVars) {
      // Only variables that were set are remembered; one that was unset has no entry and so stays
      // unset after the test.
      if (auto v = base::process_env().get(name)) saved_.emplace_back(std::string(name), *v);
      base::process_env().remove(name);
    }
  }
  ~CleanEnv() {
    // The names are removed again before the saved values return, because a test may itself have
    // set one, as the API key test does. Without this a variable that was unset at first would
    // leak into the next test.
    for (auto name : kKeyVars) base::process_env().remove(name);
    for (auto& [k, v] : saved_) base::process_env().set(k, v);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The base configuration of the kernel tests. Everything the kernel writes by default lands below
// the test's home, and a test changes single fields of the result before booting.
types::KernelConfig config_for(const TestHome& home) {
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  // Consolidation is given no interval by default; the shutdown test sets 6 hours because it
  // counts the consolidation thread among the running ones.
  config.memory.consolidation_interval_hours = 0;
  return config;
}

// Gives null when the boot fails, after recording the error text. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one; callers therefore assert the pointer before using it.
std::shared_ptr<Kernel> boot(types::KernelConfig config) {
  auto booted = boot_with_config(std::move(config));
  EXPECT_TRUE(booted) << (booted ? "" : booted.error().text());
  return booted ? *booted : nullptr;
}

// The text may be a part of the message: "background agent loop(s)" is found in "Started 2
// background agent loop(s)".
bool logged(const base::LogCapture& capture, base::LogLevel level, std::string_view text) {
  return capture.contains(level, text);
}

// Two boots on one home: the first must create the database and the assistant, the second must
// find them. The capture stands before the boot so that the warnings of the boot itself are seen.
TEST(KernelBoot, EmptyHomeGetsDatabaseAndDefaultAssistantAndNoProviderDriver) {
  TestHome home;
  CleanEnv env;
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);

  EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "marlquin.db"));
  const auto agents = kernel->agents().registry().list();
  // Asserted, not expected, because the lines below index the first entry.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "assistant");
  EXPECT_EQ(agents[0].manifest.description, "General-purpose assistant");
  EXPECT_EQ(agents[0].manifest.model.system_prompt, "You are a helpful AI assistant.");
  EXPECT_EQ(agents[0].manifest.model.provider, "openrouter");

  // No key anywhere: the kernel boots, and a call to its driver answers with the fixed text.
  EXPECT_TRUE(kernel->driver_chain().providers.empty());
  // The cast gives null for any other driver type, so this proves which driver was chosen before
  // its answer is looked at.
  ASSERT_TRUE(dynamic_cast<const runtime::NoProviderDriver*>(kernel->default_driver().get()));
  auto answer = kernel->default_driver()->complete({});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find(runtime::NoProviderDriver::kNoProviderMessage),
            std::string::npos);
  EXPECT_TRUE(logged(capture, base::LogLevel::warn,
                     "No LLM drivers available — agents will return errors until a provider is "
                     "configured"));
  EXPECT_TRUE(
      logged(capture, base::LogLevel::info, "No agents found — spawning default assistant"));
  EXPECT_TRUE(logged(capture, base::LogLevel::info, "Marlquin kernel booted successfully"));

  // The assistant is stored, so the next boot restores it instead of spawning another.
  kernel->shutdown();
  // The first kernel is shut down and released before the second boot opens the same database.
  kernel.reset();
  // The first boot logged "No agents found"; without the clearing, the check that this text is
  // absent from the second boot would fail.
  capture.clear();
  auto again = boot(config_for(home));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agents().registry().size(), 1u);
  EXPECT_FALSE(logged(capture, base::LogLevel::info, "No agents found"));
  EXPECT_TRUE(logged(capture, base::LogLevel::info, "Restored 1 agent(s) from persistent storage"));
}

// The order is read from the log: the index of the first embedding record must be lower than that
// of the first voice record.
TEST(KernelBoot, TheVoiceFilesAreLookedAtAfterTheEmbeddingDriverIsChosen) {
  TestHome home;
  CleanEnv env;
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  const auto records = capture.records();
  // Gives the index of the first matching record, or the number of records when none matches. That
  // is why both results are first compared with the size: a missing record would otherwise look
  // like a very late one.
  const auto first = [&](auto matches) {
    return std::find_if(records.begin(), records.end(), matches) - records.begin();
  };
  const auto embedding = first([](const base::LogRecord& r) {
    // The first letter is left out so that both "Embedding" and "embedding" match.
    return r.target == "velmiros_kernel::kernel" && r.message.find("mbedding") != std::string::npos;
  });
  const auto voice = first([](const base::LogRecord& r) {
    return r.target == "velmiros_runtime::local_voice_bootstrap";
  });
  // The indices are iterator differences and therefore signed; std::ssize keeps the comparison
  // between signed values.
  ASSERT_LT(embedding, std::ssize(records));
  ASSERT_LT(voice, std::ssize(records));
  EXPECT_LT(embedding, voice);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "voice" / "voices_user"));
}

// Two failures are provoked at different stages, the data folder and the database. Only the start
// of each message is compared, since what follows can depend on the system.
TEST(KernelBoot, BootFailuresAreReportedAsBootFailed) {
  TestHome home;
  CleanEnv env;
  home.write("blocker", "a file");
  auto config = config_for(home);
  // The parent "blocker" is a regular file, so no folder can be created below it whatever rights
  // the test runs with.
  config.data_dir = home.path() / "blocker" / "data";
  auto booted = boot_with_config(config);
  ASSERT_FALSE(booted);
  EXPECT_TRUE(booted.error().text().starts_with("Boot failed: Failed to create data dir: "));
  EXPECT_TRUE(kernel_failure_debug(booted.error()).starts_with("BootFailed(\"Failed to create"));

  auto bad_db = config_for(home);
  std::filesystem::create_directories(home.path() / "dbdir");
  // The database path names a folder, which SQLite cannot open as a database file, while the data
  // folder itself is fine. So this boot gets past the first failure and stops at the memory.
  bad_db.memory.sqlite_path = home.path() / "dbdir";
  auto failed = boot_with_config(bad_db);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Boot failed: Memory init failed: "));
}

// The hands and the skills are loaded on threads beside the rest of the boot: the kernel must
// hold what a load on one thread holds, the user's skills folder read, and the skills in the
// order a one-thread load lists them, since the prompt's skill section follows that order.
TEST(KernelBoot, RegistriesLoadedBesideTheBootHoldWhatAOneThreadLoadHolds) {
  TestHome home;
  CleanEnv env;
  // One skill of the user beside the bundled ones, so the comparison covers both sources and not
  // the bundled set alone.
  home.write("skills/field-notes/skill.toml",
             "[skill]\nname = \"field-notes\"\nversion = \"1.0.0\"\n"
             "description = \"Notes\"\n[runtime]\ntype = \"promptonly\"\n");
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);

  // The reference registry is filled in this thread, the bundled skills first and then the folder,
  // with the same tool name rules as the kernel's. A change to how the kernel loads its skills has
  // to be repeated here.
  skills::SkillRegistry one_thread(home.path() / "skills", skill_tool_name_rules());
  skills::load_bundled_skills(one_thread);
  ASSERT_TRUE(one_thread.load_all());
  // The names go into a vector, so two registries with the same skills in another order compare as
  // different.
  auto order = [](const skills::SkillRegistry& registry) {
    std::vector<std::string> names;
    for (const auto& [name, skill] : registry.skills()) names.push_back(name);
    return names;
  };
  const auto booted = kernel->skills().snapshot(std::nullopt);
  ASSERT_TRUE(booted);
  EXPECT_EQ(order(*booted), order(one_thread));
  EXPECT_TRUE(booted->find("field-notes"));
  // Equal names could still hide a difference in content or in rendering, so the prompt section
  // built from both registries is compared as well.
  EXPECT_EQ(kernel->skills().prompt_context_of(booted, {}, std::string::npos),
            skill_prompt_context_section(one_thread, {}));

  hands::HandRegistry hands_one_thread;
  // Guards the comparison below: two empty sets of hands would also be equal.
  ASSERT_GT(hands_one_thread.load_bundled_hands(), 0u);
  // Hands are compared as a set of ids; unlike the skills, their order is not checked here.
  auto ids = [](const hands::HandRegistry& registry) {
    std::set<std::string> out;
    for (const auto& definition : registry.list_definitions()) out.insert(definition.id);
    return out;
  };
  EXPECT_EQ(ids(kernel->hands().registry()), ids(hands_one_thread));
}

// Covers both directions: a blank configured key gives way to the environment, and a real one does
// not.
TEST(KernelBoot, EnvironmentOverridesApiKeyAndListenAddress) {
  TestHome home;
  CleanEnv env;
  // The blanks and the tab around the key must be trimmed: "  secret-key \t" is expected back as
  // "secret-key".
  base::process_env().set("MARLQUIN_API_KEY", "  secret-key \t");
  base::process_env().set("MARLQUIN_LISTEN", "");
  base::LogCapture capture;
  auto config = config_for(home);
  // A key made only of blanks counts as not configured, so the variable is used.
  config.api_key = "   ";
  auto kernel = boot(config);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->config().api_key, "secret-key");
  EXPECT_EQ(kernel->config().api_listen, "");
  EXPECT_TRUE(logged(capture, base::LogLevel::info,
                     "Using API key from MARLQUIN_API_KEY environment variable"));
  // The boot tells that a key was taken from the environment but must not print it; the messages
  // at all levels are searched, the records' fields are not.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("secret-key"), std::string::npos) << record.message;
  }

  // A configured key wins over the environment.
  auto configured = config_for(home);
  configured.api_key = "mine";
  // The variable is still set here, so "mine" has to win against "secret-key". The first kernel
  // has not been shut down, so two kernels work on this home at once.
  auto second = boot(configured);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config().api_key, "mine");
}

// What the boot reports of the telemetry database, the users, the model catalog and the
// integrations follows the configuration; an endpoint given to a provider that the catalog does
// not know adds it as configured, even beside a second such endpoint.
TEST(KernelBoot, TheBootReportsTheLoadedSkillsAndIntegrationsUnderItsOwnTarget) {
  TestHome home;
  CleanEnv env;
  // One installed entry, which is what the count "Loaded 1 installed integration(s)" below refers
  // to.
  home.write("integrations.toml",
             "[[installed]]\nid = \"github\"\ninstalled_at = \"2026-03-01T11:30:05Z\"\n");
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  std::vector<std::string> kernel_counts;
  std::string skills_count;
  // Sorts the "Loaded ..." lines by target. The skill registry logs its own count, and the kernel
  // must repeat the same text under its own target; the text is taken from the log and not written
  // out, so a new bundled skill does not break the test.
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("Loaded ") || record.level != base::LogLevel::info) continue;
    if (record.target == "velmiros_kernel::kernel") kernel_counts.push_back(record.message);
    if (record.target == "velmiros_skills::registry") skills_count = record.message;
  }
  // Without the registry's line there is nothing to compare; stopping here names that cause
  // instead of a missing kernel line.
  ASSERT_FALSE(skills_count.empty());
  const auto has = [&](const std::string& text) {
    return std::ranges::find(kernel_counts, text) != kernel_counts.end();
  };
  EXPECT_TRUE(has(skills_count)) << skills_count;
  EXPECT_TRUE(has("Loaded 1 installed integration(s)"));
  kernel->shutdown();
}

// The registries parsed while the database opens tell their loading where the boot takes them:
// after the driver chain, the conversation telemetry, the users, the model catalog and the
// repairs of stored usage, the skills, then the hands, then the integrations, then the embedding
// driver. A stable boot freezes the skills right after their counts, before the hands.
TEST(KernelBoot, TheRegistriesBuiltAheadAreToldInTheBootsOrder) {
  using Step = std::pair<std::string_view, std::string_view>;
  // Kept apart from the list of steps because it is used twice: as an extra step in stable mode,
  // and as the line that must be absent in default mode.
  const Step frozen{"velmiros_skills::registry", "Skill registry frozen"};
  for (const auto mode : {types::KernelMode::Default, types::KernelMode::Stable}) {
    const bool stable = mode == types::KernelMode::Stable;
    // Each mode gets its own home. The boot under test repairs the stored usage row, so a shared
    // home would leave nothing to repair for the second mode.
    TestHome home;
    CleanEnv env;
    {
      // A free model's row stored with a price: the next boot zeroes it.
      auto first = boot(config_for(home));
      ASSERT_TRUE(first);
      // The priced row of a free model is what makes the backfill line appear, with a count of
      // exactly 1.
      ASSERT_TRUE(first->usage()->record_usage(
          {.agent_id = base::new_uuid_v4(), .model = "a:free", .cost_usd = 2.0}));
      first->shutdown();
    }
    // Started after the preparing boot, so its records do not mix with those of the boot under
    // test.
    base::LogCapture capture;
    auto config = config_for(home);
    config.mode = mode;
    config.conversation_telemetry.enabled = true;
    config.users = {{.name = "ana"}, {.name = "bo"}, {.name = "cy"}};
    auto kernel = boot(std::move(config));
    ASSERT_TRUE(kernel);
    kernel->shutdown();
    // Each step is a target and the start of a message, listed in the order in which they must
    // appear. Telemetry and users are configured above only so that their lines are logged.
    std::vector<Step> steps = {
        {"velmiros_kernel::kernel", "No LLM drivers available"},
        {"velmiros_kernel::kernel", "conversation_telemetry: enabled (local SQLite)"},
        {"velmiros_kernel::auth", "Registered user"},
        {"velmiros_kernel::kernel", "RBAC enabled with 3 users"},
        {"velmiros_kernel::kernel", "Model catalog: "},
        {"velmiros_kernel::kernel", "Backfilled marginal-free: zeroed cost_usd on 1 usage_events"},
        {"velmiros_skills::registry", "Loaded "},
        {"velmiros_hands::registry", "Loaded bundled hand"},
        {"velmiros_kernel::kernel", "Extension registry: "},
        {"velmiros_kernel::kernel", "Embedding driver"},
    };
    // Index 7 is the place of the bundled hand line, so the freeze is inserted between the skills
    // at index 6 and the hands, which move to index 8.
    if (stable) steps.insert(steps.begin() + 7, frozen);
    // SIZE_MAX marks a step not seen yet; no record index reaches it.
    std::vector<std::size_t> first(steps.size(), SIZE_MAX);
    bool froze = false;
    const auto records = capture.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].target == frozen.first && records[i].message.starts_with(frozen.second)) {
        froze = true;
      }
      for (std::size_t s = 0; s < steps.size(); ++s) {
        // Only the first match of a step counts. Three users give several "Registered user" lines,
        // and later ones must not move the step back.
        if (first[s] == SIZE_MAX && records[i].target == steps[s].first &&
            records[i].message.starts_with(steps[s].second)) {
          first[s] = i;
        }
      }
    }
    EXPECT_EQ(froze, stable);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      // Has to come before the comparison: a step that was never logged holds SIZE_MAX and would
      // pass as later than its predecessor.
      ASSERT_NE(first[s], SIZE_MAX) << steps[s].second;
      if (s > 0) {
        // Comparing neighbours is enough, since the order carries over along the list, and a
        // failure names the two steps that changed places.
        EXPECT_LT(first[s - 1], first[s]) << (stable ? "stable: " : "default: ")
                                          << steps[s - 1].second << " / " << steps[s].second;
      }
    }
  }
}

// The job is written by a scheduler of the test's own, which is gone before the kernel opens the
// same file.
TEST(KernelBoot, AReconciledCronStoreThatCannotBeSavedIsLeftWithoutAWarning) {
  TestHome home;
  CleanEnv env;
  {
    // A job of an agent that no longer exists: the boot moves it to the default assistant.
    CronScheduler store(home.path() / "cron_jobs.json", 500);
    CronJob job;
    job.id = base::new_uuid_v4();
    // A fresh id that belongs to no agent, which is what makes the job an orphan.
    job.agent_id = base::new_uuid_v4();
    job.name = "orphan";
    job.schedule = {types::CronSchedule::Every{300}};
    job.action = {types::CronAction::AgentTurn{"report", std::nullopt, std::nullopt}};
    job.delivery = {types::CronDelivery::None{}};
    ASSERT_TRUE(store.add_and_save(job, false));
  }
  // A folder where the temporary file goes makes every save fail.
  std::filesystem::create_directory(home.path() / "cron_jobs.json.tmp");
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  // The move itself succeeds in memory and is reported, while writing it back fails; the check
  // below holds that this failure gives no warning with that text.
  EXPECT_TRUE(logged(capture, base::LogLevel::info, "Reconciled persisted cron jobs"));
  EXPECT_FALSE(logged(capture, base::LogLevel::warn, "Failed to persist cron jobs"));
  kernel->shutdown();
}

TEST(KernelBoot, TheOfflineLearningJobIsRegisteredAfterTheToolchainReadinessReport) {
  TestHome home;
  CleanEnv env;
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  // The records are reduced to three words in the order they came. Comparing the whole list checks
  // the order and also that each of the events was logged exactly once.
  std::vector<std::string> order;
  for (const auto& record : capture.records()) {
    // Which of the two readiness texts appears depends on the machine, so either counts as the
    // report.
    if (record.message.starts_with("VESK toolchain ready") ||
        record.message.starts_with("VESK internal venv")) {
      order.push_back("readiness");
    }
    if (record.message == "Registered offline learning cron job") order.push_back("offline");
    if (record.message == "Marlquin kernel booted successfully") order.push_back("booted");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"readiness", "offline", "booted"}));
  kernel->shutdown();
}

// Each case changes the configuration, boots once and compares the log, the telemetry file and the
// model catalog with what the configuration asked for.
TEST(KernelBoot, StartupReportsFollowTheConfiguration) {
  struct Case {
    const char* name;
    // Runs before the boot and gets the home too, so a case can also prepare files, as the blocked
    // telemetry path does.
    std::function<void(types::KernelConfig&, const TestHome&)> setup;
    // Parts of messages that must appear, each at the given level.
    std::vector<std::pair<base::LogLevel, std::string>> present;
    // Parts that must not appear in a message at any level.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"defaults",
       [](types::KernelConfig&, const TestHome&) {},
       {{base::LogLevel::info, "Extension registry: "}, {base::LogLevel::info, "Model catalog: "}},
       {"conversation_telemetry", "RBAC enabled", "provider URL override"}},
      {"telemetry on, users and endpoints",
       [](types::KernelConfig& config, const TestHome&) {
         config.conversation_telemetry.enabled = true;
         config.users = {{.name = "ana"}, {.name = "bo"}, {.name = "cy"}};
         config.provider_urls = {{"acme-one", "http://127.0.0.1:9/v1"},
                                 {"zeta-two", "http://127.0.0.1:9/v1"}};
       },
       {{base::LogLevel::info, "conversation_telemetry: enabled (local SQLite)"},
        {base::LogLevel::info, "RBAC enabled with 3 users"},
        {base::LogLevel::info, "applied 2 provider URL override(s)"}},
       {"config reload", "refreshed writer"}},
      {"telemetry database below a file",
       [](types::KernelConfig& config, const TestHome& home) {
         home.write("blocker", "a file");
         config.conversation_telemetry.enabled = true;
         // The folder of this path is a regular file, so the database cannot be opened. The boot
         // must still succeed, with only the telemetry switched off and a warning logged.
         config.conversation_telemetry.database_path = home.path() / "blocker" / "t.sqlite3";
       },
       {{base::LogLevel::warn,
         "conversation_telemetry: failed to open database — feature disabled for this boot"}},
       {"enabled (local SQLite)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    CleanEnv env;
    base::LogCapture capture;
    auto config = config_for(home);
    c.setup(config, home);
    auto kernel = boot(config);
    ASSERT_TRUE(kernel);
    for (const auto& [level, text] : c.present) EXPECT_TRUE(logged(capture, level, text)) << text;
    for (const auto& record : capture.records()) {
      for (const auto& text : c.absent) {
        EXPECT_EQ(record.message.find(text), std::string::npos) << record.message;
      }
    }
    // The file at the default place is expected only when telemetry is on and no path of its own
    // is set. The third case turns telemetry on but names another path, so there the file must be
    // missing.
    const bool telemetry = kernel->config().conversation_telemetry.enabled &&
                           !kernel->config().conversation_telemetry.database_path;
    EXPECT_EQ(std::filesystem::exists(home.path() / "data" / "conversation_telemetry.sqlite3"),
              telemetry);
    // Runs only for the case with endpoints. Both provider ids must be in the catalog with their
    // URL; checking the two shows that adding the second did not displace the first.
    for (const auto& [provider, url] : kernel->config().provider_urls) {
      const auto& providers = kernel->model_catalog()->providers;
      auto found = std::ranges::find(providers, provider, &runtime::ProviderInfo::id);
      ASSERT_NE(found, providers.end()) << provider;
      EXPECT_EQ(found->auth_status, runtime::AuthStatus::Configured) << provider;
      EXPECT_EQ(found->base_url, url);
    }
    kernel->shutdown();
  }
}

// A desktop venv whose program answers is recorded for later look-ups the way the installer
// records it: the resolved path of the program, ended by a line feed.
TEST(KernelBoot, AReadyDesktopCliIsCachedInItsResolvedForm) {
  // Either variable can lead the look-up to a venv outside the test's home, and the result would
  // then depend on the machine.
  if (base::process_env().get("VELMIROS_VESK_VENV_PYTHON") || base::process_env().get("APPDATA")) {
    GTEST_SKIP() << "the environment names a venv of its own";
  }
  TestHome home;
  CleanEnv env;
  // The program lies outside the venv and is reached through a link, so the path of the link and
  // the resolved path differ. With a plain file in the venv the test could not tell which of them
  // was cached.
  const auto real = home.write("tools/vesk-real", "#!/bin/sh\nexit 0\n");
  const auto python = home.write("vesk/venv/bin/python", "#!/bin/sh\nexit 0\n");
  for (const auto& program : {real, python}) {
    // Adds the owner's execute bit and leaves the other permissions as they are; without it the
    // scripts could not be run and the program would not answer.
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }
  std::filesystem::create_symlink(real, home.path() / "vesk/venv/bin/vesk");
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  // The canonical form is also taken on the expected side, because the home itself may lie below a
  // link.
  EXPECT_EQ(home.read(".velmiros-vesk-bin"), std::filesystem::canonical(real).string() + "\n");
  kernel->shutdown();
}

// Stores agents the way an earlier run left them, with files beside some of them.
struct RestoreFixture : ::testing::Test {
  // Members of the fixture outlive the test body, so a kernel created in a test is destroyed
  // before the home and the environment it ran with.
  TestHome home;
  CleanEnv env;

  // A running agent with a fresh id and session. Provider, model, description and tools have fixed
  // values, so a test can tell a stored value from one that came from a file on disk.
  memory::StoredAgent stored(const std::string& name) {
    memory::StoredAgent agent;
    agent.id = base::new_uuid_v4();
    agent.name = name;
    agent.manifest = types::default_agent_manifest();
    agent.manifest.name = name;
    agent.manifest.description = "stored " + name;
    agent.manifest.model.provider = "groq";
    agent.manifest.model.model = "stored-model";
    agent.manifest.capabilities.tools = {"file_read"};
    agent.manifest.vesk_runtime_engine = false;  // as an older build stored it
    agent.state = types::AgentState::Running;
    agent.created_at = std::chrono::system_clock::now();
    agent.session_id = base::new_uuid_v4();
    return agent;
  }

  // Writes the agents into the database file that the kernel opens later. The substrate is local
  // and closed on return, so this must be called before the boot. A failing ASSERT leaves only
  // this function, not the calling test.
  void save(const std::vector<memory::StoredAgent>& agents) {
    auto config = config_for(home);
    std::filesystem::create_directories(config.data_dir);
    auto opened =
        memory::open_memory_substrate(config.data_dir / "marlquin.db", 0.1f, config.memory);
    ASSERT_TRUE(opened) << opened.error().text();
    for (const auto& a : agents) ASSERT_TRUE((*opened)->agents().save_agent(a));
  }

  // Reads the rows through a substrate of its own, so it sees what reached the database and not
  // what a kernel holds in memory.
  std::vector<memory::StoredAgent> reload() {
    auto opened = memory::open_memory_substrate(home.path() / "data" / "marlquin.db", 0.1f, {});
    EXPECT_TRUE(opened);
    auto rows = (*opened)->agents().load_all_agents();
    EXPECT_TRUE(rows);
    return *rows;
  }
};

// Three agents cover the outcomes of comparing a file with the stored manifest: merged, left aside
// and unreadable. All three must remain, and a bad file must not stop the boot.
TEST_F(RestoreFixture, AgentsOnDiskAndInTheDatabaseAreMerged) {
  auto alpha = stored("alpha");  // its file changes the tools: merged
  auto beta = stored("beta");    // its file changes only the schedule: left aside
  // Already switched on for beta and gamma, so the migration of older agents does not change them
  // and only the comparison with the file is tested.
  beta.manifest.vesk_runtime_engine = true;
  auto gamma = stored("gamma");  // its file is not TOML: the stored manifest stays
  gamma.manifest.vesk_runtime_engine = true;
  save({alpha, beta, gamma});

  // The file is found by the folder name, not by the name inside it: the agent is still "alpha"
  // after the boot although its file says "alpha-on-disk".
  home.write("agents/alpha/agent.toml", R"(name = "alpha-on-disk"
description = "disk alpha"
vesk_runtime_engine = false
[model]
provider = "openai"
model = "disk-model"
[capabilities]
tools = ["file_read", "web_fetch"]
)");
  // Description, provider, model and tools repeat the values from stored(), so the schedule is the
  // change that the comparison meets.
  home.write("agents/beta/agent.toml", R"(name = "beta"
description = "stored beta"
vesk_runtime_engine = true
[schedule]
continuous = { check_interval_secs = 60 }
[model]
provider = "groq"
model = "stored-model"
system_prompt = "You are a helpful AI agent."
[capabilities]
tools = ["file_read"]
)");
  home.write("agents/gamma/agent.toml", "this is [not toml");

  base::LogCapture capture;
  auto config = config_for(home);
  // The daily limit of the budget is expected in the restored agent's resources as 20.0, although
  // neither the test's stored agents nor the files mention it.
  config.budget.max_daily_usd = 20.0;
  auto kernel = boot(config);
  ASSERT_TRUE(kernel);
  auto& registry = kernel->agents().registry();
  ASSERT_EQ(registry.size(), 3u);  // no default assistant beside restored agents

  auto a = registry.find_agent_entry_by_name("alpha");
  ASSERT_TRUE(a);
  // The merge takes each part from its own side: the tools, with web_fetch added, come from the
  // file, while description and model stay as stored even though the file names others.
  EXPECT_EQ(a->manifest.capabilities.tools, (std::vector<std::string>{"file_read", "web_fetch"}));
  EXPECT_EQ(a->manifest.description, "stored alpha");  // dashboard-held: from the store
  EXPECT_EQ(a->manifest.model.model, "stored-model");
  EXPECT_EQ(a->state, types::AgentState::Running);
  EXPECT_EQ(a->manifest.resources.max_cost_per_day_usd, 20.0);
  // The explicit false on disk prevents the migration; the merge keeps the stored switch.
  EXPECT_FALSE(a->manifest.vesk_runtime_engine);
  EXPECT_EQ(testing::field_of(capture,
                              "Agent TOML on disk differs from DB, merging (structural fields from "
                              "disk, dashboard-held manifest fields preserved from DB)",
                              "agent"),
            "alpha");

  auto b = registry.find_agent_entry_by_name("beta");
  ASSERT_TRUE(b);
  // The file asks for a continuous schedule, so a reactive one here shows that the file was not
  // merged.
  EXPECT_TRUE(std::holds_alternative<types::ScheduleMode::Reactive>(b->manifest.schedule.value))
      << "a change of the schedule alone is not merged";

  EXPECT_TRUE(
      logged(capture, base::LogLevel::warn, "Invalid agent TOML on disk, using DB version: "));
  bool path_logged = false;
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("Invalid agent TOML on disk")) continue;
    for (const auto& field : record.fields) {
      if (field.key == "path") {
        // The field is read as a string; std::get would throw if the path were logged as another
        // type. The folder in the path tells whose file was rejected.
        path_logged = std::get<std::string>(field.value).ends_with("gamma/agent.toml");
      }
    }
  }
  EXPECT_TRUE(path_logged);
  EXPECT_EQ(registry.find_agent_entry_by_name("gamma")->manifest.description, "stored gamma");

  // The merged manifest was saved.
  for (const auto& row : reload()) {
    // The kernel is still running here, so the two tools must have been written during the boot
    // and not only at shutdown.
    if (row.name == "alpha") {
      EXPECT_EQ(row.manifest.capabilities.tools.size(), 2u);
    }
  }
}

// The first kernel and its capture live in an inner scope, so both are gone before the rows are
// read and the second boot starts.
TEST_F(RestoreFixture, LegacyAgentWithoutFileIsMigratedOnce) {
  auto legacy = stored("legacy");
  save({legacy});
  {
    base::LogCapture capture;
    auto kernel = boot(config_for(home));
    ASSERT_TRUE(kernel);
    EXPECT_TRUE(
        logged(capture, base::LogLevel::info, "Migrated legacy agent to vesk_runtime_engine=true"));
  }
  // The switch must be true in the stored row itself; that is what leaves the second boot nothing
  // to migrate.
  EXPECT_TRUE(reload().front().manifest.vesk_runtime_engine);
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  EXPECT_FALSE(logged(capture, base::LogLevel::info, "Migrated legacy agent"));
}

// A restored agent's routing models are checked against the catalog: one warning per model the
// catalog lacks, naming the agent; an agent without routing is not checked.
TEST_F(RestoreFixture, UnknownRoutingModelsAreWarnedAboutPerAgent) {
  auto routed = stored("routed");
  types::ModelRoutingConfig routing;
  routing.medium_model = "no-such-model-anywhere";
  routed.manifest.routing = routing;
  // The second agent has no routing; a warning for it would add an entry to the list and fail the
  // comparison.
  save({routed, stored("plain")});
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  std::vector<std::string> warned;
  for (const auto& record : capture.records()) {
    // Any warning of this kind is collected, not only the one expected, so a second one for the
    // same model or another agent is noticed.
    if (record.level == base::LogLevel::warn && record.message.ends_with("not found in catalog")) {
      warned.push_back(record.message);
      EXPECT_EQ(testing::field_of(capture, record.message, "agent"), "routed");
    }
  }
  EXPECT_EQ(warned,
            std::vector<std::string>{"Model 'no-such-model-anywhere' not found in catalog"});
}

// A restored proactive agent's conditions become its triggers when the background services
// start, as they do for a spawned one; a condition that is not understood gives none.
TEST_F(RestoreFixture, RestoredProactiveAgentGetsItsTriggersAtStart) {
  auto watcher = stored("watcher");
  watcher.manifest.schedule.value =
      types::ScheduleMode::Proactive{{"event:agent_spawned", "memory:notes.*", "whenever"}};
  save({watcher});
  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  // The boot alone registers nothing for a restored agent; its triggers come only with the start
  // below.
  EXPECT_TRUE(kernel->triggers().engine().list_triggers(watcher.id).empty());
  // One spawned before the start has its trigger from the spawn, and gets no second one.
  auto spawned_manifest = types::default_agent_manifest();
  spawned_manifest.name = "spawned-watcher";
  spawned_manifest.schedule.value = types::ScheduleMode::Proactive{{"event:agent_terminated"}};
  auto spawned = kernel->agents().spawn_agent(std::move(spawned_manifest));
  ASSERT_TRUE(spawned) << spawned.error().text();
  // Checked before the start, so that the later check can tell a second registration from the one
  // made by the spawn.
  ASSERT_EQ(kernel->triggers().engine().list_triggers(*spawned).size(), 1u);
  kernel->start_background_agents();
  std::vector<Trigger> triggers;
  // The start works on another thread, so the triggers are polled for up to 250 times 20 ms, about
  // 5 seconds.
  for (int i = 0; i < 250 && triggers.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    triggers = kernel->triggers().engine().list_triggers(watcher.id);
  }
  ASSERT_EQ(triggers.size(), 2u);
  std::set<std::string> prompts;
  for (const auto& trigger : triggers) prompts.insert(trigger.prompt_template);
  // The braces around "event" must still be there: the trigger stores a template, not a text with
  // the event filled in.
  EXPECT_TRUE(prompts.contains(
      "[PROACTIVE ALERT] Condition 'event:agent_spawned' matched: {{event}}. Review and take "
      "appropriate action. Agent: watcher"));
  // Every loop is started (and every trigger registered) before this line.
  for (int i = 0; i < 250 && !logged(capture, base::LogLevel::info, "background agent loop(s)");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The two loops belong to the restored watcher and the spawned one. Waiting for this line
  // matters for the next check: looked at earlier, a duplicate trigger might simply not have been
  // registered yet.
  ASSERT_TRUE(logged(capture, base::LogLevel::info, "Started 2 background agent loop(s)"));
  EXPECT_EQ(kernel->triggers().engine().list_triggers(*spawned).size(), 1u);
  kernel->shutdown();
}

// The marker in the metadata decides, not the name: the user's agent shares the prefix and
// survives. Both marked agents go, and neither of them has a cron job here.
TEST_F(RestoreFixture, OnlyMarkedProbeAgentsAreCleanedUp) {
  auto mine = stored("offline-cron-mine");  // a user's agent: same prefix, not marked
  // Written with capitals so that the family must be recognised without regard to case.
  auto probe1 = stored("Offline-Cron-A");
  auto probe2 = stored("offline-cron-b");
  probe1.manifest.metadata[std::string(kInternalProbeMarker)] = true;
  probe2.manifest.metadata[std::string(kInternalProbeMarker)] = true;
  for (auto* a : {&mine, &probe1, &probe2}) a->manifest.vesk_runtime_engine = true;
  save({mine, probe1, probe2});
  home.write("agents/offline-cron-b/notes.txt", "x");

  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : kernel->agents().registry().list()) out.push_back(e.name);
    return out;
  }();
  EXPECT_EQ(names, std::vector<std::string>{"offline-cron-mine"});

  // The family is the matching prefix and not the whole name: "allow-ir-offline" gives
  // "allow-ir-off", while "allowlist-prob" belongs to no family.
  EXPECT_EQ(probe_family("allowlist-prob"), std::nullopt);
  EXPECT_EQ(probe_family("allow-ir-offline"), "allow-ir-off");
}

// The family's keeper is the member with the most cron jobs; the others' jobs move to it
// before they are removed, and the move is reported with both ends.
TEST_F(RestoreFixture, ProbeFamilyKeeperTakesTheOtherMembersCronJobs) {
  auto busy = stored("offline-cron-a");
  auto idle = stored("offline-cron-b");
  for (auto* a : {&busy, &idle}) {
    a->manifest.metadata[std::string(kInternalProbeMarker)] = true;
    a->manifest.vesk_runtime_engine = true;
  }
  idle.created_at = busy.created_at + std::chrono::seconds(5);  // newer, but fewer jobs
  save({busy, idle});
  // Builds one job entry for the given agent. The jobs differ only in id, name, owner and creation
  // time, so the number of jobs per agent is what separates the two probes.
  auto job_of = [](const AgentId& agent, const std::string& name) {
    CronJob job;
    job.id = base::new_uuid_v4();
    job.agent_id = agent;
    job.name = name;
    job.schedule = {types::CronSchedule::Every{600}};
    job.action = {types::CronAction::SystemEvent{"x"}};
    job.delivery = {types::CronDelivery::None{}};
    job.created_at = std::chrono::system_clock::now();
    return JobMeta{job};
  };
  const auto moved = job_of(idle.id, "idle-job");
  // The job file is written directly, before the boot, with 2 jobs for one agent and 1 for the
  // other.
  home.write("cron_jobs.json",
             write_job_file({job_of(busy.id, "busy-1"), job_of(busy.id, "busy-2"), moved}));

  base::LogCapture capture;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  EXPECT_FALSE(kernel->agents().registry().find_agent_entry_by_name("offline-cron-b"));
  ASSERT_TRUE(kernel->agents().registry().find_agent_entry_by_name("offline-cron-a"));
  // Looked up by its old id: the job itself is kept and only its agent changes.
  auto meta = kernel->cron().jobs().get_cron_job_meta(moved.job.id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->job.agent_id, busy.id);
  constexpr std::string_view kMoved = "Reassigned cron jobs while consolidating probe agent family";
  EXPECT_EQ(testing::field_of(capture, kMoved, "from"), "offline-cron-b");
  EXPECT_EQ(testing::field_of(capture, kMoved, "to"), "offline-cron-a");
  EXPECT_EQ(testing::field_of(capture, kMoved, "to_id"), base::to_string(busy.id));
  EXPECT_EQ(testing::field_of(capture, kMoved, "migrated"), "1");
  kernel->shutdown();
}

// The driver chain with a factory that builds only the providers a test allows.
struct ChainCase {
  // Names for which the test's factory gives a driver; any other provider fails as if its key were
  // missing.
  std::set<std::string> buildable;
  // What the look-up answers during detection; a name not in the map is unset, while an empty
  // value is passed on as empty.
  std::map<std::string, std::string> env;
  std::vector<std::pair<std::string, std::string>> fallbacks;  // provider, model
  // The providers that were built, in the order in which the chain tries them.
  std::vector<std::string> expected_providers;
  std::vector<std::string> expected_models;  // of the fallback chain; empty: not a chain
  // Read from the configuration after the build. Only detection changes it: when mistral is built
  // as a fallback, the default provider stays "openrouter".
  std::string expected_default_provider;
};

// Each case runs the whole build with a factory and variables of its own. In the first, the
// fallback's model "groq/llama-3" must become "llama-3", without the provider's prefix.
TEST(DriverChain, PrimaryAutoDetectionAndFallbacks) {
  TestHome home;
  const std::vector<ChainCase> cases = {
      // Primary builds; a fallback builds too: a two-entry chain, the primary keeps the model.
      {{"openrouter", "groq"},
       {},
       {{"groq", "groq/llama-3"}},
       {"openrouter", "groq"},
       {"", "llama-3"},
       "openrouter"},
      // Primary fails; an empty OPENAI key is passed over and anthropic is detected.
      {{"anthropic"},
       {{"OPENAI_API_KEY", ""}, {"ANTHROPIC_API_KEY", "k"}},
       {},
       {"anthropic"},
       {},
       "anthropic"},
      // Only GOOGLE_API_KEY: gemini.
      {{"gemini"}, {{"GOOGLE_API_KEY", "k"}}, {}, {"gemini"}, {}, "gemini"},
      // Primary and detection fail, one fallback builds: it alone, no model replacement.
      {{"mistral"}, {}, {{"mistral", "openai/other"}}, {"mistral"}, {}, "openrouter"},
      // Nothing builds.
      {{}, {}, {{"mistral", "m"}}, {}, {}, "openrouter"},
  };
  for (const auto& c : cases) {
    types::KernelConfig config;
    for (const auto& [p, m] : c.fallbacks) {
      types::FallbackProviderConfig f;
      f.provider = p;
      f.model = m;
      config.fallback_providers.push_back(f);
    }
    // The builder refers to the current case by reference, which is fine because the factory lives
    // only for this turn of the loop.
    runtime::LlmDriverFactory factory(
        config.llm, std::make_shared<runtime::LlmMetricsRegistry>(),
        [&](const runtime::DriverConfig& dc)
            -> std::expected<runtime::SharedLlmDriver, runtime::LlmError> {
          if (!c.buildable.contains(dc.provider)) {
            return std::unexpected(runtime::LlmError::missing_api_key("no key for " + dc.provider));
          }
          // Any driver would do here: no call is made, only its place in the chain is looked at.
          return std::make_shared<runtime::NoProviderDriver>();
        });
    // No such file was written to this home, so keys can come only from the look-up.
    CredentialResolver credentials(home.path() / ".env");
    runtime::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Takes the configuration by reference and may change the default model, which is why every
    // case starts from a new one.
    auto chain = build_driver_chain(config, factory, credentials, lookup);
    EXPECT_EQ(chain.report.providers, c.expected_providers);
    EXPECT_EQ(config.default_model.provider, c.expected_default_provider);
    // The cast gives null when a single driver was returned directly. A case without expected
    // models requires exactly that, so one working provider must not be wrapped in a chain.
    const auto* fallback = dynamic_cast<const runtime::FallbackDriver*>(chain.driver.get());
    if (c.expected_models.empty()) {
      EXPECT_EQ(fallback, nullptr);
    } else {
      ASSERT_NE(fallback, nullptr);
      std::vector<std::string> models;
      for (const auto& e : fallback->drivers()) models.push_back(e.model);
      EXPECT_EQ(models, c.expected_models);
    }
  }
  // The detected provider's model and variable replace the default model.
  types::KernelConfig config;
  // Here only anthropic can be built and only its key is set, so the primary fails and detection
  // has to replace model and key variable along with the provider.
  runtime::LlmDriverFactory factory(
      config.llm, std::make_shared<runtime::LlmMetricsRegistry>(),
      [](const runtime::DriverConfig& dc)
          -> std::expected<runtime::SharedLlmDriver, runtime::LlmError> {
        if (dc.provider != "anthropic")
          return std::unexpected(runtime::LlmError::missing_api_key("x"));
        return std::make_shared<runtime::NoProviderDriver>();
      });
  CredentialResolver credentials(home.path() / ".env");
  // Only the chain's change of the configuration is looked at here.
  (void)build_driver_chain(config, factory, credentials, [](std::string_view n) {
    return n == "ANTHROPIC_API_KEY" ? std::optional<std::string>("k") : std::nullopt;
  });
  EXPECT_EQ(config.default_model.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(config.default_model.api_key_env, "ANTHROPIC_API_KEY");
}

// The variables are tried in a fixed order and the first usable one decides. The order comes from
// the function under test, not from the map, which would put anthropic before openai.
TEST(DriverChain, ProviderDetectionTakesTheFirstSetKeyVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    // Empty when no provider is to be found.
    std::optional<std::array<std::string, 3>> expected;  // provider, model, variable
  };
  // With both Google variables set, GEMINI_API_KEY wins; GOOGLE_API_KEY is used only when it
  // stands alone. The value "\xff" is not valid UTF-8 and is passed over like an empty one, so the
  // next variable, for xai, is taken.
  const std::vector<Case> cases = {
      {{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}},
       {{"openai", "gpt-4o", "OPENAI_API_KEY"}}},
      {{{"GOOGLE_API_KEY", "g"}}, {{"gemini", "gemini-2.5-flash", "GOOGLE_API_KEY"}}},
      {{{"GOOGLE_API_KEY", "g"}, {"GEMINI_API_KEY", "g"}},
       {{"gemini", "gemini-2.5-flash", "GEMINI_API_KEY"}}},
      // Empty is unset; a blank is a value.
      {{{"OPENAI_API_KEY", ""}, {"COHERE_API_KEY", " "}},
       {{"cohere", "command-r-plus", "COHERE_API_KEY"}}},
      {{{"OPENROUTER_API_KEY", "\xff"}, {"XAI_API_KEY", "x"}}, {{"xai", "grok-2", "XAI_API_KEY"}}},
      {{{"SOME_OTHER_KEY", "k"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = detect_provider_from_env([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    // Both sides are known to agree at this point, so an empty result was the expected one and has
    // no parts to compare.
    if (!found) continue;
    EXPECT_EQ(found->provider, (*c.expected)[0]);
    EXPECT_EQ(found->model, (*c.expected)[1]);
    EXPECT_EQ(found->api_key_env, (*c.expected)[2]);
  }
}

TEST(DriverChain, DotenvKeysAreFoundBeforeTheEnvironment) {
  TestHome home;
  // The quotes around the first value must be removed and the blanks around "OTHER" and "plain"
  // trimmed. The line without an equals sign must be skipped without ending the reading, since
  // OTHER comes after it.
  home.write(".env",
             "# keys\nGROQ_API_KEY=\"from-file\"\nexport VELMIROS_TEST_EXPORTED=e\n"
             "BROKEN LINE\nOTHER = plain \n");
  CredentialResolver credentials(home.path() / ".env");
  // No CleanEnv is used in this test, so the value from the file has to come back even if the
  // process has a GROQ_API_KEY of its own.
  EXPECT_EQ(credentials.lookup("GROQ_API_KEY"), "from-file");
  // No shell syntax: the line names "export VELMIROS_TEST_EXPORTED".
  EXPECT_EQ(credentials.lookup("VELMIROS_TEST_EXPORTED"), std::nullopt);
  EXPECT_EQ(credentials.lookup("export VELMIROS_TEST_EXPORTED"), "e");
  EXPECT_EQ(credentials.lookup("OTHER"), "plain");
  EXPECT_EQ(credentials.lookup(""), std::nullopt);
}

// The agents and threads are set up so that long waits are pending when the shutdown comes: a loop
// of one hour and a consolidation of six.
TEST(KernelShutdown, StopsEveryServiceThreadPromptlyAndStoresSuspendedAgents) {
  TestHome home;
  CleanEnv env;
  auto config = config_for(home);
  config.memory.consolidation_interval_hours = 6;
  auto kernel = boot(config);
  ASSERT_TRUE(kernel);
  auto manifest = types::default_agent_manifest();
  manifest.name = "looper";
  manifest.schedule.value = types::ScheduleMode::Periodic{"every 1h"};
  ASSERT_TRUE(kernel->agents().spawn_agent(manifest));

  // Created only after the boot, so it holds the records of the start and the shutdown.
  base::LogCapture capture;
  kernel->start_background_agents();
  // The staggered start runs on its own thread; give it a moment to start the loop.
  for (int i = 0; i < 100 && kernel->background().loop_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Two agents exist but only the periodic one has a loop; the default assistant gets none.
  EXPECT_EQ(kernel->background().loop_count(), 1u);
  EXPECT_GE(kernel->service_thread_count(), 4u);  // heartbeat, retention, consolidation, cron

  const auto started = std::chrono::steady_clock::now();
  kernel->shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  // Far below the hour the loop would sleep, so the shutdown has to wake the threads and cannot
  // wait for their next pass.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(kernel->service_thread_count(), 0u);
  EXPECT_EQ(kernel->background().loop_count(), 0u);
  EXPECT_TRUE(kernel->supervisor()->is_shutting_down());
  EXPECT_TRUE(logged(capture, base::LogLevel::info, "Heartbeat monitor stopping (shutdown)"));
  // The two agents are the default assistant and the looper.
  EXPECT_TRUE(
      logged(capture, base::LogLevel::info, "Marlquin kernel shut down (2 agents preserved)"));

  // The state is checked twice, first in the registry and then in the stored rows, because either
  // could be changed without the other.
  for (const auto& e : kernel->agents().registry().list()) {
    EXPECT_EQ(e.state, types::AgentState::Suspended);
  }
  auto rows = kernel->memory()->agents().load_all_agents();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) EXPECT_EQ(row.state, types::AgentState::Suspended) << row.name;
}

TEST(KernelShutdown, AnAgentRowThatCannotBeStoredIsLeftWithoutALogLine) {
  TestHome home;
  CleanEnv env;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  {
    // The connection is held only in this scope and given back before the shutdown, which needs
    // the database itself.
    auto connection = kernel->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->db().exec("CREATE TRIGGER refuse_agent_rows BEFORE UPDATE ON agents "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  base::LogCapture capture;
  kernel->shutdown();
  // Only the records after the boot are searched, because the capture starts right before the
  // shutdown; the boot without a provider logs a warning of its own.
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, base::LogLevel::warn) << record.message;
  }
  // The closing line still comes and counts the agent, so the refused row does not cut the
  // shutdown short.
  EXPECT_TRUE(
      logged(capture, base::LogLevel::info, "Marlquin kernel shut down (1 agents preserved)"));
}

// A last tick of 0 means that no pass has run yet. Half a second is long enough for a pass made
// right at the start to show, and far from the 15 seconds of the first regular one.
TEST(CronTick, FirstPassComesOnePeriodAfterTheStart) {
  TestHome home;
  CleanEnv env;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  kernel->start_background_agents();
  // The heartbeat monitor's first pass runs at once; the cron tick's waits its 15 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kernel->cron().last_tick(), 0u);
  kernel->shutdown();
}

TEST(HeartbeatMonitor, FirstPassRecoversACrashedAgentAtOnce) {
  TestHome home;
  CleanEnv env;
  auto kernel = boot(config_for(home));
  ASSERT_TRUE(kernel);
  // On a fresh home the only agent is the default assistant.
  const auto id = kernel->agents().registry().list().front().id;
  // Set before the services start, so the monitor's very first pass already finds the crashed
  // agent.
  ASSERT_TRUE(kernel->agents().registry().set_agent_state(id, types::AgentState::Crashed));
  base::LogCapture capture;
  kernel->start_background_agents();
  // Waits at most 200 times 10 ms, 2 seconds, for the state to change; the checks after the loop
  // decide whether it did.
  for (int i = 0; i < 200; ++i) {
    if (kernel->agents().registry().agent_entry_snapshot(id)->state == types::AgentState::Running) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kernel->agents().registry().agent_entry_snapshot(id)->state,
            types::AgentState::Running);
  EXPECT_TRUE(
      capture.contains(base::LogLevel::info, "Auto-recovering crashed agent (attempt 1/3)"));
  kernel->shutdown();
}

// A text that cannot be read is not an error: it gives 300 seconds and a warning that says so. The
// test first reads texts directly and then follows one through an executor.
TEST(ScheduleText, IntervalsAndVisibleWarnings) {
  // Case and outer blanks do not matter, and the blanks include U+00A0 and U+2003: "  Every 2H  "
  // is 2 times 3600, so 7200. A missing unit, a sign of minus, a fraction or a missing blank after
  // "every" all fall back to 300. So does the number with twenty nines, which does not fit into 64
  // bits.
  const std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::string_view>>> cases =
      {
          {"every 30s", 30, std::nullopt},
          {"  Every 2H  ", 7200, std::nullopt},
          {"every 10 m", 600, std::nullopt},
          {"every +15s", 15, std::nullopt},
          {"every 1d", 86400, std::nullopt},
          {"\u00a0EVERY 10M\u2003", 600, std::nullopt},
          {"every 10\u2003m", 600, std::nullopt},
          {"every 5", 300, kUnparseableCronMessage},
          {"every -5m", 300, kUnparseableCronMessage},
          {"every 1.5h", 300, kUnparseableCronMessage},
          {"every5m", 300, kUnparseableCronMessage},
          {"every 99999999999999999999s", 300, kUnparseableCronMessage},
          {"0 9 * * *", 300, kUnparseableCronMessage},
          {"*/5 * * * mon-fri", 300, kUnparseableCronMessage},
      };
  for (const auto& [text, secs, warning] : cases) {
    auto interval = read_cron_interval(text);
    EXPECT_EQ(interval.seconds, secs) << text;
    EXPECT_EQ(interval.warning.has_value(), warning.has_value()) << text;
    // The texts are compared only when both exist; a difference in presence was already reported
    // by the line before.
    if (warning && interval.warning) {
      EXPECT_EQ(*interval.warning, *warning) << text;
    }
  }

  // A periodic agent whose text is a five-field expression: WARN at start, with the text as read.
  auto supervisor = std::make_shared<Supervisor>();
  BackgroundExecutor executor(supervisor);
  base::LogCapture capture;
  const auto id = base::new_uuid_v4();
  // The callback returns a future that is already fulfilled, so a tick would count as finished at
  // once.
  executor.start_agent_schedule_loop(id, "daily", {types::ScheduleMode::Periodic{"0 9 * * *"}},
                                     [](const base::Uuid&, std::string) {
                                       // The promise ends with the call, but its shared state
                                       // lives on in the returned future, so the result stays
                                       // readable.
                                       std::promise<void> p;
                                       p.set_value();
                                       return p.get_future().share();
                                     });
  std::vector<std::string> warned;
  // The log is read right after the start without a wait, so the warning has to be logged before
  // that call returns and not at the first tick.
  for (const auto& record : capture.records()) {
    if (record.level != base::LogLevel::warn || record.message != kUnparseableCronMessage) continue;
    for (const auto& field : record.fields) warned.push_back(field.key);
  }
  // One warning, carrying the text as read and nothing else.
  EXPECT_EQ(warned, std::vector<std::string>{"cron"});
  // The warning is also kept per agent, where it can be looked up after the log line is gone; at()
  // throws if there is none.
  EXPECT_EQ(executor.schedule_warnings().at(id), kUnparseableCronMessage);
  executor.stop_agent_schedule_loop(id);
  EXPECT_EQ(executor.loop_count(), 0u);
}

TEST(ScheduleLoop, ContinuousLoopTicksAtOnceAndEndsOnShutdownSignal) {
  auto supervisor = std::make_shared<Supervisor>();
  BackgroundExecutor executor(supervisor);
  // The loop calls back on its own thread, so the list of prompts is touched only under this
  // mutex.
  std::mutex m;
  std::vector<std::string> prompts;
  const auto id = base::new_uuid_v4();
  // With an interval of 3600 seconds a second tick cannot fall into the test, so exactly one
  // prompt shows that the first came at once.
  executor.start_agent_schedule_loop(id, "worker", {types::ScheduleMode::Continuous{3600}},
                                     [&](const base::Uuid&, std::string prompt) {
                                       std::lock_guard lock(m);
                                       prompts.push_back(std::move(prompt));
                                       std::promise<void> p;
                                       p.set_value();
                                       return p.get_future().share();
                                     });
  for (int i = 0; i < 100; ++i) {
    {
      // The lock covers only the look at the list and is released before the sleep; held across
      // it, it would keep the callback from adding its prompt.
      std::lock_guard lock(m);
      if (!prompts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(m);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(prompts[0].starts_with("[AUTONOMOUS TICK]"));
    EXPECT_TRUE(prompts[0].ends_with("Agent: worker"));
  }
  base::LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  // The signal is given first and the loops are then stopped. This has to happen before the test
  // returns, because the callback refers to the mutex and the prompts, which are declared after
  // the executor and so destroyed before it.
  supervisor->initiate_graceful_shutdown();
  executor.stop_all();
  // The loop would sleep for most of an hour, so ending within 2 seconds shows that its wait is
  // interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Builds an entry that was last active the given number of seconds ago. Idle times count from this
// call, so the judgement must follow promptly.
AgentEntry agent_entry(std::string name, types::ScheduleMode schedule, std::int64_t idle_secs,
                       types::AgentState state = types::AgentState::Running) {
  AgentEntry e;
  e.id = base::new_uuid_v4();
  e.name = std::move(name);
  e.manifest.schedule = std::move(schedule);
  e.state = state;
  const auto now = std::chrono::system_clock::now();
  e.last_active = now - std::chrono::seconds(idle_secs);
  // Created an hour before its last activity, so the entry does not pass for a new agent that has
  // not worked yet; the "fresh" case below overrides this.
  e.created_at = e.last_active.load() - std::chrono::hours(1);
  return e;
}

// Entries sit on both sides of each limit: 1800 seconds still pass for the periodic agent and 1801
// do not; with a continuous interval of 600 the pair is 1320 and 1321. The two sides are one
// second apart, so the check has to run within a second of building the entries.
TEST(Heartbeat, JudgementByScheduleAndTurnWatchdog) {
  HeartbeatConfig config;
  types::TurnWatchdogSettings watchdog;
  TurnPhaseTable phases;
  const auto periodic = types::ScheduleMode{types::ScheduleMode::Periodic{"every 1h"}};
  const auto continuous = types::ScheduleMode{types::ScheduleMode::Continuous{600}};
  std::vector<AgentEntry> agents = {
      agent_entry("periodic-ok", periodic, 1800),
      agent_entry("periodic-late", periodic, 1801),
      agent_entry("continuous-ok", continuous, 1320),
      agent_entry("continuous-late", continuous, 1321),
      agent_entry("reactive", {}, 999999),
      agent_entry("crashed", {}, 5, types::AgentState::Crashed),
      agent_entry("suspended", periodic, 999999, types::AgentState::Suspended),
      agent_entry("stuck", {}, 5),
  };
  agents.push_back(agent_entry("fresh", periodic, 99999));
  // Only 5 seconds lie between creation and last activity. Such an agent counts as not yet started
  // on its work and is left out, although it has been idle for 99999 seconds.
  agents.back().created_at = agents.back().last_active.load() - std::chrono::seconds(5);
  AgentRegistry registry;
  for (const auto& agent : agents) ASSERT_TRUE(registry.register_agent(agent)) << agent.name;
  // Index 7 is "stuck". It was active 5 seconds ago, so only its turn, 901 seconds in one phase,
  // can make it unresponsive.
  phases.insert(agents[7].id,
                TurnPhaseEntry{runtime::TurnPhaseKind::Thinking,
                               std::chrono::steady_clock::now() - std::chrono::seconds(901)});
  const auto results =
      check_agent_health(registry, config, phases, watchdog, std::chrono::system_clock::now());
  std::map<std::string, bool> verdict;
  for (const auto& r : results) verdict[r.name] = r.unresponsive;
  // The whole map is compared, so an agent that should be skipped, such as "reactive", "suspended"
  // or "fresh", fails the test by merely appearing in it.
  EXPECT_EQ(verdict, (std::map<std::string, bool>{{"periodic-ok", false},
                                                  {"periodic-late", true},
                                                  {"continuous-ok", false},
                                                  {"continuous-late", true},
                                                  {"crashed", true},
                                                  {"stuck", true}}));

  // One notice per agent in 300 seconds. After the one at 1000, a call at 1299 is refused and one
  // at 1300 passes. Clearing forgets that time, so 1301 passes although only a second has gone by.
  HealthNotifyGate gate(300);
  const auto id = base::new_uuid_v4();
  EXPECT_TRUE(gate.should_notify(id, 1000));
  EXPECT_FALSE(gate.should_notify(id, 1299));
  EXPECT_TRUE(gate.should_notify(id, 1300));
  gate.clear(id);
  EXPECT_TRUE(gate.should_notify(id, 1301));
}

// The monitor judges the registry's live entries in place; the turn phase of an agent that is
// not running is dropped, a running agent's stays.
TEST(Heartbeat, TheRegistryIsJudgedInPlaceAndOnlyRunningAgentsKeepTheirTurnPhases) {
  HeartbeatConfig config;
  // With this limit set, a reactive agent is judged by its idle time too: 601 seconds are late,
  // where the test above gave no verdict for 999999.
  config.reactive_idle_timeout_secs = 600;
  types::TurnWatchdogSettings watchdog;
  const auto periodic = types::ScheduleMode{types::ScheduleMode::Periodic{"every 1h"}};
  std::vector<AgentEntry> agents = {
      agent_entry("periodic-ok", periodic, 1800),
      agent_entry("periodic-late", periodic, 1801),
      agent_entry("reactive-late", {}, 601),
      agent_entry("crashed", {}, 5, types::AgentState::Crashed),
      agent_entry("suspended-in-turn", periodic, 5, types::AgentState::Suspended),
      agent_entry("stuck", {}, 5),
  };
  AgentRegistry registry;
  for (const auto& agent : agents) ASSERT_TRUE(registry.register_agent(agent)) << agent.name;
  const auto stalled = std::chrono::steady_clock::now() - std::chrono::seconds(901);
  TurnPhaseTable phases;
  // Entries 4 and 5 are the suspended agent and the stuck one. Both get the same stalled phase, so
  // only their state can explain a different outcome.
  for (std::size_t at : {4u, 5u}) {
    phases.insert(agents[at].id, TurnPhaseEntry{runtime::TurnPhaseKind::Thinking, stalled});
  }
  std::map<std::string, bool> verdict;
  for (const auto& r :
       check_agent_health(registry, config, phases, watchdog, std::chrono::system_clock::now())) {
    verdict[r.name] = r.unresponsive;
  }
  // Collected after the check, since the check itself is what removes phases from the table.
  std::set<std::string> left;
  for (const auto& agent : agents) {
    if (phases.contains(agent.id)) left.insert(agent.name);
  }
  // The suspended agent has no verdict despite its stalled phase, so losing the phase below is the
  // only effect the check has on it.
  EXPECT_EQ(verdict, (std::map<std::string, bool>{{"periodic-ok", false},
                                                  {"periodic-late", true},
                                                  {"reactive-late", true},
                                                  {"crashed", true},
                                                  {"stuck", true}}));
  EXPECT_EQ(left, std::set<std::string>{"stuck"});
}

}  // namespace
}  // namespace velmiros::kernel
