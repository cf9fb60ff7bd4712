// The knowledge graph on `entities` and `relations`.
#include "velmiros/memory/knowledge/knowledge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

// Writes entities and relations as table rows and reads them back as matches of source, relation
// and target. Types go to text through the serialize functions and properties to compact JSON;
// reading reverses this and puts a fallback where a type, properties or time cell cannot be
// parsed. Each store method checks out its own connection and returns failures as values. The
// select order here fixes the indexes read later: source entity 0 to 5, relation 6 to 12, target
// entity 13 to 18. Being inner joins, they leave out a relation whose source or target has no
// entity row.
constexpr std::string_view kQueryStart =
    "SELECT\n"
    "                s.id, s.entity_type, s.name, s.properties, s.created_at, s.updated_at,\n"
    "                r.id, r.source_entity, r.relation_type, r.target_entity, r.properties, "
    "r.confidence, r.created_at,\n"
    "                t.id, t.entity_type, t.name, t.properties, t.created_at, t.updated_at\n"
    "             FROM relations r\n"
    "             JOIN entities s ON r.source_entity = s.id\n"
    "             JOIN entities t ON r.target_entity = t.id\n"
    "             WHERE 1=1";

MemoryResult<std::string> properties_text(const nlohmann::json::object_t& properties) {
  auto text = compact_json(nlohmann::json(properties));
  if (!text) return std::unexpected(text.error());
  return *text;
}

// Text that does not parse, or parses to something other than an object, gives an empty object, so
// one such cell does not fail the whole query.
nlohmann::json::object_t properties_or_empty(const std::string& text) {
  auto parsed = parse_json_document(text);
  if (parsed && parsed->is_object()) return parsed->get<nlohmann::json::object_t>();
  return {};
}

// A time that cannot be parsed reads as the present moment, so it differs from one read to the
// next.
base::TimePoint time_or_now(const std::string& text) {
  return base::parse_rfc3339(text).value_or(std::chrono::system_clock::now());
}

// Six columns from `first`: id, entity_type, name, properties, created_at, updated_at.
KnowledgeEntity entity_from(RowReader& cells, int first) {
  KnowledgeEntity entity;
  entity.id = cells.text(first);
  auto kind = types::read_entity_type_json(cells.text(first + 1));
  // A type that cannot be read becomes the custom type "unknown" instead of an error.
  entity.entity_type = kind ? *kind : types::EntityType{types::EntityType::Kind::Custom, "unknown"};
  entity.name = cells.text(first + 2);
  entity.properties = properties_or_empty(cells.text(first + 3));
  entity.created_at = time_or_now(cells.text(first + 4));
  entity.updated_at = time_or_now(cells.text(first + 5));
  return entity;
}

}  // namespace

MemoryResult<std::string> KnowledgeStore::upsert_entity(KnowledgeEntity entity) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  // An empty id asks for a new entity under a fresh UUID; a given id is kept and may hit an
  // existing row.
  std::string id = entity.id.empty() ? base::to_string(base::new_uuid_v4()) : entity.id;
  std::string kind;
  types::serialize_entity_type(entity.entity_type, kind);
  VELMIROS_TRY(auto properties, properties_text(entity.properties));
  // On an id already stored, only name, properties and updated_at change; entity_type and
  // created_at keep their first values. Both times come from ?5, not from the times in the record
  // passed in.
  VELMIROS_TRY_STATUS(execute(
      connection.db(),
      "INSERT INTO entities (id, entity_type, name, properties, created_at, updated_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?5)\n"
      "             ON CONFLICT(id) DO UPDATE SET name = ?3, properties = ?4, updated_at = ?5",
      {id, kind, entity.name, properties, now_db_timestamp()}));
  return id;
}

MemoryResult<std::string> KnowledgeStore::add_relation(KnowledgeRelation relation) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  // The id is new on each call, so adding the same relation twice does not update the earlier row.
  std::string id = base::to_string(base::new_uuid_v4());
  std::string kind;
  types::serialize_relation_type(relation.relation, kind);
  VELMIROS_TRY(auto properties, properties_text(relation.properties));
  VELMIROS_TRY_STATUS(execute(connection.db(),
                              "INSERT INTO relations (id, source_entity, relation_type, "
                              "target_entity, properties, confidence, created_at)\n"
                              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              {id, relation.source, kind, relation.target, properties,
                               static_cast<double>(relation.confidence), now_db_timestamp()}));
  return id;
}

MemoryResult<std::vector<KnowledgeMatch>> KnowledgeStore::query_knowledge_graph(
    KnowledgePattern pattern) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  std::string sql(kQueryStart);
  std::vector<std::string> params;
  // Placeholder numbers follow the size of params, so each filter must push its values right after
  // adding its text. With all three filters, source takes ?1 and ?2, relation ?3, target ?4 and
  // ?5; without the relation, target takes ?3 and ?4. Source and target are pushed twice because
  // each may match an id or a name.
  if (pattern.source) {
    sql += fmt::format(" AND (s.id = ?{} OR s.name = ?{})", params.size() + 1, params.size() + 2);
    params.push_back(*pattern.source);
    params.push_back(*pattern.source);
  }
  if (pattern.relation) {
    std::string kind;
    types::serialize_relation_type(*pattern.relation, kind);
    sql += fmt::format(" AND r.relation_type = ?{}", params.size() + 1);
    params.push_back(std::move(kind));
  }
  if (pattern.target) {
    sql += fmt::format(" AND (t.id = ?{} OR t.name = ?{})", params.size() + 1, params.size() + 2);
    params.push_back(*pattern.target);
    params.push_back(*pattern.target);
  }
  // There is no ORDER BY, so which 100 rows come back, when more match, is not defined.
  sql += " LIMIT 100";

  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(sqlite_failure(statement.error()));
  // SQLite counts parameters from 1, params from 0.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto bound = statement->bind_text(static_cast<int>(i) + 1, params[i]); !bound) {
      return std::unexpected(sqlite_failure(bound.error()));
    }
  }
  std::vector<KnowledgeMatch> matches;
  while (true) {
    VELMIROS_TRY(bool found, next_row(*statement));
    if (!found) break;
    RowReader cells(*statement);
    KnowledgeMatch match;
    match.source = entity_from(cells, 0);
    (void)cells.text(6);  // the relation's own id is not part of the record
    match.relation.source = cells.text(7);
    auto kind = types::read_relation_type_json(cells.text(8));
    // A relation type that cannot be read becomes RelatedTo.
    match.relation.relation =
        kind ? *kind : types::RelationType{types::RelationType::Kind::RelatedTo, ""};
    match.relation.target = cells.text(9);
    match.relation.properties = properties_or_empty(cells.text(10));
    match.relation.confidence = static_cast<float>(cells.real(11));
    match.relation.created_at = time_or_now(cells.text(12));
    match.target = entity_from(cells, 13);
    // One check after all the cells covers both entities and the relation; an error here drops the
    // matches gathered so far.
    if (cells.error()) return std::unexpected(*cells.error());
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace velmiros::memory
