// The shared key-value memory and the session routes over real HTTP: one namespace whatever the
// agent segment, the PUT body's "value" rule, the exact refusals, and the label rules.
#include "velmiros/api/routes/store/store_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

const std::string kJson = "Content-Type: application/json";

// Text that is not JSON gives a discarded value instead of an exception, so comparing it with an
// expected object fails as an ordinary expectation. Reading a key from such a value with `[]`
// still throws.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

class StoreRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  testing::HttpReply put(const std::string& target, const std::string& body) {
    return call("PUT", target, body, {kJson});
  }
};

TEST_F(StoreRoutesTest, KeyValueMemoryIsOneNamespaceWhateverTheAgentSegment) {
  // This has to come before the first PUT, as it shows that a freshly booted API holds no pairs.
  EXPECT_EQ(get("/api/memory/agents/anything/kv").body, R"({"kv_pairs":[]})");
  // `body` is sent as raw text, and `stored` is the value a later GET has to return.
  struct Put {
    std::string key, body;
    nlohmann::json stored;
  };
  // An object body with a "value" key stores that member alone and drops its siblings, so "inner"
  // keeps {"a":1} without "other". Presence of the key decides, not its content: {"value":null}
  // stores null. Bodies without the key, scalars included, are stored whole.
  const Put puts[] = {
      {"answer", "42", 42},
      {"nothing", R"({"value":null})", nullptr},
      {"inner", R"({"value":{"a":1},"other":2})", {{"a", 1}}},
      {"whole", R"({"other":2})", {{"other", 2}}},
      {"Upper", R"("text")", "text"},
  };
  for (const auto& p : puts) {
    auto stored = put("/api/memory/agents/A/kv/" + p.key, p.body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parsed(stored), (nlohmann::json{{"key", p.key}, {"status", "stored"}}));
    // Written under segment A and read under B, so a store kept per agent would answer 404 here.
    auto read = get("/api/memory/agents/B/kv/" + p.key);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(parsed(read), (nlohmann::json{{"key", p.key}, {"value", p.stored}}));
  }
  // A third segment overwrites the 42 written through A; the listing below must then show 43 and
  // no second "answer".
  ASSERT_EQ(put("/api/memory/agents/C/kv/answer", "43").status, 200);
  auto list = parsed(get("/api/memory/agents/" + agent_ + "/kv"))["kv_pairs"];
  std::vector<std::string> keys;
  for (const auto& pair : list) keys.push_back(pair["key"]);
  // The keys come back in byte order, where capitals sort before small letters, so "Upper" leads
  // and "answer" sits at index 1, which the next check relies on.
  EXPECT_EQ(keys, (std::vector<std::string>{"Upper", "answer", "inner", "nothing", "whole"}));
  EXPECT_EQ(list[1]["value"], 43);
  // What the agents' memory tools store is what the routes read.
  EXPECT_EQ(kernel_->memory()->kv().kv_get(memory::shared_memory_agent_id(), "answer")->value(),
            43);

  // Deleting is idempotent: the second round finds no key and still gives the same answer.
  for (int i = 0; i < 2; ++i) {
    auto removed = call("DELETE", "/api/memory/agents/x/kv/answer");
    EXPECT_EQ(removed.body, R"({"key":"answer","status":"deleted"})");
  }
  auto missing = get("/api/memory/agents/x/kv/answer");
  EXPECT_EQ(missing.status, 404);
  // The "path" field holds the route pattern, not the requested address, and "request_id" repeats
  // the response header. Comparing the whole object also catches added or missing fields.
  EXPECT_EQ(parsed(missing), (nlohmann::json{{"error", "Key not found"},
                                             {"detail", "No value stored for key 'answer'."},
                                             {"hint",
                                              "Use PUT to create the key or list keys with GET "
                                              "/api/memory/agents/:id/kv."},
                                             {"path", "/api/memory/agents/:id/kv/:key"},
                                             {"request_id", missing.header("x-request-id")}}));
  EXPECT_EQ(put("/api/memory/agents/x/kv/bad", "{nope").status, 400);
  // The malformed body must leave nothing behind under its key.
  EXPECT_EQ(get("/api/memory/agents/x/kv/bad").status, 404);
}

TEST_F(StoreRoutesTest, SessionsAreListedDeletedAndLabelled) {
  auto made = call("POST", "/api/agents/" + agent_ + "/sessions", "{}", {kJson});
  ASSERT_EQ(made.status / 100, 2) << made.body;
  auto sessions = parsed(get("/api/sessions"))["sessions"];
  // Guards the `sessions[0]` reads that follow.
  ASSERT_FALSE(sessions.empty());
  const std::string id = sessions[0]["session_id"];
  EXPECT_EQ(sessions[0]["agent_id"], agent_);
  // The id without its hyphens, 32 digits instead of 36 characters. The label route accepts this
  // form and echoes it as sent, while the listing keeps the hyphenated form, hence the comparison
  // with `id` further down.
  std::string simple = id;
  std::erase(simple, '-');

  struct Label {
    std::string body;
    unsigned status;
    nlohmann::json label;  // as answered and stored; for a refusal, the detail
  };
  const std::string accented = "Réunion_2024-été";
  // The rows run in order against one session. Whitespace at the ends is left out of the checks
  // but kept in the stored label: a leading tab passes, a tab between letters is refused, and
  // blanks alone count as empty. A label that is missing or not a string answers 200 and clears
  // the stored one, here the 128 x's left by the last accepted row.
  const Label labels[] = {
      {R"({"label":"  Weekly review  "})", 200, "  Weekly review  "},
      {R"({"label":"\tab"})", 200, "\tab"},
      {nlohmann::json{{"label", accented}}.dump(), 200, accented},
      {nlohmann::json{{"label", std::string(128, 'x')}}.dump(), 200, std::string(128, 'x')},
      {R"({"label":"a\tb"})", 400, "Invalid input: Session label contains invalid chars"},
      {R"({"label":"hi!"})", 400, "Invalid input: Session label contains invalid chars"},
      {R"({"label":"   "})", 400, "Invalid input: Session label must be 1-128 chars"},
      {nlohmann::json{{"label", std::string(129, 'x')}}.dump(), 400,
       "Invalid input: Session label must be 1-128 chars"},
      {nlohmann::json{{"label",
                       [] {
                         // Each é takes two bytes in UTF-8, so 65 of them are 65 characters but
                         // 130 bytes. The refusal shows that the limit of 128 counts bytes.
                         std::string s;
                         for (int i = 0; i < 65; ++i) s += "é";
                         return s;
                       }()}}
           .dump(),
       400, "Invalid input: Session label must be 1-128 chars"},
      {R"({"label":7})", 200, nullptr},
      {"{}", 200, nullptr},
  };
  for (const auto& l : labels) {
    auto reply = put("/api/sessions/" + simple + "/label", l.body);
    ASSERT_EQ(reply.status, l.status) << l.body << " " << reply.body;
    if (l.status == 400) {
      EXPECT_EQ(parsed(reply)["detail"], l.label);
      EXPECT_EQ(parsed(reply)["error"], "Invalid session label");
      EXPECT_EQ(parsed(reply)["hint"], "Labels must meet length and character rules.");
      continue;
    }
    EXPECT_EQ(parsed(reply),
              (nlohmann::json{{"label", l.label}, {"session_id", simple}, {"status", "updated"}}));
    const auto listed = parsed(get("/api/sessions"))["sessions"];
    for (const auto& s : listed) {
      if (s["session_id"] == id) {
        EXPECT_EQ(s["label"], l.label) << l.body;
      }
    }
  }

  // The first entry spells out `std::tuple` so that the loop can deduce the element type for the
  // second. The third member is the route pattern expected in the refusal.
  for (const auto& [method, target, path] :
       {std::tuple{"DELETE", "/api/sessions/not-a-uuid", "/api/sessions/:id"},
        {"PUT", "/api/sessions/not-a-uuid/label", "/api/sessions/:id/label"}}) {
    auto refused = call(method, target, "{}", {kJson});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parsed(refused),
              (nlohmann::json{{"error", "Invalid session ID"},
                              {"detail", "Session id must be a valid UUID."},
                              {"hint", "Use GET /api/sessions to list session ids."},
                              {"path", path},
                              {"request_id", refused.header("x-request-id")}}));
  }
  // The braced form of a UUID is accepted too, and the reply repeats it with its braces.
  const std::string braced = "{" + id + "}";
  EXPECT_EQ(call("DELETE", "/api/sessions/" + braced).body,
            nlohmann::json({{"session_id", braced}, {"status", "deleted"}}).dump());
  const auto left = parsed(get("/api/sessions"))["sessions"];
  // The listing uses the hyphenated form, so the session's absence proves the braced id was
  // resolved to the same session.
  for (const auto& s : left) EXPECT_NE(s["session_id"], id);
  // A well-formed id that matches no session is not an error: both deleting and labelling answer
  // 200, unlike the malformed ids above.
  const std::string unknown = base::to_string(base::new_uuid_v4());
  EXPECT_EQ(call("DELETE", "/api/sessions/" + unknown).status, 200);
  EXPECT_EQ(put("/api/sessions/" + unknown + "/label", R"({"label":"x"})").status, 200);
}

}  // namespace
}  // namespace velmiros::api

#include "velmiros/api/routes/agents/profile_routes.hpp"

namespace velmiros::api {
namespace {

// The handler is called directly with a default-constructed state, without a booted server, so it
// must work without anything set up in that state. The order of the names is part of the check,
// and the indexes below depend on it: 0 is "minimal" and 5 is "full", whose tool list is the
// single wildcard "*".
TEST(ProfileRoutes, SixPresetsInOrderWithTheirTools) {
  auto state = std::make_shared<AppState>();
  Request request;
  auto list = nlohmann::json::parse(get_api_profiles(state, request).body);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"minimal", "coding", "research", "messaging",
                                             "automation", "full"}));
  EXPECT_EQ(list[5]["tools"], nlohmann::json::array({"*"}));
  EXPECT_EQ(list[0]["tools"], types::tool_names_for_profile(types::ToolProfile::Minimal));
}

}  // namespace
}  // namespace velmiros::api
