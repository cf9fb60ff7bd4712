// A2A records, the client against a fake loopback peer (discovery, task sends, redirects within
// the operator's origin), the tools' refusals, and the peer endpoint file and its sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/a2a/a2a_client.hpp"
#include "velmiros/runtime/a2a/a2a_records.hpp"
#include "velmiros/runtime/tools/a2a/a2a_tools.hpp"
#include "velmiros/runtime/tools/a2a/hermes_peer.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::a2a {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Shared by the record tests and the fake peers below, so a change to the name "Peer" also breaks
// the client tests. It leaves out the skill's tags and both default mode lists, carries a nested
// `provider` the record does not have, and gives `protocolBinding` as null.
constexpr std::string_view kCard = R"({
  "name": "Peer", "description": "d", "url": "http://peer/a2a", "version": "1",
  "capabilities": {"streaming": true, "pushNotifications": false, "stateTransitionHistory": false},
  "skills": [{"id": "s", "name": "S", "description": "sd"}],
  "provider": {"deep": [[[{"x": 1}]]]},
  "supportedInterfaces": [{"url": "http://peer/rpc", "protocolBinding": null}]
})";

// Reads a card with gaps, then writes it: the key list below shows the written form is fixed by
// the record. `provider` is gone and the two mode lists appear although the input had neither.
TEST(A2aRecords, CardReadsRequiredMembersAndWritesEveryOne) {
  auto card = read_agent_card(kCard);
  ASSERT_TRUE(card) << card.error().text();
  // The skill in kCard has no `tags`; an absent list reads as an empty one instead of refusing the
  // card.
  EXPECT_EQ(card->skills.at(0).tags, std::vector<std::string>{});
  EXPECT_EQ(card->supportedInterfaces.at(0).protocolBinding, std::nullopt);
  const auto written = agent_card_to_json(*card);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "url", "version", "capabilities",
                                            "skills", "defaultInputModes", "defaultOutputModes",
                                            "supportedInterfaces"}));
  // An interface member without a value is written as an explicit null, not left out.
  EXPECT_EQ(written["supportedInterfaces"][0]["protocolBinding"], nullptr);
  // Compares whole results, so a reader that failed on its own writer's text, or a member lost on
  // the way, shows up here.
  EXPECT_EQ(read_agent_card(write_agent_card(*card)), card);

  // Only the start of the error text is given, because some texts go on with the line and column
  // where reading stopped.
  struct Case {
    std::string body;
    std::string error_start;
  };
  // Where several required fields are missing, the first in field order is named: the second row
  // lacks `url` and `capabilities` and reports `url`. A duplicate is reported as soon as it is
  // met, so the row with two `url` keys never gets as far as its missing `version`. In the row
  // with a second `{}`, column 12 is the closing brace of the 12-character `{"name":"a"}`.
  const Case refusals[] = {
      {"{}", "missing field `name`"},
      {R"({"name":"a","description":"b","version":"v","skills":[]})", "missing field `url`"},
      {R"({"name":"a","description":"b","url":"u","version":"v","capabilities":{},"skills":[]})",
       "missing field `streaming`"},
      {R"({"name":"a","description":"b","url":"u","version":"v","skills":[]})",
       "missing field `capabilities`"},
      {R"({"name":"a","description":"b","url":"u","url":"u"})", "duplicate field `url`"},
      {R"(["a","b","u","v",{"streaming":true,"pushNotifications":true,"stateTransitionHistory":true}])",
       "invalid length 5, expected struct AgentCard with 9 elements"},
      {"\"card\"", "invalid type: string \"card\", expected struct AgentCard"},
      {"", "EOF while parsing a value"},
      // Read as it is parsed: the card's own fault comes before the text that follows it.
      {R"({"name":"a"} {})", "missing field `description` at line 1 column 12"},
      {R"({"name":"a","description":"b","url":"u","version":"v","capabilities":{"streaming":true,)"
       R"("pushNotifications":true,"stateTransitionHistory":true},"skills":[]} {})",
       "trailing characters"},
      // A skill's positional form with an element too many, read from the text.
      {R"({"name":"a","description":"b","url":"u","version":"v","capabilities":{"streaming":true,)"
       R"("pushNotifications":true,"stateTransitionHistory":true},"skills":[["i","n","d",[],[],1]]})",
       "trailing characters at line 1 column 173"},
  };
  // The assertion on the result comes first because the error may only be looked at when there is
  // one; the body is printed to tell which row failed.
  for (const auto& c : refusals) {
    auto refused = read_agent_card(c.body);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_TRUE(refused.error().text().starts_with(c.error_start)) << refused.error().text();
  }
}

// A member the card does not know is passed over as a reader of the bytes passes over it:
// however deep it nests, whatever its numbers and bytes. What the card reads is judged as before.
TEST(A2aRecords, CardPassesOverAnUnknownMemberWhateverItHolds) {
  // Wraps a text in `depth` pairs of brackets: nested(2) gives [[1]], while an inner text of "1,"
  // gives [[1,]], whose trailing comma is not valid JSON.
  const auto nested = [](std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // Ends in a comma, so whatever is appended must begin with another member. The `x` inside
  // `capabilities` is an unknown member too, and 1e400 is beyond the range of a double, so the
  // passing over is tried one level down as well.
  const std::string head =
      R"({"name":"a","description":"b","url":"u","version":"v","capabilities":{"streaming":true,)"
      R"("pushNotifications":true,"stateTransitionHistory":true,"x":1e400},)";
  // The two bytes sit in an ordinary literal between raw ones because a raw literal does not
  // process \x escapes. They are not valid UTF-8, and they belong to `y`, which a skill does not
  // know.
  const std::string skill = R"({"id":"i","name":"n","description":"d","y":")"
                            "\xff\xfe"
                            R"("})";
  // The 200000 levels are there for a reader that would recurse once per level and could run out
  // of stack; the 300 levels sit inside an object, so both kinds of nesting are passed over. The
  // last value ends in a lone 0xe9, which is not UTF-8.
  for (const std::string& unknown : {R"({"deep":)" + nested(300) + "}", nested(200000),
                                     std::string("-1e99999"), std::string("\"caf\xe9\"")}) {
    // The unknown member stands before `skills`, and the second skill is in positional form.
    // Finding its id "j" shows that reading went on at the right place after the skipped value.
    auto card = read_agent_card(head + R"("ext":)" + unknown + R"(,"skills":[)" + skill +
                                R"(,["j","n","d",[],[]]]})");
    // The value can be 400001 characters long, so just its first 20 go into the failure message.
    ASSERT_TRUE(card) << unknown.substr(0, 20) << ": " << card.error().text();
    EXPECT_EQ(card->skills.at(1).id, "j");
  }
  // An empty expected text matches any error, as every string starts with it, so those rows assert
  // the refusal alone. The last row does fix the text: after a complete card, deep nesting is
  // reported as trailing characters and not as a depth problem.
  const std::pair<std::string, std::string> refusals[] = {
      // Passed over, the value must still be well-formed (refused, whatever the text).
      {head + R"("ext":)" + nested(300, "1,") + R"(,"skills":[]})", ""},
      {head + R"("ext":01,"skills":[]})", ""},
      // A deep value where the card reads a text, and bytes that are not UTF-8 in a text it
      // reads, are refused.
      {head + R"("skills":[{"id":"i","name":"n","description":"d","tags":[)" + nested(300) + "]}]}",
       ""},
      {head + R"("skills":[{"id":")" + "\xff" + R"(","name":"n","description":"d"}]})", ""},
      {head + R"("skills":[]} )" + nested(300), "trailing characters"},
  };
  for (const auto& [body, error] : refusals) {
    auto refused = read_agent_card(body);
    ASSERT_FALSE(refused) << body.substr(0, 300);
    EXPECT_TRUE(refused.error().text().starts_with(error)) << refused.error().text();
  }
}

// Covers each level of a task in turn: the whole record there and back, then status forms,
// messages, the task as object and as array, parts and artifacts. Most rows fix which of several
// faults is reported first, so a reordering of checks in the readers shows up as a changed text.
TEST(A2aRecords, TaskStatusPartsAndArtifacts) {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, and into an array otherwise; that is why `{1, 2}` under `data` is an array. The status
  // is given in its object form, and `sessionId` is left out.
  const json task = {
      {"id", "t1"},
      {"status", {{"state", "completed"}, {"message", {{"k", 1}}}}},
      {"messages",
       {{{"role", "agent"},
         {"parts",
          {{{"type", "text"}, {"text", "hi"}},
           {{"type", "file"}, {"name", "f"}, {"mime_type", "text/plain"}, {"data", "ZA=="}},
           {{"type", "data"}, {"mime_type", "application/json"}, {"data", {1, 2}}}}}}}},
      {"artifacts", {{{"parts", json::array()}, {"index", 2}}}}};
  auto read = read_a2a_task(task);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->status.state, A2aTaskStatus::Completed);
  const auto written = a2a_task_to_json(*read);
  // The absent session and artifact name come back as explicit nulls, so the written task has more
  // keys than the one read.
  EXPECT_EQ(written["sessionId"], nullptr);
  EXPECT_EQ(written["status"]["message"], (json{{"k", 1}}));
  EXPECT_EQ(written["messages"][0]["parts"][2]["data"], json({1, 2}));
  EXPECT_EQ(written["artifacts"][0]["name"], nullptr);
  EXPECT_EQ(written["artifacts"][0]["index"], 2);
  // Goes through text on purpose: the dumped form, nulls included, must read back to an equal
  // task.
  EXPECT_EQ(read_a2a_task(json::parse(written.dump())), read);
  // The `false` in the status makes it the plain form, written as a bare string and not as an
  // object. The exact text also fixes the two-space indentation and the member order.
  EXPECT_EQ(write_a2a_task(A2aTask{"x", "s", {A2aTaskStatus::InputRequired, false, {}}, {}, {}}),
            "{\n  \"id\": \"x\",\n  \"sessionId\": \"s\",\n  \"status\": \"inputRequired\",\n  "
            "\"messages\": [],\n  \"artifacts\": []\n}");

  // One text serves for each bad status, because neither the plain nor the object form fits and
  // the reader does not say which came closer.
  const std::string untagged =
      "data did not match any variant of untagged enum A2aTaskStatusWrapper";
  // State names must match exactly, so the spellings `input-required`, `canceled` and `Completed`
  // fail. A one-key object names a state just when its value is null: `{"working":1}` fails, and
  // so does an object with two state keys.
  for (const json& status :
       {json("input-required"), json("canceled"), json("Completed"), json(3), json(nullptr),
        json::object(), json{{"working", 1}}, json{{"working", nullptr}, {"failed", nullptr}},
        json{{"Working", nullptr}}, json::array({"working"}), json{{"state", {{"working", 1}}}}}) {
    EXPECT_EQ(read_a2a_task({{"id", "t"}, {"status", status}}).error().text(), untagged)
        << status.dump();
  }
  // A state named by a one-key object with a null value is the plain form, and stays plain.
  auto named = read_a2a_task({{"id", "t"}, {"status", {{"working", nullptr}}}});
  // The second member of the wrapper tells the two forms apart. It stays false here although the
  // input was an object, since there was no `state` key, and writing gives the bare string again.
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->status, (A2aTaskStatusWrapper{A2aTaskStatus::Working, false, std::nullopt}));
  EXPECT_EQ(a2a_task_to_json(*named)["status"], "working");
  // The unknown `detail` is dropped, but the status keeps its object form, so it is written with a
  // null message instead of shrinking to "working".
  auto detailed = read_a2a_task({{"id", "t"}, {"status", {{"state", "working"}, {"detail", 5}}}});
  ASSERT_TRUE(detailed) << detailed.error().text();
  EXPECT_EQ(a2a_task_to_json(*detailed)["status"].dump(), R"({"state":"working","message":null})");
  // Here the one-key object sits under `state`, so the flag is true, in contrast to the same
  // object given directly as the status.
  auto named_state = read_a2a_task({{"id", "t"}, {"status", {{"state", {{"working", nullptr}}}}}});
  ASSERT_TRUE(named_state) << named_state.error().text();
  EXPECT_EQ(named_state->status,
            (A2aTaskStatusWrapper{A2aTaskStatus::Working, true, std::nullopt}));
  // A list that is present but null is refused, whereas one that is left out reads as empty, as
  // the tasks above without `messages` show.
  EXPECT_EQ(
      read_a2a_task({{"id", "t"}, {"status", "working"}, {"messages", nullptr}}).error().text(),
      "invalid type: unit value, expected a sequence");
  // A message's members are judged in the order of their keys (`parts` before `role`), and a
  // positional one's elements before its length.
  const std::pair<json, std::string> messages[] = {
      {{{"role", 1}, {"parts", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {{{"parts", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {{{"parts", json::array()}}, "missing field `role`"},
      {json::array({"user"}), "invalid length 1, expected struct A2aMessage with 2 elements"},
      {json::array({5}), "invalid type: integer `5`, expected a string"},
      {json::array({"user", json::array(), 1}),
       "invalid length 3, expected fewer elements in array"},
      {"user", "invalid type: string \"user\", expected struct A2aMessage"},
  };
  // The message is wrapped with json::array so that it stays the single element of a list whatever
  // its own shape is.
  for (const auto& [message, error] : messages) {
    EXPECT_EQ(
        read_a2a_task({{"id", "t"}, {"status", "working"}, {"messages", json::array({message})}})
            .error()
            .text(),
        error)
        << message.dump();
  }
  // Both json::array calls matter: a plain braced list holding one pair that starts with a string
  // would become the object {"user": []} instead of a list with one message.
  auto positional_message =
      read_a2a_task({{"id", "t"},
                     {"status", "working"},
                     {"messages", json::array({json::array({"user", json::array()})})}});
  ASSERT_TRUE(positional_message) << positional_message.error().text();
  EXPECT_EQ(positional_message->messages.at(0).role, "user");
  // A state under `state` may itself be named by a one-key object.
  auto nested = read_a2a_task({{"id", "t"}, {"status", {{"state", {{"completed", nullptr}}}}}});
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->status, (A2aTaskStatusWrapper{A2aTaskStatus::Completed, true, std::nullopt}));
  // The object task: every value given is judged, in the order of its keys, before a missing
  // field is named, and the missing ones are named in field order.
  const std::pair<json, std::string> objects[] = {
      {{{"messages", nullptr}}, "invalid type: unit value, expected a sequence"},
      {{{"id", 5}, {"artifacts", nullptr}}, "invalid type: unit value, expected a sequence"},
      {{{"status", "nope"}},
       "data did not match any variant of untagged enum A2aTaskStatusWrapper"},
      {{{"status", "nope"}, {"sessionId", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"session_id", "s"}}, "missing field `id`"},
      {{{"id", "t"}, {"messages", json::array()}}, "missing field `status`"},
  };
  for (const auto& [object, error] : objects)
    EXPECT_EQ(read_a2a_task(object).error().text(), error) << object.dump();
  // The positional task: present elements are read before the length is judged.
  const std::pair<json, std::string> positional[] = {
      {json::array(), "invalid length 0, expected struct A2aTask with 5 elements"},
      {json::array({"t"}), "invalid length 2, expected struct A2aTask with 5 elements"},
      {json::array({"t", nullptr}), "invalid length 2, expected struct A2aTask with 5 elements"},
      {json::array({5}), "invalid type: integer `5`, expected a string"},
      {json::array({"t", nullptr, "working", json::array(), json::array(), 1}),
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [array, error] : positional)
    EXPECT_EQ(read_a2a_task(array).error().text(), error) << array.dump();
  // The first three elements are enough: lists missing at the end of the array read as empty.
  auto three = read_a2a_task(json::array({"t", nullptr, "working"}));
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_TRUE(three->messages.empty());

  // The tag is not counted in these lengths: ["text", "a", "b"] has three elements, but two after
  // the tag where one is expected. The file object with three wrong values reports the 3, as
  // `data` sorts before `mime_type` and `name`.
  const std::pair<json, std::string> parts[] = {
      {json::array({"text", "a", "b"}), "invalid length 2, expected 1 element in sequence"},
      {json::array({"data", "m", 1, 2}), "invalid length 3, expected 2 elements in sequence"},
      {json::array({"file", "n"}),
       "invalid length 1, expected struct variant A2aPart::File with 3 elements"},
      {{{"type", "Text"}, {"text", "x"}},
       "unknown variant `Text`, expected one of `text`, `file`, `data`"},
      {{{"type", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"type", "file"}, {"name", "n"}}, "missing field `mime_type`"},
      {"text", "invalid type: string \"text\", expected internally tagged enum A2aPart"},
      {json::array(), "missing field `type`"},
      // Fields are judged as the part holds them (by key), and an element before the length.
      {{{"type", "file"}, {"name", 1}, {"mime_type", 2}, {"data", 3}},
       "invalid type: integer `3`, expected a string"},
      {json::array({"text", 5, 6}), "invalid type: integer `5`, expected a string"},
      {json::array({"data", 5}), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [part, error] : parts)
    EXPECT_EQ(read_a2a_part(part).error().text(), error) << part.dump();

  // `parts` is the sole required member and stands last, at index 5. So [null, null] gives
  // "invalid length 5", just like five nulls: the other optional elements count as absent until
  // `parts` is looked for. In object form `index` sorts before `parts`, so -1 is reported although
  // `parts` is wrong too.
  const std::pair<json, std::string> artifacts[] = {
      {json::object(), "missing field `parts`"},
      {json::parse(R"([null,null,null,null,null])"),
       "invalid length 5, expected struct A2aArtifact with 6 elements"},
      {json::parse(R"([null,null])"),
       "invalid length 5, expected struct A2aArtifact with 6 elements"},
      {json::array({5}), "invalid type: integer `5`, expected a string"},
      {json::parse(R"([null,null,null,null,null,[],7])"),
       "invalid length 7, expected fewer elements in array"},
      {{{"parts", "x"}, {"index", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"parts", json::array()}, {"index", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"parts", json::array()}, {"index", 1.5}},
       "invalid type: floating point `1.5`, expected u32"},
      {{{"parts", nullptr}}, "invalid type: unit value, expected a sequence"},
  };
  for (const auto& [artifact, error] : artifacts)
    EXPECT_EQ(read_a2a_artifact_value(artifact).error().text(), error) << artifact.dump();
  // A null `lastChunk` is accepted, unlike the null `parts` in the table above.
  auto last = read_a2a_artifact_value({{"parts", json::array()}, {"lastChunk", nullptr}});
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->lastChunk);
}

// The server is declared last because its handler uses the members above it: they are built before
// it and destroyed after it. A test changes `answer` and `card` under the mutex between requests,
// while `status` is atomic and can be set without it.
struct Peer {
  std::atomic<int> status{200};
  std::string answer;
  std::string card{kCard};
  std::mutex mutex;
  FakeHttpServer server{
      [this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
        std::lock_guard lock(mutex);
        // Just this exact path gets the card. A discovery that built a different path would
        // receive `answer` and fail to read it as a card.
        if (request.target == "/base/.well-known/agent.json") {
          out.respond(status, "Content-Type: application/json\r\n", card);
        } else {
          out.respond(status, "Content-Type: application/json\r\n", answer);
        }
      }};
};

// The fake peers listen on loopback, which the address gate refuses unless the host is listed
// here; the last check of the next test shows that refusal.
A2aClientOptions local() {
  return {.allowed_hosts = {"127.0.0.1"}};
}

TEST(A2aClient, DiscoversACardAndSendsATask) {
  Peer peer;
  // The trailing slashes must be trimmed before the card path is added, since the peer compares
  // the target exactly and a path with extra slashes would miss the card.
  auto card = discover_a2a_agent(peer.server.url("/base//"), local());
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->name, "Peer");
  EXPECT_EQ(peer.server.requests().at(0).header("User-Agent"), "VelmirOS/0.1 A2A");

  // A result beside an empty `error` object still counts as success.
  peer.answer = R"({"jsonrpc":"2.0","id":1,"result":{"id":"t","status":"completed"},"error":{}})";
  auto task = send_a2a_task(peer.server.url("/rpc"), "hello \"x\"", std::nullopt, local());
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->id, "t");
  // Compared as exact text: keys are in sorted order, the quotes in the message are escaped, and a
  // missing session is sent as null, not left out.
  EXPECT_EQ(
      peer.server.requests().back().body,
      R"({"id":1,"jsonrpc":"2.0","method":"tasks/send","params":{"message":{"parts":[{"text":"hello \"x\"","type":"text"}],"role":"user"},"sessionId":null}})");

  struct Case {
    int status;
    std::string answer;
    std::string error;
    A2aErrorKind kind;
  };
  // The body is judged before the HTTP status. An `error` member wins even on a 500, a body that
  // is not JSON is invalid on 200 and 404 alike, and one with neither result nor error is empty on
  // 200 and 500 alike. The status decides just in the second row, where a usable result came with
  // a 500.
  const Case cases[] = {
      {500, R"({"error":{"code":-1}})", R"(A2A error: {"code":-1})", A2aErrorKind::Peer},
      {500, R"({"result":{"id":"t","status":"completed"}})",
       "A2A send_task failed: peer answered 500 Internal Server Error", A2aErrorKind::Peer},
      {200, "{}", "Empty A2A response", A2aErrorKind::Invalid},
      {500, "{}", "Empty A2A response", A2aErrorKind::Invalid},
      {200, "[1]", "Empty A2A response", A2aErrorKind::Invalid},
      {200, "no json", "Invalid A2A response: error decoding response body", A2aErrorKind::Invalid},
      {404, "<html>Not Found</html>", "Invalid A2A response: error decoding response body",
       A2aErrorKind::Invalid},
      {200, R"({"result":{"id":"t"}})", "Invalid A2A task response: missing field `status`",
       A2aErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    peer.status = c.status;
    {
      std::lock_guard lock(peer.mutex);
      peer.answer = c.answer;
    }
    // Each case sends afresh to the same peer, so the status and answer set above must be in place
    // before this call.
    auto failed = send_a2a_task(peer.server.url("/rpc"), "m", std::string("s"), local());
    ASSERT_FALSE(failed) << c.answer;
    EXPECT_TRUE(failed.error().text().starts_with(c.error)) << failed.error().text();
    EXPECT_EQ(failed.error().kind, c.kind) << c.answer;
  }
  // A card that does not read is reported without the reader's detail.
  peer.status = 200;
  {
    std::lock_guard lock(peer.mutex);
    peer.card = R"({"name":"Peer"} x)";
  }
  EXPECT_EQ(discover_a2a_agent(peer.server.url("/base"), local()).error(),
            A2aError::invalid("Invalid Agent Card: error decoding response body"));
  // The card is still the unreadable one from above, yet the error names the 404: for a discovery
  // the status is checked before the body, the reverse of a task send.
  peer.status = 404;
  EXPECT_EQ(discover_a2a_agent(peer.server.url("/base"), local()).error(),
            A2aError::peer("A2A discovery returned 404 Not Found"));
  // Without the allow list, the peer on this machine is refused before anything is sent.
  const auto sent = peer.server.requests().size();
  const auto gated = discover_a2a_agent(peer.server.url("/base"));
  EXPECT_EQ(gated.error().kind, A2aErrorKind::Transport);
  EXPECT_TRUE(gated.error().text().starts_with(
      "A2A discovery failed: SSRF blocked: 127.0.0.1 resolves to private IP"));
  EXPECT_EQ(peer.server.requests().size(), sent);
}

// A card whose body stops short of its declared length failed while it was read, not before an
// answer came; a peer that is not there at all is a failed discovery.
TEST(A2aClient, ACardCutOffWhileItIsReadIsAnInvalidCard) {
  // Declares 400 bytes but sends 11 and closes. The status line and headers arrive whole, so the
  // failure falls in the body and must count as Invalid, not Transport.
  FakeHttpServer cut([](const FakeHttpServer::Request&, FakeHttpServer::Connection& out) {
    out.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n"
        "Connection: close\r\n\r\n{\"name\":\"Pe");
  });
  auto card = discover_a2a_agent(cut.url("/base"), local());
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().kind, A2aErrorKind::Invalid) << card.error().text();
  EXPECT_TRUE(card.error().text().starts_with("Invalid Agent Card: ")) << card.error().text();

  // Declared outside the block so that the address outlives its server; the discovery then goes to
  // a port where the server is already gone.
  std::string gone_url;
  {
    FakeHttpServer gone([](const FakeHttpServer::Request&, FakeHttpServer::Connection&) {});
    gone_url = gone.url("/base");
  }
  auto unreachable = discover_a2a_agent(gone_url, local());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, A2aErrorKind::Transport) << unreachable.error().text();
  EXPECT_TRUE(unreachable.error().text().starts_with("A2A discovery failed: "))
      << unreachable.error().text();
}

// A request that got no answer is told by the client's description of it, naming the address;
// a body that breaks off once the answer came is an invalid answer. A failure logs nothing.
TEST(A2aClient, AFailedRequestIsDescribedByWhatFailedAndForWhichAddress) {
  std::string gone_url;
  {
    FakeHttpServer gone([](const FakeHttpServer::Request&, FakeHttpServer::Connection&) {});
    gone_url = gone.url("");
  }
  // One peer serves all the failures by path. `/cut` is matched by prefix because a discovery adds
  // the card path to it while a task send uses it as given; `/loop` redirects to itself, so
  // following it never reaches a card.
  FakeHttpServer peer([](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
    if (request.target == "/loop/.well-known/agent.json") {
      out.respond(302, "Location: /loop/.well-known/agent.json\r\n", "");
    } else if (request.target.starts_with("/cut")) {
      out.send(
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
          "Content-Length: 400\r\nConnection: close\r\n\r\n{\"error\":");
    } else if (request.target == "/bad/.well-known/agent.json") {
      out.respond(200, "Content-Type: application/json\r\n", R"({"name":1})");
    } else {
      out.respond(200, "Content-Type: text/html\r\n", "<html></html>");
    }
  });
  // Must exist before the first call below, as the count at the end covers each discovery in this
  // test.
  base::LogCapture logs;
  const std::string card_at = "/.well-known/agent.json";
  // The address in the text is the one requested: the slash after `/base` is trimmed before the
  // card path is added. The task send below keeps the slash of `/rpc/`, because its address is
  // used unchanged.
  EXPECT_EQ(discover_a2a_agent(gone_url + "/base/", local()).error().text(),
            ("A2A discovery failed: error sending request for url (" + gone_url + "/base" +
             card_at + ")"));
  EXPECT_EQ(send_a2a_task(gone_url + "/rpc/", "m", std::nullopt, local()).error().text(),
            ("A2A send_task failed: error sending request for url (" + gone_url + "/rpc/)"));
  EXPECT_EQ(discover_a2a_agent(peer.url("/loop"), local()).error().text(),
            ("A2A discovery failed: error following redirect for url (" + peer.url("/loop") +
             card_at + ")"));
  // A failure status decides a discovery, though its body broke off.
  EXPECT_EQ(discover_a2a_agent(peer.url("/cut"), local()).error().text(),
            "A2A discovery returned 500 Internal Server Error");
  // The same broken 500 answer that a discovery reports by its status is an invalid answer here,
  // since a task send has to read the body first.
  auto cut = send_a2a_task(peer.url("/cut"), "m", std::nullopt, local());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, A2aErrorKind::Invalid) << cut.error().text();
  EXPECT_TRUE(cut.error().text().starts_with("Invalid A2A response: ")) << cut.error().text();

  EXPECT_EQ(discover_a2a_agent(peer.url("/bad"), local()).error().text(),
            "Invalid Agent Card: error decoding response body");
  EXPECT_EQ(send_a2a_task(peer.url("/html"), "m", std::nullopt, local()).error().text(),
            "Invalid A2A response: error decoding response body");
  // Filtered by target so that records from other components do not count. Four discoveries run
  // above, to the gone server, `/loop`, `/cut` and `/bad`, and each leaves just its opening
  // message; the sends and the failures add none.
  std::vector<std::string> logged;
  for (const auto& record : logs.records()) {
    if (record.target == "velmiros_runtime::a2a") logged.push_back(record.message);
  }
  EXPECT_EQ(logged, (std::vector<std::string>(4, "Discovering A2A agent")));
}

// An address the operator wrote down is used as it is, and a redirect within its origin is
// followed; a redirect to any other origin passes the gate, here refused as loopback.
TEST(A2aClient, AnOperatorsAddressRedirectsOnlyWithinItsOrigin) {
  // Answers with a valid card, so a redirect that was wrongly followed would make the discovery
  // succeed and the test fail.
  FakeHttpServer other([](const FakeHttpServer::Request&, FakeHttpServer::Connection& out) {
    out.respond(200, "Content-Type: application/json\r\n", kCard);
  });
  // Differs from the first server in host name and port, so it is another origin although both are
  // on this machine. The handler below holds a reference to this string, which therefore has to be
  // declared before that server.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/peer";
  FakeHttpServer server(
      [&](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
        if (request.target == "/moved/.well-known/agent.json") {
          out.respond(302, "Location: /base/.well-known/agent.json\r\n", "");
        } else if (request.target == "/away/.well-known/agent.json") {
          out.respond(302, "Location: " + elsewhere + "/.well-known/agent.json\r\n", "");
        } else {
          out.respond(200, "Content-Type: application/json\r\n", kCard);
        }
      });
  // No host is allowed here: `operator_chosen` alone lets the loopback address through, and the
  // relative redirect of `/moved` stays within its origin.
  A2aClientOptions options;
  options.operator_chosen = true;
  auto card = discover_a2a_agent(server.url("/moved"), options);
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->name, "Peer");
  auto refused = discover_a2a_agent(server.url("/away"), options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("A2A discovery failed: "))
      << refused.error().text();
  // The refusal must come before the redirect is followed, not after the other server has already
  // been asked.
  EXPECT_TRUE(other.requests().empty());
}

TEST(A2aTools, RefuseBeforeAnyRequest) {
  tools::ToolContext none;
  // The message and address are both given, so the missing kernel handle is what stops the call.
  EXPECT_EQ(
      tools::a2a_send(json{{"message", "m"}, {"agent_url", "https://a.example"}}, none).error(),
      "Kernel handle not available. Inter-agent tools require a running kernel.");
  EXPECT_EQ(tools::a2a_discover(json::object(), none).error(), "Missing 'url' parameter");
  // The gate answers with one fixed text whatever the reason, be it the scheme, a loopback host or
  // a link-local one, so the caller does not learn which rule applied.
  for (const char* url :
       {"ftp://x.example/", "http://127.0.0.1:1/", "", "http://169.254.169.254/"}) {
    EXPECT_EQ(tools::a2a_discover(json{{"url", url}}, none).error(), tools::kA2aGateRefusal) << url;
  }
}

}  // namespace
}  // namespace velmiros::runtime::a2a

namespace velmiros::runtime::tools {
namespace {

TEST(HermesPeerFile, ReadsAndChecksTheEndpointFile) {
  test_support::TestDir home;
  // Each call replaces the file's content. The stream is a temporary, closed at the end of the
  // statement, so the text is on disk before the next load reads it.
  auto write = [&](const std::string& text) { std::ofstream(home.path() / "a2a.json") << text; };
  // Has to run before the first write, while the directory is still empty.
  auto missing = load_hermes_a2a_config_from(home.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ToolErrorKind::NotFound);
  // The start and the end are checked separately because the reason between them comes from
  // outside this test's control.
  EXPECT_TRUE(missing.error().text().starts_with("Hermes A2A config not found at " +
                                                 (home.path() / "a2a.json").string() + ": "));
  EXPECT_TRUE(missing.error().text().ends_with(
      ". Create this file with {\"base_url\":\"http://127.0.0.1:<port>\"} (origin only, no "
      "path)."));

  // Spaces around both values and all trailing slashes are removed, which leaves a bare origin to
  // which paths can be added.
  write(R"({"base_url":"  http://127.0.0.1:8642///  ","send_binding":" HTTP+JSON "})");
  auto loaded = load_hermes_a2a_config_from(home.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->base_url, "http://127.0.0.1:8642");
  EXPECT_EQ(loaded->send_binding, HermesSendBinding::A2aHttp);

  // A `base_url` that is left out is a JSON fault, while " /// " reads well but trims down to
  // nothing and gets its own message naming the file. Scheme and host are checked after that.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"send_binding":"auto"})", "Invalid JSON in "},
      {R"({"base_url":"a","base_url":"b"})", "Invalid JSON in "},
      {R"({"base_url":" /// "})",
       (home.path() / "a2a.json").string() + ": missing or empty base_url"},
      {R"({"base_url":"ftp://h"})", "Hermes base_url must use http or https"},
      {R"({"base_url":"http://169.254.169.254"})",
       "Hermes base_url host 169.254.169.254 is not allowed"},
  };
  for (const auto& [text, error] : refusals) {
    write(text);
    auto refused = load_hermes_a2a_config_from(home.path());
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, ToolErrorKind::InvalidInput) << text;
    EXPECT_TRUE(refused.error().text().starts_with(error)) << refused.error().text();
  }
  // The file is read as its record: the positional form, members it does not know, and the
  // reader's own texts with the place where reading stopped.
  const std::string invalid = "Invalid JSON in " + (home.path() / "a2a.json").string() + ": ";
  // An empty error marks a text that must load. Columns count from 1 and show where reading
  // stopped: in `{"base_url":1}` the value is character 13, and the duplicate is reported at
  // column 26, the end of the second key, before its value is read. A key in other case is
  // unknown, so `Base_url` ends in a missing field at the closing brace.
  const std::pair<std::string, std::string> readings[] = {
      {R"(["http://127.0.0.1:8642"])", ""},
      {R"({"base_url":"http://127.0.0.1:8642","extra":{"deep":[1,{"x":null}]},"send_binding":null})",
       ""},
      {"[]", "invalid length 0, expected struct HermesA2aFile with 2 elements at line 1 column 2"},
      {R"({"base_url":1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"Base_url":"http://127.0.0.1:1"})", "missing field `base_url` at line 1 column 33"},
      {R"({"base_url":"a","base_url":"b"})", "duplicate field `base_url` at line 1 column 26"},
      {R"({"base_url":"http://127.0.0.1:1"} x)", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, error] : readings) {
    write(text);
    auto read = load_hermes_a2a_config_from(home.path());
    if (error.empty()) {
      ASSERT_TRUE(read) << text << ": " << read.error().text();
      EXPECT_EQ(read->base_url, "http://127.0.0.1:8642");
    } else {
      ASSERT_FALSE(read) << text;
      // The whole text is compared here, position included, unlike the prefixes in the table
      // before.
      EXPECT_EQ(read.error().text(), invalid + error) << text;
    }
  }
  // Both an absent binding and an unknown one fall back to Auto instead of failing; a known name
  // is matched after trimming and without regard to case.
  EXPECT_EQ(parse_hermes_send_binding(std::nullopt), HermesSendBinding::Auto);
  EXPECT_EQ(parse_hermes_send_binding(" Tasks_Send"), HermesSendBinding::VelmirosJsonrpc);
  EXPECT_EQ(parse_hermes_send_binding("other"), HermesSendBinding::Auto);
}

}  // namespace
}  // namespace velmiros::runtime::tools

namespace velmiros::runtime::tools {
namespace {

TEST(HermesPeerSend, SameOriginAndEndpoints) {
  // Spaces around the card's address are ignored, and its path plays no part in the comparison.
  EXPECT_TRUE(check_card_same_origin("http://127.0.0.1:8642/", "  http://127.0.0.1:8642/a2a "));
  // Host names compare without regard to case, and a missing port stands for the scheme's default,
  // so http without a port equals port 80.
  EXPECT_TRUE(check_card_same_origin("http://host", "http://HOST:80/x"));
  // Spellings of one IPv4 address are one origin.
  for (std::string_view card : {"http://0x7f000001:8642/", "http://2130706433:8642",
                                "http://127.1:8642", "http://%31%32%37.0.0.1:8642"}) {
    EXPECT_TRUE(check_card_same_origin("http://127.0.0.1:8642", card)) << card;
  }
  // So are spellings of one IPv6 address, and the host is shown in its shortest form.
  EXPECT_TRUE(check_card_same_origin("http://[::1]:8642", "http://[0:0:0:0:0:0:0:1]:8642/a2a"));
  // The base address is the first argument, but the text names the card's host first. `0:0::2` is
  // shown as `::2`.
  EXPECT_EQ(check_card_same_origin("http://[::1]", "http://[0:0::2]").error().text(),
            "Agent card url host Some(\"[::2]\") must match Hermes base_url host Some(\"[::1]\")");
  // Builds the full expected error, so the comparisons below check the kind as well as the text.
  auto peer = [](std::string message) { return ToolError::of(ToolErrorKind::Peer, message); };
  // The default ports 80 and 443 differ here too; the scheme is reported because it is checked
  // before the port.
  EXPECT_EQ(check_card_same_origin("http://h", "https://h").error(),
            peer("Agent card url scheme must match Hermes base_url"));
  EXPECT_EQ(check_card_same_origin("http://a", "http://b").error(),
            peer("Agent card url host Some(\"b\") must match Hermes base_url host Some(\"a\")"));
  EXPECT_EQ(check_card_same_origin("http://a:1", "http://a:2").error(),
            peer("Agent card url port must match Hermes base_url port (same-origin required)"));
  EXPECT_TRUE(check_card_same_origin("http://a", "not a url")
                  .error()
                  .text()
                  .starts_with("invalid agent card url: "));
  a2a::AgentCard card;
  // The interfaces cover an address with a path and a trailing slash, one that equals the base
  // once its slashes are trimmed, and an empty one.
  card.supportedInterfaces = {{"http://b/rpc/", {}, {}}, {"http://a", {}, {}}, {"", {}, {}}};
  // The base address comes first, then the interfaces in card order, each without its trailing
  // slash before `/message:send` is added. Four addresses give three results, because the second
  // interface yields the same URL as the base and is dropped.
  EXPECT_EQ(hermes_message_send_urls("http://a//", card),
            (std::vector<std::string>{"http://a/message:send", "http://b/rpc/message:send",
                                      "/message:send"}));
}

}  // namespace
}  // namespace velmiros::runtime::tools
