// The reload plan over a table of changed keys, and how the plan is logged.
#include "velmiros/kernel/config/config_reload.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::kernel {
namespace {

using base::LogLevel;
using Strings = std::vector<std::string>;
using Actions = std::vector<HotAction>;

// Reads the text without the loader, so no file, include or migration plays a part. The fixed home
// "/h" makes derived paths the same on every machine: an unset data_dir becomes /h/data. The
// checks are EXPECT because ASSERT can only be used in functions that return void.
types::KernelConfig config_from(std::string_view text) {
  auto tree = document::parse_toml(text);
  EXPECT_TRUE(tree) << text << ": " << tree.error().message;
  auto config = types::read_kernel_config(*tree, types::HomeEnvironment{.velmiros_home = "/h"});
  EXPECT_TRUE(config) << text << ": " << config.error().config_text();
  return *config;
}

// One row gives two configurations and the three lists their comparison must produce. The lists
// are compared in order, so a new entry has to stand where the plan emits it.
struct PlanCase {
  std::string before;  // config.toml text of the running configuration
  std::string after;   // config.toml text of the reloaded one
  Strings restart;
  Actions hot;
  Strings noop;
};

TEST(ReloadPlan, EachComparedKeyLandsInItsList) {
  using enum HotAction;
  // Some rows expect nothing although the text differs: [[users]] and [budget] are not reported,
  // trailing slashes do not make another folder, and the keys of [provider_urls] form a map
  // without order. Fallback providers are tried as a sequence, so swapping two of them does count.
  // An api_key change is reported without its values, since the reasons are written to the log,
  // while an address change shows both.
  const std::vector<PlanCase> cases = {
      {"", "", {}, {}, {}},
      {"", "[[users]]\nname = \"ann\"\n[budget]\nmax_daily_usd = 5.0\n", {}, {}, {}},
      {"api_listen = \"127.0.0.1:50051\"",
       "api_listen = \"127.0.0.1:4200\"",
       {"api_listen changed: 127.0.0.1:50051 -> 127.0.0.1:4200"},
       {},
       {}},
      {"api_key = \"old-secret\"", "api_key = \"new-secret\"", {"api_key changed"}, {}, {}},
      {"", "network_enabled = true", {"network_enabled changed"}, {}, {}},
      {"", "[network]\nmax_peers = 3", {"network config changed"}, {}, {}},
      {"",
       "[memory]\ndecay_rate = 0.5\n[vault]\nenabled = false",
       {"memory config changed", "vault config changed"},
       {},
       {}},
      {"home_dir = \"/a/b\"", "home_dir = \"/a/c\"", {"home_dir changed: /a/b -> /a/c"}, {}, {}},
      {"home_dir = \"/a/b\"\ndata_dir = \"/d\"",
       "home_dir = \"/a/b/\"\ndata_dir = \"/d//\"",
       {},
       {},
       {}},
      {"", "data_dir = \"/elsewhere\"", {"data_dir changed: /h/data -> /elsewhere"}, {}, {}},
      {"",
       "[approval]\ntimeout_secs = 30\n[channels.telegram]\nbot_token_env = \"T\"",
       {},
       {ReloadChannels, UpdateApprovalPolicy},
       {}},
      {"",
       "[llm]\nmax_cached_drivers = 3\n[default_model]\nmodel = \"m\"",
       {},
       {UpdateDefaultModel, UpdateLlmConfig},
       {}},
      {"",
       "max_cron_jobs = 7\n[runtime_limits]\nmax_iterations = 9",
       {},
       {UpdateCronConfig, UpdateRuntimeLimits},
       {}},
      {"",
       "usage_footer = \"off\"\n[web]\ncache_ttl_minutes = 1\n[browser]\nheadless = false",
       {},
       {UpdateUsageFooter, ReloadWebConfig, ReloadBrowserConfig},
       {}},
      {"",
       "[webhook_triggers]\n[extensions]\nauto_reconnect = false\n[a2a]\n",
       {},
       {UpdateWebhookConfig, ReloadExtensions, ReloadA2aConfig},
       {}},
      {"[[fallback_providers]]\nprovider = \"a\"\nmodel = \"1\"\n"
       "[[fallback_providers]]\nprovider = \"b\"\nmodel = \"2\"",
       "[[fallback_providers]]\nprovider = \"b\"\nmodel = \"2\"\n"
       "[[fallback_providers]]\nprovider = \"a\"\nmodel = \"1\"",
       {},
       {ReloadFallbackProviders},
       {}},
      {"[provider_urls]\na = \"http://a\"\nb = \"http://b\"",
       "[provider_urls]\nb = \"http://b\"\na = \"http://a\"",
       {},
       {},
       {}},
      {"", "[provider_urls]\na = \"http://a\"", {}, {ReloadProviderUrls}, {}},
      {"",
       "[provider_api_keys]\nopenai = \"MY_KEY\"",
       {},
       {},
       {"provider_api_keys changed (takes effect on next driver init)"}},
      {"mode = \"default\"\nlog_level = \"info\"\nlanguage = \"en\"",
       "mode = \"dev\"\nlog_level = \"debug\"\nlanguage = \"de\"",
       {},
       {},
       {"log_level: info -> debug", "language: en -> de", "mode: Default -> Dev"}},
      {"",
       "[dashboard]\nhome_edit_backup = false",
       {},
       {},
       {"dashboard config changed (Home folder editor; applies immediately)"}},
      {"",
       "[reload]\nmode = \"off\"\n[local_voice]\nenabled = false\n[adaptive_eco]\nenabled = true",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // The first argument is what runs now and the second what was read anew. Swapped, a reason
    // such as "home_dir changed: /a/b -> /a/c" would come out backwards.
    const ReloadPlan plan = plan_config_reload(config_from(c.before), config_from(c.after));
    EXPECT_EQ(plan.restart_reasons, c.restart) << c.after;
    EXPECT_EQ(plan.hot_actions, c.hot) << c.after;
    // The order is the plan's own and not that of the file: one row writes mode, log_level,
    // language and gets log_level, language, mode.
    EXPECT_EQ(plan.noop_changes, c.noop) << c.after;
    // The flag must agree with the list in every row, so hot and no-op changes alone never ask for
    // a restart.
    EXPECT_EQ(plan.restart_required, !c.restart.empty()) << c.after;
  }
}

TEST(ReloadPlan, LogShowsTheWarningThenTheQueuedActions) {
  base::LogCapture capture;
  // With all three lists empty there is still one line, so a reload that changed nothing leaves a
  // trace in the log.
  log_reload_plan(ReloadPlan{});
  EXPECT_EQ(testing::messages(capture, LogLevel::info, "velmiros_kernel::config_reload"),
            Strings{"config reload: no changes detected"});

  capture.clear();
  // Restart reasons are joined with "; " into a single warning, while hot actions and no-op
  // changes get a line each. Two reasons, one action and one no-op therefore make three lines.
  log_reload_plan(ReloadPlan{.restart_reasons = {"memory config changed", "vault config changed"},
                             .hot_actions = {HotAction::UpdateCronConfig},
                             .noop_changes = {"language: en -> de"},
                             .restart_required = true});
  // Takes the records of every level in the order they were logged, which messages() with its one
  // level could not show.
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) lines.push_back(record.message);
  EXPECT_EQ(lines, (Strings{"config reload: restart required — memory config changed; vault "
                            "config changed",
                            "config reload: hot-reload action queued — UpdateCronConfig",
                            "config reload: no-op change — language: en -> de"}));
  EXPECT_EQ(capture.records().front().level, LogLevel::warn);

  capture.clear();
  // A no-op change is still a change: the "no changes" line may appear only when all the lists are
  // empty, not merely when there is nothing to do.
  log_reload_plan(ReloadPlan{.noop_changes = {"x"}});
  EXPECT_FALSE(capture.contains(LogLevel::info, "no changes detected"));
}

}  // namespace
}  // namespace velmiros::kernel
