// The configuration hot reload against a stand-in kernel: refused files change nothing, hot
// actions follow the reload mode, telemetry is refreshed on every accepted reload.
#include "velmiros/kernel/config/kernel_reload.hpp"

#include <gtest/gtest.h>

#include "fake_kernel.hpp"
#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using base::LogLevel;
using testing::boot_config;
using testing::FakeKernel;
using testing::messages;
using testing::TestHome;

TEST(KernelReload, AFileThatCannotBeUsedChangesNothing) {
  TestHome home;
  struct Case {
    std::string text;
    std::string error;  // whole text, or its beginning when it ends with "…"
  };
  // The first three texts fail while the file is parsed, deserialized or its includes are
  // resolved. The others load and then fail validation, which joins several faults with "; " in
  // one message. The value 10001 is one past the accepted limit.
  const std::vector<Case> cases = {
      {"api_listen = \n", "Failed to parse config: …"},
      {"[memory]\nmax_connections = \"many\"\n", "Failed to deserialize merged config: …"},
      {"include = [\"../outside.toml\"]\n",
       "Config include resolution failed: Config include rejects path traversal: ../outside.toml"},
      {"max_cron_jobs = 10001\n",
       "Validation failed: max_cron_jobs exceeds reasonable limit (10000)"},
      {"api_listen = \"\"\nmax_cron_jobs = 20000\n",
       "Validation failed: api_listen cannot be empty; max_cron_jobs exceeds reasonable limit "
       "(10000)"},
      {"[approval]\ntimeout_secs = 5\n",
       "Validation failed: approval policy: timeout_secs too small (5, min 10)"},
      {"network_enabled = true\n",
       "Validation failed: network_enabled is true but network.shared_secret is empty"},
  };
  for (const auto& c : cases) {
    // The version line has to come first: after a table header such as [memory] it would be read
    // as a key of that table.
    home.write("config.toml", "config_schema_version = 1\n" + c.text);
    // Each case gets its own kernel and log capture, so the recorded calls and messages below can
    // come only from this reload.
    FakeKernel kernel(boot_config());
    base::LogCapture capture;
    auto reloaded = reload_config(kernel);
    ASSERT_FALSE(reloaded) << c.text;
    if (c.error.ends_with("…")) {
      // The "…" marker is three bytes long in UTF-8, so cutting three bytes leaves exactly the
      // expected beginning.
      EXPECT_TRUE(reloaded.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << reloaded.error().text();
    } else {
      EXPECT_EQ(reloaded.error().text(), c.error);
    }
    // An accepted reload records at least "adaptive_eco", even in mode "off", so an empty list
    // shows that the refusal came before any of the recorded updates.
    EXPECT_TRUE(kernel.calls.empty()) << c.text;
    EXPECT_EQ(kernel.approval_manager().policy(), types::ApprovalPolicy{});
    // Comparing the whole list also proves that the refusal is logged once and that no other error
    // is logged under this target.
    EXPECT_EQ(messages(capture, LogLevel::error, "velmiros_kernel::config_reload"),
              std::vector<std::string>{
                  "Config reload refused; the running configuration stays in force"});
    EXPECT_TRUE(messages(capture, LogLevel::warn, "velmiros_kernel::config_reload").empty())
        << "no plan is logged";
  }
}

TEST(KernelReload, MissingFileIsAnError) {
  TestHome home;
  FakeKernel kernel(boot_config());
  auto missing = reload_config(kernel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Config file not found");
  // A missing file has its own kind, so a caller can tell it from a broken one without reading the
  // text. The local-voice reload differs: there a missing file succeeds.
  EXPECT_EQ(missing.error().kind, ConfigErrorKind::NotFound);
  EXPECT_TRUE(kernel.calls.empty());
}

TEST(KernelReload, ApprovalPolicyFollowsTheReloadMode) {
  TestHome home;
  home.write("config.toml",
             "config_schema_version = 1\n[approval]\nrequire_approval = "
             "[\"web_fetch\", \"file_read\"]\n");
  FakeKernel hybrid(boot_config("hybrid"));
  auto plan = reload_config(hybrid);
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan names just the one section that differs from the running configuration.
  EXPECT_EQ(plan->hot_actions, std::vector<HotAction>{HotAction::UpdateApprovalPolicy});
  EXPECT_TRUE(hybrid.approval_manager().requires_approval("web_fetch"));
  // Tool names are compared with their case, so "Web_Fetch" does not match the listed "web_fetch".
  EXPECT_FALSE(hybrid.approval_manager().requires_approval("Web_Fetch"));
  // The file's list replaces the running one and does not add to it: shell_exec needed approval
  // before, as the "restart" kernel below still shows, and is absent from the new list.
  EXPECT_FALSE(hybrid.approval_manager().requires_approval("shell_exec"));
  EXPECT_FALSE(hybrid.approval_manager().requires_approval("file_read")) << "exempt tool";

  FakeKernel restart(boot_config("restart"));
  auto same = reload_config(restart);
  ASSERT_TRUE(same);
  // The plan is the same in both modes, and the mode decides only whether it is applied. A listed
  // hot action is therefore no proof that it took effect, which is why the policy itself is
  // checked next.
  EXPECT_EQ(*same, *plan);
  EXPECT_TRUE(restart.approval_manager().requires_approval("shell_exec"));
  EXPECT_FALSE(restart.approval_manager().requires_approval("web_fetch"));
}

TEST(KernelReload, HotActionsAreAppliedInPlanOrderAndReportedAgain) {
  TestHome home;
  home.write("config.toml",
             "config_schema_version = 1\nmax_cron_jobs = 42\n[llm]\nmax_cached_drivers = 9000\n"
             "[default_model]\nprovider = \"p\"\nmodel = \"m\"\n[provider_urls]\np = \"http://x\"\n"
             "[runtime_limits]\nmax_iterations = 0\n[channels.telegram]\n");
  FakeKernel kernel(boot_config());
  base::LogCapture capture;
  ASSERT_TRUE(reload_config(kernel));
  // The adaptive_eco refresh comes first and is not one of the plan's actions. The rest follow the
  // plan's order and not the file's, where the cron limit stands before the model. The requested
  // 9000 cached drivers arrive as 4096 because values are normalised before they are applied.
  EXPECT_EQ(kernel.calls,
            (std::vector<std::string>{"adaptive_eco", "default_model=p/m", "cron=42",
                                      "runtime_limits", "llm=4096", "provider_urls"}));
  // The file asks for 0 iterations, which is raised to 1.
  EXPECT_EQ(kernel.runtime_limits->max_iterations, 1u) << "normalised before it is applied";
  // The channel change is planned but only logged, so it leaves no entry in the calls above.
  EXPECT_TRUE(capture.contains(LogLevel::info,
                               "Hot-reload: action ReloadChannels noted but not yet auto-applied"));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Hot-reload: updating cron config (max_jobs=42)"));

  kernel.calls.clear();
  ASSERT_TRUE(reload_config(kernel));
  EXPECT_NE(std::find(kernel.calls.begin(), kernel.calls.end(), "cron=42"), kernel.calls.end());
}

TEST(KernelReload, ModeOffStillRefreshesEcoAndTelemetry) {
  TestHome home;
  home.write("config.toml",
             "config_schema_version = 1\nmax_cron_jobs = 42\n[adaptive_eco]\nenabled = true\n"
             "semantic_floor = 1.7\n[conversation_telemetry]\nenabled = true\n");
  FakeKernel kernel(boot_config("off"));
  auto plan = reload_config(kernel);
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan still lists the cron change in mode "off", while the calls below show that it was not
  // carried out.
  EXPECT_EQ(plan->hot_actions, std::vector<HotAction>{HotAction::UpdateCronConfig});
  EXPECT_EQ(kernel.calls, std::vector<std::string>{"adaptive_eco"});
  EXPECT_TRUE(kernel.adaptive_eco->enabled);
  // The floor of 1.7 in the file is brought down to the upper bound of 1.0.
  EXPECT_EQ(kernel.adaptive_eco->semantic_floor, 1.0f);
  // Telemetry is not among the recorded calls, so its refresh is seen by the open store and by the
  // database file, which lands in the data directory when no path is configured.
  EXPECT_NE(kernel.conversation_telemetry().current().store, nullptr);
  EXPECT_TRUE(
      std::filesystem::exists(kernel.boot_config().data_dir / "conversation_telemetry.sqlite3"));
}

TEST(KernelReload, TelemetryIsSwitchedOffOrLeftOffWhenItsDatabaseCannotOpen) {
  TestHome home;
  FakeKernel kernel(boot_config());
  home.write("config.toml",
             "config_schema_version = 1\n[conversation_telemetry]\nenabled = true\n");
  ASSERT_TRUE(reload_config(kernel));
  // The store has to be open here, or the check that the next reload closes it would pass without
  // proving anything.
  ASSERT_NE(kernel.conversation_telemetry().current().store, nullptr);

  base::LogCapture capture;
  home.write("config.toml",
             "config_schema_version = 1\n[conversation_telemetry]\nenabled = false\n");
  ASSERT_TRUE(reload_config(kernel));
  EXPECT_EQ(kernel.conversation_telemetry().current().store, nullptr);
  EXPECT_TRUE(
      capture.contains(LogLevel::info, "conversation_telemetry: disabled via config reload"));

  // An ordinary file takes the place of the database's parent folder, so no database can be opened
  // beneath it.
  home.write("blocker", "");
  home.write("config.toml",
             "config_schema_version = 1\n[conversation_telemetry]\nenabled = true\n"
             "database_path = \"" +
                 (home.path() / "blocker" / "t.sqlite3").string() + "\"\n");
  // The reload itself still succeeds: a telemetry database that cannot open costs only the
  // telemetry.
  ASSERT_TRUE(reload_config(kernel));
  EXPECT_EQ(kernel.conversation_telemetry().current().store, nullptr);
  // The store was already null after the previous reload, so this warning is what shows that an
  // open was tried and failed.
  EXPECT_TRUE(capture.contains(
      LogLevel::warn, "conversation_telemetry: refresh open failed — disabling until next reload"));
}

TEST(NormalizeConfig, ZerosTakeDefaultsAndLargeValuesTheMaximum) {
  types::KernelConfig config =
      *types::default_kernel_config(types::HomeEnvironment{.velmiros_home = "/h"});
  config.memory.max_connections = 0;
  config.memory.busy_timeout_ms = 999999999;
  config.memory.shard_mode = " \t";
  config.browser.max_sessions = 0;
  // A small value that is not zero is kept as it is, so 1 stays 1.
  config.web.fetch.max_response_bytes = 1;
  // Zero is a real setting for this field and stays, unlike the zeros above that stand for the
  // default.
  config.adaptive_eco.post_circuit_cooldown_secs = 0;
  config.adaptive_eco.circuit_breaker_window = 1000;
  config.adaptive_eco.semantic_floor = -2.0f;
  config.conversation_telemetry.max_event_payload_bytes = 0;
  config.llm.client_timeout_ms = 0;
  // The configuration is changed in place. For example, a busy timeout of 999999999 becomes the
  // maximum of 300000, a window of 1000 becomes 256, and a shard mode of nothing but blanks
  // becomes "single".
  normalize_config(config);
  EXPECT_EQ(config.memory.max_connections, 16u);
  EXPECT_EQ(config.memory.busy_timeout_ms, 300000u);
  EXPECT_EQ(config.memory.shard_mode, "single");
  EXPECT_EQ(config.browser.max_sessions, 3u);
  EXPECT_EQ(config.web.fetch.max_response_bytes, 1u);
  EXPECT_EQ(config.adaptive_eco.post_circuit_cooldown_secs, 0u);
  EXPECT_EQ(config.adaptive_eco.circuit_breaker_window, 256u);
  EXPECT_EQ(config.adaptive_eco.semantic_floor, 0.0f);
  EXPECT_EQ(config.conversation_telemetry.max_event_payload_bytes, 4096u);
  EXPECT_EQ(config.llm.client_timeout_ms, 120000u);
}

TEST(ApprovalPolicyCheck, FirstFaultIsReported) {
  struct Case {
    types::ApprovalPolicy policy;
    std::optional<std::string> error;
  };
  const std::string long_name(65, 'a');
  // Two bytes a letter: the limit counts the letters.
  std::string letters_64;
  for (int i = 0; i < 64; ++i) letters_64 += "\u00e9";
  // Both timeout bounds are inclusive: 10 and 300 pass, 9 and 301 do not. The timeout is checked
  // before the names, so the case with an empty name and 301 reports only the timeout. Positions
  // in the messages count from 0, and letters and digits outside ASCII are accepted.
  const std::vector<Case> cases = {
      {{{"shell_exec"}, 10, false, false}, std::nullopt},
      {{{"shell_exec", "ünïcode_١٢"}, 300, false, false}, std::nullopt},
      {{{}, 9, false, false}, "timeout_secs too small (9, min 10)"},
      {{{""}, 301, false, false}, "timeout_secs too large (301, max 300)"},
      {{{"ok", ""}, 60, false, false}, "require_approval[1] must not be empty"},
      {{{long_name}, 60, false, false}, "require_approval[0] too long (65 chars, max 64)"},
      {{{letters_64}, 60, false, false}, std::nullopt},
      {{{letters_64 + "\u00e9"}, 60, false, false},
       "require_approval[0] too long (65 chars, max 64)"},
      {{{"web-fetch"}, 60, false, false},
       "require_approval[0] may only contain alphanumeric characters and underscores: "
       "\"web-fetch\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_approval_policy(c.policy), c.error);
  }
}

TEST(KernelReload, TheRunningKernelTakesTheNewCronJobLimit) {
  TestHome home;
  // The server is declared before the kernel so that it is destroyed after it.
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  const auto before = kernel->cron().jobs().max_jobs();
  home.write("config.toml", "max_cron_jobs = 7\n");
  auto plan = kernel->reload_config();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(kernel->cron().jobs().max_jobs(), 7u);
  // If the boot limit were already 7, the check above would pass even when the reload did nothing.
  EXPECT_NE(before, 7u);
  home.write("config.toml", "max_cron_jobs = 10001\n");
  EXPECT_FALSE(kernel->reload_config());
  // The refused file leaves the last accepted limit of 7 in force, not the boot value.
  EXPECT_EQ(kernel->cron().jobs().max_jobs(), 7u);
  kernel->shutdown();
}

// A value changed live and then edited back to what the kernel booted with is put back too;
// comparing with the boot configuration alone would leave the earlier live value running.
TEST(KernelReload, AValueEditedBackToItsBootValueIsAppliedAgain) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  const std::uint64_t boot_jobs = kernel->cron().jobs().max_jobs();
  // This is a copy, so the reloads below cannot change the value they are compared with.
  const types::DefaultModelConfig boot_model = kernel->agents().current_default_model();
  // Builds a file that repeats every boot setting of the default model except the ones passed in.
  // The base_url line is written only when the boot model has one, since the comparison after the
  // second reload covers the whole struct.
  auto file_with = [&](std::uint64_t jobs, std::string_view model) {
    std::string text = "max_cron_jobs = " + std::to_string(jobs) + "\n[default_model]\n" +
                       "provider = \"" + boot_model.provider + "\"\nmodel = \"" +
                       std::string(model) + "\"\napi_key_env = \"" + boot_model.api_key_env +
                       "\"\n";
    if (boot_model.base_url) text += "base_url = \"" + *boot_model.base_url + "\"\n";
    return text;
  };

  home.write("config.toml", file_with(7, "another-model"));
  ASSERT_TRUE(kernel->reload_config());
  EXPECT_EQ(kernel->cron().jobs().max_jobs(), 7u);
  EXPECT_EQ(kernel->agents().current_default_model().model, "another-model");

  home.write("config.toml", file_with(boot_jobs, boot_model.model));
  auto back = kernel->reload_config();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(kernel->cron().jobs().max_jobs(), boot_jobs);
  EXPECT_EQ(kernel->agents().current_default_model(), boot_model);
  const auto& actions = back->hot_actions;
  // The file now agrees with the boot configuration, yet both actions are planned, because the
  // live values still differ from it.
  EXPECT_NE(std::ranges::find(actions, HotAction::UpdateCronConfig), actions.end());
  EXPECT_NE(std::ranges::find(actions, HotAction::UpdateDefaultModel), actions.end());

  // Unchanged since: nothing left to apply.
  auto again = kernel->reload_config();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::ranges::find(again->hot_actions, HotAction::UpdateCronConfig),
            again->hot_actions.end());
  kernel->shutdown();
}

// An allow-list added to [web.fetch] reaches web_fetch and the browser's navigations at the
// reload that reports it applied, not only at the next start.
TEST(KernelReload, TheWebAllowListReachesWebFetchAndTheBrowserAtTheReload) {
  TestHome home;
  test_support::FakeProviderServer server;
  test_support::FakeHttpServer page([](const auto&, auto& connection) {
    connection.respond(200, "Content-Type: text/plain\r\nContent-Length: 5\r\n", "local");
  });
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  const nlohmann::json fetch = {{"url", page.url("/doc")}};
  // The page is on loopback, which is refused until the host is allowed. This first call shows
  // that the later success comes from the reload.
  auto [refused, refused_error] = kernel->run_served_tool("web_fetch", fetch);
  EXPECT_TRUE(refused_error) << refused;
  EXPECT_TRUE(kernel->browser_manager()->allowed_hosts().empty());

  home.write("config.toml", "[web.fetch]\nssrf_allowed_hosts = [\"127.0.0.1\"]\n");
  auto plan = kernel->reload_config();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_NE(std::ranges::find(plan->hot_actions, HotAction::ReloadWebConfig),
            plan->hot_actions.end());
  auto [fetched, fetch_error] = kernel->run_served_tool("web_fetch", fetch);
  EXPECT_FALSE(fetch_error) << fetched;
  // Finding the page's body proves that the request reached the server and was not merely let
  // through.
  EXPECT_NE(fetched.find("local"), std::string::npos) << fetched;
  EXPECT_EQ(kernel->browser_manager()->allowed_hosts(), std::vector<std::string>{"127.0.0.1"});
  kernel->shutdown();
}

// The daemon bound the address MARLQUIN_LISTEN named, and a restart would bind it again: the
// file's address (or the default one) is no change that needs a restart.
TEST(KernelReload, AnAddressFromTheListenVariableIsTheRunningOne) {
  TestHome home;
  home.write("config.toml", "config_schema_version = 1\nmax_cron_jobs = 42\n");
  auto config = boot_config();
  config.api_listen = "127.0.0.1:43127";  // what the variable made it at the start
  struct Case {
    std::optional<std::string> variable;
    // The first value equals the running address. Port 0 asks for any free port, so the running
    // 43127 still answers to it. With the variable unset, the default address applies, differs
    // from the running one and needs a restart.
    bool restart_required;
  } cases[] = {{"127.0.0.1:43127", false}, {"127.0.0.1:0", false}, {std::nullopt, true}};
  auto& env = base::process_env();
  // The environment belongs to the whole process, so the earlier value is kept and put back at the
  // end for the tests that follow.
  const auto kept = env.get("MARLQUIN_LISTEN");
  for (const auto& c : cases) {
    if (c.variable) {
      env.set("MARLQUIN_LISTEN", *c.variable);
    } else {
      env.remove("MARLQUIN_LISTEN");
    }
    FakeKernel kernel(config);
    auto plan = reload_config(kernel);
    ASSERT_TRUE(plan) << plan.error().text();
    const std::string variable = c.variable.value_or("(unset)");
    EXPECT_EQ(plan->restart_required, c.restart_required) << variable;
    // The flag alone could be raised by another setting, so the reasons are searched for the
    // listen address too.
    const bool names_listen = std::ranges::any_of(plan->restart_reasons, [](const auto& reason) {
      return reason.starts_with("api_listen changed");
    });
    EXPECT_EQ(names_listen, c.restart_required) << variable;
  }
  if (kept) {
    env.set("MARLQUIN_LISTEN", *kept);
  } else {
    env.remove("MARLQUIN_LISTEN");
  }
}

}  // namespace
}  // namespace velmiros::kernel
