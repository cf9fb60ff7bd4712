// The agent message route over real HTTP against a booted kernel whose provider is the fake
// provider server: a reply with its usage, every refusal with its exact body, and the pure
// steps that shape the answer.
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "booted_api.hpp"
#include "velmiros/api/kernel_view.hpp"
#include "velmiros/base/concurrency/blocking_pool.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::HttpCall;
using testing::HttpReply;

// Each test gets its own booted kernel, and the model's answers come from provider_. Replies are
// enqueued before the message is posted; a turn that finds none fails, which one test uses on
// purpose.
class AgentRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }

  // The body goes out as it is given, without checks, so the same helper serves valid messages,
  // missing fields and values of the wrong type.
  HttpReply post_message(const std::string& id, const nlohmann::json& body) {
    return operator_http(HttpCall{.method = "POST",
                                  .target = "/api/agents/" + id + "/message",
                                  .headers = {"Content-Type: application/json"},
                                  .body = body.dump()});
  }
};

TEST_F(AgentRoutesTest, AMessageComesBackWithTheReplyItsUsageAndCost) {
  provider_.enqueue(
      ScriptedReply::of_text("<think>plan</think>Hello back.", ScriptedUsage{120, 30}));
  // The unknown field "extra" is ignored, not refused. voice_reply asks for speech that cannot be
  // made here, which adds a field to the reply and leaves the status at 200.
  auto reply =
      post_message(agent_, {{"message", "Hello there"}, {"extra", 1}, {"voice_reply", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  // The part inside the think tags is cut from what the caller sees.
  EXPECT_EQ(body["response"], "Hello back.");
  // No local speech engine is set up: the reply says so and is still a success.
  EXPECT_EQ(body["voice_reply_error"],
            "local TTS not ready: no Piper bundle and no macOS `say` available — see "
            "/api/system/local-voice");
  EXPECT_FALSE(body.contains("voice_reply_audio_url"));
  EXPECT_EQ(body["turn_outcome"], "completed");
  EXPECT_EQ(body["input_tokens"], 120);
  EXPECT_EQ(body["output_tokens"], 30);
  EXPECT_EQ(body["iterations"], 1);
  ASSERT_TRUE(body.contains("cost_usd"));
  // Tested for its sign alone, so a change of model prices does not break the test.
  EXPECT_GT(body["cost_usd"].get<double>(), 0.0);
  EXPECT_FALSE(body.contains("compression_savings_pct"));  // 0 is left out
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("Hello there"), std::string::npos);
}

// The bytes of a message request come in one piece with its headers, after them, or back to
// back with the next request on the same connection: each gets its own reply, in order, the
// body read whole however it came. A request after an answered one on the same connection is
// read by its own headers alone, none of the earlier request's.
TEST_F(AgentRoutesTest, MessagesGetTheirRepliesHoweverTheirBytesArrive) {
  // Writes the request as bytes so that the test decides where it is cut. `close` ends the
  // connection after the reply, and the last request of a case has to set it: the read loop below
  // waits for the server to close. `typed` leaves out the Content-Type line.
  auto request = [&](const std::string& id, const std::string& body, bool close,
                     bool typed = true) {
    return "POST /api/agents/" + id +
           "/message HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           operator_header() + "\r\n" + (typed ? "Content-Type: application/json\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: " + (close ? "close" : "keep-alive") + "\r\n\r\n" + body;
  };
  // Collects the status codes in the order they arrive. "HTTP/1.1 " has 9 characters, so in
  // "HTTP/1.1 200 OK" the three characters from position 9 are "200".
  auto statuses = [](const std::string& bytes) {
    std::vector<std::string> out;
    for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos;
         at = bytes.find("HTTP/1.1 ", at + 1)) {
      out.push_back(bytes.substr(at + 9, 3));
    }
    return out;
  };
  const std::string ping = R"({"message":"ping"})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, 50 ms apart
    std::vector<std::string> expected_statuses;
    // Less than the number of requests in a case where one is refused, since a refusal takes no
    // answer from the provider.
    int replies;  // answers the model gives
  };
  const std::string whole = request(agent_, ping, true);
  // Adding 4 steps over the blank line that ends the headers, so this is the position of the first
  // body byte. Cutting 5 bytes further on splits the 18-byte body into `{"mes` and the other 13
  // bytes.
  const std::size_t headers_end = whole.find("\r\n\r\n") + 4;
  // The cases with a refusal first show that the connection stays usable after it and that the
  // refused body is consumed, or its bytes would be read as the start of the next request. The
  // last case would give 200 instead of 415 if the first request's Content-Type were remembered.
  const std::vector<Case> cases = {
      {"in one piece", {whole}, {"200"}, 1},
      {"body after the headers",
       {whole.substr(0, headers_end), whole.substr(headers_end)},
       {"200"},
       1},
      {"body cut in two",
       {whole.substr(0, headers_end + 5), whole.substr(headers_end + 5)},
       {"200"},
       1},
      {"two back to back",
       {request(agent_, ping, false) + request(agent_, ping, true)},
       {"200", "200"},
       2},
      {"a refusal then a message",
       {request("not-a-uuid", ping, false) + request(agent_, ping, true)},
       {"400", "200"},
       1},
      {"an unreadable body then a message",
       {request(agent_, "{", false) + request(agent_, ping, true)},
       {"400", "200"},
       1},
      {"a message, then one without its type after the reply",
       {request(agent_, ping, false), request(agent_, ping, true, false)},
       {"200", "415"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as many answers as the case will use; one left over would be handed to the next
    // case.
    for (int i = 0; i < c.replies; ++i) {
      provider_.enqueue(ScriptedReply::of_text("pong", ScriptedUsage{20, 2}));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bounds each read to 20 seconds, so a server that keeps the connection open makes the case
    // fail and not hang.
    timeval wait{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // TCP keeps no boundaries between sends. The pause gives the server time to read the first
      // piece by itself before the next one arrives.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return; the
      // default SIGPIPE would end the whole test program.
      ASSERT_EQ(::send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.pieces[i].size()));
    }
    std::string got;
    char buffer[4096];
    // Ends on 0, when the server closes the connection, or on -1, when the timeout passes or the
    // read fails. What arrived until then is judged below.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(statuses(got), c.expected_statuses) << got;
    // Counting the answers in the bodies as well as the statuses catches a 200 whose body is
    // missing or belongs to something else.
    std::size_t pongs = 0;
    for (auto at = got.find("\"response\":\"pong\""); at != std::string::npos;
         at = got.find("\"response\":\"pong\"", at + 1)) {
      ++pongs;
    }
    EXPECT_EQ(pongs, static_cast<std::size_t>(c.replies)) << got;
  }
}

// Compares whole bodies as text, so key order, wording and the request id are all pinned. The big
// message appears with a malformed, an unknown and a valid id to show which check comes first.
TEST_F(AgentRoutesTest, RefusalsCarryTheirExactBodiesAndTheRequestId) {
  const std::string unknown = base::to_string(base::new_uuid_v4());
  // One byte over the limit of 65,536, the smallest message that must be refused.
  const std::string big(kMaxMessageBytes + 1, 'x');
  struct Case {
    std::string id;
    std::string message;
    long status;
    std::string error, detail, hint;
  };
  // The first row has two faults, a malformed id and a message that is too big, and the id wins.
  // In the second the size wins over an unknown agent. Whitespace alone counts as an empty
  // message.
  const Case cases[] = {
      {"not-a-uuid", big, 400, "Invalid agent ID", "Agent id must be a valid UUID.",
       "Use the id from GET /api/agents or the dashboard agent list."},
      // Size is checked before the agent is looked up.
      {unknown, big, 413, "Message too large", "Message exceeds 65536 bytes.",
       "Shorten the prompt or split attachments across turns."},
      {unknown, "hi", 404, "Agent not found", "No agent registered for id " + unknown + ".",
       "Spawn an agent or pick a valid id from GET /api/agents."},
      {agent_, big, 413, "Message too large", "Message exceeds 65536 bytes.",
       "Shorten the prompt or split attachments across turns."},
      // An empty turn would have the model answer the conversation so far once more.
      {agent_, "", 400, "Empty message", "Message must not be empty.",
       "Type a message, or attach a file or a voice recording."},
      {agent_, " \n\t ", 400, "Empty message", "Message must not be empty.",
       "Type a message, or attach a file or a voice recording."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto reply = post_message(c.id, {{"message", c.message}});
    ASSERT_EQ(reply.status, c.status) << reply.body;
    // dump() writes the keys in sorted order without spaces, the form the route has to match byte
    // for byte. The path is the route's pattern, not the id that was sent, and the request id must
    // be the one in the response header.
    const nlohmann::json expected = {{"error", c.error},
                                     {"detail", c.detail},
                                     {"hint", c.hint},
                                     {"path", "/api/agents/:id/message"},
                                     {"request_id", reply.header("x-request-id")}};
    EXPECT_EQ(reply.body, expected.dump());
  }
  EXPECT_EQ(provider_.requests().size(), 0u);  // no refusal reached the model
}

TEST_F(AgentRoutesTest, MessagesAtTheLimitPassAndUnreadableBodiesNeverReachTheHandler) {
  provider_.enqueue(ScriptedReply::of_text("ok", ScriptedUsage{5, 1}));
  // 65536 bytes with multi-byte characters counted by their bytes.
  std::string exact(kMaxMessageBytes - 2, 'a');
  // These two bytes are one character, é. The text is 65,534 + 2 = 65,536 bytes long but has
  // 65,535 characters, so it sits exactly at the byte limit.
  exact += "\xC3\xA9";
  EXPECT_EQ(post_message(agent_, {{"message", exact}}).status, 200);

  // The reply has to name the missing field, so the caller can tell what to add.
  auto missing = post_message(agent_, {{"text", "hi"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("message"), std::string::npos);
  EXPECT_EQ(post_message(agent_, {{"message", 5}}).status, 422);
  // The body is valid, but no Content-Type is given, and that alone is enough for the refusal.
  auto plain = operator_http(HttpCall{.method = "POST",
                                      .target = "/api/agents/" + agent_ + "/message",
                                      .body = R"({"message":"hi"})"});
  EXPECT_EQ(plain.status, 415);
}

// One turn with an image and a transcribed recording, followed through the three places they end
// up in: the request to the model, the message text and the agent's workspace. A second message
// then runs into the size limit because of the same attachments.
TEST_F(AgentRoutesTest, AttachmentsReachTheAgentAsImagesWorkspaceCopiesAndTranscripts) {
  kernel::UploadRegistry& uploads = *state_->uploads;
  // As the upload route keeps them: under bare UUID ids.
  const auto uploaded = [&](std::string type, std::string name, std::string_view bytes) {
    // Two steps, as an upload needs both: the bytes in the uploads folder and the entry that gives
    // the id its name and type.
    const std::string id = base::to_string(base::new_uuid_v4());
    EXPECT_TRUE(kernel::write_new_upload(uploads, id, bytes));
    uploads.entries.insert(id, kernel::UploadEntry{std::move(name), std::move(type), {}, {}});
    return id;
  };
  const std::string image_id = uploaded("image/png", "cat.png", "PNGDATA");
  const std::string voice_id = uploaded("audio/ogg", "voice.ogg", "ogg bytes");
  // With a transcript already in the entry there is nothing left to transcribe. The blanks around
  // it must be gone in the text the model gets.
  uploads.entries.update(voice_id,
                         [](kernel::UploadEntry& e) { e.transcript = " lights on please "; });
  // The image is sent without a content type and the recording without a file name; the upload's
  // own entry has both.
  const nlohmann::json attachments = {{{"file_id", image_id}, {"filename", "cat.png"}},
                                      {{"file_id", voice_id}, {"content_type", "audio/ogg"}}};

  provider_.enqueue(ScriptedReply::of_text("Done.", ScriptedUsage{10, 2}));
  auto reply = post_message(agent_, {{"message", "Look at this"}, {"attachments", attachments}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  const std::string sent = provider_.requests()[0].body;
  // The base64 text is "PNGDATA" encoded, so the model gets the stored bytes themselves and not a
  // reference to them.
  EXPECT_NE(sent.find("data:image/png;base64,UE5HREFUQQ=="), std::string::npos);
  // A raw literal, because the request body is JSON text in which a line break is written as a
  // backslash and an n.
  EXPECT_NE(sent.find(R"(Look at this\n\n[Voice]:\nlights on please)"), std::string::npos);
  EXPECT_NE(sent.find("uploads/" + image_id + "_cat.png"), std::string::npos);
  EXPECT_NE(sent.find("[KELDRAN_VOICE_POLICY]"), std::string::npos);
  EXPECT_EQ(sent.find("KELDRAN_VOICE_CONTEXT"), std::string::npos);  // nothing left to transcribe
  auto entry = kernel_->agents().registry().agent_entry_snapshot(*base::parse_uuid(agent_));
  ASSERT_TRUE(entry && entry->manifest.workspace);
  // The copy's name starts with the upload's id, so two uploads both called cat.png do not collide
  // in the workspace.
  EXPECT_TRUE(
      std::filesystem::exists(*entry->manifest.workspace / "uploads" / (image_id + "_cat.png")));

  // The notes count towards the limit: a message just under it no longer fits. An id that is
  // not a UUID is skipped by every step.
  auto more = attachments;
  // Used as a path, this id would lead out of the uploads folder.
  more.push_back({{"file_id", "../../escape"}});
  // The message leaves 100 bytes free. The transcript with its heading takes 27 of them, two line
  // breaks and "[Voice]:" included, and the other attachment notes use up the rest. The detail
  // differs from the one for a message that is too big by itself.
  auto big = post_message(
      agent_, {{"message", std::string(kMaxMessageBytes - 100, 'x')}, {"attachments", more}});
  ASSERT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(nlohmann::json::parse(big.body)["detail"],
            "Message exceeds 65536 bytes after attachments.");
  // Still the one request of the first turn: the size is checked again before the model is called.
  EXPECT_EQ(provider_.requests().size(), 1u);
}

// The same question is asked once by voice and once typed, by an agent whose manifest grants all
// three tools. What the voice turn lacks is therefore due to the voice and not to the agent's
// rights.
TEST_F(AgentRoutesTest, ATranscribedVoiceTurnOffersNoSearchShellOrChannelTools) {
  const std::string speaker = spawn("speaker", [](types::AgentManifest& m) {
    m.capabilities.tools = {"file_read", "web_search", "shell_exec"};
  });
  kernel::UploadRegistry& uploads = *state_->uploads;
  const std::string voice = base::to_string(base::new_uuid_v4());
  ASSERT_TRUE(kernel::write_new_upload(uploads, voice, "ogg bytes"));
  // The third field is the transcript. Having it in place makes this a transcribed voice turn
  // without any speech engine.
  uploads.entries.insert(voice, kernel::UploadEntry{"v.ogg", "audio/ogg", "what time is it", {}});
  // Reads the tool names out of the request the provider received, that is, what the model was
  // really offered. The index is the position of the turn in this test, and at() throws if that
  // request was not made.
  const auto offered = [&](std::size_t request) {
    std::set<std::string> names;
    const auto sent = provider_.requests();
    for (const auto& tool : sent.at(request).json["tools"]) {
      names.insert(tool["function"]["name"].get<std::string>());
    }
    return names;
  };
  provider_.enqueue(ScriptedReply::of_text("Noon.", ScriptedUsage{4, 1}));
  auto spoken =
      post_message(speaker, {{"message", "(voice)"}, {"attachments", {{{"file_id", voice}}}}});
  ASSERT_EQ(spoken.status, 200) << spoken.body;
  provider_.enqueue(ScriptedReply::of_text("Noon.", ScriptedUsage{4, 1}));
  ASSERT_EQ(post_message(speaker, {{"message", "what time is it"}}).status, 200);
  ASSERT_TRUE(provider_.wait_for_requests(2, std::chrono::seconds(5)));
  // The indices depend on the order of the two posts above: the voice turn went first.
  const auto voice_tools = offered(0), typed_tools = offered(1);
  EXPECT_TRUE(voice_tools.contains("file_read"));
  for (const char* name : {"web_search", "shell_exec"}) {
    EXPECT_FALSE(voice_tools.contains(name)) << name;
    // Without this check the test would also pass if the agent had lost the tools altogether.
    EXPECT_TRUE(typed_tools.contains(name)) << name;
  }
}

TEST_F(AgentRoutesTest, AnLlmOnlyTurnReachesTheModelButNotTheTranscript) {
  provider_.enqueue(ScriptedReply::of_text("Noted.", ScriptedUsage{8, 2}));
  // The value is matched with its blanks trimmed and its case ignored.
  auto reply = post_message(agent_, {{"message", "secret context"}, {"visibility", " LLMOnly "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("secret context"), std::string::npos);
  auto session =
      nlohmann::json::parse(operator_http({.target = "/api/agents/" + agent_ + "/session"}).body);
  // The count includes the hidden message, while the list holds just the assistant's answer. A
  // client cannot take the one for the length of the other.
  EXPECT_EQ(session["message_count"], 2);
  ASSERT_EQ(session["messages"].size(), 1u);
  EXPECT_EQ(session["messages"][0]["content"], "Noted.");
}

TEST_F(AgentRoutesTest, ADeliveryFailureIsReportedWithTheKernelsText) {
  // No reply queued: the provider answers 500 and the turn fails inside the kernel.
  auto reply = post_message(agent_, {{"message", "hi"}});
  ASSERT_EQ(reply.status, 500) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["error"], "Message delivery failed");
  // Just the beginning is compared, since what follows is the kernel's own account of the failure.
  EXPECT_TRUE(body["detail"].get<std::string>().starts_with("LLM driver error")) << body["detail"];
  EXPECT_EQ(body["hint"],
            "Check provider keys, model availability, and daemon logs for this request_id.");
  EXPECT_EQ(body["path"], "/api/agents/:id/message");
  EXPECT_EQ(body["request_id"], reply.header("x-request-id"));
}

// Reads one agent under several spellings of its id, then with the omit parameter, and last with
// ids that are unknown or malformed, whose bodies are compared whole.
TEST_F(AgentRoutesTest, TheDetailShowsOneAgentWithOrWithoutItsManifestToml) {
  auto upper = agent_;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Plain, in capitals, in braces and with the urn prefix: each form has to find the agent, and
  // the reply gives the id back in its plain form.
  for (const std::string& form : {agent_, upper, "{" + agent_ + "}", "urn:uuid:" + agent_}) {
    SCOPED_TRACE(form);
    auto reply = operator_http(HttpCall{.target = "/api/agents/" + form});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["id"], agent_);
    EXPECT_EQ(body["name"], "scribe");
    EXPECT_EQ(body["model"], (nlohmann::json{{"model", "gpt-4o-mini"}, {"provider", "openai"}}));
    EXPECT_EQ(body["system_prompt"], "You are terse.");
    EXPECT_EQ(body["skills_mode"], "all");
    EXPECT_TRUE(body["premium_hand"].is_null());
    // No turn has run yet, so there is nothing to take a rate of; null keeps that apart from a
    // rate of zero.
    EXPECT_TRUE(body["turn_stats"]["error_rate"].is_null());
    EXPECT_EQ(body["turn_stats"]["turns_ok"], 0);
    EXPECT_TRUE(body["turn_stats"].contains("last_turn_at"));
    EXPECT_TRUE(body["created_at"].get<std::string>().ends_with("+00:00"));
    ASSERT_TRUE(body.contains("manifest_toml"));
    EXPECT_NE(body["manifest_toml"].get<std::string>().find("scribe"), std::string::npos);
  }
  struct Omit {
    std::string query;
    bool kept;
  };
  // The parameter is a comma-separated list. Blanks around a name are dropped, %20 being one, but
  // the name must match whole and in its case, so "MANIFEST_TOML" and "manifest" leave the field
  // in.
  for (const auto& omit : {Omit{"manifest_toml", false}, Omit{"foo,manifest_toml", false},
                           Omit{"%20manifest_toml%20", false}, Omit{"MANIFEST_TOML", true},
                           Omit{"manifest", true}, Omit{"", true}}) {
    auto reply = operator_http(HttpCall{.target = "/api/agents/" + agent_ + "?omit=" + omit.query});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body).contains("manifest_toml"), omit.kept) << omit.query;
  }
  auto twice = operator_http(
      HttpCall{.target = "/api/agents/" + agent_ + "?omit=manifest_toml&omit=manifest_toml"});
  // A repeated parameter is refused even when both values agree, where one might expect the last
  // to win.
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("duplicate field `omit`"), std::string::npos) << twice.body;

  const std::string unknown = base::to_string(base::new_uuid_v4());
  // Braces are a valid form, so this is a well-formed id of an agent that does not exist: 404 and
  // not 400. The detail repeats the id as it was sent, with the braces.
  auto missing = operator_http(HttpCall{.target = "/api/agents/{" + unknown + "}"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            (nlohmann::json{{"error", "Agent not found"},
                            {"detail", "No agent registered for id {" + unknown + "}."},
                            {"hint", "Spawn an agent or pick a valid id from GET /api/agents."},
                            {"path", "/api/agents/:id"},
                            {"request_id", missing.header("x-request-id")}})
                .dump());
  auto invalid = operator_http(HttpCall{.target = "/api/agents/abc"});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, (nlohmann::json{{"error", "Invalid agent ID"},
                                          {"detail", "Agent id must be a valid UUID."},
                                          {"hint", "Use GET /api/agents to list ids."},
                                          {"path", "/api/agents/:id"},
                                          {"request_id", invalid.header("x-request-id")}})
                              .dump());
}

TEST_F(AgentRoutesTest, TheListShowsEveryAgentWithItsEffectiveModelAndReadiness) {
  auto reply = operator_http(HttpCall{.target = "/api/agents"});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto list = nlohmann::json::parse(reply.body);
  ASSERT_EQ(list.size(), 2u);  // the default assistant and the scribe
  const auto scribe =
      std::find_if(list.begin(), list.end(), [](const auto& e) { return e["name"] == "scribe"; });
  ASSERT_NE(scribe, list.end());
  EXPECT_EQ((*scribe)["id"], agent_);
  EXPECT_EQ((*scribe)["model_provider"], "openai");
  EXPECT_EQ((*scribe)["model_name"], "gpt-4o-mini");
  // The tier's actual value is left open; it just has to be known for this model.
  EXPECT_NE((*scribe)["model_tier"], "unknown");
  EXPECT_EQ((*scribe)["state"], "Running");
  EXPECT_EQ((*scribe)["system_prompt"], "You are terse.");  // no key configured
  EXPECT_TRUE((*scribe)["premium_hand"].is_null());
  // Checks presence alone, since these values depend on the machine and the moment.
  for (const char* key : {"auth_status", "ready", "workspace", "workspace_rel_home", "last_active",
                          "identity", "mode", "profile"}) {
    EXPECT_TRUE(scribe->contains(key)) << key;
  }
}

// Forces the list's background task to fail and expects an empty list with status 200, and one
// warning that says why.
TEST_F(AgentRoutesTest, AListWhoseTaskCannotStartIsAnEmptyArrayAndOneWarning) {
  base::LogCapture capture;
  // The pool is shared by the whole process, so the switch goes back right after the one request;
  // left on, it would make the last request here and later tests fail.
  base::BlockingPool::shared().fail_runs_for_test(true);
  auto reply = operator_http(HttpCall{.target = "/api/agents"});
  base::BlockingPool::shared().fail_runs_for_test(false);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "[]");
  // Other records may be captured as well. Exactly one must match in level, target, message and
  // its single field.
  EXPECT_EQ(std::ranges::count_if(capture.records(),
                                  [](const base::LogRecord& r) {
                                    return r.level == base::LogLevel::warn &&
                                           r.target == "velmiros_api::routes" &&
                                           r.message == "list_agents: spawn_blocking failed" &&
                                           r.fields.size() == 1 && r.fields[0].key == "error";
                                  }),
            1);
  // The failure must not stick: with the switch off the next request gives both agents again.
  EXPECT_EQ(nlohmann::json::parse(operator_http(HttpCall{.target = "/api/agents"}).body).size(),
            2u);
}

TEST_F(AgentRoutesTest, BothViewsReportTheRuntimeEngineSwitchesAndWhetherTheyTakeEffect) {
  const std::string engine_on =
      spawn("engined", [](types::AgentManifest& m) { m.vesk_runtime_engine = true; });
  ASSERT_FALSE(engine_on.empty());
  // The engine is in effect when it is not disabled and is either forced or switched on in the
  // manifest. Forcing takes exactly "1"; " 1" and "true" do nothing. Disabling is more lenient and
  // accepts " Yes ", and it wins over both: with "1" and " Yes " set, both effective columns are
  // false.
  struct Case {
    std::optional<std::string> forced, disabled;
    bool forced_by_env, env_disabled;
    bool effective_off, effective_on;  // the manifest switch off (the scribe) and on
  } cases[] = {
      {std::nullopt, std::nullopt, false, false, false, true},
      {"1", std::nullopt, true, false, true, true},
      {" 1", std::nullopt, false, false, false, true},
      {"true", std::nullopt, false, false, false, true},
      {"1", " Yes ", true, true, false, false},
      {std::nullopt, "0", false, false, false, true},
  };
  // An unset variable is a case of its own, so nullopt removes it. The variables belong to the
  // whole process, hence the two calls after the loop that clear them for later tests.
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      base::process_env().set(name, *value);
    } else {
      base::process_env().remove(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced.value_or("<unset>") + " / " + c.disabled.value_or("<unset>"));
    set("VESK_RUNTIME_ENGINE", c.forced);
    set("VELMIROS_DISABLE_VESK_RUNTIME_ENGINE", c.disabled);
    // Fetched again for each case: the kernel was booted before the variables were set, so the
    // views must read them at the time of the request.
    auto list = nlohmann::json::parse(operator_http(HttpCall{.target = "/api/agents"}).body);
    for (const auto& [id, manifest_on] : {std::pair{agent_, false}, std::pair{engine_on, true}}) {
      auto detail = nlohmann::json::parse(get("/api/agents/" + id).body);
      auto listed =
          std::find_if(list.begin(), list.end(), [&](const auto& e) { return e["id"] == id; });
      ASSERT_NE(listed, list.end());
      // The detail and the list entry go through the same checks, so the two views cannot drift
      // apart. `&*listed` turns the iterator into a plain pointer.
      for (const auto* view : {&detail, &*listed}) {
        EXPECT_EQ((*view)["vesk_runtime_engine"], manifest_on);
        EXPECT_EQ((*view)["vesk_runtime_engine_compiled"], true);
        EXPECT_EQ((*view)["vesk_runtime_engine_forced_by_env"], c.forced_by_env);
        EXPECT_EQ((*view)["vesk_runtime_engine_env_disabled"], c.env_disabled);
        EXPECT_EQ((*view)["vesk_runtime_engine_effective"],
                  manifest_on ? c.effective_on : c.effective_off);
      }
    }
  }
  set("VESK_RUNTIME_ENGINE", std::nullopt);
  set("VELMIROS_DISABLE_VESK_RUNTIME_ENGINE", std::nullopt);
}

// The list, in the order the agents were made, reads the profile and the mission flag from the
// manifest itself; each must be what the manifest's written form holds, the profile by its
// written name.
TEST_F(AgentRoutesTest, TheListShowsTheProfileAndMissionFlagAsTheWrittenManifestHoldsThem) {
  struct Case {
    std::string name;
    // No value means the manifest names no profile, which the list must show as null.
    std::optional<types::ToolProfile> profile;
    bool mission = false;
  };
  std::vector<Case> cases = {{"plain", std::nullopt, false}, {"on-mission", std::nullopt, true}};
  // Goes through the profile names the type itself provides, so a new profile is covered without a
  // change here. The mission flag alternates with the number of cases so far: 2 gives false, 3
  // gives true.
  for (auto profile : document::written_names<types::ToolProfile>()) {
    cases.push_back({"with-" + std::string(profile),
                     document::parse_written_name<types::ToolProfile>(profile),
                     cases.size() % 2 == 1});
  }
  for (const auto& c : cases) {
    ASSERT_FALSE(spawn(c.name, [&](types::AgentManifest& m) {
                   m.profile = c.profile;
                   m.mission.enabled = c.mission;
                 }).empty());
  }
  auto list = nlohmann::json::parse(get("/api/agents").body);
  // In the order the agents were made, the fixture's two first.
  std::vector<std::string> order = {list[0]["name"], list[1]["name"]};
  for (const auto& c : cases) order.push_back(c.name);
  std::vector<std::string> listed;
  for (const auto& e : list) listed.push_back(e["name"]);
  EXPECT_EQ(listed, order);
  for (const auto& c : cases) {
    auto shown =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e["name"] == c.name; });
    ASSERT_NE(shown, list.end()) << c.name;
    // The expected values come from the manifest's written form, a different path from the one the
    // list takes. A profile left out of that form becomes null here.
    const auto written =
        document::to_json(document::write_value(entry((*shown)["id"].get<std::string>()).manifest));
    EXPECT_EQ((*shown)["profile"], written.value("profile", nlohmann::json(nullptr))) << c.name;
    EXPECT_EQ((*shown)["mission_capability"], written["mission"]["enabled"]) << c.name;
    // Compared with the case as well, so an error common to the list and the writer would still be
    // seen.
    EXPECT_EQ((*shown)["mission_capability"], c.mission) << c.name;
  }
}

// The list is written as text directly: it must be the compact text of the value it holds, as
// the JSON writer gives it (keys in byte order, its escapes), whatever the texts hold; a text
// that is not UTF-8 empties the list, as the writer's refusal did.
TEST_F(AgentRoutesTest, TheListIsTheJsonWritersTextOfItsValueForEveryKindOfText) {
  struct Case {
    std::string name;
    std::string prompt;
    types::AgentIdentity identity;
  };
  // The second prompt needs its length of 25 because it holds a NUL byte at which a plain literal
  // would end. The third has U+2028 and U+2029, which some JSON writers escape, and U+FFFF, the
  // last code point that takes three bytes.
  const std::vector<Case> cases = {
      {"escapes", "quote \" backslash \\ slash / tab \t newline \n return \r", {}},
      {"controls",
       std::string("nul \0 bell \x07 unit \x1f"
                   " del \x7f",
                   25),
       {.emoji = "\xF0\x9F\x98\x80", .archetype = "a \"q\" \\ \x01"}},
      {"unicode-\xC3\xBC",
       "\xC3\xA9 \xE4\xB8\xAD \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBF\xBF",
       {.color = "#FF0000", .vibe = "\xC3\xA9\n", .greeting_style = ""}},
  };
  auto& registry = kernel_->agents().registry();
  for (const auto& c : cases) {
    const std::string id = spawn(c.name, [&](types::AgentManifest& m) {
      m.model.system_prompt = c.prompt;
      m.profile = types::ToolProfile::Coding;
      m.mission.enabled = true;
    });
    ASSERT_FALSE(id.empty()) << c.name;
    // spawn() hands out the manifest alone, and the identity is not part of it, so it is set on
    // the registry afterwards.
    ASSERT_TRUE(registry.set_agent_identity(*base::parse_uuid_any_form(id), c.identity));
  }
  const std::string body = get("/api/agents").body;
  const auto list = nlohmann::json::parse(body);
  // The parser keeps object keys sorted and dump() adds no spaces. Parsing the body and writing it
  // again therefore gives the same text only if the route used that key order, that spacing and
  // the same escapes.
  EXPECT_EQ(list.dump(), body);
  for (const auto& c : cases) {
    auto shown =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e["name"] == c.name; });
    ASSERT_NE(shown, list.end()) << c.name;
    EXPECT_EQ((*shown)["system_prompt"], c.prompt) << c.name;
    // An identity field without a value must appear as null and not be left out; the comparison
    // below expects all six keys.
    const auto text = [](const std::optional<std::string>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    const auto& i = c.identity;
    EXPECT_EQ((*shown)["identity"], (nlohmann::json{{"archetype", text(i.archetype)},
                                                    {"avatar_url", text(i.avatar_url)},
                                                    {"color", text(i.color)},
                                                    {"emoji", text(i.emoji)},
                                                    {"greeting_style", text(i.greeting_style)},
                                                    {"vibe", text(i.vibe)}}))
        << c.name;
    EXPECT_EQ((*shown)["profile"], "coding") << c.name;
    EXPECT_EQ((*shown)["mission_capability"], true) << c.name;
    EXPECT_EQ((*shown)["workspace_rel_home"], "workspaces/" + c.name) << c.name;
  }

  // Set on the registry because a JSON request could not carry this byte: dump() throws on text
  // that is not UTF-8.
  ASSERT_TRUE(registry.set_agent_system_prompt(*base::parse_uuid_any_form(agent_), "bad \xFF"));
  auto refused = get("/api/agents");
  EXPECT_EQ(refused.status, 200);
  // One text that cannot be written empties the whole list, not just that agent's entry, and the
  // status stays 200.
  EXPECT_EQ(refused.body, "[]");
}

// Boots a kernel of its own, as the key has to be in the configuration before the start, then
// compares the list seen with the key and without it.
TEST(AgentListPrompts, HiddenFromCallersWithoutTheConfiguredKey) {
  // Declared first and therefore destroyed last, after the server and the kernel that use the
  // folder.
  test_support::TestDir home;
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  config.api_key = "list-key";
  config.memory.consolidation_interval_hours = 0;
  auto booted = kernel::boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  // The socket is bound before the router is built, because the router needs the server's address;
  // serving starts once the router exists.
  auto bound = ApiServer::bind(*PeerAddress::parse("127.0.0.1"), {});
  ASSERT_TRUE(bound);
  auto server = std::move(*bound);
  auto [router, state] = build_router(api_kernel_from(kernel), server->local_address());
  server->start(router);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->local_address().ip.port);

  auto anonymous = nlohmann::json::parse(testing::http(url, {.target = "/api/agents"}).body);
  auto keyed = nlohmann::json::parse(
      testing::http(url, {.target = "/api/agents", .headers = {"Authorization: Bearer list-key"}})
          .body);
  ASSERT_EQ(anonymous.size(), 1u);
  ASSERT_EQ(keyed.size(), 1u);
  // The caller without the key still gets the list and the agent's id; the prompt alone is
  // blanked. The check with the key shows that there is a prompt to hide.
  EXPECT_EQ(anonymous[0]["system_prompt"], "");
  EXPECT_FALSE(keyed[0]["system_prompt"].get<std::string>().empty());
  EXPECT_EQ(anonymous[0]["id"], keyed[0]["id"]);
  // The server goes first, so that no request reaches a kernel that is already shutting down.
  server->stop();
  kernel->shutdown();
}

// Follows one exchange through the session view: empty, whole, page by page from the newest
// message back, and with the developer fields once a control plane is saved in the session.
TEST_F(AgentRoutesTest, TheSessionPagesThroughTheTranscript) {
  const std::string target = "/api/agents/" + agent_ + "/session";
  auto empty = nlohmann::json::parse(operator_http({.target = target}).body);
  EXPECT_EQ(empty["total_visible_messages"], 0);
  EXPECT_TRUE(empty["messages"].empty());

  provider_.enqueue(ScriptedReply::of_text("Hello back.", ScriptedUsage{10, 3}));
  ASSERT_EQ(post_message(agent_, {{"message", "Hello there"}}).status, 200);
  auto whole = nlohmann::json::parse(operator_http({.target = target}).body);
  EXPECT_EQ(whole["agent_id"], agent_);
  EXPECT_EQ(whole["message_count"], 2);
  EXPECT_EQ(whole["total_visible_messages"], 2);
  ASSERT_EQ(whole["messages"].size(), 2u);
  EXPECT_EQ(whole["messages"][0], (nlohmann::json{{"content", "Hello there"}, {"role", "User"}}));
  EXPECT_EQ(whole["messages"][1]["content"], "Hello back.");
  EXPECT_FALSE(whole["has_more"]);

  // Without `before` a page is taken from the newest end. With two messages and limit=1 this is
  // the one at index 1, and that oldest_index is what the next request passes as `before`.
  auto newest = nlohmann::json::parse(operator_http({.target = target + "?limit=1"}).body);
  ASSERT_EQ(newest["messages"].size(), 1u);
  EXPECT_EQ(newest["messages"][0]["role"], "Assistant");
  EXPECT_EQ(newest["oldest_index"], 1);
  EXPECT_TRUE(newest["has_more"]);
  // `before` is exclusive: before=1 leaves index 0, the user's message, and nothing older, so
  // has_more is false.
  auto older = nlohmann::json::parse(
      operator_http({.target = target + "?limit=0&before=1"}).body);  // 0 counts as 1
  ASSERT_EQ(older["messages"].size(), 1u);
  EXPECT_EQ(older["messages"][0]["role"], "User");
  EXPECT_FALSE(older["has_more"]);

  // The developer view names the native-inference session bound to the conversation.
  EXPECT_FALSE(
      nlohmann::json::parse(operator_http({.target = target + "?dev_infer_session=1"}).body)
          .contains("infer_dev"));  // no control plane yet
  // No message turn in this test sets a control plane, so it is written straight into the stored
  // session that the route reads.
  auto& sessions = kernel_->memory()->sessions();
  const auto session_id = entry(agent_).session_id;
  auto stored = sessions.get_session(session_id);
  // Two conditions, as the read may fail or may find no session; both must hold before the session
  // is changed below.
  ASSERT_TRUE(stored && *stored);
  memory::PersistedInferControlPlane plane;
  plane.infer_session_id = *base::parse_uuid("0123abcd-0000-4000-8000-000000000001");
  plane.bundle_version = 7;
  plane.infer_base_url = "http://127.0.0.1:9911";
  (*stored)->infer_control_plane = plane;
  ASSERT_TRUE(sessions.save_session(**stored));
  // The flag is trimmed and its case ignored, so " TRUE " and "on" count, as did "1" above; "2" is
  // not a yes.
  struct Case {
    std::string query;
    bool shown;
  } cases[] = {{"?dev_infer_session=%20TRUE%20", true},
               {"?dev_infer_session=on", true},
               {"?dev_infer_session=2", false},
               {"", false}};
  for (const auto& c : cases) {
    auto view = nlohmann::json::parse(operator_http({.target = target + c.query}).body);
    // Stops the test on a mismatch. The next line skips the cases without the field, where there
    // is nothing to compare.
    ASSERT_EQ(view.contains("infer_dev"), c.shown) << c.query;
    if (!c.shown) continue;
    // The short id is the first eight digits followed by an ellipsis character, and it comes in
    // addition to the full id.
    EXPECT_EQ(view["infer_dev"],
              (nlohmann::json{{"bundle_version", 7},
                              {"infer_base_url", "http://127.0.0.1:9911"},
                              {"infer_session_id", "0123abcd-0000-4000-8000-000000000001"},
                              {"infer_session_id_short", "0123abcd\u2026"}}))
        << c.query;
  }

  auto invalid = operator_http({.target = "/api/agents/x/session"});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, (nlohmann::json{{"error", "Invalid agent ID"},
                                          {"detail", "Agent id must be a valid UUID."},
                                          {"hint", "Use GET /api/agents to list ids."},
                                          {"path", "/api/agents/:id/session"},
                                          {"request_id", invalid.header("x-request-id")}})
                              .dump());
  const std::string unknown = base::to_string(base::new_uuid_v4());
  auto missing = operator_http({.target = "/api/agents/" + unknown + "/session"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["detail"],
            "No agent registered for id " + unknown + ".");
}

// Runs a slow turn on a second thread while this one polls the session, since the message request
// does not return until the turn is over.
TEST_F(AgentRoutesTest, TheSessionShowsWhetherATurnOfTheAgentRuns) {
  const std::string target = "/api/agents/" + agent_ + "/session";
  const auto loop_active = [&] {
    return nlohmann::json::parse(operator_http({.target = target}).body)["loop_active"];
  };
  EXPECT_EQ(loop_active(), false);
  auto slow = ScriptedReply::of_text("Done.", ScriptedUsage{3, 1});
  // Long enough for the polling below to meet the turn while it runs.
  slow.delay = std::chrono::milliseconds(1500);
  provider_.enqueue(slow);
  std::thread turn([&] {
    EXPECT_EQ(post_message(agent_, {{"message", "take your time"}}).status, 200);
  });
  bool seen = false;
  // Up to 100 polls with 20 ms between them, at least two seconds in all and so longer than the
  // 1.5 seconds the provider waits. It stops at the first sight of the turn.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = loop_active() == true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined before the result is judged: a thread still joinable when it is destroyed ends the
  // program, and the last check needs the turn to be over.
  turn.join();
  EXPECT_TRUE(seen) << "the running turn was never shown";
  EXPECT_EQ(loop_active(), false);
}

TEST_F(AgentRoutesTest, ALearnMessageStagesTheExchangeAsASkillDraft) {
  provider_.enqueue(ScriptedReply::of_text("Say hello back.", ScriptedUsage{5, 3}));
  // The directive is found in spite of the blanks before it and the capitals. The text after it,
  // "greetings", becomes the draft's title.
  auto learned = post_message(agent_, {{"message", "  [LEARN] greetings "}});
  ASSERT_EQ(learned.status, 200) << learned.body;
  auto body = nlohmann::json::parse(learned.body);
  ASSERT_TRUE(body.contains("skill_draft_path")) << body;
  const std::filesystem::path draft = body["skill_draft_path"].get<std::string>();
  EXPECT_EQ(draft.parent_path(), home_.path() / "skills" / "staging");
  std::ifstream in(draft);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(text.starts_with("# greetings\n\n## Meta\n")) << text;
  // The exchange is kept with the message trimmed but its directive still in place.
  EXPECT_NE(text.find("## User message\n\n[LEARN] greetings\n\n## Assistant\n\nSay hello back."),
            std::string::npos)
      << text;

  // No directive, no draft; a draft that cannot be written leaves the reply a success.
  provider_.enqueue(ScriptedReply::of_text("Hi.", ScriptedUsage{5, 1}));
  // The same word later in the message is ordinary text: the directive counts at the start.
  auto plain = nlohmann::json::parse(post_message(agent_, {{"message", "hello [learn]"}}).body);
  EXPECT_FALSE(plain.contains("skill_draft_path"));
  // Puts a file where the staging folder belongs, so no draft can be created inside it. The reply
  // must then simply lack the path.
  std::filesystem::remove_all(home_.path() / "skills" / "staging");
  std::ofstream(home_.path() / "skills" / "staging") << "not a folder";
  provider_.enqueue(ScriptedReply::of_text("Hi again.", ScriptedUsage{5, 1}));
  auto failed = post_message(agent_, {{"message", "[learn]"}});
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_FALSE(nlohmann::json::parse(failed.body).contains("skill_draft_path"));
  EXPECT_EQ(nlohmann::json::parse(failed.body)["response"], "Hi again.");
}

// Six messages become three entries. The tool results are folded into the call they answer, and
// the hidden and the empty message are dropped, which leaves messages 0, 1 and 5.
TEST(SessionView, ToolsPairWithResultsAndHiddenMessagesStayHidden) {
  using types::ContentBlock;
  auto blocks = [](std::vector<ContentBlock> b) { return types::MessageContent(std::move(b)); };
  nlohmann::json deep = 1;
  // Wraps the number 1 in 48 arrays, which is enough to go over the allowed depth of 48. The view
  // then has a small note in place of the input.
  for (int i = 0; i < 48; ++i) deep = nlohmann::json::array({deep});
  std::vector<types::Message> messages(6);
  messages[0].content = blocks({{ContentBlock::Text{.text = "a"}},
                                {ContentBlock::Image{.media_type = "image/png", .data = "AA=="}},
                                {ContentBlock::Text{.text = "b"}}});
  messages[1].role = types::Role::assistant;
  messages[1].content =
      blocks({{ContentBlock::ToolUse{.id = "t1", .name = "first", .input = 1}},
              {ContentBlock::ToolUse{.id = "t2", .name = "deep", .input = deep}}});
  // "t1" answers the first call. "t9" belongs to no call in the list, so its result must not turn
  // up anywhere, least of all with "t2", which has none.
  messages[2].content = blocks({{ContentBlock::ToolResult{.tool_use_id = "t1", .content = "ok"}},
                                {ContentBlock::ToolResult{.tool_use_id = "t9", .content = "?"}}});
  messages[3].visibility = types::Visibility::llm_only;
  messages[3].content = std::string("hidden");
  messages[4].content = std::string("");
  messages[5].role = types::Role::system;
  messages[5].content = std::string("end");
  auto view = build_session_message_view(messages);
  ASSERT_EQ(view.size(), 3u);
  // The blocks are joined with line breaks, and an image leaves the marker "[Image]" in its place.
  EXPECT_EQ(view[0], (nlohmann::json{{"content", "a\n[Image]\nb"}, {"role", "User"}}));
  const auto& tools = view[1]["tools"];
  EXPECT_EQ(tools[0], (nlohmann::json{{"expanded", false},
                                      {"input", 1},
                                      {"is_error", false},
                                      {"name", "first"},
                                      {"result", "ok"},
                                      {"running", false}}));
  // A call without a result has no result key at all, which keeps it apart from one that returned
  // an empty text.
  EXPECT_FALSE(tools[1].contains("result"));
  EXPECT_EQ(tools[1]["input"],
            (nlohmann::json{{"max_depth_allowed", 48}, {"truncation", "json_depth_exceeded"}}));
  EXPECT_EQ(view[2]["role"], "System");
}

// Reads the same messages twice with an upload registry at hand. The first read stores the inline
// images, the second must find them again and write nothing.
TEST(SessionView, InlineImagesBecomeUploadsStoredOnce) {
  using types::ContentBlock;
  test_support::TestDir dir;
  kernel::UploadRegistry uploads(dir.path() / "uploads");
  std::vector<types::Message> messages(2);
  // The first image decodes to "PNGDATA"; the second holds characters that base64 does not have,
  // so it cannot be stored.
  messages[0].content = types::MessageContent(std::vector<ContentBlock>{
      {ContentBlock::Image{.media_type = "image/jpeg", .data = "UE5HREFUQQ=="}},
      {ContentBlock::Image{.media_type = "png", .data = "not base64!"}}});
  // The same bytes as above under another type, written here without the "image/" part. The file
  // name is built from the type either way: image.jpeg and image.png.
  messages[1].content = types::MessageContent(std::vector<ContentBlock>{
      {ContentBlock::Image{.media_type = "png", .data = "UE5HREFUQQ=="}}});
  auto first = build_session_message_view(messages, &uploads);
  ASSERT_EQ(first.size(), 2u);
  // Both images leave their marker in the text, though just one has an object, so markers and
  // objects cannot be matched by counting.
  EXPECT_EQ(first[0]["content"], "[Image]\n[Image]");
  ASSERT_EQ(first[0]["images"].size(), 1u);  // the undecodable image has no object
  EXPECT_EQ(first[0]["images"][0]["filename"], "image.jpeg");
  EXPECT_EQ(first[1]["images"][0]["filename"], "image.png");
  const std::string id = first[0]["images"][0]["file_id"];
  EXPECT_TRUE(base::parse_uuid(id).has_value());
  EXPECT_EQ(uploads.entries.get(id)->content_type, "image/jpeg");
  const auto file = uploads.folder / id;
  std::string bytes;
  std::getline(std::ifstream(file), bytes);
  EXPECT_EQ(bytes, "PNGDATA");

  // A second read finds the stored image: same id, the file is not written again.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type{});
  auto second = build_session_message_view(messages, &uploads);
  EXPECT_EQ(second[0]["images"][0]["file_id"], id);
  EXPECT_EQ(std::filesystem::last_write_time(file), std::filesystem::file_time_type{});
  // Two files after two reads: the same bytes under two types are kept apart, but neither is
  // stored a second time.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(uploads.folder), {}), 2);
}

// The fraction is written with no, three, six or nine digits, the fewest that lose nothing: 120 ms
// gives ".120", 5 µs gives ".000005" and 7 ns all nine digits.
TEST(AgentDetailParts, TimestampsAndOmitLists) {
  using namespace std::chrono;
  const auto base_time = sys_seconds(seconds(1700000000));
  EXPECT_EQ(api_timestamp(base_time), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(api_timestamp(base_time + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(api_timestamp(base_time + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(api_timestamp(base_time + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  EXPECT_FALSE(omit_list_contains(std::nullopt, "manifest_toml"));
  EXPECT_FALSE(omit_list_contains(std::string(","), ""));
  EXPECT_TRUE(omit_list_contains(std::string(" a , manifest_toml "), "manifest_toml"));
}

// Checks the embedded TOML against the manifest writer's own output, then with manifests the
// writer has to refuse.
TEST(AgentDetailParts, ManifestTomlIsTheManifestWritersCompactTextOrEmptyWhenItCannotBeWritten) {
  kernel::AgentEntry entry;
  entry.manifest = types::default_agent_manifest();
  entry.manifest.tags = {"a", "b"};
  auto text = nlohmann::json::parse(agent_detail_json(entry, std::nullopt, true))["manifest_toml"];
  EXPECT_EQ(text, *types::write_agent_manifest_toml(entry.manifest, false));
  // Pins the array on a single line, which the comparison with the writer alone would not show.
  EXPECT_NE(text.get<std::string>().find("tags = [\"a\", \"b\"]\n"), std::string::npos);

  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(types::AgentManifest&);
  } cases[] = {
      {"workspace path that is not UTF-8",
       [](types::AgentManifest& m) { m.workspace = std::filesystem::path("/tmp/\xff"); }},
      {"metadata number that is not finite",
       [](types::AgentManifest& m) { m.metadata["rate"] = std::nan(""); }},
  };
  for (const auto& c : cases) {
    kernel::AgentEntry spoilt;
    spoilt.manifest = types::default_agent_manifest();
    c.spoil(spoilt.manifest);
    // parse() throws on broken JSON, so this also shows that a manifest the writer refuses leaves
    // the rest of the detail readable.
    auto detail = nlohmann::json::parse(agent_detail_json(spoilt, std::nullopt, true));
    EXPECT_EQ(detail["manifest_toml"], "") << c.what;
  }
}

}  // namespace
}  // namespace velmiros::api
