// The non-streaming agent turn end to end: each test runs whole turns against a scripted driver
// or the fake provider server, with a real session store, and checks both the reply and what
// the stored session holds afterwards.
#include "velmiros/runtime/loop/agent_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "drivers/driver_test_support.hpp"
#include "fake_llm_driver.hpp"
#include "fake_provider_driver.hpp"
#include "test_env.hpp"
#include "unavailable_kernel_handle.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/loop/turn_eco.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/runtime/prompt/compose_telemetry.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/runtime/tool_runner/trajectory_frame.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_writes.hpp"
#include "vesk/memory/recall_queries.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeProviderServer;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using types::ContentBlock;
using types::Message;
using types::Role;

CompletionResponse tool_response(std::vector<ToolCall> calls, std::string text = {}) {
  CompletionResponse response;
  if (!text.empty()) response.content.push_back(ContentBlock{ContentBlock::Text{text, {}}});
  for (const auto& call : calls) {
    response.content.push_back(
        ContentBlock{ContentBlock::ToolUse{call.id, call.name, call.input, {}}});
  }
  response.tool_calls = std::move(calls);
  response.stop_reason = StopReason::ToolUse;
  response.usage = {10, 5};
  return response;
}

CompletionResponse answer(std::string text, StopReason reason = StopReason::EndTurn) {
  auto response = text_response(std::move(text));
  response.stop_reason = reason;
  response.usage = {10, 5};
  return response;
}

types::ToolDefinition tool(std::string name) {
  return {std::move(name),
          "a test tool",
          {{"type", "object"}, {"properties", nlohmann::json::object()}}};
}

// A message reduced to what the tests compare: its role and a text rendering of its content.
std::string render(const Message& message) {
  std::string out = message.role == Role::user        ? "user: "
                    : message.role == Role::assistant ? "assistant: "
                                                      : "system: ";
  if (const auto* text = std::get_if<std::string>(&message.content)) return out + *text;
  for (const auto& block : std::get<std::vector<ContentBlock>>(message.content)) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value))
      out += "[text " + t->text + "]";
    if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      out += "[use " + use->id + " " + use->name + "]";
    }
    if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value)) {
      out += "[result " + result->tool_use_id + (result->is_error ? " error " : " ") +
             result->content + "]";
    }
  }
  return out;
}

std::vector<std::string> render_all(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(render(m));
  return out;
}

// The text fields of a log event, by name.
std::map<std::string, std::string> text_fields(const base::LogRecord& record) {
  std::map<std::string, std::string> fields;
  for (const auto& field : record.fields) {
    if (const auto* text = std::get_if<std::string>(&field.value)) fields[field.key] = *text;
  }
  return fields;
}

// Tools whose results the test writes; each call is recorded.
struct ScriptedTools {
  std::mutex mutex;
  std::vector<ToolCall> calls;
  std::function<ToolExecution(const ToolCall&, const ToolCallContext&)> behaviour =
      [](const ToolCall& call, const ToolCallContext&) {
        return ToolExecution{call.name + " ran with " + call.input.dump()};
      };
  std::chrono::milliseconds limit{std::chrono::seconds(5)};

  ToolDispatch dispatch() {
    return {.execute =
                [this](const ToolCall& call, const ToolCallContext& context) {
                  {
                    std::lock_guard lock(mutex);
                    calls.push_back(call);
                  }
                  const auto started = std::chrono::steady_clock::now();
                  auto execution = behaviour(call, context);
                  // The step the tool dispatcher leaves for every call it runs.
                  if (context.trajectory) {
                    record_tool_trajectory_frame(
                        TrajectorySlot{context.trajectory, context.trajectory_index}, call.name,
                        context.tool_use_id, started, execution.content, execution.is_error);
                  }
                  return execution;
                },
            .time_limit = [this](std::string_view) { return limit; }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopTest() {
    auto opened = memory::open_memory_substrate(home_.path() / "memory.db", 0.1f, {});
    EXPECT_TRUE(opened.has_value());
    substrate_ = *opened;
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    manifest_.name = "tester";
    manifest_.model.provider = "fake";
    manifest_.model.model = "fake/fake-model";
    manifest_.model.system_prompt = "You are a test agent.";
    limits_.max_iterations = 10;
    limits_.max_continuations = 3;
  }
  // The turns' background graph passes and exports must not outlive the test's folders.
  void TearDown() override { EXPECT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30))); }

  AgentLoopOutput run(std::string user_message, SharedLlmDriver driver) {
    AgentLoopInputs inputs{.manifest = manifest_,
                           .session = session_,
                           .substrate = *substrate_,
                           .user_message = std::move(user_message),
                           .driver = std::move(driver)};
    inputs.limits = limits_;
    inputs.tools = tools_;
    inputs.kernel = kernel_;
    inputs.embedding = embedding_;
    inputs.stop = stop_.get_token();
    inputs.tool_dispatch = dispatch_ ? *dispatch_ : scripted_.dispatch();
    inputs.env = env_ ? *env_ : test_env({});
    inputs.time_limits.max_retry_wait = std::chrono::milliseconds(20);
    if (retry_budget_) inputs.time_limits.retry_budget = *retry_budget_;
    inputs.time_limits.session_save = std::chrono::seconds(10);
    inputs.hooks = hooks_;
    inputs.orchestration = orchestration_;
    inputs.readiness_block = readiness_block_;
    inputs.telemetry = telemetry_;
    inputs.memory_controls = controls_;
    inputs.on_tool_result = [this](const ContentBlock::ToolResult& result) {
      tool_results_.push_back(result);
    };
    inputs.hardening = hardening_;
    if (graph_) inputs.graph_memory = graph_;
    if (graph_error_) {
      inputs.graph_memory = nullptr;
      inputs.graph_memory_error = graph_error_;
    }
    inputs.home_dir = home_dir_ ? &*home_dir_ : nullptr;
    inputs.session_unchanged_messages = unchanged_;
    inputs.mcp_servers = mcp_servers_;
    inputs.system_prompt = handed_prompt_;
    inputs.visibility = visibility_;
    inputs.context_window_tokens = context_window_;
    inputs.on_phase = [this](const LoopPhase& phase) {
      std::lock_guard lock(phase_mutex_);
      phases_.push_back(phase);
    };
    inputs.on_vesk_runtime_telemetry = [this](const nlohmann::json& telemetry) {
      runtime_telemetry_.push_back(telemetry);
    };
    inputs.on_reply_phase = [this](const ReplyPhase& phase) { reply_phases_.push_back(phase); };
    return run_agent_loop(inputs);
  }

  std::vector<std::string> stored() {
    auto loaded = substrate_->sessions().get_session(session_.id);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    if (!loaded || !*loaded) return {};
    return render_all((*loaded)->messages);
  }

  // A fresh stored session of one exchange, as its last save saw it, for a turn whose user
  // message goes into its pending row.
  void store_fresh_session() {
    session_ = memory::Session{};
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    session_.messages = {Message{.role = Role::user, .content = "q"},
                         Message{.role = Role::assistant, .content = "a"}};
    ASSERT_TRUE(substrate_->sessions().save_session(session_));
    unchanged_ = session_.messages.size();
  }

  // The rows of pending user messages in the substrate's database, read on a connection of
  // its own.
  std::int64_t pending_rows() {
    auto raw = base::Database::open(home_.path() / "memory.db");
    EXPECT_TRUE(raw);
    if (!raw) return -1;
    auto statement = raw->prepare("SELECT COUNT(*) FROM pending_user_messages");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement ? statement->column_int64(0) : -1;
  }

  test_support::TestDir home_;
  std::shared_ptr<memory::MemorySubstrate> substrate_;
  memory::Session session_;
  types::AgentManifest manifest_;
  types::RuntimeLimitsConfig limits_;
  std::vector<types::ToolDefinition> tools_;
  std::shared_ptr<KernelHandle> kernel_;
  std::shared_ptr<const EmbeddingDriver> embedding_;
  std::stop_source stop_;
  ScriptedTools scripted_;
  // The dispatch of the turn in place of the scripted tools'.
  std::optional<ToolDispatch> dispatch_;
  std::shared_ptr<const McpConnectionList> mcp_servers_;
  const HookRegistry* hooks_ = nullptr;
  std::optional<types::OrchestrationContext> orchestration_;
  std::string readiness_block_;
  std::shared_ptr<memory::ConversationRunHandle> telemetry_;
  GraphMemoryControls controls_;
  std::vector<ContentBlock::ToolResult> tool_results_;
  TurnHardening hardening_;
  std::optional<EnvLookup> env_;
  std::shared_ptr<GraphMemoryWriter> graph_;
  std::optional<std::filesystem::path> home_dir_;
  std::optional<std::string> handed_prompt_;
  std::optional<std::uint64_t> context_window_;
  std::optional<types::Visibility> visibility_;
  // The graph did not open, with this error.
  std::optional<std::string> graph_error_;
  std::optional<std::chrono::milliseconds> retry_budget_;
  std::size_t unchanged_ = 0;  // the session's first messages as its last save saw them
  std::mutex phase_mutex_;
  std::vector<LoopPhase> phases_;
  std::vector<ReplyPhase> reply_phases_;
  std::vector<nlohmann::json> runtime_telemetry_;
};

// Vetoes calls of one tool and records the events it sees.
class RecordingHook final : public HookHandler {
 public:
  explicit RecordingHook(std::string vetoed) : vetoed_(std::move(vetoed)) {}
  std::expected<void, HookError> on_event(const HookContext& context) override {
    events.push_back(context.data);
    if (context.event == HookEvent::BeforeToolCall && context.data["tool_name"] == vetoed_) {
      return std::unexpected(HookError::refused("not on this machine"));
    }
    return {};
  }
  std::vector<nlohmann::json> events;

 private:
  std::string vetoed_;
};

// An embedding service that answers every text with the same error.
class FailingEmbeddingDriver final : public EmbeddingDriver {
 public:
  explicit FailingEmbeddingDriver(EmbeddingError error) : error_(std::move(error)) {}
  std::expected<std::vector<Embedding>, EmbeddingError> embed(
      const std::vector<std::string>&) const override {
    return std::unexpected(error_);
  }
  std::expected<Embedding, EmbeddingError> embed_one(std::string_view) const override {
    return std::unexpected(error_);
  }
  std::size_t dimensions() const override { return 3; }

 private:
  EmbeddingError error_;
};

// A failed embedding is logged with the error's whole text, its kind included: a service that
// answers 404 with an empty body must not leave an empty reason in the log.
TEST_F(AgentLoopTest, AFailedEmbeddingIsLoggedWithTheErrorsWholeText) {
  const EmbeddingError errors[] = {
      {EmbeddingError::Kind::Api, 404, ""},
      {EmbeddingError::Kind::Parse, 0, "Empty embedding response"},
  };
  for (const auto& error : errors) {
    embedding_ = std::make_shared<FailingEmbeddingDriver>(error);
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("Noted."));
    base::LogCapture capture;
    ASSERT_TRUE(run("remember this", driver).has_value());
    EXPECT_TRUE(
        capture.contains(base::LogLevel::warn,
                         "Embedding recall failed, falling back to text search: " + error.text()))
        << error.text();
    EXPECT_TRUE(
        capture.contains(base::LogLevel::warn, "Embedding for remember failed: " + error.text()))
        << error.text();
  }
}

// A session store that refuses every write from now on.
void refuse_session_writes(const std::filesystem::path& db_file) {
  auto raw = base::Database::open(db_file);
  ASSERT_TRUE(raw);
  for (const char* event : {"INSERT", "UPDATE"}) {
    ASSERT_TRUE(raw->exec(std::string("CREATE TRIGGER refuse_session_") + event + " BEFORE " +
                          event + " ON sessions BEGIN SELECT RAISE(ABORT, 'store refused'); END"));
  }
}

// The warning of a failed save is its text alone, at every exit that goes on after it.
TEST_F(AgentLoopTest, AFailedSaveIsWarnedWithItsTextAlone) {
  ASSERT_TRUE(substrate_->sessions().save_session(session_));
  refuse_session_writes(home_.path() / "memory.db");
  tools_ = {tool("file_read")};
  // The save after small talk ends a plain-chat sticky state drops its failure unlogged.
  session_.sticky_workflow = nlohmann::json{
      {"enabled", true}, {"tool_names", {"file_read"}}, {"clear_on_plain_chat", true}};
  auto chat = std::make_shared<FakeLlmDriver>();
  chat->answer(answer("You're welcome."));
  base::LogCapture chat_capture;
  (void)run("thanks!", chat);
  EXPECT_FALSE(session_.sticky_workflow.has_value());
  EXPECT_FALSE(chat_capture.contains(base::LogLevel::warn, "clearing the sticky workflow"));
  // So do the saves after a pin or a clear the user asked for: the change stays in memory.
  for (const auto& [command, pinned] :
       {std::pair{"/sticky on", true}, {"/workflow clear", false}}) {
    auto commanded = std::make_shared<FakeLlmDriver>();
    commanded->answer(answer("Done."));
    base::LogCapture command_capture;
    (void)run(command, commanded);
    EXPECT_EQ(session_.sticky_workflow.has_value(), pinned) << command;
    EXPECT_FALSE(command_capture.contains(base::LogLevel::warn, "sticky workflow command"))
        << command;
  }

  limits_.max_iterations = 1;
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "a.txt"}}}}));
  base::LogCapture capture;

  auto output = run("read it", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->outcome, AgentLoopOutcome::MaxIterations);
  std::vector<std::string> warned;
  for (const auto& record : capture.records()) {
    if (record.level != base::LogLevel::warn || !record.message.starts_with("Failed to")) continue;
    warned.push_back(record.message.substr(0, record.message.find(':')));
    EXPECT_TRUE(record.fields.empty()) << record.message;
  }
  for (const std::string expected :
       {"Failed to interim-save session", "Failed to save session on max iterations"}) {
    EXPECT_NE(std::find(warned.begin(), warned.end(), expected), warned.end()) << expected;
  }
}

TEST_F(AgentLoopTest, PlainAnswerFromTheFakeProviderIsRepliedAndStored) {
  FakeProviderServer server;
  server.enqueue(
      ScriptedReply::of_text("Hello from the provider", {.input_tokens = 12, .output_tokens = 4}));
  auto driver = fake_provider_driver(server);
  ASSERT_TRUE(driver.has_value()) << driver.error().text();

  auto output = run("hi there", *driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "Hello from the provider");
  EXPECT_EQ(output->outcome, AgentLoopOutcome::Completed);
  EXPECT_EQ(output->iterations, 1u);
  EXPECT_EQ(output->total_usage.input_tokens, 12u);
  EXPECT_EQ(output->total_usage.output_tokens, 4u);
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"user: hi there", "assistant: Hello from the provider"}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto body = server.requests()[0].json;
  // The provider prefix is not sent; the system prompt travels with the request.
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_NE(body.dump().find("You are a test agent."), std::string::npos);
  ASSERT_FALSE(phases_.empty());
  EXPECT_EQ(phases_.front().kind, LoopPhase::Kind::Thinking);
  EXPECT_EQ(phases_.back().kind, LoopPhase::Kind::Done);
}

// A chat channel sees the turn wait before each model call, each admitted tool and the writing
// of the answer that stands.
TEST_F(AgentLoopTest, TheReplyPhasesFollowTheTurnsCallsToolsAndAnswer) {
  using K = ReplyPhase::Kind;
  struct Row {
    const char* label;
    std::vector<CompletionResponse> answers;
    std::vector<ReplyPhase> phases;
  };
  const std::vector<Row> rows = {
      {"a plain answer", {answer("Hello.")}, {{K::Queued, ""}, {K::Writing, ""}}},
      {"one tool round",
       {tool_response({{"c1", "file_read", {{"path", "a.txt"}}}}), answer("Read it.")},
       {{K::Queued, ""}, {K::ToolUse, "file_read"}, {K::Queued, ""}, {K::Writing, ""}}},
      {"a call of a name with a line break",
       {tool_response({{"c1", "file_\nread", {{"path", "a.txt"}}}}), answer("Done.")},
       {{K::Queued, ""}, {K::ToolUse, "file_read"}, {K::Queued, ""}, {K::Writing, ""}}},
  };
  tools_ = {tool("file_read")};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    reply_phases_.clear();
    auto driver = std::make_shared<FakeLlmDriver>();
    for (const auto& a : row.answers) driver->answer(a);

    auto output = run("read a.txt", driver);

    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(reply_phases_, row.phases);
  }
}

TEST_F(AgentLoopTest, OneToolRoundThroughTheFakeProvider) {
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "notes.txt"}}}}));
  server.enqueue(ScriptedReply::of_text("The notes say hello."));
  tools_ = {tool("file_read")};
  auto driver = fake_provider_driver(server);
  ASSERT_TRUE(driver.has_value());

  auto output = run("read my notes", *driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "The notes say hello.");
  EXPECT_EQ(output->iterations, 2u);
  ASSERT_EQ(scripted_.count(), 1u);
  EXPECT_EQ(scripted_.calls[0].input, (nlohmann::json{{"path", "notes.txt"}}));
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: read my notes",
                          "assistant: [use call_1 file_read]",
                          "user: [result call_1 file_read ran with {\"path\":\"notes.txt\"}]",
                          "assistant: The notes say hello.",
                      }));
  // The second request carries the result back to the model.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].body.find("file_read ran with"), std::string::npos);
  EXPECT_TRUE(session_.last_tool_activity_unix_ms.has_value());
}

TEST_F(AgentLoopTest, SeveralToolRoundsGiveEveryCallItsResult) {
  tools_ = {tool("file_read"), tool("file_write"), tool("web_fetch")};
  auto driver = std::make_shared<FakeLlmDriver>();
  // Round 1: a read asked twice with the same input runs once; the write runs alone.
  driver->answer(tool_response({{"r1", "file_read", {{"path", "a"}}},
                                {"r2", "file_read", {{"path", "a"}}},
                                {"w1", "file_write", {{"path", "b"}}}}));
  driver->answer(tool_response({{"f1", "web_fetch", {{"url", "u"}}}}, "Fetching now."));
  driver->answer(answer("All done."));

  auto output = run("check the files and do the work", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "All done.");
  EXPECT_EQ(output->iterations, 3u);
  EXPECT_EQ(output->total_usage.input_tokens, 30u);
  EXPECT_EQ(scripted_.count(), 3u);
  ASSERT_EQ(tool_results_.size(), 4u);
  EXPECT_EQ(tool_results_[1].tool_use_id, "r2");
  EXPECT_EQ(tool_results_[3].tool_name, "web_fetch");
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: check the files and do the work",
                          "assistant: [use r1 file_read][use r2 file_read][use w1 file_write]",
                          "user: [result r1 file_read ran with {\"path\":\"a\"}]"
                          "[result r2 file_read ran with {\"path\":\"a\"}]"
                          "[result w1 file_write ran with {\"path\":\"b\"}]",
                          "assistant: [text Fetching now.][use f1 web_fetch]",
                          "user: [result f1 web_fetch ran with {\"url\":\"u\"}]",
                          "assistant: All done.",
                      }));
  // Every request sent pairs each tool result with its call.
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].messages.size(), 5u);
  EXPECT_EQ(requests[0].tools.size(), 3u);
}

// What the session holds for the user's eyes alone, and a stored system message, stay in the
// session but are not sent to the model; a turn whose own message is for the user alone is
// stored as such and not sent either.
TEST_F(AgentLoopTest, MessagesForTheUserAloneAreKeptButNotSentToTheModel) {
  using types::Visibility;
  struct Case {
    std::string name;
    std::optional<Visibility> visibility;  // of the turn's own message
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"turn for both",
       std::nullopt,
       {"user: earlier question", "assistant: earlier answer", "user: next question"}},
      {"turn for the model alone",
       Visibility::llm_only,
       {"user: earlier question", "assistant: earlier answer", "user: next question"}},
      {"turn for the user alone",
       Visibility::user_only,
       {"user: earlier question", "assistant: earlier answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.messages = {
        Message{.role = Role::system, .content = "a stored system note"},
        Message{
            .role = Role::user, .content = "a note to self", .visibility = Visibility::user_only},
        Message{.role = Role::user, .content = "earlier question"},
        Message{.role = Role::assistant, .content = "earlier answer"}};
    visibility_ = c.visibility;
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("next answer"));
    ASSERT_TRUE(run("next question", driver).has_value());

    ASSERT_EQ(driver->requests().size(), 1u);
    EXPECT_EQ(render_all(driver->requests()[0].messages), c.sent);
    const auto kept = stored();
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(kept[1], "user: a note to self");
    EXPECT_EQ(kept[4], "user: next question");
  }
}

TEST_F(AgentLoopTest, StoredHostMetadataStaysInTheSessionAndIsNotSentToTheModel) {
  // Two earlier exchanges; the answers carry host metadata, as the kernel stores them.
  for (int i = 0; i < 2; ++i) {
    session_.messages.push_back(Message{.role = Role::user, .content = "q" + std::to_string(i)});
    session_.messages.push_back(
        Message{.role = Role::assistant,
                .content = "a" + std::to_string(i),
                .host_meta = nlohmann::json{{"input_tokens", i}, {"receipt", {{"k", "v"}}}}});
  }
  std::vector<Message> expected = session_.messages;
  for (auto& message : expected) message.host_meta.reset();
  expected.push_back(Message{.role = Role::user, .content = "q2"});
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "a"}}}}));
  driver->answer(answer("a2"));

  auto output = run("q2", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].messages, expected);
  ASSERT_EQ(requests[1].messages.size(), expected.size() + 2);
  EXPECT_TRUE(std::ranges::equal(std::span(requests[1].messages).first(expected.size()), expected));
  for (const auto& message : requests[1].messages) EXPECT_FALSE(message.host_meta);
  // The stored session keeps the metadata of the earlier answers.
  auto loaded = substrate_->sessions().get_session(session_.id);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_GE((*loaded)->messages.size(), 4u);
  EXPECT_EQ((*loaded)->messages[1].host_meta,
            (nlohmann::json{{"input_tokens", 0}, {"receipt", {{"k", "v"}}}}));
  EXPECT_EQ((*loaded)->messages[3].host_meta,
            (nlohmann::json{{"input_tokens", 1}, {"receipt", {{"k", "v"}}}}));
}

TEST_F(AgentLoopTest, SavesKeepingTheEarlierBytesStoreTheWholeEncodingWhateverTheTurnChanged) {
  // The turn's saves encode only what follows the messages its last save saw unchanged; a
  // turn taking stored images out or pruning silent heartbeat turns changes earlier ones.
  const auto image = [](std::string text) {
    return Message{
        .role = Role::user,
        .content = std::vector<ContentBlock>{
            ContentBlock{ContentBlock::Text{std::move(text), {}}},
            ContentBlock{ContentBlock::Image{.media_type = "image/png", .data = "AAAA"}}}};
  };
  const auto said = [](Role role, std::string text) {
    return Message{.role = role, .content = std::move(text)};
  };
  struct Case {
    const char* what;
    std::vector<Message> earlier;
    std::vector<std::string> stored_head;  // the earlier messages as the turn leaves them
  };
  // A silent answer with no message before it goes alone: the session is then as long as the
  // last save saw it, with its first message gone.
  std::vector<Message> heartbeats{said(Role::assistant, "NO_REPLY")};
  std::vector<std::string> heartbeats_left;
  for (int i = 0; i < 5; ++i) {
    heartbeats.push_back(said(Role::user, "q" + std::to_string(i)));
    heartbeats.push_back(said(Role::assistant, "a" + std::to_string(i)));
    heartbeats_left.push_back("user: q" + std::to_string(i));
    heartbeats_left.push_back("assistant: a" + std::to_string(i));
  }
  const Case cases[] = {
      {"nothing earlier changed",
       {said(Role::user, "q"), said(Role::assistant, "a")},
       {"user: q", "assistant: a"}},
      {"a stored image taken out",
       {said(Role::user, "q"), said(Role::assistant, "a"), image("look"),
        said(Role::assistant, "seen")},
       {"user: q", "assistant: a", "user: [text look]", "assistant: seen"}},
      {"a silent heartbeat answer pruned", heartbeats, heartbeats_left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_ = memory::Session{};
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    session_.messages = c.earlier;
    ASSERT_TRUE(substrate_->sessions().save_session(session_));
    unchanged_ = session_.messages.size();
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("fine"));

    auto output = run("how is it going", driver);

    ASSERT_TRUE(output.has_value()) << output.error().text();
    auto expected = c.stored_head;
    expected.push_back("user: how is it going");
    expected.push_back("assistant: fine");
    EXPECT_EQ(stored(), expected);
    ASSERT_TRUE(session_.sync.stored_blob);
    EXPECT_EQ(*session_.sync.stored_blob, memory::encode_messages_blob(session_.messages).value());
    EXPECT_EQ(output->session_unchanged_messages, session_.messages.size());
  }
}

TEST_F(AgentLoopTest, RateLimitedCallSucceedsOnRetryAgainstTheFakeProvider) {
  FakeProviderServer server;
  // The driver's own retries see four refusals; the turn waits and tries again.
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(429, "slow down", "0"));
  server.enqueue(ScriptedReply::of_text("Made it."));
  auto driver = fake_provider_driver(server);
  ASSERT_TRUE(driver.has_value());
  tools_ = {tool("file_read"), tool("web_fetch")};

  auto output = run("please read the file notes.txt", *driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "Made it.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: please read the file notes.txt",
                                                "assistant: Made it."}));
  // Every attempt sends the same bytes, the turn's tools among them.
  for (const auto& request : requests) EXPECT_EQ(request.body, requests.front().body);
  ASSERT_TRUE(requests.front().json.contains("tools"));
  EXPECT_EQ(requests.front().json["tools"].size(), 2u);
}

// The requests of retried attempts and of a second round are each the turn's whole request with
// the turn's tools, while the loop's inputs keep theirs.
TEST_F(AgentLoopTest, RetriedAndLaterRequestsCarryTheTurnsTools) {
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->fail(LlmError::rate_limited(0));
  driver->answer(tool_response({{"call-1", "file_read", {{"path", "notes.txt"}}}}));
  driver->fail(LlmError::overloaded(0));
  driver->answer(answer("Read it."));
  tools_ = {tool("file_read"), tool("file_write"), tool("web_fetch")};
  const auto turn_tools = tools_;

  auto output = run("read my notes", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(requests[2], requests[3]);
  EXPECT_NE(requests[1].messages, requests[2].messages);
  for (const auto& request : requests) EXPECT_EQ(request.tools, turn_tools);
  EXPECT_EQ(tools_, turn_tools);
}

TEST_F(AgentLoopTest, RetryWaitIsCappedWhateverTheProviderAsks) {
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->fail(LlmError::rate_limited(3'600'000));  // an hour
  driver->fail(LlmError::overloaded(3'600'000));
  driver->answer(answer("Back again."));
  const auto started = std::chrono::steady_clock::now();

  auto output = run("hello", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "Back again.");
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: hello", "assistant: Back again."}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(driver->requests().size(), 3u);
}

TEST_F(AgentLoopTest, RateLimitsThatNeverEndFailTheTurnButKeepTheUserMessage) {
  auto driver = std::make_shared<FakeLlmDriver>();
  for (int i = 0; i < 4; ++i) driver->fail(LlmError::rate_limited(0));

  auto output = run("anyone there?", driver);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), "LLM driver error: Rate limited after 3 retries");
  EXPECT_EQ(driver->requests().size(), 4u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: anyone there?"}));
}

TEST_F(AgentLoopTest, RateLimitsStopBeingRetriedOnceTheTurnsRetryTimeIsUsedUp) {
  // Waits of 20 ms within 30 ms: the first wait fits, a second one no longer does.
  retry_budget_ = std::chrono::milliseconds(30);
  auto driver = std::make_shared<FakeLlmDriver>();
  for (int i = 0; i < 4; ++i) driver->fail(LlmError::rate_limited(0));

  auto output = run("anyone there?", driver);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), "LLM driver error: Rate limited after 1 retries");
  EXPECT_EQ(driver->requests().size(), 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: anyone there?"}));
}

// A turn that ended before its answer leaves the session on the user's side; the next turn
// stores the missing answer, so that no later turn's request needs a repair.
TEST_F(AgentLoopTest, TheTurnAfterAFailedOneStoresTheMissingAnswerAndNeedsNoRepair) {
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->fail(LlmError::authentication_failed("bad key"));
  driver->answer(answer("Now it works."));
  driver->answer(answer("Still fine."));
  ASSERT_FALSE(run("first try", driver).has_value());

  base::LogCapture capture;
  ASSERT_TRUE(run("second try", driver).has_value());
  ASSERT_TRUE(run("third try", driver).has_value());

  EXPECT_FALSE(capture.contains(base::LogLevel::warn, "Session repair applied fixes"));
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: first try", "assistant: " + std::string(turn_texts::kNoReplyGiven),
                          "user: second try", "assistant: Now it works.", "user: third try",
                          "assistant: Still fine."}));
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].messages.size(), 3u);
}

// A failed call that is not retried is logged with the name of the category it was sorted into.
TEST_F(AgentLoopTest, AFailedCallIsLoggedWithItsCategorysName) {
  const struct {
    LlmError error;
    std::string category;
  } cases[] = {
      {LlmError::authentication_failed("bad key"), "Auth"},
      {LlmError::model_not_found("model 'fake-model' does not exist"), "ModelNotFound"},
      {LlmError::api(400, "context length exceeded: maximum context length is 8192 tokens"),
       "ContextOverflow"},
  };
  for (const auto& c : cases) {
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->fail(c.error);
    base::LogCapture capture;
    ASSERT_FALSE(run("first words", driver).has_value());
    std::vector<base::LogValue> categories;
    for (const auto& record : capture.records()) {
      if (!record.message.starts_with("LLM error classified: ")) continue;
      for (const auto& field : record.fields) {
        if (field.key == "category") categories.push_back(field.value);
      }
    }
    EXPECT_EQ(categories, std::vector<base::LogValue>{base::LogValue(c.category)})
        << c.error.text();
  }
}

TEST_F(AgentLoopTest, FailedFirstCallKeepsTheUserMessageInTheStoredSession) {
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->fail(LlmError::authentication_failed("bad key"));

  auto output = run("first words", driver);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, AgentLoopError::Kind::LlmDriver);
  EXPECT_EQ(driver->requests().size(), 1u);  // not retried
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: first words"}));
}

// A kernel whose driver cache hands out the drivers a test prepared, by model.
class FakeKernel final : public testing::UnavailableKernelHandle {
 public:
  std::map<std::string, SharedLlmDriver> drivers;
  std::vector<std::string> touched;
  void touch_agent(const std::string& agent_id) override { touched.push_back(agent_id); }
  std::optional<std::string> provider_base_url(const std::string&) override { return std::nullopt; }
  void record_product_telemetry(const std::string& file, const nlohmann::json& value) override {
    telemetry.emplace_back(file, value);
  }
  std::vector<std::pair<std::string, nlohmann::json>> telemetry;
  std::function<void(const DriverConfig&)> on_config;
  HandleResult<SharedLlmDriver> cached_driver(const DriverConfig& config) override {
    if (on_config) on_config(config);
    auto it = drivers.find(config.model.value_or(""));
    if (it == drivers.end()) {
      return std::unexpected(
          KernelHandleError::failed("no driver for " + config.model.value_or("")));
    }
    return it->second;
  }
};

TEST_F(AgentLoopTest, FallbackModelAnswersWhenThePrimaryModelIsNotFound) {
  auto kernel = std::make_shared<FakeKernel>();
  auto backup = std::make_shared<FakeLlmDriver>();
  backup->answer(answer("Answer from the backup."));
  kernel->drivers["backup-model"] = backup;
  kernel_ = kernel;
  manifest_.fallback_models = {{.provider = "nowhere", .model = "missing-model"},
                               {.provider = "openai", .model = "backup-model"}};
  auto primary = std::make_shared<FakeLlmDriver>();
  primary->fail(LlmError::model_not_found("model 'fake-model' does not exist"));

  auto output = run("hello", primary);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "Answer from the backup.");
  EXPECT_EQ(output->llm_fallback_note, "Fallback openai/backup-model (primary model not found)");
  EXPECT_EQ(output->fallback_provider, "openai");
  EXPECT_EQ(output->fallback_model, "backup-model");
  ASSERT_EQ(backup->requests().size(), 1u);
  EXPECT_EQ(backup->requests()[0].model, "backup-model");
  EXPECT_EQ(kernel->touched.size(), 1u);
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"user: hello", "assistant: Answer from the backup."}));
}

TEST_F(AgentLoopTest, WhenEveryFallbackFailsThePrimaryErrorEndsTheTurn) {
  auto kernel = std::make_shared<FakeKernel>();
  auto backup = std::make_shared<FakeLlmDriver>();
  backup->fail(LlmError::http("connection refused"));
  kernel->drivers["backup-model"] = backup;
  kernel_ = kernel;
  manifest_.fallback_models = {{.provider = "openai", .model = "backup-model"}};
  auto primary = std::make_shared<FakeLlmDriver>();
  primary->fail(LlmError::model_not_found("model 'fake-model' does not exist"));

  auto output = run("hello", primary);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, AgentLoopError::Kind::LlmDriver);
  EXPECT_EQ(output.error().message.find("connection refused"), std::string::npos);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: hello"}));
}

// A context no recovery stage can bring under the window is one warning of its fixed text, and
// the call still goes out with what is left.
TEST_F(AgentLoopTest, AnUnrecoverableContextIsOneWarningAndTheCallStillGoesOut) {
  context_window_ = 10;
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Hi."));
  base::LogCapture capture;
  ASSERT_TRUE(run("hello", driver).has_value());

  std::vector<std::size_t> field_counts;
  for (const auto& record : capture.records()) {
    if (record.level == base::LogLevel::warn &&
        record.message == "Context overflow unrecoverable — suggest /reset or /compact") {
      field_counts.push_back(record.fields.size());
    }
  }
  EXPECT_EQ(field_counts, std::vector<std::size_t>{0});
  EXPECT_EQ(driver->requests().size(), 1u);
}

TEST_F(AgentLoopTest, IterationLimitEndsWithTheStepLimitReply) {
  limits_.max_iterations = 3;
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  for (int i = 0; i < 3; ++i) {
    driver->answer(
        tool_response({{"c" + std::to_string(i), "file_read", {{"path", std::to_string(i)}}}}));
  }

  auto output = run("keep going", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->outcome, AgentLoopOutcome::MaxIterations);
  EXPECT_EQ(output->iterations, 3u);
  EXPECT_EQ(output->response, turn_texts::step_limit_reply(3));
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages.back(), "assistant: " + turn_texts::step_limit_reply(3));
  // Near the limit the model is asked to wrap up; the prompt goes to the model only.
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(render(requests[1].messages.back())
                  .ends_with("[text " + std::string(turn_texts::kWrapUp) + "]"));
  for (const auto& m : messages) EXPECT_EQ(m.find("very close to the maximum"), std::string::npos);
}

TEST_F(AgentLoopTest, MaxTokenAnswersAreContinuedAndStored) {
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Part one, ", StopReason::MaxTokens));
  driver->answer(answer("part two, ", StopReason::MaxTokens));
  driver->answer(answer("the end."));

  auto output = run("tell me a long story", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "the end.");
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: tell me a long story",
                          "assistant: Part one, ",
                          "user: Please continue.",
                          "assistant: part two, ",
                          "user: Please continue.",
                          "assistant: the end.",
                      }));
}

TEST_F(AgentLoopTest, MaxContinuationsEndWithThePartialAnswer) {
  struct Case {
    std::string text;
    std::string reply;
  };
  for (const auto& c :
       {Case{"cut off her", "cut off her"}, Case{"  ", std::string(turn_texts::kPartialNoText)}}) {
    session_.messages.clear();
    session_.id = base::new_uuid_v4();
    limits_.max_continuations = 1;
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer(c.text, StopReason::MaxTokens));

    auto output = run("write", driver);

    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->outcome, AgentLoopOutcome::MaxContinuations);
    EXPECT_EQ(output->response, c.reply);
    EXPECT_EQ(stored(), (std::vector<std::string>{"user: write", "assistant: " + c.reply}));
  }
}

// Blocks in complete() until the driver stop of its thread is requested, as a cloud driver
// waiting on a slow provider does.
class HangingDriver final : public LlmDriver {
 public:
  std::expected<CompletionResponse, LlmError> complete(const CompletionRequest&) const override {
    auto stop = current_driver_stop();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unexpected(LlmError::http("request stopped"));
  }
};

TEST_F(AgentLoopTest, StopDuringTheModelCallEndsTheTurnPromptly) {
  std::jthread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop_.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();

  auto output = run("a long question", std::make_shared<HangingDriver>());

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, AgentLoopError::Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: a long question"}));
}

// Runs `peek` at the first model call, then answers as `inner` does.
class PeekingDriver final : public LlmDriver {
 public:
  PeekingDriver(SharedLlmDriver inner, std::function<void()> peek)
      : inner_(std::move(inner)), peek_(std::move(peek)) {}
  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override {
    if (auto peek = std::exchange(peek_, nullptr)) peek();
    return inner_->complete(std::move(request));
  }

 private:
  SharedLlmDriver inner_;
  mutable std::function<void()> peek_;
};

TEST_F(AgentLoopTest, DuringTheModelCallTheUserMessageWaitsBesideTheSessionUntilTheTurnSavesIt) {
  // A stored session: the turn keeps the user's message in a row of its own before the call
  // instead of writing the session; whichever way the turn ends, the session it leaves holds
  // the message once and no row is left.
  tools_ = {tool("file_read")};
  struct Case {
    const char* what;
    std::function<SharedLlmDriver()> driver;
    bool succeeds;
    std::vector<std::string> turn;  // what the turn adds to the stored session
    bool stop_in_call = false;
  };
  const auto scripted = [](std::vector<std::expected<CompletionResponse, LlmError>> replies) {
    auto driver = std::make_shared<FakeLlmDriver>();
    for (auto& reply : replies) {
      if (reply) {
        driver->answer(std::move(*reply));
      } else {
        driver->fail(std::move(reply.error()));
      }
    }
    return driver;
  };
  const Case cases[] = {
      {"an answer",
       [&] { return scripted({answer("fine")}); },
       true,
       {"user: ping", "assistant: fine"}},
      {"a tool round, then an answer",
       [&] {
         return scripted({tool_response({{"c1", "file_read", {{"path", "a"}}}}), answer("read")});
       },
       true,
       {"user: ping", "assistant: [use c1 file_read]",
        "user: [result c1 file_read ran with {\"path\":\"a\"}]", "assistant: read"}},
      {"a failed call",
       [&] { return scripted({std::unexpected(LlmError::authentication_failed("bad key"))}); },
       false,
       {"user: ping"}},
      {"a stop during the call",
       []() -> SharedLlmDriver { return std::make_shared<HangingDriver>(); },
       false,
       {"user: ping"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stop_ = std::stop_source();
    store_fresh_session();
    std::vector<std::string> during_call;
    std::int64_t pending_during_call = -1;
    auto driver = std::make_shared<PeekingDriver>(c.driver(), [&] {
      during_call = stored();
      pending_during_call = pending_rows();
      if (c.stop_in_call) stop_.request_stop();
    });

    auto output = run("ping", driver);

    EXPECT_EQ(output.has_value(), c.succeeds);
    EXPECT_EQ(during_call, (std::vector<std::string>{"user: q", "assistant: a"}));
    EXPECT_EQ(pending_during_call, 1);
    auto expected = std::vector<std::string>{"user: q", "assistant: a"};
    expected.insert(expected.end(), c.turn.begin(), c.turn.end());
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(pending_rows(), 0);
  }
}

TEST_F(AgentLoopTest, TheUserMessageIsCommittedOnceWhileTheProviderWorksOnTheFirstRequest) {
  // The provider answers each request only after a pause: the user's message is in its row
  // before the turn can have read an answer, and a retried request does not save it again (a
  // second save would write the session with it and leave no row).
  using namespace std::chrono_literals;
  constexpr auto kProviderPause = 800ms;
  struct Case {
    const char* what;
    std::vector<ScriptedReply> replies;  // none: nothing listens at the provider's address
    bool succeeds;
  };
  const auto paused = [&](ScriptedReply reply) {
    reply.delay = kProviderPause;
    return reply;
  };
  const Case cases[] = {
      {"an answer", {paused(ScriptedReply::of_text("fine"))}, true},
      {"a retry after a rate limit",
       {paused(ScriptedReply::of_error(429, "slow", "0")), paused(ScriptedReply::of_text("fine"))},
       true},
      {"a refused connection", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_fresh_session();
    auto server = std::make_unique<FakeProviderServer>();
    for (const auto& reply : c.replies) server->enqueue(reply);
    auto driver = fake_provider_driver(*server);
    ASSERT_TRUE(driver.has_value());
    if (c.replies.empty()) server.reset();

    // What the database holds while each request waits for its answer.
    std::vector<std::int64_t> pending_while_asked;
    std::vector<std::vector<std::string>> stored_while_asked;
    std::jthread watcher([&] {
      for (std::size_t i = 0; i < c.replies.size(); ++i) {
        if (!server->wait_for_requests(i + 1, 5s)) return;
        const auto until = std::chrono::steady_clock::now() + kProviderPause / 2;
        while (pending_rows() == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        pending_while_asked.push_back(pending_rows());
        stored_while_asked.push_back(stored());
      }
    });

    auto output = run("ping", *driver);
    watcher.join();

    EXPECT_EQ(output.has_value(), c.succeeds);
    EXPECT_EQ(pending_while_asked, std::vector<std::int64_t>(c.replies.size(), 1));
    EXPECT_EQ(stored_while_asked,
              std::vector<std::vector<std::string>>(c.replies.size(), {"user: q", "assistant: a"}));
    auto expected = std::vector<std::string>{"user: q", "assistant: a", "user: ping"};
    if (c.succeeds) expected.push_back("assistant: fine");
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(pending_rows(), 0);
  }
}

// Would tell when its request goes out, but throws before it sends one.
class ThrowingBeforeSendingDriver final : public LlmDriver {
 public:
  std::expected<CompletionResponse, LlmError> complete(const CompletionRequest&) const override {
    throw std::runtime_error("no request was made");
  }
  bool tells_when_sent() const override { return true; }
};

TEST_F(AgentLoopTest, ATurnEndedByAnExceptionBeforeItsFirstRequestKeepsTheUserMessage) {
  session_.messages = {Message{.role = Role::user, .content = "q"},
                       Message{.role = Role::assistant, .content = "a"}};
  ASSERT_TRUE(substrate_->sessions().save_session(session_));
  unchanged_ = session_.messages.size();

  EXPECT_THROW(run("ping", std::make_shared<ThrowingBeforeSendingDriver>()), std::runtime_error);

  auto raw = base::Database::open(home_.path() / "memory.db");
  ASSERT_TRUE(raw);
  auto statement = raw->prepare("SELECT COUNT(*) FROM pending_user_messages");
  ASSERT_TRUE(statement && statement->step().value_or(false));
  EXPECT_EQ(statement->column_int64(0), 1);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: q", "assistant: a"}));
}

TEST_F(AgentLoopTest, StopDuringAToolCallKeepsTheCallAndItsResult) {
  tools_ = {tool("shell_exec")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"s1", "shell_exec", {{"command", "sleep 100"}}}}));
  std::atomic<bool> tool_started = false;
  scripted_.behaviour = [&tool_started](const ToolCall&, const ToolCallContext& context) {
    tool_started = true;
    while (!context.stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ToolExecution{"killed", true};
  };
  std::jthread stopper([this, &tool_started] {
    while (!tool_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_.request_stop();
  });

  auto output = run("run the job", driver);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, AgentLoopError::Kind::Stopped);
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: run the job",
                          "assistant: [use s1 shell_exec]",
                          "user: [result s1 error " + turn_texts::tool_stopped("shell_exec") + "]",
                      }));
  EXPECT_EQ(driver->requests().size(), 1u);
}

TEST_F(AgentLoopTest, TheCallsOfASequentialBatchShareTheTimeFromItsPreparation) {
  // document_extract is not offered (and needs a grant), so the read-only batch runs one call
  // at a time; every deadline counts from the moment the batch was prepared.
  tools_ = {tool("file_read")};
  scripted_.limit = std::chrono::milliseconds(2000);
  std::atomic<int> started{0};
  scripted_.behaviour = [&started](const ToolCall& call, const ToolCallContext& context) {
    ++started;
    const auto wait = call.input.value("wait_ms", 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    while (std::chrono::steady_clock::now() < until && !context.stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ToolExecution{"finished " + call.id};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"a", "file_read", {{"wait_ms", 500}}},
                                {"b", "document_extract", {{"wait_ms", 500}}},
                                {"c", "document_extract", {{"wait_ms", 1800}}},
                                {"d", "document_extract", {{"wait_ms", 10}}}}));
  driver->answer(answer("ok"));

  auto output = run("read notes.txt and extract the document for me", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 4u);
  // a and b fit into the two seconds; c runs out of them; d's time was used up before its
  // turn came, so it is never started.
  EXPECT_EQ(messages[2],
            "user: [result a finished a][result b finished b]"
            "[result c error Tool 'document_extract' timed out after 2s.]"
            "[result d error Tool 'document_extract' timed out after 2s.]"
            "[text [System: 2 tool call(s) failed ([document_extract]). Do not invent results "
            "from failed calls or take actions downstream of failed outputs. If the task is not "
            "finished, retry with different parameters, a different tool, or a different "
            "approach.]]");
  EXPECT_EQ(started.load(), 3);
}

TEST_F(AgentLoopTest, EveryTurnScoresItsComposedPromptOnce) {
  const std::string agent = base::to_string(session_.agent_id);
  (void)take_compose_snapshot(agent);  // takes what an earlier test left
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("scored"));

  auto output = run("How long is the prompt of this turn?", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  auto snapshot = take_compose_snapshot(agent);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->tier, "heuristic");
  EXPECT_GT(snapshot->original_tokens, 0u);
  // Taken out once: the kernel's record of the turn reads it, nobody else.
  EXPECT_FALSE(take_compose_snapshot(agent).has_value());
}

TEST_F(AgentLoopTest, SilentAndEmptyAnswersEndAsTheyShould) {
  struct Case {
    std::vector<CompletionResponse> answers;
    std::string reply;
    AgentLoopOutcome outcome;
    std::string stored_reply;
  };
  auto empty = [] {
    CompletionResponse r;
    r.usage = {0, 0};
    return r;
  };
  const Case cases[] = {
      {{answer("NO_REPLY")}, "", AgentLoopOutcome::Silent, std::string(turn_texts::kNoReplyNeeded)},
      {{answer("[[silent]]")},
       "",
       AgentLoopOutcome::Silent,
       std::string(turn_texts::kNoReplyNeeded)},
      {{empty(), empty(), empty()},
       std::string(turn_texts::kEmptyBailout),
       AgentLoopOutcome::ProviderFailure,
       std::string(turn_texts::kEmptyBailout)},
      {{empty(), answer("late but here")},
       "late but here",
       AgentLoopOutcome::Completed,
       "late but here"},
  };
  for (const auto& c : cases) {
    session_.messages.clear();
    session_.id = base::new_uuid_v4();
    auto driver = std::make_shared<FakeLlmDriver>();
    for (const auto& a : c.answers) driver->answer(a);

    auto output = run("ping", driver);

    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(output->response, c.reply);
    EXPECT_EQ(output->outcome, c.outcome);
    EXPECT_EQ(output->silent, c.outcome == AgentLoopOutcome::Silent);
    EXPECT_EQ(stored(), (std::vector<std::string>{"user: ping", "assistant: " + c.stored_reply}));
  }
}

TEST_F(AgentLoopTest, LoopGuardCircuitBreakStoresAResultForEveryCall) {
  limits_.max_iterations = 40;
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  // 40 iterations give a turn-wide limit of 120 calls; 121 calls in one answer break it.
  std::vector<ToolCall> calls;
  for (int i = 0; i < 121; ++i)
    calls.push_back({"c" + std::to_string(i), "file_read", {{"path", std::to_string(i)}}});
  driver->answer(tool_response(calls));

  auto output = run("read everything", driver);

  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, AgentLoopError::Kind::Internal);
  EXPECT_EQ(scripted_.count(), 0u);
  auto loaded = substrate_->sessions().get_session(session_.id);
  ASSERT_TRUE(loaded && *loaded);
  const auto& messages = (*loaded)->messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<std::vector<ContentBlock>>(messages[2].content).size(), 121u);
}

TEST_F(AgentLoopTest, EcoModeSendsTheCompressedMessageButStoresTheOriginal) {
  manifest_.metadata["efficient_mode"] = "aggressive";
  const std::string original =
      "I think we should move the weekly report to the new dashboard. The report collects sales "
      "figures from every region and mails a summary to the managers. Right now it takes a long "
      "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
      "the last meeting. We could also add a chart per region. Please draft a plan for the move "
      "and list what could go wrong.";
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Looks fine."));

  auto output = run(original, driver);

  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(stored(), (std::vector<std::string>{"user: " + original, "assistant: Looks fine."}));
  const auto sent = render(driver->requests().at(0).messages.back());
  ASSERT_TRUE(output->compressed_input.has_value());
  EXPECT_NE(*output->compressed_input, original);
  EXPECT_EQ(sent, "user: " + *output->compressed_input);
}

// Each turn adds its user message and the text sent in its place to the process's compression
// counters, once under its mode and once under the agent and mode.
TEST_F(AgentLoopTest, EachTurnCountsItsMessageUnderItsModeAndUnderTheAgentsMode) {
  const std::string original =
      "I think we should move the weekly report to the new dashboard. The report collects sales "
      "figures from every region and mails a summary to the managers. Right now it takes a long "
      "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
      "the last meeting. We could also add a chart per region. Please draft a plan for the move "
      "and list what could go wrong.";
  struct Row {
    const char* label;
    std::optional<std::string> mode;
    std::string key;
  };
  const std::vector<Row> rows = {{"no eco mode counts as off", std::nullopt, "off"},
                                 {"balanced", "balanced", "balanced"},
                                 {"aggressive", "aggressive", "aggressive"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    session_ = memory::Session{};
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    manifest_.metadata.erase("efficient_mode");
    if (row.mode) manifest_.metadata["efficient_mode"] = *row.mode;
    const std::string agent_key = base::to_string(session_.agent_id) + "::" + row.key;
    const auto mode_before = compression_counter(row.key);
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("Looks fine."));

    auto output = run(original, driver);

    ASSERT_TRUE(output.has_value());
    const std::string sent = render(driver->requests().at(0).messages.back()).substr(6);
    if (row.mode == "aggressive") {
      EXPECT_NE(sent, original);
    }
    const auto mode_after = compression_counter(row.key);
    const auto agent_after = compression_counter(agent_key);
    for (const auto& [before, after] :
         {std::pair{CompressionCounter{}, agent_after}, std::pair{mode_before, mode_after}}) {
      EXPECT_EQ(after.turns, before.turns + 1);
      EXPECT_EQ(after.original_tokens_est, before.original_tokens_est + original.size() / 4 + 1);
      EXPECT_EQ(after.compressed_tokens_est, before.compressed_tokens_est + sent.size() / 4 + 1);
      EXPECT_EQ(after.savings_pct_total,
                before.savings_pct_total + output->compression_savings_pct);
    }
  }
}

// Items left for the session before a turn do not reach into it: the turn empties the list
// that every copy of the session shares.
TEST_F(AgentLoopTest, ATurnBeginsWithTheSessionsPendingItemsCleared) {
  const memory::Session kept = session_;
  kept.pending_items->items.push_back({"note", "left by another task", nlohmann::json::object()});
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Hello."));

  auto output = run("hi", driver);

  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(kept.pending_items->items.empty());
}

TEST_F(AgentLoopTest, ApprovalDeniedNoticeDoesNotExplainHowToSwitchApprovalsOff) {
  tools_ = {tool("shell_exec")};
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext&) {
    return ToolExecution{"Execution denied: '" + call.name +
                             "' requires human approval and was denied or timed out. The "
                             "operation was not performed.",
                         true};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"s1", "shell_exec", {{"command", "ls"}}}}));
  driver->answer(answer("I need your approval to run ls."));

  auto output = run("list files", driver);

  ASSERT_TRUE(output.has_value());
  const auto second = render(driver->requests().at(1).messages.back());
  EXPECT_NE(second.find("1 tool call(s) were denied by approval policy"), std::string::npos);
  EXPECT_EQ(second.find("auto_approve"), std::string::npos);
  EXPECT_EQ(second.find("--yolo"), std::string::npos);
  EXPECT_EQ(output->response, "I need your approval to run ls.");
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_NE(messages[2].find("denied by approval policy. Do NOT retry denied tools."),
            std::string::npos);
}

TEST_F(AgentLoopTest, HooksSeeEachEventsDataAsBeforeAndATurnWithoutHooksRunsTheSame) {
  // One round with a tool and one answer, once with hooks on every event that carries data and
  // once without any: the same reply and stored session, and the hooks the same data.
  tools_ = {tool("file_read")};
  auto turn = [&](const HookRegistry* hooks) {
    hooks_ = hooks;
    session_ = memory::Session{.id = base::new_uuid_v4(), .agent_id = session_.agent_id};
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(tool_response({{"r1", "file_read", {{"path", "notes.txt"}}}}));
    driver->answer(answer("Read."));
    auto output = run("read my notes", driver);
    EXPECT_TRUE(output.has_value());
    return std::pair(output ? output->response : std::string(), stored());
  };
  HookRegistry registry;
  auto hook = std::make_shared<RecordingHook>("none");
  for (auto event :
       {HookEvent::BeforePromptBuild, HookEvent::AfterToolCall, HookEvent::AgentLoopEnd}) {
    registry.register_handler(event, hook);
  }
  const auto with_hooks = turn(&registry);
  const auto without = turn(nullptr);
  EXPECT_EQ(with_hooks, without);
  EXPECT_EQ(with_hooks.first, "Read.");
  std::vector<std::string> seen;
  for (const auto& data : hook->events) seen.push_back(data.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"system_prompt":"You are a test agent.","user_message":"read my notes"})",
                      R"({"is_error":false,"result":"file_read ran with {\"path\":\"notes.txt\"}",)"
                      R"("tool_name":"file_read"})",
                      R"({"iterations":2,"response_length":5})",
                  }));
}

// A call that runs out of time is answered with its time-out text, and that text goes the way
// of any result: the after-call hook sees it as an error.
TEST_F(AgentLoopTest, ATimedOutCallsTextReachesTheAfterCallHook) {
  tools_ = {tool("file_read")};
  scripted_.limit = std::chrono::milliseconds(20);
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext& context) {
    // Never answers on its own: it ends when the loop gives up on it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && !context.stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ToolExecution{"late"};
  };
  HookRegistry registry;
  auto hook = std::make_shared<RecordingHook>("none");
  registry.register_handler(HookEvent::AfterToolCall, hook);
  hooks_ = &registry;
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "notes.txt"}}}}));
  driver->answer(answer("It took too long."));

  ASSERT_TRUE(run("read my notes", driver).has_value());

  const auto timed_out = turn_texts::tool_timed_out("file_read", 0);
  ASSERT_EQ(hook->events.size(), 1u);
  EXPECT_EQ(
      hook->events[0],
      (nlohmann::json{{"tool_name", "file_read"}, {"result", timed_out}, {"is_error", true}}));
  EXPECT_TRUE(stored().at(2).starts_with("user: [result r1 error " + timed_out + "]"))
      << stored().at(2);
}

// The session goal is credited with the calls that ran, after they ran: a refused call is no
// progress, and an answer whose calls were all refused credits nothing.
TEST_F(AgentLoopTest, TheSessionGoalIsCreditedWithTheCallsThatRan) {
  class GoalCountingWriter final : public GraphMemoryWriter {
   public:
    std::optional<std::string> record_episode(const EpisodeRecord&) override { return "e"; }
    std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
        const EpisodeRecord&) override {
      return {};
    }
    void record_fact(const TurnFact&, const std::vector<std::string>&,
                     const std::string&) override {}
    bool record_pattern(const TurnPatternCandidate&, bool) override { return false; }
    void record_trajectory(const TrajectoryRecord&) override {}
    void record_failure(std::string_view, std::string_view, std::string_view) override {}
    void count_goal_tool_calls(std::uint32_t calls) override { credited.push_back(calls); }
    std::vector<std::uint32_t> credited;
  };
  auto graph = std::make_shared<GoalCountingWriter>();
  graph_ = graph;
  auto required = tool("file_read");
  required.input_schema["required"] = {"path"};
  tools_ = {required};
  auto driver = std::make_shared<FakeLlmDriver>();
  // One call lacks its required path and is refused; then both calls of an answer are.
  driver->answer(tool_response({{"a", "file_read", {{"path", "a"}}}, {"b", "file_read", {}}}));
  driver->answer(tool_response({{"c", "file_read", {}}, {"d", "file_read", {{"x", 1}}}}));
  driver->answer(answer("Done."));

  ASSERT_TRUE(run("read the files a and b", driver).has_value());

  EXPECT_EQ(graph->credited, std::vector<std::uint32_t>{1});
}

TEST_F(AgentLoopTest, AHandedOverSystemPromptMakesTheSameRequestsAndHookDataAsTheManifestsOwn) {
  // A tool round and an answer, the prompt once in the manifest and once handed over (the
  // manifest's then empty): the same model requests, hook data, reply and stored session.
  tools_ = {tool("file_read")};
  const std::string prompt =
      "You are a test agent. \xc3\xa9t\xc3\xa9 \xe2\x9c\x93\n\n" + std::string(40'000, 'p');
  HookRegistry registry;
  auto turn = [&](bool handed) {
    manifest_.model.system_prompt = handed ? std::string() : prompt;
    handed_prompt_ = handed ? std::optional(prompt) : std::nullopt;
    auto hook = std::make_shared<RecordingHook>("none");
    registry.register_handler(HookEvent::BeforePromptBuild, hook);
    hooks_ = &registry;
    // An agent of its own, which recalls nothing the other turn stored.
    session_ = memory::Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(tool_response({{"r1", "file_read", {{"path", "notes.txt"}}}}));
    driver->answer(answer("Read."));
    auto output = run("read my notes", driver);
    EXPECT_TRUE(output.has_value());
    std::vector<std::string> seen;
    for (const auto& request : driver->requests()) {
      seen.push_back(request.system.value_or("(none)"));
      seen.push_back(render_all(request.messages).back());
    }
    for (const auto& data : hook->events) seen.push_back(data.dump());
    seen.push_back(output ? output->response : std::string());
    for (auto& message : stored()) seen.push_back(std::move(message));
    return seen;
  };
  const auto copied = turn(false);
  const auto handed = turn(true);
  ASSERT_EQ(copied.size(), 10u);  // two requests, the hook, the reply, four messages
  EXPECT_EQ(handed, copied);
  EXPECT_TRUE(copied[0].starts_with(prompt)) << copied[0].substr(0, 40);
  EXPECT_EQ(copied[2], copied[0]);
  EXPECT_EQ(copied[4],
            nlohmann::json({{"system_prompt", prompt}, {"user_message", "read my notes"}}).dump());
}

TEST_F(AgentLoopTest, ThreeAllBlockedRoundsEndTheTurnWithEveryRefusalStored) {
  HookRegistry registry;
  auto hook = std::make_shared<RecordingHook>("shell_exec");
  registry.register_handler(HookEvent::BeforeToolCall, hook);
  hooks_ = &registry;
  tools_ = {tool("shell_exec")};
  auto driver = std::make_shared<FakeLlmDriver>();
  for (int i = 0; i < 3; ++i) {
    driver->answer(
        tool_response({{"s" + std::to_string(i), "shell_exec", {{"command", std::to_string(i)}}}}));
  }

  auto output = run("clean up", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->outcome, AgentLoopOutcome::BlockedByLoopGuard);
  EXPECT_EQ(output->iterations, 3u);
  EXPECT_EQ(output->response, turn_texts::kBlockedToolsFixed);
  EXPECT_EQ(scripted_.count(), 0u);
  // A chat channel is told the (fixed) answer is being written.
  ASSERT_FALSE(reply_phases_.empty());
  EXPECT_EQ(reply_phases_.back(), (ReplyPhase{ReplyPhase::Kind::Writing, ""}));
  const auto refusal = turn_texts::hook_blocked("shell_exec", "not on this machine");
  // The error hints: one for a failed batch, a stronger one when the same error repeats.
  const std::string first_hint =
      "[text [System: 1 tool call(s) failed ([shell_exec]). Do not invent results from failed "
      "calls or take actions downstream of failed outputs. If the task is not finished, retry with "
      "different parameters, a different tool, or a different approach.]]";
  const std::string repeat_hint =
      "[text [System: The same tool error has occurred twice in a row. You are not making "
      "progress. Stop using the failing tool(s), recall your original goal, and switch to a "
      "completely different method to accomplish it.]]";
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user: clean up",
                          "assistant: [use s0 shell_exec]",
                          "user: [result s0 error " + refusal + "]" + first_hint,
                          "assistant: [use s1 shell_exec]",
                          "user: [result s1 error " + refusal + "]" + repeat_hint,
                          "assistant: [use s2 shell_exec]",
                          "user: [result s2 error " + refusal + "]",
                          "assistant: " + std::string(turn_texts::kBlockedToolsFixed),
                      }));
}

TEST_F(AgentLoopTest, MissingRequiredArgumentsAreRefusedBeforeTheToolRuns) {
  tools_ = {tool("file_write"), tool("file_read")};
  hardening_.check_required_params = [](const ToolCall& call, const types::ToolDefinition&) {
    return call.input.contains("path")
               ? std::nullopt
               : std::optional<std::string>("Error: 'file_write' needs a path");
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response(
      {{"w1", "file_write", nlohmann::json::object()}, {"r1", "file_read", {{"path", "x"}}}}));
  driver->answer(answer("Sorry, retrying later."));

  auto output = run("write it", driver);

  ASSERT_TRUE(output.has_value());
  ASSERT_EQ(scripted_.count(), 1u);
  EXPECT_EQ(scripted_.calls[0].name, "file_read");
  EXPECT_EQ(
      stored().at(2),
      "user: [result w1 error Error: 'file_write' needs a path]"
      "[result r1 file_read ran with {\"path\":\"x\"}]"
      "[text [System: 1 tool call(s) failed ([file_write]). Do not invent results from failed "
      "calls or take actions downstream of failed outputs. If the task is not finished, retry with "
      "different parameters, a different tool, or a different approach.]]");
}

// A turn without its memory graph says once where the graph's database was expected, and
// still answers.
TEST_F(AgentLoopTest, ATurnWithoutItsGraphNamesTheDatabaseItExpected) {
  home_dir_ = home_.path();
  graph_error_ = "unable to open database file";
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Answered anyway."));
  base::LogCapture capture;
  auto output = run("hello there", driver);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->response, "Answered anyway.");
  std::vector<std::map<std::string, base::LogValue>> warnings;
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("VESK graph memory: writer unavailable")) continue;
    std::map<std::string, base::LogValue> fields;
    for (const auto& field : record.fields) fields.emplace(field.key, field.value);
    warnings.push_back(std::move(fields));
  }
  ASSERT_EQ(warnings.size(), 1u);
  const auto agent = base::to_string(session_.agent_id);
  EXPECT_EQ(warnings[0].at("agent_id"), base::LogValue(agent));
  EXPECT_EQ(warnings[0].at("expected_db"),
            base::LogValue(agent_graph_memory_db_path(home_.path(), agent).string()));
  EXPECT_EQ(warnings[0].at("error"), base::LogValue(std::string("unable to open database file")));
}

TEST_F(AgentLoopTest, AnAnsweredExchangeIsRecalledIntoALaterPrompt) {
  auto first = std::make_shared<FakeLlmDriver>();
  first->answer(answer("Noted."));
  ASSERT_TRUE(run("my favourite colour is teal", first).has_value());
  EXPECT_EQ(first->requests().at(0).system->find("## Memory"), std::string::npos);

  types::OrchestrationContext context;
  context.trace_id = "trace-7";
  context.depth = 2;
  orchestration_ = context;
  auto second = std::make_shared<FakeLlmDriver>();
  second->answer(answer("Teal."));
  ASSERT_TRUE(run("teal", second).has_value());

  const auto system = *second->requests().at(0).system;
  EXPECT_NE(system.find("## Memory"), std::string::npos);
  EXPECT_NE(system.find("User asked: my favourite colour is teal"), std::string::npos);
  EXPECT_NE(system.find("## Orchestration Context\nYou are operating as part of a larger "
                        "orchestration (trace_id=trace-7).\n"),
            std::string::npos);
  EXPECT_NE(system.find("- Call depth: 2/5"), std::string::npos);
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"user: my favourite colour is teal", "assistant: Noted.",
                                      "user: teal", "assistant: Teal."}));
}

TEST_F(AgentLoopTest, McpToolOutcomesAreCountedThroughTheKernel) {
  auto kernel = std::make_shared<FakeKernel>();
  kernel_ = kernel;
  tools_ = {tool("mcp_github_search"), tool("mcp_vesk_vesk_validate"), tool("file_read")};
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext&) {
    return ToolExecution{"x", call.name == "mcp_vesk_vesk_validate"};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"a", "mcp_github_search", {{"q", "x"}}},
                                {"b", "mcp_vesk_vesk_validate", {{"path", "p"}}},
                                {"c", "file_read", {{"path", "p"}}}}));
  // The failed validation keeps the turn going until its third attempt to end it.
  for (int i = 0; i < 3; ++i) driver->answer(answer("done"));

  ASSERT_TRUE(run("look", driver).has_value());

  ASSERT_EQ(kernel->telemetry.size(), 2u);
  EXPECT_EQ(kernel->telemetry[0].first, "mcp_tool_outcomes.jsonl");
  EXPECT_EQ(kernel->telemetry[0].second, (nlohmann::json{{"tool_outcome_key", "mcp_other_ok"}}));
  EXPECT_EQ(kernel->telemetry[1].second, (nlohmann::json{{"tool_outcome_key", "mcp_vesk_err"}}));
}

TEST_F(AgentLoopTest, TelemetryRecordsTheTurnItsIterationsAndCompletions) {
  auto store = memory::open_conversation_telemetry_db(home_.path() / "telemetry.db", 65536);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto run_handle = memory::begin_conversation_run(*store, "agent", "session", "tester",
                                                   std::nullopt, "hi", false);
  ASSERT_TRUE(run_handle.has_value());
  telemetry_ = *run_handle;
  tools_ = {tool("file_read")};
  // A pinned workflow is not the server's tool patch: the turn starts without one.
  session_.sticky_workflow = nlohmann::json{
      {"enabled", true}, {"tool_names", {"file_read"}}, {"clear_on_plain_chat", false}};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "a"}}}}));
  driver->answer(answer("done"));

  ASSERT_TRUE(run("read a", driver).has_value());

  std::vector<std::string> kinds;
  std::vector<nlohmann::json> payloads;
  (*store)->with_db([&](base::Database& db) {
    auto statement = db.prepare("SELECT kind, payload_json FROM conversation_events ORDER BY seq");
    ASSERT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) {
      kinds.push_back(statement->column_text(0));
      payloads.push_back(nlohmann::json::parse(statement->column_text(1)));
    }
  });
  ASSERT_EQ(kinds,
            (std::vector<std::string>{"turn_start", "infer_snapshot", "loop_iteration",
                                      "llm_completion", "loop_iteration", "llm_completion"}));
  EXPECT_EQ(payloads[1], (nlohmann::json{{"active_infer_tool_patch", nullptr},
                                         {"infer_control_plane", nullptr}}));
  EXPECT_EQ(payloads[0]["user_message"], "read a");
  const auto& completion = payloads[3];
  EXPECT_TRUE(completion.contains("api_model"));
  EXPECT_EQ(completion["stop_reason"], "ToolUse");
  EXPECT_EQ(payloads[5]["stop_reason"], "EndTurn");
  EXPECT_TRUE(completion["usage"].contains("cache_read_input_tokens"));
  EXPECT_TRUE(completion["usage"].contains("cache_creation_input_tokens"));
  EXPECT_EQ(
      completion["tool_calls_meta"],
      (nlohmann::json::parse(R"([{"id":"r1","name":"file_read","input_chars":12,)"
                             R"("input_preview":"{\"path\":\"a\"}","input_truncated":false}])")));
}

TEST_F(AgentLoopTest, TelemetryOfARedactedRunKeepsOnlyTheMessageLengthAndCutsLongInputs) {
  auto store = memory::open_conversation_telemetry_db(home_.path() / "telemetry.db", 1 << 20);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto run_handle = memory::begin_conversation_run(*store, "agent", "session", "tester",
                                                   std::nullopt, "hi", true);
  ASSERT_TRUE(run_handle.has_value());
  telemetry_ = *run_handle;
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", std::string(2100, 'x')}}}}));
  driver->answer(answer("done"));

  ASSERT_TRUE(run("sécret", driver).has_value());

  std::vector<nlohmann::json> payloads;
  (*store)->with_db([&](base::Database& db) {
    auto statement = db.prepare(
        "SELECT payload_json FROM conversation_events WHERE kind IN ('turn_start', "
        "'llm_completion') ORDER BY seq");
    ASSERT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) {
      payloads.push_back(nlohmann::json::parse(statement->column_text(0)));
    }
  });
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["user_message"], (nlohmann::json{{"chars", 6}, {"redacted", true}}));
  const auto& meta = payloads[1]["tool_calls_meta"][0];
  EXPECT_EQ(meta["input_chars"], 2100 + 11);  // {"path":"…"}
  EXPECT_EQ(meta["input_preview"].get<std::string>().size(), 2000u);
  EXPECT_EQ(meta["input_truncated"], true);
}

TEST_F(AgentLoopTest, TemporaryMemoryModeNeitherRecallsNorRemembers) {
  controls_.temporary_mode = true;
  auto& counters = agent_loop_counters();
  const auto reads = counters.temp_mode_suppressed_reads_total.load();
  const auto writes = counters.temp_mode_suppressed_writes_total.load();
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Noted."));
  ASSERT_TRUE(run("remember teal", driver).has_value());
  EXPECT_EQ(counters.temp_mode_suppressed_reads_total.load(), reads + 1);
  // Each write the turn would have made is counted where it is refused: the turn's writer at
  // set-up, the graph writes, the session goal and the remembered exchange.
  EXPECT_EQ(counters.temp_mode_suppressed_writes_total.load(), writes + 4);

  controls_.temporary_mode = false;
  auto second = std::make_shared<FakeLlmDriver>();
  second->answer(answer("ok"));
  ASSERT_TRUE(run("teal", second).has_value());
  // Nothing was remembered by the temporary turn.
  EXPECT_EQ(second->requests().at(0).system->find("remember teal"), std::string::npos);
}

TEST_F(AgentLoopTest, OnlyAnAnsweredTurnReportsHowItsReusedProceduresFared) {
  class ReusingWriter final : public GraphMemoryWriter {
   public:
    bool episode_fails = false;
    std::optional<std::string> record_episode(const EpisodeRecord&) override {
      if (episode_fails) return std::nullopt;
      return "e";
    }
    std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
        const EpisodeRecord&) override {
      return {};
    }
    void record_fact(const TurnFact&, const std::vector<std::string>&,
                     const std::string&) override {}
    bool record_pattern(const TurnPatternCandidate&, bool) override { return false; }
    void record_trajectory(const TrajectoryRecord&) override {}
    void record_failure(std::string_view, std::string_view, std::string_view) override {}
    MemoryPromptContext recall(const GraphMemoryControls&, std::string_view, bool) override {
      MemoryPromptContext context;
      context.selected_procedure_ids = {"proc:reused"};
      return context;
    }
  };
  struct Case {
    const char* name;
    std::vector<CompletionResponse> answers;
    AgentLoopOutcome outcome;
    std::uint64_t reported;
    bool episode_fails = false;
  };
  const std::vector<Case> cases = {
      {"answered", {answer("Done.")}, AgentLoopOutcome::Completed, 1},
      // Nothing of a turn whose episode was not written is learned from.
      {"episode not written", {answer("Done.")}, AgentLoopOutcome::Completed, 0, true},
      {"silent", {answer("NO_REPLY")}, AgentLoopOutcome::Silent, 0},
      {"step limit",
       {tool_response({{"c0", "file_read", {{"path", "0"}}}}),
        tool_response({{"c1", "file_read", {{"path", "1"}}}})},
       AgentLoopOutcome::MaxIterations,
       0},
  };
  home_dir_ = home_.path();
  limits_.max_iterations = 2;
  tools_ = {tool("file_read")};
  auto writer = std::make_shared<ReusingWriter>();
  graph_ = writer;
  auto& counters = procedure_learning_counters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->episode_fails = c.episode_fails;
    const auto before =
        counters.procedure_reuse_outcome_ok.load() + counters.procedure_reuse_outcome_error.load();
    auto driver = std::make_shared<FakeLlmDriver>();
    for (const auto& a : c.answers) driver->answer(a);
    auto output = run("use the procedure", driver);
    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(output->outcome, c.outcome);
    EXPECT_EQ(counters.procedure_reuse_outcome_ok.load() +
                  counters.procedure_reuse_outcome_error.load() - before,
              c.reported);
  }
}

TEST_F(AgentLoopTest, ARolloutThatRefusesWritesCountsEachWritePointOfAToolTurn) {
  controls_.rollout_mode = "off";
  tools_ = {tool("file_read")};
  auto& counters = agent_loop_counters();
  const auto refused = counters.rollout_suppressed_writes_total.load();
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "a"}}}}));
  driver->answer(answer("Read."));
  ASSERT_TRUE(run("read a", driver).has_value());
  // The turn's writer at set-up, the session goal of the tool round, the graph writes, the
  // session goal at the end and the remembered exchange.
  EXPECT_EQ(counters.rollout_suppressed_writes_total.load(), refused + 5);
}

// A graph that did not open is reported once per turn, naming the database it was looked for
// in, and the turn is still answered.
TEST_F(AgentLoopTest, AGraphThatDidNotOpenIsReportedWithTheDatabaseItWasExpectedIn) {
  home_dir_ = home_.path();
  graph_error_ = "unable to open database file";
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Still here."));
  base::LogCapture capture;
  auto output = run("hello", driver);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->response, "Still here.");
  std::vector<std::map<std::string, std::string>> reports;
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("VESK graph memory: writer unavailable")) continue;
    EXPECT_EQ(record.level, base::LogLevel::warn);
    EXPECT_EQ(record.target, "velmiros_runtime::agent_loop");
    reports.push_back(text_fields(record));
  }
  const auto agent = base::to_string(session_.agent_id);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (std::map<std::string, std::string>{
                {"agent_id", agent},
                {"error", "unable to open database file"},
                {"expected_db", agent_graph_memory_db_path(home_.path(), agent).string()}}));
}

std::vector<std::string> offered_names(const CompletionRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.tools) names.push_back(tool.name);
  return names;
}

// Small talk is answered without tools unless a flag, a switch or recent tool use says
// otherwise; each stripped model call is counted once.
TEST_F(AgentLoopTest, TheHostConversationGateStripsToolsFromSmallTalk) {
  tools_ = {tool("file_read"), tool("web_fetch")};
  struct Case {
    std::string name;
    std::string user_text;
    types::ManifestMetadata metadata;
    std::map<std::string, std::string, std::less<>> env;
    bool recent_tool_activity = false;
    bool stripped = false;
  };
  const std::vector<Case> cases = {
      {"thanks", "thanks!", {}, {}, false, true},
      {"a work request", "read notes.txt for me", {}, {}, false, false},
      {"flag false keeps tools", "thanks!", {{"suppress_tools_for_turn", false}}, {}, false, false},
      {"flag true strips work",
       "read notes.txt",
       {{"suppress_tools_for_turn", true}},
       {},
       false,
       true},
      {"gate off in capitals", "thanks!", {{"conversation_tool_gate", "OFF"}}, {}, false, false},
      {"strip switched off",
       "thanks!",
       {{"suppress_tools_for_turn", true}},
       {{"VELMIR_DISABLE_HOST_CONVERSATION_TOOL_STRIP", " Yes "}},
       false,
       false},
      {"tools used a minute ago", "ok", {}, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = memory::Session{.id = base::new_uuid_v4(), .agent_id = session_.agent_id};
    if (c.recent_tool_activity)
      session_.last_tool_activity_unix_ms = base::now_unix_millis() - 60'000;
    manifest_.metadata = c.metadata;
    env_ = test_env(c.env);
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("You're welcome."));
    const auto strips = host_conversation_tool_strips_total();

    ASSERT_TRUE(run(c.user_text, driver).has_value());

    ASSERT_EQ(driver->requests().size(), 1u);
    const std::vector<std::string> expected =
        c.stripped ? std::vector<std::string>{}
                   : std::vector<std::string>{"file_read", "web_fetch"};
    EXPECT_EQ(offered_names(driver->requests()[0]), expected);
    EXPECT_EQ(host_conversation_tool_strips_total() - strips, c.stripped ? 1u : 0u);
  }
}

// "/workflow on" pins the agent's core tools for the turns that follow, "/sticky off" frees them
// again; a stored state may expire or end with the next small-talk turn.
TEST_F(AgentLoopTest, StickyWorkflowStateSetsTheToolsOfLaterTurns) {
  tools_ = {tool("web_fetch"), tool("browser_click"), tool("file_read")};
  const std::vector<std::string> all = {"web_fetch", "browser_click", "file_read"};
  const std::vector<std::string> core = {"web_fetch", "file_read"};
  auto turn = [this](const std::string& text) {
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("ok"));
    EXPECT_TRUE(run(text, driver).has_value());
    return driver->requests().empty() ? std::vector<std::string>{}
                                      : offered_names(driver->requests()[0]);
  };
  EXPECT_EQ(turn("fetch the page"), all);
  (void)turn("  /Workflow ON ");  // a command: its offer is not looked at
  ASSERT_TRUE(session_.sticky_workflow.has_value());
  EXPECT_EQ(*session_.sticky_workflow, (nlohmann::json{{"enabled", true},
                                                       {"tool_names", core},
                                                       {"reason", "slash_on"},
                                                       {"clear_on_plain_chat", false}}));
  EXPECT_EQ(turn("fetch the page"), core);
  // The pin reaches the stored session, so a later process keeps it.
  auto loaded = substrate_->sessions().get_session(session_.id);
  ASSERT_TRUE(loaded && *loaded && (*loaded)->sticky_workflow);
  // Only the user's own words are commands; a longer text is a message.
  (void)turn("/sticky off please");
  EXPECT_TRUE(session_.sticky_workflow.has_value());
  // Commands and a message: their offers are not looked at.
  (void)turn("/sticky off");
  EXPECT_FALSE(session_.sticky_workflow.has_value());
  EXPECT_EQ(turn("fetch the page"), all);
  // A request about the agent language gets the deterministic tool set, pinned or not.
  EXPECT_EQ(turn("check my .VESK file"), core);

  struct Stored {
    std::string name;
    nlohmann::json state;
    std::string user_text;
    std::vector<std::string> offered;
    bool kept = true;
  };
  const auto now = base::now_unix_millis();
  const std::vector<Stored> stored_states = {
      {"expired a moment ago",
       {{"enabled", true}, {"tool_names", {"file_read"}}, {"expires_at_unix_ms", now - 1000}},
       "fetch the page",
       all,
       false},
      {"not yet expired",
       {{"enabled", true}, {"tool_names", {"file_read"}}, {"expires_at_unix_ms", now + 600'000}},
       "fetch the page",
       {"file_read"},
       true},
      {"enabled without names restricts nothing",
       {{"enabled", true}, {"tool_names", nlohmann::json::array()}},
       "fetch the page",
       all,
       true},
      {"unreadable state is dropped",
       {{"enabled", "yes"}, {"tool_names", {"file_read"}}},
       "fetch the page",
       all,
       false},
      {"small talk ends a plain-chat state",
       {{"enabled", true}, {"tool_names", {"file_read"}}, {"clear_on_plain_chat", true}},
       "thanks!",
       {},
       false},
      {"small talk keeps any other state",
       {{"enabled", true}, {"tool_names", {"file_read"}}},
       "thanks!",
       {},
       true},
  };
  for (const auto& c : stored_states) {
    SCOPED_TRACE(c.name);
    session_.sticky_workflow = c.state;
    EXPECT_EQ(turn(c.user_text), c.offered);
    EXPECT_EQ(session_.sticky_workflow.has_value(), c.kept);
  }

  // A tool's output is no command, even when it reads like one.
  session_.sticky_workflow = nlohmann::json{{"enabled", true}, {"tool_names", {"file_read"}}};
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext&) {
    return ToolExecution{"/sticky off"};
  };
  auto reader = std::make_shared<FakeLlmDriver>();
  reader->answer(tool_response({{"r1", "file_read", {{"path", "a"}}}}));
  reader->answer(answer("done"));
  ASSERT_TRUE(run("read the file a", reader).has_value());
  ASSERT_EQ(scripted_.count(), 1u);
  EXPECT_TRUE(session_.sticky_workflow.has_value());
}

// A call the model wrote as text takes the one call path of native calls: the hook, the
// required-argument check and the dispatcher see it, and refuse it the same way.
TEST_F(AgentLoopTest, ToolCallsWrittenAsTextRunAndAreRefusedLikeNativeCalls) {
  HookRegistry registry;
  auto hook = std::make_shared<RecordingHook>("shell_exec");
  registry.register_handler(HookEvent::BeforeToolCall, hook);
  hooks_ = &registry;
  auto write = tool("file_write");
  write.input_schema["required"] = {"path"};
  tools_ = {tool("file_read"), tool("shell_exec"), write};
  const auto refusal = turn_texts::hook_blocked("shell_exec", "not on this machine");
  struct Case {
    std::string name;
    std::string input;
    std::string result_prefix;  // what the stored result starts with after the id
  };
  const std::vector<Case> cases = {
      {"file_read", R"({"path":"notes.txt"})", "file_read ran with"},
      {"shell_exec", R"({"command":"rm -rf /"})", "error " + refusal},
      {"file_write", R"({"content":"x"})", "error "},
  };
  for (const auto& c : cases) {
    for (bool as_text : {false, true}) {
      SCOPED_TRACE(c.name + (as_text ? " as text" : " native"));
      scripted_.calls.clear();
      session_ = memory::Session{.id = base::new_uuid_v4(), .agent_id = session_.agent_id};
      auto driver = std::make_shared<FakeLlmDriver>();
      const auto input = nlohmann::json::parse(c.input);
      if (as_text) {
        driver->answer(answer("Let me do that.\n<tool_call>\n{\"name\": \"" + c.name +
                              "\", \"arguments\": " + c.input + "}\n</tool_call>"));
      } else {
        driver->answer(tool_response({{"n1", c.name, input}}));
      }
      driver->answer(answer("Done."));

      auto output = run("please run it", driver);

      ASSERT_TRUE(output.has_value()) << output.error().text();
      EXPECT_EQ(output->response, "Done.");
      const bool runs = c.name == "file_read";
      ASSERT_EQ(scripted_.count(), runs ? 1u : 0u);
      if (runs) {
        EXPECT_EQ(scripted_.calls[0].input, input);
      }
      const auto messages = stored();
      ASSERT_EQ(messages.size(), 4u);
      EXPECT_NE(messages[1].find(" " + c.name + "]"), std::string::npos) << messages[1];
      EXPECT_EQ(messages[1].find("<tool_call>"), std::string::npos);
      if (as_text) {
        EXPECT_NE(messages[1].find("[use recovered_"), std::string::npos);
      }
      EXPECT_NE(messages[2].find(c.result_prefix), std::string::npos) << messages[2];
      if (c.name == "file_write") {
        EXPECT_NE(messages[2].find("path"), std::string::npos);
      }
    }
  }
}

// A fallback model's api_key_env is read only when it names a provider key variable.
TEST_F(AgentLoopTest, FallbackModelReadsOnlyProviderKeyVariables) {
  struct Case {
    std::string variable;
    std::optional<std::string> key_seen;
  };
  const std::vector<Case> cases = {{"DATABASE_PASSWORD", std::nullopt},
                                   {"OPENAI_API_KEY", "sk-provider"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    auto kernel = std::make_shared<FakeKernel>();
    auto backup = std::make_shared<FakeLlmDriver>();
    backup->answer(answer("Answer from the backup."));
    kernel->drivers["backup-model"] = backup;
    std::optional<std::string> key_seen;
    kernel->on_config = [&key_seen](const DriverConfig& config) { key_seen = config.api_key; };
    kernel_ = kernel;
    manifest_.fallback_models = {
        {.provider = "openai", .model = "backup-model", .api_key_env = c.variable}};
    auto primary = std::make_shared<FakeLlmDriver>();
    primary->fail(LlmError::model_not_found("model 'fake-model' does not exist"));
    std::vector<std::string> read;
    env_ = [&read](std::string_view name) -> std::optional<std::string> {
      read.emplace_back(name);
      if (name == "DATABASE_PASSWORD") return "hunter2";
      if (name == "OPENAI_API_KEY") return "sk-provider";
      return std::nullopt;
    };

    auto output = run("hello", primary);

    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(output->response, "Answer from the backup.");
    EXPECT_EQ(key_seen, c.key_seen);
    EXPECT_EQ(std::find(read.begin(), read.end(), "DATABASE_PASSWORD"), read.end());
    env_.reset();
  }
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

// Keeps every write; extracts the one fact it was given.
class RecordingGraphWriter final : public GraphMemoryWriter {
 public:
  std::optional<std::string> record_episode(const EpisodeRecord& episode) override {
    episodes.push_back(episode);
    if (episode_fails) return std::nullopt;
    return "episode-" + std::to_string(episodes.size());
  }
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord&) override {
    return {{TurnFact{fact_text, 0.8f}}, std::nullopt};
  }
  void record_fact(const TurnFact& fact, const std::vector<std::string>& tags,
                   const std::string&) override {
    facts.emplace_back(fact.text, tags);
  }
  bool record_pattern(const TurnPatternCandidate& pattern, bool) override {
    patterns.push_back(pattern.name);
    return true;
  }
  void record_trajectory(const TrajectoryRecord& trajectory) override {
    trajectories.push_back(trajectory);
  }
  void record_failure(std::string_view kind, std::string_view, std::string_view) override {
    failures.emplace_back(kind);
  }
  void record_tool_error(std::string_view tool_name, std::string_view text) override {
    tool_errors.emplace_back(tool_name, text);
  }
  std::expected<std::string, std::string> record_planner_step_episode(
      std::vector<std::string> tools, const nlohmann::json& trace_event) override {
    plan_steps.emplace_back(std::move(tools), trace_event);
    if (plan_steps.size() == failing_plan_step)
      return std::unexpected(std::string("disk I/O error"));
    return "step-" + std::to_string(plan_steps.size());
  }
  std::optional<std::string> persona_traits_line() override { return persona; }
  void count_goal_tool_calls(std::uint32_t tool_calls) override {
    goal_tool_calls.push_back(tool_calls);
  }
  void finalize_goal_turn(std::string_view, std::uint32_t tool_calls) override {
    finalized_goal_turns.push_back(tool_calls);
  }
  void start_post_turn_pass(bool, std::vector<std::string> tools) override {
    post_turn_passes.push_back(std::move(tools));
  }

  std::string fact_text = "Refactor the async trait code";
  bool episode_fails = false;
  std::vector<std::uint32_t> finalized_goal_turns;
  std::vector<std::vector<std::string>> post_turn_passes;
  std::vector<std::pair<std::vector<std::string>, nlohmann::json>> plan_steps;
  std::size_t failing_plan_step = 0;  // the plan step whose write fails, counted from 1
  std::optional<std::string> persona;
  std::vector<std::uint32_t> goal_tool_calls;
  std::vector<EpisodeRecord> episodes;
  std::vector<std::pair<std::string, std::vector<std::string>>> facts;
  std::vector<std::string> patterns;
  std::vector<TrajectoryRecord> trajectories;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> tool_errors;
};

// The orchestration the turn runs in belongs to the base of the prompt: its section comes before
// what the agent's graph adds.
TEST_F(AgentLoopTest, TheOrchestrationSectionComesBeforeTheGraphsPersonaLine) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph->persona = "\n\n[Persona traits active: terse, exact]";
  graph_ = graph;
  orchestration_ = types::OrchestrationContext{};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Done."));
  ASSERT_TRUE(run("summarise the notes", driver).has_value());
  const std::string system = driver->requests().at(0).system.value();
  const auto orchestration = system.find("\n\n## Orchestration Context\n");
  const auto persona = system.find("\n\n[Persona traits active: terse, exact]");
  ASSERT_NE(orchestration, std::string::npos) << system;
  ASSERT_NE(persona, std::string::npos) << system;
  EXPECT_LT(orchestration, persona) << system;
}

// The readiness notes close the turn's prompt: they follow the base prompt, the orchestration
// section and everything the graph adds, whether or not the graph is there.
TEST_F(AgentLoopTest, TheReadinessNotesFollowThePerTurnBlocks) {
  struct Case {
    const char* what;
    bool graph;
  };
  const Case cases[] = {{"with the agent's graph", true}, {"without a graph", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = std::make_shared<RecordingGraphWriter>();
    graph->persona = "\n\n[Persona traits active: terse, exact]";
    graph_ = c.graph ? graph : nullptr;
    orchestration_ = types::OrchestrationContext{};
    readiness_block_ = "\n\n## MCP tool readiness (host snapshot)\nreadiness:\n- calendar: no";
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("Done."));
    ASSERT_TRUE(run("summarise the notes", driver).has_value());
    const std::string system = driver->requests().at(0).system.value();
    EXPECT_TRUE(system.ends_with(readiness_block_)) << system;
    EXPECT_EQ(system.find(readiness_block_), system.size() - readiness_block_.size()) << system;
    EXPECT_NE(system.find("\n\n## Orchestration Context\n"), std::string::npos) << system;
    EXPECT_EQ(system.find("[Persona traits active: terse, exact]") != std::string::npos, c.graph)
        << system;
  }
}

// The session goal counts the tool work that was done: a call refused before it ran adds
// nothing, and an answer whose calls were all refused adds no count at all.
TEST_F(AgentLoopTest, TheSessionGoalCountsOnlyTheCallsThatRan) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph_ = graph;
  tools_ = {tool("file_write"), tool("file_read")};
  hardening_.check_required_params = [](const ToolCall& call, const types::ToolDefinition&) {
    return call.input.contains("path") ? std::nullopt
                                       : std::optional<std::string>("Error: a path is needed");
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response(
      {{"w1", "file_write", nlohmann::json::object()}, {"r1", "file_read", {{"path", "x"}}}}));
  driver->answer(tool_response({{"w2", "file_write", nlohmann::json::object()}}));
  driver->answer(answer("Read it; the write needs a path."));
  ASSERT_TRUE(run("read x and write y", driver).has_value());
  EXPECT_EQ(graph->goal_tool_calls, std::vector<std::uint32_t>{1});
}

// A turn's own log lines are its steps': a tool round adds no line of its own when its call
// runs and answers.
TEST_F(AgentLoopTest, AToolRoundLogsOnlyTheTurnsStepLines) {
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "x"}}}}));
  driver->answer(answer("Read it."));
  base::LogCapture capture;
  ASSERT_TRUE(run("read x", driver).has_value());

  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.target == "velmiros_runtime::agent_loop") lines.push_back(record.message);
  }
  const std::vector<std::string> expected = {"Starting agent loop", "Agent loop iteration",
                                             "Agent loop iteration", "Agent loop completed"};
  EXPECT_EQ(lines, expected);
}

// An episode the graph could not keep takes its facts, pattern and trajectory with it, not the
// rest of the turn's end: the session goal still counts the turn and the learning pass starts.
TEST_F(AgentLoopTest, ALostEpisodeStillCountsTowardTheSessionGoalAndStartsTheLearningPass) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph->episode_fails = true;
  graph_ = graph;
  tools_ = {tool("file_read")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"r1", "file_read", {{"path", "x"}}}}));
  driver->answer(answer("Read it."));
  base::LogCapture capture;
  ASSERT_TRUE(run("read x", driver).has_value());

  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "VESK graph memory: episode write failed; skipping turn "
                               "facts/patterns"));
  EXPECT_TRUE(graph->facts.empty());
  EXPECT_TRUE(graph->trajectories.empty());
  EXPECT_EQ(graph->finalized_goal_turns, std::vector<std::uint32_t>{1});
  ASSERT_EQ(graph->post_turn_passes.size(), 1u);
  EXPECT_EQ(graph->post_turn_passes[0], std::vector<std::string>{"file_read"});
}

// An agent on the language-runtime engine takes its runtime turn over its own graph file before
// the loop answers: the runtime's episode and state are in the graph, its telemetry is reported
// once, and the model's answer is the reply. The runtime is kept for the agent's next turn.
TEST_F(AgentLoopTest, AnAgentOnTheRuntimeEngineTakesItsRuntimeTurnBeforeTheLoopAnswers) {
  home_dir_ = home_.path();
  const auto agent_id = base::to_string(session_.agent_id);
  auto writer = AgentGraphMemoryWriter::open(home_.path(), agent_id);
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  manifest_.vesk_runtime_engine = true;
  env_ = test_env({});
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Hello back."));
  driver->answer(answer("Again."));
  auto first = run("search the web for the deployment pipeline notes and list them", driver);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->response, "Hello back.");
  ASSERT_EQ(runtime_telemetry_.size(), 1u);
  EXPECT_EQ(runtime_telemetry_[0]["turn_status"], "Ok");
  EXPECT_EQ(runtime_telemetry_[0]["partial_success"], false);
  // The turn's result carries the same telemetry for the message reply.
  ASSERT_TRUE(first->vesk_runtime_telemetry);
  EXPECT_EQ(nlohmann::json::parse(*first->vesk_runtime_telemetry), runtime_telemetry_[0]);
  ASSERT_TRUE(
      run("now search the web for the rollback steps of that pipeline", driver).has_value());
  const auto state = (*writer)->with_store(
      [&](vesk::memory::GraphMemoryStore& store) { return store.load_runtime_state(agent_id); });
  ASSERT_TRUE(state && *state && **state);
  EXPECT_EQ((**state)->turn_count, 2u);

  // Switched off for the whole daemon, the prelude does not run.
  env_ = test_env({{"VELMIROS_DISABLE_VESK_RUNTIME_ENGINE", " yes "}});
  driver->answer(answer("Third."));
  auto third = run("search the web for one more pipeline document", driver);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(runtime_telemetry_.size(), 2u);
  EXPECT_FALSE(third->vesk_runtime_telemetry);
}

// In eco mode the runtime engine's turn works on the message the model is sent, the compressed
// one, as the rest of the turn does.
// The loop-recovery patterns are in a new agent's graph before its first prompt is built.
TEST_F(AgentLoopTest, ANewAgentsFirstPromptOffersTheRecoveryPatterns) {
  home_dir_ = home_.path();
  auto writer = AgentGraphMemoryWriter::open(home_.path(), base::to_string(session_.agent_id));
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Done."));
  ASSERT_TRUE(run("the build failed again, read the log and retry the tests", driver).has_value());
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].system);
  EXPECT_NE(requests[0].system->find("## SuggestedPatternCandidates"), std::string::npos)
      << *requests[0].system;
}

// The recovery patterns are the agent's, not the turn's: a turn with a project and a trace
// that seeds them gives them neither.
TEST_F(AgentLoopTest, TheRecoveryPatternsAreSeededWithoutTheTurnsProjectOrTrace) {
  home_dir_ = home_.path();
  const auto agent = base::to_string(session_.agent_id);
  auto writer = AgentGraphMemoryWriter::open(home_.path(), agent);
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  env_ = test_env({{"VESK_MEMORY_PROJECT_SCOPE", "1"}});
  manifest_.metadata["project_id"] = "atlas";
  orchestration_ = types::OrchestrationContext{};
  orchestration_->trace_id = "trace-7";
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Done."));
  ASSERT_TRUE(run("hello", driver).has_value());

  auto nodes = (*writer)->with_store([](vesk::memory::GraphMemoryStore& store) {
    return store.query_nodes_by_type("procedural");
  });
  ASSERT_TRUE(nodes && *nodes);
  std::vector<std::string> seeded;
  for (const auto& node : **nodes) {
    const auto& procedure = std::get<vesk::memory::ProceduralNode>(node.node_type);
    if (!procedure.pattern_name.ends_with("_recovery")) continue;
    seeded.push_back(procedure.pattern_name);
    EXPECT_EQ(node.project_id, std::nullopt) << procedure.pattern_name;
    EXPECT_EQ(procedure.trace_id, std::nullopt) << procedure.pattern_name;
  }
  std::ranges::sort(seeded);
  EXPECT_EQ(seeded, (std::vector<std::string>{"vesk_empty_source_recovery",
                                              "vesk_path_not_found_recovery"}));
}

TEST_F(AgentLoopTest, TheRuntimeEngineTakesTheCompressedMessageInEcoMode) {
  home_dir_ = home_.path();
  const auto agent_id = base::to_string(session_.agent_id);
  auto writer = AgentGraphMemoryWriter::open(home_.path(), agent_id);
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  manifest_.vesk_runtime_engine = true;
  manifest_.metadata["efficient_mode"] = "aggressive";
  env_ = test_env({});
  const std::string original =
      "I think we should move the weekly report to the new dashboard. The report collects sales "
      "figures from every region and mails a summary to the managers. Right now it takes a long "
      "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
      "the last meeting. We could also add a chart per region. Please draft a plan for the move "
      "and list what could go wrong.";
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("Listed."));
  auto output = run(original, driver);
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->compressed_input.has_value());
  ASSERT_NE(*output->compressed_input, original);
  ASSERT_EQ(runtime_telemetry_.size(), 1u);
  auto episodes = (*writer)->with_store(
      [](vesk::memory::GraphMemoryStore& store) { return store.query_nodes_by_type("episode"); });
  ASSERT_TRUE(episodes && *episodes);
  std::vector<std::string> messages;
  // The message's compression is told once, by the loop's episode; the runtime's frame holds
  // only the agent (and a trace when there is one).
  std::size_t with_compression = 0;
  for (const auto& node : **episodes) {
    if (const auto* episode = std::get_if<vesk::memory::EpisodicNode>(&node.node_type)) {
      if (episode->user_message) messages.push_back(*episode->user_message);
      if (!episode->trace_event) continue;
      const auto trace = document::to_json(*episode->trace_event);
      if (trace.contains("compression")) ++with_compression;
      if (trace.contains("agent_id") && !trace.contains("compression")) {
        EXPECT_EQ(trace, (nlohmann::json{{"agent_id", agent_id}})) << trace.dump();
      }
    }
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), *output->compressed_input), messages.end());
  EXPECT_EQ(with_compression, 1u);
}

// A kernel whose approval policy names the language-runtime engine and answers as told.
class EngineApprovalKernel final : public testing::UnavailableKernelHandle {
 public:
  std::optional<bool> answer;  // nullopt: the request fails
  std::vector<std::string> summaries;
  bool requires_approval(std::string_view tool) override { return tool == "vesk_runtime_engine"; }
  HandleResult<bool> request_approval(std::string_view, std::string_view tool,
                                      std::string_view summary) override {
    summaries.push_back(std::string(tool) + ": " + std::string(summary));
    if (answer) return *answer;
    return std::unexpected(KernelHandleError::unavailable("approvals are offline"));
  }
};

// With the engine's approval required, a denied or failed request skips the runtime turn with
// one warning and the loop answers as usual; a granted one lets it run.
TEST_F(AgentLoopTest, TheRuntimeEngineRunsOnlyAfterItsApprovalIsGranted) {
  home_dir_ = home_.path();
  auto writer = AgentGraphMemoryWriter::open(home_.path(), base::to_string(session_.agent_id));
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  manifest_.vesk_runtime_engine = true;
  auto kernel = std::make_shared<EngineApprovalKernel>();
  kernel_ = kernel;
  auto driver = std::make_shared<FakeLlmDriver>();
  const std::string message = "search the web for the deployment pipeline notes";

  struct Case {
    std::optional<bool> answer;
    std::string warning;  // empty: the engine runs
  };
  const Case cases[] = {
      {false, "vesk-runtime-engine: human approval denied \u2014 continuing with Marlquin loop"},
      {std::nullopt,
       "vesk-runtime-engine: approval request failed \u2014 continuing with Marlquin loop"},
      {true, ""},
  };
  for (const auto& c : cases) {
    kernel->answer = c.answer;
    runtime_telemetry_.clear();
    driver->answer(answer("Answered."));
    base::LogCapture capture;
    auto output = run(message, driver);
    ASSERT_TRUE(output.has_value()) << c.warning;
    EXPECT_EQ(output->response, "Answered.") << c.warning;
    EXPECT_EQ(runtime_telemetry_.size(), c.warning.empty() ? 1u : 0u) << c.warning;
    std::vector<base::LogRecord> warnings;
    for (const auto& record : capture.records()) {
      if (record.message.find("continuing with Marlquin loop") != std::string::npos) {
        warnings.push_back(record);
      }
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.warning;
    EXPECT_EQ(warnings[0].level, base::LogLevel::warn);
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].target, "velmiros_runtime::agent_loop");
  }
  EXPECT_EQ(kernel->summaries,
            std::vector<std::string>(3,
                                     "vesk_runtime_engine: tester requests vesk-runtime-engine "
                                     "(message " +
                                         std::to_string(message.size()) + " chars)"));
}

// The episode of a turn carries its trace event (how the user message was compressed, the
// trace id, the agent's adaptive-eco state), its project and tool tags; the first turn with a
// graph seeds the loop-recovery patterns once; the learning switches decide what else is kept.
TEST_F(AgentLoopTest, TheTurnsEpisodeCarriesItsTraceEventTagsAndSeeds) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph_ = graph;
  home_dir_ = home_.path();
  tools_ = {tool("web_search"), tool("file_read")};
  orchestration_ = types::OrchestrationContext{};
  orchestration_->trace_id = "trace-7";
  manifest_.metadata = {{"efficient_mode", "balanced"},
                        {"adaptive_eco", {{"effective_mode", "balanced"}, {"turns", 3}}},
                        {"project_id", "  alpha "}};
  env_ = test_env({{"VESK_MEMORY_PROJECT_SCOPE", "yes"}});
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response({{"s1", "web_search", {{"query", "weather"}}}}));
  driver->answer(answer("It is sunny."));

  ASSERT_TRUE(
      run("search the web for the weather in the basically quite sunny city", driver).has_value());

  ASSERT_EQ(graph->episodes.size(), 1u);
  const auto& episode = graph->episodes[0];
  EXPECT_EQ(episode.project_id, "alpha");
  EXPECT_EQ(episode.tags, (std::vector<std::string>{"trace_id:trace-7", "tool:search_web"}));
  ASSERT_TRUE(episode.trace_event.has_value());
  const auto& event = *episode.trace_event;
  EXPECT_EQ(event["agent_id"], base::to_string(session_.agent_id));
  EXPECT_EQ(event["trace_id"], "trace-7");
  EXPECT_EQ(event["adaptive_eco"], manifest_.metadata["adaptive_eco"]);
  EXPECT_EQ(event["compression"]["mode"], "balanced");
  EXPECT_GT(event["compression"]["original_tokens_est"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(event["compression"]["semantic_preservation_score"].is_number());
  // Facts carry the trace tag and their topics, not the tool tags.
  ASSERT_EQ(graph->facts.size(), 1u);
  EXPECT_EQ(graph->facts[0].second, (std::vector<std::string>{"trace_id:trace-7", "topic:rust"}));
  ASSERT_EQ(graph->trajectories.size(), 1u);
  EXPECT_EQ(graph->trajectories[0].steps.size(), 1u);
  EXPECT_EQ(graph->patterns, (std::vector<std::string>{"vesk_empty_source_recovery",
                                                       "vesk_path_not_found_recovery"}));
  const auto marker =
      loop_recovery_marker_path(home_.path() / "agents" / base::to_string(session_.agent_id));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Learning off: the next turn writes its episode, but neither a trajectory nor failures,
  // and the seeded agent is not seeded again.
  env_ = test_env({{"VESK_LEARNING", " Off "}});
  orchestration_.reset();
  auto second = std::make_shared<FakeLlmDriver>();
  second->answer(tool_response({{"m1", "file_read", {{"path", "a"}}}, {"m2", "file_read", {}}}));
  second->answer(answer("Read it."));
  hooks_ = nullptr;
  auto required = tool("file_read");
  required.input_schema["required"] = {"path"};
  tools_ = {required};
  ASSERT_TRUE(run("read the file a", second).has_value());
  ASSERT_EQ(graph->episodes.size(), 2u);
  EXPECT_FALSE(graph->episodes[1].trace_event->contains("trace_id"));
  EXPECT_EQ(graph->trajectories.size(), 1u);
  EXPECT_TRUE(graph->failures.empty());
  EXPECT_EQ(graph->patterns.size(), 2u);

  // Only the marker tells a seeded agent: with it deleted, the next turn seeds again.
  std::filesystem::remove(marker);
  auto third = std::make_shared<FakeLlmDriver>();
  third->answer(answer("Hello."));
  ASSERT_TRUE(run("hi", third).has_value());
  EXPECT_EQ(graph->patterns.size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The trajectory keeps the step the tool dispatcher recorded for each call: its id from the
// call's id, its time and its telemetry.
TEST_F(AgentLoopTest, EachToolCallLeavesTheStepTheDispatcherRecorded) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph_ = graph;
  home_dir_ = home_.path();
  tools_ = {tool("velmiros_no_such_tool")};
  dispatch_ = make_tool_dispatch(ToolRunContext{});
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response(
      {{"c1", "velmiros_no_such_tool", {{"n", 1}}}, {"c2", "velmiros_no_such_tool", {{"n", 2}}}}));
  driver->answer(answer("Neither ran."));
  const auto before = base::now_unix_millis();
  ASSERT_TRUE(run("try the tool twice", driver).has_value());

  ASSERT_EQ(graph->trajectories.size(), 1u);
  const auto& steps = graph->trajectories[0].steps;
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string id = "c" + std::to_string(i + 1);
    EXPECT_EQ(steps[i].step_id, "s_" + std::to_string(i) + "_" + id);
    EXPECT_EQ(steps[i].tool, "velmiros_no_such_tool");
    EXPECT_FALSE(steps[i].success);
    EXPECT_GE(steps[i].timestamp_ms, before);
    ASSERT_TRUE(steps[i].tool_telemetry) << i;
    EXPECT_EQ((*steps[i].tool_telemetry)["tool_use_id"], id);
    EXPECT_EQ((*steps[i].tool_telemetry)["is_error"], true);
  }
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;

// The planner's reply: a deterministic plan of the given steps.
InferReply plan_reply(nlohmann::ordered_json steps) {
  nlohmann::ordered_json reply = InferReply::answer_value("", 12, 4);
  reply["output"]["structured"] = {{"kind", "deterministic_plan"},
                                   {"plan", {{"steps", std::move(steps)}, {"confidence", 0.9}}},
                                   {"follow_ups", {"check the rest"}}};
  return InferReply{.body = reply.dump()};
}

// An agent on the native inference stack: its first iteration asks the fake inference server
// for a plan over a server-side session, runs the plan through the turn's tools (one optional
// step fails) and answers with the plan's summary; the next turn reuses the session, and a
// reply without a plan leaves the turn to the model.
TEST_F(AgentLoopTest, ANativeInferenceAgentIsAnsweredByItsPlanOverAReusedSession) {
  FakeInferServer server;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read"), tool("file_list")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()},
                   {"VELMIR_PLANNER_MODE", "1"},
                   {"VELMIR_NATIVE_INFER_API_KEY", "k"}});
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext&) {
    if (call.input.value("path", "") == "missing")
      return ToolExecution{"Error: no such file", true};
    return ToolExecution{call.name + " ok"};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("From the model."));

  const std::string session_id = "8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b";
  server.enqueue(InferReply::session(session_id, 1, "h1"));
  server.enqueue(plan_reply(
      {{{"id", "a"}, {"tool", "file_list"}, {"args", {{"path", "."}}}},
       {{"id", "b"}, {"tool", "file_read"}, {"args", {{"path", "missing"}}}, {"optional", true}}}));
  auto planned = run("list the files of the project and read the readme", driver);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  EXPECT_EQ(planned->outcome, AgentLoopOutcome::PlannerCompleted);
  EXPECT_EQ(planned->response,
            "Plan completed (1 steps, 1 skipped).\n{\n  \"output\": \"file_list ok\"\n}"
            "\n\nHost follow-ups (from inference `structured.follow_ups`):\n- check the rest\n");
  EXPECT_EQ(scripted_.count(), 2u);
  EXPECT_EQ(driver->requests().size(), 0u);
  auto loaded = substrate_->sessions().get_session(session_.id);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->infer_control_plane);
  EXPECT_EQ(base::to_string((*loaded)->infer_control_plane->infer_session_id), session_id);
  EXPECT_EQ(stored().back(), "assistant: " + planned->response);

  // The next turn takes a turn on the same session; a reply without a plan goes to the model.
  server.enqueue(InferReply::answer("no plan"));
  auto legacy = run("now read the changelog file of the project", driver);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message;
  EXPECT_EQ(legacy->response, "From the model.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/velmir/v1/infer/session/" + session_id + "/turn");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  // A request that is not about the agent language puts no tool ceiling on the session.
  EXPECT_FALSE(nlohmann::json::parse(requests[2].body).contains("tool_patch"));
  auto created = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(created["static_bundle"]["policy"]["allow_tools"],
            (nlohmann::json{"file_read", "file_list"}));
  EXPECT_EQ(created["static_bundle"]["agent_snapshot"]["tool_allowlist"],
            (nlohmann::json{"file_read", "file_list"}));
}

// A completed plan that fetched from the web is answered by the agent's own model, which is
// shown the plan's calls and their results as tool blocks, with no tools of its own to call.
TEST_F(AgentLoopTest, APlanThatUsedTheWebIsAnsweredFromItsToolBlocks) {
  FakeInferServer server;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("web_fetch")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()},
                   {"VELMIR_PLANNER_MODE", "1"},
                   {"VELMIR_INFER_SESSION_MODE", "off"}});
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext&) {
    return ToolExecution{"the page says 42"};
  };
  server.enqueue(plan_reply(
      {{{"id", "a"}, {"tool", "web_fetch"}, {"args", {{"url", "https://example.org/"}}}}}));
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("The page says 42."));

  auto planned = run("fetch https://example.org/ and tell me what it says", driver);

  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  EXPECT_EQ(planned->outcome, AgentLoopOutcome::PlannerCompleted);
  EXPECT_EQ(planned->response, "The page says 42.");
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_TRUE(requests[0].system->ends_with(
      "Do not refuse to answer solely because financial or live data may be delayed; use "
      "whatever concrete values appear in the results."));
  const auto sent = render_all(requests[0].messages);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2], "assistant: [use planner_a web_fetch]");
  EXPECT_EQ(sent.back(), "user: [result planner_a {\n  \"output\": \"the page says 42\"\n}]");
}

// A kernel that keeps the orchestration trace entries it is given.
class TraceRecordingKernel final : public testing::UnavailableKernelHandle {
 public:
  void record_orchestration_trace(types::OrchestrationTraceEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<nlohmann::ordered_json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& entry : entries_) out.push_back(entry.event_type);
    return out;
  }
  std::vector<types::OrchestrationTraceEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<types::OrchestrationTraceEntry> entries_;
};

// A reply the planner does not run: the server's validation refused its tool calls (whatever
// plan it holds), or it found no plan. Each leaves the turn to the model and its reason in the
// turn's trace.
TEST_F(AgentLoopTest, AReplyThatIsNotARunnablePlanLeavesTheTurnToTheModelWithItsReason) {
  FakeInferServer server;
  auto kernel = std::make_shared<TraceRecordingKernel>();
  kernel_ = kernel;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()}, {"VELMIR_PLANNER_MODE", "1"}});
  const auto plan = plan_reply({{{"id", "a"}, {"tool", "file_read"}, {"args", {{"path", "x"}}}}});
  const auto refused = [&](nlohmann::ordered_json details) {
    auto body = nlohmann::ordered_json::parse(plan.body);
    body["validation"]["tool_calls_ok"] = false;
    body["validation"]["violation_details"] = std::move(details);
    return InferReply{.body = body.dump()};
  };
  const auto invalid = [](nlohmann::ordered_json structured) {
    auto body = InferReply::answer_value("", 1, 1);
    body["output"]["structured"] = std::move(structured);
    return InferReply{.body = body.dump()};
  };
  struct Case {
    std::string name;
    InferReply reply;
    std::optional<std::string> reason;  // of the trace's fallback event; none: no event
  };
  const Case cases[] = {
      {"refused with codes",
       refused({{{"code", "a"}, {"message", "m"}},
                {{"code", "b"}, {"message", "m"}, {"category", "tools"}},
                {{"code", "c"}, {"message", "m"}, {"path", "$.steps[0]"}}}),
       "server_validation_failed: a,b,c"},
      {"refused without details", refused(nlohmann::ordered_json::array()),
       "server_validation_failed: "},
      {"invalid plan with a reason",
       invalid({{"kind", "planner_invalid_plan"}, {"reason", "no tool fits"}}), "no tool fits"},
      {"invalid plan without a reason", invalid({{"kind", "planner_invalid_plan"}, {"reason", 3}}),
       "infer_planner_invalid_plan"},
      {"another kind", invalid({{"kind", "plan"}}), std::nullopt},
  };
  server.enqueue(InferReply::session("8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b", 1, "h1"));
  auto driver = std::make_shared<FakeLlmDriver>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = kernel->events().size();
    server.enqueue(c.reply);
    driver->answer(answer("From the model."));
    auto turn = run("read the file x of the project for me please", driver);
    ASSERT_TRUE(turn.has_value()) << turn.error().message;
    EXPECT_EQ(turn->response, "From the model.");
    EXPECT_EQ(scripted_.count(), 0u);
    const auto events = kernel->events();
    std::vector<std::string> reasons;
    for (auto i = before; i < events.size(); ++i) {
      if (events[i].value("type", "") == "plan_fallback") reasons.push_back(events[i]["reason"]);
    }
    EXPECT_EQ(reasons, c.reason ? std::vector<std::string>{*c.reason} : std::vector<std::string>{});
  }
}

// A planner turn inside an orchestration traces into the orchestration's trace, under its
// orchestrator and with the agent that called this one; outside one, into a trace of its own.
TEST_F(AgentLoopTest, APlannerFallbackIsTracedIntoTheOrchestrationTheTurnRunsIn) {
  FakeInferServer server;
  auto kernel = std::make_shared<TraceRecordingKernel>();
  kernel_ = kernel;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()},
                   {"VELMIR_PLANNER_MODE", "1"},
                   {"VELMIR_INFER_SESSION_MODE", "off"}});
  const auto orchestrator = base::new_uuid_v4();
  const auto caller = base::new_uuid_v4();
  types::OrchestrationContext context;
  context.orchestrator_id = orchestrator;
  context.call_chain = {orchestrator, caller, session_.agent_id};
  context.trace_id = "trace-planner-1";
  struct Case {
    std::optional<types::OrchestrationContext> context;
    std::optional<std::string> trace_id;  // none: a fresh one
    base::Uuid orchestrator;
    std::optional<base::Uuid> parent;
  };
  const Case cases[] = {
      {context, "trace-planner-1", orchestrator, caller},
      {std::nullopt, std::nullopt, session_.agent_id, std::nullopt},
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace_id.value_or("no orchestration"));
    orchestration_ = c.context;
    auto body = InferReply::answer_value("", 1, 1);
    body["output"]["structured"] = {{"kind", "planner_invalid_plan"}, {"reason", "no tool fits"}};
    server.enqueue(InferReply{.body = body.dump()});
    driver->answer(answer("From the model."));
    const auto before = kernel->entries().size();
    ASSERT_TRUE(run("read the file x of the project for me please", driver).has_value());
    const auto entries = kernel->entries();
    ASSERT_EQ(entries.size(), before + 1);
    const auto& entry = entries.back();
    EXPECT_EQ(entry.event_type.value("type", ""), "plan_fallback");
    if (c.trace_id) {
      EXPECT_EQ(entry.trace_id, *c.trace_id);
    } else {
      EXPECT_TRUE(base::parse_uuid(entry.trace_id).has_value()) << entry.trace_id;
    }
    EXPECT_EQ(entry.orchestrator_id, c.orchestrator);
    EXPECT_EQ(entry.agent_id, session_.agent_id);
    EXPECT_EQ(entry.parent_agent_id, c.parent);
  }
}

// A graph that is never free for a snapshot; it keeps the waits it was given.
class BusyGraphWriter final : public GraphMemoryWriter {
 public:
  std::optional<std::string> record_episode(const EpisodeRecord&) override { return "e"; }
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord&) override {
    return {};
  }
  void record_fact(const TurnFact&, const std::vector<std::string>&, const std::string&) override {}
  bool record_pattern(const TurnPatternCandidate&, bool) override { return false; }
  void record_trajectory(const TrajectoryRecord&) override {}
  void record_failure(std::string_view, std::string_view, std::string_view) override {}
  std::expected<SnapshotMemoryNodes, SnapshotNodesError> snapshot_nodes(
      const vesk::memory::MemorySnapshotLimits&, std::chrono::milliseconds wait) override {
    waits.push_back(wait);
    return std::unexpected(SnapshotNodesError{SnapshotNodesError::Kind::LockTimeout, {}});
  }
  std::vector<std::chrono::milliseconds> waits;
};

// A graph that stays busy past the snapshot's wait costs the planner, not the turn: nothing
// goes to the inference server and the model answers. The wait is the plan's wall time while
// that is shorter than ten seconds.
TEST_F(AgentLoopTest, AGraphBusyPastTheSnapshotWaitLeavesTheTurnToTheModel) {
  FakeInferServer server;
  auto graph = std::make_shared<BusyGraphWriter>();
  graph_ = graph;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()}, {"VELMIR_PLANNER_MODE", "1"}});
  auto driver = std::make_shared<FakeLlmDriver>();
  const std::optional<std::uint64_t> wall_times[] = {2500, std::nullopt, 60000};
  const std::string waited[] = {"2500", "10000", "10000"};
  for (std::size_t i = 0; i < std::size(wall_times); ++i) {
    limits_.planner_max_wall_ms = wall_times[i];
    driver->answer(answer("From the model."));
    base::LogCapture capture;
    auto turn = run("read the file x of the project for me please", driver);
    ASSERT_TRUE(turn.has_value()) << turn.error().message;
    EXPECT_EQ(turn->response, "From the model.");
    // The warning names the agent by its id, as the planner's other events do.
    std::vector<std::map<std::string, std::string>> timeouts;
    for (const auto& record : capture.records()) {
      if (record.message ==
          "snapshot build lock timed out (" + waited[i] + "ms) \u2014 skipping planner this turn") {
        timeouts.push_back(text_fields(record));
      }
    }
    EXPECT_EQ(timeouts, (std::vector<std::map<std::string, std::string>>{
                            {{"agent", base::to_string(session_.agent_id)}}}))
        << waited[i];
  }
  EXPECT_TRUE(server.requests().empty());
  // Each turn's set-up looks first (for at most five seconds) whether the snapshot would carry
  // the persona.
  using std::chrono::milliseconds;
  EXPECT_EQ(graph->waits, (std::vector<milliseconds>{milliseconds(5000), milliseconds(2500),
                                                     milliseconds(5000), milliseconds(10000),
                                                     milliseconds(5000), milliseconds(10000)}));
}

// A graph whose block, persona line and snapshot are set by the test.
class PromptGraphWriter final : public GraphMemoryWriter {
 public:
  enum class Snapshot { Persona, NoPersona, LockTimeout, QueryError };

  std::optional<std::string> record_episode(const EpisodeRecord&) override { return "e"; }
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord&) override {
    return {};
  }
  void record_fact(const TurnFact&, const std::vector<std::string>&, const std::string&) override {}
  bool record_pattern(const TurnPatternCandidate&, bool) override { return false; }
  void record_trajectory(const TrajectoryRecord&) override {}
  void record_failure(std::string_view, std::string_view, std::string_view) override {}
  MemoryPromptContext recall(const GraphMemoryControls&, std::string_view, bool) override {
    MemoryPromptContext context;
    context.known_facts = {"the build uses ninja"};
    context.selection_debug.push_back(
        {.block = "KnownFacts", .selected_line = "the build uses ninja"});
    return context;
  }
  std::optional<std::string> persona_traits_line() override {
    ++persona_reads;
    return std::string(kPersonaLine);
  }
  std::expected<SnapshotMemoryNodes, SnapshotNodesError> snapshot_nodes(
      const vesk::memory::MemorySnapshotLimits&, std::chrono::milliseconds wait) override {
    waits.push_back(wait);
    switch (snapshot) {
      case Snapshot::Persona: {
        SnapshotMemoryNodes nodes;
        nodes.persona.emplace_back();
        return nodes;
      }
      case Snapshot::NoPersona:
        return SnapshotMemoryNodes{};
      case Snapshot::LockTimeout:
        return std::unexpected(SnapshotNodesError{SnapshotNodesError::Kind::LockTimeout, {}});
      case Snapshot::QueryError:
        break;
    }
    return std::unexpected(SnapshotNodesError{SnapshotNodesError::Kind::Query, "disk I/O error"});
  }

  static constexpr std::string_view kPersonaLine =
      "\n\n[Persona traits active: terse (strength=0.50)]";
  Snapshot snapshot = Snapshot::NoPersona;
  std::vector<std::chrono::milliseconds> waits;
  int persona_reads = 0;
};

// The prompt's blocks come in their order: the orchestration context, the conversational-turn
// note, the memory-graph block, then the persona line; the block's selections are logged.
TEST_F(AgentLoopTest, TheTurnsPromptBlocksComeInTheirOrder) {
  auto graph = std::make_shared<PromptGraphWriter>();
  graph_ = graph;
  types::OrchestrationContext context;
  context.trace_id = "trace-9";
  orchestration_ = context;
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("You're welcome."));
  base::LogCapture capture;
  ASSERT_TRUE(run("thanks!", driver).has_value());

  const auto system = *driver->requests().at(0).system;
  const std::vector<std::string_view> blocks = {"## Orchestration Context\n",
                                                turn_texts::kConversationalTurn, "## KnownFacts",
                                                PromptGraphWriter::kPersonaLine};
  std::size_t from = 0;
  for (const auto block : blocks) {
    const auto at = system.find(block);
    ASSERT_NE(at, std::string::npos) << block;
    EXPECT_GE(at, from) << block << " is out of order in:\n" << system;
    from = at;
  }
  std::vector<std::string> why;
  for (const auto& record : capture.records()) {
    if (record.message != "graph-memory why_selected diagnostics (non-streaming)") continue;
    for (const auto& field : record.fields) {
      if (field.key == "why_selected") why.push_back(std::get<std::string>(field.value));
    }
  }
  ASSERT_EQ(why.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(why[0]),
      nlohmann::json::parse(R"([{"block":"KnownFacts","selected_line":"the build uses ninja"}])"));
}

// A planner turn whose snapshot will carry the persona leaves it out of the system prompt; a
// snapshot without one, a graph that is not free within five seconds (with a warning) or one
// that cannot be read keep it in, as does a turn the planner does not take (its set-up does not
// look at the snapshot).
TEST_F(AgentLoopTest, APlannerTurnWhoseSnapshotCarriesThePersonaLeavesItOutOfThePrompt) {
  FakeInferServer server;  // answers nothing: each planner attempt falls back to the model
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read")};
  using Snapshot = PromptGraphWriter::Snapshot;
  struct Case {
    std::string name;
    Snapshot snapshot;
    bool planner;
    bool persona_in_prompt;
    bool warned;
  };
  const Case cases[] = {
      {"persona in the snapshot", Snapshot::Persona, true, false, false},
      {"no persona in the snapshot", Snapshot::NoPersona, true, true, false},
      {"graph busy", Snapshot::LockTimeout, true, true, true},
      {"graph unreadable", Snapshot::QueryError, true, true, false},
      {"planner off", Snapshot::Persona, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = std::make_shared<PromptGraphWriter>();
    graph->snapshot = c.snapshot;
    graph_ = graph;
    env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()},
                     {"VELMIR_PLANNER_MODE", c.planner ? "1" : "0"},
                     {"VELMIR_INFER_SESSION_MODE", "off"}});
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("From the model."));
    base::LogCapture capture;
    ASSERT_TRUE(run("read the file x of the project for me please", driver).has_value());

    const auto system = *driver->requests().at(0).system;
    EXPECT_EQ(system.find(PromptGraphWriter::kPersonaLine) != std::string::npos,
              c.persona_in_prompt);
    EXPECT_EQ(graph->persona_reads, c.persona_in_prompt ? 1 : 0);
    if (c.planner) {
      ASSERT_FALSE(graph->waits.empty());
      EXPECT_EQ(graph->waits.front(), std::chrono::milliseconds(5000));
    } else {
      EXPECT_TRUE(graph->waits.empty());
    }
    EXPECT_EQ(capture.contains(base::LogLevel::warn,
                               "snapshot preflight lock timed out (5s) \u2014 skipping persona "
                               "suppression"),
              c.warned);
  }
}

// A turn's trajectory carries the project the environment names (as written; the node alone
// is trimmed), the agent program's source hash, and from the agent's second turn with vitals on
// the change of its trust.
TEST_F(AgentLoopTest, ATurnsTrajectoryCarriesItsProjectSourceHashAndTrustChange) {
  home_dir_ = home_.path();
  const auto agent = base::to_string(session_.agent_id);
  auto writer = AgentGraphMemoryWriter::open(home_.path(), agent);
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  env_ = test_env({{"VESK_MEMORY_PROJECT_ID", " atlas "}, {"VESK_SOURCE_HASH", " abc123 "}});
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("The first answer."));
  driver->answer(answer("The second answer."));
  ASSERT_TRUE(run("summarise the report for me please", driver).has_value());
  ASSERT_TRUE(run("now summarise the appendix for me please", driver).has_value());

  auto rows = (*writer)->with_store([&](vesk::memory::GraphMemoryStore& store) {
    return vesk::memory::list_trajectories(store, agent, std::nullopt, 10);
  });
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((**rows).size(), 2u);
  std::size_t with_change = 0;
  for (const auto& row : **rows) {
    EXPECT_EQ(row.project_id, " atlas ");
    EXPECT_EQ(row.vesk_source_hash, "abc123");
    if (row.fitness_delta) ++with_change;
    auto node = (*writer)->with_store([&](vesk::memory::GraphMemoryStore& store) {
      return store.read_node(*row.graph_trajectory_node_id);
    });
    ASSERT_TRUE(node && *node && **node);
    EXPECT_EQ((**node)->project_id, "atlas");
    const auto& payload = std::get<vesk::memory::TrajectoryNode>((**node)->node_type);
    EXPECT_EQ(payload.project_id, " atlas ");
    EXPECT_EQ(payload.fitness_delta, row.fitness_delta);
  }
  EXPECT_EQ(with_change, 1u);
}

// The semantic nodes' facts of the agent's graph with their owners, sorted.
std::vector<std::string> stored_facts(AgentGraphMemoryWriter& writer) {
  std::vector<std::string> facts;
  auto nodes = writer.with_store(
      [](vesk::memory::GraphMemoryStore& store) { return store.query_nodes_by_type("semantic"); });
  if (!nodes || !*nodes) return facts;
  for (const auto& node : **nodes) {
    if (const auto* fact = std::get_if<vesk::memory::SemanticNode>(&node.node_type))
      facts.push_back(fact->fact + " @" + node.agent_id);
  }
  std::ranges::sort(facts);
  return facts;
}

// A planner turn over the agent's own graph: its snapshot carries the agent's recent nodes (not
// another agent's), a completed plan writes its graph writes into the graph, and the next
// turn's snapshot carries them; a plan that fails writes none of its own.
TEST_F(AgentLoopTest, APlannerTurnCarriesTheAgentsGraphNodesAndACompletedPlanWritesIntoIt) {
  namespace vm = vesk::memory;
  FakeInferServer server;
  home_dir_ = home_.path();
  const auto agent = base::to_string(session_.agent_id);
  auto writer = AgentGraphMemoryWriter::open(home_.path(), agent);
  ASSERT_TRUE(writer) << writer.error().text();
  graph_ = *writer;
  const auto seed = [&](std::string fact, std::string owner) {
    auto nodes =
        vm::graph_writes_to_memory_nodes({{"semantic", fact, vm::Value(), std::nullopt}}, owner);
    ASSERT_TRUE(nodes);
    const auto written = (*writer)->with_store(
        [&](vm::GraphMemoryStore& store) { return store.write_node(nodes->front()).has_value(); });
    ASSERT_TRUE(written && *written);
  };
  seed("the build uses ninja", agent);
  seed("another agent's secret", "9f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f");
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  tools_ = {tool("file_read")};
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server.base_url()}, {"VELMIR_PLANNER_MODE", "1"}});
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext&) {
    if (call.input.value("path", "") == "missing")
      return ToolExecution{"Error: no such file", true};
    return ToolExecution{"read ok"};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("From the model."));

  const std::string session_id = "8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b";
  auto planned = plan_reply({{{"id", "a"}, {"tool", "file_read"}, {"args", {{"path", "x"}}}}});
  auto body = nlohmann::ordered_json::parse(planned.body);
  body["output"]["structured"]["plan"]["graph_writes"] = {
      {{"node_type", "Semantic"}, {"label", "deploys run on fridays"}},
      {{"node_type", "procedural"},
       {"label", "read then answer"},
       {"payload", {{"tool_sequence", {"file_read"}}}},
       {"fitness_delta", 0.25}}};
  planned.body = body.dump();
  server.enqueue(InferReply::session(session_id, 1, "h1"));
  server.enqueue(planned);
  auto first = run("read the file x of the project and tell me what it says", driver);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->outcome, AgentLoopOutcome::PlannerCompleted);

  auto created = nlohmann::json::parse(server.requests()[0].body);
  const auto& snapshot = created["static_bundle"]["agent_snapshot"];
  ASSERT_EQ(snapshot["semantic"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["semantic"][0]["node_type"]["fact"], "the build uses ninja");
  EXPECT_EQ(snapshot["semantic"][0]["agent_id"], agent);
  EXPECT_EQ(stored_facts(**writer),
            (std::vector<std::string>{
                "another agent's secret @9f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
                "deploys run on fridays @" + agent, "the build uses ninja @" + agent}));
  const auto procedures = (*writer)->with_store(
      [](vm::GraphMemoryStore& store) { return store.query_nodes_by_type("procedural"); });
  ASSERT_TRUE(procedures && *procedures);
  // Beside the recovery patterns seeded for every agent.
  const auto planned_procedure =
      std::ranges::find_if(**procedures, [](const vm::VeskMemoryNode& node) {
        return std::get<vm::ProceduralNode>(node.node_type).pattern_name == "read then answer";
      });
  ASSERT_NE(planned_procedure, (*procedures)->end());
  const auto& procedure = std::get<vm::ProceduralNode>(planned_procedure->node_type);
  EXPECT_EQ(planned_procedure->agent_id, agent);
  // A new pattern's fitness is its confidence (0.75 by default), moved by the delta.
  EXPECT_FLOAT_EQ(procedure.fitness.value_or(0), 1.0f);

  // The next turn's snapshot holds the plan's fact: the session is patched with it. Its plan
  // fails at a step that may not fail, so its own graph write is dropped.
  auto failing =
      plan_reply({{{"id", "b"}, {"tool", "file_read"}, {"args", {{"path", "missing"}}}}});
  body = nlohmann::ordered_json::parse(failing.body);
  body["output"]["structured"]["plan"]["graph_writes"] = {
      {{"node_type", "semantic"}, {"label", "the missing file exists"}}};
  failing.body = body.dump();
  server.enqueue(InferReply::session(session_id, 2, "h2"));
  server.enqueue(failing);
  auto second = run("now read the missing file of the project", driver);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->response, "From the model.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "PATCH");
  auto patch = nlohmann::json::parse(requests[2].body);
  std::vector<std::string> carried;
  for (const auto& node : patch["agent_snapshot"]["semantic"])
    carried.push_back(node["node_type"]["fact"]);
  std::ranges::sort(carried);
  EXPECT_EQ(carried, (std::vector<std::string>{"deploys run on fridays", "the build uses ninja"}));
  const auto facts = stored_facts(**writer);
  EXPECT_EQ(std::ranges::count(facts, "the missing file exists @" + agent), 0) << facts.size();
}

class PlannedTurnTest : public AgentLoopTest {
 protected:
  void SetUp() override {
    manifest_.model.provider = "veskcode";
    manifest_.model.model = "veskcode";
    env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server_.base_url()},
                     {"VELMIR_PLANNER_MODE", "1"},
                     {"VELMIR_INFER_SESSION_MODE", "off"}});
  }
  FakeInferServer server_;
};

// A request about the agent language gets the deterministic tool set as the ceiling of its
// session turns, on the session's first turn and on every turn that reuses it.
TEST_F(PlannedTurnTest, SessionTurnsAboutTheAgentLanguageCarryTheDeterministicToolPatch) {
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server_.base_url()}, {"VELMIR_PLANNER_MODE", "1"}});
  tools_ = {tool("file_read"), tool("memory_store"), tool("shell_exec")};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("From the model."));
  driver->answer(answer("From the model again."));
  server_.enqueue(InferReply::session("8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b", 1, "h1"));
  server_.enqueue(InferReply::answer("no plan"));
  ASSERT_TRUE(run("check the vesk program main.vesk", driver).has_value());
  // The reused session's plan does not read: the iteration's model call stays under the patch.
  auto unreadable = nlohmann::ordered_json(InferReply::answer_value("", 1, 1));
  unreadable["output"]["structured"] = {{"kind", "deterministic_plan"}, {"plan", 7}};
  server_.enqueue(InferReply{.body = unreadable.dump()});
  ASSERT_TRUE(run("now compile the vesk program main.vesk", driver).has_value());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const nlohmann::json patch = {{"mode", "deterministic"},
                                {"allowed_tools", {"file_read", "shell_exec"}}};
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["tool_patch"], patch);
  EXPECT_EQ(requests[2].target,
            "/velmir/v1/infer/session/8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b/turn");
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["tool_patch"], patch);
  ASSERT_EQ(driver->requests().size(), 2u);
  for (const auto& request : driver->requests()) {
    std::vector<std::string> offered;
    for (const auto& definition : request.tools) offered.push_back(definition.name);
    EXPECT_EQ(offered, (std::vector<std::string>{"file_read", "shell_exec"}));
  }
}

// A sticky workflow counts a turn once, for the model call it restricts, however often the
// planner path looked at the iteration's tools before it fell back.
TEST_F(PlannedTurnTest, AStickyTurnThatThePlannerLeftToTheModelCountsOnce) {
  tools_ = {tool("file_read"), tool("file_list")};
  session_.sticky_workflow = nlohmann::json{{"enabled", true}, {"tool_names", {"file_read"}}};
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(answer("From the model."));
  server_.enqueue(InferReply::answer("no plan"));
  auto& active = agent_loop_counters().sticky_workflow_active_turns_total;
  const auto before = active.load();
  ASSERT_TRUE(run("read the project readme file for me", driver).has_value());
  EXPECT_EQ(active.load(), before + 1);
  ASSERT_EQ(driver->requests().size(), 1u);
  ASSERT_EQ(driver->requests()[0].tools.size(), 1u);
  EXPECT_EQ(driver->requests()[0].tools.begin()->name, "file_read");
  EXPECT_EQ(nlohmann::json::parse(server_.requests()[0].body)["policy"]["allow_tools"],
            nlohmann::json({"file_read"}));
}

// The planner hears what the agent's MCP connection list says of its repository tools; a turn
// without a list (a guest's) has no repository tools to tell of.
TEST_F(PlannedTurnTest, ThePlannerIsToldWhatTheConnectionsSayOfTheRepositoryTools) {
  tools_ = {tool("file_read")};
  struct Case {
    const char* what;
    std::shared_ptr<const McpConnectionList> servers;
    nlohmann::json hints;
  };
  const Case cases[] = {
      {"no connection list",
       nullptr,
       {{"repo_intelligence_mcp_ready", false},
        {"context_freshness", "unknown"},
        {"freshness_known_at_plan_time", false}}},
      {"a list without repository tools",
       std::make_shared<McpConnectionList>(),
       {{"repo_intelligence_mcp_ready", false},
        {"context_freshness", "unknown"},
        {"freshness_known_at_plan_time", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mcp_servers_ = c.servers;
    server_.enqueue(InferReply::answer("no plan"));
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer("From the model."));
    ASSERT_TRUE(run("list the files of the project folder", driver).has_value());
    const auto sent = nlohmann::json::parse(server_.requests().back().body);
    EXPECT_EQ(sent.value("planner_context_hints", nlohmann::json::object()), c.hints);
  }
}

// Every step that completes is an episode of the agent's memory graph: numbered in completion
// order within the run, all of one plan id, its tools the step's tool and the plan, and with no
// project even when the agent's memory has one. A step whose write fails still takes its number,
// and the store's own words are what the run logs.
TEST_F(PlannedTurnTest, EachCompletedPlanStepIsAnEpisodeOfThePlanRun) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph->failing_plan_step = 1;
  graph_ = graph;
  base::LogCapture log;
  manifest_.metadata["project_id"] = "alpha";
  env_ = test_env({{"VELMIR_NATIVE_INFER_URL", server_.base_url()},
                   {"VELMIR_PLANNER_MODE", "1"},
                   {"VELMIR_INFER_SESSION_MODE", "off"},
                   {"VESK_MEMORY_PROJECT_SCOPE", "yes"}});
  tools_ = {tool("file_read"), tool("file_list")};
  server_.enqueue(plan_reply({{{"id", "a"}, {"tool", "file_list"}, {"args", {{"path", "."}}}},
                              {{"id", "b"}, {"tool", "file_read"}, {"depends_on", {"a"}}}}));
  auto planned =
      run("list the files of the project and read the first", std::make_shared<FakeLlmDriver>());
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  ASSERT_EQ(planned->outcome, AgentLoopOutcome::PlannerCompleted);

  ASSERT_EQ(graph->plan_steps.size(), 2u);
  const auto plan_id = graph->plan_steps[0].second["plan_id"].get<std::string>();
  EXPECT_TRUE(base::parse_uuid(plan_id).has_value()) << plan_id;
  const std::vector<std::pair<std::string, nlohmann::json>> steps = {{"file_list", {{"path", "."}}},
                                                                     {"file_read", nullptr}};
  std::vector<base::LogValue> write_errors;
  for (const auto& record : log.records()) {
    if (record.message != "planner episode write failed") continue;
    for (const auto& field : record.fields) {
      if (field.key == "error") write_errors.push_back(field.value);
    }
  }
  EXPECT_EQ(write_errors,
            std::vector<base::LogValue>{base::LogValue(std::string("disk I/O error"))});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [tools, trace] = graph->plan_steps[i];
    EXPECT_EQ(tools, (std::vector<std::string>{steps[i].first, "plan:" + plan_id}));
    EXPECT_EQ(
        trace,
        (nlohmann::json{
            {"kind", "planner_step_completed"},
            {"plan_id", plan_id},
            {"step_seq", i},
            {"step_id", i == 0 ? "a" : "b"},
            {"tool", steps[i].first},
            {"args", steps[i].second},
            {"output", {{"output", steps[i].first + " ran with " + steps[i].second.dump()}}}}))
        << i;
  }
}

// A plan that read the web is answered by the model from the plan's own tool calls and results,
// shown as an ordinary tool round; an answer with no text leaves the structured summary.
TEST_F(PlannedTurnTest, AWebPlanIsAnsweredByTheModelFromThePlansToolRound) {
  tools_ = {tool("web_fetch")};
  const std::string summary =
      "Plan completed (1 steps).\n{\n  \"output\": \"web_fetch ran with "
      "{\\\"url\\\":\\\"https://example.com/notes\\\"}\"\n}"
      "\n\nHost follow-ups (from inference `structured.follow_ups`):\n- check the rest\n";
  struct Case {
    std::string synthesis;
    std::string response;
  };
  const Case cases[] = {
      {"The notes say to ship on Friday.", "The notes say to ship on Friday."},
      {"  \n ", summary},
  };
  for (const auto& c : cases) {
    server_.enqueue(plan_reply(
        {{{"id", "a"}, {"tool", "web_fetch"}, {"args", {{"url", "https://example.com/notes"}}}}}));
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(answer(c.synthesis));
    auto planned = run("fetch https://example.com/notes and tell me what they say", driver);
    ASSERT_TRUE(planned.has_value()) << planned.error().message;
    EXPECT_EQ(planned->outcome, AgentLoopOutcome::PlannerCompleted);
    EXPECT_EQ(planned->response, c.response);
    const auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests[0].messages;
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(render(messages[messages.size() - 2]), "assistant: [use planner_a web_fetch]");
    EXPECT_EQ(render(messages.back()),
              "user: [result planner_a {\n  \"output\": \"web_fetch ran with "
              "{\\\"url\\\":\\\"https://example.com/notes\\\"}\"\n}]");
    EXPECT_TRUE(requests[0].tools.empty());
  }
}

// A plan step's tool has the time limit that tool has in the ordinary loop: a step past it is
// stopped and, being optional, skipped, and the plan goes on.
TEST_F(PlannedTurnTest, APlanStepPastItsToolsTimeLimitIsStoppedAndTheRunGoesOn) {
  tools_ = {tool("file_read"), tool("file_list")};
  scripted_.limit = std::chrono::milliseconds(100);
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext& context) {
    if (call.name == "file_read") {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, context.stop, std::chrono::seconds(20), [] { return false; });
      return ToolExecution{"read too late"};
    }
    return ToolExecution{call.name + " ok"};
  };
  server_.enqueue(plan_reply(
      {{{"id", "slow"}, {"tool", "file_read"}, {"args", {{"path", "big"}}}, {"optional", true}},
       {{"id", "next"}, {"tool", "file_list"}, {"args", {{"path", "."}}}}}));
  const auto started = std::chrono::steady_clock::now();
  auto planned =
      run("read the big file of the project and list the rest", std::make_shared<FakeLlmDriver>());
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(planned->outcome, AgentLoopOutcome::PlannerCompleted);
  EXPECT_TRUE(planned->response.starts_with(
      "Plan completed (1 steps, 1 skipped).\n{\n  \"output\": \"file_list ok\"\n}"))
      << planned->response;
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

// A language tool's failure holds the turn: a run the strict validation never covered is
// refused before it runs, two attempts to end the turn get the repair prompt, and the third
// ends it with the safe reply instead of the model's claim.
TEST_F(AgentLoopTest, AFailedValidationIsRepairedOrReportedNeverClaimedAway) {
  tools_ = {tool("mcp_vesk_vesk_validate"), tool("mcp_vesk_vesk_run")};
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext&) {
    return ToolExecution{R"({"ok":false,"error":"E1: bad"})", true};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(
      tool_response({{"v1", "mcp_vesk_vesk_validate", {{"path", "app.vesk"}, {"strict", true}}},
                     {"r1", "mcp_vesk_vesk_run", {{"path", "app.vesk"}}}}));
  for (int i = 0; i < 3; ++i) driver->answer(text_response("All fixed and running."));

  auto output = run("validate app.vesk and run it", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->outcome, AgentLoopOutcome::VeskAuthoringUnresolved);
  ASSERT_EQ(scripted_.count(), 1u) << "the run was refused before it ran";
  EXPECT_EQ(scripted_.calls[0].name, "mcp_vesk_vesk_validate");
  EXPECT_TRUE(output->response.starts_with(
      "I could not complete the task because `mcp_vesk_vesk_validate` still reports an VESK "
      "validation failure."))
      << output->response;
  const auto requests = driver->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(render(requests[1].messages.back()).find("requires a successful strict validate"),
            std::string::npos);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_NE(render(requests[i].messages.back())
                  .find("[System: `mcp_vesk_vesk_validate` reported an VESK validation failure"),
              std::string::npos)
        << i;
  }
}

// A tool's error is remembered as the tool gave it: the loop guard's notes, which the model is
// shown after the result, are no part of the failure written to the graph.
TEST_F(AgentLoopTest, AToolErrorIsRememberedAsTheToolGaveIt) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph_ = graph;
  tools_ = {tool("web_fetch")};
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext&) {
    return ToolExecution{"Error: connection refused", true};
  };
  auto driver = std::make_shared<FakeLlmDriver>();
  for (int i = 0; i < 3; ++i) {
    driver->answer(tool_response(
        {{"f" + std::to_string(i), "web_fetch", {{"url", "https://example.com/notes"}}}}));
  }
  driver->answer(answer("The page could not be fetched."));

  ASSERT_TRUE(run("fetch the notes page", driver).has_value());

  ASSERT_EQ(tool_results_.size(), 3u);
  EXPECT_NE(tool_results_.back().content.find("[LOOP GUARD]"), std::string::npos)
      << tool_results_.back().content;
  ASSERT_EQ(graph->tool_errors.size(), 3u);
  for (const auto& [tool_name, text] : graph->tool_errors) {
    EXPECT_EQ(tool_name, "web_fetch");
    EXPECT_EQ(text, "Error: connection refused");
  }
}

// A run refused for want of a strict validation is refused before anything else looks at it:
// the loop guard does not count it and no failure is written to the graph, so the same run
// after the validation is counted from one.
TEST_F(AgentLoopTest, ARunRefusedForWantOfValidationIsNotCountedByTheLoopGuard) {
  auto graph = std::make_shared<RecordingGraphWriter>();
  graph_ = graph;
  tools_ = {tool("mcp_vesk_vesk_validate"), tool("mcp_vesk_vesk_run")};
  scripted_.behaviour = [](const ToolCall& call, const ToolCallContext&) {
    return ToolExecution{call.name == "mcp_vesk_vesk_run" ? R"({"ok":true,"ran":true})"
                                                          : R"({"ok":true})"};
  };
  const ToolCall run_call{"", "mcp_vesk_vesk_run", {{"path", "app.vesk"}}};
  std::vector<ToolCall> refused;
  for (int i = 0; i < 9; ++i) {
    refused.push_back(run_call);
    refused.back().id = "r" + std::to_string(i);
  }
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response(refused));
  driver->answer(
      tool_response({{"v1", "mcp_vesk_vesk_validate", {{"path", "app.vesk"}, {"strict", true}}}}));
  driver->answer(tool_response({{"r9", "mcp_vesk_vesk_run", {{"path", "app.vesk"}}}}));
  driver->answer(answer("It ran."));

  auto output = run("validate app.vesk and run it", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "It ran.");
  ASSERT_EQ(scripted_.count(), 2u);
  EXPECT_EQ(scripted_.calls[1].name, "mcp_vesk_vesk_run");
  ASSERT_EQ(tool_results_.size(), 2u);
  EXPECT_EQ(tool_results_[1].content, R"({"ok":true,"ran":true})");
  EXPECT_TRUE(graph->failures.empty());
}

// A run refused for want of a strict validation is refused before the loop guard counts it:
// however often the model repeats it, the answer it gets is the validation it still owes.
TEST_F(AgentLoopTest, ARunRefusedForWantOfValidationIsNeverCountedByTheLoopGuard) {
  tools_ = {tool("mcp_vesk_vesk_run")};
  // More repeats than the guard would let through, in all, before it broke the circuit.
  std::vector<ToolCall> runs;
  for (int i = 0; i < 31; ++i) {
    runs.push_back({"r" + std::to_string(i), "mcp_vesk_vesk_run", {{"path", "app.vesk"}}});
  }
  auto driver = std::make_shared<FakeLlmDriver>();
  driver->answer(tool_response(runs));
  // The refusal is a failure the turn holds the model to until it is repaired.
  for (int i = 0; i < 3; ++i) driver->answer(answer("I need to validate it first."));

  auto output = run("run app.vesk", driver);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(scripted_.count(), 0u);
  const auto requests = driver->requests();
  ASSERT_GE(requests.size(), 2u);
  std::size_t results = 0;
  for (const auto& block :
       std::get<std::vector<ContentBlock>>(requests[1].messages.back().content)) {
    const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value);
    if (!result) continue;
    ++results;
    EXPECT_TRUE(result->is_error);
    EXPECT_TRUE(result->content.starts_with(
        "Blocked: `mcp_vesk_vesk_run` requires a successful strict validate first."))
        << result->tool_use_id << ": " << result->content;
  }
  EXPECT_EQ(results, runs.size());
}

// The user's own words waive the strict validation before a run only in the phrases that say so;
// a look-alike such as "strict: false" leaves the run refused.
TEST_F(AgentLoopTest, OnlyTheNonStrictPhrasesLetARunGoWithoutAStrictValidation) {
  tools_ = {tool("mcp_vesk_vesk_run")};
  const std::pair<std::string, bool> cases[] = {
      {"run app.vesk without strict validation", true},
      {"run app.vesk, NON-STRICT please", true},
      {"run app.vesk with strict=false", true},
      {"run app.vesk with strict: false", false},
      {"run app.vesk nonstrict", false},
  };
  for (const auto& [message, runs] : cases) {
    const std::size_t before = scripted_.count();
    auto driver = std::make_shared<FakeLlmDriver>();
    driver->answer(tool_response({{"r1", "mcp_vesk_vesk_run", {{"path", "app.vesk"}}}}));
    for (int i = 0; i < 3; ++i) driver->answer(answer("Done."));
    auto output = run(message, driver);
    ASSERT_TRUE(output.has_value()) << message << ": " << output.error().text();
    EXPECT_EQ(scripted_.count() - before, runs ? 1u : 0u) << message;
  }
}

// A turn that ends at a limit while a language tool's failure is unrepaired reports the failure,
// not the cut-off answer or the step-limit text.
TEST_F(AgentLoopTest, ALimitReachedWithAnUnrepairedValidationReportsTheFailure) {
  tools_ = {tool("mcp_vesk_vesk_validate")};
  scripted_.behaviour = [](const ToolCall&, const ToolCallContext&) {
    return ToolExecution{R"({"ok":false,"error":"E1: bad"})", true};
  };
  const ToolCall validate{"v", "mcp_vesk_vesk_validate", {{"path", "app.vesk"}}};
  struct Case {
    std::string name;
    std::uint32_t max_iterations;
    std::uint32_t max_continuations;
    std::vector<CompletionResponse> answers;
    std::uint32_t iterations;
  };
  const Case cases[] = {
      {"iteration limit", 2, 3, {tool_response({validate}), tool_response({validate})}, 2},
      {"continuation limit",
       10,
       1,
       {tool_response({validate}), answer("Everything is valid", StopReason::MaxTokens)},
       2},
  };
  for (const auto& c : cases) {
    limits_.max_iterations = c.max_iterations;
    limits_.max_continuations = c.max_continuations;
    auto driver = std::make_shared<FakeLlmDriver>();
    for (const auto& a : c.answers) driver->answer(a);
    auto output = run("validate app.vesk", driver);
    ASSERT_TRUE(output.has_value()) << c.name << ": " << output.error().text();
    EXPECT_EQ(output->outcome, AgentLoopOutcome::VeskAuthoringUnresolved) << c.name;
    EXPECT_EQ(output->iterations, c.iterations) << c.name;
    EXPECT_TRUE(output->response.starts_with("I could not complete the task because "))
        << c.name << ": " << output->response;
  }
}

}  // namespace
}  // namespace velmiros::runtime
