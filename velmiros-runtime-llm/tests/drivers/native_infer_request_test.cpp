// The native inference server's request and reply records: golden fixtures read and written
// back byte for byte, the reading rules (defaults, UUID forms, back-end names, the one record
// that refuses unknown keys) and their error texts.
#include "velmiros/runtime/drivers/native_infer_request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "velmiros/runtime/drivers/native_infer_response.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::runtime {
namespace {

// Runs the request and reply readers on whole documents and on short texts, and for the stored
// fixtures writes the parsed record out again and compares it with what was read. Since that
// comparison is exact, the fixture loader removes the newlines at the end of a file, and nothing
// else may differ, not even key order or spacing. The error table reduces each read to a string,
// which must equal the expected message with its position. Request ids made at random are compared
// between reads or cut away.
std::string fixture(std::string_view name) {
  std::string text = test_support::read_test_file("native_infer/" + std::string(name));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

template <class T>
std::string outcome(const std::expected<T, types::JsonRecordError>& read) {
  return read ? "ok" : read.error().text();
}

TEST(NativeInferRecords, GoldenFixturesReadAndWriteBackUnchanged) {
  const std::string request_text = fixture("infer_request.json");
  auto request = read_infer_request(request_text);
  ASSERT_TRUE(request) << request.error().text();
  // A field lost in reading or written in another order shows up here, even one that no check
  // below looks at.
  EXPECT_EQ(write_infer_request(*request), request_text);
  ASSERT_EQ(request->backend_preference.size(), 2u);
  EXPECT_EQ(request->backend_preference[1], BackendKind::OpenAi);
  ASSERT_TRUE(request->mid_workflow);
  EXPECT_EQ(request->mid_workflow->failure_events.at(0).tool, "shell_exec");

  // A repair request: a snapshot with a node and its plan limits, and the failed step.
  const std::string repair_text = fixture("infer_repair_request.json");
  auto repair = read_infer_request(repair_text);
  ASSERT_TRUE(repair) << repair.error().text();
  EXPECT_EQ(write_infer_request(*repair), repair_text);
  // Both are optional and are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(repair->agent_snapshot && repair->repair_context);
  ASSERT_EQ(repair->agent_snapshot->persona.size(), 1u);
  EXPECT_EQ(repair->agent_snapshot->persona[0].agent_id, "a1");
  // Five billion is above the 32-bit limit of 4,294,967,295, so this value survives only in a
  // 64-bit field.
  EXPECT_EQ(repair->agent_snapshot->policy_caps.max_wall_ms, 5'000'000'000ULL);
  EXPECT_EQ(repair->repair_context->prior_outputs["s1"]["output"], "a.txt");

  const std::string response_text = fixture("infer_response.json");
  auto response = read_infer_response(response_text);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(write_infer_response(*response), response_text);
  EXPECT_EQ(response->usage.cost_usd, 0.25);

  const std::string session_text = fixture("infer_session_create_response.json");
  auto session = read_infer_session_create_response(session_text);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(write_infer_session_create_response(*session), session_text);
}

TEST(NativeInferRecords, MinimalRequestTakesDefaultsAndLeavesTrailingFieldsOut) {
  auto first = read_infer_request(R"({"messages":[]})");
  auto second = read_infer_request(R"({"messages":[]})");
  ASSERT_TRUE(first && second);
  // No request_id is given, so each read makes its own: the same text read twice gives two ids.
  EXPECT_NE(first->request_id, second->request_id);
  std::string written = write_infer_request(*first);
  // The random id comes before tenant_id, so the comparison starts at the comma after it. If that
  // key were missing, find would give npos and substr would throw.
  const std::string tail = written.substr(written.find(",\"tenant_id\""));
  // Optional fields up to planner_context_hints are written as null when unset; the ones after it,
  // such as tool_surface, are omitted altogether.
  EXPECT_EQ(tail,
            R"(,"tenant_id":null,"session":null,"model":{"policy":null,"hint":null},"messages":[],)"
            R"("graph_context":null,"constraints":{"json_schema":null,"grammar":null,)"
            R"("tool_contracts":[]},"policy":{"allow_tools":[],"deny_tools":[],)"
            R"("max_repair_attempts":null},"backend_preference":[],"agent_snapshot":null,)"
            R"("repair_context":null,"planner_context_hints":null})");
  // A tool surface of null reads as absent and is then left out.
  auto null_surface = read_infer_request(R"({"messages":[],"tool_surface":null})");
  ASSERT_TRUE(null_surface);
  EXPECT_FALSE(null_surface->tool_surface);
}

TEST(NativeInferRecords, RequestIdInEveryUuidFormReadsToTheSameId) {
  const std::string_view forms[] = {
      "5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b", "{5B0E8F4A-1C2D-4E3F-8A9B-0C1D2E3F4A5B}",
      "urn:uuid:5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b", "5b0e8f4a1c2d4e3f8a9b0c1d2e3f4a5b"};
  for (std::string_view form : forms) {
    auto read = read_infer_request(R"({"messages":[],"request_id":")" + std::string(form) + "\"}");
    ASSERT_TRUE(read) << form << ": " << read.error().text();
    // Comparing the printed form shows that the braces, prefix, upper case and missing hyphens of
    // the input are not kept.
    EXPECT_EQ(base::to_string(read->request_id), "5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b") << form;
  }
}

// A reader stops at its first error and gives the column of the last character it had read. In the
// duplicate policy case the second key fills columns 28 to 35, so the error is at column 35,
// before the value is looked at. A missing field is told only at the closing brace.
TEST(NativeInferRecords, ReadingErrorsCarryTheirTexts) {
  struct Case {
    std::function<std::string(std::string_view)> reader;
    std::string_view text;
    std::string_view expected;
  };
  // A request needs only messages. As an array it may therefore stop after the fifth element,
  // where messages stands, but not after the fourth. Defaults apply to missing members: model may
  // be left out but not null. Unknown keys are skipped here.
  auto request = [](std::string_view t) { return outcome(read_infer_request(t)); };
  // In the case with text 7 the validation member is missing too, yet the error names the integer
  // at column 183, because reading ends there before the closing brace shows the gap.
  auto response = [](std::string_view t) { return outcome(read_infer_response(t)); };
  // The version must not be negative: -1 fills columns 71 and 72 and is refused at 72.
  auto session = [](std::string_view t) { return outcome(read_infer_session_create_response(t)); };
  // Unlike the request, this record and its events refuse keys they don't know, and the message
  // names the ones they accept. A null last_detail is accepted.
  auto mid = [](std::string_view t) { return outcome(read_mid_workflow_context(t)); };
  // In positional form SessionRef and ModelHint need both elements even when one is null, so ["a"]
  // fails and ["a",null] reads. A backend is given by its exact name or as an object with that
  // name as the key and null as the value; openai without the underscore is refused.
  const Case cases[] = {
      {request, "{}", "missing field `messages` at line 1 column 2"},
      {request, R"({"messages":[],"policy":{},"policy":{}})",
       "duplicate field `policy` at line 1 column 35"},
      {request, R"(["5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b",null,null,{}])",
       "invalid length 4, expected struct InferRequest with 16 elements at line 1 column 53"},
      {request, R"(["5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b",null,null,{},[]])", "ok"},
      {request, "7", "invalid type: integer `7`, expected struct InferRequest at line 1 column 1"},
      {request, R"({"messages":[],"request_id":null})",
       "invalid type: unit value, expected a formatted UUID string at line 1 column 32"},
      {request, R"({"messages":[],"model":null})",
       "invalid type: unit value, expected struct ModelHint at line 1 column 27"},
      {request, R"({"messages":[],"backend_preference":["openai"]})",
       "unknown variant `openai`, expected one of `llama_cpp`, `vllm`, `open_router`, "
       "`anthropic`, `open_ai`, `nvidia_nim` at line 1 column 45"},
      {request, R"({"messages":[],"backend_preference":[{"vllm":null}]})", "ok"},
      {request, R"({"messages":[],"unknown":{"a":[1,2]}})", "ok"},
      {request,
       R"({"messages":[],"agent_snapshot":{"agent_id":"a","snapshot_version":1,"persona":[{"id":"8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b"}]}})",
       "missing field `node_type` at line 1 column 125"},
      {request, R"({"messages":[],"session":["a"]})",
       "invalid length 1, expected struct SessionRef with 2 elements at line 1 column 30"},
      {request, R"({"messages":[],"session":["a",null]})", "ok"},
      {request, R"({"messages":[],"repair_context":{"failed_step_id":"s"}})",
       "missing field `failed_step_tool` at line 1 column 54"},
      {request,
       R"({"messages":[],"planner_context_hints":{"impact_considered_before_execute":true}})",
       "ok"},
      {response,
       R"({"output":{},"validation":{"schema_ok":true,"tool_calls_ok":true,"repair_attempts":0}})",
       "missing field `request_id` at line 1 column 86"},
      {response,
       R"({"request_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","provider_trace_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","backend":{"kind":"vllm","model":"m","latency_ms":1},"output":{},"validation":{"schema_ok":true,"tool_calls_ok":true,"repair_attempts":0},"usage":null})",
       "invalid type: unit value, expected struct TokenUsage at line 1 column 262"},
      // An error inside the output or a violation detail is told like any other, with its place.
      {response,
       R"({"request_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","provider_trace_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","backend":{"kind":"vllm","model":"m","latency_ms":1},"output":{"tool_calls":[{"name":"a"}]},"validation":{"schema_ok":true,"tool_calls_ok":true,"repair_attempts":0}})",
       "missing field `args` at line 1 column 201"},
      {response,
       R"({"request_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","provider_trace_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","backend":{"kind":"vllm","model":"m","latency_ms":1},"output":{"text":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 183"},
      {response,
       R"({"request_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","provider_trace_id":"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b","backend":{"kind":"vllm","model":"m","latency_ms":1},"output":{},"validation":{"schema_ok":true,"tool_calls_ok":false,"repair_attempts":0,"violation_details":[{"code":"a"}]}})",
       "missing field `message` at line 1 column 283"},
      {session,
       R"({"session_id":"8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b","bundle_version":7,"expires_at":"x"})",
       "missing field `bundle_content_hash` at line 1 column 89"},
      {session,
       R"({"session_id":"8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b","bundle_version":-1,"expires_at":"x","bundle_content_hash":"h"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 72"},
      {session, R"(["8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b",7])",
       "invalid length 2, expected struct InferSessionCreateResponse with 6 elements at line 1 "
       "column 42"},
      {mid, R"({"failure_events":[],"other":1})",
       "unknown field `other`, expected `failure_events` at line 1 column 30"},
      {mid, R"({"failure_events":[{"tool":"t","fingerprint":"f","detail":"x"}]})",
       "unknown field `detail`, expected one of `tool`, `fingerprint`, `last_detail` at line 1 "
       "column 61"},
      {mid, R"({"failure_events":[{"tool":"t","fingerprint":"f","last_detail":null}]})", "ok"},
      {request, R"({"messages":[],"model":["gpt"]})",
       "invalid length 1, expected struct ModelHint with 2 elements at line 1 column 30"},
      {request, R"({"messages":[],"model":[]})",
       "invalid length 0, expected struct ModelHint with 2 elements at line 1 column 25"},
      {request, R"({"messages":[],"model":[null,"gpt"]})", "ok"},
  };
  // The input is printed with a mismatch, and the loop goes on to the other cases.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velmiros::runtime
