// The kernel handle over a real agent table: references, spawns bound to the calling agent,
// shared memory, events and trigger chains, and the lifecycle journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/triggers/trigger_engine.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/tools/files/memory_tools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using runtime::KernelHandleError;

struct HandleFixture : ::testing::Test {
  test_support::TestDir home;
  std::shared_ptr<memory::MemorySubstrate> memory;
  std::shared_ptr<AgentTable> kernel;
  std::vector<KernelEvent> published;
  std::mutex mutex;
  std::atomic<int> dispatched{0};
  std::vector<std::string> audit;

  void SetUp() override {
    auto opened = memory::open_memory_substrate(home.path() / "velmiros.db", 0.1f, {});
    ASSERT_TRUE(opened);
    memory = *opened;
    types::KernelConfig config;
    config.home_dir = home.path();
    AgentTableServices services;
    services.publish_event = [this](const KernelEvent& e) {
      std::lock_guard lock(mutex);
      published.push_back(e);
    };
    services.audit = [this](std::string agent, std::string action, std::string detail,
                            std::string outcome) {
      audit.push_back(agent + "|" + action + "|" + detail + "|" + outcome);
    };
    // Every custom event wakes the first agent (and the second, when set) as the trigger
    // engine would: a trigger does not fire on the events of its own wake-up turn. Each turn
    // publishes again, so a chain through both would never end on its own.
    services.evaluate_triggers = [this](const KernelEvent& e, std::optional<std::uint64_t>) {
      std::vector<TriggerMatch> out;
      if (!std::holds_alternative<types::CustomPayload>(e.payload)) return out;
      for (const auto& [target, trigger] :
           {std::pair{trigger_target, kFirstTrigger}, std::pair{second_target, kSecondTrigger}}) {
        if (!target || e.wake_trigger == trigger) continue;
        types::OrchestrationContext wake;
        wake.trace_id = "trigger-wake-" + base::to_string(trigger);
        out.push_back({wake, "woken", *target});
      }
      return out;
    };
    services.dispatch_message = [this](const AgentId& id, const std::string& message,
                                       std::optional<types::OrchestrationContext> context,
                                       std::stop_token) -> KernelOpResult<std::string> {
      ++dispatched;
      if (message == "woken") {
        // The tool publishes from a thread of its own, as tool calls may, through the handle
        // of the turn the wake started.
        std::thread([&] {
          auto handle = kernel->handle_for(id, wake_trigger_of(*context));
          EXPECT_TRUE(handle->publish_event("again", nlohmann::json::object()));
        }).join();
      }
      return "reply to " + message;
    };
    kernel = std::make_shared<AgentTable>(
        AgentTable::Options{std::move(config), memory, std::move(services), nullptr, nullptr});
  }

  AgentId spawn(const std::string& toml) {
    auto h = kernel->handle_for(std::nullopt);
    auto spawned = h->spawn_agent(toml, std::nullopt);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().text());
    return *base::parse_uuid(spawned->first);
  }

  std::optional<AgentId> trigger_target;
  std::optional<AgentId> second_target;
  static inline const base::Uuid kFirstTrigger = base::new_uuid_v4();
  static inline const base::Uuid kSecondTrigger = base::new_uuid_v4();
};

using KernelHandleTest = HandleFixture;

// The listing and the search read each entry in place in the registry's order (creation, then
// id); an agent killed before is in neither.
TEST_F(KernelHandleTest, ListingAndSearchFollowTheRegistryOrderAndLeaveOutAKilledAgent) {
  spawn("name = \"zulu\"\ndescription = \"Reads logs\"\ntags = [\"ops\"]\n");
  spawn("name = \"alpha\"\ntags = [\"Lab\"]\n[capabilities]\ntools = [\"web_fetch\"]\n");
  const AgentId gone = spawn("name = \"gone\"\ndescription = \"reads\"\n");
  spawn("name = \"mike\"\ndescription = \"Lab notes\"\n");
  auto h = kernel->handle_for(std::nullopt);
  ASSERT_TRUE(h->kill_agent(base::to_string(gone)));
  const auto names = [](const std::vector<runtime::AgentInfo>& agents) {
    std::vector<std::string> out;
    for (const auto& agent : agents) out.push_back(agent.name);
    return out;
  };
  const auto listed = h->list_agents();
  ASSERT_EQ(names(listed), (std::vector<std::string>{"zulu", "alpha", "mike"}));
  EXPECT_EQ(listed[0].description, "Reads logs");
  EXPECT_EQ(listed[0].tags, std::vector<std::string>{"ops"});
  EXPECT_EQ(listed[1].tools, std::vector<std::string>{"web_fetch"});
  EXPECT_EQ(listed[2].state, "Running");
  struct Case {
    const char* query;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"", {"zulu", "alpha", "mike"}},
      {"LAB", {"alpha", "mike"}},  // a tag, a description
      {"web_", {"alpha"}},         // a tool
      {"reads", {"zulu"}},         // the killed agent's description matches too
      {"ZU", {"zulu"}},            // a name
  };
  for (const auto& c : cases) EXPECT_EQ(names(h->find_agents(c.query)), c.found) << c.query;
}

TEST_F(KernelHandleTest, ReferencesListingAndKill) {
  auto id = spawn("name = \"researcher\"\ndescription = \"Finds Papers\"\ntags = [\"Lab\"]\n");
  auto h = kernel->handle_for(std::nullopt);
  EXPECT_EQ(*h->resolve_agent("researcher"), id);
  EXPECT_EQ(h->resolve_agent("Researcher").error(),
            KernelHandleError::agent_not_found("Agent not found: Researcher"));
  auto upper = base::to_string(id);
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_EQ(*h->resolve_agent("{" + upper + "}"), id);
  EXPECT_EQ(h->find_agents("PAPERS").size(), 1u);
  EXPECT_EQ(h->find_agents("").size(), 1u);
  EXPECT_EQ(h->list_agents().front().state, "Running");
  EXPECT_EQ(*h->send_to_agent("researcher", "hi"), "reply to hi");
  EXPECT_FALSE(h->agent_workspace(base::to_string(base::new_uuid_v4())));
  EXPECT_TRUE(h->agent_workspace("researcher"));

  EXPECT_EQ(h->kill_agent("").error(), KernelHandleError::invalid_input("Invalid agent ID"));
  ASSERT_TRUE(h->kill_agent(base::to_string(id)));
  EXPECT_EQ(
      h->kill_agent(base::to_string(id)).error(),
      KernelHandleError::agent_not_found("Kill failed: Agent not found: " + base::to_string(id)));

  // The lifecycle journal names no agent: one line per registration and removal.
  std::ifstream journal(home.path() / "product_telemetry" / "agent_lifecycle.jsonl");
  std::string line;
  std::vector<std::string> actions;
  while (std::getline(journal, line)) {
    auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["agent_mode"], "full");
    EXPECT_EQ(record.size(), 3u);
    actions.push_back(record["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"register", "remove"}));
}

TEST_F(KernelHandleTest, BoundHandleSpawnsUnderItsAgentWhateverParentTextItIsGiven) {
  auto parent = spawn("name = \"boss\"\n[capabilities]\ntools = [\"file_read\"]\n");
  auto stranger = spawn("name = \"stranger\"\n[capabilities]\ntools = [\"*\"]\n");
  auto bound = kernel->handle_for(parent);

  // Naming another parent, or none, does not escape the caller's grants.
  auto escalate = bound->spawn_agent("name = \"kid\"\n[capabilities]\ntools = [\"shell_exec\"]\n",
                                     base::to_string(stranger));
  ASSERT_FALSE(escalate);
  EXPECT_EQ(escalate.error(),
            KernelHandleError::denied(
                "Spawn failed: Capability denied: Privilege escalation denied: child requests "
                "ToolInvoke(\"shell_exec\") but parent does not have a matching grant"));
  auto child = bound->spawn_child_agent("name = \"kid\"\n", std::nullopt,
                                        {types::Capability::of(types::CapabilityKind::ToolAll)});
  ASSERT_TRUE(child) << child.error().text();
  auto entry = kernel->registry().agent_entry_snapshot(*base::parse_uuid(child->first));
  EXPECT_EQ(entry->parent, parent);
  EXPECT_EQ(entry->manifest.capabilities.tools, std::vector<std::string>{"file_read"});

  bound->append_audit(std::string("someone-else"), "pid_enforce", std::string(5000, 'x'), "denied");
  const auto& last = audit.back();
  EXPECT_TRUE(
      last.starts_with(base::to_string(parent) + "|ShellExec|shell_guard:pid_enforce|denied: "));
  EXPECT_EQ(last.size(), base::to_string(parent).size() + 1 + 9 + 1 + 23 + 1 + 8 + 1200);
}

TEST_F(KernelHandleTest, SharedMemoryIsOneKeySpace) {
  auto a = kernel->handle_for(base::new_uuid_v4());
  auto b = kernel->handle_for(base::new_uuid_v4());
  ASSERT_TRUE(a->memory_store("k", 1));
  ASSERT_TRUE(b->memory_store("k", 2));
  ASSERT_TRUE(b->memory_store("other", 3));
  EXPECT_EQ(**a->memory_recall("k"), 2);
  EXPECT_EQ(a->memory_list(std::nullopt)->size(), 2u);
  EXPECT_EQ(a->memory_list(std::string("k"))->size(), 1u);
}

// The knowledge tools of a turn go through the bound handle to the kernel's graph: the same
// relation twice is two rows, and a pattern that matches nothing is an answer, not a failure.
TEST_F(KernelHandleTest, KnowledgeToolsReachTheKernelsGraphThroughTheHandle) {
  runtime::tools::ToolContext context;
  const AgentId agent = base::new_uuid_v4();
  context.agent_id = base::to_string(agent);
  context.kernel = kernel->handle_for(agent);
  context.substrate = kernel->memory();
  using runtime::tools::knowledge_add_entity;
  using runtime::tools::knowledge_add_relation;
  using runtime::tools::knowledge_query;
  // "Entity '<name>' added with ID: <id>": relations join entities by id.
  auto id_of = [&](const char* name, const char* kind) {
    auto added = knowledge_add_entity({{"name", name}, {"entity_type", kind}}, context);
    EXPECT_TRUE(added) << added.error();
    return added ? added->substr(added->rfind(' ') + 1) : std::string{};
  };
  const nlohmann::json relation = {{"source", id_of("Ada", "person")},
                                   {"relation", "works_on"},
                                   {"target", id_of("Engine", "project")}};
  auto first = knowledge_add_relation(relation, context);
  auto second = knowledge_add_relation(relation, context);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_NE(first->substr(first->rfind(' ')), second->substr(second->rfind(' ')));

  auto found = knowledge_query({{"source", "Ada"}}, context);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->rfind("Found 2 match(es):", 0), 0u) << *found;
  EXPECT_EQ(*knowledge_query({{"source", "nobody"}}, context),
            "No matching knowledge graph entries found.");
}

TEST_F(KernelHandleTest, TasksAreClaimedByTheBoundAgentAndCompletedByAny) {
  auto worker = base::new_uuid_v4();
  auto poster = kernel->handle_for(base::new_uuid_v4());
  auto id = poster->task_post("t", "d", std::nullopt, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(id) << id.error().text();
  auto bound = kernel->handle_for(worker);
  // The agent text is the bound agent's, whatever the caller wrote.
  auto claimed = bound->task_claim("someone-else", std::nullopt, 0);
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "none" : claimed.error().text());
  // The board is shared: another agent may close the task too, and the last result stands.
  ASSERT_TRUE(kernel->handle_for(base::new_uuid_v4())->task_complete(*id, "other"));
  ASSERT_TRUE(bound->task_complete(*id, "done"));
  auto listed = bound->task_list(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["result"], "done");
}

TEST_F(KernelHandleTest, SpawnWithContextRecordsTheChildsContext) {
  auto parent = spawn("name = \"lead\"\n[capabilities]\nagent_spawn = true\n");
  auto bound = kernel->handle_for(parent);
  auto spawned = bound->spawn_agent_with_context("name = \"helper\"\n", std::nullopt, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto ctx = kernel->orchestration_context(*base::parse_uuid(spawned->first));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->orchestrator_id, parent);
  EXPECT_EQ(ctx->depth, 1u);
}

TEST_F(KernelHandleTest, RecordedTracesAreKeptAndBroadcastFromTheirAgent) {
  auto agent = spawn("name = \"planner\"\n");
  types::OrchestrationTraceEntry entry;
  entry.trace_id = "t1";
  entry.agent_id = agent;
  entry.event_type = {{"type", "plan_fallback"}};
  kernel->handle_for(agent)->record_orchestration_trace(entry);
  kernel->wait_for_trigger_tasks();

  ASSERT_EQ(kernel->orchestration_trace_snapshot().size(), 1u);
  EXPECT_EQ(kernel->orchestration_trace_snapshot()[0].trace_id, "t1");
  std::lock_guard lock(mutex);
  const auto traced = std::ranges::find_if(published, [](const KernelEvent& e) {
    return std::holds_alternative<types::OrchestrationTraceEntry>(e.payload);
  });
  ASSERT_NE(traced, published.end());
  EXPECT_EQ(traced->source, agent);
  EXPECT_FALSE(traced->target);
  EXPECT_EQ(std::get<types::OrchestrationTraceEntry>(traced->payload).event_type["type"],
            "plan_fallback");
}

TEST_F(KernelHandleTest, EventsCarryTheirBodiesAndTriggerChainsEnd) {
  auto agent = spawn("name = \"listener\"\n");
  auto h = kernel->handle_for(agent);
  std::string long_text(199, 'a');
  long_text += "\xc3\xa9";  // the 200th byte falls inside this character
  ASSERT_TRUE(h->notify_agent_event("ignored", "listener", long_text));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(published.size(), 1u);
    const auto& message = std::get<types::MessagePayload>(published[0].payload);
    EXPECT_EQ(message.content.size(), 199u);
    EXPECT_EQ(published[0].source, agent);
    EXPECT_EQ(published[0].target, agent);
  }

  trigger_target = agent;
  ASSERT_TRUE(h->publish_event("deploy", {{"x", 1}}));
  // The trigger turn publishes again on the agent's behalf; that event does not fire the
  // trigger whose wake-up turn raised it, so the loop ends after one turn.
  for (int i = 0; i < 5; ++i) kernel->wait_for_trigger_tasks();
  EXPECT_EQ(dispatched.load(), 1);

  // Two agents woken by each other's events: the chain is cut at its depth limit.
  const auto other = spawn("name = \"echo\"\n");
  second_target = other;
  dispatched = 0;
  ASSERT_TRUE(h->publish_event("deploy", {{"x", 2}}));
  for (int i = 0; i < 40; ++i) kernel->wait_for_trigger_tasks();
  EXPECT_GT(dispatched.load(), 2);
  EXPECT_LE(dispatched.load(), 2 * static_cast<int>(AgentTable::kMaxTriggerChainDepth));
  trigger_target.reset();
  second_target.reset();
  std::lock_guard lock(mutex);
  const auto& custom = std::get<types::CustomPayload>(published[1].payload);
  EXPECT_EQ(std::string(custom.bytes.begin(), custom.bytes.end()),
            "{\"data\":{\"x\":1},\"type\":\"deploy\"}");
}

// The model's description of the channel adapters: none registered, or each adapter in name
// order with what it needs for a recipient, as the configuration stands.
TEST(KernelHandleChannels, AdaptersAreDescribedInNameOrderWithTheirRecipientNotes) {
  constexpr std::string_view kHeader =
      "Registered outbound channel adapters (use the `channel` string with channel_send, "
      "channel_stream, or cron job `delivery`):\n";
  constexpr std::string_view kExamples =
      "\nCron `delivery` examples: {\"kind\":\"none\"}, {\"kind\":\"last_channel\"}, "
      "{\"kind\":\"channel\",\"channel\":\"telegram\",\"to\":\"<id>\"}.";
  struct Case {
    const char* name;
    std::vector<std::string> adapters;
    bool defaults_set;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none",
       {},
       false,
       "No channel adapters are registered yet. Enable a channel in ~/.velmiros/config.toml, "
       "reload config, then use channel_send / cron delivery with the adapter name (e.g. "
       "telegram, discord)."},
      {"without defaults",
       {"telegram", "slack", "discord"},
       false,
       std::string(kHeader) + "  • discord — pass recipient explicitly\n" +
           "  • slack — pass `recipient` unless your integration defines a default\n" +
           "  • telegram — set [channels.telegram].default_chat_id to omit recipient in "
           "channel_send\n" +
           std::string(kExamples)},
      {"with defaults",
       {"telegram", "discord"},
       true,
       std::string(kHeader) + "  • discord — default_channel_id is set\n" +
           "  • telegram — default_chat_id is set — recipient may be omitted in channel_send\n" +
           std::string(kExamples)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestDir home;
    auto opened = memory::open_memory_substrate(home.path() / "velmiros.db", 0.1f, {});
    ASSERT_TRUE(opened);
    types::KernelConfig config;
    config.home_dir = home.path();
    config.channels.telegram.emplace();
    config.channels.discord.emplace();
    if (c.defaults_set) {
      config.channels.telegram->default_chat_id = "42";
      config.channels.discord->default_channel_id = "7";
    }
    AgentTableServices services;
    services.channel_adapter_names = [names = c.adapters] { return names; };
    auto table = std::make_shared<AgentTable>(
        AgentTable::Options{std::move(config), *opened, std::move(services), nullptr, nullptr});
    EXPECT_EQ(table->handle_for(std::nullopt)->describe_channel_adapters(), c.expected);
  }
}

// A media or file send names the operation that failed, except for an unknown channel, which is
// told as the lookup tells it.
TEST(KernelHandleChannels, ASendFailureNamesTheOperationButAnUnknownChannelIsToldAsItIs) {
  test_support::TestDir home;
  auto opened = memory::open_memory_substrate(home.path() / "velmiros.db", 0.1f, {});
  ASSERT_TRUE(opened);
  types::KernelConfig config;
  config.home_dir = home.path();
  AgentTableServices services;
  services.channel_send_content =
      [](const std::string& channel, const std::string&, channels::ChannelContent,
         std::optional<std::string>) -> std::expected<void, channels::ChannelError> {
    if (channel == "slack") {
      return std::unexpected(channels::ChannelError{channels::ChannelErrorKind::Peer, "gone"});
    }
    return std::unexpected(channels::ChannelError{
        channels::ChannelErrorKind::NotFound,
        "Channel '" + channel + "' not found. Available channels: [\"slack\"]"});
  };
  auto table = std::make_shared<AgentTable>(
      AgentTable::Options{std::move(config), *opened, std::move(services), nullptr, nullptr});
  auto handle = table->handle_for(std::nullopt);
  struct Case {
    const char* channel;
    bool file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"slack", false, "Channel media send failed: gone"},
      {"slack", true, "Channel file send failed: gone"},
      {"irc", false, "Channel 'irc' not found. Available channels: [\"slack\"]"},
      {"irc", true, "Channel 'irc' not found. Available channels: [\"slack\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + (c.file ? " file" : " media"));
    auto sent = c.file ? handle->channel_send_file(c.channel, "u", {'a'}, "a.txt", "text/plain",
                                                   std::nullopt)
                       : handle->channel_send_media(c.channel, "u", "image",
                                                    "https://example.test/a.png", nullptr);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.error);
  }
}

// A product telemetry record goes to a file of the product_telemetry folder only under a name
// of letters, digits, "-", "." and "_"; an object gets today's day unless it carries one.
TEST_F(HandleFixture, ProductTelemetryTakesPlainNamesAndKeepsARecordsOwnDay) {
  struct Case {
    std::string file;
    nlohmann::json record;
    std::optional<std::string> line;  // none: nothing written
  };
  const std::vector<Case> cases = {
      {"usage-1_a.jsonl", {{"day", "2025-03-07"}, {"k", 1}}, R"({"day":"2025-03-07","k":1})"},
      {"list.jsonl", nlohmann::json::array({1, 2}), "[1,2]"},
      {"with space.jsonl", {{"k", 1}}, std::nullopt},
      {"na\xC3\xAFve.jsonl", {{"k", 1}}, std::nullopt},
      {"..", {{"k", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kernel->append_product_telemetry(c.file, c.record);
    const auto path = home.path() / "product_telemetry" / c.file;
    if (!c.line) {
      EXPECT_FALSE(std::filesystem::is_regular_file(path));
      continue;
    }
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, *c.line);
  }
  kernel->append_product_telemetry("dated.jsonl", {{"k", 2}});
  std::ifstream dated(home.path() / "product_telemetry" / "dated.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(dated, line));
  EXPECT_EQ(nlohmann::json::parse(line)["day"].get<std::string>().size(), 10u);

  // A record that cannot be written as JSON (text that is not UTF-8) is dropped; the records
  // around it are written in their order.
  for (const char* value : {"first", "\xFF\xFE", "last"}) {
    kernel->append_product_telemetry("mixed.jsonl", {{"day", "2025-03-07"}, {"v", value}});
  }
  std::ifstream mixed(home.path() / "product_telemetry" / "mixed.jsonl");
  std::vector<std::string> lines;
  for (std::string next; std::getline(mixed, next);) lines.push_back(next);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"day":"2025-03-07","v":"first"})",
                                             R"({"day":"2025-03-07","v":"last"})"}));
}

}  // namespace
}  // namespace velmiros::kernel
