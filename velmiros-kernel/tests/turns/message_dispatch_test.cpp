// Messages delivered through a booted kernel to an agent whose provider is played by the fake
// provider server: the reply with its stored session, JSON-lines mirror and usage row; the
// token-quota refusal; refused modules; two concurrent turns of one agent; the adaptive-eco row
// of a turn; what a killed agent's turns kept for the next, let go.
#include "velmiros/kernel/turn_state/message_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/kernel/peer_handle.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::TestHome;

std::string text_of(const types::Message& message) {
  if (auto* text = std::get_if<std::string>(&message.content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
    if (auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) out += t->text;
  }
  return out;
}

class MessageDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }

  AgentId spawn(std::string name, std::uint64_t token_limit = 0, std::string module = {}) {
    types::AgentManifest manifest;
    manifest.name = std::move(name);
    manifest.module = std::move(module);
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    manifest.resources.max_llm_tokens_per_hour = token_limit;
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  KernelOpResult<TurnReport> send(const AgentId& id, std::string message) {
    MessageRequest request;
    request.message = std::move(message);
    return kernel_->dispatch_agent_message(id, std::move(request));
  }

  std::vector<types::Message> stored_messages(const AgentId& id) {
    auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
    auto session = kernel_->memory()->sessions().get_session(entry->session_id);
    EXPECT_TRUE(session && *session);
    return session && *session ? (**session).messages : std::vector<types::Message>{};
  }

  // The first column of the first row a query of the main database gives.
  std::string query(const std::string& sql) {
    auto connection = kernel_->memory()->pool()->acquire();
    EXPECT_TRUE(connection);
    if (!connection) return {};
    auto row = connection->db().prepare(sql);
    EXPECT_TRUE(row && row->step().value_or(false)) << sql;
    return row ? std::string(row->column_text(0)) : std::string{};
  }

  // Saves of a session whose messages hold `text` fail as on a full disk.
  void refuse_sessions_holding(const std::string& text) {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(connection->db().exec(
          std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
          " ON sessions WHEN instr(NEW.messages, CAST('" + text +
          "' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
    }
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
};

TEST_F(MessageDispatchTest, ATurnRepliesSavesMirrorsAndRecordsUsageWithCost) {
  const auto id = spawn("scribe");
  register_mission_attribution(base::to_string(id), "mission-1", "feature-2");
  auto subscriber = kernel_->event_bus()->subscribe_all();
  server_.enqueue(ScriptedReply::of_text("  Hello back.  ", ScriptedUsage{120, 30}));

  auto report = send(id, "Hello there");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "Hello back.");
  EXPECT_TRUE(report->record_failures.empty());
  ASSERT_TRUE(report->result.cost_usd);  // the usage footer defaults to showing the cost
  EXPECT_GT(*report->result.cost_usd, 0.0);

  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[0]), "Hello there");
  EXPECT_EQ(messages[1].role, types::Role::assistant);
  // The reply carries how it was produced; the user's message carries nothing.
  EXPECT_FALSE(messages[0].host_meta);
  ASSERT_TRUE(messages[1].host_meta);
  EXPECT_EQ((*messages[1].host_meta)["input_tokens"], 120);
  EXPECT_EQ((*messages[1].host_meta)["output_tokens"], 30);

  // The workspace was backfilled and holds the session's mirror and the day's note.
  const auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry.manifest.workspace);
  const auto mirror =
      *entry.manifest.workspace / "sessions" / (base::to_string(entry.session_id) + ".jsonl");
  std::ifstream lines(mirror);
  std::vector<nlohmann::json> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_FALSE(std::filesystem::is_empty(*entry.manifest.workspace / "memory"));

  // One usage row under the agent, with the turn's tokens and a cost.
  auto today = kernel_->usage()->agent_cost_today(id);
  ASSERT_TRUE(today);
  EXPECT_DOUBLE_EQ(*today, *report->result.cost_usd);
  auto rows_today = kernel_->usage()->usage_rows_today();
  ASSERT_TRUE(rows_today);
  ASSERT_EQ(rows_today->size(), 1u);
  EXPECT_EQ((*rows_today)[0].input_tokens, 120);
  EXPECT_EQ((*rows_today)[0].output_tokens, 30);
  clear_mission_attribution(base::to_string(id));
  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    auto row = connection->db().prepare("SELECT mission_id, feature_id FROM usage_events");
    ASSERT_TRUE(row);
    ASSERT_TRUE(*row->step());
    EXPECT_EQ(row->column_text(0), "mission-1");
    EXPECT_EQ(row->column_text(1), "feature-2");
  }

  // Registry statistics and the reply event with its trimmed preview.
  EXPECT_EQ(entry.turns_ok, 1u);
  EXPECT_EQ(entry.last_input_tokens, 120u);
  bool seen = false;
  while (auto event = subscriber.try_recv()) {
    if (auto* system = std::get_if<types::SystemEvent>(&event->payload)) {
      if (auto* reply = std::get_if<types::SystemEvent::AgentAssistantReply>(&system->value)) {
        EXPECT_EQ(reply->message_preview, "Hello back.");
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(MessageDispatchTest, AnAdaptiveEcoTurnRecordsItsWholeDecision) {
  auto manifest = testing::fake_provider_manifest("thrifty");
  manifest.metadata["efficient_mode"] = "adaptive";
  auto id = kernel_->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();
  server_.enqueue(ScriptedReply::of_text("Saved.", ScriptedUsage{50, 5}));
  ASSERT_TRUE(send(*id, "Summarise the plan"));
  // The row holds the turn's decision as its snapshot has it, not only modes and reasons.
  EXPECT_EQ(query("SELECT provider || '|' || model || '|' || cache_capability || '|' || "
                  "shadow_only || '|' || enforce FROM adaptive_eco_events"),
            "openai|gpt-4o-mini|implicit_automatic|1|0");
}

TEST_F(MessageDispatchTest, EcoRowsThatCannotBeStoredAreDroppedWithoutAWarning) {
  auto manifest = testing::fake_provider_manifest("thrifty");
  manifest.metadata["efficient_mode"] = "adaptive";
  auto id = kernel_->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();
  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    for (const char* table : {"adaptive_eco_events", "eco_compression_events"}) {
      ASSERT_TRUE(connection->db().exec(std::string("CREATE TRIGGER refuse_") + table +
                                        " BEFORE INSERT ON " + table +
                                        " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
    }
  }
  server_.enqueue(ScriptedReply::of_text("Saved.", ScriptedUsage{50, 5}));
  base::LogCapture logs;
  auto report = send(*id, "Summarise the plan");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "Saved.");
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "the disk is full"));
}

TEST_F(MessageDispatchTest, ABackfilledWorkspaceThatCannotBeStoredIsUsedWithoutAWarning) {
  const auto id = spawn("homeless");
  // An agent stored without one, as an older install left it.
  ASSERT_TRUE(kernel_->agents().registry().update_agent_workspace(id, std::nullopt));
  const auto workspace = home_.path() / "workspaces" / "homeless";
  std::filesystem::remove_all(workspace);
  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(connection->db().exec(std::string("CREATE TRIGGER refuse_agents_") + when +
                                        " BEFORE " + when +
                                        " ON agents BEGIN SELECT RAISE(ABORT, 'the disk is "
                                        "full'); END"));
    }
  }
  server_.enqueue(ScriptedReply::of_text("done"));
  base::LogCapture logs;
  auto report = send(id, "hello");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "backfilled workspace"));
  // The turn used it: its mirror is there.
  EXPECT_TRUE(std::filesystem::is_directory(workspace / "sessions"));
  EXPECT_TRUE(kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace);
}

TEST_F(MessageDispatchTest, TokenQuotaRefusesTheNextTurnWithTheExactTextAndNoModelCall) {
  const auto id = spawn("metered", 100);
  server_.enqueue(ScriptedReply::of_text("first", ScriptedUsage{90, 20}));
  ASSERT_TRUE(send(id, "one"));

  auto refused = send(id, "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, KernelErrorKind::QuotaExceeded);
  EXPECT_EQ(refused.error().error.message, "Token limit exceeded: 110 / 100");
  EXPECT_EQ(refused.error().text(), "Resource quota exceeded: Token limit exceeded: 110 / 100");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(stored_messages(id).size(), 2u);  // nothing of the refused message is stored
  auto blocks = kernel_->usage()->quota_block_report(std::nullopt);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->by_reason.size(), 1u);
  EXPECT_TRUE(blocks->by_reason.contains("hourly_llm_tokens"));
  // "two" is booked as 3 / 4 + 200 input tokens and 512 output tokens at the agent's model's
  // catalog prices.
  EXPECT_EQ(query("SELECT est_input_tokens || '|' || est_output_tokens FROM quota_block_events"),
            "200|512");
  EXPECT_EQ(query("SELECT est_cost_usd > 0 FROM quota_block_events"), "1");
}

TEST_F(MessageDispatchTest, TheLinksBlockGoesToTheModelWhileTheRefusalRecordsTheTextAsSent) {
  kernel_->shutdown();
  kernel_.reset();
  auto config = testing::fake_provider_kernel_config(home_, server_);
  config.links.enabled = true;
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  kernel_ = *booted;
  const std::string message = "see https://example.com/a";
  // Plain and streamed turns alike.
  for (const bool streamed : {false, true}) {
    auto deliver = [&](const AgentId& id) {
      MessageRequest request;
      request.message = message;
      if (!streamed) return kernel_->dispatch_agent_message(id, std::move(request));
      auto channel = runtime::StreamChannel::make();
      return kernel_->send_message_streaming(id, std::move(request), channel.sender);
    };
    const auto id = spawn(streamed ? "streamed-linker" : "linker", 100);
    const std::size_t before = server_.requests().size();
    server_.enqueue(ScriptedReply::of_text("first", ScriptedUsage{90, 20}));
    ASSERT_TRUE(deliver(id)) << streamed;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << streamed;
    const auto& sent = requests.back().json["messages"];
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(
        sent.back()["content"],
        message +
            "\n\n[Link Context - URLs detected in message]\n- https://example.com/a\nUse "
            "web_fetch to retrieve content from these URLs if relevant to the user's request.\n")
        << streamed;

    // Refused by the token quota: booked as the 25 bytes sent, 25 / 4 + 200 tokens.
    ASSERT_FALSE(deliver(id)) << streamed;
    EXPECT_EQ(query("SELECT group_concat(est_input_tokens) FROM quota_block_events WHERE "
                    "agent_id = '" +
                    base::to_string(id) + "'"),
              "206")
        << streamed;
  }
}

TEST_F(MessageDispatchTest, ASpentGlobalBudgetRefusesBeforeAnyModelCall) {
  const auto id = spawn("spender");
  // Another agent spent it, so this agent's own windows (filled from the budget) are clear.
  memory::UsageRecord spent;
  spent.agent_id = base::new_uuid_v4();
  spent.model = "gpt-4o-mini";
  spent.cost_usd = 0.25;
  ASSERT_TRUE(kernel_->usage()->record_usage(spent));
  // A config with a global daily budget already spent: the kernel is booted again on the home.
  kernel_->shutdown();
  kernel_.reset();
  auto config = testing::fake_provider_kernel_config(home_, server_);
  config.budget.max_daily_usd = 0.25;
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  kernel_ = *booted;

  auto refused = send(id, "one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Resource quota exceeded: Global daily budget exceeded: $0.2500 / $0.2500");
  EXPECT_TRUE(server_.requests().empty());
  auto blocks = kernel_->usage()->quota_block_report(std::nullopt);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->by_reason.size(), 1u);
  EXPECT_TRUE(blocks->by_reason.contains("global_daily_usd"));
  // No session yet: the configured prompt's 14 bytes / 4, and "one more" as 8 / 4 + 200.
  EXPECT_EQ(query("SELECT est_input_tokens || '|' || est_output_tokens FROM quota_block_events"),
            "205|512");
}

TEST_F(MessageDispatchTest, AMirrorThatCannotBeWrittenIsReportedWithTheReply) {
  const auto id = spawn("mirrorless");
  server_.enqueue(ScriptedReply::of_text("fine"));
  ASSERT_TRUE(send(id, "first"));  // backfills the workspace
  server_.enqueue(ScriptedReply::of_text("still fine"));
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  std::filesystem::remove_all(workspace / "sessions");
  std::ofstream(workspace / "sessions") << "a file where the folder was";
  types::ConversationTelemetryConfig telemetry;
  telemetry.enabled = true;
  telemetry.database_path = home_.path() / "telemetry.sqlite3";
  kernel_->turn_state().telemetry.refresh(telemetry, home_.path() / "data");
  const auto store = kernel_->turn_state().telemetry.current().store;
  ASSERT_TRUE(store);

  base::LogCapture logs;
  auto report = send(id, "second");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "still fine");
  ASSERT_EQ(report->record_failures.size(), 1u);
  EXPECT_TRUE(report->record_failures[0].starts_with("Failed to write JSONL session mirror: "))
      << report->record_failures[0];
  // The turn went on: a warning, not an error.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, report->record_failures[0]));
  EXPECT_EQ(stored_messages(id).size(), 4u);
  // The run's account keeps its fourteen members: the failure is the WARN line's alone.
  const auto outcome = store->with_db([&](base::Database& db) {
    auto stmt = db.prepare("SELECT outcome_json FROM conversation_runs WHERE agent_id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, base::to_string(id)));
    EXPECT_TRUE(*stmt->step());
    return nlohmann::json::parse(stmt->column_text(0));
  });
  EXPECT_EQ(outcome.size(), 14u) << outcome.dump();
  EXPECT_FALSE(outcome.contains("record_failures")) << outcome.dump();

  // A streamed turn says which road it took.
  server_.enqueue(ScriptedReply::of_text("streamed fine"));
  auto channel = runtime::StreamChannel::make();
  MessageRequest request;
  request.message = "third";
  auto streamed = kernel_->send_message_streaming(id, std::move(request), channel.sender);
  ASSERT_TRUE(streamed) << streamed.error().text();
  ASSERT_EQ(streamed->record_failures.size(), 1u);
  EXPECT_TRUE(streamed->record_failures[0].starts_with(
      "Failed to write JSONL session mirror (streaming): "))
      << streamed->record_failures[0];
}

// A canonical session that refuses the turn's messages is warned about; the streamed turn's
// warning names the agent, the plain turn's carries no field.
TEST_F(MessageDispatchTest, ACanonicalSessionThatCannotBeUpdatedIsWarnedAbout) {
  const auto id = spawn("uncanonical");
  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(connection->db().exec(std::string("CREATE TRIGGER refuse_canonical_") + when +
                                        " BEFORE " + when +
                                        " ON canonical_sessions BEGIN SELECT RAISE(ABORT, 'the "
                                        "disk is full'); END"));
    }
  }
  struct Case {
    bool streamed;
    std::string prefix;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {false, "Failed to update canonical session: ", {}},
      {true, "Failed to update canonical session (streaming): ", {"agent_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    server_.enqueue(ScriptedReply::of_text("answered"));
    base::LogCapture logs;
    KernelOpResult<TurnReport> report = std::unexpected(KernelError::internal("not sent"));
    if (c.streamed) {
      auto channel = runtime::StreamChannel::make();
      MessageRequest request;
      request.message = "streamed question";
      report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
    } else {
      report = send(id, "plain question");
    }
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->result.response, "answered");
    std::vector<base::LogRecord> warned;
    for (const auto& record : logs.records()) {
      if (record.message.starts_with(c.prefix)) warned.push_back(record);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::LogLevel::warn);
    std::vector<std::string> keys;
    for (const auto& field : warned[0].fields) keys.emplace_back(field.key);
    EXPECT_EQ(keys, c.fields);
    if (!c.fields.empty() && keys == c.fields) {
      EXPECT_EQ(std::get<std::string>(warned[0].fields[0].value), base::to_string(id));
    }
  }
}

// A plain turn of an agent with model routing asks the routed model and leaves a routing line;
// a streamed turn asks the manifest's own model and leaves none.
TEST_F(MessageDispatchTest, OnlyATurnAnsweredInOnePieceIsRouted) {
  types::AgentManifest manifest;
  manifest.name = "routed";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  types::ModelRoutingConfig routing;
  routing.simple_model = "routed-simple";
  routing.medium_model = "routed-medium";
  routing.complex_model = "routed-complex";
  routing.simple_threshold = 1'000'000;
  routing.complex_threshold = 2'000'000;
  manifest.routing = routing;
  auto id = kernel_->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();
  const auto lines = home_.path() / "product_telemetry" / "routing_outcomes.jsonl";
  auto line_count = [&] {
    std::ifstream in(lines);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  server_.enqueue(ScriptedReply::of_text("plain"));
  ASSERT_TRUE(send(*id, "hello"));
  server_.enqueue(ScriptedReply::of_text("streamed"));
  auto channel = runtime::StreamChannel::make();
  MessageRequest request;
  request.message = "hello again";
  auto streamed = kernel_->send_message_streaming(*id, std::move(request), channel.sender);
  ASSERT_TRUE(streamed) << streamed.error().text();

  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[0].json["model"], "routed-simple");
  EXPECT_EQ(server_.requests()[1].json["model"], "gpt-4o-mini");
  EXPECT_EQ(line_count(), 1u);
}

TEST_F(MessageDispatchTest, RefusedModulesAndUnknownAgentsAreClearErrors) {
  const auto wasm = spawn("sandboxed", 0, "wasm:agent.wasm");
  const auto python = spawn("scripted", 0, "python:agent.py");
  const auto panics = kernel_->supervisor()->panic_count();

  auto w = send(wasm, "hi");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "Internal error: " + std::string(kWasmRefusal));
  auto p = send(python, "hi");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Internal error: Python execution failed: Script not found: " +
                                  (home_.path() / "agent.py").string());
  EXPECT_EQ(kernel_->supervisor()->panic_count(), panics + 2);
  EXPECT_EQ(kernel_->agents().registry().agent_entry_snapshot(wasm)->turns_err, 1u);

  const auto missing = base::new_uuid_v4();
  auto m = send(missing, "hi");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "Agent not found: " + base::to_string(missing));
  EXPECT_TRUE(server_.requests().empty());
}

// A Python agent's script answers in place of the model, on the plain and the streamed road,
// with zero usage and its phase cleared; a script in another agent's folder is refused.
TEST_F(MessageDispatchTest, APythonAgentIsAnsweredByItsScript) {
  home_.write("scripts/echo.py", R"(import json, sys
doc = json.loads(sys.stdin.readline())
print(json.dumps({"type": "response",
                  "text": doc["context"]["agent_name"] + " heard " + doc["message"]}))
)");
  const auto id = spawn("echoer", 0, "python:scripts/echo.py");
  auto plain = send(id, "ping");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->result.response, "echoer heard ping");
  EXPECT_EQ(plain->result.total_usage.input_tokens, 0u);
  EXPECT_EQ(plain->result.total_usage.output_tokens, 0u);
  EXPECT_FALSE(kernel_->turn_phases().contains(id));

  auto channel = runtime::StreamChannel::make(64);
  MessageRequest request;
  request.message = "stream";
  auto streamed = kernel_->send_message_streaming(id, std::move(request), channel.sender);
  ASSERT_TRUE(streamed) << streamed.error().text();
  auto first = channel.receiver.try_recv();
  ASSERT_TRUE(first);
  const auto* delta = std::get_if<runtime::stream_events::TextDelta>(&*first);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->text, "echoer heard stream");
  EXPECT_TRUE(server_.requests().empty());

  home_.write("agents/other/steal.py", "print('ran')");
  const auto intruder = spawn("intruder", 0, "python:agents/other/steal.py");
  auto refused = send(intruder, "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Internal error: Python execution failed: Script not found: Script must lie in the "
            "agent's workspace or an open folder of the home: " +
                (home_.path() / "agents/other/steal.py").string());
}

TEST_F(MessageDispatchTest, TwoConcurrentTurnsOfOneAgentKeepBothExchanges) {
  const auto id = spawn("busy");
  server_.enqueue(ScriptedReply::of_text("answer A"));
  server_.enqueue(ScriptedReply::of_text("answer B"));

  KernelOpResult<TurnReport> first = std::unexpected(KernelError::internal(""));
  KernelOpResult<TurnReport> second = std::unexpected(KernelError::internal(""));
  {
    std::jthread a([&] { first = send(id, "question A"); });
    std::jthread b([&] { second = send(id, "question B"); });
  }
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();

  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 4u);
  std::vector<std::string> users{text_of(messages[0]), text_of(messages[2])};
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"question A", "question B"}));
  // The second turn saw the first exchange: its request carried all three earlier messages.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json["messages"].size(), requests[0].json["messages"].size() + 2);
}

TEST_F(MessageDispatchTest, ACompactionWaitsForTheRunningTurnAndKeepsItsMessages) {
  const auto id = spawn("compacted");
  // A stored session of 40 messages, then a slow turn; the compaction asked for meanwhile waits
  // for the turn to end, so it works on the saved session and the turn's exchange stays last.
  auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  memory::Session session;
  session.id = entry.session_id;
  session.agent_id = id;
  for (int i = 0; i < 40; ++i) {
    session.messages.push_back(types::Message{
        i % 2 == 0 ? types::Role::user : types::Role::assistant, "old " + std::to_string(i)});
  }
  ASSERT_TRUE(kernel_->memory()->sessions().save_session(session));
  // The turn compacts first (40 > 30): its summary, then the slow answer.
  server_.enqueue(ScriptedReply::of_text("summary one"));
  auto slow = ScriptedReply::of_text("slow answer");
  slow.delay = std::chrono::milliseconds(400);
  server_.enqueue(slow);

  std::jthread turn([&] { ASSERT_TRUE(send(id, "the newest question")); });
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
  auto compacted = kernel_->compact_agent_session(id);
  turn.join();
  ASSERT_TRUE(compacted) << compacted.error().text();
  EXPECT_EQ(server_.requests().size(), 2u);  // the session it found was small again

  const auto messages = stored_messages(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(text_of(messages.back()), "slow answer");
}

TEST_F(MessageDispatchTest, HistoryDeletedDuringARunningTurnStaysDeleted) {
  struct Case {
    std::string agent;
    std::function<KernelOpResult<void>(Kernel&, const AgentId&)> remove;
    std::size_t sessions_left = 1;
  };
  const Case cases[] = {
      {"reset", [](Kernel& k, const AgentId& id) { return k.reset_agent_session(id); }},
      {"cleared", [](Kernel& k, const AgentId& id) { return k.clear_agent_history(id); }},
      {"deleted",
       [](Kernel& k, const AgentId& id) {
         return k.delete_session(k.agents().registry().agent_entry_snapshot(id)->session_id);
       },
       0},
  };
  for (const auto& c : cases) {
    const auto id = spawn(c.agent);
    const auto old_session = kernel_->agents().registry().agent_entry_snapshot(id)->session_id;
    auto slow = ScriptedReply::of_text("a late answer");
    slow.delay = std::chrono::milliseconds(400);
    server_.enqueue(slow);
    const auto asked = server_.requests().size() + 1;
    std::jthread turn([&] { EXPECT_TRUE(send(id, "a question to forget")); });
    ASSERT_TRUE(server_.wait_for_requests(asked, std::chrono::seconds(10))) << c.agent;
    auto removed = c.remove(*kernel_, id);
    ASSERT_TRUE(removed) << c.agent << ": " << removed.error().text();
    turn.join();

    // Neither the deleted session nor anything of the turn came back.
    auto old = kernel_->memory()->sessions().get_session(old_session);
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old) << c.agent;
    if (c.sessions_left != 0) {
      EXPECT_TRUE(stored_messages(id).empty()) << c.agent;
    }
    auto sessions = kernel_->memory()->sessions().list_agent_sessions(id);
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), c.sessions_left) << c.agent;
    if (c.agent == "cleared") {
      auto canonical = kernel_->memory()->canonical_sessions().load_canonical_session(id);
      ASSERT_TRUE(canonical);
      EXPECT_TRUE(canonical->messages.empty());
    }
  }
}

TEST_F(MessageDispatchTest, TheNextTurnStartsFromTheStoredSessionWhateverChangedItMeanwhile) {
  // A turn hands its saved messages to the session's next turn; that turn must still start
  // from what is stored when something else changed the session in between.
  const auto texts = [](const std::vector<types::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(text_of(m));
    return out;
  };
  struct Case {
    std::string agent;
    std::function<void(const AgentId&)> meanwhile;
  };
  const Case cases[] = {
      {"untouched", {}},
      {"cleared", [&](const AgentId& id) { ASSERT_TRUE(kernel_->clear_agent_history(id)); }},
      {"written elsewhere",
       [&](const AgentId& id) {
         const auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
         auto stored = kernel_->memory()->sessions().get_session(entry->session_id);
         ASSERT_TRUE(stored && *stored);
         (**stored).messages.push_back(
             types::Message{.role = types::Role::user, .content = std::string("a note added")});
         ASSERT_TRUE(kernel_->memory()->sessions().save_session(**stored));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto id = spawn(c.agent);
    const auto session_id = kernel_->agents().registry().agent_entry_snapshot(id)->session_id;
    server_.enqueue(ScriptedReply::of_text("first answer"));
    ASSERT_TRUE(send(id, "first question"));

    // What the turn handed on is what its stored row holds, decoded and encoded alike.
    auto kept = kernel_->turn_tables().take_session_messages(session_id);
    ASSERT_TRUE(kept.blob);
    auto decoded = memory::decode_messages_blob(*kept.blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, kept.messages);
    EXPECT_EQ(memory::encode_messages_blob(kept.messages).value(), *kept.blob);
    EXPECT_EQ(stored_messages(id), kept.messages);
    kernel_->turn_tables().keep_session_messages(session_id, std::move(kept));

    if (c.meanwhile) c.meanwhile(id);
    const auto stored_before = stored_messages(id);
    const auto before = texts(stored_before);
    server_.enqueue(ScriptedReply::of_text("second answer"));
    ASSERT_TRUE(send(id, "second question"));

    // The model was shown the stored history (a message left unanswered gets the missing
    // answer stored before the new one), and the session holds it with the new exchange.
    const auto lines = [](const std::vector<std::string>& parts) {
      std::string joined;
      for (const auto& part : parts) joined += (joined.empty() ? "" : "\n") + part;
      return joined;
    };
    std::vector<std::string> shown;
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& message : requests.back().json.at("messages")) {
      if (message.value("role", "") != "system" && message.contains("content") &&
          message.at("content").is_string()) {
        shown.push_back(message.at("content").get<std::string>());
      }
    }
    auto expected = before;
    if (!stored_before.empty() && stored_before.back().role == types::Role::user) {
      expected.push_back(std::string(runtime::turn_texts::kNoReplyGiven));
    }
    expected.push_back("second question");
    EXPECT_EQ(lines(shown), lines(expected));
    expected.push_back("second answer");
    EXPECT_EQ(texts(stored_messages(id)), expected);
  }
}

// A turn hands the session's next turn a mark of how the tool rounds of its history pair up,
// so that the next turn checks only what came after them. When the stored session changed in
// between, its history is checked whole: a tool result lost from the row is made up again.
TEST_F(MessageDispatchTest, AToolResultLostFromTheStoredSessionIsMadeUpWhateverTheLastTurnChecked) {
  // The roles still alternate: only the call is left without its result.
  const auto without_result = [](std::vector<types::Message> messages) {
    for (auto& m : messages) {
      auto* blocks = std::get_if<std::vector<types::ContentBlock>>(&m.content);
      if (blocks == nullptr || blocks->empty() ||
          !std::holds_alternative<types::ContentBlock::ToolResult>(blocks->front().value)) {
        continue;
      }
      m.content = std::string("the result went missing");
    }
    return messages;
  };
  struct Case {
    std::string agent;
    std::function<void(const AgentId&)> meanwhile;
    bool result_lost;
  };
  const Case cases[] = {
      {"untouched", {}, false},
      {"result removed by another writer's rewrite",
       [&](const AgentId& id) {
         const auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
         auto stored = kernel_->memory()->sessions().get_session(entry->session_id);
         ASSERT_TRUE(stored && *stored);
         (**stored).messages = without_result((**stored).messages);
         ASSERT_TRUE(kernel_->memory()->sessions().save_session(**stored));
       },
       true},
      {"result removed from the row by hand",
       [&](const AgentId& id) {
         const auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
         auto blob = memory::encode_messages_blob(without_result(stored_messages(id)));
         ASSERT_TRUE(blob);
         auto connection = kernel_->memory()->pool()->acquire();
         ASSERT_TRUE(connection);
         auto update = connection->db().prepare("UPDATE sessions SET messages = ?1 WHERE id = ?2");
         ASSERT_TRUE(update);
         ASSERT_TRUE(update->bind_blob(1, *blob));
         ASSERT_TRUE(update->bind_text(2, base::to_string(entry->session_id)));
         ASSERT_TRUE(update->step());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto id = spawn(c.agent);
    const auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
    const auto session_id = entry->session_id;
    std::ofstream(*entry->manifest.workspace / "notes.txt") << "the notes of " << c.agent;
    server_.enqueue(
        ScriptedReply::of_tool_calls({{"call_read", "file_read", {{"path", "notes.txt"}}}}));
    server_.enqueue(ScriptedReply::of_text("read them"));
    ASSERT_TRUE(send(id, "read the notes"));
    server_.enqueue(ScriptedReply::of_text("second answer"));
    ASSERT_TRUE(send(id, "and now?"));

    // The second turn's mark takes in the tool round of the first and its own question.
    runtime::PairedPrefix paired;
    auto kept = kernel_->turn_tables().take_session_messages(session_id, &paired);
    ASSERT_TRUE(kept.blob);
    EXPECT_EQ(paired.messages, 5u);
    EXPECT_EQ(paired.call_hashes.size(), 1u);
    kernel_->turn_tables().keep_session_messages(session_id, std::move(kept), std::move(paired));

    if (c.meanwhile) c.meanwhile(id);
    server_.enqueue(ScriptedReply::of_text("third answer"));
    ASSERT_TRUE(send(id, "once more"));

    // The model was shown the call's result as stored, or the one made up for a lost result.
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    std::vector<std::string> results;
    for (const auto& message : requests.back().json.at("messages")) {
      if (message.value("role", "") == "tool") {
        EXPECT_EQ(message.value("tool_call_id", ""), "call_read");
        results.push_back(message.value("content", ""));
      }
    }
    ASSERT_EQ(results.size(), 1u);
    if (c.result_lost) {
      EXPECT_EQ(results[0], runtime::kLostToolResult);
    } else {
      EXPECT_NE(results[0].find("the notes of untouched"), std::string::npos) << results[0];
    }
  }
}

// A handler registered on the kernel's hooks sees the steps of every turn, streamed or not, and
// its refusal of a tool call is the call's result.
TEST_F(MessageDispatchTest, TheKernelsHooksSeeEveryTurnAndMayRefuseAToolCall) {
  class Refuser final : public runtime::HookHandler {
   public:
    std::atomic<int> calls{0};
    std::expected<void, runtime::HookError> on_event(const runtime::HookContext&) override {
      ++calls;
      return std::unexpected(runtime::HookError::refused("not today"));
    }
  };
  auto refuser = std::make_shared<Refuser>();
  kernel_->hooks().register_handler(runtime::HookEvent::BeforeToolCall, refuser);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    const auto id = spawn(streamed ? "hooked-streamed" : "hooked");
    server_.enqueue(
        ScriptedReply::of_tool_calls({{"call_read", "file_read", {{"path", "notes.txt"}}}}));
    server_.enqueue(ScriptedReply::of_text("could not read"));
    MessageRequest request;
    request.message = "read the notes";
    auto report = streamed
                      ? kernel_->send_message_streaming(id, std::move(request),
                                                        [](runtime::AgentLoopInputs& inputs) {
                                                          return runtime::run_agent_loop(inputs);
                                                        })
                      : kernel_->dispatch_agent_message(id, std::move(request));
    ASSERT_TRUE(report) << report.error().text();
    const auto requests = server_.requests();
    std::vector<std::string> results;
    for (const auto& message : requests.back().json.at("messages")) {
      if (message.value("role", "") == "tool") results.push_back(message.value("content", ""));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].find("Hook blocked tool 'file_read': not today"), 0u) << results[0];
  }
  EXPECT_EQ(refuser->calls.load(), 2);
}

TEST_F(MessageDispatchTest, AnAgentKilledDuringItsTurnLeavesNoSessionBehind) {
  const auto id = spawn("doomed");
  auto slow = ScriptedReply::of_text("an answer nobody keeps");
  slow.delay = std::chrono::milliseconds(400);
  server_.enqueue(slow);
  // The turn's own answer is the kill's to decide; what it leaves behind is looked at below.
  std::jthread turn([&] { (void)send(id, "a question"); });
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  ASSERT_TRUE(kernel_->agents().kill_agent(id));
  turn.join();
  auto sessions = kernel_->memory()->sessions().list_agent_sessions(id);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

TEST_F(MessageDispatchTest, KillingAnAgentLetsGoOfWhatItsTurnsKeptForTheNext) {
  const auto kept = spawn("stays");
  const auto killed = spawn("goes");
  for (const auto& id : {kept, killed}) {
    server_.enqueue(ScriptedReply::of_text("noted"));
    ASSERT_TRUE(send(id, "remember this"));
  }
  // The turns' graph passes and exports, which read the agents' paths, are over.
  ASSERT_TRUE(runtime::finish_graph_memory_exports(std::chrono::seconds(10)));
  struct Kept {
    std::size_t sessions, locks, paths, controls;
  };
  const auto now = [&] {
    return Kept{kernel_->turn_tables().kept_sessions(),
                kernel_->turn_state().agent_message_locks.size(), runtime::kept_agent_paths_count(),
                runtime::kept_graph_memory_controls_paths_count()};
  };
  const Kept before = now();
  EXPECT_EQ(before.sessions, 2u);
  EXPECT_EQ(before.locks, 2u);

  ASSERT_TRUE(kernel_->agents().kill_agent(killed));
  const Kept after = now();
  EXPECT_EQ(after.sessions, 1u);
  EXPECT_EQ(after.locks, 1u);
  EXPECT_EQ(after.paths, before.paths - 1);
  EXPECT_EQ(after.controls, before.controls - 1);

  // The agent that stays keeps its turns' state: its next turn reads its kept session.
  server_.enqueue(ScriptedReply::of_text("still here"));
  ASSERT_TRUE(send(kept, "and this"));
  EXPECT_EQ(stored_messages(kept).size(), 4u);
}

// A turn's canonical messages may wait in a tail row beside the history's row; a clean stop
// takes them into the row, so that the stopped daemon's database holds each history whole.
TEST_F(MessageDispatchTest, ACleanStopLeavesEveryCanonicalHistoryInItsRow) {
  const auto id = spawn("historian");
  for (const char* answer : {"first answer", "second answer", "third answer"}) {
    server_.enqueue(ScriptedReply::of_text(answer));
    ASSERT_TRUE(send(id, std::string("about ") + answer));
  }
  const std::string agent = "'" + base::to_string(id) + "'";
  EXPECT_NE(query("SELECT COUNT(*) FROM canonical_session_tail WHERE agent_id = " + agent), "0");
  auto before = kernel_->memory()->canonical_sessions().load_canonical_session(id);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->messages.size(), 6u);
  auto memory = kernel_->memory();
  kernel_->shutdown();
  auto connection = memory->pool()->acquire();
  ASSERT_TRUE(connection);
  auto tails = connection->db().prepare("SELECT COUNT(*) FROM canonical_session_tail");
  ASSERT_TRUE(tails && tails->step().value_or(false));
  EXPECT_EQ(tails->column_int64(0), 0);
  auto after = memory->canonical_sessions().load_canonical_session(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->messages, before->messages);
  EXPECT_EQ(after->updated_at, before->updated_at);
}

// What a turn stores once its answer is known is one transaction: an answer that cannot be
// saved leaves none of the turn's rows, and the next turn stores all of them.
TEST_F(MessageDispatchTest, ATurnsRowsAreStoredTogetherOrNotAtAll) {
  const auto id = spawn("ledger");
  auto counts = [&] {
    return query(
        "SELECT (SELECT COUNT(*) FROM usage_events) || ' ' || (SELECT COUNT(*) FROM "
        "eco_compression_events) || ' ' || (SELECT COUNT(*) FROM memories) || ' ' || (SELECT "
        "COUNT(*) FROM canonical_sessions) || ' ' || (SELECT group_concat(outcome, ',') FROM "
        "(SELECT outcome FROM audit_entries WHERE action = 'AgentMessage' ORDER BY seq))");
  };
  refuse_sessions_holding("kept nowhere");
  server_.enqueue(ScriptedReply::of_text("kept nowhere", ScriptedUsage{10, 5}));
  auto refused = send(id, "first question");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("the disk is full"), std::string::npos)
      << refused.error().text();
  // Only the user's message, saved before the model call, and the failure's audit entry.
  auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(text_of(messages[0]), "first question");
  EXPECT_EQ(counts(), "0 0 0 0 error: Memory error: Memory error: the disk is full");

  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->db().exec("DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE"));
  }
  server_.enqueue(ScriptedReply::of_text("kept", ScriptedUsage{10, 5}));
  auto kept = send(id, "second question");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->record_failures.empty());
  EXPECT_EQ(counts(), "1 1 1 1 error: Memory error: Memory error: the disk is full,ok");
  // The failed turn's message gets the missing answer before the next one.
  messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(text_of(messages[1]), runtime::turn_texts::kNoReplyGiven);
  ASSERT_TRUE(messages[3].host_meta);
  EXPECT_TRUE(kernel_->audit_log()->audit_log_verify());
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_entries"),
            std::to_string(kernel_->audit_log()->size()));
}

// The remembered exchange is best effort: a store that refuses it changes nothing the turn
// shows, not even a log line.
TEST_F(MessageDispatchTest, ARememberedExchangeTheStoreRefusesIsDroppedSilently) {
  const auto id = spawn("forgetful");
  {
    auto connection = kernel_->memory()->pool()->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->db().exec("CREATE TRIGGER refuse_memories BEFORE INSERT ON memories BEGIN "
                              "SELECT RAISE(ABORT, 'the disk is full'); END"));
  }
  server_.enqueue(ScriptedReply::of_text("noted", ScriptedUsage{10, 5}));
  base::LogCapture logs;
  auto answered = send(id, "remember my question");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_TRUE(answered->record_failures.empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM memories"), "0");
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "remembered text"));
}

// An answer the loop saved itself (a silent one) whose session then cannot be saved again with
// the turn's figures: the turn goes on, and says so once, with the store's error as a field.
TEST_F(MessageDispatchTest, ASilentAnswerWhoseSessionCannotBeSavedAgainIsAWarning) {
  const auto id = spawn("quiet-full");
  // Only the turn's own save carries the figures.
  refuse_sessions_holding("compressed_tokens_est");
  server_.enqueue(ScriptedReply::of_text("NO_REPLY", ScriptedUsage{10, 5}));
  base::LogCapture logs;
  auto silent = send(id, "hushed question");
  ASSERT_TRUE(silent) << silent.error().text();
  std::vector<base::LogRecord> warnings;
  for (const auto& record : logs.records()) {
    if (record.level == base::LogLevel::warn &&
        record.message.find("attaching turn host_meta") != std::string::npos) {
      warnings.push_back(record);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to save session after attaching turn host_meta");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].key, "error");
  const auto* error = std::get_if<std::string>(&warnings[0].fields[0].value);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("the disk is full"), std::string::npos) << *error;
}

TEST_F(MessageDispatchTest, AnAnswerTheLoopSavedIsStoredAgainWithItsHostMetadata) {
  // A silent answer is saved by the loop itself; the turn's figures are set on it afterwards,
  // so the turn's save must encode that message again, not keep the bytes the loop saved.
  const auto id = spawn("quiet");
  const auto session_id = kernel_->agents().registry().agent_entry_snapshot(id)->session_id;
  for (const char* question : {"anything new?", "and now?"}) {
    server_.enqueue(ScriptedReply::of_text("NO_REPLY", ScriptedUsage{10, 5}));
    auto silent = send(id, question);
    ASSERT_TRUE(silent) << silent.error().text();
  }
  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t answer : {1u, 3u}) {
    ASSERT_TRUE(messages[answer].host_meta) << answer;
    EXPECT_EQ((*messages[answer].host_meta)["output_tokens"], 5);
  }
  const auto blob = memory::encode_messages_blob(messages).value();
  EXPECT_EQ(query("SELECT messages = x'" + test_support::hex(blob) +
                  "' FROM sessions WHERE id = '" + base::to_string(session_id) + "'"),
            "1");
}

// Turns that reach their writes while another writer holds the lock are written together; the
// one whose answer cannot be saved takes back only its own rows, the others keep all of theirs.
TEST_F(MessageDispatchTest, TurnsWrittenTogetherKeepTheirRowsWhenOneOfThemCannotBeSaved) {
  constexpr std::size_t kTurns = 4;
  std::vector<AgentId> ids;
  for (std::size_t i = 0; i < kTurns; ++i) ids.push_back(spawn("group-" + std::to_string(i)));
  refuse_sessions_holding("kept nowhere");
  for (std::size_t i = 0; i < kTurns; ++i) {
    auto reply = ScriptedReply::of_text(i == 1 ? "kept nowhere" : "kept", ScriptedUsage{10, 5});
    reply.delay = std::chrono::milliseconds(300);
    server_.enqueue(reply);
  }
  std::vector<std::optional<KernelOpResult<TurnReport>>> outcomes(kTurns);
  std::vector<std::jthread> turns;
  for (std::size_t i = 0; i < kTurns; ++i) {
    turns.emplace_back([&, i] { outcomes[i] = send(ids[i], "question " + std::to_string(i)); });
  }
  // Every turn is waiting for its answer: the lock is held until each has queued its rows.
  ASSERT_TRUE(server_.wait_for_requests(kTurns, std::chrono::seconds(10)));
  {
    memory::TurnWrites holder(kernel_->memory()->pool());
    ASSERT_TRUE(holder.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(holder.commit());
  }
  turns.clear();
  std::size_t failed = 0;
  std::size_t usage = 0;
  for (std::size_t i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(outcomes[i]);
    const auto messages = stored_messages(ids[i]);
    if (!*outcomes[i]) {
      ++failed;
      EXPECT_NE(outcomes[i]->error().text().find("the disk is full"), std::string::npos)
          << outcomes[i]->error().text();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(text_of(messages[0]), "question " + std::to_string(i));
    } else {
      ++usage;
      ASSERT_EQ(messages.size(), 2u) << i;
      EXPECT_EQ(text_of(messages[1]), "kept");
      EXPECT_TRUE(messages[1].host_meta);
    }
  }
  EXPECT_EQ(failed, 1u);
  const std::string kept = std::to_string(usage);
  EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM usage_events) || ' ' || (SELECT COUNT(*) FROM "
                  "eco_compression_events) || ' ' || (SELECT COUNT(*) FROM memories) || ' ' || "
                  "(SELECT COUNT(*) FROM canonical_sessions) || ' ' || (SELECT COUNT(*) FROM "
                  "audit_entries WHERE action = 'AgentMessage' AND outcome = 'ok')"),
            kept + " " + kept + " " + kept + " " + kept + " " + kept);
  EXPECT_TRUE(kernel_->audit_log()->audit_log_verify());
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_entries"),
            std::to_string(kernel_->audit_log()->size()));
}

TEST_F(MessageDispatchTest, StreamingTurnsRunTheCallersLoopUnderTheSameRecording) {
  const auto id = spawn("streamer");
  server_.enqueue(ScriptedReply::of_text("streamed"));
  int calls = 0;
  MessageRequest request;
  request.message = "stream please";
  auto report = kernel_->send_message_streaming(id, std::move(request),
                                                [&](runtime::AgentLoopInputs& inputs) {
                                                  ++calls;
                                                  return runtime::run_agent_loop(inputs);
                                                });
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(report->result.response, "streamed");
  EXPECT_EQ(stored_messages(id).size(), 2u);
}

// The loop is told the catalog's tier of the turn's model, and none for a model the catalog
// does not know.
TEST_F(MessageDispatchTest, TheLoopIsGivenTheTierOfTheTurnsModel) {
  const auto known = kernel_->agents().catalog_model("gpt-4o-mini");
  ASSERT_TRUE(known);
  struct Case {
    const char* model;
    std::optional<types::ModelTier> tier;
  };
  const Case cases[] = {{"gpt-4o-mini", known->tier}, {"no-such-model-anywhere", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    types::AgentManifest manifest;
    manifest.name = std::string("tiered ") + c.model;
    manifest.model.provider = "openai";
    manifest.model.model = c.model;
    const auto id = kernel_->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();
    server_.enqueue(ScriptedReply::of_text("tiered"));
    std::optional<std::optional<types::ModelTier>> seen;
    MessageRequest request;
    request.message = "which tier";
    auto report = kernel_->send_message_streaming(*id, std::move(request),
                                                  [&](runtime::AgentLoopInputs& inputs) {
                                                    seen = inputs.model_tier;
                                                    return runtime::run_agent_loop(inputs);
                                                  });
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.tier);
  }
}

// A caller that shows the reply's phases (a chat channel's reactions) gets them from the turn.
TEST_F(MessageDispatchTest, TheCallersReplyPhasesReachTheTurn) {
  const auto id = spawn("reacting");
  server_.enqueue(ScriptedReply::of_text("phased"));
  std::vector<runtime::ReplyPhase> phases;
  MessageRequest request;
  request.message = "hello";
  request.on_reply_phase = [&](const runtime::ReplyPhase& phase) { phases.push_back(phase); };
  auto report = kernel_->dispatch_agent_message(id, std::move(request));
  ASSERT_TRUE(report) << report.error().text();
  using K = runtime::ReplyPhase::Kind;
  EXPECT_EQ(phases, (std::vector<runtime::ReplyPhase>{{K::Queued, ""}, {K::Writing, ""}}));
}

TEST_F(MessageDispatchTest, StreamingTurnsThroughTheRuntimesStreamingLoopSendTheirText) {
  const auto id = spawn("live");
  server_.enqueue(ScriptedReply::of_text("streamed live"));
  auto channel = runtime::StreamChannel::make();
  MessageRequest request;
  request.message = "stream please";
  auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "streamed live");
  std::string text;
  while (auto event = channel.receiver.try_recv()) {
    if (auto* delta = std::get_if<runtime::stream_events::TextDelta>(&*event)) text += delta->text;
  }
  EXPECT_EQ(text, "streamed live");
  EXPECT_EQ(stored_messages(id).size(), 2u);
}

// A streamed turn names the trigger of its compaction when it is not the message count: the
// estimate over the token threshold below 31 messages, or over 80 % of the hourly headroom.
TEST_F(MessageDispatchTest, AStreamedTurnNamesWhatTriggeredItsCompaction) {
  struct Case {
    const char* name;
    std::uint64_t token_limit;
    std::size_t messages;
    std::size_t bytes_each;
    std::string_view logged;
    std::string_view not_logged;
  };
  constexpr std::string_view kTokens =
      "Token-based compaction triggered (messages below threshold but tokens above)";
  constexpr std::string_view kHeadroom =
      "Quota-headroom compaction triggered (session would consume >80% of remaining quota)";
  const Case cases[] = {
      {"over the hourly headroom", 1000, 6, 700, kHeadroom, kTokens},
      {"over the token threshold", 0, 4, 150'000, kTokens, kHeadroom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = spawn(std::string("compact-") + std::to_string(c.messages), c.token_limit);
    memory::Session session{.id = kernel_->agents().registry().agent_entry_snapshot(id)->session_id,
                            .agent_id = id};
    for (std::size_t i = 0; i < c.messages; ++i) {
      session.messages.push_back({.role = i % 2 == 0 ? types::Role::user : types::Role::assistant,
                                  .content = std::string(c.bytes_each, 'a' + (i % 26))});
    }
    ASSERT_TRUE(kernel_->memory()->sessions().save_session(session));
    server_.enqueue(ScriptedReply::of_text("summary"));
    server_.enqueue(ScriptedReply::of_text("done"));
    base::LogCapture logs;
    auto channel = runtime::StreamChannel::make();
    MessageRequest request;
    request.message = "go on";
    auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(logs.contains(base::LogLevel::info, c.logged));
    EXPECT_FALSE(logs.contains(base::LogLevel::info, c.not_logged));
    if (c.token_limit > 0) {
      EXPECT_EQ(testing::field_of(logs, kHeadroom, "quota_headroom"), "1000");
    }
  }
}

// The kernel's turns offer and run the built-in tools: the model reads a file of the agent's
// workspace and answers with it, and the stored session keeps the call and its result.
TEST_F(MessageDispatchTest, ATurnRunsABuiltInToolInTheAgentsWorkspace) {
  const auto id = spawn("reader");
  auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry && entry->manifest.workspace);
  {
    std::ofstream file(*entry->manifest.workspace / "notes.txt");
    file << "the launch code is blue-42";
  }
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"call_read", "file_read", {{"path", "notes.txt"}}}}));
  server_.enqueue(ScriptedReply::of_text("The file says: the launch code is blue-42"));

  auto report = send(id, "Read notes.txt and tell me what it says.");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "The file says: the launch code is blue-42");

  // The built-in tools were offered, and the file's content went back to the model.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[0].body.find("\"file_read\""), std::string::npos);
  EXPECT_NE(server_.requests()[0].body.find("\"memory_store\""), std::string::npos);
  EXPECT_NE(server_.requests()[1].body.find("blue-42"), std::string::npos);

  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 4u);
  const auto& use_blocks = std::get<std::vector<types::ContentBlock>>(messages[1].content);
  const auto* use = std::get_if<types::ContentBlock::ToolUse>(&use_blocks.at(0).value);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "file_read");
  EXPECT_EQ(use->id, "call_read");
  const auto& result_blocks = std::get<std::vector<types::ContentBlock>>(messages[2].content);
  const auto* result = std::get_if<types::ContentBlock::ToolResult>(&result_blocks.at(0).value);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "call_read");
  EXPECT_FALSE(result->is_error) << result->content;
  EXPECT_NE(result->content.find("the launch code is blue-42"), std::string::npos);
  // Only the final answer carries the turn's host metadata.
  EXPECT_FALSE(messages[1].host_meta);
  EXPECT_TRUE(messages[3].host_meta);
}

// A turn that runs out of steps is a failure on the agent's entry and in the audit trail; a
// silent answer is a success that records no failure text.
TEST(MessageDispatchOutcomes, AStepLimitIsAFailureAndASilentAnswerASuccess) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto config = testing::fake_provider_kernel_config(home, server);
  config.runtime_limits.max_iterations = 1;
  auto booted = boot_with_config(config);
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "looper";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  auto id = kernel->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();
  auto audit_outcome = [&] {
    auto connection = kernel->memory()->pool()->acquire();
    auto row = connection->db().prepare(
        "SELECT outcome FROM audit_entries WHERE action = 'AgentMessage' ORDER BY seq DESC");
    EXPECT_TRUE(row && row->step().value_or(false));
    return row ? std::string(row->column_text(0)) : std::string{};
  };

  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "a.txt"}}}}));
  MessageRequest looping;
  looping.message = "keep reading";
  ASSERT_TRUE(kernel->dispatch_agent_message(*id, std::move(looping)));
  auto entry = kernel->agents().registry().agent_entry_snapshot(*id);
  EXPECT_EQ(entry->last_error_summary, "agent loop outcome: MaxIterations");
  EXPECT_EQ(entry->turns_err, 1u);
  EXPECT_EQ(audit_outcome(), "failure");

  server.enqueue(ScriptedReply::of_text("NO_REPLY"));
  MessageRequest quiet;
  quiet.message = "nothing to say";
  ASSERT_TRUE(kernel->dispatch_agent_message(*id, std::move(quiet)));
  entry = kernel->agents().registry().agent_entry_snapshot(*id);
  EXPECT_EQ(entry->turns_err, 1u);
  EXPECT_EQ(audit_outcome(), "ok");
  kernel->shutdown();
}

// The agent's "runtime_max_iterations" metadata bounds its own turns, over the configured limit
// (80, or what a reload set since boot), in either form the metadata reader takes; a bound it
// cannot read leaves the configured one.
TEST(MessageDispatchOutcomes, AnAgentsIterationOverrideBoundsItsTurns) {
  struct Case {
    const char* label;
    std::optional<nlohmann::json> value;
    bool runs_out;
    std::uint32_t reloaded_max = 0;  // 0: no reload
  };
  const Case cases[] = {
      {"number", nlohmann::json(1), true},
      {"decimal text", nlohmann::json(" +1 "), true},
      {"zero, raised to one", nlohmann::json(0), true},
      {"roomy", nlohmann::json(5), false},
      {"unreadable", nlohmann::json("one"), false},
      {"absent", std::nullopt, false},
      {"absent, reloaded to one", std::nullopt, true, 1},
      {"roomy over a reload to one", nlohmann::json(5), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestHome home;
    test_support::FakeProviderServer server;
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
    ASSERT_TRUE(booted) << booted.error().text();
    auto kernel = *booted;
    if (c.reloaded_max != 0) {
      auto limits = kernel->agents().runtime_limits();
      limits.max_iterations = c.reloaded_max;
      kernel->agents().replace_runtime_limits(limits);
    }
    types::AgentManifest manifest;
    manifest.name = "bounded";
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    if (c.value) manifest.metadata["runtime_max_iterations"] = *c.value;
    auto id = kernel->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();
    server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "a.txt"}}}}));
    server.enqueue(ScriptedReply::of_text("done"));
    MessageRequest request;
    request.message = "read it";
    ASSERT_TRUE(kernel->dispatch_agent_message(*id, std::move(request)));
    const auto entry = kernel->agents().registry().agent_entry_snapshot(*id);
    EXPECT_EQ(entry->turns_err, c.runs_out ? 1u : 0u) << entry->last_error_summary.value_or("");
    kernel->shutdown();
  }
}

// A project-local skill (found twice: in the workspace's .velmiros skills and droids folders)
// leaves one trace per turn in the agent's memory graph, tagged with a hash of the workspace.
TEST_F(MessageDispatchTest, ProjectLocalSkillsOfATurnAreRecordedInTheAgentsMemoryGraph) {
  const auto id = spawn("skilled");
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  for (const char* folder : {"skills", "droids"}) {
    std::filesystem::create_directories(workspace / ".velmiros" / folder / "proj");
    std::ofstream(workspace / ".velmiros" / folder / "proj" / "skill.toml")
        << "[skill]\nname = \"proj skill:x\"\ndescription = \"local\"\n";
  }
  for (int turn = 0; turn < 2; ++turn) {
    server_.enqueue(ScriptedReply::of_text("done"));
    ASSERT_TRUE(send(id, "hello"));
    // The post-turn pass runs on its own after the reply; one that ran after the next turn's
    // trace would merge the two as duplicates.
    ASSERT_TRUE(runtime::finish_graph_memory_exports(std::chrono::seconds(30)));
  }
  namespace vm = vesk::memory;
  auto store =
      vm::GraphMemoryStore::open(vm::graph_database_path(home_.path(), base::to_string(id)));
  ASSERT_TRUE(store) << store.error().text();
  auto facts = store->query_nodes_by_type("semantic");
  ASSERT_TRUE(facts) << facts.error().text();
  std::vector<vm::VeskMemoryNode> traces;
  for (const auto& node : *facts) {
    if (std::get<vm::SemanticNode>(node.node_type).fact ==
        "Project-local skill loaded: proj skill:x")
      traces.push_back(node);
  }
  ASSERT_EQ(traces.size(), 2u);  // one per turn, the name once each
  EXPECT_NE(traces[0].id, traces[1].id);
  const auto& fact = std::get<vm::SemanticNode>(traces[0].node_type);
  EXPECT_EQ(fact.tags, (std::vector<std::string>{
                           "skill:project-local", "skill:proj skill:x",
                           "cwd:" + runtime::sha256_hex(workspace.string()).substr(0, 12)}));
  EXPECT_FLOAT_EQ(fact.confidence, 0.55f);
  EXPECT_EQ(traces[0].memory_category, vm::MemoryCategory::Semantic);
  EXPECT_NE(fact.source_turn_id, std::get<vm::SemanticNode>(traces[1].node_type).source_turn_id);
}

// The agent's tool list asked for outside a turn loads the project-local skills as a turn would
// and leaves the same trace of them in the agent's memory graph.
TEST_F(MessageDispatchTest, ToolListingOutsideATurnRecordsItsProjectLocalSkills) {
  const auto id = spawn("listed");
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  std::filesystem::create_directories(workspace / ".velmiros" / "skills" / "proj");
  std::ofstream(workspace / ".velmiros" / "skills" / "proj" / "skill.toml")
      << "[skill]\nname = \"proj listed\"\ndescription = \"local\"\n";
  ASSERT_TRUE(kernel_->effective_llm_tool_definitions(id));
  ASSERT_TRUE(runtime::finish_graph_memory_exports(std::chrono::seconds(30)));
  namespace vm = vesk::memory;
  auto store =
      vm::GraphMemoryStore::open(vm::graph_database_path(home_.path(), base::to_string(id)));
  ASSERT_TRUE(store) << store.error().text();
  auto facts = store->query_nodes_by_type("semantic");
  ASSERT_TRUE(facts) << facts.error().text();
  const auto traces = std::ranges::count_if(*facts, [](const vm::VeskMemoryNode& node) {
    return std::get<vm::SemanticNode>(node.node_type).fact ==
           "Project-local skill loaded: proj listed";
  });
  EXPECT_EQ(traces, 1);
}

// A frozen registry refuses the workspace's skills folder; the listing says so under its own
// name, with the agent and the failure as fields.
TEST(ToolListingWarningTest, AFrozenRegistryRefusingTheWorkspaceSkillsIsLoggedForTheAgent) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto config = testing::fake_provider_kernel_config(home, server);
  config.mode = types::KernelMode::Stable;
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "frozen-ws";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  auto id = kernel->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();
  const auto workspace = *kernel->agents().registry().agent_entry_snapshot(*id)->manifest.workspace;
  std::filesystem::create_directories(workspace / "skills" / "ws");
  std::ofstream(workspace / "skills" / "ws" / "skill.toml")
      << "[skill]\nname = \"ws\"\ndescription = \"local\"\n";
  base::LogCapture logs;
  ASSERT_TRUE(kernel->effective_llm_tool_definitions(*id));
  constexpr const char* kWarning =
      "effective_llm_tool_definitions: failed to load workspace skills";
  ASSERT_TRUE(logs.contains(base::LogLevel::warn, kWarning));
  EXPECT_EQ(testing::field_of(logs, kWarning, "agent_id"), base::to_string(*id));
  EXPECT_FALSE(testing::field_of(logs, kWarning, "error").empty());
  kernel->shutdown();
}

// An agent's MCP servers are checked against every server the host knows now: one an
// integration added is accepted though the configuration does not name it.
TEST_F(MessageDispatchTest, AgentMcpServersAreCheckedAgainstTheHostsServers) {
  ASSERT_TRUE(kernel_->mcp());
  const auto id = spawn("mcp-user");
  std::vector<types::McpServerConfigEntry> host;
  for (const char* name : {"from_integration", "vesk", "google-workspace-mcp"}) {
    types::McpServerConfigEntry entry;
    entry.name = name;
    host.push_back(entry);
  }
  kernel_->mcp()->set_effective_servers(host);
  ASSERT_TRUE(kernel_->set_agent_mcp_servers(id, {"from-integration"}));
  EXPECT_EQ(kernel_->agents().registry().agent_entry_snapshot(id)->manifest.mcp_servers,
            (std::vector<std::string>{"from-integration", "vesk", "google-workspace-mcp"}));
  auto unknown = kernel_->set_agent_mcp_servers(id, {"elsewhere"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "Internal error: Unknown MCP server: elsewhere (not in host MCP config)");
}

// A reload reports what each load gave: every built-in skill, and every user skill, one that
// takes a built-in skill's name included.
TEST_F(MessageDispatchTest, AReloadLogsTheCountsOfBothLoads) {
  skills::SkillRegistry builtin(home_.path() / "none", skill_tool_name_rules());
  const std::size_t bundled = skills::load_bundled_skills(builtin);
  ASSERT_GT(bundled, 0u);
  const std::string taken = builtin.names().front();
  home_.write("skills/over/skill.toml",
              "[skill]\nname = \"" + taken + "\"\ndescription = \"the user's version\"\n");
  home_.write("skills/mine/skill.toml", "[skill]\nname = \"mine\"\ndescription = \"own\"\n");
  base::LogCapture logs;
  auto reloaded = kernel_->skills().reload();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, 2u);
  EXPECT_EQ(testing::field_of(logs, "Skill registry hot-reloaded", "bundled"),
            std::to_string(bundled));
  EXPECT_EQ(testing::field_of(logs, "Skill registry hot-reloaded", "user"), "2");
}

// A skill summary as text, every field the selection and the prompt read.
std::string summary_text(const std::vector<SkillSummary>& summaries) {
  std::string out;
  for (const auto& skill : summaries) {
    out += skill.name + "|" + skill.description + "|" + (skill.enabled ? "on" : "off") + "|" +
           skill.path.string();
    for (const auto& tool : skill.tools) {
      out += "|" + tool.name + ":" + tool.description + ":" + tool.input_schema.dump();
    }
    out += "\n";
  }
  return out;
}

// The summaries, the prompt's skills list and the skills' prompt contexts a turn reads (kept for
// the kernel's own registry) are those made afresh from the turn's snapshot: for the shared
// registry, for a workspace that adds a skill, and after a reload that brings a new user skill.
TEST_F(MessageDispatchTest, KeptSkillSummariesAreThoseMadeAfreshFromTheTurnsSnapshot) {
  const auto plain = spawn("plain");
  const auto local = spawn("local");
  // The plain agent's empty skills folder, old enough to be trusted: its turns share the
  // kernel's registry.
  const auto plain_folder =
      *kernel_->agents().registry().agent_entry_snapshot(plain)->manifest.workspace / "skills";
  std::filesystem::create_directories(plain_folder);
  std::filesystem::last_write_time(
      plain_folder, std::filesystem::last_write_time(plain_folder) - std::chrono::hours(1));
  (void)kernel_->skills().snapshot(plain_folder.parent_path());  // finds the folder empty
  const auto workspace =
      *kernel_->agents().registry().agent_entry_snapshot(local)->manifest.workspace;
  std::filesystem::create_directories(workspace / "skills" / "ws");
  std::ofstream(workspace / "skills" / "ws" / "skill.toml")
      << "prompt_context = \"from the workspace's skill\"\n"
         "[skill]\nname = \"ws-skill\"\ndescription = \"from the workspace\"\n"
         "[[tools.provided]]\nname = \"ws_tool\"\ndescription = \"Its tool\"\n"
         "[tools.provided.input_schema]\ntype = \"object\"\n";
  auto add_user_skill = [&] {
    home_.write("skills/mine/skill.toml",
                "prompt_context = \"# Use\\nwhen asked\"\n[skill]\nname = \"user-skill\"\n"
                "description = \"the user's own\"\n");
    ASSERT_TRUE(kernel_->skills().reload());
  };
  struct Step {
    const char* label;
    std::function<void()> change;
    std::string listed;  // in the unfiltered list of the plain agent's snapshot
  };
  const Step steps[] = {
      {"first read", [] {}, ""},
      {"read again", [] {}, ""},
      {"after a reload with a new user skill", add_user_skill, "- user-skill: the user's own"},
      {"read again after the reload", [] {}, "- user-skill: the user's own"},
  };
  const std::vector<std::vector<std::string>> filters = {{}, {"ws-skill"}, {"user-skill", "x"}};
  for (const auto& step : steps) {
    step.change();
    for (const auto& id : {plain, local}) {
      const auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
      const auto snapshot = kernel_->skills().snapshot(entry->manifest.workspace);
      const bool shared = snapshot == kernel_->skills().snapshot(entry->manifest.workspace);
      EXPECT_EQ(shared, id == plain) << step.label;
      const auto fresh = skill_summaries(*snapshot);
      const auto kept = kernel_->skills().summaries_of(snapshot);
      ASSERT_TRUE(kept) << step.label;
      EXPECT_EQ(summary_text(*kept), summary_text(fresh)) << step.label;
      for (const auto& filter : filters) {
        EXPECT_EQ(kernel_->skills().prompt_section_of(kept, filter),
                  skills_prompt_section(fresh, filter))
            << step.label << " " << filter.size();
      }
      for (const auto& filter : filters) {
        for (std::size_t bytes : {std::size_t{0}, std::size_t{40}, std::string::npos}) {
          EXPECT_EQ(kernel_->skills().prompt_context_of(snapshot, filter, bytes),
                    skill_prompt_context_section(*snapshot, filter, bytes))
              << step.label << " " << filter.size() << " " << bytes;
        }
      }
      const std::string unfiltered(kernel_->skills().prompt_section_of(kept, {}).view());
      EXPECT_EQ(unfiltered.find("- ws-skill: from the workspace") != std::string::npos, id == local)
          << step.label;
      if (!step.listed.empty()) {
        EXPECT_NE(unfiltered.find(step.listed), std::string::npos) << step.label;
      }
    }
  }
}

std::string system_prompt_of(const test_support::ReceivedRequest& request) {
  for (const auto& message : request.json["messages"]) {
    if (message["role"] == "system") return message["content"].get<std::string>();
  }
  return {};
}

// A workspace's empty skills folder is not listed at every turn, but whatever is put in it shows
// at the next turn, as a listing would show it: the folder keeps the same write time at each
// step (only its change time tells). Another agent's turns, which add no skills and share the
// kernel's registry, never see it.
TEST_F(MessageDispatchTest, WhatIsPutInAnEmptyWorkspaceSkillsFolderShowsAtTheNextTurn) {
  const auto id = spawn("skills-folder");
  const auto other = spawn("no-skills");
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  const auto folder = workspace / "skills";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto past = std::filesystem::last_write_time(folder) - std::chrono::hours(1);
  const auto other_folder =
      *kernel_->agents().registry().agent_entry_snapshot(other)->manifest.workspace / "skills";
  std::filesystem::create_directories(other_folder);
  std::filesystem::last_write_time(other_folder, past);
  auto add_skill = [&] {
    std::filesystem::create_directories(folder / "local");
    std::ofstream(folder / "local" / "skill.toml")
        << "[skill]\nname = \"ws-local\"\ndescription = \"from the workspace\"\n";
  };
  struct Step {
    std::function<void()> change;
    bool listed;
  };
  const Step steps[] = {
      {[] {}, false},
      {[] {}, false},
      {add_skill, true},
      {[&] { std::filesystem::remove_all(folder / "local"); }, false},
      {[] {}, false},
      {[&] { std::ofstream(folder / "notes.txt") << "not a skill"; }, false},
      {[&] { std::filesystem::remove(folder / "notes.txt"); }, false},
      {add_skill, true},
      {[] {}, true},
  };
  std::size_t turn = 0;
  for (const auto& step : steps) {
    step.change();
    std::filesystem::last_write_time(folder, past);
    server_.enqueue(ScriptedReply::of_text("done"));
    ASSERT_TRUE(send(id, "hello")) << turn;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), turn + 1);
    const std::string prompt = system_prompt_of(requests.back());
    EXPECT_EQ(prompt.find("- ws-local: from the workspace") != std::string::npos, step.listed)
        << "turn " << turn;
    server_.enqueue(ScriptedReply::of_text("done"));
    ASSERT_TRUE(send(other, "hello")) << turn;
    const auto others = server_.requests();
    ASSERT_EQ(others.size(), turn + 2);
    const std::string other_prompt = system_prompt_of(others.back());
    EXPECT_NE(other_prompt.find("--- Available Skills ("), std::string::npos);
    EXPECT_EQ(other_prompt.find("ws-local"), std::string::npos) << "turn " << turn;
    turn += 2;
  }
}

// The provider sees the prompt the kernel built for the turn: the configured prompt at its head,
// the workspace's identity files (a missing one and one linked from outside are left out), the
// user's name from shared memory, today's date, the sender and the other agents; the summary of
// earlier conversation comes first in the conversation. The registry keeps its own prompt.
TEST_F(MessageDispatchTest, TheProviderSeesTheSystemPromptTheKernelAssembled) {
  const auto id = spawn("persona");
  spawn("helper");
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  std::ofstream(workspace / "USER.md") << "The user likes green tea.";
  std::filesystem::remove(workspace / "MEMORY.md");
  std::filesystem::remove(workspace / "IDENTITY.md");
  std::filesystem::create_symlink(home_.write("outside.md", "OUTSIDE-SECRET"),
                                  workspace / "IDENTITY.md");
  const auto shared = *base::parse_uuid("00000000-0000-0000-0000-000000000001");
  ASSERT_TRUE(kernel_->memory()->kv().kv_set(shared, "user_name", nlohmann::json("Ada")));
  ASSERT_TRUE(kernel_->memory()->canonical_sessions().store_canonical_compaction(
      id, "We planned a trip to Lisbon.", {}));
  server_.enqueue(ScriptedReply::of_text("Noted."));

  MessageRequest request;
  request.message = "Hello";
  request.sender_id = "u-7";
  request.sender_name = "Bob";
  auto report = kernel_->dispatch_agent_message(id, std::move(request));
  ASSERT_TRUE(report) << report.error().text();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  const std::string prompt = system_prompt_of(sent);
  EXPECT_TRUE(prompt.starts_with("You are terse.")) << prompt.substr(0, 200);
  EXPECT_NE(prompt.find("The user likes green tea."), std::string::npos);
  EXPECT_EQ(prompt.find("## Long-Term Memory"), std::string::npos);
  EXPECT_EQ(prompt.find("OUTSIDE-SECRET"), std::string::npos);
  EXPECT_NE(prompt.find("The user's name is \"Ada\""), std::string::npos);
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_NE(prompt.find("## Current Date\nToday is "), std::string::npos);
  EXPECT_NE(prompt.find(std::string("(") + today + " "), std::string::npos);
  EXPECT_NE(prompt.find("Message from: Bob (u-7)"), std::string::npos);
  EXPECT_NE(prompt.find("**helper**"), std::string::npos);

  // The provider's wire joins adjacent user messages: the block comes before the message.
  const auto& messages = sent.json["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_TRUE(messages[1]["content"].get<std::string>().starts_with(
      "[Previous conversation context]\nWe planned a trip to Lisbon."))
      << messages[1].dump();

  const auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  EXPECT_EQ(entry.manifest.model.system_prompt, "You are terse.");
  EXPECT_FALSE(entry.manifest.metadata.contains("kernel_expanded_system_prompt_v1"));
  const auto stored = stored_messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(text_of(stored[0]), "Hello");
}

// A manifest replaced while a turn runs reaches the next turn only: the running turn keeps the
// model, system prompt and output bound it began with, and leaves the new manifest in place.
TEST_F(MessageDispatchTest, AManifestReplacedDuringATurnReachesOnlyTheNextTurn) {
  const auto id = spawn("steady");
  types::AgentManifest changed = kernel_->agents().registry().agent_entry_snapshot(id)->manifest;
  changed.model.model = "gpt-4o";
  changed.model.system_prompt = "You are verbose.";
  changed.model.max_tokens = 77;
  server_.enqueue(ScriptedReply::of_text("first"));
  server_.enqueue(ScriptedReply::of_text("second"));
  MessageRequest request;
  request.message = "one";
  auto first = kernel_->send_message_streaming(
      id, std::move(request), [&](runtime::AgentLoopInputs& inputs) {
        auto replaced = kernel_->agents().update_agent_manifest(id, changed);
        EXPECT_TRUE(replaced) << replaced.error().text();
        return runtime::run_agent_loop(inputs);
      });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(send(id, "two")) << "second turn";

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  struct Seen {
    const char* turn;
    std::string model;
    std::string prompt_start;
    bool bounded;
  };
  const Seen seen[] = {{"during the change", "gpt-4o-mini", "You are terse.", false},
                       {"after it", "gpt-4o", "You are verbose.", true}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& sent = requests[i].json;
    EXPECT_EQ(sent["model"], seen[i].model) << seen[i].turn;
    EXPECT_TRUE(system_prompt_of(requests[i]).starts_with(seen[i].prompt_start)) << seen[i].turn;
    const bool bounded = sent.value("max_tokens", nlohmann::json()) == 77 ||
                         sent.value("max_completion_tokens", nlohmann::json()) == 77;
    EXPECT_EQ(bounded, seen[i].bounded) << seen[i].turn << ": " << sent.dump().substr(0, 300);
  }
  const auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  EXPECT_EQ(entry.manifest.model.model, "gpt-4o");
  EXPECT_EQ(entry.manifest.model.system_prompt, "You are verbose.");
  EXPECT_TRUE(entry.manifest.workspace);
}

// Once a session has been compacted, its summary goes in front of the conversation at every turn
// and reaches the provider folded into the first user message: the turn's own placing, not a
// mend of the session, so no turn reports a session repair. The session keeps its own messages.
TEST_F(MessageDispatchTest, ACompactedSessionsSummaryReachesTheModelWithoutARepairAtEachTurn) {
  const auto id = spawn("compacted");
  memory::Session session{.id = kernel_->agents().registry().agent_entry_snapshot(id)->session_id,
                          .agent_id = id};
  for (int i = 0; i < 16; ++i) {
    const auto n = std::to_string(i);
    session.messages.push_back({.role = types::Role::user, .content = "ping " + n});
    session.messages.push_back({.role = types::Role::assistant, .content = "pong " + n});
  }
  ASSERT_TRUE(kernel_->memory()->sessions().save_session(session));
  server_.enqueue(ScriptedReply::of_text("We played."));  // the summary of the compaction
  server_.enqueue(ScriptedReply::of_text("pong A"));
  server_.enqueue(ScriptedReply::of_text("pong B"));

  base::LogCapture logs;
  ASSERT_TRUE(send(id, "ping A"));
  ASSERT_TRUE(send(id, "ping B"));
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "Session repair applied fixes"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t r : {1u, 2u}) {
    const auto& messages = requests[r].json["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"], "[Previous conversation context]\nWe played.\nping 11");
    EXPECT_EQ(messages[2]["content"], "pong 11");
    EXPECT_EQ(messages.back()["content"], r == 1 ? "ping A" : "ping B");
  }
  const auto stored = stored_messages(id);
  ASSERT_EQ(stored.size(), 14u);
  EXPECT_EQ(text_of(stored.front()), "ping 11");
  EXPECT_EQ(text_of(stored.back()), "pong B");
}

// What the turns write is a history that needs no mend: an ordinary chat of many turns with
// tool calls (one and two in a reply, streamed and not), long enough for the session to be
// compacted on the way, never logs a repair, at any turn.
TEST_F(MessageDispatchTest, AnOrdinaryChatWithToolCallsNeedsNoRepairAtAnyTurn) {
  const auto id = spawn("chatty");
  auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry && entry->manifest.workspace);
  std::ofstream(*entry->manifest.workspace / "notes.txt") << "blue-42";
  std::ofstream(*entry->manifest.workspace / "more.txt") << "green-7";
  base::LogCapture logs;
  struct Turn {
    std::string message;
    std::vector<ScriptedReply> replies;
    bool streamed = false;
  };
  const std::vector<Turn> kinds = {
      {"Read notes.txt.",
       {ScriptedReply::of_tool_calls({{"call_a", "file_read", {{"path", "notes.txt"}}}}),
        ScriptedReply::of_text("It says blue-42.")}},
      {"Thanks. And now?", {ScriptedReply::of_text("Nothing else.")}},
      {"Read both files.",
       {ScriptedReply::of_tool_calls({{"call_b", "file_read", {{"path", "notes.txt"}}},
                                      {"call_c", "file_read", {{"path", "more.txt"}}}}),
        ScriptedReply::of_text("blue-42 and green-7.")}},
      {"Once more, streamed.",
       {ScriptedReply::of_tool_calls({{"call_d", "file_read", {{"path", "more.txt"}}}}),
        ScriptedReply::of_text("green-7.")},
       true},
  };
  bool compacted = false;
  for (std::size_t t = 0; t < 14; ++t) {
    const Turn& turn = kinds[t % kinds.size()];
    if (stored_messages(id).size() > 30) {
      server_.enqueue(ScriptedReply::of_text("We read files."));  // the compaction's summary
      compacted = true;
    }
    for (const auto& reply : turn.replies) server_.enqueue(reply);
    MessageRequest request;
    request.message = turn.message + " (" + std::to_string(t) + ")";
    if (turn.streamed) {
      auto channel = runtime::StreamChannel::make();
      auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
      ASSERT_TRUE(report) << t << ": " << report.error().text();
    } else {
      auto report = kernel_->dispatch_agent_message(id, std::move(request));
      ASSERT_TRUE(report) << t << ": " << report.error().text();
    }
    EXPECT_EQ(server_.pending_replies(), 0u) << "turn " << t;
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("Session repair"), std::string::npos)
          << "turn " << t << ": " << record.message;
    }
    logs.clear();
  }
  EXPECT_TRUE(compacted);
  // The provider numbers its calls afresh in every answer, as some do: a reused id is stored
  // under a name of its own, with its result under the same name.
  std::vector<std::string> uses, results;
  for (const auto& message : stored_messages(id)) {
    const auto* blocks = std::get_if<std::vector<types::ContentBlock>>(&message.content);
    if (blocks == nullptr) continue;
    for (const auto& block : *blocks) {
      if (const auto* use = std::get_if<types::ContentBlock::ToolUse>(&block.value)) {
        uses.push_back(use->id);
      }
      if (const auto* result = std::get_if<types::ContentBlock::ToolResult>(&block.value)) {
        results.push_back(result->tool_use_id);
      }
    }
  }
  EXPECT_EQ(uses, results);
  std::set<std::string> distinct(uses.begin(), uses.end());
  EXPECT_EQ(distinct.size(), uses.size());
  EXPECT_TRUE(distinct.contains("call_a-3")) << "the third answer that used call_a";
}

// A streaming caller gets the turn's phases in order on its stream (the first answer streams,
// the next is thought about), and the bus announces the working phases as agent activity (never
// the end of the turn).
TEST_F(MessageDispatchTest, PhasesReachTheStreamInOrderAndTheBusAsActivity) {
  const auto id = spawn("phased");
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  std::ofstream(workspace / "notes.txt") << "phase notes";
  auto bus = kernel_->event_bus()->subscribe_all();
  server_.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "notes.txt"}}}}));
  server_.enqueue(ScriptedReply::of_text("read it"));

  auto channel = runtime::StreamChannel::make(64);
  MessageRequest request;
  request.message = "read the notes";
  auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
  ASSERT_TRUE(report) << report.error().text();

  std::vector<std::pair<std::string, std::optional<std::string>>> phases;
  while (auto event = channel.receiver.try_recv()) {
    if (auto* phase = std::get_if<runtime::stream_events::PhaseChange>(&*event)) {
      if (phase->phase != "iteration") phases.emplace_back(phase->phase, phase->detail);
    }
  }
  using Phase = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(phases, (std::vector<Phase>{{"streaming", std::nullopt},
                                        {"tool_use", "file_read"},
                                        {"thinking", std::nullopt},
                                        {"done", std::nullopt}}));
  EXPECT_FALSE(kernel_->turn_phases().contains(id));

  // Each announcement is published by a task of its own, so they may arrive in any order.
  std::vector<Phase> activity;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (activity.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto event = bus.recv(std::chrono::milliseconds(200));
    if (!event) continue;
    if (auto* system = std::get_if<types::SystemEvent>(&event->payload)) {
      if (auto* act = std::get_if<types::SystemEvent::AgentActivity>(&system->value)) {
        EXPECT_EQ(event->source, id);
        activity.emplace_back(act->phase, act->detail);
      }
    }
  }
  std::sort(activity.begin(), activity.end());
  EXPECT_EQ(activity, (std::vector<Phase>{{"streaming", std::nullopt},
                                          {"thinking", std::nullopt},
                                          {"tool_use", "file_read"}}));
}

// A streamed message to an agent whose module cannot run here puts nothing on the stream,
// returns the refusal, and leaves a telemetry run that started and ended with the error.
TEST_F(MessageDispatchTest, AStreamedMessageToAModuleAgentIsRefusedWithoutStreamEvents) {
  types::ConversationTelemetryConfig telemetry;
  telemetry.enabled = true;
  telemetry.database_path = home_.path() / "telemetry.sqlite3";
  kernel_->turn_state().telemetry.refresh(telemetry, home_.path() / "data");
  const auto store = kernel_->turn_state().telemetry.current().store;
  ASSERT_TRUE(store);

  struct Case {
    std::string module;
    std::string error;
    std::string provider;
  };
  const Case cases[] = {
      {"python:agent.py",
       "Internal error: Python execution failed: Script not found: " +
           (home_.path() / "agent.py").string(),
       "python"},
      {"wasm:agent.wasm", "Internal error: " + std::string(kWasmRefusal), "wasm"},
  };
  for (const auto& c : cases) {
    const auto id = spawn("module-" + c.provider, 0, c.module);
    const auto panics = kernel_->supervisor()->panic_count();
    auto channel = runtime::StreamChannel::make(64);
    MessageRequest request;
    request.message = "run";
    auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), c.error);
    EXPECT_FALSE(channel.receiver.try_recv()) << c.module;
    EXPECT_EQ(kernel_->supervisor()->panic_count(), panics + 1);

    const auto row = store->with_db([&](base::Database& db) {
      auto stmt = db.prepare(
          "SELECT r.status, r.error_text, e.kind, e.payload_json FROM conversation_runs r "
          "JOIN conversation_events e ON e.run_id = r.run_id WHERE r.agent_id = ?1");
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->bind_text(1, base::to_string(id)));
      EXPECT_TRUE(*stmt->step());
      return std::vector<std::string>{stmt->column_text(0), stmt->column_text(1),
                                      stmt->column_text(2), stmt->column_text(3)};
    });
    EXPECT_EQ(row[0], "error");
    EXPECT_EQ(row[1], c.error);
    EXPECT_EQ(row[2], "turn_start");
    const auto payload = nlohmann::json::parse(row[3]);
    EXPECT_EQ(payload["provider"], c.provider);
    EXPECT_EQ(payload["model"], c.module);
    EXPECT_EQ(payload["user_message"], "run");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A loop that fails closes the turn's telemetry run as failed with the very text the caller is
// given, whatever kind of failure it was.
TEST_F(MessageDispatchTest, AFailedLoopClosesItsTelemetryRunWithTheReturnedError) {
  types::ConversationTelemetryConfig telemetry;
  telemetry.enabled = true;
  telemetry.database_path = home_.path() / "telemetry.sqlite3";
  kernel_->turn_state().telemetry.refresh(telemetry, home_.path() / "data");
  const auto store = kernel_->turn_state().telemetry.current().store;
  ASSERT_TRUE(store);

  using Kind = runtime::AgentLoopError::Kind;
  struct Case {
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {Kind::LlmDriver, "LLM driver error: upstream closed"},
      {Kind::Memory, "Memory error: upstream closed"},
      {Kind::Stopped, "Internal error: Turn stopped: upstream closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = spawn("failing-" + std::to_string(n++));
    MessageRequest request;
    request.message = "go";
    auto report = kernel_->send_message_streaming(
        id, std::move(request), [&](runtime::AgentLoopInputs&) -> runtime::AgentLoopOutput {
          return std::unexpected(runtime::AgentLoopError{c.kind, "upstream closed"});
        });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), c.error);
    const auto row = store->with_db([&](base::Database& db) {
      auto stmt =
          db.prepare("SELECT status, error_text FROM conversation_runs WHERE agent_id = ?1");
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->bind_text(1, base::to_string(id)));
      EXPECT_TRUE(*stmt->step());
      return std::vector<std::string>{stmt->column_text(0), stmt->column_text(1)};
    });
    EXPECT_EQ(row[0], "error");
    EXPECT_EQ(row[1], c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A telemetry store that cannot open a run costs the turn nothing but the record: the failure is
// logged once with its error, and the LLM turn and the module refusal answer as without telemetry.
TEST_F(MessageDispatchTest, ATelemetryRunThatCannotBeginIsLoggedAndTheTurnGoesOn) {
  types::ConversationTelemetryConfig telemetry;
  telemetry.enabled = true;
  telemetry.database_path = home_.path() / "telemetry.sqlite3";
  kernel_->turn_state().telemetry.refresh(telemetry, home_.path() / "data");
  const auto store = kernel_->turn_state().telemetry.current().store;
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->with_db(
      [](base::Database& db) { return db.exec("DROP TABLE conversation_runs").has_value(); }));

  const auto chat = spawn("chat-no-telemetry");
  const auto module = spawn("module-no-telemetry", 0, "wasm:agent.wasm");
  server_.enqueue(ScriptedReply::of_text("still here"));
  base::LogCapture logs;
  auto answered = send(chat, "hello");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result.response, "still here");
  auto channel = runtime::StreamChannel::make(64);
  MessageRequest request;
  request.message = "run";
  auto refused = kernel_->send_message_streaming(module, std::move(request), channel.sender);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Internal error: " + std::string(kWasmRefusal));

  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.level != base::LogLevel::warn ||
        record.message != "conversation_telemetry: begin failed") {
      continue;
    }
    ++warnings;
    ASSERT_EQ(record.fields.size(), 1u);
    EXPECT_EQ(record.fields[0].key, "error");
  }
  EXPECT_EQ(warnings, 2u);
}

// A peer installation lists and discovers the local agents and messages one of them by id or by
// exact name; what cannot be resolved is "Agent not found: " with the text it sent.
TEST_F(MessageDispatchTest, PeersListDiscoverAndMessageLocalAgents) {
  auto make = [&](std::string name, std::string description, std::vector<std::string> tags) {
    types::AgentManifest manifest;
    manifest.name = std::move(name);
    manifest.description = std::move(description);
    manifest.tags = std::move(tags);
    manifest.capabilities.tools = {"file_read"};
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  };
  const auto researcher = make("Researcher", "Finds Papers", {"science", "ml"});
  const auto writer = make("writer", "drafts text", {"prose"});
  const auto gone = make("gone", "Finds Papers too", {"science"});
  ASSERT_TRUE(kernel_->agents().kill_agent(gone));
  const auto peer = make_kernel_peer_handle(kernel_, {"*"});

  // Every live agent once, in the registry's listing order (oldest first); a killed one not at all.
  const auto local = peer->local_agents();
  std::vector<std::string> names, ids, listed;
  for (const auto& info : local) {
    names.push_back(info.name);
    ids.push_back(info.id);
  }
  for (const auto& e : kernel_->agents().registry().list()) listed.push_back(base::to_string(e.id));
  EXPECT_EQ(ids, listed);
  EXPECT_NE(std::ranges::find(names, "Researcher"), names.end());
  EXPECT_NE(std::ranges::find(names, "writer"), names.end());
  EXPECT_EQ(std::ranges::find(names, "gone"), names.end());
  const auto entry = *kernel_->agents().registry().agent_entry_snapshot(researcher);
  EXPECT_EQ(remote_agent_info(entry),
            (RemoteAgentInfo{base::to_string(researcher),
                             "Researcher",
                             "Finds Papers",
                             {"science", "ml"},
                             {"file_read"},
                             std::string(document::printed_name(entry.state))}));

  const std::pair<const char*, std::vector<std::string>> queries[] = {
      {"RESEARCH", {"Researcher"}},  // case is ignored on both sides
      {"papers", {"Researcher"}},    // the description
      {"pros", {"writer"}},          // part of a tag
      {"prosey", {}},                // a tag holding only the start of the query
      {"science", {"Researcher"}},   // a killed agent's tag finds nothing
  };
  for (const auto& [query, expected] : queries) {
    std::vector<std::string> found;
    for (const auto& info : peer->discover_agents(query)) found.push_back(info.name);
    EXPECT_EQ(found, expected) << query;
  }
  EXPECT_EQ(peer->discover_agents("").size(), local.size());

  server_.enqueue(ScriptedReply::of_text("by name"));
  server_.enqueue(ScriptedReply::of_text("by id"));
  EXPECT_EQ(peer->handle_agent_message("writer", "hi", "peer-1"), "by name");
  EXPECT_EQ(peer->handle_agent_message("{" + base::to_string(writer) + "}", "hi", std::nullopt),
            "by id");
  EXPECT_EQ(peer->handle_agent_message("Writer", "hi", std::nullopt),
            std::unexpected(wire::PeerRequestError::not_found("Agent not found: Writer")));
  EXPECT_EQ(peer->handle_agent_message("gone", "hi", std::nullopt),
            std::unexpected(wire::PeerRequestError::not_found("Agent not found: gone")));
  const auto missing = base::to_string(base::new_uuid_v4());
  EXPECT_EQ(peer->handle_agent_message(missing, "hi", std::nullopt),
            std::unexpected(wire::PeerRequestError::not_found("Agent not found: " + missing)));

  const auto first = peer->uptime_secs();
  EXPECT_LT(first, 600u);
  EXPECT_GE(peer->uptime_secs(), first);

  // An agent the configuration does not share is not listed, found or reached.
  const auto only_writer = make_kernel_peer_handle(kernel_, {"writer"});
  ASSERT_EQ(only_writer->local_agents().size(), 1u);
  EXPECT_EQ(only_writer->local_agents()[0].name, "writer");
  EXPECT_TRUE(only_writer->discover_agents("papers").empty());
  EXPECT_EQ(only_writer->handle_agent_message(base::to_string(researcher), "hi", std::nullopt),
            std::unexpected(wire::PeerRequestError::not_found("Agent not found: " +
                                                              base::to_string(researcher))));
  EXPECT_TRUE(make_kernel_peer_handle(kernel_, {})->local_agents().empty());
}

// The root turn of an orchestration records its start once, each turn records its completion
// (with the agent that called it), and the root's completion closes the trace with its totals.
TEST_F(MessageDispatchTest, OrchestrationTurnsRecordTheirTrace) {
  const auto root = spawn("orchestrator");
  const auto child = spawn("worker");
  server_.enqueue(ScriptedReply::of_text("child done", ScriptedUsage{10, 5}));
  server_.enqueue(ScriptedReply::of_text("root done", ScriptedUsage{20, 7}));
  types::OrchestrationContext context;
  context.orchestrator_id = root;
  context.call_chain = {root};
  context.trace_id = "trace-1";

  auto child_context = context;
  child_context.call_chain = {root, child};
  child_context.depth = 1;
  MessageRequest child_request;
  child_request.message = "sub-task";
  child_request.orchestration = child_context;
  ASSERT_TRUE(kernel_->dispatch_agent_message(child, std::move(child_request)));
  EXPECT_FALSE(kernel_->turn_tables().in_flight_contains("trace-1"));

  MessageRequest root_request;
  root_request.message = "the whole task";
  root_request.orchestration = context;
  ASSERT_TRUE(kernel_->dispatch_agent_message(root, std::move(root_request)));

  std::vector<std::string> kinds;
  for (const auto& entry : kernel_->agents().orchestration_trace_snapshot()) {
    if (entry.trace_id != "trace-1") continue;
    const std::string kind = entry.event_type["type"].get<std::string>();
    kinds.push_back(kind);
    if (kind == "agent_completed" && entry.agent_id == child) {
      EXPECT_EQ(entry.parent_agent_id, root);
      EXPECT_EQ(entry.event_type["tokens_in"], 10);
      EXPECT_EQ(entry.event_type["result_size"], std::string("child done").size());
    }
    if (kind == "orchestration_start") {
      EXPECT_EQ(entry.event_type["pattern"], "\"AdHoc\"");
      EXPECT_EQ(entry.event_type["initial_input"], "the whole task");
    }
    if (kind == "orchestration_complete") {
      EXPECT_EQ(entry.agent_id, root);
      EXPECT_EQ(entry.event_type["total_tokens"], 42);
      EXPECT_EQ(entry.event_type["agents_used"].size(), 2u);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_completed", "orchestration_start",
                                             "agent_completed", "orchestration_complete"}));
  EXPECT_FALSE(kernel_->turn_tables().in_flight_contains("trace-1"));

  // A streamed turn records none of the three, whatever context it carries.
  server_.enqueue(ScriptedReply::of_text("streamed root"));
  auto streamed_context = context;
  streamed_context.trace_id = "trace-streamed";
  MessageRequest streamed_request;
  streamed_request.message = "streamed task";
  streamed_request.orchestration = streamed_context;
  auto channel = runtime::StreamChannel::make();
  ASSERT_TRUE(kernel_->send_message_streaming(root, std::move(streamed_request), channel.sender));
  for (const auto& entry : kernel_->agents().orchestration_trace_snapshot()) {
    EXPECT_NE(entry.trace_id, "trace-streamed") << entry.event_type.dump();
  }
  EXPECT_FALSE(kernel_->turn_tables().in_flight_contains("trace-streamed"));

  // Nor does a streamed turn take a context left waiting for its agent: the next turn answered
  // in one piece does.
  auto waiting = context;
  waiting.trace_id = "trace-waiting";
  kernel_->turn_tables().set_pending_orchestration_context(root, waiting);
  server_.enqueue(ScriptedReply::of_text("streamed again"));
  MessageRequest bare;
  bare.message = "no context given";
  auto again = runtime::StreamChannel::make();
  ASSERT_TRUE(kernel_->send_message_streaming(root, std::move(bare), again.sender));
  const auto left = kernel_->turn_tables().take_pending_orchestration_context(root);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->trace_id, "trace-waiting");
}

// The prompt-cache counts a provider reports are summed over the turn's calls and stored with
// its usage row.
TEST(TurnUsage, StoresThePromptCacheCountsOfEveryCall) {
  TestHome home;
  test_support::FakeProviderServer server;
  auto config = testing::fake_provider_kernel_config(home, server);
  home.write(".env", "ANTHROPIC_API_KEY=k2\n");
  config.provider_urls["anthropic"] = server.base_url();
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "cached";
  manifest.model.provider = "anthropic";
  manifest.model.model = "claude-sonnet-4-20250514";
  auto id = kernel->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(id) << id.error().text();

  server.enqueue(ScriptedReply::of_tool_calls(
      {test_support::ScriptedToolCall{"call_1", "file_read", {{"path", "missing.txt"}}}},
      ScriptedUsage{100, 10, 40, 0}));
  server.enqueue(ScriptedReply::of_text("Nothing there.", ScriptedUsage{120, 20, 0, 90}));
  MessageRequest request;
  request.message = "Read missing.txt, please.";
  auto report = kernel->dispatch_agent_message(*id, std::move(request));
  ASSERT_TRUE(report) << report.error().text();

  auto connection = kernel->memory()->pool()->acquire();
  ASSERT_TRUE(connection);
  auto row = connection->db().prepare(
      "SELECT input_tokens, cache_creation_input_tokens, cache_read_input_tokens FROM "
      "usage_events");
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->column_int64(0), 220);
  EXPECT_EQ(row->column_int64(1), 40);
  EXPECT_EQ(row->column_int64(2), 90);
  kernel->shutdown();
}

// After a turn that ended on a tool result (here its follow-up call failed), the next message
// reaches the model as the user's, after the result, whatever the provider's wire.
TEST(MessageAfterToolResults, ReachesTheModelAsTheUsersMessageOnEveryWire) {
  struct Wire {
    std::string provider;
    std::string model;
  };
  const Wire wires[] = {{"openai", "gpt-4o-mini"},
                        {"anthropic", "claude-sonnet-4-20250514"},
                        {"gemini", "gemini-2.0-flash"}};
  TestHome home;
  test_support::FakeProviderServer server;
  auto config = testing::fake_provider_kernel_config(home, server);
  home.write(".env", "OPENAI_API_KEY=k1\nANTHROPIC_API_KEY=k2\nGEMINI_API_KEY=k3\n");
  config.provider_urls["anthropic"] = server.base_url();
  config.provider_urls["gemini"] = server.base_url();
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  auto send = [&](const AgentId& id, std::string text) {
    MessageRequest request;
    request.message = std::move(text);
    return kernel->dispatch_agent_message(id, std::move(request));
  };

  for (const auto& wire : wires) {
    types::AgentManifest manifest;
    manifest.name = "asker-" + wire.provider;
    manifest.model.provider = wire.provider;
    manifest.model.model = wire.model;
    auto id = kernel->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();

    server.enqueue(ScriptedReply::of_tool_calls(
        {test_support::ScriptedToolCall{"call_1", "file_read", {{"path", "missing.txt"}}}}));
    server.enqueue(ScriptedReply::of_error(400, "the follow-up is refused"));
    EXPECT_FALSE(send(*id, "Read missing.txt, please.")) << wire.provider;

    server.enqueue(ScriptedReply::of_text("Tuesday is rainy."));
    auto answered = send(*id, "And what about Tuesday?");
    ASSERT_TRUE(answered) << wire.provider << ": " << answered.error().text();
    const auto body = server.requests().back().json;
    const auto& turns = body.contains("contents") ? body["contents"] : body["messages"];
    ASSERT_FALSE(turns.empty()) << body.dump();
    const auto& last = turns.back();
    EXPECT_EQ(last["role"], "user") << wire.provider << ": " << body.dump();
    EXPECT_NE(last.dump().find("And what about Tuesday?"), std::string::npos)
        << wire.provider << ": " << body.dump();
  }
  kernel->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel
