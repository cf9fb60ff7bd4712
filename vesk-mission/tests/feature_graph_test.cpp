// The feature graph check (unknown preconditions, duplicates, cycles) and the conflict-slot
// plan of a layer of ready features, as tables of feature lists.
#include "vesk/mission/feature_graph.hpp"

#include <gtest/gtest.h>

namespace vesk::mission {
namespace {

Feature feature(std::string id, std::vector<std::string> preconditions = {},
                std::vector<std::string> touches = {}) {
  Feature f;
  f.feature_id = std::move(id);
  f.preconditions = std::move(preconditions);
  f.touches_files = std::move(touches);
  return f;
}

TEST(FeatureGraphTest, ChecksAsATable) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    const char* error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"empty", {}, "no features provided"},
      {"single", {feature("a")}, ""},
      {"chain out of order", {feature("c", {"b"}), feature("b", {"a"}), feature("a")}, ""},
      {"self", {feature("a", {"a"})}, "cycle detected involving features: a"},
      {"cycle with a waiter",
       {feature("b", {"a"}), feature("a", {"b"}), feature("c", {"a"})},
       "cycle detected involving features: a, b, c"},
      {"unknown before cycle",
       {feature("a", {"b"}), feature("b", {"a", "x"}), feature("c", {"y"})},
       "unknown precondition feature x"},
      {"case and spaces differ",
       {feature("a"), feature("b", {" A"})},
       "unknown precondition feature  A"},
      {"empty precondition", {feature("a", {""})}, "unknown precondition feature "},
      {"duplicate id", {feature("a"), feature("b"), feature("a")}, "duplicate feature id a"},
  };
  for (const auto& c : cases) {
    auto r = validate_feature_dag(c.features);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.name;
  }
}

TEST(FeatureGraphTest, PathOverlapAsATable) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"src", "src/main.rs", true},  {"src/", "src", true},       {"src", "src2/x", false},
      {"src", "SRC/x", false},       {"/", "/etc/x", true},       {" src/a ", "src/a", true},
      {"src\\a", "src/a", false},    {"src/a", "src/ab", false},  {"src/a", "src/a/b", true},
      {"./src/a", "src/a", true},    {"src//a", "src/a/b", true}, {"src/./a", "src/a", true},
      {"src/b/../a", "src/a", true}, {"   ", "src", false},       {"docs", "src", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap({c.a}, {c.b}), c.overlap) << "'" << c.a << "' '" << c.b << "'";
    EXPECT_EQ(paths_overlap({c.b}, {c.a}), c.overlap) << "'" << c.b << "' '" << c.a << "'";
  }
  EXPECT_FALSE(paths_overlap({}, {"src"}));
}

TEST(FeatureGraphTest, ConflictSlotsAsATable) {
  using Batches = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<Feature> features;
    std::size_t parallelism;
    Batches batches;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"zero parallelism first", {}, 0, {}, "max_parallelism must be >= 1"},
      {"empty layer", {}, 3, {}, "empty feature layer"},
      {"worked example",
       {feature("f3", {}, {"src/"}), feature("f1", {}, {"src/lib.rs"}), feature("f2", {}, {"docs"}),
        feature("f4"), feature("f5", {}, {"src/lib.rs"})},
       2,
       {{"f2", "f3"}, {"f4"}, {"f1"}, {"f5"}},
       ""},
      {"no files cut by parallelism",
       {feature("e"), feature("d"), feature("c"), feature("b"), feature("a")},
       2,
       {{"a", "b"}, {"c", "d"}, {"e"}},
       ""},
      {"same file takes rising slots",
       {feature("z", {}, {"x"}), feature("y", {}, {"x"}), feature("w", {}, {"x"})},
       4,
       {{"z"}, {"y"}, {"w"}},
       ""},
      {"smallest free slot wins",
       {feature("a", {}, {"p"}), feature("b", {}, {"p", "q"}), feature("c", {}, {"q"})},
       4,
       {{"a", "c"}, {"b"}},
       ""},
      {"normalised paths conflict",
       {feature("a", {}, {"./src//lib.rs"}), feature("b", {}, {"src/lib.rs"})},
       4,
       {{"a"}, {"b"}},
       ""},
      {"same id twice kept", {feature("a"), feature("a")}, 4, {{"a", "a"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = assign_conflict_slots(c.features, c.parallelism);
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.batches) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::mission
