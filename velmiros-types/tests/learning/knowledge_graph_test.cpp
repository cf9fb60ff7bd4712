// The stored JSON text of knowledge-graph kinds: byte-stable, and read back exactly.
#include "velmiros/types/learning/knowledge_graph.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::types {
namespace {

// Plain kinds are stored as a quoted name and Custom as an object with one member, whose value is
// its text. The two helpers return the written text, which is compared directly and also fed to
// the readers for the round trip. Those loops walk the enumerators by number from 0 to Custom, so
// they cover every kind only while Custom is last and the values have no gaps.
std::string entity_text(const EntityType& type) {
  std::string out;
  serialize_entity_type(type, out);
  return out;
}

std::string relation_text(const RelationType& type) {
  std::string out;
  serialize_relation_type(type, out);
  return out;
}

TEST(KnowledgeGraphKinds, WriteTheirJsonNames) {
  EXPECT_EQ(entity_text({EntityType::Kind::Person, ""}), "\"person\"");
  EXPECT_EQ(entity_text({EntityType::Kind::Tool, ""}), "\"tool\"");
  EXPECT_EQ(entity_text({EntityType::Kind::Custom, "lab"}), "{\"custom\":\"lab\"}");
  EXPECT_EQ(relation_text({RelationType::Kind::WorksAt, ""}), "\"works_at\"");
  EXPECT_EQ(relation_text({RelationType::Kind::Produces, ""}), "\"produces\"");
  EXPECT_EQ(relation_text({RelationType::Kind::Custom, "a \"b\""}), R"({"custom":"a \"b\""})");
}

TEST(KnowledgeGraphKinds, ReadBackEveryKind) {
  for (int i = 0; i <= static_cast<int>(EntityType::Kind::Custom); ++i) {
    // Index 8 is Custom, the only kind given a text; a kind added before it moves this index.
    const EntityType type{static_cast<EntityType::Kind>(i), i == 8 ? "x" : ""};
    EXPECT_EQ(read_entity_type_json(entity_text(type)).value(), type);
  }
  for (int i = 0; i <= static_cast<int>(RelationType::Kind::Custom); ++i) {
    // The custom text equals the name of a plain kind and must still come back as Custom.
    const RelationType type{static_cast<RelationType::Kind>(i), i == 10 ? "works_at" : ""};
    EXPECT_EQ(read_relation_type_json(relation_text(type)).value(), type);
  }
  // A plain kind is also read from an object whose value is null, with blanks around it.
  EXPECT_EQ(read_entity_type_json(" {\"project\":null} ").value().kind, EntityType::Kind::Project);
}

TEST(KnowledgeGraphKinds, ReadingFailures) {
  EXPECT_FALSE(read_entity_type_json("\"custom\""));
  EXPECT_EQ(read_entity_type_json("\"employee\"").error().message,
            "unknown variant `employee`, expected one of `person`, `organization`, `project`, "
            "`concept`, `event`, `location`, `document`, `tool`, `custom`");
  // A plain kind takes no value but null, Custom needs a string, and the object may hold one
  // member only.
  EXPECT_FALSE(read_entity_type_json("{\"person\":1}"));
  EXPECT_FALSE(read_entity_type_json("{\"custom\":null}"));
  EXPECT_FALSE(read_entity_type_json("{\"custom\":\"a\",\"person\":null}"));
  EXPECT_FALSE(read_entity_type_json("\"person\" x"));
  EXPECT_EQ(read_relation_type_json("3").error().message,
            "invalid type: integer `3`, expected enum RelationType");
  // The lookup gives the zero-based position of the name and is case-sensitive, so "Person" finds
  // nothing.
  EXPECT_EQ(visit_relation_type_variant("part_of"), 7u);
  EXPECT_EQ(visit_entity_type_variant("Person"), std::nullopt);
}

}  // namespace
}  // namespace velmiros::types
