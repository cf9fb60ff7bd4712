// The knowledge graph: typed entities and typed, weighted relations between them, and queries
// that match single relations by source, kind and target.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/learning/knowledge_graph.hpp"

namespace velmiros::memory {

struct KnowledgeEntity {
  std::string id;  // empty: the store gives the entity a new id
  types::EntityType entity_type;
  std::string name;
  nlohmann::json::object_t properties;
  base::TimePoint created_at;
  base::TimePoint updated_at;
};

struct KnowledgeRelation {
  std::string source;  // an entity id
  types::RelationType relation;
  std::string target;
  nlohmann::json::object_t properties;
  float confidence = 1.0f;
  base::TimePoint created_at;
};

// Every part is optional; an absent part matches everything. Source and target match an
// entity's id or its name exactly.
struct KnowledgePattern {
  std::optional<std::string> source;
  std::optional<types::RelationType> relation;
  std::optional<std::string> target;
  std::uint32_t max_depth = 1;  // carried for the callers; every match is one relation
};

struct KnowledgeMatch {
  KnowledgeEntity source;
  KnowledgeRelation relation;
  KnowledgeEntity target;
};

class KnowledgeStore {
 public:
  explicit KnowledgeStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Inserts the entity, or changes the name, properties and update time of the stored one
  // (its kind and creation time stay). Returns the id it is stored under.
  MemoryResult<std::string> upsert_entity(KnowledgeEntity entity) const;
  // Stores the relation under a new id (the same relation twice gives two rows) and returns it.
  MemoryResult<std::string> add_relation(KnowledgeRelation relation) const;
  // At most 100 relations with both of their entities, in the order SQLite yields them. Stored
  // values that do not read back get fallbacks instead of failing the query.
  MemoryResult<std::vector<KnowledgeMatch>> query_knowledge_graph(KnowledgePattern pattern) const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
