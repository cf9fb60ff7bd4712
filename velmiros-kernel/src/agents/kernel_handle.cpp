// The kernel's side of `KernelHandle`: each operation converts the caller's plain arguments,
// calls the agent table, and turns failures into the operation's error: its kind, and the text
// the tool shows. A handle bound to an agent acts as that agent: spawns go under it, events and
// claims carry it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_names.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/agents/handle_errors.hpp"
#include "velmiros/kernel/agents/terminal_operations.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tools/files/memory_tools.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Built at the first call and then shared; initialising a local static is thread-safe, so handles
// on several threads may log at once.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// Shared by request_approval and grant_tool_once, so both refusals read alike.
constexpr std::string_view kNoApprovalChannel = "no approval channel is connected";
// The longest a knowledge-graph call waits for the database, as a tool waits for the stores.
constexpr std::chrono::seconds kKnowledgeWait{60};
// Used by ask_operator when the details carry no usable "timeout_secs": 300 seconds, five minutes.
constexpr std::uint64_t kDefaultQuestionSecs = 300;

// The three shared-memory operations read and write under this one id, whichever agent the handle
// is bound to. That is what lets a key stored by one agent be recalled by another.
const base::Uuid kSharedMemoryAgentId = memory::shared_memory_agent_id();

using runtime::KernelHandleError;

// For a kernel that is alive but has no such service set; a kernel that is gone is answered by
// missing() instead. T defaults to void so that operations without a result can write
// unavailable("cron_cancel") with no template argument.
template <class T = void>
runtime::HandleResult<T> unavailable(std::string_view operation) {
  return std::unexpected(KernelHandleError::unavailable(
      std::string(operation) + " is not available: its service is not running"));
}

// A store's failure behind the operation's words ("Memory store failed: ...").
KernelHandleError store_failure(std::string_view operation, const memory::MemoryError& error) {
  // The kind is Storage whatever kind the memory error had; only its text is carried over.
  return KernelHandleError::storage(std::string(operation) + " failed: " + error.text());
}

// A channel send's failure behind the operation's words; an unknown channel is told as it is.
KernelHandleError send_failure(const channels::ChannelError& error, std::string_view operation) {
  if (error.kind == channels::ChannelErrorKind::NotFound) return to_handle_error(error);
  return to_handle_error(error).prefixed(operation);
}

// The event of a graph memory write, made in the place it is handed on in with no provenance,
// which then takes the provenance's texts: a provenance made first and moved in would be moved
// once more at every level of the event.
KernelEvent graph_memory_write_event(
    const AgentId& id, const std::string& kind,
    std::optional<runtime::GraphMemoryWriteProvenance>& provenance) {
  KernelEvent event{id, std::nullopt,
                    types::SystemEvent{types::SystemEvent::GraphMemoryWrite{id, kind, {}}}};
  // Moves the texts out of the caller's optional, which stays engaged but must not be read for its
  // contents afterwards. Without a provenance the event keeps the empty one it was built with.
  if (provenance) {
    // Both std::get calls throw if the variant holds another type. They rely on the event having
    // been built just above with a GraphMemoryWrite inside a SystemEvent.
    auto& write = std::get<types::SystemEvent::GraphMemoryWrite>(
        std::get<types::SystemEvent>(event.payload).value);
    write.provenance.emplace(std::move(provenance->node_ids), std::move(provenance->node_kind),
                             std::move(provenance->reason), std::move(provenance->summary),
                             std::move(provenance->trace_id), std::move(provenance->tool_name));
  }
  return event;
}

// One handle serves one caller, or the kernel itself when no agent is bound. Each operation first
// turns the weak pointer into a shared one, and a kernel that is gone yields an Unavailable error
// or, where the return type has no room for an error, an empty or default value. Optional services
// are tested before use, and failures are converted by to_handle_error or given the operation's
// words. The handle's own fields are set at construction and not changed by the operations.
class AgentTableHandle final : public runtime::KernelHandle {
 public:
  // An empty caller means that the kernel's own code holds the handle: ids given as arguments are
  // then used as they come, and the checks on manifests and kills are skipped.
  AgentTableHandle(std::weak_ptr<AgentTable> kernel, std::optional<AgentId> caller,
                   std::optional<base::Uuid> wake_trigger, std::uint32_t trigger_depth)
      : kernel_(std::move(kernel)),
        caller_(caller),
        wake_trigger_(wake_trigger),
        trigger_depth_(trigger_depth) {}

  // The manifest is checked before anything is spawned. The given parent counts only on an unbound
  // handle, since acting() puts the bound agent in its place.
  runtime::HandleResult<runtime::SpawnedAgent> spawn_agent(
      const std::string& manifest_toml, std::optional<std::string> parent) override {
    auto k = lock();
    if (!k) return missing<runtime::SpawnedAgent>();
    if (auto refused = refuse_agent_manifest(*k, manifest_toml)) return std::unexpected(*refused);
    return k->spawn_agent_from_text(manifest_toml, acting(std::move(parent)));
  }

  // Resolves the target, notes the message on the bus, then sends it with no orchestration
  // context. send_to_agent_traced follows the same steps with a context and a stop token.
  runtime::HandleResult<std::string> send_to_agent(const std::string& ref,
                                                   const std::string& message) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    // Comes before the send, so the bus shows the message even if the send then fails; a target
    // that doesn't resolve leaves no trace there.
    note_agent_message(*k, *id, message);
    auto reply = k->send_message(*id, message, std::nullopt);
    if (!reply) return std::unexpected(to_handle_error(reply.error()).prefixed("Send failed: "));
    return *reply;
  }

  // A message from the calling agent to another goes on the bus too, where the comms feed and
  // its graph of who talks to whom find it.
  void note_agent_message(AgentTable& table, const AgentId& target, const std::string& message) {
    // Without a bound agent there is no sender to name, and a message to oneself is no exchange
    // between two agents, so neither is published.
    if (!caller_ || *caller_ == target) return;
    types::MessagePayload payload;
    // Only the copy on the bus is shortened, to at most 200 bytes and at a character boundary, so
    // that no multi-byte character is split. The send still gets the whole message.
    payload.content = message.substr(0, text::floor_char_boundary(message, 200));
    payload.role = types::MessageSenderRole::Agent;
    table.publish_event(KernelEvent{*caller_, target, std::move(payload)});
  }

  // Only publishes an event: the target isn't sent the text through send_message, and no reply is
  // awaited. The text is cut to 200 bytes as in note_agent_message.
  runtime::HandleResult<void> notify_agent_event(const std::string& sender, const std::string& ref,
                                                 const std::string& text) override {
    auto k = lock();
    if (!k) return missing<void>();
    // The bound agent wins over the sender argument, which is parsed only on an unbound handle. A
    // bound handle given "x" as sender therefore still succeeds under its own id, while an unbound
    // one answers InvalidInput.
    std::optional<base::Uuid> from = caller_;
    if (!from) from = base::parse_uuid_any_form(sender);
    if (!from) {
      return std::unexpected(KernelHandleError::invalid_input("Invalid from_agent_id: " + sender));
    }
    auto target = k->resolve_agent(ref);
    if (!target) return std::unexpected(to_handle_error(target.error()));
    types::MessagePayload payload;
    payload.content = text.substr(0, text::floor_char_boundary(text, 200));
    payload.role = types::MessageSenderRole::Agent;
    k->publish_event(KernelEvent{*from, *target, std::move(payload)});
    return {};
  }

  // The return type has no place for an error, so a kernel that is gone looks the same as one
  // without agents.
  std::vector<runtime::AgentInfo> list_agents() override {
    auto k = lock();
    std::vector<runtime::AgentInfo> out;
    if (!k) return out;
    k->registry().read_each_entry(
        [&](const AgentEntry& entry) { out.push_back(agent_info(entry)); });
    return out;
  }

  // Takes an id in text form and not a name: the text is parsed, not passed to resolve_agent. The
  // permission check comes before the kill, so a refusal leaves the target untouched.
  runtime::HandleResult<void> kill_agent(const std::string& id) override {
    auto k = lock();
    if (!k) return missing<void>();
    auto parsed = base::parse_uuid_any_form(id);
    if (!parsed) return std::unexpected(KernelHandleError::invalid_input("Invalid agent ID"));
    // An unbound handle belongs to the kernel's own code and ends agents without a grant. The test
    // also protects kill_refusal, which dereferences caller_.
    if (caller_) {
      if (auto refused = kill_refusal(*k, *parsed)) return std::unexpected(*refused);
    }
    if (auto killed = k->kill_agent(*parsed); !killed) {
      return std::unexpected(to_handle_error(killed.error()).prefixed("Kill failed: "));
    }
    return {};
  }

  runtime::HandleResult<void> memory_store(const std::string& key,
                                           const nlohmann::json& value) override {
    auto k = lock();
    if (!k) return missing<void>();
    if (auto r = k->memory()->kv().kv_set(kSharedMemoryAgentId, key, value); !r) {
      return std::unexpected(store_failure("Memory store", r.error()));
    }
    return {};
  }

  // Two layers of result: the outer error means that the store failed, while the inner optional is
  // the store's own answer for the key.
  runtime::HandleResult<std::optional<nlohmann::json>> memory_recall(
      const std::string& key) override {
    auto k = lock();
    if (!k) return missing<std::optional<nlohmann::json>>();
    auto r = k->memory()->kv().kv_get(kSharedMemoryAgentId, key);
    if (!r) return std::unexpected(store_failure("Memory recall", r.error()));
    return *r;
  }

  runtime::HandleResult<std::vector<std::pair<std::string, nlohmann::json>>> memory_list(
      std::optional<std::string> prefix) override {
    auto k = lock();
    if (!k) return missing<std::vector<std::pair<std::string, nlohmann::json>>>();
    auto r = k->memory()->kv().kv_list(kSharedMemoryAgentId);
    if (!r) return std::unexpected(store_failure("Memory list", r.error()));
    // The whole list is read first and filtered afterwards. With the prefix "job." the key "job.1"
    // stays and "jobs" goes; an empty prefix keeps every entry, as every text starts with it.
    if (prefix) std::erase_if(*r, [&](const auto& e) { return !e.first.starts_with(*prefix); });
    return *r;
  }

  // An agent matches when the query occurs anywhere in its name, a tag, a tool its manifest names
  // or its description, case ignored: "ops" finds "DevOps". An empty query matches every agent,
  // since an empty text is found at position 0.
  std::vector<runtime::AgentInfo> find_agents(const std::string& query) override {
    auto k = lock();
    std::vector<runtime::AgentInfo> out;
    if (!k) return out;
    // Lowered once, outside the walk over the registry; `has` lowers the other side for each
    // comparison.
    const std::string q = text::unicode_lower(query);
    const auto has = [&](const std::string& text) {
      return text::unicode_lower(text).find(q) != std::string::npos;
    };
    k->registry().read_each_entry([&](const AgentEntry& entry) {
      if (has(entry.name) || std::ranges::any_of(entry.tags, has) ||
          std::ranges::any_of(entry.manifest.capabilities.tools, has) ||
          has(entry.manifest.description)) {
        out.push_back(agent_info(entry));
      }
    });
    return out;
  }

  // Queues the task and waits for the store's answer, at most 60 seconds, so that the caller gets
  // the result or an error and not a pending operation.
  runtime::HandleResult<std::string> task_post(const std::string& title,
                                               const std::string& description,
                                               std::optional<std::string> assignee,
                                               std::optional<std::string> creator,
                                               std::optional<nlohmann::json> payload,
                                               std::int64_t priority) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    // A bound agent is entered as the creator even if the caller named another; the given creator
    // counts only on an unbound handle.
    if (caller_) creator = base::to_string(*caller_);
    auto r =
        k->memory()
            ->enqueue_task_async(title, description, assignee.value_or(""), creator.value_or(""),
                                 payload.value_or(nlohmann::json::object()), priority)
            .wait(std::chrono::seconds(60));
    if (!r) return std::unexpected(store_failure("Task post", r.error()));
    return *r;
  }

  runtime::HandleResult<std::optional<nlohmann::json>> task_claim(
      const std::string& agent, std::optional<std::string> trace_id,
      std::uint8_t strategy) override {
    auto k = lock();
    if (!k) return missing<std::optional<nlohmann::json>>();
    // Numbers other than 1 and 2 fall back to Default without an error, so 0 and 7 behave alike.
    const auto claim = strategy == 1   ? memory::TaskClaimStrategy::PreferUnassigned
                       : strategy == 2 ? memory::TaskClaimStrategy::StickyOnly
                                       : memory::TaskClaimStrategy::Default;
    // On a bound handle the claim is made in the bound agent's name, whatever agent the argument
    // gives.
    auto r = k->memory()->tasks().next_pending_task(acting_agent(agent), trace_id, claim);
    if (!r) return std::unexpected(store_failure("Task claim", r.error()));
    return *r;
  }
  runtime::HandleResult<void> task_complete(const std::string& task_id,
                                            const std::string& result) override {
    auto k = lock();
    if (!k) return missing<void>();
    if (auto r = k->memory()->tasks().complete_task(task_id, result); !r) {
      return std::unexpected(store_failure("Task complete", r.error()));
    }
    return {};
  }
  runtime::HandleResult<std::vector<nlohmann::json>> task_list(
      std::optional<std::string> status) override {
    auto k = lock();
    if (!k) return missing<std::vector<nlohmann::json>>();
    auto r = k->memory()->tasks().list_tasks(status);
    if (!r) return std::unexpected(store_failure("Task list", r.error()));
    return *r;
  }

  // Packs an event of the caller's own type into a custom payload and fires the triggers that
  // match it, unlike notify_agent_event, which only publishes.
  runtime::HandleResult<void> publish_event(const std::string& event_type,
                                            const nlohmann::json& payload) override {
    auto k = lock();
    if (!k) return missing<void>();
    // Type and data are wrapped in one object. Type "done" with data {"n":1} is serialised as
    // {"data":{"n":1},"type":"done"}, because nlohmann::json keeps its keys sorted.
    nlohmann::json body = {{"type", event_type}, {"data", payload}};
    std::string bytes;
    // dump() throws on a string that isn't valid UTF-8. Catching it here turns such a payload into
    // an InvalidInput answer, with no event published.
    try {
      bytes = body.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(
          KernelHandleError::invalid_input(std::string("Serialize failed: ") + e.what()));
    }
    types::CustomPayload custom{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    // The event's first field is a fresh id here and not the agent's; the bound agent goes along
    // as a separate argument. The wake trigger and depth tie the event to the chain that led to
    // this turn.
    k->publish_and_fire_triggers(KernelEvent{base::new_uuid_v4(), std::nullopt, std::move(custom),
                                             wake_trigger_, trigger_depth_},
                                 caller_);
    return {};
  }

  // Raises one event for the write and, for three kinds with usable provenance, a second and more
  // specific notice. An agent that doesn't resolve stops both.
  runtime::HandleResult<void> notify_graph_memory_write(
      const std::string& ref, const std::string& kind,
      std::optional<runtime::GraphMemoryWriteProvenance> provenance) override {
    auto k = lock();
    if (!k) return missing<void>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    // The notice that follows the write takes its copies first, so that the write's own event
    // can take the provenance's texts.
    std::optional<types::SystemEvent> follow;
    // Makes nodes[0] valid to read below and keeps a notice from going out with an empty id. When
    // the test fails, the write's own event is still published.
    if (provenance && !provenance->node_ids.empty() && !provenance->node_ids.front().empty()) {
      const auto& nodes = provenance->node_ids;
      if (kind == "trajectory") {
        // The second node is optional: nodes ["t1"] give no second id, ["t1","e2"] give "e2", and
        // further nodes are ignored.
        follow.emplace(types::SystemEvent::TrajectoryRecorded{
            *id, nodes[0], nodes.size() >= 2 ? std::optional<std::string>(nodes[1]) : std::nullopt,
            provenance->summary});
      } else if (kind == "failure") {
        // Copies the texts, as the write's event still needs the originals.
        follow.emplace(types::SystemEvent::FailureLearned{*id, nodes[0], provenance->tool_name,
                                                          provenance->reason, provenance->summary});
      } else if (kind == "improvement_proposal") {
        // The notice needs a real trace id. Surrounding white space is tolerated, but a missing or
        // unparsable id means that only the write's event goes out.
        auto trace = provenance->trace_id
                         ? base::parse_uuid_any_form(text::trim_white_space(*provenance->trace_id))
                         : std::nullopt;
        if (trace) {
          follow.emplace(types::SystemEvent::ImprovementProposalAdopted{
              *id, *trace, nodes[0], provenance->node_kind.value_or("")});
        }
      }
    }
    // From here on the provenance's texts are spent, so whatever needs them has to be copied above
    // this line.
    KernelEvent write = graph_memory_write_event(*id, kind, provenance);
    // The builder doesn't know the handle's chain, so trigger and depth are added here, before
    // publishing. Left out, the event would not carry the trigger turn it came from.
    write.wake_trigger = wake_trigger_;
    write.trigger_depth = trigger_depth_;
    k->publish_and_fire_triggers(std::move(write), caller_);
    // Sent second, so the write is published before the notice that interprets it. Both carry the
    // same trigger and depth, as siblings in one chain.
    if (follow) {
      k->publish_and_fire_triggers(
          KernelEvent{*id, std::nullopt, std::move(*follow), wake_trigger_, trigger_depth_},
          caller_);
    }
    return {};
  }

  // Hands the entity to the same helpers the tools use and returns their result unchanged, so no
  // operation words are put before an error here. The two operations that follow work alike, with
  // the same 60-second limit.
  runtime::HandleResult<std::string> knowledge_add_entity(memory::KnowledgeEntity entity) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    return runtime::tools::add_knowledge_entity(*k->memory(), std::move(entity), kKnowledgeWait);
  }
  runtime::HandleResult<std::string> knowledge_add_relation(
      memory::KnowledgeRelation relation) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    return runtime::tools::add_knowledge_relation(*k->memory(), std::move(relation),
                                                  kKnowledgeWait);
  }
  runtime::HandleResult<std::vector<memory::KnowledgeMatch>> knowledge_query(
      memory::KnowledgePattern pattern) override {
    auto k = lock();
    if (!k) return missing<std::vector<memory::KnowledgeMatch>>();
    return runtime::tools::query_knowledge(*k->memory(), std::move(pattern), kKnowledgeWait);
  }
  runtime::HandleResult<std::string> cron_create(const std::string& agent,
                                                 const nlohmann::json& description) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    // A service that isn't set is told apart from a failing one: the first is Unavailable with the
    // operation's name, the second keeps the kind of the cron error. The other cron operations
    // follow the same pattern.
    if (!k->services().cron_create) return unavailable<std::string>("cron_create");
    auto created = k->services().cron_create(agent, description);
    if (!created) return std::unexpected(to_handle_error(created.error()));
    // Moves the value out of the local result; returning *created alone would copy the text.
    return std::move(*created);
  }
  runtime::HandleResult<std::vector<nlohmann::json>> cron_list(const std::string& agent) override {
    auto k = lock();
    if (!k) return missing<std::vector<nlohmann::json>>();
    if (!k->services().cron_list) return unavailable<std::vector<nlohmann::json>>("cron_list");
    auto jobs = k->services().cron_list(agent);
    if (!jobs) return std::unexpected(to_handle_error(jobs.error()));
    return std::move(*jobs);
  }
  runtime::HandleResult<void> cron_cancel(const std::string& job_id) override {
    auto k = lock();
    if (!k) return missing<void>();
    if (!k->services().cron_cancel) return unavailable("cron_cancel");
    if (auto cancelled = k->services().cron_cancel(job_id); !cancelled) {
      return std::unexpected(to_handle_error(cancelled.error()));
    }
    return {};
  }
  // Builds a text to be read and not parsed: one line for each adapter with a hint about its
  // recipient, then examples for cron delivery. Without adapters it explains how to enable one.
  std::string describe_channel_adapters() override {
    auto k = lock();
    std::vector<std::string> names;
    // The list stays empty if the kernel is gone, the service isn't set or no adapter is
    // registered, and all three lead to the closing text below.
    if (k && k->services().channel_adapter_names) names = k->services().channel_adapter_names();
    if (!names.empty()) {
      // Sorted, so the same set of adapters gives the same text in whatever order the service
      // lists them.
      std::ranges::sort(names);
      const auto& channels = k->config().channels;
      std::string out =
          "Registered outbound channel adapters (use the `channel` string with channel_send, "
          "channel_stream, or cron job `delivery`):\n";
      for (const auto& name : names) {
        // The general hint, replaced below for the two channels whose configuration can hold a
        // default recipient.
        std::string note = "pass `recipient` unless your integration defines a default";
        if (name == "discord") {
          // The channel's section is optional, so its presence is tested before the default inside
          // it is read.
          note = channels.discord && channels.discord->default_channel_id
                     ? "default_channel_id is set"
                     : "pass recipient explicitly";
        } else if (name == "telegram") {
          note = channels.telegram && channels.telegram->default_chat_id
                     ? "default_chat_id is set — recipient may be omitted in channel_send"
                     : "set [channels.telegram].default_chat_id to omit recipient in channel_send";
        }
        out += "  • " + name + " — " + note + "\n";
      }
      return out +
             "\nCron `delivery` examples: {\"kind\":\"none\"}, {\"kind\":\"last_channel\"}, "
             "{\"kind\":\"channel\",\"channel\":\"telegram\",\"to\":\"<id>\"}.";
    }
    return "No channel adapters are registered yet. Enable a channel in ~/.velmiros/config.toml, "
           "reload config, then use channel_send / cron delivery with the adapter name (e.g. "
           "telegram, discord).";
  }
  // The approval policy in force (hot reload included); a kernel that is gone asks for
  // approval, so nothing runs unasked while it shuts down.
  bool requires_approval(std::string_view tool) override {
    auto k = lock();
    return !k || k->requires_approval(tool);
  }
  // The call waits for a human's decision through the approval manager; an "Allow once"
  // prompt has no channel yet and is refused instead of running unasked.
  runtime::HandleResult<bool> request_approval(std::string_view agent_id,
                                               std::string_view tool_name,
                                               std::string_view summary) override {
    auto k = lock();
    if (!k) return std::unexpected(KernelHandleError::unavailable(std::string(kNoApprovalChannel)));
    return k->request_approval(std::string(agent_id), std::string(tool_name), std::string(summary));
  }
  runtime::HandleResult<runtime::ToolGrantDecision> grant_tool_once(
      std::string_view agent_id, std::string_view tool_name, std::string_view tool_use_id,
      std::string_view summary) override {
    auto k = lock();
    // A kernel that is gone and a prompt service that isn't set get the same answer, as neither
    // leaves anyone to ask.
    if (!k || !k->services().grant_tool_once) {
      return std::unexpected(KernelHandleError::unavailable(std::string(kNoApprovalChannel)));
    }
    // The grant is asked for in the bound agent's name, with the given id used only on an unbound
    // handle.
    return k->services().grant_tool_once(acting_agent(std::string(agent_id)),
                                         std::string(tool_name), std::string(tool_use_id),
                                         std::string(summary));
  }
  runtime::HandleResult<std::vector<nlohmann::json>> hand_list() override {
    auto listed = hand_operation("list", nlohmann::json::object());
    if (!listed) return std::unexpected(std::move(listed.error()));
    // The service has to answer "list" with a JSON array, since nlohmann's conversion to a vector
    // throws for any other type, null included.
    return listed->get<std::vector<nlohmann::json>>();
  }
  runtime::HandleResult<nlohmann::json> hand_install(const std::string& definition_toml,
                                                     const std::string& skill_text) override {
    // The keys "toml" and "skill" are the contract with the hands service, as are the keys in the
    // operations below: a key renamed here must be renamed there.
    return hand_operation("install", {{"toml", definition_toml}, {"skill", skill_text}});
  }
  runtime::HandleResult<nlohmann::json> hand_activate(
      const std::string& hand_id, const std::map<std::string, nlohmann::json>& settings) override {
    // Starts as an object so that empty settings are sent as {}; a default-constructed json would
    // be sent as null.
    nlohmann::json config = nlohmann::json::object();
    for (const auto& [key, value] : settings) config[key] = value;
    return hand_operation("activate", {{"hand_id", hand_id}, {"config", std::move(config)}});
  }
  runtime::HandleResult<nlohmann::json> hand_status(const std::string& hand_id) override {
    return hand_operation("status", {{"hand_id", hand_id}});
  }
  runtime::HandleResult<void> hand_deactivate(const std::string& instance_id) override {
    // Only success or failure matters to the caller, so the value the service answers with is
    // dropped.
    auto done = hand_operation("deactivate", {{"instance_id", instance_id}});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> list_a2a_agents() override {
    auto k = lock();
    if (!k || !k->services().list_a2a_agents) return {};
    return k->services().list_a2a_agents();
  }
  // An empty result covers a missing kernel, a missing service and whatever the service itself
  // answers with nothing, so a caller can't tell these apart.
  std::optional<std::string> get_a2a_agent_url(const std::string& name) override {
    auto k = lock();
    if (!k || !k->services().a2a_agent_url) return std::nullopt;
    return k->services().a2a_agent_url(name);
  }
  std::optional<std::string> channel_default_recipient(const std::string& channel) override {
    auto k = lock();
    if (!k || !k->services().channel_default_recipient) return std::nullopt;
    return k->services().channel_default_recipient(channel);
  }
  // Errors go back without words of the operation in front, unlike those of the media and file
  // variants below.
  runtime::HandleResult<std::string> channel_send(const std::string& channel,
                                                  const std::string& recipient,
                                                  const std::string& message,
                                                  std::optional<std::string> thread) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    if (!k->services().channel_send) return unavailable<std::string>("channel_send");
    auto sent = k->services().channel_send(channel, recipient, message, std::move(thread));
    if (!sent) return std::unexpected(to_handle_error(sent.error()));
    return std::move(*sent);
  }
  // `extra` holds the optional "caption", "filename" and "thread_id" texts.
  runtime::HandleResult<std::string> channel_send_media(const std::string& channel,
                                                        const std::string& recipient,
                                                        const std::string& kind,
                                                        const std::string& url,
                                                        const nlohmann::json& extra) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    if (!k->services().channel_send_content) return unavailable<std::string>("channel_send_media");
    // Reads an optional text and treats a value of another type as absent, so a "thread_id" of 42
    // is ignored. The contains() test has to come before the index: on a const json, operator[]
    // with a missing key is undefined behaviour.
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!extra.is_object() || !extra.contains(key) || !extra[key].is_string())
        return std::nullopt;
      return extra[key].get<std::string>();
    };
    channels::ChannelContent content;
    // The kinds are matched exactly, so "Image" is refused, and that happens before anything is
    // handed to the service.
    if (kind == "image") {
      content.value = channels::ChannelContent::Image{url, text_of("caption")};
    } else if (kind == "file") {
      // The service gets a name in any case: without a "filename" text the file is called "file".
      content.value = channels::ChannelContent::File{url, text_of("filename").value_or("file")};
    } else {
      return std::unexpected(KernelHandleError::invalid_input("Unsupported media type: '" + kind +
                                                              "'. Use 'image' or 'file'."));
    }
    auto sent = k->services().channel_send_content(channel, recipient, std::move(content),
                                                   text_of("thread_id"));
    if (!sent) return std::unexpected(send_failure(sent.error(), "Channel media send failed: "));
    // The confirmation is composed here from the arguments; the service's own answer is used only
    // to see whether the send worked.
    return kind + " sent to " + recipient + " via " + channel;
  }
  // Goes through the same service as channel_send_media, but carries the bytes themselves where
  // the other hands over a URL.
  runtime::HandleResult<std::string> channel_send_file(const std::string& channel,
                                                       const std::string& recipient,
                                                       const std::vector<std::uint8_t>& bytes,
                                                       const std::string& file_name,
                                                       const std::string& media_type,
                                                       std::optional<std::string> thread) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    // The message names the operation the caller asked for, not the shared service behind it.
    if (!k->services().channel_send_content) return unavailable<std::string>("channel_send_file");
    channels::ChannelContent content;
    // The bytes are copied into a string, which serves as a byte container and may hold zeros,
    // because the range constructor takes the length from the iterators.
    content.value = channels::ChannelContent::FileData{std::string(bytes.begin(), bytes.end()),
                                                       file_name, media_type};
    auto sent = k->services().channel_send_content(channel, recipient, std::move(content),
                                                   std::move(thread));
    if (!sent) return std::unexpected(send_failure(sent.error(), "Channel file send failed: "));
    return "File '" + file_name + "' sent to " + recipient + " via " + channel;
  }

  // Accepts an id only; a text that doesn't parse as one, such as a name, is ignored without a
  // word.
  void touch_agent(const std::string& id) override {
    auto k = lock();
    if (!k) return;
    // Touching an unknown or removed agent is nothing to report to the tool.
    if (auto parsed = base::parse_uuid_any_form(id)) (void)k->registry().touch(*parsed);
  }
  // Returns a copy, so the caller holds no reference into a kernel that may go away. A missing
  // kernel gives the default configuration.
  types::LlmConfig llm_config() override {
    auto k = lock();
    return k ? k->config().llm : types::LlmConfig{};
  }
  std::optional<std::string> provider_base_url(const std::string& provider) override {
    auto k = lock();
    if (!k) return std::nullopt;
    return k->lookup_provider_url(provider);
  }
  runtime::HandleResult<runtime::SharedLlmDriver> cached_driver(
      const runtime::DriverConfig& config) override {
    auto k = lock();
    if (!k) return missing<runtime::SharedLlmDriver>();
    // Already a handle result, so the error needs no conversion; the same holds for delegate_task
    // and the pool worker.
    return k->cached_driver(config);
  }

  runtime::HandleResult<runtime::SpawnedAgent> spawn_child_agent(
      const std::string& manifest_toml, std::optional<std::string> parent,
      const std::vector<types::Capability>&) override {
    // The parent's grants are the kernel's record of them, not a list the caller hands in.
    auto k = lock();
    if (!k) return missing<runtime::SpawnedAgent>();
    // The same check as in spawn_agent, made before the kernel looks at the parent's grants.
    if (auto refused = refuse_agent_manifest(*k, manifest_toml)) return std::unexpected(*refused);
    return k->spawn_child_agent(manifest_toml, acting(std::move(parent)));
  }

  runtime::HandleResult<base::Uuid> resolve_agent(const std::string& ref) override {
    auto k = lock();
    if (!k) return missing<base::Uuid>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    return *id;
  }

  // Like send_to_agent, with the orchestration context handed on and a stop token that lets the
  // caller ask the send to end early.
  runtime::HandleResult<std::string> send_to_agent_traced(
      const std::string& ref, const std::string& message,
      const std::optional<types::OrchestrationContext>& context, std::stop_token stop) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    note_agent_message(*k, *id, message);
    auto reply = k->send_message(*id, message, context, std::move(stop));
    if (!reply) return std::unexpected(to_handle_error(reply.error()).prefixed("Send failed: "));
    return *reply;
  }

  // Spawns as spawn_agent does, then records the orchestration context for the new agent. A failed
  // spawn records nothing.
  runtime::HandleResult<runtime::SpawnedAgent> spawn_agent_with_context(
      const std::string& manifest_toml, std::optional<std::string> parent,
      std::optional<types::OrchestrationContext> context) override {
    auto k = lock();
    if (!k) return missing<runtime::SpawnedAgent>();
    if (auto refused = refuse_agent_manifest(*k, manifest_toml)) return std::unexpected(*refused);
    // Settled once and kept, so that the spawn and the record below name the same parent.
    parent = acting(std::move(parent));
    auto spawned = k->spawn_agent_from_text(manifest_toml, parent);
    if (!spawned) return spawned;
    // The spawn reports the id as text, while the record needs it parsed.
    if (auto id = base::parse_uuid_any_form(spawned->first)) {
      k->record_spawn_orchestration_context(*id, parent, std::move(context));
    }
    return spawned;
  }

  std::vector<runtime::AgentInfo> delegation_candidates(
      const std::vector<types::Capability>& required, const std::vector<std::string>& preferred,
      const std::vector<base::Uuid>& exclude) override {
    auto k = lock();
    if (!k) return {};
    return k->delegation_candidates(required, preferred, exclude);
  }
  runtime::HandleResult<base::Uuid> delegate_task(
      const std::string& task, const std::vector<types::Capability>& required,
      const std::vector<std::string>& preferred, runtime::DelegationStrategy strategy,
      const runtime::DelegateOptions& options) override {
    auto k = lock();
    if (!k) return missing<base::Uuid>();
    return k->delegate_task(task, required, preferred, strategy, options);
  }
  std::vector<nlohmann::json> list_agent_pools() override {
    auto k = lock();
    if (!k) return {};
    return k->list_agent_pools();
  }
  // Takes the name of a pool and no manifest text, so there is nothing here for
  // refuse_agent_manifest to read. The parent is still the bound agent if there is one.
  runtime::HandleResult<runtime::SpawnedAgent> spawn_pool_worker(
      const std::string& pool, std::optional<std::string> parent) override {
    auto k = lock();
    if (!k) return missing<runtime::SpawnedAgent>();
    return k->spawn_pool_worker(pool, acting(std::move(parent)));
  }
  void record_orchestration_trace(types::OrchestrationTraceEntry event) override {
    // The trace entry is dropped silently if the kernel is gone, as the operation has no way to
    // report it.
    if (auto k = lock()) k->record_orchestration_trace(std::move(event));
  }
  runtime::HandleResult<void> set_agent_orchestration_context(
      const std::string& ref, types::OrchestrationContext context) override {
    auto k = lock();
    if (!k) return missing<void>();
    if (auto set = k->set_agent_orchestration_context(ref, std::move(context)); !set) {
      return std::unexpected(to_handle_error(set.error()));
    }
    return {};
  }

  void append_audit(std::optional<std::string> agent, const std::string& guard,
                    const std::string& command, const std::string& verdict) override {
    auto k = lock();
    if (!k) return;
    // The bound agent is entered whatever the argument says; an unbound handle without an agent is
    // entered as "unknown".
    if (caller_) agent = base::to_string(*caller_);
    // Guard "path", verdict "denied" and command "rm x" give the texts "shell_guard:path" and
    // "denied: rm x". Only the command is cut, at a character boundary within 1200 bytes, so a
    // long command can't push the verdict out of the entry.
    k->append_audit_entry(
        agent.value_or("unknown"), "ShellExec", "shell_guard:" + guard,
        verdict + ": " + command.substr(0, text::floor_char_boundary(command, 1200)));
  }
  void record_product_telemetry(const std::string& file_name,
                                const nlohmann::json& record) override {
    if (auto k = lock()) k->append_product_telemetry(file_name, record);
  }
  std::shared_ptr<runtime::tools::ChildPidRegistry> child_process_registry() override {
    auto k = lock();
    // With the kernel gone each call makes a new, empty registry, so the caller still has an
    // object to work with, but one it shares with nobody.
    return k ? k->child_processes() : std::make_shared<runtime::tools::ChildPidRegistry>();
  }
  // Puts a question to the operator through the service. The details may hold "options" and
  // "timeout_secs"; entries of the wrong type are passed over and don't fail the call.
  runtime::HandleResult<std::string> ask_operator(const std::string& agent,
                                                  const std::string& question,
                                                  const nlohmann::json& details) override {
    auto k = lock();
    if (!k) return missing<std::string>();
    if (!k->services().ask_operator) return unavailable<std::string>("ask_operator");
    // Stays empty if "options" is missing or no array, while an empty array gives an empty list,
    // so the service can tell the two apart. Elements that aren't texts are skipped: ["yes", 3,
    // "no"] gives two options.
    std::optional<std::vector<std::string>> options;
    if (auto it = details.find("options"); it != details.end() && it->is_array()) {
      options.emplace();
      for (const auto& option : *it) {
        if (option.is_string()) options->push_back(option.get<std::string>());
      }
    }
    std::uint64_t timeout = kDefaultQuestionSecs;
    // Only a whole number from 0 upwards replaces the default: 60 and 0 are taken as given, while
    // -5, 12.5 and "60" leave 300. The sign is tested on the signed value, because reading -5 as
    // unsigned would give an enormous timeout.
    if (auto it = details.find("timeout_secs");
        it != details.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      timeout = it->get<std::uint64_t>();
    }
    auto answer =
        k->services().ask_operator(acting_agent(agent), question, std::move(options), timeout);
    if (!answer) return std::unexpected(to_handle_error(answer.error()));
    return std::move(*answer);
  }
  // Answers false unless it finds a reason to allow: the target is the caller itself, or a grant
  // covers it. A missing kernel and an unknown target are therefore refusals.
  bool may_message_agent(const std::string& ref) override {
    auto k = lock();
    // An unbound handle is refused here, in contrast to kill_agent, which lets it pass: there is
    // no agent whose grants could be looked up.
    if (!k || !caller_) return false;
    auto target = k->resolve_agent(ref);
    if (!target) return false;
    // An agent may message itself without any grant.
    if (*target == *caller_) return true;
    // A grant may name its target by id or by agent name, so both forms are wanted and covering
    // either is enough. If the entry is gone by now, only the id is compared.
    std::vector<types::Capability> wanted{types::Capability::with_text(
        types::CapabilityKind::AgentMessage, base::to_string(*target))};
    if (auto entry = k->registry().agent_entry_snapshot(*target)) {
      wanted.push_back(
          types::Capability::with_text(types::CapabilityKind::AgentMessage, entry->name));
    }
    for (const auto& grant : k->granted_capabilities(*caller_)) {
      for (const auto& want : wanted) {
        if (types::capability_covers(grant, want)) return true;
      }
    }
    return false;
  }
  bool mission_enabled(const std::string& ref) override {
    auto k = lock();
    return k && k->mission_enabled(ref);
  }
  // Empty if the kernel is gone, the agent doesn't resolve, its entry vanished after resolving, or
  // its manifest sets no workspace.
  std::optional<std::filesystem::path> agent_workspace(const std::string& ref) override {
    auto k = lock();
    if (!k) return std::nullopt;
    auto id = k->resolve_agent(ref);
    if (!id) return std::nullopt;
    auto entry = k->registry().agent_entry_snapshot(*id);
    if (!entry) return std::nullopt;
    return entry->manifest.workspace;
  }
  runtime::HandleResult<nlohmann::json> operator_terminal_snapshot(
      const std::string& ref) override {
    auto k = lock();
    if (!k) return missing<nlohmann::json>();
    // A reference into the kernel's services, valid because `k` keeps the table alive until the
    // operation returns.
    auto& manager = k->services().operator_terminal;
    if (!manager) return unavailable_terminal<nlohmann::json>();
    // Resolved after the manager test, so a disabled terminal is reported as such even for an
    // unknown agent.
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    auto snapshot = agent_terminal_snapshot(*manager, *id);
    if (!snapshot) return std::unexpected(to_handle_error(snapshot.error()));
    return runtime::operator_terminal::to_json(*snapshot);
  }
  // Files the command as a proposal in the given session and returns the proposal as JSON. The
  // session must already be known to the manager's satisfaction; terminal_propose_command is the
  // way in that obtains one first.
  runtime::HandleResult<nlohmann::json> terminal_propose_in_session(
      const std::string& session_id, const std::string& ref, const std::string& command,
      std::optional<std::string> rationale) override {
    auto k = lock();
    if (!k) return missing<nlohmann::json>();
    auto& manager = k->services().operator_terminal;
    if (!manager) return unavailable_terminal<nlohmann::json>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    auto proposal = manager->propose_command(session_id, *id, command, std::move(rationale));
    if (!proposal) return std::unexpected(to_handle_error(proposal.error()));
    return runtime::operator_terminal::to_json(*proposal);
  }
  // Makes sure that the agent has a session, then leaves the proposal to
  // terminal_propose_in_session. That call locks the kernel and resolves the agent afresh, so it
  // can still fail after the session was obtained.
  runtime::HandleResult<nlohmann::json> terminal_propose_command(
      const std::string& ref, const std::string& command, std::optional<std::string> rationale,
      std::optional<std::string> session_id) override {
    auto k = lock();
    if (!k) return missing<nlohmann::json>();
    auto& manager = k->services().operator_terminal;
    if (!manager) return unavailable_terminal<nlohmann::json>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    // The agent may be removed between resolving it and this snapshot, hence a second answer for a
    // missing agent.
    auto entry = k->registry().agent_entry_snapshot(*id);
    if (!entry)
      return std::unexpected(KernelHandleError::agent_not_found("agent not found: " + ref));
    // An agent without a workspace of its own gets the common "workspaces" folder under the home
    // directory as its working directory.
    const std::filesystem::path cwd =
        entry->manifest.workspace.value_or(k->config().home_dir / "workspaces");
    auto session = ensure_agent_session(*manager, *id, session_id, cwd);
    if (!session) return std::unexpected(to_handle_error(session.error()));
    return terminal_propose_in_session(*session, ref, command, std::move(rationale));
  }
  // Records the event first and then announces it as a graph memory write. The record is what
  // counts: a failed announcement is logged as a warning and the operation still succeeds.
  runtime::HandleResult<void> operator_terminal_event(
      const std::string& ref, runtime::operator_terminal::TerminalCommandEvent event) override {
    auto k = lock();
    if (!k) return missing<void>();
    auto id = k->resolve_agent(ref);
    if (!id) return std::unexpected(to_handle_error(id.error()));
    record_terminal_event(*k, *id, event);
    runtime::GraphMemoryWriteProvenance provenance;
    provenance.node_kind = "semantic";
    provenance.reason = "operator_terminal_command";
    // Action "ran" with command "ls" gives "Terminal ran: ls". The limit of 120 applies to the
    // command alone and not to the words before it.
    provenance.summary = "Terminal " + event.action + ": " + cut_bytes(event.command, 120);
    provenance.tool_name = "terminal_propose_command";
    // Passes the resolved id and not the caller's reference, so the announcement concerns the same
    // agent as the record above even if a name has changed hands.
    if (auto notified = notify_graph_memory_write(base::to_string(*id), "terminal_command",
                                                  std::move(provenance));
        !notified) {
      logger().warn("operator terminal event: GraphMemoryWrite notify failed",
                    {{"agent_id", base::to_string(*id)}, {"error", notified.error().text()}});
    }
    return {};
  }

 private:
  // The common path of the five hand operations: the name selects the action and the arguments
  // travel as one JSON object. The service's result is returned as it is.
  runtime::HandleResult<nlohmann::json> hand_operation(std::string_view operation,
                                                       const nlohmann::json& arguments) {
    auto k = lock();
    if (!k) return missing<nlohmann::json>();
    if (!k->services().hands) {
      // Restores the public name for the message, so "list" is reported as "hand_list is not
      // available: ...".
      return unavailable<nlohmann::json>(std::string("hand_") + std::string(operation));
    }
    return k->services().hands(operation, arguments);
  }

  // The caller has to test the result and keep it for the whole operation: the shared pointer is
  // what prevents the table from being destroyed halfway through.
  std::shared_ptr<AgentTable> lock() const { return kernel_.lock(); }
  // T appears only in the return type and can't be deduced, so each use spells it out.
  template <class T>
  static runtime::HandleResult<T> missing() {
    return std::unexpected(
        KernelHandleError::unavailable(std::string(runtime::kKernelHandleMissing)));
  }
  // For a live kernel whose terminal manager isn't set, as opposed to missing(), where the kernel
  // itself is gone.
  template <class T>
  static runtime::HandleResult<T> unavailable_terminal() {
    return std::unexpected(KernelHandleError::unavailable(std::string(kTerminalNotEnabled)));
  }
  // The agent a spawn or message acts for: the bound agent, else what the kernel's own code gave.
  std::optional<std::string> acting(std::optional<std::string> given) const {
    // The binding is stronger than the argument. A handle bound to agent A and given parent B acts
    // for A; an unbound handle passes B on, or nothing if nothing was given.
    if (caller_) return base::to_string(*caller_);
    return given;
  }
  // The same rule as acting(), for operations in which the agent is required and so can't be
  // absent.
  std::string acting_agent(const std::string& given) const {
    return caller_ ? base::to_string(*caller_) : given;
  }
  // A manifest an agent wrote claims no more than a client's may (no hand tags, no workspace
  // outside the workspaces folder); the kernel's own spawns are not checked.
  std::optional<KernelHandleError> refuse_agent_manifest(const AgentTable& k,
                                                         const std::string& manifest_toml) const {
    if (!caller_) return std::nullopt;
    // Parsed for the check alone: the spawn that follows receives the original text, not this
    // object.
    auto manifest = types::parse_agent_manifest_toml(manifest_toml);
    if (!manifest) {
      return KernelHandleError::invalid_input("Invalid manifest: " + manifest.error().toml_text());
    }
    // A manifest that can't be read is InvalidInput, while one that reads well but claims too much
    // is Denied, so a caller can tell a mistake from a refusal.
    if (auto checked = check_client_manifest(*manifest, k.config()); !checked) {
      return KernelHandleError::denied("Spawn failed: " + checked.error().text());
    }
    return std::nullopt;
  }
  // Why the bound agent may not end `target`, if it may not: no agent ends itself through the
  // tool, and ending another needs a grant of the kill tool or of killing that agent.
  std::optional<KernelHandleError> kill_refusal(const AgentTable& k, const AgentId& target) const {
    // Tested before the grants, so that not even a grant covering the agent's own id lifts it.
    if (target == *caller_) {
      return KernelHandleError::denied(
          "Kill failed: an agent cannot end itself through agent_kill");
    }
    // Alternatives, not a list to be met in full: one grant that covers one of them is enough. The
    // agent's name joins them below if the target still has an entry.
    std::vector<types::Capability> wanted{
        types::Capability::with_text(types::CapabilityKind::ToolInvoke, "agent_kill"),
        types::Capability::with_text(types::CapabilityKind::AgentKill, base::to_string(target))};
    if (auto entry = k.registry().agent_entry_snapshot(target)) {
      wanted.push_back(types::Capability::with_text(types::CapabilityKind::AgentKill, entry->name));
    }
    const auto granted = k.granted_capabilities(*caller_);
    // The first matching pair decides. An agent with no grants never enters the loop and is
    // refused below.
    for (const auto& grant : granted) {
      for (const auto& want : wanted) {
        if (types::capability_covers(grant, want)) return std::nullopt;
      }
    }
    return KernelHandleError::denied("Kill failed: Permission denied: agent " +
                                     base::to_string(*caller_) + " holds no grant to end agent " +
                                     base::to_string(target));
  }
  static nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }

  // Weak, so a handle that outlives its turn neither keeps the kernel alive nor dangles; its
  // operations then find no kernel.
  std::weak_ptr<AgentTable> kernel_;
  // Where set, it overrides the agent, parent or creator arguments passed through acting(),
  // acting_agent() or task_post, and it is the agent whose grants are consulted.
  std::optional<AgentId> caller_;
  // Empty when the turn wasn't started by a trigger; copied into the events raised through
  // publish_event and notify_graph_memory_write.
  std::optional<base::Uuid> wake_trigger_;
  // Goes into the same events as the wake trigger, so that the length of a chain of triggers can
  // be followed from one turn to the next.
  std::uint32_t trigger_depth_ = 0;
};

}  // namespace

// The table must be owned by a shared_ptr when this is called: otherwise weak_from_this() is empty
// and the handle behaves from the start as if the kernel were gone. The depth is read once, here,
// and doesn't change during the handle's life.
runtime::SharedKernelHandle AgentTable::handle_for(std::optional<AgentId> caller,
                                                   std::optional<base::Uuid> wake_trigger) {
  // A handle made for a trigger turn keeps that turn's chain depth for every event it raises,
  // also those written after the turn's dispatch returned.
  return std::make_shared<AgentTableHandle>(weak_from_this(), caller, wake_trigger,
                                            trigger_depth_of(caller));
}

}  // namespace velmiros::kernel
