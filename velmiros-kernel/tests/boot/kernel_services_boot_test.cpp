// Kernel services reached from boot on a real home: paired devices stored by the pairing hook and
// restored by the next boot, trigger registration guarded by the agent check, the boot's
// curated-catalog and learnings-export steps, and its program-library and toolchain-readiness
// steps (the venv played by stand-in `python` and `vesk` scripts).
#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;

std::shared_ptr<Kernel> boot(const TestHome& home, const test_support::FakeProviderServer& server,
                             bool pairing) {
  auto config = testing::fake_provider_kernel_config(home, server);
  config.pairing.enabled = pairing;
  config.dunmarro_workspace.workspace_path = home.path() / "skills-ws";
  auto booted = boot_with_config(std::move(config));
  EXPECT_TRUE(booted) << (booted ? "" : booted.error().text());
  return booted ? *booted : nullptr;
}

TEST(KernelServicesBoot, PairedDevicesSurviveARestart) {
  TestHome home;
  test_support::FakeProviderServer server;
  {
    auto kernel = boot(home, server, true);
    ASSERT_TRUE(kernel);
    auto request = kernel->pairing().create_pairing_request();
    ASSERT_TRUE(request) << request.error().text();
    const auto at = base::parse_rfc3339("2026-05-01T10:00:00Z").value();
    auto paired = kernel->pairing().complete_pairing(
        request->token, PairedDevice{"phone-1", "My phone", "ios", at, at, "push-xyz"});
    ASSERT_TRUE(paired) << paired.error().text();
    // Stored in UTC with the numeric offset, and a whole second without a fraction.
    auto rows = kernel->memory()->paired_devices().load_paired_devices();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].at("paired_at"), "2026-05-01T10:00:00+00:00");
    EXPECT_EQ((*rows)[0].at("last_seen"), "2026-05-01T10:00:00+00:00");
    kernel->shutdown();
  }
  base::LogCapture capture;
  auto kernel = boot(home, server, true);
  ASSERT_TRUE(kernel);
  const auto devices = kernel->pairing().paired_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].display_name, "My phone");
  EXPECT_EQ(devices[0].push_token, "push-xyz");
  EXPECT_EQ(base::format_rfc3339(devices[0].paired_at), "2026-05-01T10:00:00Z");
  EXPECT_EQ(testing::field_of(capture, "Loaded paired devices from database", "count"), "1");
  // The boot's later steps ran: no program is in the library, so the curated synchronisation
  // changes nothing and says nothing; the workspace is missing and is not created.
  EXPECT_FALSE(capture.contains(base::LogLevel::info, "Curated VESK cron jobs synced"));
  EXPECT_TRUE(capture.contains(base::LogLevel::debug,
                               "Skills workspace path does not exist; skipping learnings export"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "skills-ws"));
  kernel->shutdown();
  kernel.reset();

  // Switched off, pairing neither reads the stored devices nor removes them.
  capture.clear();
  auto off = boot(home, server, false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->pairing().paired_devices().empty());
  EXPECT_FALSE(capture.contains(base::LogLevel::info, "Loaded paired devices from database"));
  off->shutdown();
  off.reset();
  auto on_again = boot(home, server, true);
  ASSERT_TRUE(on_again);
  EXPECT_EQ(on_again->pairing().paired_devices().size(), 1u);
  on_again->shutdown();
}

// Once after start, each keyless local server of the catalog is asked for its models: one that
// answers adds them, one that does not is reported offline.
TEST(KernelServicesBoot, TheLocalServersAreAskedForTheirModelsOnceAfterStart) {
  TestHome home;
  test_support::FakeProviderServer server;
  test_support::FakeHttpServer local([](const test_support::FakeHttpServer::Request& request,
                                        test_support::FakeHttpServer::Connection& out) {
    if (request.target == "/v1/models") {
      out.respond(200, "Content-Type: application/json\r\n",
                  R"({"data":[{"id":"tiny-local-model"}]})");
    } else {
      out.respond(404, "", "");
    }
  });
  base::LogCapture capture;
  auto config = testing::fake_provider_kernel_config(home, server);
  config.provider_urls["vllm"] = local.url("/v1");
  config.provider_urls["lmstudio"] = "http://127.0.0.1:1/v1";
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  kernel->start_background_agents();
  for (int i = 0; i < 500 && !(capture.contains(base::LogLevel::info, "Local provider online") &&
                               capture.contains(base::LogLevel::warn, "Local provider offline"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::field_of(capture, "Local provider online", "provider"), "vllm");
  EXPECT_EQ(testing::field_of(capture, "Local provider online", "models"), "1");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Local provider offline"));
  EXPECT_NE(kernel->agents().catalog_model("tiny-local-model"), nullptr);
  kernel->shutdown();
}

TEST(KernelServicesBoot, TriggersAreRegisteredForKnownAgentsOnly) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto kernel = boot(home, server, false);
  ASSERT_TRUE(kernel);
  const auto assistant = kernel->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  ASSERT_TRUE(
      kernel->agents().registry().set_agent_state(assistant->id, types::AgentState::Crashed));
  TriggerPattern all{TriggerPattern::All{}};
  auto id = kernel->triggers().register_for_agent(assistant->id, all, "wake {{event}}", 2);
  ASSERT_TRUE(id) << id.error().text();
  const auto unknown = base::new_uuid_v4();
  auto refused = kernel->triggers().register_for_agent(unknown, all, "x", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Agent not found: " + base::to_string(unknown));
  std::size_t mine = 0;
  for (const auto& trigger : kernel->triggers().engine().list_triggers(std::nullopt)) {
    if (trigger.agent_id == unknown) ADD_FAILURE() << "registered for an unknown agent";
    if (trigger.id == *id) ++mine;
  }
  EXPECT_EQ(mine, 1u);
  kernel->shutdown();
}

// Putting an agent's schedule into effect says so once for a proactive schedule, with the
// agent's name and id, whether or not a condition gave a trigger; other schedules say nothing.
TEST(KernelServicesBoot, AProactiveScheduleIsAnnouncedOnceWithTheAgentsNameAndId) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto kernel = boot(home, server, false);
  ASSERT_TRUE(kernel);
  const auto assistant = kernel->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  struct Case {
    const char* name;
    types::ScheduleMode schedule;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"reactive", types::ScheduleMode{types::ScheduleMode::Reactive{}}, 0},
      {"no conditions", types::ScheduleMode{types::ScheduleMode::Proactive{{}}}, 1},
      {"one usable condition",
       types::ScheduleMode{types::ScheduleMode::Proactive{{"all", "whenever it rains"}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture capture;
    kernel->agents().services().register_proactive_triggers(assistant->id, "watcher", c.schedule);
    std::size_t lines = 0;
    for (const auto& record : capture.records()) {
      if (record.message == "Registered proactive triggers") ++lines;
    }
    EXPECT_EQ(lines, c.lines);
    if (c.lines == 0) continue;
    EXPECT_EQ(testing::field_of(capture, "Registered proactive triggers", "agent"), "watcher");
    EXPECT_EQ(testing::field_of(capture, "Registered proactive triggers", "id"),
              base::to_string(assistant->id));
  }
  kernel->shutdown();
}

// The event each state of the runtime's venv gives; a library that cannot be written is logged
// step by step, and the boot always ends with its last line.
TEST(KernelServicesBoot, LibraryStepsAndToolchainReadinessAreLoggedAndNeverStopTheBoot) {
  struct Case {
    const char* name;
    const char* python;  // the venv's interpreter; none for no venv
    base::LogLevel level;
    const char* event;
  };
  const Case cases[] = {
      {"no venv", nullptr, base::LogLevel::debug,
       "VESK internal venv not installed yet (desktop bootstrap may still be running)"},
      {"ready", "#!/bin/sh\nexit 0\n", base::LogLevel::info,
       "VESK toolchain ready for scheduled cron"},
      // Imports fail and so do both pip runs of the repair.
      {"broken", "#!/bin/sh\nexit 1\n", base::LogLevel::warn,
       "VESK internal venv is present but failed import/CLI smoke test after repair"},
  };
  test_support::FakeProviderServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    if (c.python) {
      for (const char* program : {"vesk/venv/bin/python", "vesk/venv/bin/vesk"}) {
        std::filesystem::permissions(home.write(program, c.python),
                                     std::filesystem::perms::owner_all);
      }
    }
    base::LogCapture capture;
    auto kernel = boot(home, server, false);
    ASSERT_TRUE(kernel);
    EXPECT_TRUE(capture.contains(c.level, c.event));
    // Nothing is embedded in this build: the revision files are written, no program is.
    EXPECT_FALSE(capture.contains(base::LogLevel::info, "VESK embedded programs refreshed"));
    EXPECT_FALSE(capture.contains(base::LogLevel::info, "VESK intelligence overlays refreshed"));
    EXPECT_TRUE(std::filesystem::exists(home.path() /
                                        "vesk-library/velmiros-programs/.embedded-revision.txt"));
    EXPECT_TRUE(std::filesystem::exists(
        home.path() / "vesk-library/intelligence/.velmiros-intelligence-overlays-revision.txt"));
    EXPECT_TRUE(capture.contains(base::LogLevel::info, "Marlquin kernel booted successfully"));
    kernel->shutdown();
  }

  // A file where the library folder belongs: each of the three writes fails on its own.
  TestHome home;
  home.write("vesk-library", "not a folder");
  base::LogCapture capture;
  auto kernel = boot(home, server, false);
  ASSERT_TRUE(kernel);
  for (const char* warning :
       {"Embedded VESK programs materialization failed: create ",
        "VESK library pointer files (README.md / .embedded-revision): create ",
        "VESK intelligence overlays materialization failed: create "}) {
    EXPECT_TRUE(capture.contains(base::LogLevel::warn, warning)) << warning;
  }
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Marlquin kernel booted successfully"));
  kernel->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel
