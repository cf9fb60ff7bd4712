// The one interface through which tools, the agent loop, the plan executor and mission code
// reach the kernel (`KernelHandle`), with the records its operations exchange. The kernel
// implements it; a tool receives a handle bound to the agent whose turn called it, so the
// acting agent always comes from the turn, never from text the model wrote.
//
// Operations that wait for other work (a turn, a spawn, the database) block the calling
// thread; tools run on their own threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/approvals/tool_approvals.hpp"
#include "velmiros/runtime/kernel_handle_error.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/terminal_records/terminal_records.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/events/event_payload.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/tools/capability.hpp"

namespace velmiros::memory {
struct KnowledgeEntity;
struct KnowledgeRelation;
struct KnowledgePattern;
struct KnowledgeMatch;
}  // namespace velmiros::memory

namespace velmiros::runtime {

namespace tools {
class ChildPidRegistry;
}

// The summary of one agent handed to tools.
struct AgentInfo {
  std::string id;
  std::string name;
  std::string state;  // "Created", "Running", ...
  std::string model_provider;
  std::string model_name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  bool operator==(const AgentInfo&) const = default;
};

enum class DelegationStrategy { RoundRobin, LeastBusy, CostEfficient, BestMatch, Random };
// "round_robin", "least_busy", "cost_efficient", "best_match", "random".
std::optional<DelegationStrategy> parse_delegation_strategy(std::string_view text);

struct DelegateOptions {
  std::optional<std::string> auto_spawn_pool;
  std::uint32_t auto_spawn_threshold = 1;
  bool semantic_ranking = true;
};

// What a memory-graph write announces.
struct GraphMemoryWriteProvenance {
  std::vector<std::string> node_ids;
  std::optional<std::string> node_kind;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  std::optional<std::string> trace_id;
  std::optional<std::string> tool_name;
};

using SpawnedAgent = std::pair<std::string, std::string>;  // id text, name

inline constexpr std::string_view kKernelHandleMissing =
    "Kernel handle not available. Inter-agent tools require a running kernel.";

// The operations, in their fixed order.
class KernelHandle : public ToolApprovals {
 public:
  virtual ~KernelHandle() = default;

  virtual HandleResult<SpawnedAgent> spawn_agent(const std::string& manifest_toml,
                                                 std::optional<std::string> parent) = 0;  // 0
  virtual HandleResult<std::string> send_to_agent(const std::string& ref,
                                                  const std::string& message) = 0;
  virtual HandleResult<void> notify_agent_event(const std::string& sender, const std::string& ref,
                                                const std::string& text) = 0;
  virtual std::vector<AgentInfo> list_agents() = 0;
  virtual HandleResult<void> kill_agent(const std::string& id) = 0;
  virtual HandleResult<void> memory_store(const std::string& key,
                                          const nlohmann::json& value) = 0;  // 5
  virtual HandleResult<std::optional<nlohmann::json>> memory_recall(const std::string& key) = 0;
  virtual HandleResult<std::vector<std::pair<std::string, nlohmann::json>>> memory_list(
      std::optional<std::string> prefix) = 0;
  virtual std::vector<AgentInfo> find_agents(const std::string& query) = 0;
  virtual HandleResult<std::string> task_post(const std::string& title,
                                              const std::string& description,
                                              std::optional<std::string> assignee,
                                              std::optional<std::string> creator,
                                              std::optional<nlohmann::json> payload,
                                              std::int64_t priority) = 0;
  virtual HandleResult<std::optional<nlohmann::json>> task_claim(
      const std::string& agent, std::optional<std::string> trace_id,
      std::uint8_t strategy) = 0;  // 10
  virtual HandleResult<void> task_complete(const std::string& task_id,
                                           const std::string& result) = 0;
  virtual HandleResult<std::vector<nlohmann::json>> task_list(
      std::optional<std::string> status) = 0;
  virtual HandleResult<void> publish_event(const std::string& event_type,
                                           const nlohmann::json& payload) = 0;
  virtual HandleResult<void> notify_graph_memory_write(
      const std::string& ref, const std::string& kind,
      std::optional<GraphMemoryWriteProvenance> provenance) = 0;
  // The knowledge graph of the memory substrate: the new entity's or relation's id, or the
  // matches in the store's order; failures are "Knowledge add entity failed: ..." and so on.
  virtual HandleResult<std::string> knowledge_add_entity(memory::KnowledgeEntity entity) = 0;  // 15
  virtual HandleResult<std::string> knowledge_add_relation(memory::KnowledgeRelation relation) = 0;
  virtual HandleResult<std::vector<memory::KnowledgeMatch>> knowledge_query(
      memory::KnowledgePattern pattern) = 0;
  virtual HandleResult<std::string> cron_create(const std::string& agent,
                                                const nlohmann::json& job) = 0;
  virtual HandleResult<std::vector<nlohmann::json>> cron_list(const std::string& agent) = 0;
  virtual HandleResult<void> cron_cancel(const std::string& job_id) = 0;  // 20
  virtual std::string describe_channel_adapters() = 0;
  // 22-24: the approval operations of `ToolApprovals`.
  virtual HandleResult<std::vector<nlohmann::json>> hand_list() = 0;  // 25
  virtual HandleResult<nlohmann::json> hand_install(const std::string& definition_toml,
                                                    const std::string& skill_text) = 0;
  virtual HandleResult<nlohmann::json> hand_activate(
      const std::string& hand_id, const std::map<std::string, nlohmann::json>& settings) = 0;
  virtual HandleResult<nlohmann::json> hand_status(const std::string& hand_id) = 0;
  virtual HandleResult<void> hand_deactivate(const std::string& instance_id) = 0;
  virtual std::vector<std::pair<std::string, std::string>> list_a2a_agents() = 0;  // 30
  virtual std::optional<std::string> get_a2a_agent_url(const std::string& name) = 0;
  virtual std::optional<std::string> channel_default_recipient(const std::string& channel) = 0;
  virtual HandleResult<std::string> channel_send(const std::string& channel,
                                                 const std::string& recipient,
                                                 const std::string& message,
                                                 std::optional<std::string> thread_id) = 0;
  virtual HandleResult<std::string> channel_send_media(const std::string& channel,
                                                       const std::string& recipient,
                                                       const std::string& kind,
                                                       const std::string& url,
                                                       const nlohmann::json& extra) = 0;
  virtual HandleResult<std::string> channel_send_file(
      const std::string& channel, const std::string& recipient,
      const std::vector<std::uint8_t>& bytes, const std::string& file_name,
      const std::string& media_type,
      std::optional<std::string> thread_id) = 0;  // 35
  virtual void touch_agent(const std::string& id) = 0;
  virtual types::LlmConfig llm_config() = 0;
  virtual std::optional<std::string> provider_base_url(const std::string& provider) = 0;
  virtual HandleResult<SharedLlmDriver> cached_driver(const DriverConfig& config) = 0;
  virtual HandleResult<SpawnedAgent> spawn_child_agent(
      const std::string& manifest_toml, std::optional<std::string> parent,
      const std::vector<types::Capability>& parent_capabilities) = 0;  // 40
  virtual HandleResult<base::Uuid> resolve_agent(const std::string& ref) = 0;
  // Stopping `stop` abandons the call: a turn that has not begun never begins, a running one
  // is stopped.
  virtual HandleResult<std::string> send_to_agent_traced(
      const std::string& ref, const std::string& message,
      const std::optional<types::OrchestrationContext>& context, std::stop_token stop) = 0;
  virtual HandleResult<SpawnedAgent> spawn_agent_with_context(
      const std::string& manifest_toml, std::optional<std::string> parent,
      std::optional<types::OrchestrationContext> context) = 0;
  virtual std::vector<AgentInfo> delegation_candidates(
      const std::vector<types::Capability>& required, const std::vector<std::string>& preferred,
      const std::vector<base::Uuid>& exclude) = 0;
  virtual HandleResult<base::Uuid> delegate_task(const std::string& task,
                                                 const std::vector<types::Capability>& required,
                                                 const std::vector<std::string>& preferred,
                                                 DelegationStrategy strategy,
                                                 const DelegateOptions& options) = 0;  // 45
  virtual std::vector<nlohmann::json> list_agent_pools() = 0;
  virtual HandleResult<SpawnedAgent> spawn_pool_worker(const std::string& pool,
                                                       std::optional<std::string> parent) = 0;
  virtual void record_orchestration_trace(types::OrchestrationTraceEntry event) = 0;
  virtual HandleResult<void> set_agent_orchestration_context(
      const std::string& ref, types::OrchestrationContext context) = 0;
  virtual void append_audit(std::optional<std::string> agent, const std::string& guard,
                            const std::string& command, const std::string& verdict) = 0;  // 50
  virtual void record_product_telemetry(const std::string& file_name,
                                        const nlohmann::json& record) = 0;
  virtual std::shared_ptr<tools::ChildPidRegistry> child_process_registry() = 0;
  // `details`: `timeout_secs`, the seconds asked for, and `options`, the answers offered (absent
  // when none); the answer text, or why there is none.
  virtual HandleResult<std::string> ask_operator(const std::string& agent,
                                                 const std::string& question,
                                                 const nlohmann::json& details) = 0;
  virtual bool mission_enabled(const std::string& ref) = 0;
  virtual std::optional<std::filesystem::path> agent_workspace(const std::string& ref) = 0;  // 55
  // The operator terminal: the agent's assist-mode snapshot; a command proposed on a session,
  // or for the agent (its first live session, else a new one); a step taken on a proposal,
  // recorded on the agent's session and in its memory graph.
  virtual HandleResult<nlohmann::json> operator_terminal_snapshot(const std::string& ref) = 0;
  virtual HandleResult<nlohmann::json> terminal_propose_in_session(
      const std::string& session_id, const std::string& ref, const std::string& command,
      std::optional<std::string> rationale) = 0;
  virtual HandleResult<nlohmann::json> terminal_propose_command(
      const std::string& ref, const std::string& command, std::optional<std::string> rationale,
      std::optional<std::string> session_id) = 0;
  virtual HandleResult<void> operator_terminal_event(
      const std::string& ref, operator_terminal::TerminalCommandEvent event) = 0;  // 59
  // Whether the bound agent may send messages to the agent `ref` names (its AgentMessage
  // grants cover the agent's name or id); no without a kernel that knows both.
  virtual bool may_message_agent(const std::string& ref) {
    (void)ref;  // a handle that cannot tell lets no one be messaged on its word
    return false;
  }
};

using SharedKernelHandle = std::shared_ptr<KernelHandle>;

}  // namespace velmiros::runtime
