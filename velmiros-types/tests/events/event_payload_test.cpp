// Kernel event payloads in JSON: the envelope and the bodies of every kind.
#include "velmiros/types/events/event_payload.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace velmiros::types {
namespace {

// Each body is built in place, converted to an EventPayload and written by
// serialize_event_payload, then compared as text, so member order, escaping and the absence of
// spaces are fixed along with the values. The id is parsed from uppercase once and shared by the
// bodies that carry an agent; kAgentText is the lowercase form the writer must give back. Absent
// and empty members are not treated alike across the kinds, so each treatment has its own
// expectation.
const base::Uuid kAgent = *base::parse_uuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const std::string kAgentText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The serializer fills a string passed by reference, so a fresh one per call keeps text from an
// earlier payload out of the comparison.
std::string json(const EventPayload& payload) {
  std::string out;
  serialize_event_payload(payload, out);
  return out;
}

TEST(EventPayloadJson, EnvelopeHoldsTheKindAndItsBody) {
  EXPECT_EQ(json(LifecycleEvent{LifecycleEvent::Started{kAgent}}),
            R"({"type":"Lifecycle","data":{"event":"Started","agent_id":")" + kAgentText + "\"}}");
  // The error holds real quotes and a real line break; the raw string expects their two-character
  // JSON escapes.
  EXPECT_EQ(json(LifecycleEvent{LifecycleEvent::Crashed{kAgent, "bad \"x\"\nline"}}),
            R"({"type":"Lifecycle","data":{"event":"Crashed","agent_id":")" + kAgentText +
                R"(","error":"bad \"x\"\nline"}})");
  EXPECT_EQ(json(LifecycleEvent{LifecycleEvent::Spawned{kAgent, "coder"}}),
            R"({"type":"Lifecycle","data":{"event":"Spawned","agent_id":")" + kAgentText +
                R"(","name":"coder"}})");
  // This body is flat, with no inner "event" member, and the operation is written in lowercase
  // although event names keep their capitals.
  EXPECT_EQ(json(MemoryUpdate{MemoryOperation::Deleted, "k", kAgent}),
            R"({"type":"MemoryUpdate","data":{"operation":"deleted","key":"k","agent_id":")" +
                kAgentText + "\"}}");
  EXPECT_EQ(json(CustomPayload{}), R"({"type":"Custom","data":[]})");
  // Bytes are written as an array of numbers, not as the string "hi"; with no bytes the array is
  // still there, as [].
  EXPECT_EQ(json(CustomPayload{{104, 105}}), R"({"type":"Custom","data":[104,105]})");
}

TEST(EventPayloadJson, BodiesOfTheNeighbouringKinds) {
  // The metadata is given with b before a and must come out sorted by key.
  MessagePayload message{"hi", {{"b", 2}, {"a", 1}}, MessageSenderRole::Agent};
  EXPECT_EQ(
      json(message),
      R"({"type":"Message","data":{"content":"hi","metadata":{"a":1,"b":2},"role":"agent"}})");
  EXPECT_EQ(json(ToolResultPayload{"t", "u", "out", true, 12}),
            R"({"type":"ToolResult","data":{"tool_id":"t","tool_use_id":"u","content":"out",)"
            R"("success":true,"execution_time_ms":12}})");
  EXPECT_EQ(json(NetworkEvent{NetworkEvent::DiscoveryResult{"search", {"p1", "p2"}}}),
            R"({"type":"Network","data":{"event":"DiscoveryResult","service":"search",)"
            R"("providers":["p1","p2"]}})");
  EXPECT_EQ(json(SystemEvent{SystemEvent::KernelStarted{}}),
            R"({"type":"System","data":{"event":"KernelStarted"}})");
  // The value is a float: printed after widening to double it would show the digits of
  // 0.10000000149, so the writer must use the shortest text for float precision.
  EXPECT_EQ(json(SystemEvent{SystemEvent::QuotaWarning{kAgent, "tokens", 0.1f}}),
            R"({"type":"System","data":{"event":"QuotaWarning","agent_id":")" + kAgentText +
                R"(","resource":"tokens","usage_percent":0.1}})");
  // JSON has no NaN, so null takes its place and the text stays parseable.
  EXPECT_TRUE(json(SystemEvent{SystemEvent::QuotaWarning{kAgent, "tokens", NAN}})
                  .ends_with(R"("usage_percent":null}})"));
  EXPECT_EQ(json(SystemEvent{SystemEvent::AgentActivity{"thinking", std::nullopt}}),
            R"({"type":"System","data":{"event":"AgentActivity","phase":"thinking",)"
            R"("detail":null}})");
  // The two empty trailing members are left out altogether, while an absent detail above is
  // written as null.
  EXPECT_EQ(json(SystemEvent{SystemEvent::TrajectoryRecorded{kAgent, "t1", {}, {}}}),
            R"({"type":"System","data":{"event":"TrajectoryRecorded","agent_id":")" + kAgentText +
                R"(","trajectory_node_id":"t1"}})");
  // A provenance with nothing set stays as an empty object.
  EXPECT_EQ(json(SystemEvent{
                SystemEvent::GraphMemoryWrite{kAgent, "fact", GraphMemoryWriteProvenance{}}}),
            R"({"type":"System","data":{"event":"GraphMemoryWrite","agent_id":")" + kAgentText +
                R"(","kind":"fact","provenance":{}}})");
  // A default time point is the epoch, which gives the 1970 timestamp below; the absent parent
  // becomes null.
  OrchestrationTraceEntry trace{
      "tr", kAgent, kAgent, std::nullopt, "Started", base::TimePoint{}, nlohmann::json::object()};
  EXPECT_EQ(json(trace),
            R"({"type":"OrchestrationTrace","data":{"trace_id":"tr","orchestrator_id":")" +
                kAgentText + R"(","agent_id":")" + kAgentText +
                R"(","parent_agent_id":null,"event_type":"Started",)"
                R"("timestamp":"1970-01-01T00:00:00Z","metadata":{}}})");
  std::string op;
  serialize_memory_operation(MemoryOperation::Updated, op);
  EXPECT_EQ(op, "\"updated\"");
}

}  // namespace
}  // namespace velmiros::types
