// The session bodies of the native inference server and the static fingerprint: which changes
// move the fingerprint, the bundle form of a create, the turn body's keys, and which sections a
// patch carries or clears.
#include "velmiros/runtime/drivers/native_infer_session.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

// Builds a sample request that the tests then use for the fingerprint, the body that creates a
// session, and the patch between two requests. The fingerprint and patch tests change copies and
// keep the first request as the baseline, so a difference can be put down to the change made. A
// patch is built from the old request, the new one and the bundle version, and may come back
// empty.
InferRequest sample_request() {
  InferRequest request;
  request.session = InferSessionRef{"a1", std::nullopt};
  request.model.hint = "veskcode";
  request.messages = {{"user", "list the files"}};
  request.constraints.tool_contracts = {{"file_list", nullptr}, {"file_read", nullptr}};
  request.policy.allow_tools = {"file_list", "file_read"};
  request.policy.max_repair_attempts = 1;
  request.tool_patch_profiles = ToolPatchProfiles{{"A", {"x"}}, {"B", {"y"}}};
  return request;
}

TEST(InferStaticFingerprint, MovesWithTheStaticPartOnly) {
  const InferRequest base = sample_request();
  const std::string fingerprint = infer_static_fingerprint(base);
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  InferRequest other_turn = base;
  // A local variable is also named base, but a name before :: is looked up among namespaces and
  // types only, so this still reaches the namespace.
  other_turn.request_id = base::new_uuid_v4();
  other_turn.messages.push_back({"assistant", "two"});
  other_turn.mid_workflow = MidWorkflowContext{{{"t", "f", std::nullopt}}};
  EXPECT_EQ(infer_static_fingerprint(other_turn), fingerprint);

  InferRequest sticky = base;
  // A default state is enough to move the fingerprint: being set counts, not only what is in it.
  sticky.sticky_workflow = WorkflowStickyState{};
  EXPECT_NE(infer_static_fingerprint(sticky), fingerprint);
  InferRequest policy = base;
  policy.policy.deny_tools = {"shell_exec"};
  EXPECT_NE(infer_static_fingerprint(policy), fingerprint);
}

TEST(InferSessionBodies, CreateTurnAndToolPatchForms) {
  InferRequest request = sample_request();
  // The sticky state moves the fingerprint but doesn't appear in the expected body.
  request.sticky_workflow = WorkflowStickyState{};
  const std::string id = base::to_string(request.request_id);
  // The tool contracts move from constraints, which is written with an empty list, to
  // tool_registry. The messages and the request id stay outside static_bundle.
  EXPECT_EQ(write_infer_session_create_body(request),
            R"({"static_bundle":{"tenant_id":null,"session":{"agent_id":"a1","turn_id":null},)"
            R"("model":{"policy":null,"hint":"veskcode"},"graph_context":null,)"
            R"("constraints":{"json_schema":null,"grammar":null,"tool_contracts":[]},)"
            R"("tool_registry":[{"name":"file_list","input_schema":null},)"
            R"({"name":"file_read","input_schema":null}],)"
            R"("policy":{"allow_tools":["file_list","file_read"],"deny_tools":[],)"
            R"("max_repair_attempts":1},"backend_preference":[],"agent_snapshot":null,)"
            R"("repair_context":null,"planner_context_hints":null,)"
            R"("tool_patch_profiles":{"A":["x"],"B":["y"]}},)"
            R"("messages":[{"role":"user","content":"list the files"}],"request_id":")" +
                id + "\"}");

  // Six unset members are written as null, while an unset tool_patch is left out; a patch that is
  // set but has no mode is written with a null mode.
  EXPECT_EQ(write_infer_session_turn({}),
            R"({"tenant_id":null,"messages":null,"request_id":null,"conversation_tail_hash":null,)"
            R"("expected_bundle_version":null,"bundle_content_hash":null})");
  InferSessionTurnRequest turn;
  turn.tool_patch = ToolPatch{.mode = ToolPatchMode::Deterministic};
  EXPECT_NE(write_infer_session_turn(turn).find(R"("tool_patch":{"mode":"deterministic"})"),
            std::string::npos);
  turn.tool_patch = ToolPatch{};
  EXPECT_NE(write_infer_session_turn(turn).find(R"("tool_patch":{"mode":null})"),
            std::string::npos);
}

TEST(InferSessionPatchBuilder, SendsChangedSectionsClearsDroppedOnesAndRefusesTheRest) {
  InferRequest baseline = sample_request();
  baseline.graph_context = InferGraphContext{{"e"}, {}, {}};

  InferRequest dropped = baseline;
  dropped.graph_context.reset();
  auto clear = build_infer_session_patch(baseline, dropped, 4);
  ASSERT_TRUE(clear);
  // A null section says nothing about removal, so the dropped graph context needs its own flag,
  // the only one that is true.
  EXPECT_EQ(write_infer_session_patch(*clear),
            R"({"previous_bundle_version":4,"constraints":null,"tool_contracts":null,)"
            R"("policy":null,"model":null,"graph_context":null,"agent_snapshot":null,)"
            R"("repair_context":null,"planner_context_hints":null,"tool_surface":null,)"
            R"("tenant_id":null,"clear_graph_context":true,"clear_agent_snapshot":false,)"
            R"("clear_repair_context":false,"clear_planner_context_hints":false,)"
            R"("clear_tool_surface":false,"clear_tool_patch_profiles":false,)"
            R"("clear_sticky_workflow":false})");

  InferRequest contract = baseline;
  contract.constraints.tool_contracts.pop_back();
  auto contracts = build_infer_session_patch(baseline, contract, 4);
  ASSERT_TRUE(contracts);
  // The contracts travel in their own section, so losing one of the two leaves constraints unset
  // and sends a list of one.
  EXPECT_FALSE(contracts->constraints);
  ASSERT_TRUE(contracts->tool_contracts);
  EXPECT_EQ(contracts->tool_contracts->size(), 1u);

  InferRequest backends = baseline;
  backends.backend_preference = {BackendKind::Vllm};
  // The patch has no section for backend preferences, so this change gives no patch. Two identical
  // requests give none either.
  EXPECT_FALSE(build_infer_session_patch(baseline, backends, 4));
  EXPECT_FALSE(build_infer_session_patch(baseline, baseline, 4));
}

}  // namespace
}  // namespace velmiros::runtime
