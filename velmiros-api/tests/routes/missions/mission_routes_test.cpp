// The mission API over a booted kernel and the real server: a mission created, listed, moved
// through its states (refusals with their texts), its detail, statistics, recap, documents and
// timeline, an agent's career, and the event stream read by curl -N.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/events/mission_events.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::api::testing {
namespace {

using Json = nlohmann::json;

// Runs the mission endpoints end to end: each test boots its own kernel and HTTP server through
// the fixture, so nothing carries over between tests. Most tests first post the same three-feature
// mission "m1", then drive it by step requests and compare status codes and exact body text. Where
// HTTP alone cannot set up or confirm a state, they reach into the same data through the kernel's
// mission store, the agent's graph database or the event bus. Order matters inside a test, since
// each request acts on what the earlier ones left behind.
class MissionRoutesTest : public BootedApiTest {
 protected:
  void SetUp() override { boot(); }

  HttpReply post_json(const std::string& target, const Json& body) const {
    return call("POST", target, body.dump(), {"Content-Type: application/json"});
  }
  // Features are listed in a fixed order that later assertions index into: lexer is 0, parser 1,
  // docs 2. Two distinct milestones and a single expected_tool_calls of 4 give the milestone_count
  // of 2 and the statistics total of 4 checked below. Keys in extra replace top-level keys of the
  // same name, so passing "features" swaps the whole array instead of merging into it.
  HttpReply create(const Json& extra = Json::object()) const {
    Json body = {{"agent_id", agent_},
                 {"objective_md", "Ship the parser\nwith tests"},
                 {"mission_id", "m1"},
                 {"features",
                  {{{"feature_id", "lexer"},
                    {"description", "Tokens"},
                    {"milestone", "m1"},
                    {"expected_tool_calls", 4}},
                   {{"feature_id", "parser"},
                    {"description", "Tree"},
                    {"milestone", "m2"},
                    {"preconditions", {"lexer"}}},
                   {{"feature_id", "docs"}, {"description", "Guide"}, {"milestone", "m1"}}}}};
    body.update(extra);
    return post_json("/api/missions", body);
  }
  // The agent travels in the query string and the request has no body; step becomes the last path
  // segment.
  HttpReply move(const std::string& mission, const std::string& step) const {
    return call("POST", "/api/missions/" + mission + "/" + step + "?agent_id=" + agent_);
  }
  // Looks only at the body, not the status. A body that is not JSON throws from parse and fails
  // the test there.
  Json get_json(const std::string& target) const { return Json::parse(get(target).body); }
};

TEST_F(MissionRoutesTest, MissionIsCreatedListedAndMovedThroughItsStates) {
  // Capturing has to begin before the request, or records logged during creation would be missed.
  base::LogCapture capture;
  auto created = create();
  ASSERT_EQ(created.status, 201) << created.body;
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.target, "velmiros_api::missions")
        << "creation logs nothing of its own: " << record.message;
  }
  EXPECT_EQ(created.body, R"({"agent_id":")" + agent_ +
                              R"(","auto_enabled":true,"feature_count":3,"mission_id":"m1",)"
                              R"("ok":true,"state":"awaiting_input","visibility":null})")
      << "keys in byte order";
  EXPECT_TRUE(entry(agent_).manifest.mission.enabled) << "switched on unless the body says no";

  // Asks by the agent's name here and by its id after the steps, so both forms of agent_id are
  // exercised.
  auto listed = get_json("/api/missions?agent_id=scribe");
  ASSERT_EQ(listed["missions"].size(), 1u) << listed.dump();
  // The newline in the objective comes back as a space, which keeps the preview on one line. The
  // zero totals for assertions show that a mission without any still reports progress, with
  // outcome_pct 0.
  EXPECT_EQ(listed["missions"][0].dump(),
            R"({"milestone_count":2,"mission_id":"m1","objective_preview":"Ship the parser with )"
            R"(tests","progress":{"assertions_passed":0,"assertions_total":0,)"
            R"("features_completed":0,"features_total":3,"outcome_pct":0},)"
            R"("state":"awaiting_input"})");

  struct Step {
    const char* step;
    long status;
    const char* reply;
  };
  // The rows are a script, not independent cases: each starts from the state the previous one
  // left. Resume is refused while awaiting input, start works once, a second pause is accepted
  // without change, and after cancel even pause is refused. Reordering the rows changes the
  // expected replies.
  const Step steps[] = {
      {"resume", 400,
       R"({"error":"invalid_transition","message":"invalid transition AwaitingInput -> )"
       R"(Running","ok":false})"},
      {"start", 200, R"({"mission_id":"m1","ok":true,"state":"running"})"},
      {"start", 400,
       R"({"error":"invalid_transition","message":"cannot start mission from state Running",)"
       R"("ok":false})"},
      {"pause", 200, R"({"mission_id":"m1","ok":true,"state":"paused"})"},
      {"pause", 200, R"({"mission_id":"m1","ok":true,"state":"paused"})"},
      {"cancel", 200, R"({"mission_id":"m1","ok":true,"state":"cancelled"})"},
      {"pause", 400,
       R"({"error":"invalid_transition","message":"terminal state Cancelled cannot )"
       R"(transition","ok":false})"},
  };
  for (const auto& s : steps) {
    auto reply = move("m1", s.step);
    EXPECT_EQ(reply.status, s.status) << s.step;
    EXPECT_EQ(reply.body, s.reply) << s.step;
  }
  EXPECT_EQ(get_json("/api/missions?agent_id=" + agent_)["missions"].size(), 0u)
      << "a cancelled mission is not active";

  auto stats = get_json("/api/missions/m1/stats?agent_id=" + agent_)["stats"];
  EXPECT_EQ(stats["state"], "cancelled");
  EXPECT_EQ(stats["expected_tool_calls"], 4);
  EXPECT_EQ(stats["clean_run"], false);
  // Two layers are tested: the call's own result first, then the optional row inside it. Both must
  // hold before ended_at is read through them.
  auto stored = kernel_->memory()->missions().get_mission_stats("m1", agent_);
  ASSERT_TRUE(stored && *stored) << "cancelling writes the final row";
  EXPECT_EQ(stats["ended_at"], *(*stored)->ended_at) << "the row is shown as written";

  // The route is given the name "scribe", yet the reply carries the resolved id.
  auto career = get_json("/api/missions/agents/scribe/stats");
  EXPECT_EQ(career["agent_id"], agent_);
  EXPECT_EQ(career["career"]["missions_cancelled"], 1);
  EXPECT_EQ(career["career"]["badges"], Json::array());
}

TEST_F(MissionRoutesTest, CreationRefusalsAndTheMissionSwitch) {
  // Creates "m1" first, so the duplicate-id case has something to collide with, and leaves the
  // agent's mission switch on for the auto_enabled checks further down.
  ASSERT_EQ(create().status, 201);
  struct Case {
    const char* name;
    Json body;
    long status;
    std::string reply;
  };
  // The first body is wrong in two ways, an unknown agent and a blank objective. Getting 404
  // rather than 400 pins down that the agent is looked up before the objective is examined.
  const std::vector<Case> cases = {
      {"unknown agent before blank objective",
       {{"agent_id", "nobody"}, {"objective_md", "  "}},
       404,
       R"({"error":"agent_not_found","message":"No agent registered for nobody","ok":false})"},
      {"blank objective",
       {{"agent_id", agent_}, {"objective_md", " \n "}},
       400,
       R"({"error":"missing_objective","ok":false})"},
      {"same mission id",
       {{"agent_id", agent_}, {"objective_md", "again"}, {"mission_id", "m1"}},
       409,
       R"({"error":"mission_exists","message":"mission already exists: m1","ok":false})"},
  };
  for (const auto& c : cases) {
    auto reply = post_json("/api/missions", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
  }
  // An absent objective is a different refusal from a blank one: 422 from reading the body,
  // against 400 with missing_objective above.
  auto missing = post_json("/api/missions", {{"agent_id", agent_}});
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_NE(missing.body.find("missing field `objective_md`"), std::string::npos) << missing.body;
  // Left out, the agent is asked for by the query reader; a blank one names no agent.
  for (const char* route : {"/api/missions", "/api/missions/m1/stats"}) {
    auto no_agent = get(route);
    EXPECT_EQ(no_agent.status, 400) << route;
    EXPECT_EQ(no_agent.body, "Failed to deserialize query string: missing field `agent_id`")
        << route;
  }
  // %20 decodes to a single space, so the parameter is present and the request gets past the query
  // reader, ending in 404 instead of 400.
  EXPECT_EQ(get("/api/missions?agent_id=%20").status, 404);
  auto start = call("POST", "/api/missions/m1/start", "", {});
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.body, "Failed to deserialize query string: missing field `agent_id`");

  // Blank values are treated differently by field: a blank mission_id is replaced by a generated
  // one, while a blank visibility is echoed back untouched.
  auto other = post_json("/api/missions", {{"agent_id", agent_},
                                           {"objective_md", "o"},
                                           {"mission_id", "  "},
                                           {"auto_enable", false},
                                           {"visibility", "  "}});
  ASSERT_EQ(other.status, 201) << other.body;
  auto reply = Json::parse(other.body);
  EXPECT_EQ(reply["auto_enabled"], false);
  EXPECT_EQ(reply["visibility"], "  ");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(reply["mission_id"].get<std::string>().size(), 36u) << "a blank id is replaced";
  // auto_enable is left out, as in the first creation, but the answer is now false. The field
  // therefore reports whether this request switched missions on, not whether they are on.
  auto again = post_json("/api/missions", {{"agent_id", agent_}, {"objective_md", "o"}});
  EXPECT_EQ(Json::parse(again.body)["auto_enabled"], false) << "already on";

  // A graph folder that cannot be made is reported as such, not as the open that would follow.
  const auto folder = home_.path() / "agents" / agent_;
  // Puts a plain file where the agent's directory was, so creating the directory must fail. The
  // temporary stream closes at the end of its statement, so the file exists before the request.
  // This destroys the agent's stored data and so has to stay the last step of the test.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  auto blocked = post_json("/api/missions", {{"agent_id", agent_}, {"objective_md", "o"}});
  EXPECT_EQ(blocked.status, 500);
  // The message is taken from the standard error code, so the expectation follows the platform's
  // own wording.
  EXPECT_EQ(blocked.body,
            Json({{"ok", false},
                  {"error", "write_graph"},
                  {"message", std::make_error_code(std::errc::not_a_directory).message()}})
                .dump());
}

TEST_F(MissionRoutesTest, DetailDocumentsTimelineAndRecapOfOneMission) {
  ASSERT_EQ(create().status, 201);
  // A worker's hand-off of "lexer", linked from its feature node as the hand-off tool links it.
  {
    // Writes straight into the agent's graph database, in a scope of its own so this handle is
    // gone before the routes read the data back.
    auto store = vesk::memory::GraphMemoryStore::open(
        vesk::memory::graph_database_path(home_.path(), agent_));
    ASSERT_TRUE(store) << store.error().text();
    auto handoff_value = document::parse_json(
        R"({"feature_id":"lexer","agent_id":"w1","salient_summary":"tokens done"})");
    vesk::memory::VeskMemoryNode handoff;
    handoff.id = base::new_uuid_v4();
    handoff.agent_id = agent_;
    handoff.node_type = vesk::memory::HandoffPayload{*handoff_value};
    ASSERT_TRUE(store->write_node(handoff));
    auto features = store->query_nodes_by_type("feature");
    ASSERT_TRUE(features);
    // Each node is copied because the match gets a new edge and is then written back whole. The
    // edge runs from the feature to the hand-off, so the hand-off must already have been stored
    // under its id.
    for (auto node : *features) {
      const auto& object = std::get<vesk::memory::FeaturePayload>(node.node_type).object;
      if (object.find("feature_id")->as_string() != "lexer") continue;
      node.edges.push_back({handoff.id, std::string(vesk::mission::kHandedOffBy)});
      ASSERT_TRUE(store->write_node(node));
    }
  }
  const std::string q = "?agent_id=" + agent_;
  auto detail = get_json("/api/missions/m1" + q);
  EXPECT_EQ(detail["mission"]["state"], "awaiting_input");
  // A turn time that was never set is left out of the object rather than sent as null.
  EXPECT_FALSE(detail["mission"].contains("last_orchestrator_turn_at"));
  EXPECT_EQ(detail["features"][1]["preconditions"], Json::array({"lexer"}));
  EXPECT_EQ(detail["handoffs"][0]["salient_summary"], "tokens done");
  EXPECT_EQ(detail["progress"]["milestones"].size(), 2u);
  EXPECT_EQ(detail["stats"]["state"], "awaiting_input") << "computed, not stored";
  // The dereference unwraps the call's result, so what is expected to be empty is the optional
  // row: reading the detail must not have stored statistics.
  EXPECT_FALSE(*kernel_->memory()->missions().get_mission_stats("m1", agent_));

  auto features = get_json("/api/missions/m1/features.json" + q);
  EXPECT_EQ(features["features"][0]["feature_id"], "lexer");
  EXPECT_EQ(get("/api/missions/m1/validation-state.json" + q).body, R"({"assertions":[]})");
  auto markdown = get("/api/missions/m1/mission.md" + q);
  EXPECT_EQ(markdown.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(markdown.body,
            "# Mission m1\n\nShip the parser\nwith tests\n\n## Features\n\n"
            "- **lexer** (Pending): Tokens\n- **parser** (Pending): Tree\n"
            "- **docs** (Pending): Guide\n");
  EXPECT_EQ(get("/api/missions/m1/handoffs/lexer" + q).status, 200);
  // Feature ids match by exact case, so "Lexer" does not find the hand-off of "lexer".
  EXPECT_EQ(get("/api/missions/m1/handoffs/Lexer" + q).body,
            R"({"error":"handoff_not_found","feature_id":"Lexer","mission_id":"m1","ok":false})");
  EXPECT_EQ(get("/api/missions/m1/timeline" + q).body,
            R"({"mission_id":"m1","ok":true,"timeline":[{"agent_id":"w1","feature_id":"lexer",)"
            R"("kind":"handoff","summary":"tokens done"}]})");
  auto recap = get_json("/api/missions/m1/recap" + q)["recap"];
  // The recap keeps only the first line of the objective, unlike the list preview, which joins the
  // lines with a space.
  EXPECT_EQ(recap["objective_preview"], "Ship the parser");
  EXPECT_EQ(recap["milestones"][0]["milestone"], "m1");

  struct Missing {
    const char* route;
    std::string body;
  };
  const std::string gone = "mission not found: nope";
  // Two error shapes are in use: the detail and statistics routes add an error code, while the
  // document and timeline routes send only the message.
  const Missing missing[] = {
      {"", R"({"error":"mission_not_found","message":")" + gone + R"(","ok":false})"},
      {"/stats", R"({"error":"mission_not_found","message":")" + gone + R"(","ok":false})"},
      {"/mission.md", R"({"message":")" + gone + R"(","ok":false})"},
      {"/timeline", R"({"message":")" + gone + R"(","ok":false})"},
  };
  for (const auto& m : missing) {
    auto reply = get(std::string("/api/missions/nope") + m.route + q);
    EXPECT_EQ(reply.status, 404) << m.route;
    EXPECT_EQ(reply.body, m.body) << m.route;
  }
  // A state change on an unknown mission wraps the same text in a further "not found: " prefix, so
  // the wording differs from that of the read routes.
  EXPECT_EQ(move("nope", "pause").body,
            R"({"error":"mission_not_found","message":"not found: )" + gone + R"(","ok":false})");
}

TEST_F(MissionRoutesTest, SessionDigestCarriesTheActiveMissionsAndTheSessionGoal) {
  // Taken before any mission exists, to show that the list is an empty array and not null or
  // absent.
  auto before = get_json("/api/agents/" + agent_ + "/session/digest");
  EXPECT_EQ(before["active_missions"], Json::array()) << before.dump();
  EXPECT_EQ(before["session_goal_latched"], false);
  ASSERT_EQ(create().status, 201);
  auto digest = get_json("/api/agents/" + agent_ + "/session/digest");
  EXPECT_EQ(digest["active_missions"].dump(),
            R"([{"effort_pct":0,"mission_id":"m1","objective_preview":"Ship the parser with )"
            R"(tests","outcome_pct":0,"state":"awaiting_input"}])");
  // With no goal latched, the preview and progress members are present but null.
  EXPECT_TRUE(digest["session_goal_preview"].is_null());
  EXPECT_TRUE(digest["session_goal_progress"].is_null());
  EXPECT_EQ(digest["message_count"], 0) << "the digest's own members stay";
}

TEST_F(MissionRoutesTest, EventStreamReplaysAndRelaysOnlyMissionEvents) {
  ASSERT_EQ(create().status, 201);
  ASSERT_EQ(move("m1", "start").status, 200);  // before the client connects: replayed
  // An agent that is gone (or never was registered) keeps its trail on the stream.
  const auto gone = base::new_uuid_v4();
  types::MissionEvent gone_event;
  gone_event.event = "mission_paused";
  gone_event.members["mission_id"] = "old";
  // Goes through the store and the bus directly, because an id with no registered agent has no
  // route that would emit for it. It also happens before the client connects, so it can only
  // arrive by replay.
  kernel::emit_mission_event(kernel_->memory()->missions(), *kernel_->event_bus(), gone,
                             gone_event);
  const auto log = home_.path() / "stream.log";
  // -N turns off curl's output buffering, and --max-time 3 ends a stream that would otherwise stay
  // open. Its output goes to a file that is read after it exits.
  const pid_t curl = test_support::spawn({"curl", "-N", "-s", "--max-time", "3", "-H",
                                          operator_header(), url_ + "/api/missions/events/stream"},
                                         {}, log.string());
  ASSERT_GT(curl, 0);
  // Gives curl time to connect, so that pause and cancel arrive live rather than by replay. The
  // wait and both requests must fit within curl's 3 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(move("m1", "pause").status, 200);
  ASSERT_EQ(move("m1", "cancel").status, 200);
  // The log is complete only once curl has exited, so it must not be read earlier.
  test_support::wait_exit(curl, std::chrono::seconds(10));
  std::vector<std::string> events;
  std::istringstream lines(test_support::file_text(log));
  for (std::string line; std::getline(lines, line);) {
    // Other lines of the event stream, such as the blank separators, carry no payload. The prefix
    // is 6 characters long, hence substr(6).
    if (!line.starts_with("data: ")) continue;
    auto event = Json::parse(line.substr(6));
    EXPECT_EQ(event["payload"]["type"], "Mission") << line;
    const bool ours = event["source"] == agent_;
    EXPECT_TRUE(ours || event["source"] == base::to_string(gone)) << line;
    events.push_back((ours ? "" : "gone ") + event["payload"]["data"]["event"].get<std::string>());
  }
  // The first two entries are replayed in the order they were emitted and the last two are relayed
  // live. Creation adds no entry, and cancelling shows up as mission_state_changed.
  EXPECT_EQ(events, (std::vector<std::string>{"mission_run_started", "gone mission_paused",
                                              "mission_paused", "mission_state_changed"}));
}

}  // namespace
}  // namespace velmiros::api::testing
