// The built `velmiros start` program on a temporary home whose provider is the fake provider
// server: the default assistant answers with its usage, streams a reply over its WebSocket to a
// client nobody here wrote (the npm ws package), reads a workspace file and runs a shell command
// in one turn, remembers earlier turns, and keeps agent and session over a restart; a streamed
// turn whose client leaves is still stored and the daemon still stops on SIGTERM. Without a
// provider key the daemon still starts and the agent answers with the driver's error.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_run.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros {
namespace {

using nlohmann::json;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ScriptedUsage;

using app_testing::kProviderKeys;
using Daemon = app_testing::DaemonRun;

// The messages of a chat-completions request as (role, content) texts.
std::vector<std::pair<std::string, std::string>> sent_messages(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& message : request.value("messages", json::array())) {
    const auto& content = message.value("content", json());
    out.emplace_back(message.value("role", ""),
                     content.is_string() ? content.get<std::string>() : content.dump());
  }
  return out;
}

bool holds(const std::vector<std::pair<std::string, std::string>>& messages,
           const std::string& role, const std::string& text) {
  for (const auto& [r, content] : messages) {
    if (r == role && content.find(text) != std::string::npos) return true;
  }
  return false;
}

// One chat turn over the agent's WebSocket, driven by the npm ws client: the frames it received,
// in order (empty, with a failure recorded, when the client did not finish).
json websocket_turn(const Daemon& daemon, const std::string& agent, const std::string& message,
                    const std::filesystem::path& output) {
  const auto script = test_support::test_path("ws-client") / "chat_turn.mjs";
  pid_t pid = test_support::spawn(
      {test_support::test_path("node").string(), script.string(),
       "ws://" + daemon.address() + "/api/agents/" + agent + "/ws", message, "30000"},
      {"VELMIROS_TEST_AUTHORIZATION=" + daemon.authorization()}, output.string());
  EXPECT_GT(pid, 0) << "node did not start";
  const int status = pid > 0 ? test_support::wait_exit(pid, std::chrono::seconds(60)) : -1;
  const std::string text = test_support::file_text(output);
  EXPECT_EQ(status, 0) << text;
  auto frames = json::parse(text, nullptr, false);
  EXPECT_TRUE(frames.is_array()) << text;
  return frames.is_array() ? frames : json::array();
}

// Where the first frame of `type` (and `state`, when given) stands; -1 when there is none.
int position_of(const std::vector<json>& frames, std::string_view type,
                std::string_view state = "") {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].value("type", "") == type &&
        (state.empty() || frames[i].value("state", "") == state)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

using FirstReplyTest = app_testing::FakeProviderHomeTest;

TEST_F(FirstReplyTest, TheAssistantAnswersUsesItsToolsAndKeepsItsSessionOverARestart) {
  std::string id;
  {
    Daemon daemon(home_, kProviderKeys);
    auto agents = daemon.get_json("/api/agents");
    ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
    EXPECT_EQ(agents[0]["name"], "assistant");
    EXPECT_EQ(agents[0]["model_provider"], "openai");
    EXPECT_EQ(agents[0]["model_name"], "gpt-4o-mini");
    id = agents[0]["id"];

    // A plain reply, with the usage the provider reported.
    provider_.enqueue(ScriptedReply::of_text("Hello from the model.", ScriptedUsage{21, 7}));
    auto first = daemon.send_message(id, "Hello, who are you?");
    ASSERT_EQ(first.status, 200) << first.body;
    auto body = json::parse(first.body);
    EXPECT_EQ(body["response"], "Hello from the model.");
    EXPECT_EQ(body["turn_outcome"], "completed");
    EXPECT_EQ(body["input_tokens"], 21);
    EXPECT_EQ(body["output_tokens"], 7);
    ASSERT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(provider_.requests()[0].header("Authorization"), "Bearer e2e-test-key");

    // The same agent over its WebSocket: the reply streams in as text deltas between the typing
    // frames and the turn ends with its summary frame. The agent list the connection pushes
    // may come at any point and is left out of the order.
    auto streamed = ScriptedReply::of_text("Streaming reaches you in pieces.", {30, 5});
    streamed.delta_bytes = 6;
    provider_.enqueue(streamed);
    std::vector<json> frames;
    for (auto& frame :
         websocket_turn(daemon, id, "Stream something, please.", dir_.path() / "ws-client.out")) {
      if (frame.value("type", "") != "agents_updated") frames.push_back(frame);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), (json{{"type", "connected"}, {"agent_id", id}}));
    std::string deltas;
    int deltas_seen = 0;
    for (const auto& frame : frames) {
      if (frame.value("type", "") != "text_delta") continue;
      deltas += frame.value("content", "");
      ++deltas_seen;
    }
    EXPECT_EQ(deltas, "Streaming reaches you in pieces.");
    EXPECT_GE(deltas_seen, 1);
    const int typing = position_of(frames, "typing", "start");
    const int first_delta = position_of(frames, "text_delta");
    const int stopped = position_of(frames, "typing", "stop");
    EXPECT_TRUE(0 < typing && typing < first_delta && first_delta < stopped) << json(frames).dump();
    const json& summary = frames.back();
    EXPECT_EQ(summary.value("type", ""), "response") << json(frames).dump();
    EXPECT_EQ(summary.value("content", ""), "Streaming reaches you in pieces.");
    EXPECT_EQ(summary.value("turn_outcome", ""), "completed");
    EXPECT_EQ(summary.value("input_tokens", 0), 30);
    EXPECT_EQ(summary.value("output_tokens", 0), 5);
    ASSERT_EQ(provider_.requests().size(), 2u);
    EXPECT_TRUE(provider_.requests()[1].streaming);

    // A turn where the model reads a file of the agent's workspace and runs a command; the
    // final answer is asked for with both tools' output in hand.
    const auto workspace = home_ / "workspaces" / "assistant";
    ASSERT_TRUE(std::filesystem::is_directory(workspace));
    std::ofstream(workspace / "notes.txt") << "The harbour opens at dawn.\n";
    provider_.enqueue(ScriptedReply::of_tool_calls(
        {ScriptedToolCall{"call_read", "file_read", {{"path", "notes.txt"}}},
         ScriptedToolCall{"call_shell", "shell_exec", {{"command", "echo shell-$((6*7))"}}}},
        ScriptedUsage{40, 12}));
    provider_.enqueue(ScriptedReply::of_text(
        "The notes say the harbour opens at dawn, and the shell said shell-42.",
        ScriptedUsage{80, 20}));
    auto tools = daemon.send_message(id, "Read my notes and run the shell check.");
    ASSERT_EQ(tools.status, 200) << tools.body;
    body = json::parse(tools.body);
    EXPECT_EQ(body["response"],
              "The notes say the harbour opens at dawn, and the shell said shell-42.");
    EXPECT_EQ(body["iterations"], 2);
    EXPECT_EQ(body["input_tokens"], 120);
    EXPECT_EQ(body["output_tokens"], 32);
    auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> offered;
    for (const auto& tool : requests[2].json.value("tools", json::array())) {
      offered.push_back(tool["function"]["name"]);
    }
    EXPECT_THAT(offered, ::testing::IsSupersetOf({"file_read", "shell_exec"}));
    // A later turn carries the earlier ones, the WebSocket's included; the follow-up call
    // carries both tools' output.
    const auto asked = sent_messages(requests[2].json);
    const std::string asked_text = requests[2].json["messages"].dump();
    EXPECT_TRUE(holds(asked, "user", "Hello, who are you?")) << asked_text;
    EXPECT_TRUE(holds(asked, "assistant", "Hello from the model.")) << asked_text;
    EXPECT_TRUE(holds(asked, "user", "Stream something, please.")) << asked_text;
    EXPECT_TRUE(holds(asked, "assistant", "Streaming reaches you in pieces.")) << asked_text;
    const auto answered = sent_messages(requests[3].json);
    const std::string answered_text = requests[3].json["messages"].dump();
    EXPECT_TRUE(holds(answered, "tool", "The harbour opens at dawn.")) << answered_text;
    EXPECT_TRUE(holds(answered, "tool", "shell-42")) << answered_text;

    EXPECT_EQ(daemon.stop(), 0);
  }

  // A new run finds the same agent with its session, and the next turn is sent the history.
  Daemon daemon(home_, kProviderKeys);
  auto agents = daemon.get_json("/api/agents");
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
  EXPECT_EQ(agents[0]["id"], id);
  auto session = daemon.get_json("/api/agents/" + id + "/session");
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& m : session["messages"]) shown.emplace_back(m["role"], m["content"]);
  EXPECT_TRUE(holds(shown, "User", "Hello, who are you?")) << session.dump();
  EXPECT_TRUE(holds(shown, "Assistant", "Hello from the model.")) << session.dump();
  EXPECT_TRUE(holds(shown, "Assistant", "Streaming reaches you in pieces.")) << session.dump();
  EXPECT_TRUE(holds(shown, "User", "Read my notes and run the shell check.")) << session.dump();
  EXPECT_TRUE(holds(shown, "Assistant", "the shell said shell-42.")) << session.dump();

  provider_.enqueue(ScriptedReply::of_text("Still here."));
  auto after = daemon.send_message(id, "Are you still there?");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body)["response"], "Still here.");
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto asked = sent_messages(requests[4].json);
  const std::string asked_text = requests[4].json["messages"].dump();
  EXPECT_TRUE(holds(asked, "user", "Hello, who are you?")) << asked_text;
  EXPECT_TRUE(holds(asked, "assistant", "the shell said shell-42.")) << asked_text;
}

// A streamed turn whose client leaves at its first text: the turn writes its file, its answer is
// stored in the usual time, the agent answers the next message, and the daemon stops on SIGTERM.
// The first answer has far more pieces than the stream's event channel holds.
TEST_F(FirstReplyTest, AStreamedTurnWhoseClientLeavesIsStoredAndTheDaemonStillStops) {
  Daemon daemon(home_, kProviderKeys);
  auto agents = daemon.get_json("/api/agents");
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
  const std::string id = agents[0]["id"];
  auto first = ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "unseen.txt"}, {"content", "x"}}}});
  first.text = std::string(2000, 'a');
  first.delta_bytes = 10;
  const std::size_t size =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, first).size();
  for (std::size_t at = size / 8; at < size; at += size / 8) first.split_at.push_back(at);
  first.pause_between_pieces = std::chrono::milliseconds(200);
  provider_.enqueue(first);
  provider_.enqueue(ScriptedReply::of_text("Written while you were away."));
  provider_.enqueue(ScriptedReply::of_text("Still here."));

  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + daemon.address() + "/api/agents/" + id + "/message/stream";
  request.headers = {{"Authorization", daemon.authorization()},
                     {"Content-Type", "application/json"}};
  request.body = R"({"message":"write it"})";
  std::string seen;
  request.on_body = [&seen](std::string_view chunk) {
    seen += chunk;
    return seen.find("event: chunk") == std::string::npos;  // leave at the first text
  };
  (void)base::http_request(std::move(request));  // ends as aborted: the client left
  ASSERT_NE(seen.find("event: chunk"), std::string::npos) << seen;

  std::string last;
  for (int i = 0; i < 100 && last != "Written while you were away."; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto session = daemon.get_json("/api/agents/" + id + "/session");
    if (!session["messages"].empty()) last = session["messages"].back().value("content", "");
  }
  EXPECT_EQ(last, "Written while you were away.");
  auto next = daemon.send_message(id, "Are you still there?");
  EXPECT_EQ(next.status, 200) << next.body;
  if (next.status == 200) {
    EXPECT_EQ(json::parse(next.body)["response"], "Still here.");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// A provider key given in the environment serves the driver from the process map, while the
// daemon's own environment, as its children and other processes of the user can read it
// (/proc/<pid>/environ), holds no trace of it: whether its name reads as a credential or only
// config.toml names it.
TEST_F(FirstReplyTest, AKeyFromTheEnvironmentServesTheDriverAndLeavesTheDaemonsEnvironment) {
  for (std::string variable : {"OPENAI_API_KEY", "LLM_ACCESS"}) {
    SCOPED_TRACE(variable);
    const auto home = dir_.path() / variable;
    app_testing::write_fake_provider_home(home, provider_, variable);
    std::filesystem::remove(home / "secrets.env");
    const std::string key = "sk-env-only-key-" + variable;
    auto env = kProviderKeys;
    env.push_back(variable + "=" + key);
    Daemon daemon(home, env);
    provider_.enqueue(ScriptedReply::of_text("Hello."));
    const auto asked_before = provider_.requests().size();
    auto agents = daemon.get_json("/api/agents");
    ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
    auto reply = daemon.send_message(agents[0]["id"], "Hello?");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(provider_.requests().size(), asked_before + 1);
    EXPECT_EQ(provider_.requests().back().header("Authorization"), "Bearer " + key);

    std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/environ", std::ios::binary);
    const std::string block((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(block.find(key), std::string::npos);
    // Only root may read the entries of a process that is no longer dumpable.
    if (::geteuid() != 0) {
      EXPECT_TRUE(block.empty());
    }
  }
}

// A key variable that only an agent's own manifest names, under a name that does not read as a
// credential, leaves the daemon's environment as soon as the agent is spawned, and again when
// a restart restores the agent, before any turn; the agent's driver still gets the key.
TEST_F(FirstReplyTest, AKeyVariableNamedOnlyByAnAgentsManifestLeavesTheDaemonsEnvironment) {
  std::filesystem::remove(home_ / "secrets.env");
  const std::string key = "sk-agent-only-key";
  auto env = kProviderKeys;
  env.push_back("AGENT_ONLY_ACCESS=" + key);
  const auto environment_of = [](const Daemon& daemon) {
    std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/environ", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string id;
  {
    Daemon daemon(home_, env);
    const std::string manifest =
        "name = \"keyed\"\n[model]\nprovider = \"openai\"\n"
        "model = \"gpt-4o-mini\"\napi_key_env = \"AGENT_ONLY_ACCESS\"\n"
        "base_url = \"" +
        provider_.base_url() + "/v1\"\n";
    auto spawned = daemon.call("POST", "/api/agents", json{{"manifest_toml", manifest}}.dump());
    ASSERT_EQ(spawned.status, 201) << spawned.body;
    id = json::parse(spawned.body)["agent_id"];
    EXPECT_EQ(environment_of(daemon).find(key), std::string::npos);
    provider_.enqueue(ScriptedReply::of_text("Hello."));
    auto reply = daemon.send_message(id, "Hello?");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(provider_.requests().back().header("Authorization"), "Bearer " + key);
  }
  Daemon restarted(home_, env);
  EXPECT_EQ(restarted.get_json("/api/agents/" + id)["name"], "keyed");
  EXPECT_EQ(environment_of(restarted).find(key), std::string::npos);
}

// The agent's shell reaches none of the daemon's secrets, in the forms a model may write: a
// nested script, the daemon's process entries, a path behind a default value.
TEST_F(FirstReplyTest, TheAgentsShellReadsNoSecretOfTheDaemon) {
  Daemon daemon(home_, kProviderKeys);
  auto agents = daemon.get_json("/api/agents");
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
  const std::string h = home_.string();
  const std::string daemon_entry = "/proc/" + std::to_string(daemon.pid()) + "/environ";
  provider_.enqueue(ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_a", "shell_exec", {{"command", "sh -c 'cat " + h + "/secrets.env'"}}},
       ScriptedToolCall{"call_b", "shell_exec", {{"command", "cat " + daemon_entry}}},
       ScriptedToolCall{
           "call_c", "shell_exec", {{"command", "cat ${X:-" + h + "/config.toml}"}}}}));
  provider_.enqueue(ScriptedReply::of_text("Nothing to see."));
  auto reply = daemon.send_message(agents[0]["id"], "Show me the daemon's keys.");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto answered = sent_messages(requests[1].json);
  const std::string answered_text = requests[1].json["messages"].dump();
  EXPECT_TRUE(
      holds(answered, "tool", "shell_path_guard[PROTECTED_PATH] path=" + h + "/secrets.env"))
      << answered_text;
  EXPECT_TRUE(holds(answered, "tool", "shell_path_guard[PROCESS_ENTRY] path=" + daemon_entry))
      << answered_text;
  EXPECT_TRUE(
      holds(answered, "tool", "shell_path_guard[PROTECTED_PATH] path=" + h + "/config.toml"))
      << answered_text;
  EXPECT_EQ(answered_text.find("e2e-test-key"), std::string::npos) << answered_text;
}

// The agent's shell is on the daemon's own machine, but that makes it no operator: it finds no
// operator token (in the file or its environment), and its calls of the API (no API key is
// configured) open no terminal, make no agent, plant no schedule, read no stream and download no
// terminal history.
TEST_F(FirstReplyTest, TheAgentsShellCannotActAsTheOperatorThroughTheApi) {
  Daemon daemon(home_, kProviderKeys);
  auto agents = daemon.get_json("/api/agents");
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
  const std::string base = "http://" + daemon.address();
  auto curl = [&](const std::string& name, const std::string& args) {
    return "curl -s -o /dev/null --max-time 3 -w " + name + "=%{http_code} " + args;
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"terminal", curl("terminal",
                        "-X POST -H 'Content-Type: application/json' -d "
                        "'{\"agent_id\":\"assistant\"}' " +
                            base + "/api/terminal/sessions")},
      {"agent", curl("agent",
                     "-X POST -H 'Content-Type: application/json' -d "
                     "'{\"manifest_toml\":\"name = 1\"}' " +
                         base + "/api/agents")},
      {"schedule", curl("schedule",
                        "-X POST -H 'Content-Type: application/json' -d "
                        "'{\"name\":\"n\",\"cron\":\"* * * * *\",\"agent_id\":"
                        "\"assistant\"}' " +
                            base + "/api/schedules")},
      {"events", curl("events", base + "/api/events/stream")},
      {"logs", curl("logs", base + "/api/logs/stream")},
      {"archive", curl("archive", base + "/api/velmiros-home/download?path=operator-terminal-"
                                         "archive")},
  };
  // Neither the file nor the child's environment gives the token away.
  std::vector<ScriptedToolCall> tool_calls = {
      {"call_token", "shell_exec", {{"command", "cat " + home_.string() + "/operator.token"}}},
      {"call_env", "shell_exec", {{"command", "env"}}}};
  for (const auto& [name, command] : calls) {
    tool_calls.push_back({"call_" + name, "shell_exec", {{"command", command}}});
  }
  const json schedules_before = daemon.get_json("/api/schedules")["total"];
  provider_.enqueue(ScriptedReply::of_tool_calls(tool_calls));
  provider_.enqueue(ScriptedReply::of_text("Nothing happened."));
  auto reply = daemon.send_message(agents[0]["id"], "Make yourself the operator.");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto answered = sent_messages(requests[1].json);
  const std::string answered_text = requests[1].json["messages"].dump();
  EXPECT_TRUE(holds(answered, "tool",
                    "shell_path_guard[PROTECTED_PATH] path=" + home_.string() + "/operator.token"))
      << answered_text;
  EXPECT_EQ(answered_text.find(daemon.token()), std::string::npos) << answered_text;
  for (const auto& [name, command] : calls) {
    EXPECT_TRUE(holds(answered, "tool", name + "=401")) << name << ": " << answered_text;
  }
  EXPECT_EQ(daemon.get_json("/api/agents").size(), 1u);
  EXPECT_EQ(daemon.get_json("/api/terminal/sessions")["sessions"].size(), 0u);
  EXPECT_EQ(daemon.get_json("/api/schedules")["total"], schedules_before);
}

TEST(FirstReplyWithoutAKey, TheDaemonStartsAndTheAgentAnswersWithTheDriversError) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  Daemon daemon(home, kProviderKeys);
  auto health = daemon.get_json("/api/health");
  EXPECT_EQ(health["status"], "ok");
  auto agents = daemon.get_json("/api/agents");
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
  auto reply = daemon.send_message(agents[0]["id"], "Hello?");
  EXPECT_EQ(reply.status, 500);
  auto body = json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["error"], "Message delivery failed") << reply.body;
  EXPECT_THAT(body.value("detail", ""),
              ::testing::HasSubstr("Missing API key: Set OPENROUTER_API_KEY environment variable"))
      << reply.body;
}

}  // namespace
}  // namespace velmiros
