// The memory and knowledge-graph tools against a real memory substrate on a temporary database.
#include "velmiros/runtime/tools/files/memory_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

std::string fmt_key(std::size_t i) {
  std::string key = std::to_string(i);
  return std::string(6 - key.size(), '0') + key;
}

class MemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = memory::open_memory_substrate(dir.path() / "marlquin.db", 0.1f, {});
    ASSERT_TRUE(opened) << opened.error().text();
    context.substrate = *opened;
  }

  std::string add_entity(const std::string& name, const std::string& kind) {
    auto added = knowledge_add_entity(json{{"name", name}, {"entity_type", kind}}, context);
    EXPECT_TRUE(added) << added.error();
    return added->substr(added->rfind(' ') + 1);
  }

  test_support::TestDir dir;
  ToolContext context;
};

TEST_F(MemoryToolsTest, WithoutStoresEveryToolAnswersWithTheKernelMessage) {
  ToolContext bare;
  const std::string message =
      "Kernel handle not available. Inter-agent tools require a running kernel.";
  for (auto handler : {memory_store, memory_recall, memory_list, knowledge_add_entity,
                       knowledge_add_relation, knowledge_query}) {
    EXPECT_EQ(handler(json("not an object"), bare).error(), message);
  }
}

TEST_F(MemoryToolsTest, StoreRecallAndListTheSharedKeySpace) {
  EXPECT_EQ(memory_store(json{{"value", 1}}, context).error(), "Missing 'key' parameter");
  EXPECT_EQ(memory_store(json{{"key", "k"}}, context).error(), "Missing 'value' parameter");
  EXPECT_EQ(memory_recall(json::object(), context).error(), "Missing 'key' parameter");
  EXPECT_EQ(*memory_list(json::object(), context), "No memory keys stored yet.");
  EXPECT_EQ(*memory_list(json{{"prefix", ""}}, context),
            "No memory keys found matching prefix ''.");

  EXPECT_EQ(*memory_store(json{{"key", "n"}, {"value", nullptr}}, context),
            "Stored value under key 'n'.");
  EXPECT_EQ(*memory_recall(json{{"key", "n"}}, context), "null");
  EXPECT_EQ(*memory_recall(json{{"key", "absent"}}, context), "No value found for key 'absent'.");
  ASSERT_TRUE(memory_store(json{{"key", ""}, {"value", "hello"}}, context));
  EXPECT_EQ(*memory_recall(json{{"key", ""}}, context), "\"hello\"");

  ASSERT_TRUE(memory_store(json{{"key", "b"}, {"value", {{"x", 1}}}}, context));
  ASSERT_TRUE(memory_store(json{{"key", "b"}, {"value", 2}}, context));
  ASSERT_TRUE(memory_store(json{{"key", "a"}, {"value", json::array()}}, context));
  ASSERT_TRUE(memory_store(json{{"key", "B"}, {"value", true}}, context));

  // Any other agent's call sees the same entries: the calling agent plays no part.
  ToolContext other = context;
  other.agent_id = "someone-else";
  EXPECT_EQ(
      *memory_list(json{{"prefix", 5}}, other),
      "[\n  {\n    \"key\": \"\",\n    \"value\": \"hello\"\n  },\n  {\n    \"key\": \"B\",\n"
      "    \"value\": true\n  },\n  {\n    \"key\": \"a\",\n    \"value\": []\n  },\n  {\n"
      "    \"key\": \"b\",\n    \"value\": 2\n  },\n  {\n    \"key\": \"n\",\n    \"value\": null\n"
      "  }\n]");

  ASSERT_TRUE(memory_store(json{{"key", "Project.a"}, {"value", 1}}, context));
  ASSERT_TRUE(memory_store(json{{"key", "project.b"}, {"value", 2}}, context));
  EXPECT_EQ(*memory_list(json{{"prefix", "project."}}, context),
            "[\n  {\n    \"key\": \"project.b\",\n    \"value\": 2\n  }\n]");
}

TEST_F(MemoryToolsTest, ListingHasEveryEntry) {
  constexpr std::size_t kEntries = 503;
  for (std::size_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(memory_store(json{{"key", fmt_key(i)}, {"value", i}}, context));
  }
  auto listing = memory_list(json::object(), context);
  ASSERT_TRUE(listing);
  auto entries = json::parse(*listing);
  ASSERT_EQ(entries.size(), kEntries);
  EXPECT_EQ(entries.back()["value"], kEntries - 1);
}

TEST(KindWordsTest, EntityAndRelationWords) {
  using EK = types::EntityType::Kind;
  using RK = types::RelationType::Kind;
  EXPECT_EQ(parse_entity_type("ORG").kind, EK::Organization);
  EXPECT_EQ(parse_entity_type("Doc").kind, EK::Document);
  EXPECT_EQ(parse_entity_type("organisation"), (types::EntityType{EK::Custom, "organisation"}));
  EXPECT_EQ(parse_entity_type(""), (types::EntityType{EK::Custom, ""}));
  EXPECT_EQ(parse_entity_type(" person"), (types::EntityType{EK::Custom, " person"}));
  EXPECT_EQ(parse_relation_type("Knows").kind, RK::KnowsAbout);
  EXPECT_EQ(parse_relation_type("part_of").kind, RK::PartOf);
  EXPECT_EQ(parse_relation_type("partof").kind, RK::PartOf);
  EXPECT_EQ(parse_relation_type("works"), (types::RelationType{RK::Custom, "works"}));
}

TEST_F(MemoryToolsTest, KnowledgeGraphAddAndQuery) {
  EXPECT_EQ(knowledge_add_entity(json{{"entity_type", "person"}}, context).error(),
            "Missing 'name' parameter");
  EXPECT_EQ(knowledge_add_entity(json{{"name", "x"}}, context).error(),
            "Missing 'entity_type' parameter");
  EXPECT_EQ(knowledge_add_relation(json{{"source", "a"}, {"target", "b"}}, context).error(),
            "Missing 'relation' parameter");
  EXPECT_EQ(*knowledge_query(json::object(), context),
            "No matching knowledge graph entries found.");

  std::string alice = add_entity("Alice", "Person");
  std::string acme = add_entity("Acme", "organisation");
  EXPECT_NE(add_entity("Alice", "person"), alice);  // a second entity, not the same one

  // By names, the relation is stored but no query returns it.
  auto by_names = knowledge_add_relation(
      json{{"source", "Alice"}, {"relation", "Works_At"}, {"target", "Acme"}}, context);
  ASSERT_TRUE(by_names);
  EXPECT_TRUE(by_names->starts_with("Relation 'Alice' --[Works_At]--> 'Acme' added with ID: "));
  EXPECT_EQ(*knowledge_query(json{{"source", "Alice"}}, context),
            "No matching knowledge graph entries found.");

  ASSERT_TRUE(knowledge_add_relation(
      json{{"source", alice}, {"relation", "works_at"}, {"target", acme}, {"confidence", 0.875}},
      context));
  const std::string match =
      "Found 1 match(es):\n\n  Alice (Person) --[WorksAt (88%)]--> Acme (Custom(\"organisation\"))";
  EXPECT_EQ(*knowledge_query(json{{"source", "Alice"}}, context), match);
  EXPECT_EQ(*knowledge_query(json{{"target", "Acme"}, {"max_depth", 5}}, context), match);
  EXPECT_EQ(*knowledge_query(json{{"relation", "worksat"}}, context), match);
  EXPECT_EQ(*knowledge_query(json{{"relation", "uses"}}, context),
            "No matching knowledge graph entries found.");
  EXPECT_EQ(*knowledge_query(json{{"source", ""}}, context),
            "No matching knowledge graph entries found.");

  struct Confidence {
    json given;
    std::string shown;
  };
  for (const auto& c :
       std::vector<Confidence>{{0.125, "12%"}, {1.5, "150%"}, {"0.5", "100%"}, {json(), "100%"}}) {
    std::string tool = add_entity("T" + c.shown + c.given.dump(), "tool");
    json input{{"source", tool}, {"relation", "uses"}, {"target", acme}};
    if (!c.given.is_null()) input["confidence"] = c.given;
    ASSERT_TRUE(knowledge_add_relation(input, context));
    auto found = knowledge_query(json{{"source", tool}}, context);
    EXPECT_TRUE(found->find("--[Uses (" + c.shown + ")]-->") != std::string::npos) << *found;
  }
  EXPECT_EQ(
      knowledge_add_relation(
          json{{"source", alice}, {"relation", "uses"}, {"target", acme}, {"confidence", 1e39}},
          context)
          .error(),
      "Invalid 'confidence' parameter: 1e+39 does not fit a 32-bit number");
}

}  // namespace
}  // namespace velmiros::runtime::tools
