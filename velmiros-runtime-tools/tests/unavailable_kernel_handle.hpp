// A kernel handle for tests in which every operation is unavailable; a test overrides the few
// operations its turn uses.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/memory/knowledge/knowledge.hpp"
#include "velmiros/runtime/kernel_handle.hpp"

namespace velmiros::runtime::testing {

// This handle gives a neutral answer to each kernel operation, so that a test can build one and
// override just what it needs. The return type decides the answer: a HandleResult carries an error
// made by `unavailable` that names the operation, while other types have no room for an error and
// give an empty value, false or a default. Operations that return nothing do nothing. The methods
// keep no state and do not call one another, so overriding one leaves its relatives as they are.
class UnavailableKernelHandle : public KernelHandle {
 public:
  // The parameters have no names because the answer does not depend on them. `override` makes the
  // build fail when a signature here no longer matches KernelHandle, instead of leaving an
  // unrelated overload behind.
  HandleResult<SpawnedAgent> spawn_agent(const std::string&, std::optional<std::string>) override {
    // Each failing method passes its own name, so the error text tells a failing test which
    // operation was reached. Keep the two the same when a method is renamed.
    return std::unexpected(unavailable("spawn_agent"));
  }
  HandleResult<std::string> send_to_agent(const std::string&, const std::string&) override {
    return std::unexpected(unavailable("send_to_agent"));
  }
  // With no value to return, `{}` would mean success here, so the error has to be built
  // explicitly. An override that should succeed returns `{}`, as the event method of the terminal
  // test does.
  HandleResult<void> notify_agent_event(const std::string&, const std::string&,
                                        const std::string&) override {
    return std::unexpected(unavailable("notify_agent_event"));
  }
  // A plain vector cannot carry an error, so a caller sees a kernel with no agents and cannot tell
  // this from an operation that is unavailable.
  std::vector<AgentInfo> list_agents() override { return {}; }
  HandleResult<void> kill_agent(const std::string&) override {
    return std::unexpected(unavailable("kill_agent"));
  }
  HandleResult<void> memory_store(const std::string&, const nlohmann::json&) override {
    return std::unexpected(unavailable("memory_store"));
  }
  // There are two layers in the result: the outer one says whether the recall worked, the inner
  // optional whether a value was found. This fails in the outer layer; a test that wants "nothing
  // stored" overrides it to return a successful result holding an empty optional.
  HandleResult<std::optional<nlohmann::json>> memory_recall(const std::string&) override {
    return std::unexpected(unavailable("memory_recall"));
  }
  HandleResult<std::vector<std::pair<std::string, nlohmann::json>>> memory_list(
      std::optional<std::string>) override {
    return std::unexpected(unavailable("memory_list"));
  }
  std::vector<AgentInfo> find_agents(const std::string&) override { return {}; }
  HandleResult<std::string> task_post(const std::string&, const std::string&,
                                      std::optional<std::string>, std::optional<std::string>,
                                      std::optional<nlohmann::json>, std::int64_t) override {
    return std::unexpected(unavailable("task_post"));
  }
  // As with the recall, the inner optional leaves room for a claim that works but finds no task.
  // The error returned here is a different outcome, so a test of an empty queue needs its own
  // override.
  HandleResult<std::optional<nlohmann::json>> task_claim(const std::string&,
                                                         std::optional<std::string>,
                                                         std::uint8_t) override {
    return std::unexpected(unavailable("task_claim"));
  }
  HandleResult<void> task_complete(const std::string&, const std::string&) override {
    return std::unexpected(unavailable("task_complete"));
  }
  HandleResult<std::vector<nlohmann::json>> task_list(std::optional<std::string>) override {
    return std::unexpected(unavailable("task_list"));
  }
  HandleResult<void> publish_event(const std::string&, const nlohmann::json&) override {
    return std::unexpected(unavailable("publish_event"));
  }
  HandleResult<void> notify_graph_memory_write(const std::string&, const std::string&,
                                               std::optional<GraphMemoryWriteProvenance>) override {
    return std::unexpected(unavailable("notify_graph_memory_write"));
  }
  // The entity is taken by value, so an override may move it into a member and look at it after
  // the call, with no copy and no reference to the caller's object.
  HandleResult<std::string> knowledge_add_entity(memory::KnowledgeEntity) override {
    return std::unexpected(unavailable("knowledge_add_entity"));
  }
  HandleResult<std::string> knowledge_add_relation(memory::KnowledgeRelation) override {
    return std::unexpected(unavailable("knowledge_add_relation"));
  }
  HandleResult<std::vector<memory::KnowledgeMatch>> knowledge_query(
      memory::KnowledgePattern) override {
    return std::unexpected(unavailable("knowledge_query"));
  }
  HandleResult<std::string> cron_create(const std::string&, const nlohmann::json&) override {
    return std::unexpected(unavailable("cron_create"));
  }
  HandleResult<std::vector<nlohmann::json>> cron_list(const std::string&) override {
    return std::unexpected(unavailable("cron_list"));
  }
  HandleResult<void> cron_cancel(const std::string&) override {
    return std::unexpected(unavailable("cron_cancel"));
  }
  std::string describe_channel_adapters() override { return {}; }
  // False means that code which asks first sees no need for approval. A test of the approval path
  // has to override this together with `request_approval`, which would otherwise answer with an
  // error.
  bool requires_approval(std::string_view) override { return false; }
  // The error is neither a yes nor a no. An override that refuses returns a successful result
  // holding false, which callers must tell apart from this failure.
  HandleResult<bool> request_approval(std::string_view, std::string_view,
                                      std::string_view) override {
    return std::unexpected(unavailable("request_approval"));
  }
  HandleResult<ToolGrantDecision> grant_tool_once(std::string_view, std::string_view,
                                                  std::string_view, std::string_view) override {
    return std::unexpected(unavailable("grant_tool_once"));
  }
  HandleResult<std::vector<nlohmann::json>> hand_list() override {
    return std::unexpected(unavailable("hand_list"));
  }
  HandleResult<nlohmann::json> hand_install(const std::string&, const std::string&) override {
    return std::unexpected(unavailable("hand_install"));
  }
  HandleResult<nlohmann::json> hand_activate(
      const std::string&, const std::map<std::string, nlohmann::json>&) override {
    return std::unexpected(unavailable("hand_activate"));
  }
  HandleResult<nlohmann::json> hand_status(const std::string&) override {
    return std::unexpected(unavailable("hand_status"));
  }
  HandleResult<void> hand_deactivate(const std::string&) override {
    return std::unexpected(unavailable("hand_deactivate"));
  }
  std::vector<std::pair<std::string, std::string>> list_a2a_agents() override { return {}; }
  // `{}` is an empty optional here, so the lookup reports no URL for whatever name it is given, in
  // line with the empty agent list above.
  std::optional<std::string> get_a2a_agent_url(const std::string&) override { return {}; }
  std::optional<std::string> channel_default_recipient(const std::string&) override { return {}; }
  HandleResult<std::string> channel_send(const std::string&, const std::string&, const std::string&,
                                         std::optional<std::string>) override {
    return std::unexpected(unavailable("channel_send"));
  }
  HandleResult<std::string> channel_send_media(const std::string&, const std::string&,
                                               const std::string&, const std::string&,
                                               const nlohmann::json&) override {
    return std::unexpected(unavailable("channel_send_media"));
  }
  HandleResult<std::string> channel_send_file(const std::string&, const std::string&,
                                              const std::vector<std::uint8_t>&, const std::string&,
                                              const std::string&,
                                              std::optional<std::string>) override {
    return std::unexpected(unavailable("channel_send_file"));
  }
  // With no return value there is nothing to report, so the call is accepted and dropped. A test
  // that cares whether it happened has to record it in an override.
  void touch_agent(const std::string&) override {}
  // The config is value-initialised, so its fields hold whatever defaults LlmConfig gives them.
  // Code that needs a particular provider or model needs an override.
  types::LlmConfig llm_config() override { return {}; }
  std::optional<std::string> provider_base_url(const std::string&) override { return {}; }
  HandleResult<SharedLlmDriver> cached_driver(const DriverConfig&) override {
    return std::unexpected(unavailable("cached_driver"));
  }
  // This does not forward to `spawn_agent`: a test that overrides that one still gets an error
  // here, and must override the variant its code calls.
  HandleResult<SpawnedAgent> spawn_child_agent(const std::string&, std::optional<std::string>,
                                               const std::vector<types::Capability>&) override {
    return std::unexpected(unavailable("spawn_child_agent"));
  }
  HandleResult<base::Uuid> resolve_agent(const std::string&) override {
    return std::unexpected(unavailable("resolve_agent"));
  }
  // The stop token is ignored because the call returns at once. An override that waits has to
  // watch the token itself if the test is to cancel it.
  HandleResult<std::string> send_to_agent_traced(const std::string&, const std::string&,
                                                 const std::optional<types::OrchestrationContext>&,
                                                 std::stop_token) override {
    return std::unexpected(unavailable("send_to_agent_traced"));
  }
  HandleResult<SpawnedAgent> spawn_agent_with_context(
      const std::string&, std::optional<std::string>,
      std::optional<types::OrchestrationContext>) override {
    return std::unexpected(unavailable("spawn_agent_with_context"));
  }
  // An empty list means no agent fits, whatever capabilities are asked for. `delegate_task` below
  // does not consult this list and fails by itself, so a delegation test may need both.
  std::vector<AgentInfo> delegation_candidates(const std::vector<types::Capability>&,
                                               const std::vector<std::string>&,
                                               const std::vector<base::Uuid>&) override {
    return {};
  }
  HandleResult<base::Uuid> delegate_task(const std::string&, const std::vector<types::Capability>&,
                                         const std::vector<std::string>&, DelegationStrategy,
                                         const DelegateOptions&) override {
    return std::unexpected(unavailable("delegate_task"));
  }
  std::vector<nlohmann::json> list_agent_pools() override { return {}; }
  HandleResult<SpawnedAgent> spawn_pool_worker(const std::string&,
                                               std::optional<std::string>) override {
    return std::unexpected(unavailable("spawn_pool_worker"));
  }
  // Traces, audit entries and telemetry are dropped without an error, so code that reports along
  // the way runs on without extra overrides.
  void record_orchestration_trace(types::OrchestrationTraceEntry) override {}
  HandleResult<void> set_agent_orchestration_context(const std::string&,
                                                     types::OrchestrationContext) override {
    return std::unexpected(unavailable("set_agent_orchestration_context"));
  }
  void append_audit(std::optional<std::string>, const std::string&, const std::string&,
                    const std::string&) override {}
  void record_product_telemetry(const std::string&, const nlohmann::json&) override {}
  // The pointer returned is null, not an empty registry. A test whose code uses the registry
  // without checking the pointer has to supply a real one.
  std::shared_ptr<tools::ChildPidRegistry> child_process_registry() override { return {}; }
  HandleResult<std::string> ask_operator(const std::string&, const std::string&,
                                         const nlohmann::json&) override {
    return std::unexpected(unavailable("ask_operator"));
  }
  bool mission_enabled(const std::string&) override { return false; }
  // An empty optional means the agent has no workspace, which differs from an empty path. A test
  // that works on files overrides this with a directory of its own.
  std::optional<std::filesystem::path> agent_workspace(const std::string&) override { return {}; }
  HandleResult<nlohmann::json> operator_terminal_snapshot(const std::string&) override {
    return std::unexpected(unavailable("operator_terminal_snapshot"));
  }
  // Proposing in a given session and proposing with an optional session are separate operations.
  // The terminal test overrides just the second, so a tool that took this route would get the
  // error.
  HandleResult<nlohmann::json> terminal_propose_in_session(const std::string&, const std::string&,
                                                           const std::string&,
                                                           std::optional<std::string>) override {
    return std::unexpected(unavailable("terminal_propose_in_session"));
  }
  HandleResult<nlohmann::json> terminal_propose_command(const std::string&, const std::string&,
                                                        std::optional<std::string>,
                                                        std::optional<std::string>) override {
    return std::unexpected(unavailable("terminal_propose_command"));
  }
  HandleResult<void> operator_terminal_event(const std::string&,
                                             operator_terminal::TerminalCommandEvent) override {
    return std::unexpected(unavailable("operator_terminal_event"));
  }

 protected:
  // Builds the shared error, so "cron_list" gives the text "cron_list is not available in this
  // test". The factory is called by its qualified name because a plain `unavailable` would find
  // this method again. Being protected, it is also open to a derived handle that wants to fail in
  // the same way.
  static KernelHandleError unavailable(const std::string& operation) {
    return KernelHandleError::unavailable(operation + " is not available in this test");
  }
};

}  // namespace velmiros::runtime::testing
