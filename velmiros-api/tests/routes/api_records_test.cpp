// Request records read as the JSON extractor reads them, reply records in their wire order, and
// comms feed entries made from bus events.
#include "velmiros/api/routes/api_records.hpp"

#include <gtest/gtest.h>

#include "velmiros/api/routes/comms/comms_events.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/events/event.hpp"

namespace velmiros::api {
namespace {

// Checks the text formats of the API's records without booting a daemon. Request bodies go through
// one reader template and are tested for defaults, optional fields and refusals; replies are
// compared as whole strings, so key order counts. Bus events are turned into feed entries against
// a fixed list of agents, and release replies are read by their own function. The tests share no
// state beyond the content type and a helper that builds nested arrays.
constexpr std::string_view kJson = "application/json";

// Gives a valid JSON array of the wanted depth: 2 yields "[[]]". The depth must not be negative,
// since the cast would turn it into a huge length.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ApiRecords, BodiesAreReadByTheExtractorsRules) {
  auto approval =
      read_api_body<CreateApprovalRequest>(kJson, R"({"agent_id":"a","tool_name":"t"})");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->description, "");
  EXPECT_EQ(approval->action_summary, "");
  // An array body fills the fields by position: agent id, tool name, then description. The third
  // element is therefore the description.
  auto positional = read_api_body<CreateApprovalRequest>(kJson, R"(["a","t","d"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->description, "d");

  auto patch = read_api_body<PatchAgentConfigRequest>(kJson, "{}");
  ASSERT_TRUE(patch);
  // Absent optional fields stay unset, so a patch can tell "leave as it is" from a given value.
  EXPECT_FALSE(patch->name || patch->fallback_models || patch->max_iterations);
  // 4294967295 is the largest value of 32 unsigned bits and must not be cut or refused. A null
  // reads like an absent field, and an unknown key is ignored.
  auto patched = read_api_body<PatchAgentConfigRequest>(
      kJson, R"({"max_iterations":4294967295,"fallback_models":[{"provider":"groq","model":"m"}],
                 "vesk_runtime_engine":null,"unknown":1})");
  ASSERT_TRUE(patched) << patched.error().text;
  EXPECT_EQ(patched->max_iterations, 4294967295u);
  EXPECT_EQ(patched->fallback_models->at(0).model, "m");
  EXPECT_FALSE(patched->vesk_runtime_engine);

  // Whitespace after the value is allowed, unlike the stray byte in the refusals below, and a
  // missing mode falls back to Now.
  auto wake = read_api_body<WakePayload>(kJson, "{\"text\":\"hi\"}\n\n");
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->mode, WakeMode::Now);
  EXPECT_EQ(read_api_body<WakePayload>(kJson, R"({"text":"hi","mode":"next_heartbeat"})")->mode,
            WakeMode::NextHeartbeat);
  auto hand = read_api_body<ActivateHandRequest>(kJson, "{}");
  ASSERT_TRUE(hand);
  EXPECT_TRUE(hand->config.empty());
  auto task = read_api_body<CommsTaskRequest>(
      kJson, R"({"title":"t","description":"d","priority":2,"payload":{"k":[1]}})");
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(task->priority, 2);
  // The payload is kept as free JSON, so its inner structure can be read back unchanged.
  EXPECT_EQ((*task->payload)["k"][0], 1);

  // Deep nesting in an ignored key is read up to the shared limit of the JSON reader.
  EXPECT_TRUE(read_api_body<BtwRequest>(kJson, R"({"text":"x","deep":)" + nested(100) + "}"));

  // The result carries no value, so that refusals of different record types fit into one table.
  struct Refusal {
    std::string name;
    std::expected<void, types::JsonBodyRejection> result;
  };
  // Drops the record that was read and keeps just the error; a body accepted by mistake becomes a
  // success, which the loop below reports under its row name.
  auto refused = [](auto read) -> std::expected<void, types::JsonBodyRejection> {
    if (read) return {};
    return std::unexpected(read.error());
  };
  // The rows cover a missing required field, an unknown enum word, text after the first value, a
  // repeated key and a number outside the field's range. The nesting of 200 is refused while 100
  // was accepted above, so the reader's limit lies between them.
  const Refusal refusals[] = {
      {"approval without tool_name",
       refused(read_api_body<CreateApprovalRequest>(kJson, R"({"agent_id":"a"})"))},
      {"wake mode later",
       refused(read_api_body<WakePayload>(kJson, R"({"text":"x","mode":"later"})"))},
      {"second value", refused(read_api_body<BtwRequest>(kJson, R"({"text":"x"} {"text":"y"})"))},
      {"trailing byte", refused(read_api_body<RedirectRequest>(kJson, R"({"text":"x"}x)"))},
      {"key twice", refused(read_api_body<BtwRequest>(kJson, R"({"text":"x","text":"y"})"))},
      {"too deep",
       refused(read_api_body<BtwRequest>(kJson, R"({"text":"x","deep":)" + nested(200) + "}"))},
      {"iterations out of range",
       refused(read_api_body<PatchAgentConfigRequest>(kJson, R"({"max_iterations":-1})"))},
      {"task without description",
       refused(read_api_body<CommsTaskRequest>(kJson, R"({"title":"t"})"))},
  };
  for (const auto& r : refusals) EXPECT_FALSE(r.result.has_value()) << r.name;
  // Reads the same body as the table's row "wake mode later"; error() may be called just because
  // that read fails. The message has to name both accepted words.
  auto later = read_api_body<WakePayload>(kJson, R"({"text":"x","mode":"later"})");
  EXPECT_NE(later.error().text.find("`now`"), std::string::npos) << later.error().text;
  EXPECT_NE(later.error().text.find("`next_heartbeat`"), std::string::npos);
}

TEST(ApiRecords, RepliesAreWrittenWithSortedKeys) {
  EXPECT_EQ(to_json(SpawnResponse{"id-1", "scribe"}).dump(),
            R"({"agent_id":"id-1","name":"scribe"})");
  CommsTopology topology;
  // The node is given as id, name, state, model, but written as id, model, name, state: the order
  // on the wire comes from the sorted keys and not from the struct.
  topology.nodes.push_back({"a", "alpha", "Running", "gpt"});
  topology.edges.push_back({"a", "b", TopologyEdgeKind::ParentChild});
  topology.edges.push_back({"b", "c", TopologyEdgeKind::Peer});
  // Sorting applies to keys alone. Both edges stay in the order they were added, and "edges" comes
  // before "nodes".
  EXPECT_EQ(to_json(topology).dump(),
            R"({"edges":[{"from":"a","kind":"parent_child","to":"b"},)"
            R"({"from":"b","kind":"peer","to":"c"}],)"
            R"("nodes":[{"id":"a","model":"gpt","name":"alpha","state":"Running"}]})");

  // Entries whose id is missing or not a string go first and keep their order, then the others by
  // id: b, none, a, 3 becomes none, 3, a, b.
  auto voices = nlohmann::json::parse(R"([{"id":"b"},{"name":"no id"},{"id":"a"},{"id":3}])");
  sort_voice_entries(voices);
  EXPECT_EQ(voices.dump(), R"([{"name":"no id"},{"id":3},{"id":"a"},{"id":"b"}])");
}

TEST(CommsEvents, BusEventsBecomeFeedEntries) {
  kernel::AgentSummary alpha, beta;
  alpha.id = base::new_uuid_v4();
  alpha.name = "alpha";
  beta.id = base::new_uuid_v4();
  beta.name = "beta";
  const std::vector<kernel::AgentSummary> agents = {alpha, beta};
  // This agent is not in the list, as happens with one just spawned or already gone, so its name
  // cannot be looked up there.
  const base::Uuid gone = base::new_uuid_v4();
  const std::string gone_text = base::to_string(gone);

  // 199 bytes plus a character of two bytes make 201. A plain cut at 200 would split the character
  // and leave invalid UTF-8, so the expected detail stops at 199.
  std::string long_text(199, 'x');
  long_text += "\xC3\xA9";  // the character spans bytes 200 and 201
  using types::LifecycleEvent;
  using types::SystemEvent;
  struct Case {
    std::string name;
    kernel::EventTarget target;
    types::EventPayload payload;
    // Empty when the event must give no feed entry; the text fields of such a row are not
    // compared.
    std::optional<CommsEventKind> kind;
    std::string target_id, target_name, detail;
  };
  // A message of 300 bytes is cut to 200. Spawned brings the new name with it, while Terminated
  // brings a reason but no name, so the id stands in for the name. A tool phase without detail is
  // shown as "tool", the detail of streaming is ignored, and an unlisted phase is written as
  // "phase: detail". The phases done and error give no entry.
  const std::vector<Case> cases = {
      {"direct message", kernel::EventTarget::agent(beta.id),
       types::MessagePayload{.content = std::string(300, 'm')}, CommsEventKind::agent_message,
       base::to_string(beta.id), "beta", std::string(200, 'm')},
      {"broadcast cut at a character", kernel::EventTarget::broadcast(),
       types::MessagePayload{.content = long_text}, CommsEventKind::agent_message, "", "",
       std::string(199, 'x')},
      {"spawned", kernel::EventTarget::system(),
       LifecycleEvent{LifecycleEvent::Spawned{gone, "newbie"}}, CommsEventKind::agent_spawned,
       gone_text, "newbie", "Agent 'newbie' spawned"},
      {"terminated", kernel::EventTarget::system(),
       LifecycleEvent{LifecycleEvent::Terminated{gone, "killed"}}, CommsEventKind::agent_terminated,
       gone_text, gone_text, "Terminated: killed"},
      {"started", kernel::EventTarget::system(), LifecycleEvent{LifecycleEvent::Started{gone}},
       std::nullopt, "", "", ""},
      {"thinking", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"thinking", std::nullopt}},
       CommsEventKind::agent_activity, "", "", "Thinking\u2026"},
      {"tool without detail", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"tool_use", std::nullopt}},
       CommsEventKind::agent_activity, "", "", "Using tool: tool"},
      {"streaming", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"streaming", "x"}}, CommsEventKind::agent_activity,
       "", "", "Writing response\u2026"},
      {"other phase", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"planning", "step 2"}},
       CommsEventKind::agent_activity, "", "", "planning: step 2"},
      {"done", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"done", std::nullopt}}, std::nullopt, "", "", ""},
      {"error", kernel::EventTarget::system(),
       SystemEvent{SystemEvent::AgentActivity{"error", "boom"}}, std::nullopt, "", "", ""},
      {"kernel started", kernel::EventTarget::system(), SystemEvent{SystemEvent::KernelStarted{}},
       std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    auto event = kernel::new_event(alpha.id, c.target, c.payload);
    auto entry = comms_event_from_bus_event(event, agents);
    // Compares presence on both sides before anything is dereferenced; rows where both are empty
    // are then skipped.
    ASSERT_EQ(entry.has_value(), c.kind.has_value()) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->kind, *c.kind) << c.name;
    // The entry takes over the id of its event, so the two can be matched.
    EXPECT_EQ(entry->id, base::to_string(event.id)) << c.name;
    EXPECT_EQ(entry->source_name, "alpha") << c.name;
    EXPECT_EQ(entry->target_id, c.target_id) << c.name;
    EXPECT_EQ(entry->target_name, c.target_name) << c.name;
    EXPECT_EQ(entry->detail, c.detail) << c.name;
  }
  EXPECT_EQ(agent_name_for_id(agents, ""), "");

  // to_json_text writes the keys in the order of the struct, with "id" and "timestamp" first,
  // unlike the sorted replies of to_json. Empty targets are written as empty strings and not left
  // out.
  CommsEvent written{"i", "t", CommsEventKind::task_claimed, "s", "sn", "", "", "d"};
  EXPECT_EQ(to_json_text(written),
            R"({"id":"i","timestamp":"t","kind":"task_claimed","source_id":"s",)"
            R"("source_name":"sn","target_id":"","target_name":"","detail":"d"})");
}

TEST(ApiRecords, LatestReleaseRepliesAndRedirectBodies) {
  auto full = read_github_latest_release(R"({"tag_name":"v1","html_url":"u","body":"n","x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "n");
  // A null body is accepted and reads as no body, while a number there is refused further down.
  auto plain = read_github_latest_release(R"({"tag_name":"v1","html_url":"u","body":null})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->body);
  // Each text is paired with a fragment of its error. A wrong type is refused in the required tag
  // as well as in the optional body, and text that ends too early is reported as such.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"tag_name":"v1"})", "missing field `html_url`"},
      {R"({"tag_name":"v1","html_url":"u","html_url":"w"})", "duplicate field `html_url`"},
      {R"({"tag_name":1,"html_url":"u"})", "invalid type"},
      {R"({"tag_name":"v1","html_url":"u","body":3})", "invalid type"},
      {"[", "EOF"},
  };
  for (const auto& [text, error] : refused) {
    auto read = read_github_latest_release(text);
    // Fatal, since error() may be read just after a failed read.
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().text().find(error), std::string::npos) << read.error().text();
  }
  EXPECT_TRUE(read_api_body<RedirectRequest>(kJson, R"({"text":"go","other":1})"));
  EXPECT_FALSE(read_api_body<RedirectRequest>(kJson, R"({"other":1})"));
}

}  // namespace
}  // namespace velmiros::api
