// Messages delivered through a booted kernel to an agent whose provider is played by the fake
// provider server: the reply with its stored session, JSON-lines mirror and usage row; the
// token-quota refusal; refused modules; two concurrent turns of one agent; and the pure steps
// (preview, routing tier names, free models, cost refusal texts).
#include "velmiros/kernel/message_dispatch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "velmiros/kernel/kernel.hpp"
#include "velmiros/runtime/stream_event.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::TestHome;

// Content is either a plain string or a list of blocks. For a list only the text blocks are
// joined, so a message made of tool calls alone gives an empty string.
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
  // The kernel is pointed at the fake server through its configuration, so each test queues the
  // replies it needs before it sends a message.
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().display();
    kernel_ = *booted;
  }

  // Tests that leave the token limit at 0 expect no token refusal. The module is empty for an
  // ordinary agent, and a prefix such as "wasm:" or "python:" leads to the refusals tested below.
  AgentId spawn(std::string name, std::uint64_t token_limit = 0, std::string module = {}) {
    types::AgentManifest manifest;
    manifest.name = std::move(name);
    manifest.module = std::move(module);
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    manifest.resources.max_llm_tokens_per_hour = token_limit;
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().display();
    return *id;
  }

  KernelOpResult<TurnReport> send(const AgentId& id, std::string message) {
    MessageRequest request;
    request.message = std::move(message);
    return kernel_->dispatch_agent_message(id, std::move(request));
  }

  // The messages are read back from the session store by the session id in the agent's registry
  // entry, so this checks what was saved and not what the turn returned. The lookup can fail or
  // find nothing; both are reported and give an empty list, so a caller should assert the size
  // before indexing.
  std::vector<types::Message> stored_messages(const AgentId& id) {
    auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
    auto session = kernel_->memory()->sessions().get_session(entry->session_id);
    EXPECT_TRUE(session && *session);
    return session && *session ? (**session).messages : std::vector<types::Message>{};
  }

  // Destruction runs in reverse order, so the fixture lets go of the kernel before the server it
  // talks to and the home it writes in.
  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
};

TEST_F(MessageDispatchTest, ATurnRepliesSavesMirrorsAndRecordsUsageWithCost) {
  const auto id = spawn("scribe");
  // The subscription has to exist before the turn runs, so that the reply event is waiting when it
  // is drained at the end.
  auto subscriber = kernel_->event_bus()->subscribe_all();
  // The spaces around the text check the trimming: the response and the event preview must both be
  // "Hello back.".
  server_.enqueue(ScriptedReply::of_text("  Hello back.  ", ScriptedUsage{120, 30}));

  auto report = send(id, "Hello there");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->result.response, "Hello back.");
  EXPECT_TRUE(report->record_failures.empty());
  ASSERT_TRUE(report->result.cost_usd);  // the usage footer defaults to showing the cost
  EXPECT_GT(*report->result.cost_usd, 0.0);

  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[0]), "Hello there");
  EXPECT_EQ(messages[1].role, types::Role::assistant);

  // The workspace was backfilled and holds the session's mirror and the day's note.
  const auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry.manifest.workspace);
  const auto mirror =
      *entry.manifest.workspace / "sessions" / (base::to_string(entry.session_id) + ".jsonl");
  std::ifstream lines(mirror);
  std::vector<nlohmann::json> rows;
  // Each line must be a JSON document of its own; parse throws on a malformed one, which fails the
  // test.
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_FALSE(std::filesystem::is_empty(*entry.manifest.workspace / "memory"));

  // One usage row under the agent, with the turn's tokens and a cost.
  auto today = kernel_->usage()->agent_cost_today(id);
  ASSERT_TRUE(today);
  // The agent has run a single turn, so its total for the day must equal the cost in the report.
  EXPECT_DOUBLE_EQ(*today, *report->result.cost_usd);
  auto rows_today = kernel_->usage()->usage_rows_today();
  ASSERT_TRUE(rows_today);
  ASSERT_EQ(rows_today->size(), 1u);
  EXPECT_EQ((*rows_today)[0].input_tokens, 120);
  EXPECT_EQ((*rows_today)[0].output_tokens, 30);

  // Registry statistics and the reply event with its trimmed preview.
  EXPECT_EQ(entry.turns_ok, 1u);
  EXPECT_EQ(entry.last_input_tokens, 120u);
  bool seen = false;
  // Other events may share the queue, so it is drained to the end and only assistant replies are
  // looked at. The flag is needed because, without any reply event, the check inside would never
  // run.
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

TEST_F(MessageDispatchTest, TokenQuotaRefusesTheNextTurnWithTheExactTextAndNoModelCall) {
  const auto id = spawn("metered", 100);
  // The first turn starts with nothing used and is allowed, although its 90 + 20 = 110 tokens end
  // above the limit of 100. The limit is checked against usage already recorded, so it is the next
  // turn that is refused.
  server_.enqueue(ScriptedReply::of_text("first", ScriptedUsage{90, 20}));
  ASSERT_TRUE(send(id, "one"));

  auto refused = send(id, "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, KernelErrorKind::QuotaExceeded);
  EXPECT_EQ(refused.error().error.text, "Token limit exceeded: 110 / 100");
  EXPECT_EQ(refused.error().display(), "Resource quota exceeded: Token limit exceeded: 110 / 100");
  // Still one request: the refusal came before the provider was called.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(stored_messages(id).size(), 2u);  // nothing of the refused message is stored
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
  // The limit equals the amount spent, which shows that reaching the budget is enough for a
  // refusal; it does not have to be exceeded.
  config.budget.max_daily_usd = 0.25;
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().display();
  kernel_ = *booted;

  // The id from before the restart still works: the refusal names the budget, not an unknown
  // agent, so the agent came back from the home.
  auto refused = send(id, "one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Resource quota exceeded: Global daily budget exceeded: $0.2500 / $0.2500");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MessageDispatchTest, AMirrorThatCannotBeWrittenIsReportedWithTheReply) {
  const auto id = spawn("mirrorless");
  server_.enqueue(ScriptedReply::of_text("fine"));
  ASSERT_TRUE(send(id, "first"));  // backfills the workspace
  server_.enqueue(ScriptedReply::of_text("still fine"));
  const auto workspace = *kernel_->agents().registry().agent_entry_snapshot(id)->manifest.workspace;
  // A regular file takes the name of the folder, so no mirror file can be created beneath it and
  // the write must fail.
  std::filesystem::remove_all(workspace / "sessions");
  std::ofstream(workspace / "sessions") << "a file where the folder was";

  auto report = send(id, "second");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->result.response, "still fine");
  // The failed mirror is listed beside a successful reply and does not turn the turn into an
  // error. The session store is separate from the mirror and still holds both exchanges, 2 * 2 = 4
  // messages.
  ASSERT_EQ(report->record_failures.size(), 1u);
  EXPECT_TRUE(report->record_failures[0].starts_with("Failed to write JSONL session mirror: "))
      << report->record_failures[0];
  EXPECT_EQ(stored_messages(id).size(), 4u);
}

TEST_F(MessageDispatchTest, RefusedModulesAndUnknownAgentsAreClearErrors) {
  const auto wasm = spawn("sandboxed", 0, "wasm:agent.wasm");
  const auto python = spawn("scripted", 0, "python:agent.py");
  // The counter is read first and compared as a difference, so panics counted earlier do not
  // matter. Each of the two refused modules adds one.
  const auto panics = kernel_->supervisor()->panic_count();

  auto w = send(wasm, "hi");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "Internal error: " + std::string(kWasmRefusal));
  auto p = send(python, "hi");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(),
            "Internal error: Python agent execution is not available in this build yet (module: "
            "agent.py)");
  EXPECT_EQ(kernel_->supervisor()->panic_count(), panics + 2);
  EXPECT_EQ(kernel_->agents().registry().agent_entry_snapshot(wasm)->turns_err, 1u);

  const auto missing = base::new_uuid_v4();
  auto m = send(missing, "hi");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "Agent not found: " + base::to_string(missing));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MessageDispatchTest, TwoConcurrentTurnsOfOneAgentKeepBothExchanges) {
  const auto id = spawn("busy");
  server_.enqueue(ScriptedReply::of_text("answer A"));
  server_.enqueue(ScriptedReply::of_text("answer B"));

  // Both results start as errors, so a send that never assigned its result would show up as a
  // failure.
  KernelOpResult<TurnReport> first = std::unexpected(KernelError::internal(""));
  KernelOpResult<TurnReport> second = std::unexpected(KernelError::internal(""));
  {
    // The threads join when the block ends, so both results are complete before they are read
    // below.
    std::jthread a([&] { first = send(id, "question A"); });
    std::jthread b([&] { second = send(id, "question B"); });
  }
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();

  const auto messages = stored_messages(id);
  ASSERT_EQ(messages.size(), 4u);
  // Messages alternate between user and assistant, so the questions sit at 0 and 2. Either thread
  // may win the first turn, hence the sorting before the comparison.
  std::vector<std::string> users{text_of(messages[0]), text_of(messages[2])};
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"question A", "question B"}));
  // The second turn saw the first exchange: its request carried all three earlier messages.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is longer by exactly two messages, the first question and its answer. Turns
  // that ran side by side would have sent lists of equal length.
  EXPECT_EQ(requests[1].json["messages"].size(), requests[0].json["messages"].size() + 2);
}

TEST_F(MessageDispatchTest, ACompactionWaitsForTheRunningTurnAndKeepsItsMessages) {
  const auto id = spawn("compacted");
  // A stored session of 40 messages, then a slow turn; the compaction asked for meanwhile waits
  // for the turn to end, so it works on the saved session and the turn's exchange stays last.
  auto entry = *kernel_->agents().registry().agent_entry_snapshot(id);
  // Saving under the agent's current session id puts this history in place of the agent's session,
  // so the next turn starts from it.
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
  // The first request is the summary and the second the delayed answer. Once both have arrived,
  // the turn is inside its slow model call, and the compaction below is asked for while it runs.
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
  auto compacted = kernel_->compact_agent_session(id);
  turn.join();
  ASSERT_TRUE(compacted) << compacted.error();
  // Only two replies were queued and both belong to the turn, so a compaction that called the
  // model would show up as a third request.
  EXPECT_EQ(server_.requests().size(), 2u);  // the session it found was small again

  const auto messages = stored_messages(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(text_of(messages.back()), "slow answer");
}

TEST_F(MessageDispatchTest, StreamingTurnsRunTheCallersLoopUnderTheSameRecording) {
  const auto id = spawn("streamer");
  server_.enqueue(ScriptedReply::of_text("streamed"));
  int calls = 0;
  MessageRequest request;
  request.message = "stream please";
  // The caller supplies the loop and the kernel prepares its inputs and records its result. The
  // counter shows that this loop ran, and ran once.
  auto report = kernel_->send_message_streaming(id, std::move(request),
                                                [&](runtime::AgentLoopInputs& inputs) {
                                                  ++calls;
                                                  return runtime::run_agent_loop(inputs);
                                                });
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(report->result.response, "streamed");
  EXPECT_EQ(stored_messages(id).size(), 2u);
}

TEST_F(MessageDispatchTest, StreamingTurnsThroughTheRuntimesStreamingLoopSendTheirText) {
  const auto id = spawn("live");
  server_.enqueue(ScriptedReply::of_text("streamed live"));
  auto channel = runtime::StreamChannel::make();
  MessageRequest request;
  request.message = "stream please";
  auto report = kernel_->send_message_streaming(id, std::move(request), channel.sender);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->result.response, "streamed live");
  std::string text;
  // The call has already returned, so all the text is waiting in the channel. The pieces are
  // joined because an answer may arrive in several deltas; other events are skipped.
  while (auto event = channel.receiver.try_recv()) {
    if (auto* delta = std::get_if<runtime::stream_events::TextDelta>(&*event)) text += delta->text;
  }
  EXPECT_EQ(text, "streamed live");
  EXPECT_EQ(stored_messages(id).size(), 2u);
}

TEST(MessageDispatchSteps, PreviewTierNamesFreeModelsAndRefusalTexts) {
  // The preview holds at most 220 bytes and never ends inside a character. In the second case 219
  // letters and a 3-byte sign make 222 bytes; a cut at 220 would split the sign, so all of it is
  // dropped and 219 remain.
  EXPECT_EQ(reply_preview(std::string(300, 'a')), std::string(220, 'a'));
  EXPECT_EQ(reply_preview(std::string(219, 'a') + "\xE2\x82\xAC"), std::string(219, 'a'));
  EXPECT_EQ(reply_preview(" \n\t "), "");
  EXPECT_EQ(reply_preview("\n hi \n"), "hi");

  EXPECT_EQ(routing_tier_name(0), "simple");
  EXPECT_EQ(routing_tier_name(2), "complex");

  // The mark is ":free" with its colon, in either case and with more text allowed after it. The
  // word alone, at the start or after a hyphen, does not make a model free.
  EXPECT_TRUE(is_free_model("openrouter/some-model:FREE"));
  EXPECT_TRUE(is_free_model("x:free-tier"));
  EXPECT_FALSE(is_free_model("freebie"));
  EXPECT_FALSE(is_free_model("model-free"));

  // The key selects the period and the scope, and a global limit is named without an agent.
  // Amounts are rounded to four decimals, so 12.345678 becomes $12.3457.
  EXPECT_EQ(cost_refusal_text("daily_cost_usd", "a-b", 1.0, 1.0),
            "Agent a-b exceeded daily cost quota: $1.0000 / $1.0000");
  EXPECT_EQ(cost_refusal_text("global_hourly_usd", std::nullopt, 12.345678, 0.5),
            "Global hourly budget exceeded: $12.3457 / $0.5000");
}

// The kernel's turns offer and run the built-in tools: the model reads a file of the agent's
// workspace and answers with it, and the stored session keeps the call and its result.
TEST_F(MessageDispatchTest, ATurnRunsABuiltInToolInTheAgentsWorkspace) {
  const auto id = spawn("reader");
  auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry && entry->manifest.workspace);
  {
    // The inner block closes the file, so its text is on disk before the agent's tool reads it.
    std::ofstream file(*entry->manifest.workspace / "notes.txt");
    file << "the launch code is blue-42";
  }
  // One turn uses two replies: the first asks for the tool, and the second answers once the result
  // has been sent back. The path is relative and is resolved in the agent's workspace.
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"call_read", "file_read", {{"path", "notes.txt"}}}}));
  server_.enqueue(ScriptedReply::of_text("The file says: the launch code is blue-42"));

  auto report = send(id, "What does notes.txt say?");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->result.response, "The file says: the launch code is blue-42");

  // The built-in tools were offered, and the file's content went back to the model.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[0].body.find("\"file_read\""), std::string::npos);
  EXPECT_NE(server_.requests()[0].body.find("\"memory_store\""), std::string::npos);
  EXPECT_NE(server_.requests()[1].body.find("blue-42"), std::string::npos);

  const auto messages = stored_messages(id);
  // The four messages are the question, the tool call, the tool's result and the final answer, so
  // the blocks of interest are at 1 and 2.
  ASSERT_EQ(messages.size(), 4u);
  const auto& use_blocks = std::get<std::vector<types::ContentBlock>>(messages[1].content);
  const auto* use = std::get_if<types::ContentBlock::ToolUse>(&use_blocks.at(0).value);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "file_read");
  EXPECT_EQ(use->id, "call_read");
  const auto& result_blocks = std::get<std::vector<types::ContentBlock>>(messages[2].content);
  const auto* result = std::get_if<types::ContentBlock::ToolResult>(&result_blocks.at(0).value);
  ASSERT_NE(result, nullptr);
  // The result carries the id of the call it answers; this is what ties the two messages together
  // in the stored session.
  EXPECT_EQ(result->tool_use_id, "call_read");
  EXPECT_FALSE(result->is_error) << result->content;
  EXPECT_NE(result->content.find("the launch code is blue-42"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::kernel
