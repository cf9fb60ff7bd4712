// The snapshot part of a native inference request as written and read back (with its nodes in
// their wire form), and its policy and session reference as read back.
#include "velmiros/runtime/drivers/native_infer_snapshot.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

// The expected texts are compared byte for byte, so they pin the order of the members as well as
// their values. An empty list has to come out as [] and not be left out. The wall limit of
// 5,000,000,000 ms is above the 32-bit maximum of 4,294,967,295, so a narrower type anywhere on
// the way would change the number.
TEST(NativeInferSnapshot, EveryMemberWrittenInOrderEmptyListsAsArrays) {
  std::string out;
  serialize_policy_caps({1, 2, 5'000'000'000ULL, 3, {}}, out);
  EXPECT_EQ(out, R"({"max_steps":1,"max_depth":2,"max_wall_ms":5000000000,"max_replan_calls":3,)"
                 R"("deny_tools":[]})");

  out.clear();
  // The members are given by position: id, version, four node lists, the tool allowlist and the
  // policy caps. The last {} leaves the caps at their own defaults, which the expected text shows
  // as 32, 8, 60000 and 3, so changing a default breaks this case too.
  serialize_agent_snapshot({"a1", 4, {}, {}, {}, {}, {}, {}}, out);
  EXPECT_EQ(out,
            R"({"agent_id":"a1","snapshot_version":4,"persona":[],"episodic":[],"semantic":[],)"
            R"("procedural":[],"tool_allowlist":[],"policy_caps":{"max_steps":32,"max_depth":8,)"
            R"("max_wall_ms":60000,"max_replan_calls":3,"deny_tools":[]}})");

  AgentSnapshot with_node;
  with_node.persona.push_back(vesk::memory::new_persona_node("curious", 0.5f, {}));
  with_node.tool_allowlist = {"file_read"};
  out.clear();
  serialize_agent_snapshot(with_node, out);
  const auto parsed = nlohmann::json::parse(out);
  ASSERT_EQ(parsed["persona"].size(), 1u);
  // Both sides pass through nlohmann::json, which sorts object keys. This compares the node's
  // content with its wire form but does not pin the order of its keys.
  EXPECT_EQ(parsed["persona"][0].dump(),
            nlohmann::json::parse(vesk::memory::memory_node_to_json(with_node.persona[0])).dump());
  EXPECT_EQ(parsed["tool_allowlist"][0], "file_read");

  out.clear();
  // The quote in the error message must be escaped, or the text would stop being valid JSON. A
  // null prior_outputs is still written, which matters because read_repair_context refuses a text
  // without that field.
  serialize_repair_context({"s1", "t", "e\"", nullptr}, out);
  EXPECT_EQ(
      out,
      R"({"failed_step_id":"s1","failed_step_tool":"t","error_msg":"e\"","prior_outputs":null})");

  out.clear();
  write_mid_workflow_context_json({}, out);
  EXPECT_EQ(out, R"({"failure_events":[]})");
  out.clear();
  // The second event has an empty detail. It is written as null and the key stays, so a reader
  // finds the same three keys in both events.
  write_mid_workflow_context_json({{{"shell_exec", "f1", "exit 2"}, {"web_fetch", "f2", {}}}}, out);
  EXPECT_EQ(out, R"({"failure_events":[{"tool":"shell_exec","fingerprint":"f1","last_detail":)"
                 R"("exit 2"},{"tool":"web_fetch","fingerprint":"f2","last_detail":null}]})");
}

constexpr std::string_view kDefaultCaps =
    R"({"max_steps":32,"max_depth":8,"max_wall_ms":60000,"max_replan_calls":3,"deny_tools":[]})";

// Each read is written back, so that a case shows the defaults it took.
TEST(NativeInferSnapshot, SnapshotAndRepairContextReadWithTheirDefaultsAndErrors) {
  // Both tables below share this type. For the repair cases the expected text is the repair
  // context written back, not a snapshot.
  struct Case {
    std::string_view text;
    std::string expected;  // the snapshot written back, or the error
  };
  // This is what a snapshot with only its two required members becomes once written back: empty
  // lists and the default caps. Several different inputs below must end in this same text.
  const std::string minimal =
      R"({"agent_id":"a","snapshot_version":1,"persona":[],"episodic":[],"semantic":[],)"
      R"("procedural":[],"tool_allowlist":[],"policy_caps":)" +
      std::string(kDefaultCaps) + "}";
  // Only agent_id and snapshot_version are required, unknown keys are skipped, and an array is
  // read by position with its tail optional. A list may be absent but not null. Columns count from
  // 1 and point at where reading stopped: {"snapshot_version":1} is 22 characters long, so the
  // missing agent_id is reported at its closing brace, column 22. A repeated key is reported at
  // the end of its second name. The version stops at 4294967295, while max_wall_ms accepts
  // 4294967296.
  const Case snapshots[] = {
      {R"({"agent_id":"a","snapshot_version":1})", minimal},
      {R"({"agent_id":"a","snapshot_version":1,"policy_caps":{},"x":[{"y":1}]})", minimal},
      {R"(["a",1])", minimal},
      {R"(["a",1,[],[],[],[],[],[]])", minimal},
      {R"({"agent_id":"a","snapshot_version":1,"policy_caps":{"max_steps":5}})",
       R"({"agent_id":"a","snapshot_version":1,"persona":[],"episodic":[],"semantic":[],)"
       R"("procedural":[],"tool_allowlist":[],"policy_caps":{"max_steps":5,"max_depth":8,)"
       R"("max_wall_ms":60000,"max_replan_calls":3,"deny_tools":[]}})"},
      {R"({"agent_id":"a","snapshot_version":1,"policy_caps":[10,2]})",
       R"({"agent_id":"a","snapshot_version":1,"persona":[],"episodic":[],"semantic":[],)"
       R"("procedural":[],"tool_allowlist":[],"policy_caps":{"max_steps":10,"max_depth":2,)"
       R"("max_wall_ms":60000,"max_replan_calls":3,"deny_tools":[]}})"},
      {R"({"agent_id":"a","snapshot_version":4294967295,"policy_caps":{"max_wall_ms":4294967296}})",
       R"({"agent_id":"a","snapshot_version":4294967295,"persona":[],"episodic":[],"semantic":[],)"
       R"("procedural":[],"tool_allowlist":[],"policy_caps":{"max_steps":32,"max_depth":8,)"
       R"("max_wall_ms":4294967296,"max_replan_calls":3,"deny_tools":[]}})"},
      {"{}", "missing field `agent_id` at line 1 column 2"},
      {R"({"snapshot_version":1})", "missing field `agent_id` at line 1 column 22"},
      {R"({"agent_id":"a"})", "missing field `snapshot_version` at line 1 column 16"},
      {R"(["a"])",
       "invalid length 1, expected struct AgentSnapshot with 8 elements at line 1 "
       "column 5"},
      {R"(["a",1,[],[],[],[],[],{},0])", "trailing characters at line 1 column 26"},
      {R"({"agent_id":"a","snapshot_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"agent_id":"a","snapshot_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"agent_id":"a","snapshot_version":1,"persona":null})",
       "invalid type: unit value, expected a sequence at line 1 column 51"},
      {R"({"agent_id":"a","agent_id":"b","snapshot_version":1})",
       "duplicate field `agent_id` at line 1 column 26"},
      {R"({"agent_id":"a","snapshot_version":1,"policy_caps":{"max_depth":null}})",
       "invalid type: unit value, expected u32 at line 1 column 68"},
      {R"("a")", "invalid type: string \"a\", expected struct AgentSnapshot at line 1 column 3"},
      {R"({"agent_id":"a","snapshot_version":1,"semantic":[{"id":"8d6f4c2a-0b1e-4f3d-9a8b-)"
       R"(7c6d5e4f3a2b"}]})",
       "missing field `node_type` at line 1 column 94"},
  };
  for (const auto& c : snapshots) {
    auto read = read_agent_snapshot(c.text);
    std::string written;
    // Nothing is written after a failed read, so the comparison below takes the error text in that
    // case. A read that wrongly succeeds shows up as JSON where an error was expected.
    if (read) serialize_agent_snapshot(*read, written);
    EXPECT_EQ(read ? written : read.error().text(), c.expected) << c.text;
  }

  // Unlike the snapshot, this reader has no defaults: the four members must be there, by name or
  // by position. prior_outputs may hold null, but leaving it out is an error. The third case gives
  // the members in another order with an unknown x, and the writer restores the fixed order and
  // drops x.
  const Case repairs[] = {
      {R"({"failed_step_id":"s","failed_step_tool":"t","error_msg":"e","prior_outputs":null})",
       R"({"failed_step_id":"s","failed_step_tool":"t","error_msg":"e","prior_outputs":null})"},
      {R"(["s","t","e",{"a":[1]}])",
       R"({"failed_step_id":"s","failed_step_tool":"t","error_msg":"e","prior_outputs":{"a":[1]}})"},
      {R"({"failed_step_id":"s","failed_step_tool":"t","prior_outputs":1,"error_msg":"e","x":0})",
       R"({"failed_step_id":"s","failed_step_tool":"t","error_msg":"e","prior_outputs":1})"},
      {R"({"failed_step_id":"s","failed_step_tool":"t","prior_outputs":null})",
       "missing field `error_msg` at line 1 column 66"},
      {R"({"failed_step_id":"s","failed_step_tool":"t","error_msg":"e"})",
       "missing field `prior_outputs` at line 1 column 61"},
      {R"(["s","t","e"])",
       "invalid length 3, expected struct RepairContext with 4 elements at "
       "line 1 column 13"},
  };
  for (const auto& c : repairs) {
    auto read = read_repair_context(c.text);
    std::string written;
    if (read) serialize_repair_context(*read, written);
    EXPECT_EQ(read ? written : read.error().text(), c.expected) << c.text;
  }
}

// Nodes of every list come back equal to those written, in their order.
TEST(NativeInferSnapshot, ASnapshotWithNodesReadsBackEqualToTheOneWritten) {
  AgentSnapshot snapshot;
  snapshot.agent_id = "a1";
  snapshot.snapshot_version = 1;
  // 0.3, 0.6 and 0.9 have no exact binary form, unlike the 0.5 used above. The written digits must
  // therefore be enough to read back the very same float if the nodes are to compare equal.
  snapshot.persona.push_back(vesk::memory::new_persona_node("curious", 0.3f, {}));
  snapshot.procedural.push_back(
      vesk::memory::new_procedural_node("read then list", {"file_read", "file_list"}, 0.6f));
  // A second node in the same list makes the order count: two nodes read back in swapped places
  // would fail the comparison.
  snapshot.procedural.push_back(vesk::memory::new_procedural_node("search", {"web_search"}, 0.9f));
  snapshot.tool_allowlist = {"file_read"};
  snapshot.policy_caps.deny_tools = {"shell_exec"};
  std::string written;
  serialize_agent_snapshot(snapshot, written);
  auto read = read_agent_snapshot(written);
  // The assertion has to come before the dereference below, and it prints the reader's error if
  // the writer produced something the reader refuses.
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, snapshot);
}

TEST(NativeInferSnapshot, PolicyAndSessionReadLeniently) {
  struct Case {
    std::string_view text;
    std::string_view policy;  // "ok" or the error
    std::string_view session;
  };
  // Each text goes to both readers, so a row shows where they differ. The policy takes a short
  // array, even an empty one, while the session wants two elements; as an object, {} is enough for
  // both. Null is accepted for max_repair_attempts and suppress_tools_for_turn but not for
  // allow_tools. A repeated deny_tools is an error for the policy, which knows the field, and is
  // skipped by the session, which does not.
  const Case cases[] = {
      {"{}", "ok", "ok"},
      {"[]", "ok",
       "invalid length 0, expected struct SessionRef with 2 elements at line 1 column 2"},
      {R"([["a"]])", "ok",
       "invalid length 1, expected struct SessionRef with 2 elements at line 1 column 7"},
      {R"(["a","t","x"])", "invalid type: string \"a\", expected a sequence at line 1 column 4",
       "trailing characters at line 1 column 10"},
      {R"([[],[],null,null,1])", "trailing characters at line 1 column 18",
       "invalid type: sequence, expected a string at line 1 column 3"},
      {R"({"allow_tools":null})",
       "invalid type: unit value, expected a sequence at line 1 column 19", "ok"},
      {R"({"max_repair_attempts":null,"suppress_tools_for_turn":null})", "ok", "ok"},
      {R"({"max_repair_attempts":4294967295})", "ok", "ok"},
      {R"({"max_repair_attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33", "ok"},
      {R"({"max_repair_attempts":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 25", "ok"},
      {R"({"deny_tools":[],"deny_tools":[]})", "duplicate field `deny_tools` at line 1 column 29",
       "ok"},
      {R"({"agent_id":"a","x":{"y":[[1],[2]]}})", "ok", "ok"},
      {R"("p")", "invalid type: string \"p\", expected struct Policy at line 1 column 3",
       "invalid type: string \"p\", expected struct SessionRef at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto policy = deserialize_policy(c.text);
    auto session = deserialize_session_ref(c.text);
    EXPECT_EQ(policy ? "ok" : policy.error().text(), c.policy) << c.text;
    EXPECT_EQ(session ? "ok" : session.error().text(), c.session) << c.text;
  }
  // The table shows only whether a read worked, so these lines check the values. The first element
  // of a policy array is allow_tools.
  EXPECT_EQ(deserialize_policy(R"([["web_search"]])")->allow_tools,
            std::vector<std::string>{"web_search"});
  EXPECT_EQ(*deserialize_session_ref(R"(["a","t"])"), (InferSessionRef{"a", "t"}));
  // As an object the session may lack its second member, which then reads as nullopt. The array
  // form has no such freedom.
  EXPECT_EQ(*deserialize_session_ref(R"({"agent_id":"a"})"), (InferSessionRef{"a", std::nullopt}));
}

}  // namespace
}  // namespace velmiros::runtime
