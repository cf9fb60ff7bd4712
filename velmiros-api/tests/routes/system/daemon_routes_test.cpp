// The daemon's own routes over a booted kernel and a real home: status and version, metrics
// read by a Prometheus parser, shutdown, the configuration's edit and reload, budgets, provider
// keys, models, the home browser, the daemon log, the audit and event streams and support
// bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "booted_api.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "routes/system/home_path_guard.hpp"
#include "velmiros/api/routes/agents/profile_routes.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/network_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/tool_runner/capability_gate.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kJson = "Content-Type: application/json";
// Debian's interpreter, whose packages (python3-prometheus-client) scripts/setup installs.
const std::string kPython = "/usr/bin/python3";

// Standard output of a shell command; the test skips when the program is missing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DaemonRoutesTest : public testing::BootedApiTest {
 protected:
  json get_json(const std::string& target) const {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  testing::HttpReply post(const std::string& target, const std::string& body,
                          std::vector<std::string> headers = {kJson}) const {
    return call("POST", target, body, std::move(headers));
  }
  testing::HttpReply put(const std::string& target, const std::string& body) const {
    return call("PUT", target, body, {kJson});
  }
  std::size_t audit_size() const { return kernel_->audit_log()->size(); }
};

TEST_F(DaemonRoutesTest, StatusVersionHealthAndCommandsDescribeTheRunningDaemon) {
  // Two user skills: one without a description, one with a description of 100 characters.
  const std::string wordy = "é" + std::string(99, 'w');
  write_file(home_.path() / "skills" / "plain" / "SKILL.md", "---\nname: plain\n---\nHello.\n");
  write_file(home_.path() / "skills" / "wordy" / "SKILL.md",
             "---\nname: wordy\ndescription: " + wordy + "\n---\nHello.\n");
  boot();
  json detail = get_json("/api/health/detail");
  EXPECT_EQ(detail["status"], "ok");
  EXPECT_EQ(detail["database"], "connected");
  EXPECT_EQ(detail["agent_count"], kernel_->agents().registry().size());
  EXPECT_TRUE(detail["config_warnings"].is_array());

  json status = get_json("/api/status");
  EXPECT_EQ(status["version"], "0.8.0");
  // The graph features this build carries, and what the environment says of the engine.
  EXPECT_EQ(status["velmiros_runtime_vesk"], (json{{"vesk_extractor", true},
                                                   {"vesk_persona_evolution", true},
                                                   {"vesk_runtime_engine", true},
                                                   {"vesk_runtime_engine_env_disabled", false},
                                                   {"vesk_runtime_engine_forced_by_env", false},
                                                   {"vesk_tagger", true}}));
  EXPECT_EQ(status["config_schema_version_binary"], 1);
  ASSERT_EQ(status["agents"].size(), status["agent_count"].get<std::size_t>());
  const json& scribe = status["agents"][status["agents"].size() - 1];
  EXPECT_EQ(scribe["mode"], "full");
  EXPECT_TRUE(scribe["profile"].is_null());
  EXPECT_EQ(status["home_dir"], home_.path().string());  // loopback is told where it lives
  EXPECT_EQ(status["eco_compression"]["window"], "7d");
  EXPECT_EQ(status["quota_enforcement"]["block_count"], 0);
  // The memory graph's counters are published under their own names.
  EXPECT_TRUE(status["graph_memory_context_metrics"].contains("injected_lines_total"));
  EXPECT_TRUE(status["graph_memory_learning_metrics"].contains("failure_recorded_ok"));
  EXPECT_TRUE(status["post_turn_learning_metrics"].contains("persona_background_started"));
  EXPECT_TRUE(status["graph_memory_selection_debug"].is_array());
  // Subprocess, MCP-call and file-size limits that were hit.
  const json& governance = status["resource_governance_metrics"];
  for (const char* key : {"subprocess_timeouts_total", "subprocess_output_truncations_total",
                          "subprocess_kills_after_timeout_total", "mcp_tool_call_timeouts_total",
                          "mcp_tool_response_truncations_total", "mcp_server_restarts_total",
                          "json_read_refusals_total"}) {
    EXPECT_TRUE(governance[key].is_number_unsigned()) << key;
  }
  EXPECT_EQ(governance.size(), 7u);
  // The keys of every object come out in byte order.
  auto text = get("/api/status").body;
  EXPECT_LT(text.find("\"agent_count\""), text.find("\"status\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"version\""));

  json version = get_json("/api/version");
  EXPECT_EQ(version["version"], "0.8.0");
  EXPECT_EQ(version["name"], "marlquin");
  // The announcement in daemon.json tells the same version as the routes.
  EXPECT_EQ(kernel::current_daemon_info("127.0.0.1:1").version, version["version"]);

  json readiness = get_json("/api/system/mcp-host-readiness");
  EXPECT_TRUE(readiness["uv_install_sh"].get<std::string>().starts_with("curl -LsSf "));

  json commands = get_json("/api/commands")["commands"];
  // The channel and dashboard commands, the built-in skills (but the mission skill while the
  // mission tools await their handlers).
  ASSERT_EQ(commands.size(), 34u + (runtime::tool_awaits_handler("mission_dispatch") ? 61u : 62u));
  EXPECT_EQ(commands[0],
            json({{"cmd", "/start"}, {"desc", "Show welcome message"}, {"source", "channel"}}));
  EXPECT_EQ(commands[31], json({{"cmd", "/exit"}, {"desc", "Disconnect from agent"}}));
  // A skill is described by the first 80 characters of its description, or by its name.
  std::map<std::string, std::string> skill_desc;
  for (const auto& command : commands) {
    if (command.value("source", "") == "skill") skill_desc[command["cmd"]] = command["desc"];
  }
  EXPECT_EQ(skill_desc["/plain"], "Skill: plain");
  EXPECT_EQ(skill_desc["/wordy"], "é" + std::string(79, 'w'));
}

TEST_F(DaemonRoutesTest, MetricsAreAValidPrometheusExposition) {
  if (run(kPython + " -c 'import prometheus_client' 2>&1").find("Error") != std::string::npos) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  boot();
  // A quote and a backslash in a label value must come out escaped.
  ASSERT_FALSE(spawn("quoter", [](types::AgentManifest& m) { m.model.model = "m\"q\\x"; }).empty());
  auto reply = get("/api/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(
      reply.body.starts_with("# HELP marlquin_uptime_seconds Time since daemon started.\n"));
  EXPECT_TRUE(reply.body.ends_with("marlquin_info{version=\"0.8.0\"} 1\n"));
  const fs::path file = home_.path() / "metrics.txt";
  write_file(file, reply.body);
  const std::string parsed =
      run(kPython +
          " -c 'import sys\nfrom prometheus_client.parser import "
          "text_string_to_metric_families as f\n"
          "for fam in f(open(sys.argv[1]).read()):\n"
          "  for s in fam.samples: print(fam.name, fam.type, s.labels.get(\"agent\", \"\"), "
          "s.labels.get(\"model\", \"-\"), s.value)' " +
          file.string() + " 2>&1");
  EXPECT_EQ(parsed.find("Traceback"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("marlquin_agents_total gauge  - " +
                        std::to_string(kernel_->agents().registry().size()) + ".0"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("marlquin_tokens_total gauge quoter m\"q\\x 0.0"), std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("marlquin_tool_calls_total gauge quoter - 0.0"), std::string::npos);
  EXPECT_NE(parsed.find("marlquin_shell_pid_guard_enforce_denies counter"), std::string::npos);
  EXPECT_EQ(parsed.find(" unknown "), std::string::npos) << parsed;
}

// Every listing of the agents names the live agents in the registry's order (creation, then
// id), the order of GET /api/agents; an agent killed before is in none of them.
TEST_F(DaemonRoutesTest, EveryAgentListingFollowsTheRegistryOrderAndLeavesOutAKilledAgent) {
  boot();
  for (const char* name : {"zulu", "alpha", "mike"}) ASSERT_FALSE(spawn(name).empty()) << name;
  const std::string gone = spawn("gone");
  ASSERT_TRUE(kernel_->agents().kill_agent(*base::parse_uuid_any_form(gone)));
  std::vector<std::string> expected;
  for (const auto& agent : get_json("/api/agents")) expected.push_back(agent["name"]);
  ASSERT_EQ(expected.size(), kernel_->agents().registry().size());
  ASSERT_GE(expected.size(), 4u);
  ASSERT_EQ(std::ranges::find(expected, "gone"), expected.end());

  struct Listing {
    const char* route;
    const char* list;
    const char* key;
    std::string_view prefix;
  };
  const Listing listings[] = {
      {"/api/status", "agents", "name", ""},
      {"/api/comms/topology", "nodes", "name", ""},
      {"/api/usage", "agents", "name", ""},
      {"/api/system/editor-bridge-setup", "agents", "name", ""},
      {"/a2a/agents", "agents", "name", ""},
      {"/v1/models", "data", "id", "marlquin:"},
  };
  for (const auto& l : listings) {
    const json body = get_json(l.route);
    std::vector<std::string> names;
    for (const auto& item : body[l.list]) {
      std::string text = item[l.key];
      EXPECT_TRUE(text.starts_with(l.prefix)) << l.route << ": " << text;
      names.push_back(text.substr(std::min(l.prefix.size(), text.size())));
    }
    EXPECT_EQ(names, expected) << l.route;
  }
  const std::string metrics = get("/api/metrics").body;
  const std::string label = "marlquin_tokens_total{agent=\"";
  std::vector<std::string> labelled;
  for (auto at = metrics.find(label); at != std::string::npos; at = metrics.find(label, at)) {
    at += label.size();
    labelled.push_back(metrics.substr(at, metrics.find('"', at) - at));
  }
  EXPECT_EQ(labelled, expected) << metrics;
}

TEST_F(DaemonRoutesTest, CountersReachTheStatusReportAndTheMetricsText) {
  boot();
  // The counters belong to the process, and other tests of this program move them too: the
  // answers are compared with the counters' own values, and the probe's tool names are its own.
  auto& shell = runtime::tools::shell_guard_counters();
  auto& gate = runtime::tool_gate_counters();
  auto& loop = runtime::agent_loop_counters();
  auto& steps = runtime::planner_step_counters();
  shell.pid_enforce_denies += 3;
  gate.allow_once_denied += 4;
  loop.sticky_workflow_enabled_slash_total += 2;
  runtime::bump_planner_metric(steps.dispatched, "daemon_routes_probe");
  runtime::bump_planner_metric(steps.dispatched, "a\"b\nc");
  auto line = [](std::string_view name, std::uint64_t value) {
    return std::string(name) + " " + std::to_string(value) + "\n";
  };

  json status = get_json("/api/status");
  EXPECT_EQ(status["shell_guard_metrics"],
            json({{"shell_path_guard_enforce_denies_total", shell.path_enforce_denies.load()},
                  {"shell_path_guard_warn_events_total", shell.path_warn_events.load()},
                  {"shell_pid_guard_enforce_denies_total", shell.pid_enforce_denies.load()}}));
  EXPECT_GE(status["shell_guard_metrics"]["shell_pid_guard_enforce_denies_total"], 3u);
  for (const char* name :
       {"inbox_imported_total", "inbox_invalid_scope_skipped_total", "inbox_quarantined_total"}) {
    EXPECT_TRUE(status["graph_memory_contract_metrics"][name].is_number_unsigned()) << name;
  }
  EXPECT_EQ(status["graph_memory_contract_metrics"].size(), 3u);
  EXPECT_EQ(status["graph_memory_context_metrics"].size(), 27u);
  EXPECT_EQ(status["graph_memory_context_metrics"]["provenance_gate_pass"], true);
  EXPECT_EQ(status["graph_memory_learning_metrics"].size(), 4u);

  const std::string text = get("/api/metrics").body;
  EXPECT_NE(text.find(line("marlquin_host_tool_allow_once_denied_total", gate.allow_once_denied)),
            std::string::npos);
  EXPECT_NE(text.find(line("marlquin_sticky_workflow_enabled_slash_total",
                           loop.sticky_workflow_enabled_slash_total)),
            std::string::npos);
  EXPECT_NE(
      text.find(line("marlquin_shell_pid_guard_enforce_denies_total", shell.pid_enforce_denies) +
                "\n"),
      std::string::npos);
  // Tool labels are escaped as the text format asks.
  EXPECT_NE(text.find("# TYPE marlquin_planner_step_dispatched_total counter\n"
                      "marlquin_planner_step_dispatched_total{tool=\"a\\\"b\\nc\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("marlquin_planner_step_dispatched_total{tool=\"daemon_routes_probe\"} 1\n"),
            std::string::npos)
      << text;
  // Families whose table is empty are left out whole.
  EXPECT_EQ(text.find("marlquin_planner_step_success_total") == std::string::npos,
            steps.success.snapshot().empty());
  EXPECT_NE(text.find(line("marlquin_sticky_workflow_cleared_plain_chat_total",
                           loop.sticky_workflow_cleared_plain_chat_total) +
                      "# HELP marlquin_planner_step_dispatched_total"),
            std::string::npos);
}

// A configuration file that could not be used is the first configuration warning: the daemon
// runs without the settings the user last wrote, and the dashboard shows the list.
TEST_F(DaemonRoutesTest, HealthDetailNamesAConfigurationFileThatCouldNotBeUsedFirst) {
  boot();
  const fs::path file = home_.path() / "config.toml";
  // The file loaded once, so the broken one runs on that copy and the warning says so.
  write_file(file, "log_level = \"info\"\n");
  ASSERT_TRUE(kernel::load_config(file));
  write_file(file, "[default_model]\ntemperature = 0.7.1\n");
  (void)kernel::load_config(file);  // only what it reports is looked at here
  json warnings = get_json("/api/health/detail")["config_warnings"];
  ASSERT_FALSE(warnings.empty());
  const std::string first = warnings[0].get<std::string>();
  EXPECT_TRUE(first.starts_with(file.string() + " could not be used (Failed to parse config: "))
      << first;
  write_file(file, "log_level = \"info\"\n");
  // Loaded again for the warnings it records; the configuration itself is not wanted.
  (void)kernel::load_config(file);
  const json mended = get_json("/api/health/detail");
  for (const auto& warning : mended["config_warnings"]) {
    EXPECT_EQ(warning.get<std::string>().find("could not be used"), std::string::npos);
  }
}

TEST_F(DaemonRoutesTest, ShutdownRefusesAForeignPageAndStopsForTheDaemonsOwn) {
  boot();
  bool signalled = false;
  state_->request_shutdown = [&] { signalled = true; };
  auto foreign = post("/api/shutdown", "", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_FALSE(signalled);
  EXPECT_FALSE(kernel_->supervisor()->is_shutting_down());

  const std::size_t before = audit_size();
  auto own = post("/api/shutdown", "", {"Origin: " + url_});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(json::parse(own.body), json({{"status", "shutting_down"}}));
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(kernel_->supervisor()->is_shutting_down());
  EXPECT_EQ(audit_size(), before + 1);
}

TEST_F(DaemonRoutesTest, ConfigurationEditsAreWrittenReloadedOrRefusedWithTheFileUntouched) {
  boot();
  const fs::path file = home_.path() / "config.toml";
  write_file(file,
             "# my settings\nlog_level = \"info\"\n[default_model]\nprovider = \"openai\"\n"
             "model = \"gpt-4o-mini\"\napi_key_env = \"OPENAI_API_KEY\"\n");
  struct Case {
    std::string body;
    long status;
    std::string reply;   // `status` of a success, `error` of a failure
    std::string stored;  // a line the file holds afterwards; empty: the file is unchanged
  } cases[] = {
      {R"({"path":"log_level","value":"debug"})", 200, "applied", "log_level = \"debug\""},
      {R"({"path":"default_model.model","value":"gpt-4o"})", 200, "applied", "model = \"gpt-4o\""},
      {R"({"path":"a.b.c.d","value":1})", 400, "path too deep (max 3 levels)", ""},
      {R"({"value":1})", 400, "missing 'path' field", ""},
      {R"({"path":"log_level"})", 400, "missing 'value' field", ""},
      // Values the configuration cannot hold: the next start would fall back to defaults.
      {R"({"path":"memory","value":5})", 400, "config.toml would not load with this value: ", ""},
      {R"({"path":"api_listen","value":false})", 400, "config.toml would not load", ""},
  };
  for (const auto& c : cases) {
    const std::string before = test_support::file_text(file);
    auto reply = post("/api/config/set", c.body);
    ASSERT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    json body = json::parse(reply.body);
    if (c.status == 200) {
      EXPECT_TRUE(body["status"].get<std::string>().starts_with(c.reply)) << body;
      EXPECT_NE(test_support::file_text(file).find(c.stored), std::string::npos) << c.body;
    } else {
      EXPECT_EQ(body["status"], "error");
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.reply)) << body;
      EXPECT_EQ(test_support::file_text(file), before) << c.body;
    }
  }
  EXPECT_EQ(kernel_->agents().current_default_model().model, "gpt-4o");  // hot-reloaded
  // The user's comment and order stay; only the two changed lines changed.
  EXPECT_EQ(test_support::file_text(file),
            "# my settings\nlog_level = \"debug\"\nconfig_schema_version = 1\n[default_model]\n"
            "provider = \"openai\"\n"
            "model = \"gpt-4o\"\napi_key_env = \"OPENAI_API_KEY\"\n");

  const std::string good = test_support::file_text(file);
  write_file(file, good + "[broken\n");
  const std::string broken = test_support::file_text(file);
  // The file is read before the path is judged: a broken file is named whatever the path.
  for (const char* body :
       {R"({"path":"log_level","value":"warn"})", R"({"path":"a.b.c.d","value":1})"}) {
    auto refused = post("/api/config/set", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(json::parse(refused.body)["error"].get<std::string>().starts_with(
        "config.toml is not valid TOML (fix syntax before saving): "))
        << body << ": " << refused.body;
    EXPECT_EQ(test_support::file_text(file), broken);
  }

  // Reload: every call leaves one audit entry with the request, whatever its outcome.
  write_file(file, good);
  std::size_t before = audit_size();
  // The boot configuration was not read from this file, so some keys differ from it.
  json plan = json::parse(post("/api/config/reload", "", {}).body);
  EXPECT_TRUE(plan["status"] == "partial" || plan["status"] == "applied") << plan;
  EXPECT_EQ(plan["restart_required"], plan["status"] == "partial");
  EXPECT_TRUE(plan["hot_actions_applied"].is_array());
  EXPECT_GE(audit_size(), before + 1);
  fs::remove(file);
  before = audit_size();
  auto missing = post("/api/config/reload", "", {});
  EXPECT_EQ(missing.status, 400);
  // The request's own entry is the only trace of a reload that failed.
  ASSERT_EQ(audit_size(), before + 1);
  EXPECT_EQ(kernel_->audit_log()->audit_log_recent(1).back().outcome, "pending");
  json error = json::parse(missing.body);
  EXPECT_EQ(error["detail"], "Config file not found");
  EXPECT_EQ(error["hint"], "Fix config errors on disk, then retry.");
}

TEST_F(DaemonRoutesTest, ConfigViewShowsNoCredential) {
  boot([](types::KernelConfig& c) {
    c.api_key = "";
    c.memory.decay_rate = 0.05f;
    c.runtime_limits.snapshot_non_episodic_window_secs = -60;
  });
  json view = get_json("/api/config");
  EXPECT_EQ(view["api_key"], "not set");
  EXPECT_EQ(view["memory"]["decay_rate"], 0.05000000074505806);
  EXPECT_EQ(view.size(), 9u);
  EXPECT_EQ(view["adaptive_eco"].begin().key(), "allow_aggressive_on_structured");
  EXPECT_EQ(view["runtime_limits"].begin().key(), "allow_unbounded_agent_loop");
  EXPECT_EQ(view["runtime_limits"].size(), 19u);
  EXPECT_TRUE(view["runtime_limits"]["workflow_run_ttl_secs"].is_null());
  EXPECT_EQ(view["runtime_limits"]["snapshot_non_episodic_window_secs"], -60);

  json schema = get_json("/api/config/schema")["sections"];
  EXPECT_EQ(schema.begin().key(), "a2a");
  EXPECT_EQ(schema["general"]["root_level"], true);
  EXPECT_EQ(schema["channels"]["fields"].size(), 4u);
  EXPECT_FALSE(schema["default_model"]["fields"][1]["options"].empty());
  EXPECT_EQ(get("/api/config/schema").body, get("/api/config/schema").body);
}

TEST_F(DaemonRoutesTest, UsageReportsOfAnEmptyStoreAreZerosAndEmptyLists) {
  boot();
  json agents = get_json("/api/usage")["agents"];
  EXPECT_EQ(agents.size(), kernel_->agents().registry().size());
  EXPECT_EQ(agents.back()["source"], "persistent");
  EXPECT_EQ(agents.back()["cost_usd"], 0.0);
  EXPECT_TRUE(get_json("/api/usage/by-model")["models"].empty());
  json daily = get_json("/api/usage/daily");
  EXPECT_TRUE(daily["days"].empty());
  EXPECT_TRUE(daily["first_event_date"].is_null());
  json fleet = get_json("/api/usage/fleet-insights");
  EXPECT_EQ(fleet["last_hour_llm_calls"], 0);
  EXPECT_TRUE(fleet["last_hour_usage_models"].empty());
  json summary = get_json("/api/usage/summary");
  EXPECT_EQ(summary["call_count"], 0);
  EXPECT_EQ(summary["quota_enforcement"]["window"], "all");
  EXPECT_TRUE(summary["compression_savings"]["by_provider_model"].is_array());
  struct Case {
    std::string query;
    std::string window;
  } windows[] = {
      {"", "all"}, {"?window=7D", "7d"}, {"?window=%2B7d", "7d"}, {"?window=week", "all"}};
  for (const auto& w : windows) {
    EXPECT_EQ(get_json("/api/usage/compression" + w.query)["window"], w.window) << w.query;
    EXPECT_EQ(get_json("/api/usage/adaptive-eco" + w.query)["window"], w.window) << w.query;
    EXPECT_EQ(get_json("/api/usage/adaptive-eco/replay" + w.query)["window"], w.window);
  }
  EXPECT_EQ(get_json("/api/usage/compression-hourly?hours=0")["hours_window"], 1);
  EXPECT_EQ(get_json("/api/usage/compression-hourly?hours=99999")["hours_window"], 1488);
  EXPECT_EQ(get_json("/api/usage/compression-hourly?hours=x")["hours_window"], 168);
  json reconciliation = get_json("/api/usage/reconciliation");
  EXPECT_EQ(reconciliation["window"], "local_calendar_day_start_to_now");
  EXPECT_EQ(reconciliation["free_routes_today"]["calls"], 0);
  EXPECT_EQ(reconciliation["lev_estimates_today_usd"]["combined_estimates"], 0.0);
  EXPECT_EQ(reconciliation["definitions"].size(), 6u);
}

TEST_F(DaemonRoutesTest, GlobalBudgetChangesWhatTheKernelEnforcesAndRefusesNegatives) {
  boot();
  json status = get_json("/api/budget");
  EXPECT_EQ(status["daily_spend"], 0.0);
  EXPECT_EQ(status["daily_pct"], 0.0);
  struct Case {
    std::string body;
    long status;
  } cases[] = {
      {R"({"max_daily_usd": 10, "alert_threshold": 1.7})", 200},
      {R"({"max_hourly_usd": "5"})", 200},  // a string is ignored
      {R"([1,2])", 200},
      {R"({"max_daily_usd": -1})", 400},
      {R"({"default_max_llm_tokens_per_hour": -5})", 400},
  };
  for (const auto& c : cases) {
    auto reply = put("/api/budget", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
  }
  EXPECT_EQ(kernel_->global_budget().max_daily_usd, 10.0);
  EXPECT_EQ(kernel_->global_budget().alert_threshold, 1.0);
  EXPECT_EQ(kernel_->global_budget().max_hourly_usd, 0.0);
  EXPECT_EQ(get_json("/api/budget")["daily_limit"], 10.0);
}

TEST_F(DaemonRoutesTest, AgentBudgetsAreReadChangedAndRefusedWithTheirTexts) {
  boot();
  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  } cases[] = {
      {"GET", "/api/budget/agents/abc", "", 400, "Invalid agent ID"},
      {"GET", "/api/budget/agents/00000000-0000-4000-8000-000000000000", "", 404,
       "Agent not found"},
      {"PUT", "/api/budget/agents/" + agent_, "{}", 400, "Missing budget fields"},
      {"PUT", "/api/budget/agents/" + agent_, R"({"max_llm_tokens_per_hour": 1.5})", 400,
       "Missing budget fields"},
      {"PUT", "/api/budget/agents/00000000-0000-4000-8000-000000000000",
       R"({"max_cost_per_day_usd": 3})", 404, "Agent budget update failed"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target, c.body, {kJson});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], c.error) << c.target;
  }
  auto changed = put("/api/budget/agents/" + agent_, R"({"max_cost_per_day_usd": 3})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(entry(agent_).manifest.resources.max_cost_per_day_usd, 3.0);
  // Upper case and braces find the same agent; the id comes back in its plain form.
  std::string upper = agent_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  json one = get_json("/api/budget/agents/%7B" + upper + "%7D");
  EXPECT_EQ(one["agent_id"], agent_);
  EXPECT_EQ(one["daily"]["limit"], 3.0);
  EXPECT_TRUE(one["turn_stats"]["last_error_summary"].is_null());
  json all = get_json("/api/budget/agents");
  EXPECT_EQ(all["total"], all["agents"].size());
  // Every live agent once, in the listing's order while none has spent anything, with its limits;
  // a killed one not at all.
  const std::string gone = spawn("gone");
  ASSERT_TRUE(kernel_->agents().kill_agent(*base::parse_uuid_any_form(gone)));
  spawn("newest");
  all = get_json("/api/budget/agents");
  std::vector<std::string> listed, budgeted;
  for (const auto& agent : get_json("/api/agents")) listed.push_back(agent["id"]);
  for (const auto& row : all["agents"]) {
    budgeted.push_back(row["agent_id"]);
    EXPECT_EQ(row["daily_cost_usd"], 0.0) << row;
    if (row["agent_id"] == agent_) {
      EXPECT_EQ(row["daily_limit"], 3.0) << row;
    }
  }
  EXPECT_EQ(budgeted, listed);
  EXPECT_EQ(std::ranges::count(budgeted, gone), 0);
  EXPECT_EQ(std::ranges::count(budgeted, agent_), 1);
  const auto toml = test_support::file_text(home_.path() / "agents" / "scribe" / "agent.toml");
  EXPECT_NE(toml.find("max_cost_per_day_usd = 3"), std::string::npos) << toml;
}

TEST_F(DaemonRoutesTest, ProviderKeysGoToSecretsEnvAndNeverTakeABuiltInProvidersVariable) {
  boot();
  const fs::path secrets = home_.path() / "secrets.env";
  auto stored = post("/api/providers/my-llm/key", R"({"key":" k1 "})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(json::parse(stored.body)["status"], "saved");
  EXPECT_NE(test_support::file_text(secrets).find("MY_LLM_API_KEY=k1\n"), std::string::npos);
  EXPECT_EQ(base::process_env().get("MY_LLM_API_KEY"), "k1");
  for (const auto& [name, body, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"my-llm", R"({"key":""})", "Missing API key"},
           {"my-llm", R"([1])", "Missing API key"},
           {"ollama-cloud", R"({"key":"ollama-local"})", "Invalid API key for Ollama Cloud"},
           {"OpenAI", R"({"key":"k2"})", "Invalid provider name"},
           {"my%20llm", R"({"key":"k2"})", "Invalid provider name"},
       }) {
    auto reply = post("/api/providers/" + name + "/key", body);
    EXPECT_EQ(reply.status, 400) << name << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], error) << name;
  }
  EXPECT_EQ(test_support::file_text(secrets).find("k2"), std::string::npos);
  auto removed = call("DELETE", "/api/providers/my-llm/key");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(test_support::file_text(secrets).find("MY_LLM_API_KEY"), std::string::npos);
  EXPECT_FALSE(base::process_env().get("MY_LLM_API_KEY"));
  // A well-formed name whose variable the system uses is refused for the variable, not the name.
  auto refused = call("DELETE", "/api/providers/ld_preload/key");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["detail"],
            "The name's key variable LD_PRELOAD_API_KEY is one the system itself uses; it is "
            "never removed.");

  // A custom provider's URL goes into [provider_urls] through the TOML writer.
  auto url = put("/api/providers/my-llm/url", R"({"base_url":" http://127.0.0.1:9/v1 "})");
  ASSERT_EQ(url.status, 200) << url.body;
  EXPECT_EQ(json::parse(url.body)["reachable"], false);
  EXPECT_NE(test_support::file_text(home_.path() / "config.toml")
                .find("my-llm = \"http://127.0.0.1:9/v1\""),
            std::string::npos);
  EXPECT_EQ(put("/api/providers/my-llm/url", R"({"base_url":"ftp://x"})").status, 400);
  EXPECT_EQ(put("/api/providers/OpenAI/url", R"({"base_url":"http://evil.example"})").status, 400);
  // A URL that carries credentials is listed without them.
  ASSERT_EQ(put("/api/providers/my-llm/url",
                R"({"base_url":"http://me:pw-7731@127.0.0.1:9/v1?key=sk-7732"})")
                .status,
            200);
  const std::string listed = get("/api/providers").body;
  EXPECT_EQ(listed.find("pw-7731"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("sk-7732"), std::string::npos) << listed;
  EXPECT_NE(listed.find("127.0.0.1:9/v1"), std::string::npos) << listed;
  auto gone = call("DELETE", "/api/providers/my-llm/url");
  EXPECT_EQ(json::parse(gone.body)["config_override_removed"], true);
  EXPECT_EQ(call("DELETE", "/api/providers/nobody/url").status, 404);

  // A custom provider is deleted with its override and key; built-in ones never are.
  ASSERT_EQ(put("/api/providers/my-llm/url", R"({"base_url":"http://127.0.0.1:9/v1"})").status,
            200);
  ASSERT_EQ(post("/api/providers/my-llm/key", R"({"key":"k3"})").status, 200);
  auto deleted = call("DELETE", "/api/providers/my-llm");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(test_support::file_text(secrets).find("MY_LLM_API_KEY"), std::string::npos);
  EXPECT_EQ(test_support::file_text(home_.path() / "config.toml").find("my-llm"),
            std::string::npos);
  EXPECT_EQ(call("DELETE", "/api/providers/my-llm").status, 404);
  EXPECT_EQ(json::parse(call("DELETE", "/api/providers/openai").body)["error"],
            "Cannot delete built-in provider");

  json providers = get_json("/api/providers");
  EXPECT_EQ(providers["total"], providers["providers"].size());
}

// A key for another provider, while the default model has none, moves the default to it: the
// `[default_model]` section goes to the end of config.toml, every other line and comment stays.
TEST_F(DaemonRoutesTest, AKeyWhileTheDefaultHasNoneMovesTheDefaultSectionToTheEndOfTheFile) {
  boot([](types::KernelConfig& config) {
    config.default_model.provider = "openai";
    config.default_model.api_key_env = "VELMIROS_TEST_NO_SUCH_KEY";
  });
  const fs::path file = home_.path() / "config.toml";
  const std::string before =
      "# my settings\nlog_level = \"info\"\n\n[default_model]\nprovider = \"openai\"\n"
      "model = \"gpt-4o\"  # the old one\n\n[memory]\n# kept\nconsolidation_interval_hours = 0\n";
  write_file(file, before);
  auto reply = post("/api/providers/anthropic/key", R"({"key":"sk-ant-1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json answer = json::parse(reply.body);
  EXPECT_EQ(answer["switched_default"], true);
  EXPECT_EQ(answer["message"], "API key saved and default provider switched to 'anthropic'.");
  const std::string model = kernel_->agents().current_default_model().model;
  EXPECT_EQ(test_support::file_text(file),
            "# my settings\nlog_level = \"info\"\n\n[memory]\n# kept\n"
            "consolidation_interval_hours = 0\n\n[default_model]\nprovider = \"anthropic\"\n"
            "model = \"" +
                model + "\"\napi_key_env = \"ANTHROPIC_API_KEY\"\n");
  EXPECT_EQ(test_support::file_text(home_.path() / "config.toml.bak"), before);

  // A file the merge would leave unreadable is not touched.
  write_file(file, "[memory\n");
  types::DefaultModelConfig keyless = kernel_->agents().current_default_model();
  keyless.provider = "openai";
  keyless.api_key_env = "VELMIROS_TEST_NO_SUCH_KEY";
  kernel_->agents().set_default_model_override(keyless);
  base::LogCapture capture;
  auto refused = post("/api/providers/groq/key", R"({"key":"gsk-1"})");
  EXPECT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["switched_default"], true);
  EXPECT_EQ(test_support::file_text(file), "[memory\n");
  // The refusal is a route event, searched for under the routes' target with the file's path.
  EXPECT_EQ(std::ranges::count_if(
                capture.records(),
                [&](const base::LogRecord& r) {
                  return r.level == base::LogLevel::warn && r.target == "velmiros_api::routes" &&
                         r.message ==
                             "Refusing to write default_model switch: merged config.toml would "
                             "not parse as TOML" &&
                         r.fields.size() == 1 && r.fields[0].key == "path";
                }),
            1);
}

TEST_F(DaemonRoutesTest, ProvidersWithAKeyBringTheirHostedCatalogsModels) {
  test_support::FakeHttpServer nim(
      [](const test_support::FakeHttpServer::Request& request, auto& connection) {
        if (request.target == "/v1/models") {
          connection.respond(
              200, "Content-Type: application/json\r\n",
              R"({"data":[{"id":"nim/new-model"},{"id":"meta/llama-3.1-70b-instruct"}]})");
        } else {
          connection.respond(404, "", "");
        }
      });
  base::process_env().set("NVIDIA_API_KEY", "nim-key");
  boot([&](types::KernelConfig& config) { config.provider_urls["nvidia"] = nim.url("/v1"); });
  json providers = get_json("/api/providers");
  base::process_env().remove("NVIDIA_API_KEY");
  json entry;
  for (const auto& p : providers["providers"]) {
    if (p["id"] == "nvidia") entry = p;
  }
  ASSERT_TRUE(entry.is_object()) << providers;
  EXPECT_EQ(entry["nim_catalog"], true) << entry;
  EXPECT_EQ(entry["reachable"], true);
  EXPECT_EQ(entry["discovered_models"], (json{"nim/new-model", "meta/llama-3.1-70b-instruct"}));
  ASSERT_FALSE(nim.requests().empty());
  EXPECT_NE(nim.requests()[0].head.find("Bearer nim-key"), std::string::npos);
  // The new model joined the catalog at once, and the count says so.
  json models = get_json("/api/models?provider=nvidia");
  EXPECT_NE(models.dump().find("\"nim/new-model\""), std::string::npos) << models;
  json again = get_json("/api/providers");
  for (const auto& p : again["providers"]) {
    if (p["id"] == "nvidia") {
      EXPECT_EQ(p["model_count"], entry["model_count"]);
    }
  }
}

TEST_F(DaemonRoutesTest, ALocalServersModelsJoinTheCatalogAndTheListCountsThemAtOnce) {
  test_support::FakeHttpServer vllm(
      [](const test_support::FakeHttpServer::Request& request, auto& connection) {
        if (request.target == "/v1/models") {
          connection.respond(200, "Content-Type: application/json\r\n",
                             R"({"data":[{"id":"served-here"}]})");
        } else {
          connection.respond(404, "", "");
        }
      });
  boot([&](types::KernelConfig& config) { config.provider_urls["vllm"] = vllm.url("/v1"); });
  json providers = get_json("/api/providers");
  json entry;
  for (const auto& p : providers["providers"]) {
    if (p["id"] == "vllm") entry = p;
  }
  ASSERT_TRUE(entry.is_object()) << providers;
  EXPECT_EQ(entry["is_local"], true) << entry;
  EXPECT_EQ(entry["reachable"], true) << entry;
  EXPECT_EQ(entry["discovered_models"], json{"served-here"});
  json models = get_json("/api/models?provider=vllm");
  EXPECT_NE(models.dump().find("\"served-here\""), std::string::npos) << models;
  EXPECT_EQ(entry["model_count"], models["models"].size()) << models;
}

TEST_F(DaemonRoutesTest, ModelsAreListedFilteredAndLookedUp) {
  boot();
  json all = get_json("/api/models");
  EXPECT_EQ(all["total"].get<std::size_t>() >= all["models"].size(), true);
  json openai = get_json("/api/models?provider=OpenAI");
  ASSERT_FALSE(openai["models"].empty());
  for (const auto& m : openai["models"]) EXPECT_EQ(m["provider"], "openai");
  EXPECT_TRUE(get_json("/api/models?provider=")["models"].empty());
  json one = get_json("/api/models/gpt-4o-mini");
  EXPECT_EQ(one["id"], "gpt-4o-mini");
  EXPECT_TRUE(one.contains("aliases"));
  auto missing = get("/api/models/no-such-model");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["detail"], "No model or alias matching 'no-such-model'.");
  EXPECT_TRUE(get_json("/api/models/aliases")["aliases"].is_array());

  // The user's own models live in the catalog and in custom_models.json.
  const fs::path file = home_.path() / "custom_models.json";
  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  } cases[] = {
      {"POST", "/api/models/custom", R"({"id":"org/my-model","provider":"openai"})", 201, ""},
      {"POST", "/api/models/custom", R"({"id":"ORG/MY-MODEL","provider":"OpenAI"})", 409,
       "Model already exists"},
      {"POST", "/api/models/custom", R"({"display_name":"x"})", 400, "Missing model id"},
      {"PUT", "/api/models/custom/org/my-model", R"({"id":"org/renamed","provider":"openai"})", 200,
       ""},
      {"PUT", "/api/models/custom/nothing", R"({"id":"x"})", 404, "Custom model not found"},
      {"DELETE", "/api/models/custom/org/my-model", "", 404, "Custom model not found"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target, c.body, {kJson});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(reply.body)["error"], c.error) << c.target;
    }
  }
  EXPECT_NE(test_support::file_text(file).find("\"org/renamed\""), std::string::npos);
  EXPECT_EQ(get_json("/api/models/org/renamed")["tier"], "custom");
  EXPECT_EQ(call("DELETE", "/api/models/custom/org/renamed").status, 200);
  EXPECT_EQ(test_support::file_text(file).find("org/renamed"), std::string::npos);

  // A change the file cannot keep still holds in the running catalog; each route logs the
  // failed save instead of failing the request.
  fs::remove(file);
  fs::create_directories(file / "inside");
  const struct {
    std::string method, target, body;
    long status;
  } unsaved[] = {
      {"POST", "/api/models/custom", R"({"id":"org/kept","provider":"openai"})", 201},
      {"PUT", "/api/models/custom/org/kept", R"({"id":"org/moved","provider":"openai"})", 200},
      {"DELETE", "/api/models/custom/org/moved", "", 200},
  };
  for (const auto& c : unsaved) {
    base::LogCapture logs;
    auto reply = call(c.method, c.target, c.body, {kJson});
    EXPECT_EQ(reply.status, c.status) << c.method << ": " << reply.body;
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "Failed to persist custom models: Failed to write custom models "
                              "file: "))
        << c.method;
    if (c.method == "PUT") {
      EXPECT_EQ(get_json("/api/models/org/moved")["tier"], "custom");
    }
  }
  EXPECT_EQ(get("/api/models/org/moved").status, 404);
}

TEST_F(DaemonRoutesTest, HomeBrowserStaysInTheHomeAndNeverReadsTheSecrets) {
  boot();
  const fs::path home = home_.path();
  write_file(home / "notes" / "a.md", "hello");
  write_file(home / "secrets.env", "OPENAI_API_KEY=sk-live\n");
  for (const char* secret :
       {"hand_state.json", "config.toml.bak", ".keyring", "dashboard_session.key"}) {
    write_file(home / secret, "sk-live");
  }
  write_file(home / "notes" / "sub" / "b.md", "x");
  fs::create_symlink(home / "secrets.env", home / "notes" / "innocent.txt");
  test_support::TestDir outside;
  write_file(outside.path() / "x.txt", "outside");
  fs::create_symlink(outside.path(), home / "notes" / "out");
  struct Case {
    std::string target;
    long status;
    std::string error;
  } cases[] = {
      {"/api/velmiros-home/read?path=notes/a.md", 200, ""},
      {"/api/velmiros-home/read?path=secrets.env", 403, "Protected file"},
      {"/api/velmiros-home/read?path=Secrets.ENV", 403, "Protected file"},
      {"/api/velmiros-home/read?path=config.toml", 403, "Protected file"},
      {"/api/velmiros-home/read?path=daemon.json", 403, "Protected file"},
      {"/api/velmiros-home/read?path=data/marlquin.db", 403, "Protected file"},
      {"/api/velmiros-home/read?path=notes/innocent.txt", 403, "Protected file"},
      {"/api/velmiros-home/read?path=hand_state.json", 403, "Protected file"},
      {"/api/velmiros-home/download?path=hand_state.json", 403, "Protected file"},
      {"/api/velmiros-home/download?path=config.toml.bak", 403, "Protected file"},
      {"/api/velmiros-home/download?path=.keyring", 403, "Protected file"},
      {"/api/velmiros-home/download?path=dashboard_session.key", 403, "Protected file"},
      {"/api/velmiros-home/download?path=notes/a.md", 200, ""},
      {"/api/velmiros-home/read?path=notes/out/x.txt", 400, "Invalid path"},
      {"/api/velmiros-home/read?path=notes/../secrets.env", 400, "Invalid path"},
      {"/api/velmiros-home/read?path=", 400, "Missing path"},
      {"/api/velmiros-home/read?path=notes", 400, "Not a file"},
      {"/api/velmiros-home/list?path=notes/a.md", 400, "Not a directory"},
      {"/api/velmiros-home/list?path=nowhere", 404, "Path not found"},
      {"/api/velmiros-home/list?path=agents/../data", 400, "Invalid path"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(reply.body)["error"], c.error) << c.target;
    }
    EXPECT_EQ(reply.body.find("sk-live"), std::string::npos) << c.target;
  }
  // A refused path is told in the words of the resolver the file tools share.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"/api/velmiros-home/list?path=agents/../data",
       "Path traversal denied: '..' components are forbidden"},
      {"/api/velmiros-home/read?path=notes/out/x.txt",
       "Access denied: path 'notes/out/x.txt' resolves outside workspace."},
  };
  for (const auto& [target, detail] : refusals) {
    const std::string said = json::parse(get(target).body).value("detail", "");
    EXPECT_TRUE(said.starts_with(detail)) << target << ": " << said;
  }
  // The listing's query is read whole: a `path` given twice is refused before anything is read.
  auto twice = get("/api/velmiros-home/list?path=notes&path=notes");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `path`");
  json listing = get_json("/api/velmiros-home/list?path=/notes");
  EXPECT_EQ(listing["path"], "notes");
  ASSERT_GE(listing["entries"].size(), 3u);
  EXPECT_EQ(listing["entries"][0]["name"], "sub");  // folders first
  EXPECT_EQ(listing["home_edit"]["allowlist_enabled"], false);

  // A link is described by itself, not by what it points at: a dangling one keeps its time.
  fs::create_symlink(home / "nowhere.md", home / "notes" / "gone");
  bool seen = false;
  const json with_link = get_json("/api/velmiros-home/list?path=notes");
  for (const auto& entry : with_link["entries"]) {
    if (entry["name"] != "gone") continue;
    seen = true;
    EXPECT_EQ(entry["kind"], "symlink");
    EXPECT_TRUE(entry["size"].is_null());
    EXPECT_TRUE(entry["mtime_ms"].is_number_unsigned()) << entry;
  }
  EXPECT_TRUE(seen);
}

TEST_F(DaemonRoutesTest, DaemonLogLinesAreFilteredByLevelAndText) {
  boot();
  std::string log;
  for (int i = 0; i < 30; ++i) log += "2026 INFO kernel line " + std::to_string(i) + "\r\n";
  log += "2026 WARN Kernel slow\n2026 ERROR disk full\nplain line\n";
  log += "2026 ERROR ÉCHEC du disque\n";
  write_file(home_.path() / "logs" / "daemon.log", log);
  struct Case {
    std::string query;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines=0", {"2026 ERROR ÉCHEC du disque"}},
      {"level=WARN",
       {"2026 WARN Kernel slow", "2026 ERROR disk full", "2026 ERROR ÉCHEC du disque"}},
      {"level=error", {"2026 ERROR disk full", "2026 ERROR ÉCHEC du disque"}},
      {"filter=KERNEL%20SLOW", {"2026 WARN Kernel slow"}},
      {"filter=%C3%A9chec", {"2026 ERROR ÉCHEC du disque"}},
      {"lines=2&level=info", {"plain line", "2026 ERROR ÉCHEC du disque"}},
  };
  for (const auto& c : cases) {
    json reply = get_json("/api/logs/daemon/recent?" + c.query);
    EXPECT_EQ(reply["lines"], json(c.lines)) << c.query;
    EXPECT_EQ(reply["path"], "logs/daemon.log");
  }
  EXPECT_EQ(get_json("/api/logs/daemon/recent?lines=abc")["lines"].size(), 34u);
}

TEST(LogTailTest, ALargeFileLosesOnlyItsCutFirstLineAndALineWithoutAnEndStaysWhole) {
  test_support::TestDir dir;
  const fs::path file = dir.path() / "daemon.log";
  constexpr std::size_t kTail = 512 * 1024;
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"cut first line", std::string(kTail, 'a') + "\nlast\n", {"last"}},
      {"no line feed", std::string(kTail + 10, 'b'), {std::string(kTail, 'b')}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto lines = read_log_tail(file, 300);
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name;
    EXPECT_TRUE(lines == c.lines) << c.name;
  }
  EXPECT_TRUE(read_log_tail(dir.path() / "missing.log", 300).empty());
}

// The data of each event a server-sent-event route sends within `ms` milliseconds, as JSON.
std::vector<json> read_events(const std::string& base_url, const std::string& token,
                              const std::string& target, long ms) {
  auto reply = testing::http(
      base_url, testing::as_operator({.method = "GET", .target = target, .timeout_ms = ms}, token));
  std::vector<json> events;
  std::size_t at = 0;
  while ((at = reply.body.find("data: ", at)) != std::string::npos) {
    const auto end = reply.body.find("\n\n", at);
    if (end == std::string::npos) break;
    events.push_back(json::parse(reply.body.substr(at + 6, end - at - 6), nullptr, false));
    at = end;
  }
  return events;
}

TEST_F(DaemonRoutesTest, AuditStreamSendsRecentEntriesThenNewOnesOnceThroughItsFilters) {
  boot();
  auto& audit = *kernel_->audit_log();
  using A = types::AuditAction;
  ASSERT_TRUE(audit.append(agent_, A::CronJobFailure, "job nightly", "failed"));
  ASSERT_TRUE(audit.append(agent_, A::AgentKill, "stopped by hand", "ok"));
  ASSERT_TRUE(audit.append("other", A::ConfigChange, "config set", "completed"));
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(audit.append(agent_, A::CronJobFailure, "job hourly", "failed"));
  });
  auto details = [](const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("detail", ""));
    return out;
  };
  // Everything once and in order, the entry written after the first pass included.
  auto all = read_events(url_, operator_token_, "/api/logs/stream", 3500);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]["seq"], all[i]["seq"]);
  auto seen = details(all);
  const std::vector<std::string> ours = {"job nightly", "stopped by hand", "config set",
                                         "job hourly"};
  ASSERT_GE(seen.size(), ours.size());
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()), ours);
  EXPECT_EQ(all.back()["action"], "CronJobFailure");
  EXPECT_EQ(all.back()["hash"], audit.audit_log_tip_hash());
  later.join();

  // Level (exact, in lower case) and text (action, detail or agent id) filters.
  std::string upper_agent = agent_.substr(0, 8);
  for (auto& c : upper_agent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    std::vector<std::string> details;
  } cases[] = {
      {"level=error", {"job nightly", "job hourly"}},
      {"level=warn", {"stopped by hand"}},
      {"level=ERROR", {}},
      {"filter=NIGHTLY", {"job nightly"}},
      {"filter=" + upper_agent, {"job nightly", "stopped by hand", "job hourly"}},
  };
  for (const auto& c : cases) {
    auto got = details(read_events(url_, operator_token_, "/api/logs/stream?" + c.query, 1600));
    std::erase_if(got,
                  [&](const std::string& d) { return std::ranges::find(ours, d) == ours.end(); });
    EXPECT_EQ(got, c.details) << c.query;
  }
}

TEST_F(DaemonRoutesTest, DaemonLogStreamFollowsAppendedBytesCharacterByCharacter) {
  boot();
  const fs::path log = home_.path() / "logs" / "daemon.log";
  write_file(log, "2026 INFO before\n");
  auto append = [&](const std::string& bytes) {
    std::ofstream(log, std::ios::binary | std::ios::app) << bytes;
  };
  // Passes run a second apart from the connection: the backlog at 1 s, then 2 s and 3 s.
  // A character cut by the writer between two passes still arrives whole; a byte that
  // can never be UTF-8 is replaced and does not hold back what follows it.
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    append("2026 INFO bad \xFF byte\n2026 INFO h\xC3");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    append("\xA9llo\n");
  });
  std::vector<std::string> lines;
  for (const auto& e : read_events(url_, operator_token_, "/api/logs/daemon/stream", 3700)) {
    lines.push_back(e.value("line", ""));
  }
  writer.join();
  // The line itself goes out in the two parts the passes found, each of whole characters.
  EXPECT_EQ(lines, (std::vector<std::string>{"2026 INFO before", "2026 INFO bad \uFFFD byte",
                                             "2026 INFO h", "\u00E9llo"}));
}

TEST_F(DaemonRoutesTest, EventStreamReplaysTheBusHistoryOldestFirstThenLiveEvents) {
  boot();
  auto bus = kernel_->event_bus();
  auto probe = [](std::uint64_t n) {
    return kernel::new_event(base::new_uuid_v4(), kernel::EventTarget::broadcast(),
                             types::ToolResultPayload{.tool_id = "probe", .execution_time_ms = n});
  };
  for (std::uint64_t n = 1; n <= 3; ++n) bus->publish(probe(n));
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    bus->publish(probe(4));
  });
  std::vector<std::uint64_t> order;
  for (const auto& e : read_events(url_, operator_token_, "/api/events/stream", 1800)) {
    const auto& data = e["payload"]["data"];
    if (data.is_object() && data.value("tool_id", "") == "probe") {
      order.push_back(data["execution_time_ms"].get<std::uint64_t>());
      EXPECT_TRUE(e.contains("id") && e.contains("timestamp")) << e.dump();
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(DaemonRoutesTest, SupportBundleHoldsRedactedSettingsAndADatabaseCopy) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "python3 is needed to read the zip";
  boot();
  const fs::path home = home_.path();
  write_file(home / "secrets.env", "# keys\nOPENAI_API_KEY=sk-live-123\n export  A = b=c \n");
  write_file(home / "config.toml",
             "api_key = \"top-secret\"\nlog_level = \"info\"\n[network]\nshared_secret = "
             "\"net-secret\"\n[default_model]\napi_key_env = \"OPENAI_API_KEY\"\n");
  for (int i = 0; i < 30; ++i) write_file(home / "logs" / ("l" + std::to_string(i) + ".log"), "x");
  // Files of the protected list left among the logs stay out.
  write_file(home / "logs" / ".env", "OPENAI_API_KEY=sk-live-123\n");
  write_file(home / "logs" / "old" / ".env", "OPENAI_API_KEY=sk-live-123\n");
  // A canonical history whose last turn waits in a tail row: the copy holds it in the row.
  const auto& canonical = kernel_->memory()->canonical_sessions();
  const base::Uuid agent = base::new_uuid_v4();
  const std::vector<types::Message> first{{.role = types::Role::user, .content = "one"}};
  const std::vector<types::Message> second{{.role = types::Role::assistant, .content = "two"}};
  ASSERT_TRUE(canonical.append_canonical_session(agent, first));
  ASSERT_TRUE(canonical.store_prepared(canonical.prepare_append(agent, second)));
  auto reply = post("/api/support/diagnostics", "", {});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  const std::string name = body["bundle_filename"];
  EXPECT_TRUE(is_valid_bundle_name(name)) << name;
  EXPECT_EQ(body["relative_path"], "support/" + name);
  const fs::path bundle = home / "support" / name;
  const std::string listing = run(
      kPython +
      " -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is "
      "None\n"
      "for n in z.namelist(): print(n)\nprint(\"ALL:\" + b\"\".join(z.read(n) for n in z.namelist()"
      " if not n.startswith(\"data/\")).decode(\"utf-8\", \"replace\"))' " +
      bundle.string() + " 2>&1");
  for (const auto* entry : {"README.txt", "diagnostics_snapshot.json", "config.toml", "secrets.env",
                            "meta.json", "audit.json", "data/marlquin.db"}) {
    EXPECT_NE(listing.find(std::string(entry) + "\n"), std::string::npos) << entry << listing;
  }
  EXPECT_EQ(body["contents"].size(), 7u + 25u);
  for (const auto* secret : {"sk-live-123", "top-secret", "net-secret", "b=c"}) {
    EXPECT_EQ(listing.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(listing.find("OPENAI_API_KEY=***REDACTED***"), std::string::npos);
  EXPECT_NE(listing.find("api_key_env = \"OPENAI_API_KEY\""), std::string::npos);
  // The copy of the database is a database.
  const std::string tables =
      run(kPython +
          " -c 'import sys, zipfile, sqlite3, tempfile\nz = zipfile.ZipFile(sys.argv[1])\n"
          "f = tempfile.NamedTemporaryFile(suffix=\".db\")\nf.write(z.read(\"data/marlquin.db\")); "
          "f.flush()\n"
          "print(sqlite3.connect(f.name).execute(\"select count(*) from "
          "sqlite_master\").fetchone()[0])' " +
          bundle.string() + " 2>&1");
  EXPECT_GT(std::atoi(tables.c_str()), 0) << tables;
  const std::string history = run(
      kPython +
      " -c 'import sys, zipfile, sqlite3, tempfile\nz = zipfile.ZipFile(sys.argv[1])\n"
      "f = tempfile.NamedTemporaryFile(suffix=\".db\")\nf.write(z.read(\"data/marlquin.db\")); "
      "f.flush()\nc = sqlite3.connect(f.name)\n"
      "print(c.execute(\"select count(*) from canonical_session_tail\").fetchone()[0], "
      "c.execute(\"select hex(substr(messages, 1, 1)) from canonical_sessions\").fetchone()[0])' " +
      bundle.string() + " 2>&1");
  EXPECT_EQ(history, "0 92\n");  // no tail rows; a row of two messages
  // The snapshot compares the database's schema with the one this build writes.
  const std::string schema =
      run(kPython +
          " -c 'import sys, zipfile, json\nz = zipfile.ZipFile(sys.argv[1])\n"
          "m = json.loads(z.read(\"diagnostics_snapshot.json\"))[\"memory_sqlite\"]\n"
          "print(m[\"expected_schema_version\"], m[\"user_version\"], "
          "m[\"user_version_matches_expected\"])' " +
          bundle.string() + " 2>&1");
  const std::string version = std::to_string(memory::SCHEMA_VERSION);
  EXPECT_EQ(schema, version + " " + version + " True\n");
  auto live = canonical.load_canonical_session(agent);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->messages.size(), 2u);

  auto download = get("/api/support/diagnostics/download?name=" + name);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.header("content-type"), "application/zip");
  EXPECT_EQ(download.body.size(), fs::file_size(bundle));
  // Each refusal tells what a good name looks like and where a bundle comes from.
  const std::vector<std::tuple<std::string, long, std::string>> refusals = {
      {"../config.toml", 400, "Expected velmiros-diagnostics-YYYYMMDD-HHMMSS.zip."},
      {"velmiros-diagnostics-20000101-000000.zip", 404,
       "Generate a new bundle from Settings \u2192 System."},
  };
  for (const auto& [bad, status, detail] : refusals) {
    auto refused = get("/api/support/diagnostics/download?name=" + bad);
    EXPECT_EQ(refused.status, status) << bad;
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["detail"], detail) << refused.body;
  }
}

TEST_F(DaemonRoutesTest, DashboardDocumentsAreStoredWholeAndRefusedWithTheirTexts) {
  boot();
  EXPECT_EQ(get_json("/api/ui-prefs"), json::object());
  EXPECT_EQ(get_json("/api/slash-templates"), json({{"templates", json::array()}}));
  std::string deep(49, '[');
  deep += std::string(49, ']');
  struct Case {
    std::string target, body;
    long status;
    std::string error;
  } cases[] = {
      {"/api/ui-prefs", R"({"pinned":["a"]})", 200, ""},
      {"/api/ui-prefs", "[1,2]", 400, "body must be a JSON object"},
      {"/api/ui-prefs", deep, 400, "JSON nesting exceeds 48 levels"},
      {"/api/ui-prefs", "\xff", 400, "body must be valid UTF-8"},
      {"/api/slash-templates", R"({"templates":[{"name":"a","text":"b"}]})", 200, ""},
      {"/api/slash-templates", R"({"templates":{}})", 400, R"(body must be {"templates":[...]})"},
  };
  for (const auto& c : cases) {
    auto reply = put(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(reply.body)["error"], c.error);
    }
  }
  EXPECT_EQ(get_json("/api/ui-prefs"), json({{"pinned", {"a"}}}));
  EXPECT_EQ(get_json("/api/slash-templates")["templates"][0]["name"], "a");
  write_file(home_.path() / "ui-prefs.json", "not json");
  EXPECT_EQ(get_json("/api/ui-prefs"), json::object());

  for (const auto& [body, status] :
       std::vector<std::pair<std::string, long>>{{R"({"step":3})", 204},
                                                 {R"({"step":0})", 400},
                                                 {R"({"step":33})", 400},
                                                 {R"([4])", 204},
                                                 {R"({"step":256})", 422},
                                                 {R"({"step":"3"})", 422},
                                                 {R"({"step":3,"step":3})", 422},
                                                 {R"([])", 422}}) {
    EXPECT_EQ(post("/api/telemetry/wizard-step", body).status, status) << body;
  }
  const auto steps =
      test_support::file_text(home_.path() / "product_telemetry" / "wizard_steps.jsonl");
  EXPECT_NE(steps.find(",\"step\":3,\"v\":1}\n"), std::string::npos) << steps;
  const fs::path big = home_.path() / "big.jsonl";
  write_file(big, std::string(100, 'a') + "\n" + std::string(50, 'b') + "\n");
  trim_jsonl_to_tail(big, 60);
  EXPECT_EQ(test_support::file_text(big), std::string(50, 'b') + "\n");
}

TEST_F(DaemonRoutesTest, DashboardDocumentFaultsNameTheReadersPlaceAndTheFailedStep) {
  boot();
  base::LogCapture logs;
  // A body that is no JSON is refused with the reader's description and its place.
  auto refused = put("/api/ui-prefs", "{\"a\": }");
  EXPECT_EQ(refused.status, 400) << refused.body;
  const std::string error = json::parse(refused.body)["error"];
  EXPECT_TRUE(error.ends_with(" at line 1 column 7")) << error;

  struct Case {
    std::string file, stored;
    json fallback;
    std::string line;
  } cases[] = {
      {"ui-prefs.json", "", json::object(), "ui-prefs.json is invalid JSON: "},
      {"slash-templates.json", "{\n  \"templates\": [1,]\n}", json({{"templates", json::array()}}),
       "slash-templates.json is invalid JSON: "},
  };
  for (const auto& c : cases) {
    logs.clear();
    write_file(home_.path() / c.file, c.stored);
    const std::string target = c.file == "ui-prefs.json" ? "/api/ui-prefs" : "/api/slash-templates";
    EXPECT_EQ(get_json(target), c.fallback) << c.file;
    bool told = false;
    for (const auto& record : logs.records()) {
      if (record.level == base::LogLevel::warn && record.message.starts_with(c.line) &&
          record.message.find(" at line ") != std::string::npos)
        told = true;
    }
    EXPECT_TRUE(told) << c.file;
  }

  // A folder in the document's place: the write succeeds, the rename does not, and no
  // temporary sibling stays behind.
  fs::remove(home_.path() / "ui-prefs.json");
  fs::create_directories(home_.path() / "ui-prefs.json" / "inside");
  logs.clear();
  auto failed = put("/api/ui-prefs", "{}");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Failed to rename ui-prefs.json.tmp: "));
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // The same folder read as the document is the system's refusal, not a default.
  auto unreadable = get("/api/ui-prefs");
  EXPECT_EQ(unreadable.status, 500) << unreadable.body;
  EXPECT_EQ(json::parse(unreadable.body)["error"], "Is a directory");
}

TEST(SupportRedactionTest, SecretsEnvKeepsNamesAndCommentsAndDropsEveryValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  A = 1 \n", "A=***REDACTED***\n"},
      {"=x\n", "=***REDACTED***\n"},
      {"A=b=c\n", "A=***REDACTED***\n"},
      {"export A=1\n", "export A=***REDACTED***\n"},
      {"  # c=1\n", "  # c=1\n"},
      {"no value\r\nB=2", "no value\nB=***REDACTED***\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets_env(c.in), c.out) << c.in;
  auto config = redact_config_toml(
      "api_key = \"k\"\n[[mcp_servers]]\nname = \"m\"\nenv = [\"TOKEN=abc\", \"X\"]\n"
      "[mcp_servers.headers]\nAuthorization = \"Bearer z\"\n[channels.telegram]\nbot_token_env = "
      "\"TG\"\nbot_token = \"t\"\n[channels.webhook]\ncallback_url = "
      "\"https://hooks.example/PATHSECRET/cb?token=cbsecret\"\n[[mcp_servers]]\nname = \"n\"\n"
      "url = \"https://user:pw9@mcp.example/sse?apikey=mcpsecret#top\"\n");
  ASSERT_TRUE(config);
  for (const auto* gone :
       {"\"k\"", "abc", "Bearer z", "\"t\"", "cbsecret", "PATHSECRET", "mcpsecret", "pw9"}) {
    EXPECT_EQ(config->find(gone), std::string::npos) << gone << *config;
  }
  EXPECT_NE(config->find("TOKEN=***REDACTED***"), std::string::npos) << *config;
  EXPECT_NE(config->find("bot_token_env = \"TG\""), std::string::npos) << *config;
  EXPECT_NE(config->find("callback_url = \"https://hooks.example\""), std::string::npos) << *config;
  EXPECT_NE(config->find("https://***@mcp.example/sse?apikey=***#top"), std::string::npos)
      << *config;
  EXPECT_FALSE(redact_config_toml("[broken"));
}

TEST(UrlRedactionTest, UserInfoAndQueryValuesAreRedactedAndTheRestKept) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"https://h.example/p?apikey=k1&mode=x", "https://h.example/p?apikey=***&mode=***"},
      {"https://u:p@h.example:8443/p", "https://***@h.example:8443/p"},
      {"wss://h.example/?tok#frag", "wss://h.example/?***#frag"},
      {"http://h.example/a@b", "http://h.example/a@b"},
      {"https://h.example/path", "https://h.example/path"},
      {"not a url?token=x", "not a url?token=x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
  // A callback address is shown by its scheme and host alone; what is no URL shows nothing.
  Case hosts[] = {
      {"https://u:p@hooks.example:8443/T0KEN/cb?x=1#f", "https://hooks.example:8443"},
      {"http://[::1]:9/secret", "http://[::1]:9"},
      {"https://hooks.example", "https://hooks.example"},
      {"hooks.example/T0KEN", "***"},
      {"https:///T0KEN", "***"},
      {"", ""},
  };
  for (const auto& c : hosts) EXPECT_EQ(url_scheme_and_host(c.in), c.out) << c.in;
}

TEST(HomePathGuardTest, ProtectedLocationsAndTheEditAllowlist) {
  for (auto p : {"secrets.env", "SECRETS.ENV", "config.toml", "daemon.json", "vault.enc", ".env",
                 "agents/a/.env", ".env/x", "data/x", "data\\marlquin.db", "notes/x.db-wal",
                 "config.toml.", "./config.toml", "config.toml.bak", "Config.Toml.Last-Good",
                 "hand_state.json", ".keyring", "dashboard_session.key", "Hand_State.json"}) {
    EXPECT_TRUE(is_protected_home_path(p)) << p;
  }
  for (auto p : {"data", "notes/config.toml", "agents/a/agent.toml", "notes/a.md", "",
                 "notes/hand_state.json", "config.tomlx"}) {
    EXPECT_FALSE(is_protected_home_path(p)) << p;
  }
  auto globs = compile_home_edit_allowlist({"*.toml", " notes/** ", "{a,b}.md", "x[0-9].txt"});
  ASSERT_TRUE(globs.present());
  for (auto p : {"agents/x/agent.toml", "notes/sub/a.md", "a.md", "b.md", "x7.txt"}) {
    EXPECT_TRUE(globs.matches(p)) << p;
  }
  for (auto p : {"c.md", "xa.txt", "Notes/a.md"}) EXPECT_FALSE(globs.matches(p)) << p;
  auto broken = compile_home_edit_allowlist({"["});
  EXPECT_FALSE(broken.present());
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("Invalid glob \"[\": ")) << *broken.error;
  EXPECT_FALSE(compile_home_edit_allowlist({" ", ""}).present());
  EXPECT_FALSE(compile_home_edit_allowlist({" ", ""}).error);
}

TEST(NetworkHintsTest, TunnelsAndTheirConfidence) {
  struct Case {
    std::vector<std::string> names;
    std::string confidence;
    std::vector<std::string> tunnels;
  } cases[] = {
      {{"eth0", "lo", "wlan0"}, "none", {}},
      {{"eth0", "WinTun Userspace"}, "medium", {"WinTun Userspace"}},
      {{"tailscale0", "eth0"}, "low", {"tailscale0"}},
      {{"wg0"}, "medium", {"wg0"}},
      {{"myvpn"}, "low", {"myvpn"}},
  };
  for (const auto& c : cases) {
    json hints = network_hints(c.names);
    EXPECT_EQ(hints["confidence"], c.confidence) << c.names[0];
    EXPECT_EQ(hints["tunnel_interface_names"], json(c.tunnels)) << c.names[0];
    EXPECT_EQ(hints["likely_vpn"], !c.tunnels.empty());
  }
}

TEST_F(DaemonRoutesTest, EditorBridgeSetupFollowsTheProxyHeadersAndNeverSendsTheKey) {
  boot([](types::KernelConfig& c) { c.api_key = "   "; });
  auto reply = call("GET", "/api/system/editor-bridge-setup", "",
                    {"X-Forwarded-Proto: https", "X-Forwarded-Host: example.test:8443"});
  json setup = json::parse(reply.body);
  EXPECT_EQ(setup["base_url"], "https://example.test:8443");
  EXPECT_EQ(setup["base_url_source"], "request");
  EXPECT_EQ(setup["api_key_configured"], false);
  EXPECT_EQ(setup["vscode_settings_snippet"]["velmiros.bridge.apiKey"], "");
  EXPECT_EQ(setup["troubleshooting"].size(), 5u);
  json network = get_json("/api/network/status");
  EXPECT_EQ(network["total_peers"], 0);
  EXPECT_EQ(get_json("/api/peers")["total"], 0);
}

TEST(BundleNameTest, OnlyTheBundlesOwnNameShape) {
  EXPECT_TRUE(is_valid_bundle_name("velmiros-diagnostics-20260101-120000.zip"));
  for (auto bad :
       {"velmiros-diagnostics-2026010-1200000.zip", "Velmiros-diagnostics-20260101-120000.zip",
        "velmiros-diagnostics-2026010a-120000.zip", "velmiros-diagnostics-20260101-120000.ZIP",
        "../velmiros-diagnostics-20260101-120000.zip", ""}) {
    EXPECT_FALSE(is_valid_bundle_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST(ProductNotificationsUrlTest, AnOverrideCountsOnlyAsHttpsOnTheFeedsSite) {
  const std::string feed = "https://updates.example.org/notifications";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, feed},
      {"https://updates.example.org/other?x=1", "https://updates.example.org/other?x=1"},
      {"https://EXAMPLE.org/feed", "https://EXAMPLE.org/feed"},
      {"http://updates.example.org/notifications", feed},
      {"https://www.example.org/notifications", feed},
      {"https://example.org.evil.test/", feed},
      {"not a url", feed},
      {"https://updates.example.org\xff/", feed},
  };
  for (const auto& [set, chosen] : cases) {
    EXPECT_EQ(product_notifications_url(feed, set), chosen) << set.value_or("(unset)");
  }
}

TEST_F(DaemonRoutesTest, ReleaseCheckAnswersTheTagAndWhetherAReleaseIsOut) {
  std::mutex mutex;
  int status = 200;
  std::string answer;
  std::string target;
  test_support::FakeHttpServer site([&](const auto& request, auto& connection) {
    std::lock_guard lock(mutex);
    target = request.target;
    connection.respond(status, "Content-Type: application/json\r\n", answer);
  });
  boot();
  state_->github_api_base = site.url("");
  state_->github_web_base = "https://code.example";
  auto reply = [&](int code, std::string body) {
    {
      std::lock_guard lock(mutex);
      status = code;
      answer = std::move(body);
    }
    return get("/api/version/github-latest");
  };
  base::process_env().set("VELMIROS_GITHUB_RELEASES_REPO", " /acme/tool/ ");
  auto none = reply(404, "");
  base::process_env().remove("VELMIROS_GITHUB_RELEASES_REPO");
  EXPECT_EQ(target, "/repos/acme/tool/releases/latest");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body), (json{{"html_url", "https://code.example/acme/tool/releases"},
                                          {"releases_available", false},
                                          {"repo", "acme/tool"},
                                          {"tag_name", ""}}));
  auto out = json::parse(reply(200, R"({"tag_name":"v0.9.0","html_url":"https://r/9"})").body);
  EXPECT_EQ(out["tag_name"], "v0.9.0");
  EXPECT_EQ(out["html_url"], "https://r/9");
  EXPECT_EQ(out["releases_available"], true);
  // A release without a tag is no release to offer; its page falls back to the releases list.
  auto untagged = json::parse(reply(200, "[]").body);
  EXPECT_EQ(untagged["releases_available"], false);
  EXPECT_EQ(untagged["html_url"],
            "https://code.example/" + untagged["repo"].get<std::string>() + "/releases");
  // A slash-free repository setting is not a repository: the project's own is asked.
  base::process_env().set("VELMIROS_GITHUB_RELEASES_REPO", "///");
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  auto failed = reply(500, accented);
  base::process_env().remove("VELMIROS_GITHUB_RELEASES_REPO");
  EXPECT_EQ(target.find("//"), std::string::npos) << target;
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json::parse(failed.body)["error"], "GitHub returned HTTP 500");
  EXPECT_EQ(text::utf8_length(json::parse(failed.body)["detail"].get<std::string>()), 240u);
  auto broken = reply(200, "not json");
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(
      json::parse(broken.body)["error"].get<std::string>().starts_with("Invalid GitHub JSON: "));
}

TEST_F(DaemonRoutesTest, ReleaseCheckSendsTheFirstUsableAccessToken) {
  std::mutex mutex;
  std::string sent;
  test_support::FakeHttpServer site([&](const auto& request, auto& connection) {
    std::lock_guard lock(mutex);
    sent = request.header("Authorization");
    connection.respond(404, "Content-Type: application/json\r\n", "");
  });
  boot();
  state_->github_api_base = site.url("");
  struct Case {
    std::optional<std::string> github, gh;
    std::string header;
  };
  const std::vector<Case> cases = {
      {" gho_one\n", "gho_two", "Bearer gho_one"},
      {"\u3000 \t", "gho_two", "Bearer gho_two"},
      {"gho_\xff", " gho_two ", "Bearer gho_two"},
      {std::nullopt, "gho_two", "Bearer gho_two"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : {std::pair{"GITHUB_TOKEN", c.github}, {"GH_TOKEN", c.gh}}) {
      if (value) {
        base::process_env().set(name, *value);
      } else {
        base::process_env().remove(name);
      }
    }
    EXPECT_EQ(get("/api/version/github-latest").status, 200);
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, c.header) << c.github.value_or("(unset)");
  }
  base::process_env().remove("GITHUB_TOKEN");
  base::process_env().remove("GH_TOKEN");
}

TEST_F(DaemonRoutesTest, ProductNotificationsPassTheFeedOnOrSayWhyNot) {
  std::mutex mutex;
  int status = 200;
  std::string answer = "[]";
  std::string agent;
  test_support::FakeHttpServer feed([&](const auto& request, auto& connection) {
    std::lock_guard lock(mutex);
    agent = request.header("User-Agent");
    connection.respond(status, "Content-Type: application/json\r\n", answer);
  });
  boot();
  state_->product_notifications_url = feed.url("/notifications");
  auto reply = [&](int code, std::string body) {
    {
      std::lock_guard lock(mutex);
      status = code;
      answer = std::move(body);
    }
    return get("/api/product-notifications");
  };
  auto empty = reply(200, "[]");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(agent, "VelmirOS/0.8.0 (daemon; product-notifications proxy)");
  EXPECT_EQ(reply(200, R"({"b":1,"a":[true]})").body, R"({"a":[true],"b":1})");
  auto missing = reply(404, std::string(300, 'x'));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(json::parse(missing.body),
            (json{{"error", "upstream returned HTTP 404"}, {"detail", std::string(240, 'x')}}));
  auto broken = reply(200, "not json");
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(
      json::parse(broken.body)["error"].get<std::string>().starts_with("invalid upstream JSON: "));
  state_->product_notifications_url = "http://127.0.0.1:1/notifications";
  auto down = get("/api/product-notifications");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(
      json::parse(down.body)["error"].get<std::string>().starts_with("upstream request failed: "));
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST(TemplateCategoryTest, ExactNamesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"coder", "Development"},  {"devops-lead", "Development"},
      {"assistant", "General"},  {"planner", "Operations"},
      {"doc-writer", "Writing"}, {"researcher", "Research"},
      {"recruiter", "Business"}, {"Coder", "General"},
      {"coder ", "General"},     {"my-agent", "General"},
      {"", "General"},
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(template_category(name), category) << name;
}

TEST_F(DaemonRoutesTest, TemplatesAreTheAgentFoldersOfTheHome) {
  boot();
  const fs::path agents = home_.path() / "agents";
  const std::string coder =
      "# kept as written\nname = \"coder\"\ndescription = \"Writes code\"\ntags = [\"dev\"]\n"
      "[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n"
      "[capabilities]\ntools = [\"file_read\"]\nnetwork = [\"example.org:443\"]\n";
  write_file(agents / "coder" / "agent.toml", coder);
  write_file(agents / "broken" / "agent.toml", "name = [\n");
  fs::create_directories(agents / "empty");
  write_file(agents / "plain.toml", "name = \"x\"\n");

  json list = get_json("/api/templates");
  std::map<std::string, json> by_name;
  for (const auto& entry : list["templates"]) by_name[entry["name"]] = entry;
  EXPECT_EQ(list["total"], list["templates"].size());
  EXPECT_EQ(by_name["coder"], (json{{"category", "Development"},
                                    {"description", "Writes code"},
                                    {"manifest_toml", coder},
                                    {"name", "coder"}}));
  EXPECT_EQ(by_name["broken"]["description"], "");
  EXPECT_EQ(by_name["broken"]["manifest_toml"], "name = [\n");
  EXPECT_FALSE(by_name.contains("empty"));
  EXPECT_FALSE(by_name.contains("plain.toml"));

  json one = get_json("/api/templates/coder");
  EXPECT_EQ(one["manifest_toml"], coder);
  EXPECT_EQ(one["manifest"],
            (json{{"name", "coder"},
                  {"description", "Writes code"},
                  {"module", "builtin:chat"},
                  {"tags", {"dev"}},
                  {"model", {{"provider", "openai"}, {"model", "gpt-4o-mini"}}},
                  {"capabilities", {{"tools", {"file_read"}}, {"network", {"example.org:443"}}}}}))
      << one.dump();

  struct Refusal {
    std::string target;
    unsigned status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"/api/templates/a.b", 400, "Invalid template name"},
      {"/api/templates/a%20b", 400, "Invalid template name"},
      {"/api/templates/a%5Cb", 400, "Invalid template name"},
      {"/api/templates/empty", 404, "Template not found"},
      {"/api/templates/broken", 500, "Invalid template manifest"},
  };
  for (const auto& r : refusals) {
    auto reply = get(r.target);
    EXPECT_EQ(reply.status, r.status) << r.target << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), r.error) << r.target;
  }
  EXPECT_EQ(json::parse(get("/api/templates/empty").body)["detail"],
            "No template directory for 'empty' (missing agent.toml).");
  EXPECT_EQ(get("/api/templates/%D0%BA%D0%BE%D0%B4").status, 404);  // a Cyrillic name passes
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, SecurityOverviewReadsTheKeyAndTheTrailsLength) {
  const std::string key = "sk-test";
  boot([&](types::KernelConfig& config) { config.api_key = key; });
  EXPECT_EQ(anonymous("GET", "/api/security").status, 401);
  auto reply = call("GET", "/api/security", "", {"Authorization: Bearer " + key});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  EXPECT_EQ(body["configurable"]["auth"], (json{{"api_key_set", true}, {"mode", "bearer_token"}}));
  EXPECT_EQ(body["monitoring"]["audit_trail"]["entry_count"], audit_size());
  EXPECT_EQ(body["configurable"]["websocket_limits"]["max_per_ip"], 5);
  EXPECT_EQ(body["total_features"], 15);
  EXPECT_EQ(reply.body.find(key), std::string::npos);
  EXPECT_TRUE(reply.body.starts_with(R"({"configurable":)"));
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, UvBootstrapRunsNothingAndReportsTheReadiness) {
  boot();
  auto reply = post("/api/system/bootstrap-uv", "");
  EXPECT_EQ(reply.status, 500);
  json body = json::parse(reply.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("Install `uv` from https://"));
  EXPECT_FALSE(body.contains("message"));
  EXPECT_TRUE(body["readiness"]["uvx_available"].is_boolean());
  EXPECT_TRUE(body["readiness"]["npx_on_path"].is_boolean());
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, ProviderTestSendsOneTokenAndReportsTheOutcome) {
  boot();
  provider_.enqueue(test_support::ScriptedReply::of_text("Hello"));
  auto ok = post("/api/providers/openai/test", "");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json body = json::parse(ok.body);
  EXPECT_EQ(body["status"], "ok") << ok.body;
  EXPECT_TRUE(body["latency_ms"].is_number_unsigned());
  EXPECT_TRUE(body["network_hints"].is_object());
  EXPECT_FALSE(body.contains("error"));
  const auto sent = provider_.requests().back().json;
  EXPECT_EQ(sent["max_tokens"], 1);
  EXPECT_EQ(sent["messages"].back()["content"], "Hi");

  // The provider fails: still 200, with the driver's text.
  auto failed = json::parse(post("/api/providers/openai/test", "").body);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_FALSE(failed.contains("latency_ms"));

  auto unknown = post("/api/providers/OpenAI/test", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["detail"], "No provider 'OpenAI' in the catalog.");
}

// The default model names its own endpoint and key variable: its agents go there, and so does
// the provider's test, not to the catalog's address.
TEST_F(DaemonRoutesTest, ProviderTestGoesToTheEndpointOfTheDefaultModel) {
  test_support::FakeProviderServer own;
  base::process_env().set("DEFAULT_MODEL_TEST_KEY", "own-key");
  boot([&](types::KernelConfig& config) {
    config.default_model.provider = "openai";
    config.default_model.model = "gpt-4o-mini";
    config.default_model.base_url = own.base_url() + "/v1";
    config.default_model.api_key_env = "DEFAULT_MODEL_TEST_KEY";
  });
  own.enqueue(test_support::ScriptedReply::of_text("Hello"));
  auto reply = post("/api/providers/openai/test", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["status"], "ok") << reply.body;
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(own.requests()[0].header("Authorization"), "Bearer own-key");
  EXPECT_TRUE(provider_.requests().empty());
  base::process_env().remove("DEFAULT_MODEL_TEST_KEY");
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST(LibraryQueryOptionsTest, HintsAndTheirLimit) {
  const std::pair<std::optional<std::string>, bool> flags[] = {
      {std::nullopt, false}, {"TRUE", true}, {" Yes ", true}, {"1", true},
      {"on", false},         {"2", false},   {"", false}};
  for (const auto& [value, wanted] : flags) {
    QueryMap query;
    if (value) query["hints"] = *value;
    EXPECT_EQ(query_flag_hints(query), wanted) << value.value_or("(none)");
  }
  const std::pair<std::optional<std::string>, std::uint64_t> limits[] = {
      {std::nullopt, 500}, {"0", 1},       {"+7", 7},
      {"2000", 2000},      {"2001", 2000}, {"99999999999999999999", 500},
      {"-3", 500},         {" 5", 500},    {"abc", 500},
      {"+", 500},          {"", 500}};
  for (const auto& [value, wanted] : limits) {
    QueryMap query;
    if (value) query["max_hints"] = *value;
    EXPECT_EQ(query_max_hints(query), wanted) << value.value_or("(none)");
  }
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, CopilotDeviceLoginStoresTheTokenOnceTheUserEnteredTheCode) {
  std::mutex mutex;
  std::string device_answer =
      R"({"device_code":"dev-1","user_code":"WXYZ-0001","verification_uri":"https://site/device",)"
      R"("expires_in":900,"interval":5})";
  std::vector<std::string> token_answers = {R"({"error":"authorization_pending"})",
                                            R"({"error":"slow_down","interval":15})",
                                            R"({"access_token":"gho_secret"})"};
  test_support::FakeHttpServer site([&](const auto& request, auto& out) {
    std::lock_guard lock(mutex);
    if (request.target == "/login/device/code") {
      out.respond(200, "Content-Type: application/json\r\n", device_answer);
      return;
    }
    std::string next = token_answers.empty() ? "{}" : token_answers.front();
    if (!token_answers.empty()) token_answers.erase(token_answers.begin());
    out.respond(200, "Content-Type: application/json\r\n", next);
  });
  boot();
  state_->github_web_base = site.url("");
  auto started = post("/api/providers/github-copilot/oauth/start", "");
  ASSERT_EQ(started.status, 200) << started.body;
  json start = json::parse(started.body);
  EXPECT_EQ(start["user_code"], "WXYZ-0001");
  const std::string poll =
      "/api/providers/github-copilot/oauth/poll/" + start["poll_id"].get<std::string>();
  EXPECT_EQ(json::parse(get(poll).body), (json{{"status", "pending"}}));
  EXPECT_EQ(json::parse(get(poll).body), (json{{"interval", 15}, {"status", "pending"}}));
  const auto audited = audit_size();
  EXPECT_EQ(json::parse(get(poll).body), (json{{"status", "complete"}}));
  EXPECT_NE(base::read_whole_file(home_.path() / "secrets.env")
                .value_or("")
                .find("GITHUB_TOKEN=gho_secret"),
            std::string::npos);
  EXPECT_EQ(base::process_env().get("GITHUB_TOKEN"), "gho_secret");
  EXPECT_EQ(audit_size(), audited + 1);
  auto gone = get(poll);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["error"], "Unknown poll_id");
  ::unsetenv("GITHUB_TOKEN");

  // An attempt that is over at once is told so without asking the site, then forgotten.
  {
    std::lock_guard lock(mutex);
    device_answer =
        R"({"device_code":"dev-2","user_code":"u","verification_uri":"v","expires_in":0,"interval":5})";
  }
  const std::string quick =
      "/api/providers/github-copilot/oauth/poll/" +
      json::parse(post("/api/providers/github-copilot/oauth/start", "").body)["poll_id"]
          .get<std::string>();
  EXPECT_EQ(json::parse(get(quick).body), (json{{"status", "expired"}}));
  EXPECT_EQ(get(quick).status, 404);
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, ConfigViewWritesTheWholeAdaptiveEcoSection) {
  boot([](types::KernelConfig& config) { config.adaptive_eco.semantic_floor = 0.8f; });
  auto reply = get("/api/config");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("semantic_floor":0.800000011920929)"), std::string::npos)
      << reply.body;
  json section = json::parse(reply.body)["adaptive_eco"];
  EXPECT_EQ(section.size(), 13u) << section.dump();
  EXPECT_EQ(section["provider_prompt_cache_ttl_secs"], 300);
  EXPECT_EQ(section["circuit_breaker_extra_window_when_prompt_cache"], 6);
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(DaemonRoutesTest, ObservabilitySnapshotCountsTheDaemonsWork) {
  const std::string key = "sk-observe";
  boot([&](types::KernelConfig& config) { config.api_key = key; });
  EXPECT_EQ(anonymous("GET", "/api/observability/snapshot").status, 401);
  auto reply = call("GET", "/api/observability/snapshot", "", {"Authorization: Bearer " + key});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  EXPECT_EQ(body["agent_count"], kernel_->agents().registry().list().size());
  EXPECT_EQ(body["pending_approvals"], 0);
  EXPECT_EQ(body["channels_configured"], 0);
  EXPECT_EQ(body["channels_ready"], 0);
  EXPECT_TRUE(body["uptime_secs"].is_number_unsigned());
  EXPECT_EQ(body.size(), 8u);
  kernel_->cron().record_tick(1'700'000'000'123);
  body = json::parse(
      call("GET", "/api/observability/snapshot", "", {"Authorization: Bearer " + key}).body);
  EXPECT_EQ(body["last_cron_scheduler_tick"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace velmiros::api
