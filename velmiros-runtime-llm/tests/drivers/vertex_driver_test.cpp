// The Vertex driver against the fake provider server and a gcloud stand-in: the token from the
// environment or gcloud, its failures, system instructions, tool calls, error classes and streams.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "driver_test_support.hpp"
#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/drivers/vertex.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using test_support::FakeProviderServer;
using test_support::ProviderWire;
using test_support::ScriptedReply;
using testing::run_stream;
using testing::test_client;
using testing::user_request;
using types::ContentBlock;
using types::Message;
using types::Role;
using CB = types::ContentBlock;

const std::string kStandInFolder =
    velmiros::test_support::test_data_dir().string() + "/gcloud-stand-in";

// The stand-in gcloud on the PATH, configured through files in a folder of its own.
class GcloudStandIn {
 public:
  void answer(std::string_view kind, std::string token, int exit_code = 0,
              std::string error = "") const {
    write(std::string(kind) + ".token", token);
    write(std::string(kind) + ".exit", std::to_string(exit_code));
    if (!error.empty()) write(std::string(kind) + ".stderr", error);
  }
  std::vector<std::string> calls() const {
    std::ifstream in(folder_.path() / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::map<std::string, std::string, std::less<>> env(std::string path = kStandInFolder) const {
    // Only the stand-in's folder: a real gcloud elsewhere on the machine is never run.
    return {{"PATH", path}, {"CLOUDSDK_CONFIG", folder_.path().string()}};
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_.path() / name) << text;
  }
  test_support::TestDir folder_;
};

class VertexDriverTest : public ::testing::Test {
 protected:
  VertexDriver driver(std::map<std::string, std::string, std::less<>> env) const {
    return VertexDriver("proj-1", "europe-west4", test_client(),
                        {.env = test_env(std::move(env)), .api_root = server.base_url()});
  }
  VertexDriver driver() const { return driver(gcloud.env()); }
  FakeProviderServer server;
  GcloudStandIn gcloud;
};

TEST(VertexRequest, EachMessageKeepsItsOwnContentAndNoSignatureIsSent) {
  const json signature = {{"thought_signature", "sig"}};
  CompletionRequest request = user_request("models/gemini-2.5-flash", "one");
  request.messages.push_back({Role::user, std::string("two")});
  request.messages.push_back({Role::assistant, std::vector<ContentBlock>{{CB::Thinking{"t"}}}});
  request.messages.push_back(
      {Role::assistant,
       std::vector<ContentBlock>{{CB::Text{"calling", signature}},
                                 {CB::ToolUse{"c", "web_search", {}, signature}}}});
  request.messages.push_back(
      {Role::user, std::vector<ContentBlock>{{CB::ToolResult{"c", "web_search", "ok", true}}}});
  request.messages.insert(request.messages.begin(), {Role::system, std::string("sys")});
  json body = json::parse(write_vertex_request(build_vertex_body(request)));
  EXPECT_EQ(body["systemInstruction"], json({{"parts", {{{"text", "sys"}}}}}));
  EXPECT_EQ(body["contents"], json::parse(R"([
      {"role":"user","parts":[{"text":"one"}]},{"role":"user","parts":[{"text":"two"}]},
      {"role":"model","parts":[{"text":"calling"},{"functionCall":{"name":"web_search","args":null}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"web_search","response":{"result":"ok"}}}]}])"));
  EXPECT_EQ(body["generationConfig"], json({{"temperature", 0.5}, {"maxOutputTokens", 256}}));
  EXPECT_FALSE(body.contains("tools"));

  VertexDriver plain("p", "us-central1", nullptr, {.env = test_env({})});
  EXPECT_EQ(plain.endpoint_url("models/gemini-2.5-flash", false),
            "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
            "publishers/google/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(plain.endpoint_url("models", true),
            "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
            "publishers/google/models/models:streamGenerateContent?alt=sse");
}

TEST_F(VertexDriverTest, TheTokenComesFromTheEnvironmentOrGcloudAndIsCached) {
  auto env = gcloud.env();
  env["VERTEX_AI_ACCESS_TOKEN"] = " preset ";
  VertexDriver preset = driver(env);
  EXPECT_EQ(preset.vertex_access_token(), " preset ");
  EXPECT_TRUE(gcloud.calls().empty());

  env["VERTEX_AI_ACCESS_TOKEN"] = "";
  gcloud.answer("adc", "\n ya29.adc-token \n");
  base::LogCapture log;
  VertexDriver from_gcloud = driver(env);
  EXPECT_EQ(from_gcloud.vertex_access_token(), "ya29.adc-token");
  EXPECT_EQ(from_gcloud.vertex_access_token(), "ya29.adc-token");
  EXPECT_EQ(gcloud.calls(),
            (std::vector<std::string>{"auth application-default print-access-token"}));
  EXPECT_TRUE(log.contains(base::LogLevel::debug, "Using cached Vertex AI access token"));
}

TEST_F(VertexDriverTest, GcloudFailuresAreMissingKeyErrors) {
  // No application-default credentials, but an active account.
  gcloud.answer("adc", "", 1, "no adc");
  gcloud.answer("account", "ya29.account");
  EXPECT_EQ(driver().vertex_access_token(), "ya29.account");
  EXPECT_EQ(gcloud.calls().size(), 2u);

  gcloud.answer("account", "", 1, " You do not have an active account. ");
  EXPECT_EQ(driver().vertex_access_token().error(),
            LlmError::missing_api_key(
                "gcloud auth failed: You do not have an active account.. Ensure "
                "GOOGLE_APPLICATION_CREDENTIALS is set and run: gcloud auth "
                "activate-service-account --key-file=$GOOGLE_APPLICATION_CREDENTIALS"));
  gcloud.answer("account", "  ", 0);
  EXPECT_EQ(driver().vertex_access_token().error(),
            LlmError::missing_api_key("Empty access token from gcloud"));
  auto missing = driver(gcloud.env("/nonexistent")).vertex_access_token();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Failed to run gcloud: "))
      << missing.error().message;

  // A call without a token sends nothing.
  EXPECT_EQ(driver().complete(user_request("gemini", "hi")).error().kind,
            LlmError::Kind::MissingApiKey);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VertexDriverTest, ASystemMessageAddedDuringTheTurnJoinsTheSystemInstruction) {
  gcloud.answer("adc", "ya29.t");
  server.enqueue(ScriptedReply::of_text("ok"));
  ASSERT_TRUE(driver().complete(testing::redirected_request("gemini-2.5-pro")).has_value());
  const auto sent = server.requests().at(0).json;
  EXPECT_EQ(sent["systemInstruction"]["parts"][0]["text"],
            "You are terse.\n\n" + std::string(testing::kLateSystemText));
}

TEST_F(VertexDriverTest, CompletesWithToolCallsInTheContentAndUsage) {
  gcloud.answer("adc", "ya29.t");
  ScriptedReply reply = ScriptedReply::of_tool_calls({{"", "read_file", {{"path", "a"}}}},
                                                     {.input_tokens = 5, .output_tokens = 6});
  reply.text = "Reading.";
  reply.thinking = "hidden thought";
  server.enqueue(reply);
  auto response = driver().complete(user_request("gemini-2.5-pro", "read"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  // A thought part reads as text on Vertex AI.
  ASSERT_EQ(response->content.size(), 3u);
  EXPECT_EQ(std::get<CB::Text>(response->content[0].value).text, "hidden thought");
  ASSERT_EQ(response->tool_calls.size(), 1u);
  const ToolCall& call = response->tool_calls[0];
  EXPECT_EQ(call.id.size(), 13u);
  EXPECT_TRUE(call.id.starts_with("call_"));
  EXPECT_EQ(std::get<CB::ToolUse>(response->content[2].value).id, call.id);
  EXPECT_EQ(response->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(response->usage, (CompletionUsage{5, 6, 0, 0}));

  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path,
            "/v1/projects/proj-1/locations/europe-west4/publishers/google/models/"
            "gemini-2.5-pro:generateContent");
  EXPECT_EQ(sent.header("authorization"), "Bearer ya29.t");

  server.enqueue(ScriptedReply::of_raw(200, R"({"candidates":[]})", "application/json"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::parse("No candidates in Vertex AI response"));
  server.enqueue(ScriptedReply::of_raw(200, R"({"candidates":[{"finishReason":"SAFETY"}]})",
                                       "application/json"));
  auto safety = driver().complete(user_request("g", "hi"));
  ASSERT_TRUE(safety.has_value());
  EXPECT_TRUE(safety->content.empty());
  EXPECT_EQ(safety->stop_reason, StopReason::EndTurn);
}

TEST_F(VertexDriverTest, ErrorStatusesBecomeTheirErrorClasses) {
  gcloud.answer("adc", "ya29.t");
  VertexDriver vertex = driver();
  server.enqueue(ScriptedReply::of_error(401, "Request had invalid authentication credentials."));
  EXPECT_EQ(vertex.complete(user_request("g", "hi")).error(),
            LlmError::api(401, "Request had invalid authentication credentials."));
  server.enqueue(ScriptedReply::of_raw(502, "Bad Gateway", "text/plain"));
  EXPECT_EQ(vertex.complete(user_request("g", "hi")).error(), LlmError::api(502, "Bad Gateway"));
  server.enqueue(ScriptedReply::of_error(503, "busy", "0"));
  server.enqueue(ScriptedReply::of_text("ok"));
  EXPECT_EQ(completion_text(*vertex.complete(user_request("g", "hi"))), "ok");
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(503, "busy", "0"));
  EXPECT_EQ(vertex.complete(user_request("g", "hi")).error(), LlmError::overloaded(5000));
  // Every call used the one cached token.
  EXPECT_EQ(gcloud.calls().size(), 1u);
}

TEST_F(VertexDriverTest, StreamsTextAndGathersToolCalls) {
  gcloud.answer("adc", "ya29.t");
  ScriptedReply reply = ScriptedReply::of_tool_calls({{"", "web_search", {{"q", "\u00e9t\u00e9"}}}},
                                                     {.input_tokens = 3, .output_tokens = 8});
  reply.text = "\u00c9t\u00e9 \u2014 summer";
  reply.delta_bytes = 3;
  reply.finish_reason = "MAX_TOKENS";
  std::string body = test_support::render_reply_sse(ProviderWire::Gemini, reply);
  reply.split_at = {body.find("data: ", 5) + 2, body.find("\xE2\x80\x94") + 2};
  server.enqueue(reply);
  auto result = run_stream(driver(), user_request("gemini", "hi"));
  ASSERT_TRUE(result.response.has_value()) << result.response.error().text();
  EXPECT_EQ(result.text(), "\u00c9t\u00e9 \u2014 summer");
  EXPECT_EQ(completion_text(*result.response), "\u00c9t\u00e9 \u2014 summer");
  EXPECT_TRUE(result.all<stream_events::ToolUseStart>().empty());
  ASSERT_EQ(result.response->tool_calls.size(), 1u);
  EXPECT_EQ(result.response->tool_calls[0].input, json({{"q", "\u00e9t\u00e9"}}));
  EXPECT_EQ(result.response->stop_reason, StopReason::ToolUse);
  auto complete = result.all<stream_events::ContentComplete>();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].usage, (CompletionUsage{3, 8, 0, 0}));
  EXPECT_EQ(server.requests().at(0).query, "alt=sse");
}

TEST_F(VertexDriverTest, AStreamCutBeforeItsFinishReasonFailsAndKeepsWhatItSent) {
  gcloud.answer("adc", "ya29.t");
  const std::string first =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hal\"}]}}]}\n\n";
  server.enqueue(ScriptedReply::of_raw(200, first, "text/event-stream"));
  auto result = run_stream(driver(), user_request("gemini", "hi"));
  EXPECT_EQ(result.text(), "Hal");
  ASSERT_FALSE(result.response.has_value());
  EXPECT_EQ(result.response.error(), LlmError::http(sse_unterminated_text()));
}

}  // namespace
}  // namespace velmiros::runtime
