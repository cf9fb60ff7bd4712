// The node a project-local skill leaves in its agent's graph when a turn loads it.
#include "velmiros/runtime/graph_memory/project_skill_node.hpp"

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

// Leaves one semantic node in an agent's graph memory to mark that a project-local skill was
// loaded, tagged with the skill's name and the first 12 hex digits of a hash of the workspace
// path. Opening the writer, getting the store lock and writing the node can each fail, and each
// failure goes back to the caller as an error value.
std::string workspace_path_hash(const std::filesystem::path& workspace) {
  return sha256_hex(text::to_valid_utf8(workspace.string())).substr(0, 12);
}

GraphMemoryResult<void> record_project_skill_node(const std::filesystem::path& home,
                                                  const std::string& agent_id,
                                                  std::string_view skill_name,
                                                  const std::filesystem::path& workspace) {
  namespace vm = vesk::memory;
  auto writer = AgentGraphMemoryWriter::open(home, agent_id);
  if (!writer) return std::unexpected(writer.error());
  vm::SemanticNode fact;
  fact.fact = "Project-local skill loaded: " + std::string(skill_name);
  fact.confidence = 0.55f;
  // The caller passes no turn id, so a fresh one is made: two loads in the same turn share no
  // source turn.
  fact.source_turn_id = base::new_uuid_v4();
  fact.tags = {"skill:project-local", "skill:" + std::string(skill_name),
               "cwd:" + workspace_path_hash(workspace)};
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Semantic;
  node.importance_score = 0.5f;
  node.agent_id = agent_id;
  node.node_type = std::move(fact);
  auto written =
      (*writer)->with_store([&](vm::GraphMemoryStore& store) { return store.write_node(node); });
  // The result has two layers: the outer one is empty when the lock was not had, so it must be
  // tested before the store's own answer inside it is read.
  if (!written) return std::unexpected(GraphMemoryError::busy("store lock timed out"));
  if (!*written) return std::unexpected(GraphMemoryError::store(written->error().text()));
  return {};
}

}  // namespace velmiros::runtime
