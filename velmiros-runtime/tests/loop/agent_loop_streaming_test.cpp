// The streaming turn against the fake provider: the events a consumer sees for a text answer
// and for a tool round, with the tools run through the real dispatcher.
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_llm_driver.hpp"
#include "fake_provider_driver.hpp"
#include "test_env.hpp"
#include "unavailable_kernel_handle.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeProviderServer;
using test_support::ScriptedReply;

// One line per event; consecutive deltas of one kind are joined, since how a provider cuts
// its stream is not the turn's business.
std::vector<std::string> render(StreamEventReceiver& receiver) {
  std::vector<std::string> lines;
  auto add_delta = [&lines](const std::string& kind, const std::string& text) {
    // Joins a delta to the last line only if that line is of the same kind. "Hell" and "o" become
    // "text Hello", but an event of another kind between them starts a new line, so the order of
    // kinds stays visible. The blank in the prefix marks the end of the kind's name.
    if (!lines.empty() && lines.back().starts_with(kind + " ")) {
      lines.back() += text;
    } else {
      lines.push_back(kind + " " + text);
    }
  };
  // Takes what is waiting and stops when the channel is empty, without blocking. It is meant to be
  // called after the turn has returned, and it uses the events up: a second call shows only what
  // came later.
  while (auto event = receiver.try_recv()) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, stream_events::TextDelta>) {
            add_delta("text", e.text);
          } else if constexpr (std::is_same_v<T, stream_events::ThinkingDelta>) {
            add_delta("thinking", e.text);
          } else if constexpr (std::is_same_v<T, stream_events::ToolInputDelta>) {
            add_delta("input", e.text);
          } else if constexpr (std::is_same_v<T, stream_events::ToolUseStart>) {
            lines.push_back("tool_start " + e.id + " " + e.name);
          } else if constexpr (std::is_same_v<T, stream_events::ToolUseEnd>) {
            lines.push_back("tool_end " + e.id + " " + e.name + " " + e.input.dump());
          } else if constexpr (std::is_same_v<T, stream_events::ContentComplete>) {
            lines.push_back("complete");
          } else if constexpr (std::is_same_v<T, stream_events::PhaseChange>) {
            // A phase without detail still ends in a blank, which an expected line would have to
            // include.
            lines.push_back("phase " + e.phase + " " + e.detail.value_or(""));
          } else if constexpr (std::is_same_v<T, stream_events::ToolResultReady>) {
            // An error adds the word "error" before the content, so a plain expected line also
            // states that the result was not marked as one.
            lines.push_back("result " + e.id + " " + e.name + (e.is_error ? " error " : " ") +
                            e.content);
          } else if constexpr (std::is_same_v<T, stream_events::TurnMetadata>) {
            // Metadata without compression statistics makes the lookup throw, so the test fails
            // loudly and does not print a vague line.
            const nlohmann::json& stats = e.fields.at("compression_stats");
            lines.push_back("compression_stats " +
                            std::to_string(stats.at("compression_savings_pct").get<int>()) + " " +
                            stats.at("compressed_input").get<std::string>());
          } else {
            // Event types not listed above still leave a line, so an unexpected event breaks the
            // comparison and does not vanish.
            lines.push_back("other");
          }
        },
        *event);
  }
  return lines;
}

// The session, the grants, the channel and the store outlive a single run, so calling run twice
// plays two turns of one conversation. The optional members are filled by a test before it calls
// run and change what that turn gets.
class AgentLoopStreamingTest : public ::testing::Test {
 protected:
  AgentLoopStreamingTest() {
    auto opened = memory::open_memory_substrate(home_.path() / "memory.db", 0.1f, {});
    EXPECT_TRUE(opened.has_value());
    substrate_ = *opened;
    session_.id = base::new_uuid_v4();
    session_.agent_id = base::new_uuid_v4();
    manifest_.name = "streamer";
    manifest_.model.provider = "openai";
    manifest_.model.model = "fake-model";
    manifest_.model.system_prompt = "You are a test agent.";
    std::filesystem::create_directories(home_.path() / "ws");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // turn reads it. It has no final newline, which is why the expected results end with "hello
    // notes".
    std::ofstream(home_.path() / "ws" / "notes.txt") << "hello notes";
  }

  // Plays one turn against the given server with new inputs. The server must already hold the
  // scripted replies, one for each request the turn will make.
  AgentLoopOutput run(const FakeProviderServer& server, std::string message) {
    auto driver = fake_provider_driver(server);
    EXPECT_TRUE(driver.has_value());
    AgentLoopInputs inputs{.manifest = manifest_,
                           .session = session_,
                           .substrate = *substrate_,
                           .user_message = std::move(message),
                           .driver = *driver};
    // Small enough for a test to reach the limit with five replies, as the one on guards and exits
    // does.
    inputs.limits.max_iterations = 5;
    inputs.context_window_tokens = context_window_;
    for (const auto& definition : available_tool_definitions()) {
      // The model is offered this one tool, while the dispatcher below is the real one and works
      // inside the workspace folder.
      if (definition.name == "file_read") inputs.tools.push_back(definition);
    }
    ToolRunContext tools;
    tools.tools.workspace_root = home_.path() / "ws";
    // A test that needs slow or waiting tools sets its own dispatch; otherwise the calls really
    // read files under ws.
    inputs.tool_dispatch = dispatch_ ? *dispatch_ : make_tool_dispatch(tools);
    inputs.tool_grants = grants_;
    inputs.env = test_env(env_);
    inputs.btw_queue = btw_;
    // Phases told to the caller go through this callback and are kept apart from the phase events
    // on the channel, so a test can compare the two.
    inputs.on_phase = [this](const LoopPhase& phase) { phases_.push_back(phase); };
    if (graph_) inputs.graph_memory = graph_;
    inputs.orchestration = orchestration_;
    return run_agent_loop_streaming(inputs, channel_.sender);
  }

  // Declared first and so destroyed last: the folder is still there when the store, whose database
  // file lies in it, is torn down.
  test_support::TestDir home_;
  std::shared_ptr<memory::MemorySubstrate> substrate_;
  memory::Session session_;
  types::AgentManifest manifest_;
  // One channel serves all runs of a test. After a first turn its events must be drained, or they
  // turn up among those of the second.
  StreamChannel channel_ = StreamChannel::make();
  std::shared_ptr<ToolGrantStore> grants_ = std::make_shared<ToolGrantStore>();
  std::optional<ToolDispatch> dispatch_;
  std::optional<std::uint64_t> context_window_;
  std::map<std::string, std::string, std::less<>> env_;
  std::shared_ptr<TurnTextQueue> btw_;
  std::vector<LoopPhase> phases_;
  std::shared_ptr<GraphMemoryWriter> graph_;
  std::optional<types::OrchestrationContext> orchestration_;
};

TEST_F(AgentLoopStreamingTest, TextAnswerArrivesAsThinkingAndTextDeltasThenCompletion) {
  FakeProviderServer server;
  auto reply = ScriptedReply::of_text("Hello from the stream");
  reply.thinking = "pondering";
  // The text is sent in pieces of four bytes, so the whole sentence in the result shows that the
  // deltas arrive complete and in order.
  reply.delta_bytes = 4;
  server.enqueue(reply);
  // Recorded before the turn begins, to be found gone after it.
  grants_->record_grant("shell_exec", "old", ToolGrantScope::SessionTurn);

  auto output = run(server, "hi");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "Hello from the stream");
  EXPECT_EQ(
      render(channel_.receiver),
      (std::vector<std::string>{"thinking pondering", "text Hello from the stream", "complete"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].streaming);
  // No grant of an earlier turn survives into this one.
  EXPECT_FALSE(grants_->has_live_grant("shell_exec"));
}

TEST_F(AgentLoopStreamingTest, ToolRoundStreamsTheCallItsResultAndTheNextAnswer) {
  FakeProviderServer server;
  // The model calls the tool "read_file" although it was offered as file_read. The call still
  // runs, and the events keep the name the model used, so a consumer sees one name from start to
  // result.
  auto first = ScriptedReply::of_tool_calls({{"call_1", "read_file", {{"path", "notes.txt"}}}});
  // Pieces of six bytes cut the JSON arguments in the middle, so the input deltas only make sense
  // once joined; the end event carries them parsed.
  first.delta_bytes = 6;
  server.enqueue(first);
  server.enqueue(ScriptedReply::of_text("The notes say hello."));

  auto output = run(server, "read my notes");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "The notes say hello.");
  // Each model answer ends with its own completion, so "complete" does not mean the end of the
  // turn: the first one comes before the tool has even run.
  EXPECT_EQ(render(channel_.receiver), (std::vector<std::string>{
                                           "tool_start call_1 read_file",
                                           R"(input {"path":"notes.txt"})",
                                           R"(tool_end call_1 read_file {"path":"notes.txt"})",
                                           "complete",
                                           "phase tool_use read_file",
                                           "result call_1 read_file hello notes",
                                           "phase iteration Step 2 — thinking…",
                                           "text The notes say hello.",
                                           "complete",
                                       }));
}

// Providers that number their calls afresh in every answer reuse ids the session already holds;
// the stored call is renamed, but the consumer saw the call under the provider's id and pairs
// the result with it.
TEST_F(AgentLoopStreamingTest, AResultCarriesTheStreamedIdOfACallWhoseStoredIdWasRenamed) {
  FakeProviderServer server;
  // Both turns are scripted in advance and use the id call_1, so in the second turn the session
  // already holds a call with that id.
  for (int turn = 0; turn < 2; ++turn) {
    server.enqueue(
        ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "notes.txt"}}}}));
    server.enqueue(ScriptedReply::of_text("The notes say hello."));
  }
  ASSERT_TRUE(run(server, "read my notes").has_value());
  (void)render(channel_.receiver);

  // The first turn's events were drained above, so the lines found below can only come from this
  // turn.
  ASSERT_TRUE(run(server, "read them again").has_value());

  const auto lines = render(channel_.receiver);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tool_start call_1 file_read"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "result call_1 file_read hello notes"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// The caller hears that the first answer streams and that each later one is thought about;
// text queued with /btw is reported by its length in characters.
TEST_F(AgentLoopStreamingTest, TheCallerHearsTheStreamingPhaseFirstAndQueuedTextInCharacters) {
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "notes.txt"}}}}));
  server.enqueue(ScriptedReply::of_text("The notes say hello."));
  btw_ = std::make_shared<TurnTextQueue>(4);
  // The text has 12 characters but 15 bytes in UTF-8, since each of its three accented letters
  // takes two. The "12 chars" in the log below would read 15 if bytes were counted.
  ASSERT_TRUE(btw_->try_send("caf\u00e9 d\u00e9j\u00e0 vu"));

  base::LogCapture capture;
  auto output = run(server, "read my notes");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  using K = LoopPhase::Kind;
  // Streaming is reported for the first answer and Thinking for the one after the tool. The
  // consumer's channel carries a different wording for that second step, checked below.
  EXPECT_EQ(phases_,
            (std::vector<LoopPhase>{
                {K::Streaming, ""}, {K::ToolUse, "file_read"}, {K::Thinking, ""}, {K::Done, ""}}));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Injecting /btw context (12 chars)"));
  const auto lines = render(channel_.receiver);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "phase iteration Step 2 \u2014 thinking\u2026"),
            1);
}

TEST_F(AgentLoopStreamingTest, AToolResultsPreviewHoldsItsFirstThreeHundredCharacters) {
  std::string long_text;
  // Each letter is two bytes, so the file holds 400 characters in 800 bytes.
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";
  std::ofstream(home_.path() / "ws" / "long.txt") << long_text;
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "long.txt"}}}}));
  server.enqueue(ScriptedReply::of_text("read"));

  ASSERT_TRUE(run(server, "read the long file").has_value());

  const auto events = render(channel_.receiver);
  const auto result = std::find_if(events.begin(), events.end(),
                                   [](const std::string& e) { return e.starts_with("result "); });
  ASSERT_NE(result, events.end());
  // Three hundred characters are 600 bytes here. A preview cut at 300 bytes would hold only 150 of
  // these letters.
  EXPECT_EQ(*result, "result call_1 file_read " + long_text.substr(0, 600));
}

TEST_F(AgentLoopStreamingTest, ARefusedCallGetsNoResultEvent) {
  FakeProviderServer server;
  // The first call lacks its path and is refused before it runs, the second is complete. Only the
  // second yields a result event, so a consumer cannot count on one result for every call it saw
  // start.
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", nlohmann::json::object()},
                                               {"call_2", "file_read", {{"path", "notes.txt"}}}}));
  server.enqueue(ScriptedReply::of_text("read"));

  ASSERT_TRUE(run(server, "read my notes").has_value());

  std::vector<std::string> results;
  for (const auto& event : render(channel_.receiver)) {
    if (event.starts_with("result ")) results.push_back(event);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"result call_2 file_read hello notes"}));
}

TEST_F(AgentLoopStreamingTest, HistoryCutToFitTheWindowIsAnnouncedBeforeTheAnswer) {
  // Thirty messages of 400 letters make 12000 characters of history, with the roles taking turns
  // as in a real conversation and the letter changing from message to message.
  for (int i = 0; i < 30; ++i) {
    types::Message message;
    message.role = i % 2 == 0 ? types::Role::user : types::Role::assistant;
    message.content = std::string(400, 'a' + static_cast<char>(i % 26));
    session_.messages.push_back(message);
  }
  // The window is set so low that this history has to be cut before the model is asked.
  context_window_ = 2000;
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_text("short answer"));

  auto output = run(server, "and now?");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto events = render(channel_.receiver);
  ASSERT_FALSE(events.empty());
  // The warning must be the very first event, so that it reaches the consumer ahead of any text.
  // Its detail is not compared, only that there is one phase of this name in front.
  EXPECT_TRUE(events.front().starts_with("phase context_warning ")) << events.front();
  EXPECT_EQ(events.back(), "complete");
}

// A message that eco mode shortens.
constexpr std::string_view kWordyMessage =
    "I think we should move the weekly report to the new dashboard. The report collects sales "
    "figures from every region and mails a summary to the managers. Right now it takes a long "
    "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
    "the last meeting. We could also add a chart per region. Please draft a plan for the move "
    "and list what could go wrong.";

TEST_F(AgentLoopStreamingTest, EcoModeSendsItsStatisticsOnceBeforeTheAnswer) {
  // Eco mode is switched on by this manifest key, so the setting belongs to the agent and not to
  // the environment.
  manifest_.metadata["efficient_mode"] = "aggressive";
  const std::string original(kWordyMessage);
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_text("Looks fine."));

  base::LogCapture capture;
  auto output = run(server, original);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  ASSERT_TRUE(output->compressed_input.has_value());
  std::vector<std::string> compressed_fields;
  for (const auto& record : capture.records()) {
    // The keys of all matching records are put into one list. Had the line been logged twice, six
    // keys would stand there instead of three.
    if (record.message != "prompt:compressed (streaming)") continue;
    for (const auto& field : record.fields) compressed_fields.push_back(field.key);
  }
  EXPECT_EQ(compressed_fields,
            (std::vector<std::string>{"orig_tok", "compressed_tok", "savings_pct"}));
  // The statistics are compared with the turn's own output, so the consumer and the caller are
  // told the same percentage and the same text.
  EXPECT_EQ(render(channel_.receiver),
            (std::vector<std::string>{"compression_stats " +
                                          std::to_string(output->compression_savings_pct) + " " +
                                          *output->compressed_input,
                                      "text Looks fine.", "complete"}));
}

// Keeps the episodes, the messages facts are read from and the facts' tags.
class EpisodeRecordingWriter final : public GraphMemoryWriter {
 public:
  // Numbers its episodes from 1 and always returns an id, so the turn goes on as after a
  // successful write.
  std::optional<std::string> record_episode(const EpisodeRecord& episode) override {
    episodes.push_back(episode);
    return "episode-" + std::to_string(episodes.size());
  }
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord& episode) override {
    read_from.push_back(episode.user_message);
    // Offers one fact for every episode and no pattern, which is enough to make the turn record a
    // fact and show the tags it gives it.
    return {{TurnFact{"The report moves to the dashboard", 0.8f}}, std::nullopt};
  }
  void record_fact(const TurnFact&, const std::vector<std::string>& tags,
                   const std::string&) override {
    fact_tags.push_back(tags);
  }
  bool record_pattern(const TurnPatternCandidate&, bool) override { return true; }
  void record_trajectory(const TrajectoryRecord&) override {}
  void record_failure(std::string_view, std::string_view, std::string_view) override {}

  std::vector<EpisodeRecord> episodes;
  std::vector<std::string> read_from;
  std::vector<std::vector<std::string>> fact_tags;
};

// The streaming turn's episode carries the tools' tags alone (the trace id is the facts' tag),
// and its facts are read from the message its model was sent: in eco mode the compressed one.
TEST_F(AgentLoopStreamingTest, TheEpisodesTagsLeaveTheTraceToTheFactsWhichReadTheSentMessage) {
  manifest_.metadata["efficient_mode"] = "aggressive";
  auto graph = std::make_shared<EpisodeRecordingWriter>();
  graph_ = graph;
  orchestration_ = types::OrchestrationContext{};
  orchestration_->trace_id = "trace-7";
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_text("Looks fine."));

  auto output = run(server, std::string(kWordyMessage));

  ASSERT_TRUE(output.has_value()) << output.error().text();
  ASSERT_TRUE(output->compressed_input.has_value());
  ASSERT_EQ(graph->episodes.size(), 1u);
  // No tool ran in this turn, so there are no tool tags, and the trace id appears in its own field
  // instead of among the tags.
  EXPECT_EQ(graph->episodes[0].tags, std::vector<std::string>{});
  EXPECT_EQ(graph->episodes[0].trace_id, "trace-7");
  // The stored episode keeps what the user wrote, while the facts are drawn from the compressed
  // text. The two must not be mixed up when this code is changed.
  EXPECT_EQ(graph->episodes[0].user_message, kWordyMessage);
  EXPECT_EQ(graph->read_from, std::vector<std::string>{*output->compressed_input});
  EXPECT_EQ(graph->fact_tags.size(), 1u);
  for (const auto& tags : graph->fact_tags) {
    // Asserted before the first element is read, since calling front on an empty vector is
    // undefined.
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front(), "trace_id:trace-7");
  }
}

TEST_F(AgentLoopStreamingTest, AConsumerThatHasGoneNeverStopsTheTurn) {
  FakeProviderServer server;
  // The two replies need two requests, so the turn must carry on past the tool round after it has
  // noticed that nobody listens. The receiver is moved into a scope that ends at once, which
  // destroys it before the turn starts.
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "notes.txt"}}}}));
  server.enqueue(ScriptedReply::of_text("still answered"));
  { auto gone = std::move(channel_.receiver); }

  base::LogCapture capture;
  auto output = run(server, "anyone there?");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "still answered");
  EXPECT_TRUE(capture.contains(
      base::LogLevel::warn,
      "Stream consumer disconnected \u2014 continuing tool loop but will not stream further"));
  auto stored = substrate_->sessions().get_session(session_.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The whole turn is stored: the user's message, the tool call, its result and the final answer.
  EXPECT_EQ((*stored)->messages.size(), 4u);
}

// The streaming turn's guards and exits say in their log lines that they are the streaming
// turn's: a claimed send re-prompted, a cut-off answer continued, the wrap-up prompt near the
// limit and the limit itself.
TEST_F(AgentLoopStreamingTest, TheGuardsAndExitsLogTheirStreamingTexts) {
  FakeProviderServer server;
  // Claims an action although no tool was called, which is what sets off the re-prompt.
  server.enqueue(ScriptedReply::of_text("I have sent the message to the channel."));
  auto cut = ScriptedReply::of_text("Part one");
  // This is how OpenAI-style providers report that an answer was cut off by the token limit.
  cut.finish_reason = "length";
  server.enqueue(cut);
  // With the two answers above, these three use up the limit of five iterations. The wrap-up
  // warning comes with each of iterations 3, 4 and 5, and then the limit itself is reported. A
  // different iteration limit in the fixture would change the expected list.
  for (int i = 0; i < 3; ++i) {
    server.enqueue(ScriptedReply::of_tool_calls(
        {{"call_" + std::to_string(i), "file_read", {{"path", "notes.txt"}}}}));
  }

  base::LogCapture capture;
  auto output = run(server, "tell the team");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  // Reaching the limit is an outcome and not an error: the output has a value and the caller gets
  // a fallback response.
  EXPECT_EQ(output->outcome, AgentLoopOutcome::MaxIterations);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    // Warnings from other parts of the program are left out by their target, so the list below is
    // exactly what the loop itself logged, in order.
    if (record.level == base::LogLevel::warn && record.target == "velmiros_runtime::agent_loop") {
      warnings.push_back(record.message);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Phantom action detected (streaming) \u2014 re-prompting for real tool use",
                "Max tokens hit (streaming), continuing",
                "Approaching iteration limit (streaming) \u2014 injecting wrap-up prompt",
                "Approaching iteration limit (streaming) \u2014 injecting wrap-up prompt",
                "Approaching iteration limit (streaming) \u2014 injecting wrap-up prompt",
                "Streaming agent loop hit max iterations \u2014 returning graceful fallback "
                "response"}));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Starting streaming agent loop"));
}

TEST_F(AgentLoopStreamingTest, ACallsTimeLimitStartsAgainAfterAHumanDecision) {
  // The call waits longer than its limit for the "human", then works briefly: it is not
  // timed out, because its limit starts again once the decision has come.
  dispatch_ =
      ToolDispatch{.execute =
                       [](const ToolCall&, const ToolCallContext& context) {
                         // The callbacks may be empty, so they are tested before use. The hold
                         // covers 600 ms of waiting, longer than the 400 ms limit; after the
                         // restart the call needs 100 ms of a new 400. Without hold and restart it
                         // would be cut off at 400 ms.
                         if (context.hold_time_limit) context.hold_time_limit();
                         std::this_thread::sleep_for(std::chrono::milliseconds(600));
                         if (context.restart_time_limit) context.restart_time_limit();
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         return ToolExecution{"approved and done"};
                       },
                   .time_limit = [](std::string_view) { return std::chrono::milliseconds(400); }};
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "file_read", {{"path", "a"}}}}));
  server.enqueue(ScriptedReply::of_text("ok"));

  auto output = run(server, "go");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto events = render(channel_.receiver);
  // The tool's own text in the result shows that the call ran to its end, since a timed-out call
  // would not carry it.
  EXPECT_NE(std::find(events.begin(), events.end(), "result call_1 file_read approved and done"),
            events.end());
}

TEST_F(AgentLoopStreamingTest, ALongBatchTellsTheConsumerEveryFourSecondsThatItRuns) {
  // Two reads 4.5 seconds long: one heartbeat, after the first four seconds, naming both.
  dispatch_ = ToolDispatch{.execute =
                               [](const ToolCall&, const ToolCallContext&) {
                                 // Both calls take 4.5 seconds and run side by side, so the batch
                                 // ends before a second heartbeat at eight seconds. Run one after
                                 // the other they would take nine and the count below would be
                                 // two. The 30 second limit keeps the timeout out of the way.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(4500));
                                 return ToolExecution{"slow"};
                               },
                           .time_limit = [](std::string_view) { return std::chrono::seconds(30); }};
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_tool_calls(
      {{"call_1", "file_read", {{"path", "a"}}}, {"call_2", "file_read", {{"path", "b"}}}}));
  server.enqueue(ScriptedReply::of_text("ok"));

  auto output = run(server, "read both");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto events = render(channel_.receiver);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "phase tool_use file_read, file_read — still running…"),
            1)
      << ::testing::PrintToString(events);
}

// A kernel whose driver cache gives every configuration the same driver.
class OneDriverKernel final : public testing::UnavailableKernelHandle {
 public:
  // The driver is shared, so the test keeps its own handle on the one that the turn receives.
  explicit OneDriverKernel(SharedLlmDriver driver) : driver_(std::move(driver)) {}
  void touch_agent(const std::string&) override {}
  std::optional<std::string> provider_base_url(const std::string&) override { return std::nullopt; }
  // The configuration is ignored: whichever free model the turn asks for, it gets this driver.
  HandleResult<SharedLlmDriver> cached_driver(const DriverConfig&) override { return driver_; }

 private:
  SharedLlmDriver driver_;
};

// A primary that stays rate limited hands a streaming turn to a free model, which streams its
// answer to the consumer; the log says the fallback was a streaming one.
TEST_F(AgentLoopStreamingTest, TheFreeModelFallbackOfAStreamingTurnStreams) {
  auto primary = std::make_shared<FakeLlmDriver>();
  // The primary is given nothing but rate-limit errors, enough for its first try and the retries,
  // so the turn has to look for another model.
  for (int i = 0; i < 4; ++i) primary->fail(LlmError::rate_limited(0));
  auto free = std::make_shared<FakeLlmDriver>();
  // The second argument lists the pieces that are streamed, the first is the complete response.
  // The events come from the pieces, the output's text from the response.
  free->answer(text_response("From a free model."), {"From a free model."});
  AgentLoopInputs inputs{.manifest = manifest_,
                         .session = session_,
                         .substrate = *substrate_,
                         .user_message = "hello",
                         .driver = primary};
  // The fallback's driver is obtained through the kernel, so a turn without one would have no free
  // model to turn to.
  inputs.kernel = std::make_shared<OneDriverKernel>(free);
  inputs.env = test_env({});
  // Keeps the waits between the retries at 20 ms or less, so the test does not sit through real
  // back-off times.
  inputs.time_limits.max_retry_wait = std::chrono::milliseconds(20);
  base::LogCapture capture;

  auto output = run_agent_loop_streaming(inputs, channel_.sender);

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->response, "From a free model.");
  EXPECT_EQ(output->fallback_model, "stepfun/step-3.5-flash:free");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Trying OpenRouter fallback model (stream)"));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "OpenRouter fallback succeeded (stream)"));
  const auto events = render(channel_.receiver);
  EXPECT_NE(std::find(events.begin(), events.end(), "text From a free model."), events.end());
  // The streaming turn does not mark the caller's inputs as streaming, so they can be used again
  // for another kind of turn.
  EXPECT_FALSE(inputs.streaming);
}

// An agent on the native inference stack: the planner's phases, the server's progress, each
// plan step as a tool call with its progress line and result, then the plan's answer whole and
// the completion, in this order; the model is never asked.
TEST_F(AgentLoopStreamingTest, APlannedTurnStreamsItsPhasesStepsAndAnswerInOrder) {
  test_support::FakeInferServer infer;
  manifest_.model.provider = "veskcode";
  manifest_.model.model = "veskcode";
  // The planner path needs the server's address and the planner mode as well as the native
  // provider named in the manifest. Both go through the fixture's environment lookup and not the
  // process environment.
  env_ = {{"VELMIR_NATIVE_INFER_URL", infer.base_url()}, {"VELMIR_PLANNER_MODE", "1"}};
  // The first reply opens a session. Its id returns in the address of the second request, which
  // the end of the test checks.
  infer.enqueue(test_support::InferReply::session("8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b", 1, "h1"));
  auto plan = test_support::InferReply::answer_value("", 12, 4);
  // Step b waits for step a and asks for a file that does not exist. Because it is marked
  // optional, its failure is noted and skipped and the plan as a whole still succeeds.
  plan["output"]["structured"] = {
      {"kind", "deterministic_plan"},
      {"plan",
       {{"steps",
         {{{"id", "a"}, {"tool", "file_read"}, {"args", {{"path", "notes.txt"}}}},
          {{"id", "b"},
           {"tool", "file_read"},
           {"args", {{"path", "gone.txt"}}},
           {"depends_on", {"a"}},
           {"optional", true}}}},
        {"confidence", 0.9}}}};
  // One progress frame comes before the plan. It is passed on to the consumer as "phase planning
  // two steps", under the server's own phase name.
  infer.enqueue(test_support::InferReply::stream(
      {{{"stream", true}, {"phase", "planning"}, {"detail", "two steps"}}}, plan));
  // Has no replies at all: a turn that fell back to the model would fail here, and the empty
  // request list below confirms that it was not asked.
  FakeProviderServer model;

  auto output = run(model, "read my notes file and the other one");

  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->outcome, AgentLoopOutcome::PlannerCompleted);
  const std::string gone = (home_.path() / "ws" / "gone.txt").string();
  // The calls are numbered ptool_0 and ptool_1 by position and do not carry the plan's ids a and
  // b. The failed optional step ends in the phase optional_skipped, and its result is not marked
  // as an error, since render would then have added the word "error" before the text.
  EXPECT_EQ(render(channel_.receiver),
            (std::vector<std::string>{
                "phase planner native planner path selected; streaming final result",
                "phase planner Building agent snapshot\u2026",
                "phase planner Calling infer (streaming)\u2026",
                "phase planning two steps",
                "phase iteration Step 1/2 \u2014 file_read \u00b7 running",
                "tool_start ptool_0 file_read",
                R"(tool_end ptool_0 file_read {"path":"notes.txt"})",
                R"(result ptool_0 file_read {"output":"hello notes"})",
                "phase iteration Step 1/2 \u2014 file_read \u00b7 completed",
                "phase iteration Step 2/2 \u2014 file_read \u00b7 running",
                "tool_start ptool_1 file_read",
                R"(tool_end ptool_1 file_read {"path":"gone.txt"})",
                "result ptool_1 file_read optional: deterministic: Error: Failed to read file " +
                    gone + ": No such file or directory",
                "phase iteration Step 2/2 \u2014 file_read \u00b7 optional_skipped",
                "text " + output->response,
                "complete",
            }));
  // One step counts as done and one as skipped, and the body is the output of the step that
  // succeeded, printed as indented JSON.
  EXPECT_EQ(output->response,
            "Plan completed (1 steps, 1 skipped).\n{\n  \"output\": \"hello notes\"\n}");
  EXPECT_TRUE(model.requests().empty());
  const auto requests = infer.requests();
  // One request opened the session and one streamed the plan; the steps themselves ran locally and
  // needed no further request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target,
            "/velmir/v1/infer/session/8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b/stream");
}

}  // namespace
}  // namespace velmiros::runtime
