// The knowledge store: upserts, the relation row's form, queries by id or exact name, and
// fallbacks for damaged stored values.
#include "velmiros/memory/knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using types::EntityType;
using types::RelationType;

// Runs the knowledge store against a real database on a fresh home and checks both its answers and
// the rows it leaves. The helpers write through the store and hand back the new id, or reduce the
// matches of a pattern to sorted "source->target" names, so that a test need not depend on result
// order. Stored text is read and damaged through the fixture's separate raw connection, which
// bypasses the store's own encoding and decoding.
class KnowledgeTest : public testing::SubstrateFixture {
 protected:
  KnowledgeStore store() { return KnowledgeStore(substrate_->pool()); }

  // A failed upsert is recorded without stopping the test, and the caller then gets an empty id.
  std::string entity(const std::string& id, const std::string& name,
                     EntityType kind = {EntityType::Kind::Person, ""}) {
    auto stored = store().upsert_entity({.id = id, .entity_type = kind, .name = name});
    EXPECT_TRUE(stored) << stored.error().text();
    return stored.value_or("");
  }
  std::string relate(const std::string& source, RelationType kind, const std::string& target,
                     float confidence = 1.0f) {
    auto stored = store().add_relation(
        {.source = source, .relation = kind, .target = target, .confidence = confidence});
    EXPECT_TRUE(stored) << stored.error().text();
    return stored.value_or("");
  }
  std::vector<std::string> names(const KnowledgePattern& pattern) {
    auto found = store().query_knowledge_graph(pattern);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> out;
    for (const auto& m : found.value_or(std::vector<KnowledgeMatch>{})) {
      out.push_back(m.source.name + "->" + m.target.name);
    }
    std::ranges::sort(out);
    return out;
  }

  const RelationType works_at{RelationType::Kind::WorksAt, ""};
  const RelationType uses{RelationType::Kind::Uses, ""};
};

TEST_F(KnowledgeTest, UpsertKeepsKindAndCreationTime) {
  auto fresh = entity("", "Ada");
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(entity("", "Ada"), fresh);  // an empty id always makes a new entity

  entity("e1", "Acme", {EntityType::Kind::Organization, ""});
  // SQLite gives a comparison as 1 or 0, so the last column says that a new row has two equal
  // timestamps. The kind is stored as JSON, hence the quotes inside the expected text.
  EXPECT_EQ(value("SELECT entity_type, properties, created_at = updated_at FROM entities WHERE id "
                  "= 'e1'"),
            "\"organization\"|{}|1");
  // An old creation time makes a rewrite visible; two upserts close together could otherwise carry
  // the same timestamp.
  exec("UPDATE entities SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = 'e1'");
  ASSERT_TRUE(store().upsert_entity({.id = "e1",
                                     .entity_type = {EntityType::Kind::Custom, "guild"},
                                     .name = "Acme Ltd",
                                     .properties = {{"size", 3}}}));
  // The second upsert replaces the name and the properties, but the kind stays "organization"
  // although guild was passed.
  EXPECT_EQ(value("SELECT entity_type, name, properties, created_at FROM entities WHERE id = 'e1'"),
            "\"organization\"|Acme Ltd|{\"size\":3}|2020-01-01T00:00:00+00:00");
  entity("e2", "Guild", {EntityType::Kind::Custom, "guild"});
  EXPECT_EQ(value("SELECT entity_type FROM entities WHERE id = 'e2'"), "{\"custom\":\"guild\"}");
}

TEST_F(KnowledgeTest, RelationRowFormat) {
  // The same triple twice gives two rows, each with its own id: relations are not merged.
  relate("a", works_at, "b", 0.9f);
  relate("a", works_at, "b", 0.9f);
  relate("a", {RelationType::Kind::Custom, "mentors"}, "b");
  // The confidence is a float widened to double, so 0.9f appears as 0.899999976158142. The third
  // row shows the helper's default of 1.0.
  EXPECT_EQ(rows("SELECT relation_type, properties, confidence FROM relations ORDER BY rowid"),
            (std::vector<std::string>{"\"works_at\"|{}|0.899999976158142",
                                      "\"works_at\"|{}|0.899999976158142",
                                      "{\"custom\":\"mentors\"}|{}|1.0"}));
  EXPECT_EQ(value("SELECT COUNT(DISTINCT id) FROM relations"), "3");
  EXPECT_TRUE(value("SELECT created_at FROM relations LIMIT 1").ends_with("+00:00"));
}

TEST_F(KnowledgeTest, QueryMatchesIdsOrExactNames) {
  entity("p1", "Ada");
  entity("p2", "Ada");
  entity("p3", "Grace");
  entity("o1", "Acme", {EntityType::Kind::Organization, ""});
  entity("t1", "Lisp", {EntityType::Kind::Tool, ""});
  relate("p1", works_at, "o1");
  relate("p2", works_at, "o1");
  relate("p3", works_at, "o1");
  relate("p3", uses, "t1");
  relate("p1", works_at, "ghost");  // no entity row: never part of a result

  // Five relations were written; the one to "ghost" drops out, which leaves four.
  EXPECT_EQ(names({}).size(), 4u);
  // Two entities share this name, so one name selects both sources and the equal pairs are kept.
  EXPECT_EQ(names({.source = "Ada"}), (std::vector<std::string>{"Ada->Acme", "Ada->Acme"}));
  // Here the source is an id. It has two relations, and the kind narrows them to one.
  EXPECT_EQ(names({.source = "p3", .relation = uses}), (std::vector<std::string>{"Grace->Lisp"}));
  EXPECT_TRUE(names({.source = "ada"}).empty());
  EXPECT_EQ(names({.target = "Acme"}).size(), 3u);
  EXPECT_EQ(names({.relation = uses, .max_depth = 5}), names({.relation = uses, .max_depth = 1}));
  // The quote is compared as plain text. Were it spliced into the SQL, the OR would match every
  // row.
  EXPECT_TRUE(names({.source = "x' OR 1=1 --"}).empty());

  auto found = store().query_knowledge_graph({.source = "p3", .relation = uses});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // The relation carries ids even when the pattern named entities; names and kinds come from the
  // matched entities.
  EXPECT_EQ((*found)[0].relation.source, "p3");
  EXPECT_EQ((*found)[0].relation.target, "t1");
  EXPECT_EQ((*found)[0].relation.relation, uses);
  EXPECT_EQ((*found)[0].target.entity_type, (EntityType{EntityType::Kind::Tool, ""}));
}

TEST_F(KnowledgeTest, DamagedStoredValuesGetFallbacks) {
  entity("a", "A");
  entity("b", "B");
  relate("a", works_at, "b");
  // Each value is damaged differently: person without quotes is not JSON, [1] is JSON but no
  // object, and never is no timestamp.
  exec(
      "UPDATE entities SET entity_type = 'person', properties = '[1]', created_at = 'never' "
      "WHERE id = 'a'");
  exec("UPDATE relations SET relation_type = '{broken', properties = 'x'");
  // Taken before the query, so the later check shows that an unreadable creation time becomes a
  // time no earlier than the read.
  auto before = std::chrono::system_clock::now();
  auto found = store().query_knowledge_graph({});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  const auto& match = (*found)[0];
  EXPECT_EQ(match.source.entity_type, (EntityType{EntityType::Kind::Custom, "unknown"}));
  EXPECT_TRUE(match.source.properties.empty());
  EXPECT_GE(match.source.created_at, before);
  // An unreadable relation kind becomes RelatedTo, whereas an unreadable entity kind becomes the
  // custom kind "unknown".
  EXPECT_EQ(match.relation.relation.kind, RelationType::Kind::RelatedTo);
  EXPECT_TRUE(match.relation.properties.empty());

  // A confidence that is text has no fallback: this one row makes the whole query fail.
  exec("UPDATE relations SET confidence = 'high'");
  auto broken = store().query_knowledge_graph({});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, MemoryErrorKind::Memory);
}

}  // namespace
}  // namespace velmiros::memory
