// The routes around one agent over real HTTP against a booted kernel: sessions listed, found by
// label, switched, reset, compacted and cleared; a turn stopped and an agent deleted; identity
// files read only inside the workspace; the capability, tool, skill and MCP server views; and
// every refusal with its exact body.
#include "velmiros/api/routes/agents/agent_session_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/routes/system/resource_samplers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;

// Upper-cases byte by byte, so "ab-12" becomes "AB-12". The inner cast is needed because
// std::toupper is undefined for negative values, which a plain char can hold. The tests use it to
// spell one UUID in a second form and to check whether a route echoes the caller's spelling or its
// own.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Parse exceptions are switched off, so a body that is not JSON comes back as a discarded value,
// and the trouble surfaces at the caller's first lookup or comparison instead of here.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Boots a kernel for each test and adds helpers that either go through HTTP, as sessions() and
// current_session() do, or reach into the kernel directly, as create_session() and
// replace_manifest() do. The tests rely on agent_ being the id of an agent named "scribe".
class AgentSessionRoutesTest : public testing::BootedApiTest {
 protected:
  // Boots with the default configuration. AgentSkillRoutesTest overrides this with a boot of its
  // own and does not call this one, so its kernel starts once with the changed configuration.
  void SetUp() override { boot(); }
  // Asks the kernel directly, so setup does not depend on the routes under test. The id is
  // dereferenced unchecked and must be a valid UUID. EXPECT is used because ASSERT cannot return
  // from a function with a result; a failure yields an empty id. The new session also becomes the
  // agent's active one.
  std::string create_session(const std::string& agent, const std::string& label) {
    auto created = kernel_->agents().create_session(*base::parse_uuid_any_form(agent), label);
    EXPECT_TRUE(created);
    return created ? (*created)["session_id"].get<std::string>() : std::string();
  }
  // Returns the bare array of the listing. A refused request records a failure but does not end
  // the calling test, which then goes on with whatever the body held.
  nlohmann::json sessions(const std::string& agent) {
    auto reply = get("/api/agents/" + agent + "/sessions");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply)["sessions"];
  }
  // Reads the singular /session route, which answers for the active session. Tests use it to
  // confirm a switch or reset by another path than the reply that announced it.
  nlohmann::json current_session(const std::string& agent) {
    auto reply = get("/api/agents/" + agent + "/session");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply);
  }
  // Copies the current manifest, edits the copy and puts it back whole, so successive calls build
  // on each other and fields the callback leaves alone stay as they are. The ASSERT returns from
  // this helper and not from the test, so a caller continues even after a failed replacement.
  void replace_manifest(const std::function<void(types::AgentManifest&)>& change) {
    auto manifest = entry(agent_).manifest;
    change(manifest);
    ASSERT_TRUE(kernel_->agents().registry().replace_agent_manifest(
        *base::parse_uuid_any_form(agent_), manifest));
  }
};

// Runs a table of bad requests against one kernel and compares whole bodies, so a changed word, an
// extra key or a missing hint fails. Because the rows share that kernel, the closing checks can
// show that none of them left a trace.
TEST_F(AgentSessionRoutesTest, EveryRefusalCarriesItsExactBody) {
  // A well-formed id that belongs to no agent. It separates refusals about an unreadable id, which
  // are 400, from those about an agent that does not exist, which are 404 or 500 depending on the
  // route.
  const std::string unknown = base::to_string(base::new_uuid_v4());
  // The same id in braces and upper case shows whose text ends up in a detail. DELETE history
  // repeats the braces as sent, while DELETE of the agent reports the plain lower-case id held in
  // not_found.
  const std::string braces = "{" + upper(unknown) + "}";
  const std::string a = "/api/agents/";
  const std::string json = "Content-Type: application/json";
  // One refused request and the body it must give. The target is already percent-encoded; path is
  // the route's template with its placeholders, not the target that was called. An empty hint
  // means the key must be absent from the body, not null.
  struct Case {
    std::string method, target, body;
    long status;
    std::string error, detail;
    std::optional<std::string> hint;
    std::string path;
  };
  const std::string ids = "Use GET /api/agents to list ids.";
  const std::string bad = "Agent id must be a valid UUID.";
  const std::string db = "Check database health.";
  // Built from the lower-case form without braces, because this text is made from the parsed id
  // and not from the request.
  const std::string not_found = "Agent not found: " + unknown;
  // The rows on this path fix the order of checks. An unreadable id wins over the file name, the
  // name wins over an unknown agent, and only then is the agent looked up, so an unknown agent
  // with "soul.md" gets 400 and with "SOUL.md" gets 404.
  const std::string file_path = "/api/agents/:id/files/:filename";
  // Names must match exactly. Wrong case, an encoded "../" before a listed name and an encoded NUL
  // after one all count as unlisted, so "SOUL.md%00" is not cut back to "SOUL.md".
  const std::string not_listed = "Filename must be one of the whitelisted identity files.";
  // Several rows differ in one detail on purpose. A leading %20 makes a valid id unreadable, and
  // "SCRIBE" misses the agent "scribe" because names are case-sensitive. By-label accepts an
  // unknown UUID and fails at the label, which it shows decoded as "my work". A switch checks the
  // agent before the session, both when parsing and when looking up. With two unknown skills, the
  // first, "ghost", is the one reported.
  const Case cases[] = {
      // Sessions.
      {"GET", a + "nope/sessions", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/sessions"},
      {"GET", a + "%20" + agent_ + "/sessions", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/sessions"},
      {"GET", a + unknown + "/sessions", "", 500, "List sessions failed", not_found, db,
       "/api/agents/:id/sessions"},
      {"GET", a + "nobody/sessions/by-label/x", "", 404, "Agent not found",
       "No agent matches UUID or name 'nobody'.", "Use GET /api/agents or pass a valid agent id.",
       "/api/agents/:id/sessions/by-label/:label"},
      {"GET", a + "SCRIBE/sessions/by-label/x", "", 404, "Agent not found",
       "No agent matches UUID or name 'SCRIBE'.", "Use GET /api/agents or pass a valid agent id.",
       "/api/agents/:id/sessions/by-label/:label"},
      {"GET", a + unknown + "/sessions/by-label/my%20work", "", 404, "Session not found",
       "No session with label 'my work' for this agent.", "List sessions with GET /api/sessions.",
       "/api/agents/:id/sessions/by-label/:label"},
      {"POST", a + "nope/sessions/nope/switch", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/sessions/:session_id/switch"},
      {"POST", a + agent_ + "/sessions/nope/switch", "", 400, "Invalid session ID",
       "session_id must be a valid UUID.", "Use GET /api/agents/:id/sessions to list sessions.",
       "/api/agents/:id/sessions/:session_id/switch"},
      {"POST", a + unknown + "/sessions/" + unknown + "/switch", "", 500, "Switch session failed",
       not_found, "Verify the session belongs to this agent.",
       "/api/agents/:id/sessions/:session_id/switch"},
      {"POST", a + agent_ + "/sessions/" + unknown + "/switch", "", 500, "Switch session failed",
       "Internal error: Session not found", "Verify the session belongs to this agent.",
       "/api/agents/:id/sessions/:session_id/switch"},
      {"POST", a + "nope/session/reset", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/session/reset"},
      {"POST", a + unknown + "/session/reset", "", 500, "Session reset failed", not_found,
       std::nullopt, "/api/agents/:id/session/reset"},
      {"POST", a + "nope/session/compact", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/session/compact"},
      {"POST", a + unknown + "/session/compact", "", 500, "Session compaction failed", not_found,
       "Check LLM provider and session size.", "/api/agents/:id/session/compact"},
      {"DELETE", a + "nope/history", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/history"},
      {"DELETE", a + braces + "/history", "", 404, "Agent not found",
       "No agent registered for id " + braces + ".", std::nullopt, "/api/agents/:id/history"},
      // Stop and delete.
      {"POST", a + "nope/stop", "", 400, "Invalid agent ID", bad, ids, "/api/agents/:id/stop"},
      {"DELETE", a + "nope", "", 400, "Invalid agent ID", bad, ids, "/api/agents/:id"},
      {"DELETE", a + braces, "", 404, "Agent not found or already terminated", not_found,
       "The agent may have exited; refresh GET /api/agents.", "/api/agents/:id"},
      // Identity files: the name is checked before the agent.
      {"GET", a + "nope/files", "", 400, "Invalid agent ID", bad, std::nullopt,
       "/api/agents/:id/files"},
      {"GET", a + unknown + "/files", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", "Use GET /api/agents to list agents.",
       "/api/agents/:id/files"},
      {"GET", a + "nope/files/SOUL.md", "", 400, "Invalid agent ID", bad, std::nullopt, file_path},
      {"GET", a + unknown + "/files/soul.md", "", 400, "File not allowed", not_listed, std::nullopt,
       file_path},
      {"GET", a + agent_ + "/files/notes.md", "", 400, "File not allowed", not_listed, std::nullopt,
       file_path},
      {"GET", a + agent_ + "/files/%2E%2E%2FSOUL.md", "", 400, "File not allowed", not_listed,
       std::nullopt, file_path},
      {"GET", a + agent_ + "/files/SOUL.md%00", "", 400, "File not allowed", not_listed,
       std::nullopt, file_path},
      {"GET", a + unknown + "/files/SOUL.md", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", "Use GET /api/agents to list agents.",
       file_path},
      // Capability, tool, skill and MCP server views.
      {"GET", a + "nope/capabilities", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/capabilities"},
      {"GET", a + braces + "/capabilities", "", 404, "Agent not found",
       "No agent registered for id " + braces + ".", std::nullopt, "/api/agents/:id/capabilities"},
      {"GET", a + "nope/tools", "", 400, "Invalid agent ID", bad, ids, "/api/agents/:id/tools"},
      {"GET", a + unknown + "/tools", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", std::nullopt, "/api/agents/:id/tools"},
      {"GET", a + "nope/llm-tools", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/llm-tools"},
      {"GET", a + unknown + "/llm-tools", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", std::nullopt, "/api/agents/:id/llm-tools"},
      {"GET", a + "nope/skills", "", 400, "Invalid agent ID", bad, ids, "/api/agents/:id/skills"},
      {"GET", a + unknown + "/skills", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", std::nullopt, "/api/agents/:id/skills"},
      {"PUT", a + "nope/skills", R"({"skills":[]})", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/skills"},
      {"PUT", a + unknown + "/skills", R"({"skills":[]})", 400, "Set agent skills failed",
       not_found, "Use names from GET /api/agents/:id/skills available list.",
       "/api/agents/:id/skills"},
      {"PUT", a + agent_ + "/skills", R"({"skills":["ghost","phantom"]})", 400,
       "Set agent skills failed", "Internal error: Unknown skill: ghost",
       "Use names from GET /api/agents/:id/skills available list.", "/api/agents/:id/skills"},
      {"GET", a + "nope/mcp_servers", "", 400, "Invalid agent ID", bad, ids,
       "/api/agents/:id/mcp_servers"},
      {"GET", a + unknown + "/mcp_servers", "", 404, "Agent not found",
       "No agent registered for id " + unknown + ".", std::nullopt, "/api/agents/:id/mcp_servers"},
  };
  for (const auto& c : cases) {
    // Names the request in each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::string> headers;
    // Only the PUT rows carry a body. They need the JSON content type, or the request would be
    // turned away with 415 before reaching the refusal under test.
    if (!c.body.empty()) headers.push_back(json);
    auto reply = call(c.method, c.target, c.body, headers);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    // The request id differs per call, so it is taken from the response header; this also proves
    // that header and body agree. nlohmann::json keeps keys sorted, so dump() gives one fixed
    // compact text to compare with the raw body.
    nlohmann::json expected = {{"error", c.error},
                               {"detail", c.detail},
                               {"path", c.path},
                               {"request_id", reply.header("x-request-id")}};
    if (c.hint) expected["hint"] = *c.hint;
    EXPECT_EQ(reply.body, expected.dump());
  }
  // No refusal changed the agent or reached the model.
  EXPECT_EQ(provider_.requests().size(), 0u);
  // The table includes a PUT that names unknown skills, so an empty list here shows that a refused
  // update stores nothing, not even partly.
  EXPECT_TRUE(entry(agent_).manifest.skills.empty());
}

// Follows the active flag through creation and switching, and checks each change through both the
// listing and the single-session route.
TEST_F(AgentSessionRoutesTest, SessionsAreListedFoundByLabelAndSwitched) {
  const std::string work = create_session(agent_, "work");
  // Created second, so this session takes over as the active one; the loop below depends on that
  // order.
  const std::string play = create_session(agent_, "play");

  auto listed = get("/api/agents/" + agent_ + "/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Parsing would lose the order of the keys, so the raw text is checked: "active" comes first in
  // each entry when keys are sorted.
  EXPECT_TRUE(listed.body.starts_with(R"({"sessions":[{"active":)")) << listed.body;
  auto list = parsed(listed)["sessions"];
  // A lower bound, which leaves room for sessions the agent had before this test made its two.
  ASSERT_GE(list.size(), 2u);
  std::size_t active = 0;
  for (const auto& s : list) {
    EXPECT_EQ(s.size(), 5u) << s;
    EXPECT_EQ(s["message_count"], 0);
    if (s["active"] == true) {
      // Counting is needed as well as checking the id: without the count, a listing with no active
      // session at all would pass the loop.
      ++active;
      EXPECT_EQ(s["session_id"], play);
      EXPECT_EQ(s["label"], "play");
    }
  }
  EXPECT_EQ(active, 1u);

  // By label: the id in any standard form, or the agent's exact name.
  for (const std::string& who : {agent_, "{" + upper(agent_) + "}", std::string("scribe")}) {
    SCOPED_TRACE(who);
    auto found = get("/api/agents/" + who + "/sessions/by-label/work");
    ASSERT_EQ(found.status, 200) << found.body;
    // The body is the same for all three spellings, with agent_id in its plain lower-case form, so
    // this route does not echo what the caller sent.
    EXPECT_EQ(
        found.body,
        nlohmann::json(
            {{"agent_id", agent_}, {"label", "work"}, {"message_count", 0}, {"session_id", work}})
            .dump());
  }

  auto switched = call("POST", "/api/agents/" + agent_ + "/sessions/" + work + "/switch");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body, R"({"message":"Session switched","status":"ok"})");
  EXPECT_EQ(current_session(agent_)["session_id"], work);
  // Compares the flag in every entry with the expected id, which proves both that "work" gained it
  // and that "play" lost it.
  for (const auto& s : sessions(agent_)) EXPECT_EQ(s["active"], s["session_id"] == work) << s;
  // Switching to the current session again succeeds.
  EXPECT_EQ(call("POST", "/api/agents/" + agent_ + "/sessions/" + work + "/switch").status, 200);

  // Another agent's session is refused and the current one stays.
  const std::string other = spawn("other");
  // This session really exists, so the refusal is about ownership and its detail differs from the
  // "Session not found" that an invented id gets in the refusal table.
  const std::string foreign = create_session(other, "theirs");
  auto refused = call("POST", "/api/agents/" + agent_ + "/sessions/" + foreign + "/switch");
  ASSERT_EQ(refused.status, 500);
  EXPECT_EQ(parsed(refused)["detail"], "Internal error: Session belongs to a different agent");
  EXPECT_EQ(current_session(agent_)["session_id"], work);
  // Label lookup is limited to the agent in the path: "theirs" exists, but under the other agent,
  // so here it is simply not found.
  EXPECT_EQ(get("/api/agents/" + agent_ + "/sessions/by-label/theirs").status, 404);
}

// Damages one stored session behind the kernel's back and shows that the two routes treat it
// differently: the listing tolerates it, the lookup by label reports it.
TEST_F(AgentSessionRoutesTest, AnUndecodableSessionIsListedButNotServedByItsLabel) {
  const std::string broken = create_session(agent_, "broken");
  {
    // Opens the kernel's own database file through a second handle. With create off, a wrong path
    // fails here instead of producing an empty database that the update would then miss.
    auto db = base::Database::open(home_.path() / "data" / "marlquin.db", {.create = false});
    ASSERT_TRUE(db) << db.error().text();
    // Replaces the stored messages with a one-byte blob that does not decode, as the serialization
    // error below shows. The label limits the damage to this session.
    ASSERT_TRUE(db->exec("UPDATE sessions SET messages = x'c1' WHERE label = 'broken'"));
  }
  auto listed = sessions(agent_);
  auto it = std::ranges::find_if(listed, [&](const auto& s) { return s["session_id"] == broken; });
  // Must stop the test on failure, since the next line dereferences the iterator.
  ASSERT_NE(it, listed.end()) << listed;
  // The unreadable messages count as none, so one damaged row does not take the whole listing down
  // with it.
  EXPECT_EQ((*it)["message_count"], 0);

  auto found = get("/api/agents/" + agent_ + "/sessions/by-label/broken");
  // A 500 and not a 404: the session is there but cannot be read, and the caller can tell this
  // apart from a label that does not exist.
  ASSERT_EQ(found.status, 500) << found.body;
  auto body = parsed(found);
  EXPECT_EQ(body["error"], "Session lookup failed");
  // Just the prefix is compared, because the rest is the decoder's own wording.
  EXPECT_TRUE(body["detail"].get<std::string>().starts_with("Serialization error: "))
      << body["detail"];
  EXPECT_EQ(body["hint"], "Check database health.");
}

// Takes one conversation through compaction, reset and clearing in that order. Compaction must
// come first, while the two messages are still there to be counted.
TEST_F(AgentSessionRoutesTest, ResetCompactionAndHistoryClearShowThroughTheSessionRoute) {
  // The reply has to be queued before the message is posted, because the turn asks the scripted
  // provider for it while the request is being served.
  provider_.enqueue(ScriptedReply::of_text("Noted.", ScriptedUsage{20, 5}));
  auto sent =
      call("POST", "/api/agents/" + agent_ + "/message",
           R"({"message":"Remember the blue door please"})", {"Content-Type: application/json"});
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto before = current_session(agent_);
  // One exchange makes two messages, the user's and the model's. The compaction reply below
  // repeats this number.
  ASSERT_EQ(before["message_count"], 2);
  const std::string first = before["session_id"];

  // Two messages are under the threshold of 30, so nothing is compacted, yet the route still
  // answers 200 and explains why in the message.
  auto compacted = call("POST", "/api/agents/" + agent_ + "/session/compact");
  ASSERT_EQ(compacted.status, 200) << compacted.body;
  // The raw string needs its own delimiter x, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(compacted.body,
            R"x({"message":"No compaction needed (2 messages, threshold 30)","status":"ok"})x");

  auto reset = call("POST", "/api/agents/" + agent_ + "/session/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"message":"Session reset","status":"ok"})");
  auto after = current_session(agent_);
  // Reset replaces the session and does not just empty it: the id changes, and the loop below
  // shows that the old id has left the listing too.
  EXPECT_NE(after["session_id"], first);
  EXPECT_EQ(after["message_count"], 0);
  for (const auto& s : sessions(agent_)) EXPECT_NE(s["session_id"], first);
  // The old conversation left its summary in the agent's memory.
  auto kv = kernel_->memory()->kv().kv_list(*base::parse_uuid_any_form(agent_));
  ASSERT_TRUE(kv);
  // Only the start of the key is checked, which is enough to show that the reset stored something
  // under the "session_" prefix.
  EXPECT_TRUE(
      std::ranges::any_of(*kv, [](const auto& e) { return e.first.starts_with("session_"); }));
  // A second reset of the now empty session succeeds as well.
  EXPECT_EQ(call("POST", "/api/agents/" + agent_ + "/session/reset").status, 200);

  // Gives the agent a second, labelled session, so that clearing has more than the current one to
  // remove.
  create_session(agent_, "extra");
  auto cleared = call("DELETE", "/api/agents/" + agent_ + "/history");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"message":"All history cleared","status":"ok"})");
  auto left = sessions(agent_);
  // Clearing leaves one session behind, so the agent still has somewhere to put its next message.
  // Its missing label shows that "extra" did not survive.
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["active"], true);
  EXPECT_EQ(left[0]["message_count"], 0);
  EXPECT_TRUE(left[0]["label"].is_null());
  EXPECT_EQ(left[0]["session_id"], current_session(agent_)["session_id"]);
}

// Exercises stop in its three states, idle, running and idle again, and then deletes the agent
// twice, so that the second attempt meets an id that has just been removed.
TEST_F(AgentSessionRoutesTest, StopCancelsTheRunningTurnAndDeleteKeepsTheWorkspace) {
  const std::string stop = "/api/agents/" + agent_ + "/stop";
  // Stopping when nothing runs is a success with its own message. The same body comes back for an
  // id that no agent has, so this route does not report an unknown agent.
  const std::string idle = R"({"message":"No active run","status":"ok"})";
  EXPECT_EQ(call("POST", stop).body, idle);
  EXPECT_EQ(call("POST", "/api/agents/" + base::to_string(base::new_uuid_v4()) + "/stop").body,
            idle);

  // Stands in for a real turn. Copies of a std::stop_source share one stop state, so the local
  // object sees a request made through the registered one, and no model call has to be kept
  // running.
  std::stop_source turn;
  kernel_->agents().register_running_turn(*base::parse_uuid_any_form(agent_), turn);
  auto cancelled = call("POST", stop);
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"message":"Run cancelled","status":"ok"})");
  EXPECT_TRUE(turn.stop_requested());
  // The cancelled turn is no longer registered, so a repeated stop finds nothing to cancel.
  EXPECT_EQ(call("POST", stop).body, idle);

  // Must be copied before the delete, because the registry entry that holds the path is gone
  // afterwards.
  const fs::path workspace = *entry(agent_).manifest.workspace;
  // A third accepted spelling, with the urn:uuid: prefix. The success body repeats it as sent,
  // while the detail of the second delete uses the plain id.
  const std::string sent = "urn:uuid:" + upper(agent_);
  auto killed = call("DELETE", "/api/agents/" + sent);
  ASSERT_EQ(killed.status, 200) << killed.body;
  EXPECT_EQ(killed.body, nlohmann::json({{"agent_id", sent}, {"status", "killed"}}).dump());
  // Deleting the agent removes its registry entry but leaves its files on disk.
  EXPECT_TRUE(fs::exists(workspace / "SOUL.md"));
  EXPECT_FALSE(
      kernel_->agents().registry().agent_entry_snapshot(*base::parse_uuid_any_form(agent_)));
  // The capture has to exist before the second delete, or the warning would be logged before
  // anything records it.
  base::LogCapture capture;
  auto again = call("DELETE", "/api/agents/" + sent);
  ASSERT_EQ(again.status, 404);
  EXPECT_EQ(parsed(again)["detail"], "Agent not found: " + agent_);
  // The line holds both spellings: the id as the caller sent it, then the kernel's error with the
  // plain one.
  const std::string warning = "kill_agent failed for " + sent + ": Agent not found: " + agent_;
  // Level, target and text must all match, and exactly one record may, so logging the failure
  // twice would fail as well.
  EXPECT_EQ(std::ranges::count_if(capture.records(),
                                  [&](const base::LogRecord& r) {
                                    return r.level == base::LogLevel::warn &&
                                           r.target == "velmiros_api::routes" &&
                                           r.message == warning;
                                  }),
            1);
}

TEST_F(AgentSessionRoutesTest, IdentityFilesAreReadOnlyFromInsideTheWorkspace) {
  const fs::path workspace = *entry(agent_).manifest.workspace;
  // The order matters: the listing is compared by index, so this is also the order in which the
  // route must return the names.
  const char* names[] = {"SOUL.md",   "IDENTITY.md", "USER.md",      "TOOLS.md",
                         "MEMORY.md", "AGENTS.md",   "BOOTSTRAP.md", "HEARTBEAT.md"};
  // Clears the files already in the workspace, so each name starts out absent. This also frees the
  // names for create_symlink, which throws if its target name exists; remove itself accepts a
  // missing file.
  for (const char* name : names) fs::remove(workspace / name);
  std::ofstream(workspace / "SOUL.md", std::ios::binary) << std::string(120, 's');

  auto listed = get("/api/agents/" + agent_ + "/files");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto files = parsed(listed)["files"];
  ASSERT_EQ(files.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const bool soul = i == 0;
    // A missing file is still listed, with size 0. Only index 0, SOUL.md, exists here, and it has
    // the 120 bytes just written.
    EXPECT_EQ(
        files[i],
        nlohmann::json({{"exists", soul}, {"name", names[i]}, {"size_bytes", soul ? 120 : 0}}));
  }

  // Fixtures: a link out of the workspace, a link inside it, bytes that are not UTF-8, a
  // dangling link and a large file of multi-byte characters.
  std::ofstream(home_.path() / "secret.txt") << "outside";
  // The listed name lies inside the workspace but resolves to a file outside it, so the read must
  // give 403 and not the word "outside".
  fs::create_symlink(home_.path() / "secret.txt", workspace / "MEMORY.md");
  // A link is not refused for being a link: this one resolves within the workspace, so the read
  // returns the 120 bytes of SOUL.md under the name USER.md.
  fs::create_symlink(workspace / "SOUL.md", workspace / "USER.md");
  // The bytes FF and FE cannot occur in UTF-8, and a JSON string could not carry them, so the file
  // counts as unreadable and gives 404.
  std::ofstream(workspace / "TOOLS.md", std::ios::binary) << "ok\xff\xfe";
  // The link exists but its target does not, and the answer is the same as for AGENTS.md, which
  // was never created.
  fs::create_symlink(workspace / "gone.md", workspace / "HEARTBEAT.md");
  std::string large;
  // Each pass adds one character of two bytes, giving 3,000,000 bytes for 1,500,000 characters. It
  // tells size in bytes from length in characters, and any cut in the content would show.
  for (int i = 0; i < 1500000; ++i) large += "\xC3\xA9";
  std::ofstream(workspace / "IDENTITY.md", std::ios::binary) << large;

  // Refusals leave content out of their initialiser, so it stays empty; successes leave error and
  // detail empty. The status decides which half is compared.
  struct Read {
    std::string name;
    long status;
    std::string error, detail, content;
  };
  const Read reads[] = {
      {"SOUL.md", 200, "", "", std::string(120, 's')},
      {"USER.md", 200, "", "", std::string(120, 's')},
      {"IDENTITY.md", 200, "", "", large},
      {"MEMORY.md", 403, "Path traversal denied", "Resolved path escapes the workspace directory."},
      {"TOOLS.md", 404, "File not found", "Could not read file contents."},
      {"HEARTBEAT.md", 404, "File not found", "The file does not exist or could not be accessed."},
      {"AGENTS.md", 404, "File not found", "The file does not exist or could not be accessed."},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto reply = get("/api/agents/" + agent_ + "/files/" + r.name);
    // Cuts the printed body to 200 bytes, since a failure on the large file would otherwise print
    // megabytes.
    ASSERT_EQ(reply.status, r.status) << reply.body.substr(0, 200);
    auto body = parsed(reply);
    if (r.status == 200) {
      EXPECT_EQ(body["name"], r.name);
      EXPECT_EQ(body["content"], r.content);
      EXPECT_EQ(body["size_bytes"], r.content.size());
    } else {
      EXPECT_EQ(body["error"], r.error);
      EXPECT_EQ(body["detail"], r.detail);
      EXPECT_FALSE(body.contains("hint"));
    }
  }

  // A configured workspace that is missing on disk still lists all eight names.
  fs::remove_all(workspace);
  auto missing = get("/api/agents/" + agent_ + "/files");
  ASSERT_EQ(missing.status, 200);
  // Kept in a named variable because the loop would otherwise walk a reference into a temporary
  // that is already destroyed before C++23.
  const auto listing = parsed(missing);
  for (const auto& f : listing["files"]) EXPECT_EQ(f["exists"], false);

  // An agent without a configured workspace has no files to show.
  ASSERT_TRUE(kernel_->agents().registry().update_agent_workspace(
      *base::parse_uuid_any_form(agent_), std::nullopt));
  // Both routes answer 404 with the same detail, so the missing workspace is reported even when a
  // listed file name is asked for.
  for (const char* target : {"/files", "/files/SOUL.md"}) {
    auto reply = get("/api/agents/" + agent_ + target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(parsed(reply)["detail"], "This agent has no workspace directory configured.");
  }
}

// Changes the manifest and the mode directly in the kernel and reads the effect through the
// routes, which shows that each view is computed from the current state at every request.
TEST_F(AgentSessionRoutesTest, CapabilityAndToolViewsShowTheManifestAndTheModelsTools) {
  // Sets three separate lists, so that the checks can show which view draws on which: capabilities
  // on tools and network, the tools view on the blocklist.
  replace_manifest([](types::AgentManifest& m) {
    m.capabilities.tools = {"file_read", "web_fetch"};
    m.capabilities.network = {"api.example.com:443"};
    m.tool_blocklist = {"shell_exec"};
  });
  const std::string sent = "{" + upper(agent_) + "}";
  auto caps = get("/api/agents/" + sent + "/capabilities");
  ASSERT_EQ(caps.status, 200) << caps.body;
  // agent_id repeats the braced spelling, unlike by-label. In the initialiser a list of plain
  // strings stays an array, while a list made of key and value pairs, such as the one for
  // "mission", becomes an object.
  EXPECT_EQ(caps.body, nlohmann::json({{"agent_id", sent},
                                       {"agent_name", "scribe"},
                                       {"mission", {{"enabled", false}}},
                                       {"mode", "full"},
                                       {"native_planner_enabled", false},
                                       {"network", {"api.example.com:443"}},
                                       {"tools", {"file_read", "web_fetch"}}})
                           .dump());
  // The allowlist is empty although two tools were granted above: granted capabilities do not show
  // up as an allowlist.
  EXPECT_EQ(get("/api/agents/" + agent_ + "/tools").body,
            R"({"tool_allowlist":[],"tool_blocklist":["shell_exec"]})");

  // A value for the metadata key and whether it turns the planner on. Text is trimmed and compared
  // without case, so " On\t" counts as on, and the trimming covers the non-breaking space as well.
  // The boolean true and the number 1 do not count, because they are not strings.
  struct Planner {
    nlohmann::json value;
    bool enabled;
  };
  for (const auto& p :
       {Planner{" On\t", true}, Planner{"TRUE", true}, Planner{"\xC2\xA0true\f", true},
        Planner{"yes", false}, Planner{true, false}, Planner{1, false}, Planner{nullptr, false}}) {
    SCOPED_TRACE(p.value.dump());
    replace_manifest([&](types::AgentManifest& m) {
      // Erased first because the manifest carries over from the previous case; without this the
      // null case would still see the number 1.
      m.metadata.erase("planner_mode");
      // Null here means that the key is absent, not that a JSON null is stored.
      if (!p.value.is_null()) m.metadata["planner_mode"] = p.value;
    });
    EXPECT_EQ(parsed(get("/api/agents/" + agent_ + "/capabilities"))["native_planner_enabled"],
              p.enabled);
  }

  // The model's tools, narrowed by the agent's mode.
  const auto id = *base::parse_uuid_any_form(agent_);
  // An upper bound for assist mode: a tool outside this set must not be offered, but the test does
  // not demand that each of these is present.
  const std::set<std::string> read_only = {"file_read", "file_list",  "memory_recall",
                                           "web_fetch", "web_search", "agent_list"};
  for (auto mode :
       {kernel::AgentMode::Full, kernel::AgentMode::Assist, kernel::AgentMode::Observe}) {
    SCOPED_TRACE(kernel::agent_mode_name(mode));
    // The mode is set in the registry between requests and the next request must already follow
    // it, with no restart.
    ASSERT_TRUE(kernel_->agents().registry().set_agent_mode(id, mode));
    auto reply = get("/api/agents/" + agent_ + "/llm-tools");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = parsed(reply);
    EXPECT_EQ(body["mode"], kernel::agent_mode_name(mode));
    EXPECT_EQ(body["agent_id"], agent_);
    EXPECT_EQ(body["hint"],
              "This is the set passed to the LLM for this agent. GET /api/tools is the host-wide "
              "list (no per-agent filters). If mode is assist or observe, MCP tools are omitted "
              "by design.");
    EXPECT_EQ(body["tool_count"], body["tools"].size());
    for (const auto& tool : body["tools"]) {
      const std::string name = tool["name"];
      // The equality works both ways: a name starting with "mcp_" must have a source, and any
      // other name must not.
      EXPECT_EQ(tool.contains("source"), name.starts_with("mcp_")) << name;
      if (mode == kernel::AgentMode::Assist) {
        EXPECT_TRUE(read_only.contains(name)) << name;
      }
    }
    if (mode == kernel::AgentMode::Full) {
      EXPECT_GT(body["tool_count"], 0);
    } else if (mode == kernel::AgentMode::Observe) {
      // Observe mode must give an empty array, not null or a missing key, and the count above then
      // has to be 0.
      EXPECT_EQ(body["tools"], nlohmann::json::array());
    }
  }
}

// Compares the route with the catalogue entry by entry, so a missing, added or moved tool fails at
// its index.
TEST_F(AgentSessionRoutesTest, HostToolListHoldsEveryBuiltInToolInCatalogueOrder) {
  auto reply = get("/api/tools");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = parsed(reply);
  const auto builtins = runtime::builtin_tool_definitions();
  // These two checks must stop the test on a mismatch, because the loop indexes the reply by the
  // catalogue's size.
  ASSERT_EQ(body["total"], body["tools"].size());
  // No MCP server is connected: the built-in tools alone, none marked as an MCP tool.
  ASSERT_EQ(body["tools"].size(), builtins.size());
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    const auto& tool = body["tools"][i];
    EXPECT_EQ(tool["name"], builtins[i].name) << i;
    EXPECT_EQ(tool["input_schema"], builtins[i].input_schema) << builtins[i].name;
    // Exactly three keys, so an extra one such as "source" would fail here.
    EXPECT_EQ(tool.size(), 3u) << tool.dump();
  }
  // A second request must give the same bytes, so the order and the text do not vary between
  // calls.
  EXPECT_EQ(get("/api/tools").body, reply.body);
}

// Stores a hand-made sample and reads it back for one agent, which keeps the figures independent
// of the machine the test runs on.
TEST_F(AgentSessionRoutesTest, HostResourcesOfOneAgentComeFromTheLatestSample) {
  const std::string other = base::to_string(base::new_uuid_v4());
  AgentHostResourcesSnapshot sample;
  sample.sampled_at_ms = 1234;
  sample.logical_cpus = 8;
  sample.memory_total_bytes = 1 << 30;
  // 205 processes are five more than the route returns for one agent, so the limit shows.
  for (std::uint32_t pid = 1; pid <= 205; ++pid) {
    sample.processes.push_back({.pid = pid, .name = "worker", .agent_id = agent_});
  }
  // The two foreign processes go to the front, giving 901, 900, 1, 2 and so on. If the route cut
  // to 200 before filtering by agent, these two would use up places and just 198 of this agent's
  // would be left.
  sample.processes.insert(sample.processes.begin(), {.pid = 900, .name = "shell"});
  sample.processes.insert(sample.processes.begin(),
                          {.pid = 901, .name = "theirs", .agent_id = other});
  // The other agent's rollup comes first, so a route that took the first entry instead of matching
  // the id would return "them".
  sample.agents.push_back({.agent_id = other, .agent_name = "them", .process_count = 1});
  sample.agents.push_back({.agent_id = agent_, .agent_name = "scribe", .process_count = 205});
  state_->agent_host_resources->store(sample);

  const auto by_id = get("/api/agents/" + agent_ + "/host-resources");
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  const auto body = parsed(by_id);
  EXPECT_EQ(body["agent_id"], agent_);
  EXPECT_EQ(body["sampled_at_ms"], 1234);
  EXPECT_EQ(body["logical_cpus"], 8);
  EXPECT_EQ(body["snapshot_supported"], true);
  ASSERT_EQ(body["processes"].size(), 200u);
  EXPECT_EQ(body["processes"][0]["pid"], 1);
  // Index 199 holds pid 200: the sample's order is kept, and pids 201 to 205 are the ones dropped.
  EXPECT_EQ(body["processes"][199]["pid"], 200);
  EXPECT_EQ(body["rollup"]["agent_name"], "scribe");
  // Name, plain id and upper-case id must all give identical bytes, so the body carries the
  // resolved id and not the text of the request.
  EXPECT_EQ(get("/api/agents/scribe/host-resources").body, by_id.body);
  EXPECT_EQ(get("/api/agents/" + upper(agent_) + "/host-resources").body, by_id.body);

  // This route refuses with a bare error object, without the detail, path and request_id found in
  // the refusal table, and uses 400 for an unknown name.
  struct Case {
    std::string ref;
    long status;
    std::string expected;
  } cases[] = {
      {"nobody", 400, R"({"error":"Agent not found: nobody"})"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/agents/" + c.ref + "/host-resources");
    EXPECT_EQ(reply.status, c.status) << c.ref;
    EXPECT_EQ(reply.body, c.expected) << c.ref;
  }
  // A UUID of no agent is no error: nothing of it in the sample.
  const std::string absent = base::to_string(base::new_uuid_v4());
  // Differs from an unknown name, which gets 400 above: a well-formed id is accepted without an
  // agent behind it and simply matches nothing in the sample.
  const auto none = parsed(get("/api/agents/" + absent + "/host-resources"));
  EXPECT_EQ(none["processes"], nlohmann::json::array());
  EXPECT_TRUE(none["rollup"].is_null());
}

// The same helpers over a kernel that knows two MCP servers. They are configured by name but not
// connected, so the tests can tell configured, assigned and available apart.
class AgentSkillRoutesTest : public AgentSessionRoutesTest {
 protected:
  // The servers have to be added inside the callback, since it changes the configuration that the
  // kernel boots with.
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      for (const char* name : {"alpha", "alpha-beta"}) {
        types::McpServerConfigEntry server;
        server.name = name;
        config.mcp_servers.push_back(server);
      }
    });
  }
};

// Sends updates that all amount to "no skills" and then inspects the agent's TOML file, to show
// that the stale list goes while the other keys stay.
TEST_F(AgentSkillRoutesTest, SkillUpdatesClearTheAssignmentAndPatchAgentToml) {
  const std::string skills = "/api/agents/" + agent_ + "/skills";
  const std::string json = "Content-Type: application/json";
  // Every skill of the registry is available: the 62 built-in ones here, but the mission
  // skill while the mission tools await their handlers.
  auto view = nlohmann::json::parse(get(skills).body);
  // An empty assignment does not mean no skills: the mode is "all", so the agent is not
  // restricted.
  EXPECT_EQ(view["assigned"], nlohmann::json::array());
  EXPECT_EQ(view["mode"], "all");
  // The expected size depends on one question to the tool catalogue: 61 while mission_dispatch
  // awaits its handler, 62 once it has one, so the test holds in both states.
  EXPECT_EQ(view["available"].size(), runtime::tool_awaits_handler("mission_dispatch") ? 61u : 62u);
  EXPECT_EQ(view["available"][0], "ansible");

  // A file of the agent's with a key of its own and an outdated skill list.
  const fs::path toml = home_.path() / "agents" / "scribe" / "agent.toml";
  fs::create_directories(toml.parent_path());
  // Written after boot, so the update has to work on the file as it finds it. The "old" skill must
  // go, and extra_key shows whether unrelated content is kept.
  std::ofstream(toml) << "name = \"scribe\"\nskills = [\"old\"]\nextra_key = \"kept\"\n";

  for (const char* body :
       {R"({"skills":[]})", "{}", R"({"skills":"x"})", "[]", R"({"skills":[1,null,{}]})"}) {
    // Each of these bodies is valid JSON and reads as an empty list: a missing key, a value that
    // is not an array, a top level that is not an object, and an array whose elements are not
    // strings. None of them is refused.
    SCOPED_TRACE(body);
    auto reply = call("PUT", skills, body, {json});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"skills":[],"status":"ok"})");
  }
  std::ifstream in(toml);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = document::parse_toml(text);
  ASSERT_TRUE(doc) << text;
  auto written = document::to_json(*doc);
  // No skills is the manifest's default: the key is dropped or empty.
  EXPECT_TRUE(!written.contains("skills") || written["skills"] == nlohmann::json::array()) << text;
  // The key is unknown to the test's manifest fields, so its survival shows that the file was
  // patched and not written anew from the manifest.
  EXPECT_EQ(written["extra_key"], "kept") << text;
  EXPECT_EQ(written["name"], "scribe");

  // The JSON extractor refuses unreadable bodies before the id is looked at.
  EXPECT_EQ(call("PUT", skills, R"({"skills":[]})").status, 415);
  // Both the id and the body are bad here, which reveals the order: the answer is about the body,
  // so the id error must not appear in it.
  auto broken = call("PUT", "/api/agents/nope/skills", "{not json", {json});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.find("Invalid agent ID"), std::string::npos) << broken.body;
}

// Checks the view before and after a server is assigned. Assignment comes from the manifest and
// availability from the servers' tools, so the two lists can differ.
TEST_F(AgentSkillRoutesTest, McpServersListAssignedOnesAndOnlyServersWithTools) {
  auto reply = get("/api/agents/" + agent_ + "/mcp_servers");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = parsed(reply);
  // No server is connected, so none offers tools.
  EXPECT_EQ(body["available"], nlohmann::json::array());
  // The mode follows from the assignment alone: empty gives "all", anything else gives
  // "allowlist".
  EXPECT_EQ(body["mode"], body["assigned"].empty() ? "all" : "allowlist");
  EXPECT_EQ(body["assigned"], entry(agent_).manifest.mcp_servers);

  replace_manifest([](types::AgentManifest& m) { m.mcp_servers = {"alpha-beta"}; });
  // The assigned server is shown although it offers no tools, and being assigned does not make it
  // available.
  EXPECT_EQ(get("/api/agents/" + agent_ + "/mcp_servers").body,
            R"({"assigned":["alpha-beta"],"available":[],"mode":"allowlist"})");
}

// Tests the name matching by itself, without a kernel, so it needs no fixture.
TEST(McpToolOwner, TheLongestServerWhoseLowerCasedNameBeginsTheToolNameOwnsIt) {
  // "alpha" stands before "alpha-beta" on purpose: "mcp_alpha_beta_search" begins with both names,
  // and taking the first match would give the wrong owner.
  const std::vector<std::string> servers = {"alpha", "alpha-beta", "My-Server"};
  struct Case {
    std::string tool;
    std::optional<std::string> owner;
  };
  for (const auto& c :
       {Case{"mcp_alpha_beta_search", "alpha-beta"}, Case{"mcp_alpha_search", "alpha"},
        Case{"mcp_my_server_ping", "My-Server"}, Case{"mcp_My_Server_ping", std::nullopt},
        Case{"alpha_search", std::nullopt}, Case{"mcp_", std::nullopt}}) {
    // Server names are lower-cased with dashes as underscores, so "My-Server" is matched as
    // "my_server", but the result keeps the configured spelling. The tool name itself is not
    // folded, so "mcp_My_Server_ping" has no owner. A name without the "mcp_" prefix, or with
    // nothing after it, has none either.
    EXPECT_EQ(kernel::resolve_mcp_tool_server(c.tool, servers), c.owner) << c.tool;
  }
}

}  // namespace
}  // namespace velmiros::api
