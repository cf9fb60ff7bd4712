// Speech to text on the daemon's real paths: a voice upload spoken by espeak-ng, converted by
// the real ffmpeg and heard by a stand-in whisper-cli, answered with its transcript and merged
// into the next turn; and the media tools called by the fake provider through the kernel's
// dispatcher, with the paths and uploads they must refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/test_support/speech_fixtures.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
constexpr std::string_view kBoundary = "VoiceBoundary7";

// Builds a form with one part. Each delimiter is "--" plus the boundary and the closing one adds
// "--"; the boundary must equal the one upload_voice puts into its header, which is why both take
// it from the same constant.
std::string voice_form(const std::string& bytes) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice_1.webm\"\r\n"
         "Content-Type: audio/webm;codecs=opus\r\n\r\n" +
         bytes + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

// Binary mode keeps the clip's bytes unchanged on every platform. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class VoiceMediaToolsTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    // The program, the model and the clip are written before boot, so the paths put into the
    // configuration already exist when the kernel reads it.
    test_support::write_program(tools_.path() / "whisper-cli", test_support::kStandInWhisperCli);
    test_support::write_file(tools_.path() / "ggml-base.bin", "model");
    webm_ = read_all(test_support::spoken_webm(tools_.path()));
    boot([&](types::KernelConfig& config) {
      config.local_voice.auto_download = false;
      config.local_voice.whisper_cli = tools_.path() / "whisper-cli";
      config.local_voice.whisper_model = tools_.path() / "ggml-base.bin";
    });
  }
  nlohmann::json upload_voice(const std::string& agent) {
    auto reply = call("POST", "/api/agents/" + agent + "/upload", voice_form(webm_),
                      {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // parse does not throw: a reply that is not JSON comes back as a discarded value.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  testing::HttpReply post_message(const std::string& agent, const nlohmann::json& body) {
    return call("POST", "/api/agents/" + agent + "/message", body.dump(),
                {"Content-Type: application/json"});
  }
  // The tool results the model was sent in the request `index`, by tool call id.
  std::map<std::string, std::string> tool_results(std::size_t index) {
    std::map<std::string, std::string> out;
    const auto sent = provider_.requests();
    // at() throws when fewer requests were recorded, so callers wait for the request first. If two
    // tool messages had the same id, the later one would replace the earlier.
    for (const auto& message : sent.at(index).json["messages"]) {
      if (message.value("role", "") == "tool") {
        out[message.value("tool_call_id", "")] = message.value("content", "");
      }
    }
    return out;
  }
  test_support::TestDir tools_;
  std::string webm_;
};

TEST_F(VoiceMediaToolsTest, AVoiceUploadIsTranscribedAndReachesTheNextTurnAsText) {
  auto receipt = upload_voice(agent_);
  EXPECT_EQ(receipt["transcription"], "hello world");
  EXPECT_EQ(receipt["content_type"], "audio/webm");

  provider_.enqueue(ScriptedReply::of_text("Hello to you."));
  const nlohmann::json attachments = {
      {{"file_id", receipt["file_id"]}, {"content_type", "audio/webm"}}};
  // The message itself does not hold the spoken words, so finding them in the provider's request
  // shows that the transcript was merged from the attachment.
  auto reply = post_message(agent_, {{"message", ""}, {"attachments", attachments}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  const std::string sent = provider_.requests()[0].body;
  EXPECT_NE(sent.find("hello world"), std::string::npos);
  EXPECT_NE(sent.find("[KELDRAN_VOICE_POLICY]"), std::string::npos);
  EXPECT_EQ(sent.find("KELDRAN_VOICE_CONTEXT"), std::string::npos);
}

TEST_F(VoiceMediaToolsTest, TheMediaToolsRunThroughTheDispatcherAndRefuseWhatIsNotTheAgents) {
  const auto listener = spawn("listener", [](types::AgentManifest& m) {
    m.capabilities.tools = {"media_transcribe", "speech_to_text", "image_analyze", "text_to_speech",
                            "media_describe"};
  });
  const auto workspace = *entry(listener).manifest.workspace;
  test_support::write_file(workspace / "memo" / "spoken.webm", webm_);
  // The explicit length of 24 is needed because the bytes hold NULs; without it the string would
  // end after the 8-byte PNG signature. The header gives a width of 2 and a height of 3.
  test_support::write_file(workspace / "pixel.png",
                           std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03", 24));
  const std::string own = upload_voice(listener)["file_id"];
  // A real upload id that belongs to another agent, so the refusal below is about ownership and
  // not about a malformed or unknown id.
  const std::string others = upload_voice(agent_)["file_id"];

  struct Case {
    std::string tool;
    nlohmann::json input;
    std::string expected;  // the start of the result, or of the error after "Error: "
  };
  // The first three rows succeed, the rest are refused. The own id is padded with blanks and must
  // still be found. No notes.txt is written here, so its refusal rests on the extension. The bad
  // speech format is reported even though speech is disabled, which shows that the format is
  // checked first.
  const std::vector<Case> cases = {
      {"media_transcribe",
       {{"file_id", " " + own + " "}},
       "{\n  \"media_type\": \"audio\",\n  "
       "\"description\": \"hello world\",\n  "
       "\"provider\": \"whisper-local\""},
      {"speech_to_text",
       {{"path", "memo/spoken.webm"}, {"language", "fr"}},
       "{\n  \"model\": \"ggml-base.bin\",\n  \"provider\": \"whisper-local\",\n  \"transcript\": "
       "\"hello world\"\n}"},
      {"image_analyze", {{"path", "pixel.png"}}, "{\n  \"base64_preview\": "},
      {"media_transcribe", {{"file_id", others}}, "Error: Access denied: upload '" + others},
      {"media_transcribe", {{"file_id", "voice_1.webm"}}, "Error: Invalid file_id: expected"},
      {"media_transcribe", {{"path", "memo/notes.txt"}}, "Error: Unsupported audio format: .txt"},
      {"speech_to_text",
       {{"path", "../outside.wav"}},
       "Error: Path traversal denied: '..' components are forbidden"},
      {"speech_to_text", {{"path", "/etc/passwd"}}, "Error: Access denied"},
      {"image_analyze", {{"path", (home_.path() / ".env").string()}}, "Error: Access denied"},
      {"text_to_speech", {{"text", "hi"}, {"format", "../../x"}}, "Error: Invalid audio format"},
      {"text_to_speech", {{"text", "hi"}}, "Error: TTS is disabled in configuration"},
      {"media_describe", {{"path", "pixel.png"}}, "Error: "},
  };
  std::vector<ScriptedToolCall> calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Ids follow the row index, so moving a row changes its id. The check after the last loop
    // names "call-11", the media_describe row, and must move with it.
    calls.push_back(ScriptedToolCall{"call-" + std::to_string(i), cases[i].tool, cases[i].input});
  }
  // The first request is answered with the whole table of calls, and the second, which carries
  // their results, with the closing text. That is why the test waits for two requests and reads
  // the one at index 1.
  provider_.enqueue(ScriptedReply::of_tool_calls(calls));
  provider_.enqueue(ScriptedReply::of_text("done"));
  ASSERT_EQ(post_message(listener, {{"message",
                                     "Transcribe the voice memo in memo/spoken.webm and analyze "
                                     "the picture pixel.png for me."}})
                .status,
            200);
  ASSERT_TRUE(provider_.wait_for_requests(2, 20s));
  const auto results = tool_results(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto found = results.find("call-" + std::to_string(i));
    // Fatal, because the next check dereferences the iterator.
    ASSERT_NE(found, results.end()) << cases[i].tool;
    EXPECT_TRUE(found->second.starts_with(cases[i].expected))
        << cases[i].tool << " " << cases[i].input.dump() << "\n"
        << found->second;
  }
  // A description that no model made is no success.
  EXPECT_EQ(results.at("call-11").find("[Image description would be generated"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
