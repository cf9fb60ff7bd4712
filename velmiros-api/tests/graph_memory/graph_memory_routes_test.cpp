// The graph memory API over a booted kernel: what the agent's turns wrote is loaded, searched
// and listed; facts are remembered, inspected, forgotten and cleared by scope; controls are
// read and written; snapshots, reset, rollback and node deletion keep the graph recoverable;
// every refusal has its exact body; the API's writes reach the agent's graph index as the rows
// they changed and wait for the agent's other writers of the graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/graph_memory/graph_memory_routes.hpp"
#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/procedure_artifact.hpp"
#include "vesk/memory/promised_writes.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using Json = nlohmann::json;

const std::string kJson = "Content-Type: application/json";

// Exceptions are off, so a reply that is no JSON becomes a discarded value here and throws only at
// the first key lookup. The returned value is a non-const temporary: looking up a key it lacks
// gives null, which then fails the comparison.
Json parsed(const testing::HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// Boots a kernel with its API for each test, since gtest builds a new fixture every time; no
// facts, snapshots or audit entries carry over from one test to the next.
class GraphMemoryRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  // The body is dumped without blanks and with its keys sorted, which the column numbers in
  // expected error texts count on. It goes out as JSON every time; a test that needs another
  // content type or a body Json cannot hold uses call directly.
  testing::HttpReply send(const std::string& method, const std::string& target, const Json& body) {
    return call(method, target, body.dump(), {kJson});
  }
  // The scripted reply is queued before the message is sent, so the provider has an answer when
  // the turn asks for it. ASSERT_EQ leaves only this helper, not the test that called it, and a
  // 200 does not mean the passes after the turn have ended; callers wait for those themselves.
  void turn(const std::string& text) {
    provider_.enqueue(ScriptedReply::of_text("Noted."));
    auto reply = send("POST", "/api/agents/" + agent_ + "/message", {{"message", text}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::filesystem::path agent_dir() const { return home_.path() / "agents" / agent_; }
};

TEST_F(GraphMemoryRoutesTest, RefusalsCarryTheirExactBodies) {
  // An empty body means the request is sent without one, which differs from a JSON null. The
  // expected text is compared whole, so key order and spacing count as well.
  struct Case {
    std::string method, target;
    std::optional<Json> body;
    long status;
    std::string body_text;
  };
  // Well formed as an id but belonging to no agent, so a refusal comes from the lookup and not
  // from the id's shape. Its 36 characters also count in the columns below.
  const std::string ghost = "00000000-0000-4000-8000-00000000dead";
  // Columns count from 1 over the dumped body. In the three-element forget array the bracket, the
  // quoted id and its comma fill columns 1 to 40, "x" takes 41 to 43 and a comma 44, so the
  // surplus element is reported at 45. The two-element rollback array is 50 characters long and is
  // refused at its closing bracket. A record's shape gives 422, its values 400 or 404, and several
  // reads of an unknown agent answer 200 with an empty list.
  const std::vector<Case> cases = {
      {"GET",
       "/api/graph-memory/controls?agent_id=%20%20",
       {},
       400,
       R"({"error":"agent_id is required","ok":false})"},
      {"GET",
       "/api/graph-memory/controls?agent_id=a/b",
       {},
       400,
       R"({"error":"agent_id contains unsupported characters","ok":false})"},
      {"PUT", "/api/graph-memory/controls", Json{{"agent_id", ghost}}, 404,
       R"({"error":"agent not found","ok":false})"},
      {"POST", "/api/graph-memory/remember", Json{{"agent_id", agent_}, {"fact", "  "}}, 400,
       R"({"error":"fact is required","ok":false})"},
      {"POST", "/api/graph-memory/remember",
       Json{{"agent_id", agent_}, {"fact", "x"}, {"scope", "global"}}, 400,
       R"({"error":"scope must be one of: agent_private, workspace_shared, org_shared","ok":false})"},
      {"POST", "/api/graph-memory/remember", Json{{"agent_id", ghost}, {"fact", "x"}}, 404,
       R"({"error":"agent not found","ok":false})"},
      {"POST", "/api/graph-memory/forget", Json{{"agent_id", ghost}, {"fact", "x"}}, 404,
       R"({"error":"graph db unavailable: no such agent folder","ok":false})"},
      {"POST", "/api/graph-memory/snapshot", Json{{"agent_id", ghost}}, 404,
       R"({"error":"graph memory db not found","ok":false})"},
      {"POST", "/api/graph-memory/rollback", Json{{"agent_id", agent_}, {"snapshot_id", "../x.db"}},
       400, R"({"error":"snapshot_id is invalid","ok":false})"},
      {"POST", "/api/graph-memory/rollback",
       Json{{"agent_id", agent_}, {"snapshot_id", "1__none.db"}}, 404,
       R"({"error":"snapshot not found","ok":false})"},
      {"POST", "/api/graph-memory/reset", Json{{"agent_id", ghost}}, 404,
       R"({"error":"agent not found","ok":false})"},
      {"POST", "/api/graph-memory/delete-node", Json{{"agent_id", agent_}, {"node_id", " "}}, 400,
       R"({"error":"node_id is required","ok":false})"},
      // A body may give its fields as an array in their order; an optional field without a
      // default of its own is given as null.
      {"POST", "/api/graph-memory/rollback", Json::array({agent_, "../x.db", nullptr}), 400,
       R"({"error":"snapshot_id is invalid","ok":false})"},
      {"POST", "/api/graph-memory/rollback", Json::array({agent_, "../x.db"}), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected "
       "struct GraphMemoryRollbackRequest with 3 elements at line 1 column 50"},
      {"POST", "/api/graph-memory/forget", Json::array({agent_, " "}), 400,
       R"({"error":"fact is required","ok":false})"},
      {"POST", "/api/graph-memory/remember", Json::array({agent_, "x", 0.5, "global"}), 400,
       R"({"error":"scope must be one of: agent_private, workspace_shared, org_shared","ok":false})"},
      {"POST", "/api/graph-memory/snapshot", Json::array(), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected "
       "struct GraphMemorySnapshotRequest with 2 elements at line 1 column 2"},
      {"POST", "/api/graph-memory/clear-scope", Json::array({agent_}), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected "
       "struct GraphMemoryClearScopeRequest with 3 elements at line 1 column 40"},
      {"POST", "/api/graph-memory/forget", Json::array({ghost, "x", "more"}), 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 45"},
      // Without a scope the record takes "agent_private", so the route goes on to the graph.
      {"POST", "/api/graph-memory/clear-scope", Json{{"agent_id", agent_}}, 404,
       R"({"error":"graph db unavailable: no such agent folder","ok":false})"},
      {"POST", "/api/graph-memory/clear-scope",
       Json{{"agent_id", agent_}, {"scope", "Workspace_Shared"}}, 400,
       R"({"error":"scope must be one of: agent_private, workspace_shared, org_shared","ok":false})"},
      {"POST", "/api/graph-memory/snapshot", Json{{"agent_id", nullptr}}, 422,
       "Failed to deserialize the JSON body into the target type: agent_id: invalid type: unit "
       "value, "
       "expected a string at line 1 column 16"},
      {"GET",
       "/api/graph-memory/procedures?agent_id=a.b",
       {},
       400,
       R"({"error":"agent_id contains unsupported characters","ok":false})"},
      {"GET", "/api/graph-memory?agent_id=a/b", {}, 200, R"({"edges":[],"nodes":[]})"},
      {"GET", "/api/trajectories?agent_id=" + ghost, {}, 200, R"({"trajectories":[]})"},
      {"GET",
       "/api/graph-memory/failures/search?agent_id=" + ghost + "&q=x",
       {},
       200,
       R"({"failures":[]})"},
      {"GET", "/api/graph-memory/audit?agent_id=" + ghost, {}, 200, R"({"entries":[]})"},
      // A key the route's record does not have is skipped, also when it repeats; one of its
      // own keys given twice is refused.
      {"GET",
       "/api/trajectories?agent_id=" + ghost + "&x=1&x=2",
       {},
       200,
       R"({"trajectories":[]})"},
      {"GET",
       "/api/graph-memory/audit?agent_id=" + ghost + "&limit=1&limit=1",
       {},
       400,
       "Failed to deserialize query string: duplicate field `limit`"},
      {"GET",
       "/api/graph-memory/failures/search?agent_id=" + ghost + "&q=x&project_id=a&project_id=b",
       {},
       200,
       R"({"failures":[]})"},
      {"GET", "/api/graph-memory?agent_id=a/b&x=1&x=2", {}, 200, R"({"edges":[],"nodes":[]})"},
      {"GET",
       "/api/graph-memory/snapshot-graph?agent_id=a/b&snapshot_id=s.db&x=1&x=2",
       {},
       200,
       R"({"edges":[],"nodes":[]})"},
      {"GET",
       "/api/graph-memory/procedures?agent_id=a.b&x=1&x=2",
       {},
       400,
       R"({"error":"agent_id contains unsupported characters","ok":false})"},
      // A value that does not parse is refused before the agent id is looked at.
      {"GET",
       "/api/graph-memory?agent_id=a/b&limit=abc",
       {},
       400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"GET",
       "/api/graph-memory/snapshot-graph?agent_id=a/b&snapshot_id=s.db&ego_expand_1hop=yes",
       {},
       400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    // Names the request in each failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = c.body ? send(c.method, c.target, *c.body) : call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body_text);
  }
  // The body is read whole into its record before the route runs: its content type, a key given
  // twice and what follows the value are the extractor's to refuse.
  struct RawCase {
    // Bodies are written out as text because a Json object cannot hold the same key twice or be
    // followed by further input, and the content type is given per row because send fixes it.
    std::string method, target, content_type, body;
    long status;
    std::string body_text;
  };
  // A wrong content type is refused with 415 even for an agent that exists, while a charset
  // parameter is accepted. Blanks and a newline after the value pass; a second value does not: the
  // first object ends at column 51, a blank is at 52, so the error names 53. A repeated key is
  // reported at its closing quote, as in the delete-node body, where the second "agent_id" spans
  // columns 17 to 26.
  const std::vector<RawCase> raw = {
      {"POST", "/api/graph-memory/forget", "Content-Type: text/plain",
       R"({"agent_id":")" + ghost + R"(","fact":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/graph-memory/forget", "Content-Type: application/json; charset=utf-8",
       R"({"agent_id":")" + ghost + R"(","fact":"x"})", 404,
       R"({"error":"graph db unavailable: no such agent folder","ok":false})"},
      {"POST", "/api/graph-memory/delete-node", kJson,
       R"({"agent_id":"a","agent_id":"a","node_id":"n"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `agent_id` at "
       "line 1 column 26"},
      {"POST", "/api/graph-memory/reset", kJson,
       R"({"agent_id":")" + ghost +
           R"(","reason":null} )"
           "\n",
       404, R"({"error":"agent not found","ok":false})"},
      {"POST", "/api/graph-memory/reset", kJson, R"({"agent_id":")" + ghost + R"("} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 53"},
      {"POST", "/api/graph-memory/remember", "Content-Type: text/plain",
       R"({"agent_id":")" + agent_ + R"(","fact":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/graph-memory/remember", kJson,
       R"({"agent_id":")" + agent_ + R"(","fact":"x","fact":"y"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `fact` at line "
       "1 column 68"},
      {"PUT", "/api/graph-memory/controls", "Content-Type: text/plain",
       R"({"agent_id":")" + agent_ + R"("})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"PUT", "/api/graph-memory/controls", kJson,
       R"({"agent_id":")" + agent_ + R"(","temporary_mode":true,"temporary_mode":false})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field "
       "`temporary_mode` at line 1 column 89"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = call(c.method, c.target, c.body, {c.content_type});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body_text);
  }
  // A query that does not fit its record is the extractor's refusal.
  auto missing = get("/api/graph-memory/controls");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;
  auto twice = get("/api/trajectories?agent_id=a&agent_id=b");
  EXPECT_EQ(twice.status, 400);
  // Nothing was created for the agent that does not exist.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "agents" / ghost));
}

TEST_F(GraphMemoryRoutesTest, ABodyNestedTooDeepToCopyIsRefusedLikeTextThatIsNoJson) {
  // The brackets balance, so depth is the only thing wrong with this text. It is built as a string
  // because nlohmann walks a value recursively when copying or dumping it, one level for each
  // bracket.
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  // The deep value stands in for the fact, then for the optional confidence, then for the second
  // element of the array form, so both body shapes and both fields meet the limit.
  const std::vector<std::string> bodies = {
      R"({"agent_id":")" + agent_ + R"(","fact":)" + deep + "}",
      R"({"agent_id":")" + agent_ + R"(","fact":"x","confidence":)" + deep + "}",
      "[\"" + agent_ + "\"," + deep + "]",
  };
  for (const auto& body : bodies) {
    auto reply = call("POST", "/api/graph-memory/remember", body, {kJson});
    EXPECT_EQ(reply.status, 400) << body.substr(0, 80);
    // The column is left out because it depends on how much text stands before the nesting. The
    // printed body is cut short, as the request itself is over 300,000 characters long.
    EXPECT_TRUE(reply.body.starts_with(
        "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column "))
        << reply.body.substr(0, 200);
  }
  // An ordinary fact must still be stored afterwards: the refusals may not take the server down or
  // leave the agent's graph unusable.
  EXPECT_EQ(
      send("POST", "/api/graph-memory/remember", {{"agent_id", agent_}, {"fact", "kept"}}).status,
      200);
}

TEST_F(GraphMemoryRoutesTest, ControlsAreStoredWholeAndADamagedFileIsReported) {
  // Read before the test has changed anything, so these are the values an agent starts with.
  auto read = get("/api/graph-memory/controls?agent_id=" + agent_);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(parsed(read)["controls"]["memory_enabled"], true);
  EXPECT_EQ(parsed(read)["controls"]["shared_memory_enabled"], false);
  // The id has blanks around it and must be trimmed to reach the same agent. Only one switch is
  // sent; the file is then expected to hold the others too.
  auto put = send("PUT", "/api/graph-memory/controls",
                  {{"agent_id", " " + agent_ + " "}, {"temporary_mode", true}});
  ASSERT_EQ(put.status, 200) << put.body;
  std::ifstream file(agent_dir() / ".graph-memory" / "controls.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The text is compared, not the parsed value, to fix the two-space indent, the order of the
  // keys, which is not alphabetical, and the missing newline after the last brace.
  EXPECT_TRUE(text.starts_with("{\n  \"memory_enabled\": true,\n  \"temporary_mode\": true,\n"));
  EXPECT_TRUE(text.ends_with("\"include_failure_recall\": true\n}"));
  EXPECT_EQ(
      parsed(get("/api/graph-memory/controls?agent_id=" + agent_))["controls"]["temporary_mode"],
      true);
  // The string "true" is not taken for the boolean; the type is refused before anything is stored,
  // which the single audit entry at the end confirms.
  auto bad =
      send("PUT", "/api/graph-memory/controls", {{"agent_id", agent_}, {"temporary_mode", "true"}});
  EXPECT_EQ(bad.status, 422);
  // A switch given twice is damage like a text that is no object; another key may repeat.
  struct Damage {
    // For a row answered with 200 the error stays empty and is not looked at; the switch's value
    // is checked instead.
    std::string text;
    unsigned status;
    std::string error;
  };
  // In the second text the repeated key starts at column 26 and its closing quote is at 41, the
  // column the error names.
  const Damage files[] = {
      {"{broken", 500, "read controls: controls.json is not a JSON object"},
      {R"({"temporary_mode": true, "temporary_mode": false})", 500,
       "read controls: duplicate field `temporary_mode` at line 1 column 41"},
      {R"({"note": 1, "note": 2, "temporary_mode": false})", 200, ""},
  };
  for (const auto& f : files) {
    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // request that follows reads the complete text.
    std::ofstream(agent_dir() / ".graph-memory" / "controls.json") << f.text;
    auto damaged = get("/api/graph-memory/controls?agent_id=" + agent_);
    EXPECT_EQ(damaged.status, f.status) << f.text;
    if (f.status == 500) {
      EXPECT_EQ(parsed(damaged)["error"], f.error) << f.text;
    } else {
      // The PUT stored true, so false can only come from the file just written: controls are read
      // from disk again for each request.
      EXPECT_EQ(parsed(damaged)["controls"]["temporary_mode"], false) << f.text;
    }
  }
  auto audit = parsed(get("/api/graph-memory/audit?agent_id=" + agent_));
  // Only the accepted PUT left an entry. The refused one, the reads and the edits made straight to
  // the file are not audited.
  ASSERT_EQ(audit["entries"].size(), 1u);
  EXPECT_EQ(audit["entries"][0]["action"], "controls_updated");
  EXPECT_EQ(audit["entries"][0]["detail"]["temporary_mode"], true);
}

TEST_F(GraphMemoryRoutesTest, FactsAreRememberedInspectedSearchedForgottenAndClearedByScope) {
  // The blanks and the newline around the fact are to be trimmed, and a confidence of 1.7 is to be
  // held to 1.0; both are checked through inspect below. No scope is given, so the fact is private
  // to the agent.
  auto first = send(
      "POST", "/api/graph-memory/remember",
      {{"agent_id", agent_}, {"fact", "  The deploy key rotates monthly \n"}, {"confidence", 1.7}});
  ASSERT_EQ(first.status, 200) << first.body;
  const auto id = parsed(first)["node_id"].get<std::string>();
  ASSERT_EQ(send("POST", "/api/graph-memory/remember",
                 {{"agent_id", agent_},
                  {"fact", "Shared wiki lives on the intranet"},
                  {"scope", "workspace_shared"}})
                .status,
            200);
  auto inspect = parsed(get("/api/graph-memory/inspect?agent_id=" + agent_));
  // Two facts are stored but one is listed: inspect without a scope leaves out the
  // workspace_shared one.
  ASSERT_EQ(inspect["entries"].size(), 1u);
  EXPECT_EQ(inspect["entries"][0]["id"], id);
  EXPECT_EQ(inspect["entries"][0]["fact"], "The deploy key rotates monthly");
  EXPECT_EQ(inspect["entries"][0]["confidence"], 1.0);
  // The query holds two words, and the second, "month", is only the beginning of "monthly", so a
  // word need not be given in full to match.
  auto found =
      parsed(get("/api/graph-memory/nodes/search?agent_id=" + agent_ + "&q=deploy%20month"));
  ASSERT_EQ(found["nodes"].size(), 1u);
  EXPECT_EQ(found["nodes"][0]["id"], id);
  auto forgot = send("POST", "/api/graph-memory/forget",
                     {{"agent_id", agent_}, {"fact", "the deploy key rotates monthly"}});
  EXPECT_EQ(parsed(forgot)["deleted"], 0);  // case counts
  // The leading blank is trimmed before the comparison, so this matches the stored text exactly
  // and removes one node.
  forgot = send("POST", "/api/graph-memory/forget",
                {{"agent_id", agent_}, {"fact", " The deploy key rotates monthly"}});
  EXPECT_EQ(parsed(forgot)["deleted"], 1);
  // By now the private fact is gone, and the one deletion reported is the shared fact stored at
  // the start.
  auto cleared = send("POST", "/api/graph-memory/clear-scope",
                      {{"agent_id", agent_}, {"scope", "workspace_shared"}, {"reason", "tidy"}});
  EXPECT_EQ(cleared.body, R"({"deleted":1,"ok":true})");
  // A line nested too deeply is skipped, not parsed.
  std::ofstream(graph_memory_audit_file(home_.path(), agent_), std::ios::app)
      << std::string(49, '[') + std::string(49, ']') << "\n";
  // Entries come newest first. The nested line was appended last, yet two entries still come back,
  // so a skipped line does not use up one of the two places the limit allows.
  auto audit = parsed(get("/api/graph-memory/audit?agent_id=" + agent_ + "&limit=2"));
  ASSERT_EQ(audit["entries"].size(), 2u);
  EXPECT_EQ(audit["entries"][0]["action"], "memory_clear_scope");
  EXPECT_EQ(audit["entries"][0]["detail"],
            (Json{{"deleted", 1}, {"reason", "tidy"}, {"scope", "workspace_shared"}}));
  EXPECT_EQ(audit["entries"][1]["action"], "memory_forget");
}

TEST_F(GraphMemoryRoutesTest, AWindowReachingPastTheClocksRangeIsAnEmptyWindow) {
  ASSERT_EQ(send("POST", "/api/graph-memory/remember",
                 {{"agent_id", agent_}, {"fact", "the window holds this"}})
                .status,
            200);
  // The second member is the key under which the route returns its array.
  struct Case {
    std::string target, list;
  };
  for (const auto& c : {Case{"/api/graph-memory/failures/recent", "failures"},
                        Case{"/api/graph-memory", "nodes"}}) {
    // This is the smallest signed 64-bit number. The seconds count back from now, so taking it
    // away from the present gives a start far in the future that the clock cannot hold; a wrapped
    // result would land in the past and bring the remembered fact back.
    auto reply = get(c.target + "?agent_id=" + agent_ + "&since_seconds=-9223372036854775808");
    ASSERT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(parsed(reply)[c.list], Json::array()) << c.target << ": " << reply.body;
  }
  // The largest signed 64-bit number reaches back further than the clock can. The start has to
  // stop at the earliest time instead of wrapping, so the window still holds the one fact.
  auto whole =
      parsed(get("/api/graph-memory?agent_id=" + agent_ + "&since_seconds=9223372036854775807"));
  EXPECT_EQ(whole["nodes"].size(), 1u) << whole.dump();
}

TEST_F(GraphMemoryRoutesTest, ProceduresAreListedAsValuesWithTheirThirtyTwoBitFitness) {
  {
    // The procedure is written straight into the agent's database, so the folder is created here
    // first. The enclosing block closes the store again before the API is asked for the list.
    const auto path = vesk::memory::graph_database_path(home_.path(), agent_);
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::GraphMemoryStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    // The fitness is a float, and 0.7 has no exact binary form; that is what the last expectation
    // turns on.
    vesk::memory::ProcedureArtifact artifact{.id = "proc-1", .title = "Deploy", .fitness = 0.7f};
    artifact.lifecycle = vesk::memory::ProcedureLifecycle::Validated;
    ASSERT_TRUE(vesk::memory::update_procedural_node(*store, agent_, artifact));
  }
  auto listed = get("/api/graph-memory/procedures?agent_id=" + agent_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto reply = parsed(listed);
  EXPECT_EQ(reply["count"], 1);
  ASSERT_EQ(reply["procedures"].size(), 1u);
  EXPECT_EQ(reply["procedures"][0]["id"], "proc-1");
  // Widened to a double, 0.7f is 0.69999998807907104..., and the shortest text that reads back as
  // that double is 0.699999988079071. Comparing the dumped text shows the float was widened as it
  // is, not rounded to 0.7 on the way.
  EXPECT_EQ(reply["procedures"][0]["fitness"].dump(), "0.699999988079071") << listed.body;
}

TEST_F(GraphMemoryRoutesTest, TurnsAreLoadedAsAGraphAndTheGraphSurvivesResetThroughRollback) {
  // Two turns are needed: the graph must show one episode for each, and a "follows" edge needs two
  // nodes to join.
  turn("hello there");
  turn("and again");
  // The post-turn passes run on their own after each reply; the graph is read once they ended.
  ASSERT_TRUE(runtime::finish_graph_memory_exports(std::chrono::seconds(30)));
  auto graph = parsed(get("/api/graph-memory?agent_id=" + agent_));
  std::size_t episodes = 0;
  // The comparison counts as 0 or 1, so the sum is the number of episode nodes.
  for (const auto& node : graph["nodes"]) episodes += node["kind"] == "episode";
  EXPECT_EQ(episodes, 2u) << graph.dump();
  // The fleet view sums the graphs of every registered agent; agents without one are counted.
  auto fleet = parsed(get("/api/graph-memory/fleet-node-counts"));
  EXPECT_EQ(fleet["method"], "sqlite_count_all_rows_per_agent");
  EXPECT_EQ(fleet["agents_registered"], kernel_->agents().registry().size());
  // Each registered agent falls into exactly one of the two groups, so together they must give the
  // size of the registry.
  EXPECT_EQ(fleet["agents_with_db_opened"].get<std::size_t>() +
                fleet["agents_missing_db"].get<std::size_t>(),
            kernel_->agents().registry().size());
  // Eight kinds and the "total" key, which is why the loop below leaves "total" out of its sum.
  EXPECT_EQ(fleet["by_kind"].size(), 9u) << fleet;
  // A lower bound, because the count covers the whole fleet and other agents may have episodes of
  // their own.
  EXPECT_GE(fleet["by_kind"]["episode"], 2);
  std::uint64_t sum = 0;
  for (const auto& [kind, count] : fleet["by_kind"].items()) {
    if (kind != "total") sum += count.get<std::uint64_t>();
  }
  EXPECT_EQ(fleet["by_kind"]["total"], sum);
  bool follows = false;
  for (const auto& edge : graph["edges"]) follows |= edge["rel"] == "follows";
  EXPECT_TRUE(follows) << graph.dump();
  // Without its large-stack thread the load answers an empty graph and says why.
  {
    base::LogCapture logs;
    // The switch outlasts the request, so it is set back right after the reply and before any
    // expectation; left on, it would make the later loads in this test empty as well.
    set_large_stack_spawn_failure_for_test(true);
    auto empty = get("/api/graph-memory?agent_id=" + agent_);
    set_large_stack_spawn_failure_for_test(false);
    EXPECT_EQ(empty.status, 200);
    // This fallback lists nodes before edges, whereas the empty graph given for an unsupported
    // agent id lists edges first. The exact text therefore tells which path answered.
    EXPECT_EQ(empty.body, R"({"nodes":[],"edges":[]})");
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "graph-db-load: failed to spawn oversized-stack thread"));
  }

  // The label has a blank and an exclamation mark; both are dropped, so the id ends in "beforeit"
  // after the double underscore.
  auto snapshot =
      send("POST", "/api/graph-memory/snapshot", {{"agent_id", agent_}, {"label", "before it!"}});
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  const auto snapshot_id = parsed(snapshot)["snapshot_id"].get<std::string>();
  EXPECT_TRUE(snapshot_id.ends_with("__beforeit.db"));
  auto listed = parsed(get("/api/graph-memory/snapshots?agent_id=" + agent_));
  ASSERT_EQ(listed["snapshots"].size(), 1u);
  EXPECT_EQ(listed["snapshots"][0]["id"], snapshot_id);

  // A reset that cannot keep its safety copy deletes nothing.
  const auto snapshots = agent_dir() / ".graph-memory" / "snapshots";
  // The real folder is moved aside and a plain file takes its path, so creating the snapshot
  // folder must fail. The snapshot made above stays intact in "kept" for the rollback.
  std::filesystem::rename(snapshots, agent_dir() / "kept");
  std::ofstream(snapshots) << "in the way";
  auto refused = send("POST", "/api/graph-memory/reset", {{"agent_id", agent_}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(parsed(refused)["error"].get<std::string>().starts_with(
      "reset refused, snapshot failed: create snapshot dir: "))
      << refused.body;
  // The snapshot route fails for the same cause but with its own wording, "create snapshots dir",
  // where reset says "create snapshot dir" behind its own prefix.
  auto no_folder = send("POST", "/api/graph-memory/snapshot", {{"agent_id", agent_}});
  EXPECT_EQ(no_folder.status, 500);
  EXPECT_TRUE(parsed(no_folder)["error"].get<std::string>().starts_with("create snapshots dir: "))
      << no_folder.body;
  EXPECT_EQ(parsed(get("/api/graph-memory?agent_id=" + agent_))["nodes"].size(),
            graph["nodes"].size());
  // The file has to go first, as a folder cannot be renamed onto it. Both steps must come before
  // the reset and the rollback, which need the folder to write their copies and to find the
  // snapshot.
  std::filesystem::remove(snapshots);
  std::filesystem::rename(agent_dir() / "kept", snapshots);

  auto reset = send("POST", "/api/graph-memory/reset", {{"agent_id", agent_}, {"reason", "fresh"}});
  ASSERT_EQ(reset.body, R"({"ok":true})");
  EXPECT_TRUE(parsed(get("/api/graph-memory?agent_id=" + agent_))["nodes"].empty());
  // The snapshot was taken after both turns, so the restored graph must count their two episodes
  // again.
  auto rolled = send("POST", "/api/graph-memory/rollback",
                     {{"agent_id", agent_}, {"snapshot_id", snapshot_id}});
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(parsed(rolled)["counts"]["episode"], 2);
  // The graph it replaced was kept first, as an ordinary snapshot.
  const auto kept = parsed(get("/api/graph-memory/snapshots?agent_id=" + agent_))["snapshots"];
  // The prefix of an id is not known beforehand, so the entry is recognised by the label that
  // rollback gives its own copy.
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const Json& entry) {
    return entry["id"].get<std::string>().ends_with("__auto_pre_rollback.db");
  })) << kept.dump();
  auto restored = parsed(get("/api/graph-memory?agent_id=" + agent_));
  EXPECT_EQ(restored["nodes"].size(), graph["nodes"].size());
  // The restored nodes are found by full-text search again.
  auto trajectories = parsed(get("/api/trajectories?agent_id=" + agent_));
  EXPECT_TRUE(trajectories["trajectories"].is_array());

  const auto node_id = restored["nodes"][0]["id"].get<std::string>();
  auto deleted =
      send("POST", "/api/graph-memory/delete-node", {{"agent_id", agent_}, {"node_id", node_id}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The counts in the reply are taken after the deletion, so the total is exactly one below the
  // total the rollback reported.
  EXPECT_EQ(parsed(deleted)["counts"]["total"].get<int>() + 1,
            parsed(rolled)["counts"]["total"].get<int>());
  // Deleting the same node again is refused and not counted as a deletion of nothing.
  auto again =
      send("POST", "/api/graph-memory/delete-node", {{"agent_id", agent_}, {"node_id", node_id}});
  EXPECT_EQ(again.body, R"({"error":"node not found","ok":false})");

  // The audit trail tells what each change removed and why, an absent reason as "".
  const auto trail = parsed(get("/api/graph-memory/audit?agent_id=" + agent_))["entries"];
  // Gives the detail of the first entry with this action, which is the newest since the trail runs
  // backwards in time, or null when there is none.
  auto detail_of = [&](const std::string& action) {
    for (const auto& entry : trail) {
      if (entry["action"] == action) return entry["detail"];
    }
    return Json();
  };
  EXPECT_EQ(detail_of("snapshot_rollback"), (Json{{"reason", ""}, {"snapshot_id", snapshot_id}}));
  const auto removed = detail_of("node_deleted");
  EXPECT_EQ(removed["node_id"], node_id);
  EXPECT_EQ(removed["node_kind"], restored["nodes"][0]["kind"]);
  EXPECT_FALSE(removed["node_label"].get<std::string>().empty()) << removed;
  EXPECT_EQ(removed["reason"], "");
  // Exactly node_id, node_kind, node_label and reason; a field added to the audit detail has to be
  // added here too.
  EXPECT_EQ(removed.size(), 4u) << removed;
}

// The index of the agent's graph that its turns read, kept with the store they write: each step
// of the API changes a few rows, which the next sync reads as those rows, never as a new reading
// of the whole graph (a commit on a connection of its own left the index no list of them).
TEST_F(GraphMemoryRoutesTest, TheApisWritesReachTheTurnsGraphIndexAsTheRowsTheyChanged) {
  turn("The release ships on Friday.");
  // The turn's own work on the graph must be over before the first count is taken, or its writes
  // would mix with the rows the API changes.
  ASSERT_TRUE(turn_settled(agent_, provider_.requests().size()));
  auto writer = runtime::AgentGraphMemoryWriter::open(home_.path(), agent_);
  ASSERT_TRUE(writer) << writer.error().text();
  struct Indexed {
    std::size_t rebuilds = 0;
    std::set<std::string> facts;  // the agent's facts' ids
  };
  // Syncs the index of the writer's store, then reads how often it was rebuilt and which facts it
  // holds. The ids are copied into strings while the store is held, because the rows are only
  // pointers into the index.
  const auto indexed = [&] {
    Indexed out;
    const auto ran = (*writer)->with_store([&](vesk::memory::GraphMemoryStore& store) {
      auto& index = vesk::runtime::agent_graph_index(store, agent_);
      EXPECT_TRUE(index.sync(store));
      out.rebuilds = index.rebuilds();
      for (const auto* row : index.own_of_kind("semantic"))
        out.facts.insert(base::to_string(row->id));
      return true;
    });
    EXPECT_TRUE(ran.has_value());
    return out;
  };
  // Uses EXPECT because a function that returns a value cannot contain ASSERT. A reply without an
  // id gives an empty string, which the first step then fails to find in the index.
  const auto remember = [&](const std::string& fact, const std::string& scope) {
    auto reply = send("POST", "/api/graph-memory/remember",
                      {{"agent_id", agent_}, {"fact", fact}, {"scope", scope}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply).value("node_id", std::string());
  };
  // Taken before any API write. The first sync may have to read the whole graph, so the steps
  // compare against this count and not against zero.
  const auto before = indexed();
  // One fact stays throughout, and each of the other three is removed by a different route:
  // forget, clear-scope and delete-node.
  const auto kept = remember("The wiki moved to the new host", "agent_private");
  const auto forgotten = remember("Standups are at nine", "agent_private");
  const auto cleared = remember("The shared drive is read-only", "workspace_shared");
  const auto deleted = remember("Lunch is at noon", "agent_private");
  // A step with an empty method sends nothing and only checks the index. The ids in present and
  // absent are looked up once that step's sync is done.
  struct Step {
    std::string what;
    std::string method, target;
    Json body;
    std::set<std::string> present, absent;
  };
  // The first step covers the four remembers in a single sync, including the workspace_shared
  // fact, which the index counts among the agent's own.
  const std::vector<Step> steps = {
      {"remembered", "", "", {}, {kept, forgotten, cleared, deleted}, {}},
      {"forgotten",
       "POST",
       "/api/graph-memory/forget",
       Json{{"agent_id", agent_}, {"fact", "Standups are at nine"}},
       {kept},
       {forgotten}},
      {"scope cleared",
       "POST",
       "/api/graph-memory/clear-scope",
       Json{{"agent_id", agent_}, {"scope", "workspace_shared"}},
       {kept},
       {cleared}},
      {"node deleted",
       "POST",
       "/api/graph-memory/delete-node",
       Json{{"agent_id", agent_}, {"node_id", deleted}},
       {kept},
       {deleted}},
  };
  for (const auto& step : steps) {
    if (!step.method.empty()) {
      auto reply = send(step.method, step.target, step.body);
      ASSERT_EQ(reply.status, 200) << step.what << ": " << reply.body;
    }
    // Syncing after each request keeps the steps apart, so a failure names the one change that
    // forced a rebuild or did not reach the index.
    const auto now = indexed();
    EXPECT_EQ(now.rebuilds, before.rebuilds) << step.what;
    for (const auto& id : step.present) EXPECT_TRUE(now.facts.contains(id)) << step.what;
    for (const auto& id : step.absent) EXPECT_FALSE(now.facts.contains(id)) << step.what;
  }
}

// A pass that keeps the agent's graph longer than SQLite's busy time-out of five seconds (a
// write transaction over a large graph on a busy machine): the remembers that come meanwhile
// wait for it and are stored; none answers "database is locked".
TEST_F(GraphMemoryRoutesTest, RemembersWhileAPassHoldsTheGraphWaitForItAndAreStored) {
  turn("The release ships on Friday.");
  ASSERT_TRUE(turn_settled(agent_, provider_.requests().size()));
  auto writer = runtime::AgentGraphMemoryWriter::open(home_.path(), agent_);
  ASSERT_TRUE(writer) << writer.error().text();
  // The turn's writes held for a later commit are committed first: the pass holds the graph
  // alone, as between two conversations.
  ASSERT_TRUE(vesk::memory::wait_for_promised_writes((*writer)->graph_file()));
  // Fulfilled once the pass has written its node, so the clients start only when the graph is
  // really held.
  std::promise<void> holding;
  std::thread pass([&] {
    (*writer)->write_together([&] {
      (void)(*writer)->with_store([&](vesk::memory::GraphMemoryStore& store) {
        auto node =
            vesk::memory::new_semantic_node("The pass wrote this", 0.5f, base::new_uuid_v4());
        node.agent_id = agent_;
        EXPECT_TRUE(store.write_node(node));
        holding.set_value();
        // Six seconds is one more than the busy time-out of five, so a remember relying on that
        // time-out alone would fail before the pass lets go.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        return true;
      });
    });
  });
  holding.get_future().wait();
  constexpr int kClients = 4;
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < kClients; ++i) {
    // std::launch::async gives each request a thread of its own; a deferred one would run only at
    // get(), one after another. The number is captured by value because the loop changes it while
    // the threads run.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return send("POST", "/api/graph-memory/remember",
                  {{"agent_id", agent_}, {"fact", "Remembered meanwhile " + std::to_string(i)}});
    }));
  }
  for (auto& reply : replies) {
    // Each get blocks until that client has its answer, so the replies are all in before the pass
    // is joined and the graph is inspected.
    const auto got = reply.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  pass.join();
  auto inspect = parsed(get("/api/graph-memory/inspect?agent_id=" + agent_));
  // Exactly the four facts sent by the clients: the fact written by the pass is stored under the
  // same agent but is not among the entries inspect lists.
  EXPECT_EQ(inspect["entries"].size(), static_cast<std::size_t>(kClients)) << inspect.dump();
}

}  // namespace
}  // namespace velmiros::api
