// The command-line coding-agent drivers against stand-in programs (small shell scripts that
// record their command line, input and environment, and print the JSON or stream-json answer,
// fail, or sleep past the limit), the programs' version check and detection, and the shared
// prompt and model rules as tables.
#include "velmiros/runtime/drivers/coding_agent_drivers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/child_process/cli_programs.hpp"
#include "velmiros/runtime/drivers/cli_driver_support.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using test_support::TestDir;
using test_support::write_file;

types::Message message(types::Role role, types::MessageContent content) {
  types::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A fixed two-turn exchange, so every prompt built from it ends in "[User]\nU\n\n[Assistant]\nA".
// A system of nullopt means none at all, which differs from an empty string.
CompletionRequest conversation(std::optional<std::string> system, std::string model) {
  CompletionRequest request;
  request.model = std::move(model);
  request.system = std::move(system);
  request.messages = {message(types::Role::user, "U"), message(types::Role::assistant, "A")};
  return request;
}

// A file that cannot be opened reads as an empty string, not as an error, so a missing recording
// looks the same as an empty one.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CliPromptTest, ConversationBecomesLabelledPartsAndModelsTheirNames) {
  const auto request = conversation("S", "m");
  // Qwen gets the system text as the first part of the prompt. For Claude it is left out here,
  // because that driver passes it on the command line.
  EXPECT_EQ(build_cli_prompt(request, CliAgent::Qwen),
            "[System]\nS\n\n[User]\nU\n\n[Assistant]\nA");
  EXPECT_EQ(build_cli_prompt(request, CliAgent::Claude), "[User]\nU\n\n[Assistant]\nA");
  // A system that is present but empty still gives its label: "[System]\n", no text, then the
  // blank line between parts. The text blocks "Hel" and "lo" join without a separator, the image
  // adds nothing, and the empty assistant message yields no part.
  auto blocks = conversation("", "m");
  blocks.messages = {
      message(types::Role::user,
              std::vector<types::ContentBlock>{{types::ContentBlock::Text{"Hel", std::nullopt}},
                                               {types::ContentBlock::Image{}},
                                               {types::ContentBlock::Text{"lo", std::nullopt}}}),
      message(types::Role::assistant, "")};
  EXPECT_EQ(build_cli_prompt(blocks, CliAgent::Qwen), "[System]\n\n\n[User]\nHello");
  EXPECT_EQ(build_cli_prompt(CompletionRequest{}, CliAgent::Qwen), "");

  // The prefix is removed first and the rest may be a short name: "qwen-code/coder" becomes
  // "qwen3-coder". The prefix match is case-sensitive, so "Qwen-Code/x" passes unchanged, and a
  // bare prefix leaves an empty name.
  const std::pair<std::string, std::string> qwen[] = {{"qwen-code/coder", "qwen3-coder"},
                                                      {"qwq", "qwq-32b"},
                                                      {"qwen-code/", ""},
                                                      {"Qwen-Code/x", "Qwen-Code/x"},
                                                      {"qwen-max", "qwen-max"},
                                                      {"coder-plus", "qwen-coder-plus"}};
  for (const auto& [in, out] : qwen) EXPECT_EQ(normalize_qwen_model(in), out) << in;
  EXPECT_EQ(normalize_claude_model("claude-code/opus"), "opus");
  EXPECT_EQ(normalize_claude_model("claude-sonnet-4"), "claude-sonnet-4");
}

// A stand-in program: records its arguments, input and environment into files beside it, then
// runs `body`.
class CodingAgentTest : public ::testing::Test {
 protected:
  // The script names its recordings after its own path, for example claude.args. Arguments are
  // written one per line, so an empty argument shows as a blank line. The cat reads input to its
  // end before the body runs, so the driver must close the pipe. Each run overwrites the
  // recordings of the one before.
  std::string program(std::string_view name, std::string_view body) {
    const auto path = dir_.path() / name;
    write_file(
        path,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\nenv > \"$0.env\"\n" +
            std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string recorded(const std::string& program, std::string_view what) {
    return read_all(program + "." + std::string(what));
  }

  TestDir dir_;
};

TEST_F(CodingAgentTest, ClaudeCompletesFromItsJsonAnswerWithTheConversationOnStandardInput) {
  // The three variables stand for three fates in the child: a secret that must be held back, a
  // setting that must pass, and a profile path that must arrive as HOME. They are set before the
  // driver runs, since the child's environment is made from this process's.
  base::process_env().set("OPENAI_API_KEY", "sk-daemon-only");
  base::process_env().set("CLAUDE_CONFIG_DIR", "/claude/config");
  base::process_env().set("USERPROFILE", "/profiles/u");
  const auto claude = program(
      "claude",
      R"(echo '{"type":"result","result":" the answer ","usage":{"input_tokens":10,"output_tokens":2},"cost_usd":0.5}')");
  // The true here is what puts --dangerously-skip-permissions on the command line; the tests that
  // pass false do not get it.
  ClaudeCodeDriver driver(claude, true);
  auto reply = driver.complete(conversation("S", "claude-code/sonnet"));
  ASSERT_TRUE(reply) << reply.error().text();
  // The spaces around the result are kept, so text from the JSON answer is not trimmed.
  EXPECT_EQ(completion_text(*reply), " the answer ");
  EXPECT_EQ(reply->usage, (CompletionUsage{10, 2, 0, 0}));
  // The answer does carry a cost_usd of 0.5, but the driver does not report it as a charge.
  EXPECT_FALSE(reply->provider_charged_usd);
  // The model loses its "claude-code/" prefix, and the system text travels as an argument, which
  // is why standard input below holds only the conversation.
  EXPECT_EQ(recorded(claude, "args"),
            "-p\n--output-format\njson\n--system-prompt\nS\n--dangerously-skip-permissions\n"
            "--model\nsonnet\n");
  EXPECT_EQ(recorded(claude, "stdin"), "[User]\nU\n\n[Assistant]\nA");
  const std::string env = recorded(claude, "env");
  EXPECT_EQ(env.find("sk-daemon-only"), std::string::npos);
  // Finding this line also shows that the environment was really recorded; with an empty recording
  // the search for the secret above would pass for nothing.
  EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=/claude/config"), std::string::npos);
  EXPECT_NE(env.find("HOME=/profiles/u"), std::string::npos);
  // The process environment outlives the test, and later tests in the same run would see these
  // values.
  base::process_env().remove("OPENAI_API_KEY");
  base::process_env().remove("CLAUDE_CONFIG_DIR");
  base::process_env().remove("USERPROFILE");
}

TEST_F(CodingAgentTest, TheProgramRunsUnderTheFenceOfToolChildren) {
  // The program is started with VELMIROS_HOME pointing at this directory, which holds one file it
  // must not be able to read and one that it may.
  const auto home = dir_.path() / "home";
  std::filesystem::create_directories(home);
  write_file(home / "secrets.env", "OPENAI_API_KEY=sk-in-the-home\n");
  write_file(home / "notes.txt", "open\n");
  // The old value is kept as an optional, so that a variable that was unset before is removed
  // again afterwards and not set to an empty string.
  const auto saved_home = base::process_env().get("VELMIROS_HOME");
  base::process_env().set("VELMIROS_HOME", home.string());
  // The program tries to read both files and reports what it got. A refused read leaves $secret
  // empty and its message goes to /dev/null. The shell strips the trailing newline from "open\n",
  // so the expected answer is "[][open]".
  const auto claude =
      program("claude", "secret=$(cat '" + (home / "secrets.env").string() + "' 2>/dev/null)\n" +
                            "notes=$(cat '" + (home / "notes.txt").string() + "')\n" +
                            R"(echo "{\"type\":\"result\",\"result\":\"[$secret][$notes]\"}")");
  auto reply = ClaudeCodeDriver(claude, false).complete(conversation("S", "claude-code/sonnet"));
  // The restore comes before the ASSERT below, because a failing ASSERT leaves the test at once
  // and would skip it.
  if (saved_home) {
    base::process_env().set("VELMIROS_HOME", *saved_home);
  } else {
    base::process_env().remove("VELMIROS_HOME");
  }
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(completion_text(*reply), "[][open]");
}

TEST_F(CodingAgentTest, ClaudeAnswersAndFailuresTable) {
  struct Case {
    std::string name;
    std::string body;
    std::string result;  // the reply, or the error's text
  };
  // Output that is not one JSON value is returned as text without its final newline, so two
  // objects on one line come back as written. On failure, the word "login" on standard output
  // brings the sign-in hint, while "Please Login" with capitals gets only the general message. The
  // exit code is carried into the error, as the 3 of silent_failure shows.
  const Case cases[] = {
      {"plain", "echo 'just text'", "just text"},
      {"empty_object", "echo '{}'", ""},
      {"two_objects", "echo '{\"result\":\"a\"}{\"result\":\"b\"}'",
       "{\"result\":\"a\"}{\"result\":\"b\"}"},
      {"login", "echo 'please login first'; exit 1",
       "API error (1): Claude Code CLI is not authenticated. Run: claude auth\nDetail: please "
       "login first"},
      {"capitalised", "echo 'Please Login' >&2; exit 1",
       "API error (1): Claude Code CLI exited with code 1: Please Login"},
      {"permission", "echo 'permission needed' >&2; exit 1",
       "API error (1): Claude Code CLI requires permissions acceptance. Run: claude "
       "--dangerously-skip-permissions (once to accept)\nDetail: permission needed"},
      {"silent_failure", "exit 3", "API error (3): Claude Code CLI exited with code 3: "},
  };
  for (const auto& c : cases) {
    // The case name goes into the file name, so each program keeps its own recordings. The check
    // after the loop reads those of the "plain" case.
    ClaudeCodeDriver driver(program("claude-" + c.name, c.body), false);
    auto reply = driver.complete(conversation(std::nullopt, ""));
    EXPECT_EQ(reply ? completion_text(*reply) : reply.error().text(), c.result) << c.name;
  }
  const auto plain = dir_.path() / "claude-plain";
  // An empty model is still passed: --model is followed by an empty argument, hence the two
  // newlines at the end. Without a system text there is no --system-prompt.
  EXPECT_EQ(read_all(plain.string() + ".args"), "-p\n--output-format\njson\n--model\n\n");
  // A program that never started has no exit code, so this is reported as an HTTP error and not as
  // an API error with a number.
  ClaudeCodeDriver missing((dir_.path() / "absent").string(), false);
  EXPECT_EQ(missing.complete(conversation(std::nullopt, "")).error().text(),
            "HTTP error: Claude Code CLI not found or failed to start (No such file or "
            "directory). Install: npm install -g @anthropic-ai/claude-code && claude auth");
}

TEST_F(CodingAgentTest, TheTimeLimitEndsAProgramThatKeepsItsPipesOpen) {
  // The background sleep inherits the output pipes. If only the shell were ended, the pipes would
  // stay open and a driver waiting for their end would hang for the full 30 seconds.
  ClaudeCodeDriver claude(program("claude", "sleep 30 & sleep 30"), false, std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(claude.complete(conversation(std::nullopt, "")).error().text(),
            "HTTP error: Claude Code CLI subprocess timed out after 1s \u2014 process killed");
  QwenCodeDriver qwen(program("qwen", "sleep 30"), false, std::chrono::seconds(1));
  EXPECT_EQ(qwen.complete(conversation(std::nullopt, "")).error().text(),
            "HTTP error: Qwen Code CLI subprocess timed out after 1s \u2014 process killed");
  // Two limits of one second should take about two seconds. The bound of ten leaves room for a
  // slow machine yet stays well under the 30 seconds of a single sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Takes only what is already queued and does not wait, so it must be called after the stream call
// has returned. completed is reset here, but usage is written only when a ContentComplete event
// arrives; otherwise the caller's value stays.
std::vector<std::string> deltas(StreamEventReceiver& receiver, bool& completed,
                                CompletionUsage& usage) {
  std::vector<std::string> texts;
  completed = false;
  while (auto event = receiver.try_recv()) {
    if (const auto* delta = std::get_if<stream_events::TextDelta>(&*event))
      texts.push_back(delta->text);
    if (const auto* done = std::get_if<stream_events::ContentComplete>(&*event)) {
      completed = true;
      usage = done->usage;
    }
  }
  return texts;
}

TEST_F(CodingAgentTest, ClaudeStreamsItsEventLines) {
  // The capture has to exist before the stream runs, or the warning about the non-JSON line would
  // be missed.
  base::LogCapture log;
  // The quoted EOF keeps the shell from expanding anything in the lines. They cover plain text, a
  // message with a tool use between two texts, an empty line, an event without text, and the final
  // result.
  const auto claude = program("claude", R"(cat <<'EOF'
not json
{"type":"assistant","message":{"content":[{"type":"text","text":"Hel"},{"type":"tool_use"},{"type":"text","text":"lo"}]}}

{"type":"system"}
{"type":"result","result":"ignored","usage":{"input_tokens":5,"output_tokens":1}}
EOF)");
  ClaudeCodeDriver driver(claude, false);
  // The channel is read only after the stream has ended, so its capacity must hold all events of
  // the run.
  auto channel = StreamChannel::make(64);
  auto reply = driver.stream(conversation(std::nullopt, "m"), channel.sender);
  ASSERT_TRUE(reply) << reply.error().text();
  // The plain line counts as text and is joined to the message without a separator. The result's
  // own text, "ignored", is not added; that event supplies only the usage.
  EXPECT_EQ(completion_text(*reply), "not jsonHello");
  bool completed = false;
  CompletionUsage usage;
  // Two text blocks of one message come as a single delta, "Hello", not as "Hel" and "lo".
  EXPECT_EQ(deltas(channel.receiver, completed, usage),
            (std::vector<std::string>{"not json", "Hello"}));
  EXPECT_TRUE(completed);
  EXPECT_EQ(usage, (CompletionUsage{5, 1, 0, 0}));
  EXPECT_TRUE(log.contains(base::LogLevel::warn, "Non-JSON line from Claude CLI"));
  EXPECT_EQ(recorded(claude, "args"), "-p\n--output-format\nstream-json\n--verbose\n--model\nm\n");
}

TEST_F(CodingAgentTest, AStreamWhoseProgramFailsIsAFailureForBothDrivers) {
  // The program prints two good text events before it fails, so the failure comes after output was
  // already passed on.
  const std::string body = R"(echo '{"type":"text","content":"part one"}'
echo '{"type":"text","content":"part two"}'
echo 'it broke' >&2
exit 1)";
  // Both drivers send into this one channel, and it is drained once after both have failed.
  auto channel = StreamChannel::make(64);
  ClaudeCodeDriver claude(program("claude", body), false);
  EXPECT_EQ(claude.stream(conversation(std::nullopt, "m"), channel.sender).error().text(),
            "API error (1): Claude Code CLI streaming exited with code 1: it broke");
  QwenCodeDriver qwen(program("qwen", body), false);
  EXPECT_EQ(qwen.stream(conversation(std::nullopt, "m"), channel.sender).error().text(),
            "API error (1): Qwen Code CLI streaming exited with code 1: it broke");
  bool completed = true;
  CompletionUsage usage;
  // Two deltas from each of the two drivers make four: text sent before the failure stays
  // delivered. No ContentComplete follows, so a receiver can tell a broken stream from a finished
  // one.
  EXPECT_EQ(deltas(channel.receiver, completed, usage).size(), 4u);
  EXPECT_FALSE(completed);
}

TEST_F(CodingAgentTest, QwenCompletesAndStreamsWithItsOwnCommandLine) {
  // The fourth argument is the output format, counting -p, the empty string and --output-format
  // before it, so one script answers both calls. The JSON answer holds both content and text to
  // show which one wins.
  const auto qwen = program("qwen", R"(case "$4" in
json) echo '{"content":"from content","text":"from text","usage":{"input_tokens":3,"output_tokens":4}}' ;;
*) echo '{"type":"content","content":"a"}'; echo '{"type":"done","result":"x","usage":{"output_tokens":7}}' ;;
esac)");
  QwenCodeDriver driver(qwen, true);
  auto whole = driver.complete(conversation("S", "qwen-code/coder"));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(completion_text(*whole), "from content");
  EXPECT_EQ(whole->usage, (CompletionUsage{3, 4, 0, 0}));
  // The blank line after -p is an empty argument: the prompt itself goes through standard input,
  // here with the system text as its first part.
  EXPECT_EQ(recorded(qwen, "args"), "-p\n\n--output-format\njson\n--yolo\n--model\nqwen3-coder\n");
  EXPECT_EQ(recorded(qwen, "stdin"), "[System]\nS\n\n[User]\nU\n\n[Assistant]\nA");

  auto channel = StreamChannel::make(64);
  auto streamed = driver.stream(conversation(std::nullopt, "qwq"), channel.sender);
  ASSERT_TRUE(streamed) << streamed.error().text();
  // The "x" in the done event is not added to the streamed text. That event gives the usage, where
  // the missing input count reads as zero.
  EXPECT_EQ(completion_text(*streamed), "a");
  EXPECT_EQ(streamed->usage, (CompletionUsage{0, 7, 0, 0}));
  // The second run has overwritten the first recording, so these are the arguments of the
  // streaming call alone.
  EXPECT_EQ(recorded(qwen, "args"),
            "-p\n\n--output-format\nstream-json\n--verbose\n--yolo\n--model\nqwq-32b\n");
}

TEST_F(CodingAgentTest, TheVersionCheckSeesNoneOfTheDaemonsSecrets) {
  base::process_env().set("VERSION_CHECK_TEST_TOKEN", "sk-daemon-only");
  // The program prints its whole environment as its version answer, so a variable that was passed
  // on would appear in the returned text.
  const auto probe = program("probe", "env");
  const auto printed = run_cli_version_check(probe, {"--version"});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->find("sk-daemon-only"), std::string::npos);
  base::process_env().remove("VERSION_CHECK_TEST_TOKEN");
}

TEST_F(CodingAgentTest, DetectionAsksTheProgramThenLooksForCredentials) {
  const auto saved_path = base::process_env().get("PATH");
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  // PATH is narrowed to an empty directory, so programs installed on the machine cannot decide the
  // outcome. The profile directory is moved for the same reason, as credentials are looked for
  // there.
  base::process_env().set("PATH", bin.string());
  base::process_env().set("USERPROFILE", (dir_.path() / "profile").string());
  EXPECT_FALSE(detect_qwen_cli());
  // No qwen program exists at any point in this test, so the credentials file alone turns the
  // answer to true.
  write_file(dir_.path() / "profile" / ".qwen" / "auth.json", "{}");
  EXPECT_TRUE(detect_qwen_cli());
  EXPECT_FALSE(detect_claude_cli());
  // This script uses only the shell's own echo. One made by program() would also call cat and env,
  // which a PATH holding just this directory cannot find.
  write_file(bin / "claude", "#!/bin/sh\necho 2.0.1\n");
  ::chmod((bin / "claude").c_str(), 0755);
  EXPECT_TRUE(detect_claude_cli());
  base::process_env().remove("USERPROFILE");
  // Later tests start scripts that need cat and env, so the old PATH has to come back.
  if (saved_path) base::process_env().set("PATH", *saved_path);
}

}  // namespace
}  // namespace velmiros::runtime
