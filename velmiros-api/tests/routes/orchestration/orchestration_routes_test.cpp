// Orchestration traces and quota trees: summaries, entries, delegation trees (repeats and
// cycles), costs and live snapshots over real HTTP, and the quota tree with inherited billing.
#include "velmiros/api/routes/orchestration/orchestration_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::ordered_json;

// Checks the trace views twice, first as plain functions over hand-made entries and then through
// HTTP against a booted kernel, and after that the quota tree of spawned agents. Small builders
// produce entries with fixed times, which are passed to the view functions or recorded in the
// kernel's agents before the routes are read. Replies are mostly compared as parsed JSON, where
// malformed text becomes a discarded value instead of throwing; where the order of keys matters,
// the raw body is compared, because this parsed form sorts its keys.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// A fixed base instant, 2023-11-14T22:13:20Z, so rendered times can be compared as text. An entry
// at second 9 must read 22:13:29Z.
const base::TimePoint kAt{std::chrono::seconds(1'700'000'000)};

// second is an offset from kAt and is what orders the events; the position in a list need not
// follow it.
types::OrchestrationTraceEntry trace_entry(std::string trace, const base::Uuid& orchestrator,
                                           const base::Uuid& agent, nlohmann::ordered_json kind,
                                           int second) {
  types::OrchestrationTraceEntry e;
  e.trace_id = std::move(trace);
  e.orchestrator_id = orchestrator;
  e.agent_id = agent;
  e.event_type = std::move(kind);
  e.timestamp = kAt + std::chrono::seconds(second);
  e.metadata = nlohmann::json::object();
  return e;
}

Json delegated(const base::Uuid& target) {
  return {{"type", "agent_delegated"}, {"target_agent", base::to_string(target)}, {"task", "t"}};
}

// The four arguments are the figures the cost view adds up; result_size is a constant filler.
Json completed(std::uint64_t in, std::uint64_t out, double cost, std::uint64_t ms) {
  return {{"type", "agent_completed"}, {"result_size", 1},  {"tokens_in", in},
          {"tokens_out", out},         {"duration_ms", ms}, {"cost_usd", cost}};
}

TEST(TraceViews, SummariesAndTreesFromTheStoredEntries) {
  const auto a = base::new_uuid_v4(), b = base::new_uuid_v4(), c = base::new_uuid_v4();
  // The t2 entry sits among those of t1, so grouping has to go by trace id and not by neighbouring
  // entries.
  const std::vector<types::OrchestrationTraceEntry> entries{
      trace_entry("t1", a, a, {{"type", "orchestration_start"}}, 1),
      trace_entry("t2", b, b, {{"type", "orchestration_start"}}, 5),
      trace_entry("t1", a, a, delegated(b), 2),
      trace_entry("t1", a, a, delegated(b), 3),  // twice to one target: two subtrees
      trace_entry("t1", a, b, delegated(c), 4),
      trace_entry("t1", a, c, delegated(a), 9),  // back to the root: shown once more as a leaf
  };
  auto summaries = list_trace_summaries(entries, 50);
  ASSERT_EQ(summaries.size(), 2u);
  // t1 comes first because its latest event, at second 9, is newer than t2's at second 5. Its five
  // events are those at seconds 1, 2, 3, 4 and 9.
  EXPECT_EQ(summaries[0].dump(), Json({{"trace_id", "t1"},
                                       {"orchestrator_id", base::to_string(a)},
                                       {"last_event_at", "2023-11-14T22:13:29Z"},
                                       {"event_count", 5}})
                                     .dump());
  // A limit of 0 still yields one summary, so the limit has a floor of 1.
  EXPECT_EQ(list_trace_summaries(entries, 0).size(), 1u);

  auto tree = build_trace_tree(entries, "t1");
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["agent_id"], base::to_string(a));
  EXPECT_TRUE((*tree)["parent_agent_id"].is_null());
  ASSERT_EQ((*tree)["children"].size(), 2u);
  // Both delegations to b expand in full, so the two subtrees are equal, c and the repeated root
  // included.
  EXPECT_EQ((*tree)["children"][0], (*tree)["children"][1]);
  const auto& grandchild = (*tree)["children"][0]["children"][0];
  EXPECT_EQ(grandchild["agent_id"], base::to_string(c));
  EXPECT_EQ(grandchild["parent_agent_id"], base::to_string(b));
  // The path runs a, b, c and back to a. The second a gets no children, which is what ends the
  // recursion on a cycle.
  const auto& repeat = grandchild["children"][0];
  EXPECT_EQ(repeat["agent_id"], base::to_string(a));
  EXPECT_TRUE(repeat["children"].empty());
  auto lone = build_trace_tree(entries, "t2");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->dump(), Json({{"agent_id", base::to_string(b)},
                                {"parent_agent_id", nullptr},
                                {"children", Json::array()}})
                              .dump());
  // Trace ids are compared by exact case, and an unknown one gives no tree at all rather than an
  // empty one.
  EXPECT_FALSE(build_trace_tree(entries, "T1"));
}

class OrchestrationRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
};

TEST_F(OrchestrationRoutesTest, TraceRoutesAnswerTheirFormsAndOnlyErrorBodies) {
  const auto a = base::new_uuid_v4(), b = base::new_uuid_v4();
  auto& agents = kernel_->agents();
  agents.record_orchestration_trace(
      trace_entry("run-1", a, a, {{"type", "orchestration_start"}}, 0));
  agents.record_orchestration_trace(trace_entry("run-1", a, a, delegated(b), 1));
  agents.record_orchestration_trace(trace_entry("run-1", a, b, completed(10, 5, 0.25, 100), 2));
  agents.record_orchestration_trace(trace_entry("run-1", a, a, completed(1, 2, 0.5, 7), 3));
  // Seconds 10 to 12 put these three traces after run-1, whose last event is at second 3. That
  // makes other-2 the newest and brings the number of traces to four.
  for (int i = 0; i < 3; ++i) {
    agents.record_orchestration_trace(
        trace_entry("other-" + std::to_string(i), b, b, {{"type", "orchestration_start"}}, 10 + i));
  }

  auto list = parsed(get("/api/orchestration/traces?limit=2"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["trace_id"], "other-2");
  EXPECT_EQ(parsed(get("/api/orchestration/traces")).size(), 4u);
  // %2B decodes to a plus sign, and "+1" is accepted as the number 1.
  EXPECT_EQ(parsed(get("/api/orchestration/traces?limit=%2B1")).size(), 1u);
  // These rows pin the parser's edges: a sign without digits is an invalid digit, while an empty
  // value and a bare key count as an empty string. 4294967296 is 2^32, one more than an unsigned
  // 32-bit integer can hold.
  const std::pair<const char*, const char*> refused[] = {
      {"limit=x", "limit: invalid digit found in string"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=%2B", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit", "limit: cannot parse integer from empty string"},
      {"limit=4294967296", "limit: number too large to fit in target type"},
      {"limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const auto& [query, why] : refused) {
    auto reply = get(std::string("/api/orchestration/traces?") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, std::string("Failed to deserialize query string: ") + why) << query;
  }

  auto entries = get("/api/orchestration/traces/run-1");
  ASSERT_EQ(entries.status, 200);
  ASSERT_EQ(parsed(entries).size(), 4u);
  EXPECT_TRUE(entries.body.starts_with(R"([{"trace_id":"run-1","orchestrator_id":)"));

  auto cost = get("/api/orchestration/traces/run-1/cost");
  ASSERT_EQ(cost.status, 200);
  // The ids are random, so the expected first row is worked out here: by_agent starts with the id
  // that is smaller as text.
  const std::string low = std::min(base::to_string(a), base::to_string(b));
  const auto c = parsed(cost);
  // The totals cover both completions: 10 + 5 + 1 + 2 = 18 tokens, 0.25 + 0.5 = 0.75 in cost and
  // 100 + 7 = 107 ms.
  EXPECT_EQ(c["total_tokens"], 18);
  EXPECT_DOUBLE_EQ(c["total_cost_usd"].get<double>(), 0.75);
  EXPECT_EQ(c["total_duration_ms"], 107);
  ASSERT_EQ(c["by_agent"].size(), 2u);
  EXPECT_EQ(c["by_agent"][0]["agent_id"], low);
  EXPECT_TRUE(cost.body.find(R"("tokens_out":)") < cost.body.find(R"("cost_usd":)"));
  // A trace with no completed agent still has a cost view, with an empty list rather than an
  // error.
  EXPECT_EQ(parsed(get("/api/orchestration/traces/other-0/cost"))["by_agent"],
            nlohmann::json::array());

  auto tree = parsed(get("/api/orchestration/traces/run-1/tree"));
  EXPECT_EQ(tree["children"][0]["agent_id"], base::to_string(b));

  for (const auto* route : {"", "/tree", "/cost"}) {
    auto missing = get(std::string("/api/orchestration/traces/RUN-1") + route);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"trace not found"})");
  }
  // The trace itself exists here, so this message is distinct from "trace not found": a live
  // snapshot is set separately from the recorded entries.
  EXPECT_EQ(get("/api/orchestration/traces/run-1/live").body,
            R"({"error":"no live snapshot for this trace"})");
  agents.set_live_orchestration_snapshot("run-1", {{"phase", "map"}, {"done", 3}});
  EXPECT_EQ(get("/api/orchestration/traces/run-1/live").body, R"({"done":3,"phase":"map"})");
}

TEST_F(OrchestrationRoutesTest, QuotaTreeShowsTheBillingAgentAndTheSubtree) {
  auto& agents = kernel_->agents();
  const auto root = *base::parse_uuid(agent_);
  // Copies the booted agent's manifest, then gives the copy its own limit of 100 so that an
  // inherited limit can be told apart from it. A null inherit leaves the metadata key unset.
  auto child_of = [&](const std::string& name, const base::Uuid& parent, nlohmann::json inherit) {
    types::AgentManifest manifest = entry(agent_).manifest;
    manifest.name = name;
    if (!inherit.is_null()) manifest.metadata["inherit_parent_quota"] = inherit;
    manifest.resources.max_llm_tokens_per_hour = 100;
    auto id = agents.spawn_agent(std::move(manifest), parent);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  };
  const auto child = child_of("child", root, true);
  const auto grandchild = child_of("grandchild", child, true);
  // The string "true" is not the boolean true, so this child must not inherit.
  child_of("texty", root, "true");
  // Usage is recorded on the root alone; a 40 shown on a child can only come from inheritance.
  agents.record_token_usage(root, 40);

  auto reply = get("/api/orchestration/quota-tree/" + agent_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto tree = parsed(reply);
  EXPECT_TRUE(reply.body.starts_with(R"({"agent_id":")" + agent_ +
                                     R"(","name":"scribe","quota":{"max_llm_tokens_per_hour":)"));
  // Only direct children count here, child and texty, while the height of 2 follows the longest
  // chain, root to child to grandchild.
  EXPECT_EQ(tree["quota"]["active_subagents"], 2);
  EXPECT_EQ(tree["quota"]["spawn_subtree_height"], 2);
  EXPECT_TRUE(tree["quota"]["llm_token_billing_agent_id"].is_null());
  ASSERT_EQ(tree["children"].size(), 2u);
  const auto& c = tree["children"][0];
  EXPECT_EQ(c["name"], "child");
  EXPECT_TRUE(c["quota"]["inherits_parent"].get<bool>());
  EXPECT_EQ(c["quota"]["used_llm_tokens"], 40);
  EXPECT_EQ(c["quota"]["max_llm_tokens_per_hour"], tree["quota"]["max_llm_tokens_per_hour"]);
  EXPECT_EQ(c["quota"]["llm_token_billing_agent_id"], agent_);
  EXPECT_EQ(c["children"][0]["quota"]["llm_token_billing_agent_id"], agent_);  // the topmost
  EXPECT_EQ(c["children"][0]["quota"]["spawn_subtree_height"], 0);
  const auto& t = tree["children"][1];
  EXPECT_FALSE(t["quota"]["inherits_parent"].get<bool>());
  EXPECT_EQ(t["quota"]["max_llm_tokens_per_hour"], 100);
  EXPECT_TRUE(t["quota"]["llm_token_billing_agent_id"].is_null());

  // A killed parent: billed to its id still, shown with the agent's own limits.
  ASSERT_TRUE(agents.kill_agent(child));
  // Resolution now stops at the killed child's id instead of climbing to the root. The view below
  // therefore falls back to the grandchild's own limit of 100 and names no billing agent.
  EXPECT_EQ(agents.registry().resolve_inherited_quota(grandchild), child);
  auto orphan = parsed(get("/api/orchestration/quota-tree/" + base::to_string(grandchild)));
  EXPECT_EQ(orphan["quota"]["max_llm_tokens_per_hour"], 100);
  EXPECT_TRUE(orphan["quota"]["llm_token_billing_agent_id"].is_null());
  auto after = parsed(get("/api/orchestration/quota-tree/" + agent_));
  EXPECT_EQ(after["quota"]["active_subagents"], 2);  // a removed child still counts
  EXPECT_EQ(after["children"].size(), 1u);

  // Text that is not a UUID and a well-formed id that nobody holds get different messages.
  EXPECT_EQ(get("/api/orchestration/quota-tree/nope").body, R"({"error":"invalid agent id"})");
  EXPECT_EQ(get("/api/orchestration/quota-tree/" + base::to_string(base::new_uuid_v4())).body,
            R"({"error":"agent not found"})");
}

}  // namespace
}  // namespace velmiros::api
