// A temporary home with one agent's graph store, the nodes the runtime's tests plant in it, and
// environment variables set for one test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/memory_node.hpp"

namespace vesk::runtime::testing {

namespace vm = vesk::memory;

// Gives tests isolated state: a graph database below a temporary folder, nodes owned by one fixed
// agent, and changes to the process variables that undo themselves. The node builders only make
// values, so a test has to write a node to the store before it can be found there. They are static
// and public, which lets plain tests use them without the fixture. The database path is derived
// from the temporary home and the agent id, so opening the store again within one test reaches the
// same file.
inline constexpr std::string_view kAgent = "agent-1";

// Sets variables of the process map for the test's life and puts the old values back after.
class ScopedEnv {
 public:
  ScopedEnv& set(std::string name, std::string value) {
    // The old value must be recorded before the write, and the name copied before the next line
    // moves it away.
    remember(name);
    velmiros::base::process_env().set(std::move(name), std::move(value));
    return *this;
  }
  ScopedEnv& unset(std::string name) {
    remember(name);
    velmiros::base::process_env().remove(name);
    return *this;
  }
  ~ScopedEnv() {
    // Undone newest first, so a variable changed twice ends at its first value: unset, then "1",
    // then "2" saves (none, "1"); the loop writes "1" back and then removes the variable.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        velmiros::base::process_env().set(it->first, *it->second);
      } else {
        // A variable that did not exist is removed again, which is not the same as leaving it set
        // to an empty string.
        velmiros::base::process_env().remove(it->first);
      }
    }
  }

 private:
  void remember(const std::string& name) {
    saved_.emplace_back(name, velmiros::base::process_env().get(name));
  }
  // One entry per change, repeats included, in the order the changes were made; the destructor
  // depends on that order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class GraphTest : public ::testing::Test {
 public:
  // Stamps the agent on the node, replacing an owner it may already have; the other builders pass
  // through here.
  static vm::VeskMemoryNode owned(vm::VeskMemoryNode node, std::string_view agent = kAgent) {
    node.agent_id = std::string(agent);
    return node;
  }
  static vm::VeskMemoryNode persona(std::string trait, float strength) {
    return owned(vm::new_persona_node(std::move(trait), strength, {}));
  }
  static vm::VeskMemoryNode patch(std::string label, std::uint32_t version,
                                  std::vector<std::string> reads = {}) {
    // The pattern is built from the label before the label is moved into the procedure below.
    auto node = owned(vm::new_procedural_node(label + "_pattern", {}, 0.5f));
    // The node has to hold a ProceduralNode at this point; std::get throws for another kind.
    auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
    procedure.label = std::move(label);
    procedure.patch_version = version;
    procedure.declared_reads = std::move(reads);
    return node;
  }
  static vm::VeskMemoryNode fact(std::string text, std::optional<std::string> cluster = {},
                                 std::uint32_t recurrence = 0) {
    vm::SemanticNode semantic;
    semantic.fact = std::move(text);
    semantic.topic_cluster = std::move(cluster);
    semantic.recurrence_count = recurrence;
    // A fresh id, so the fact points at no episode the test has written unless the test sets the
    // field itself.
    semantic.source_turn_id = velmiros::base::new_uuid_v4();
    return owned(vm::VeskMemoryNode{.id = velmiros::base::new_uuid_v4(),
                                    .memory_category = vm::MemoryCategory::Semantic,
                                    .node_type = std::move(semantic)});
  }
  static vm::VeskMemoryNode episode(std::int64_t timestamp, std::string user_message = {}) {
    vm::EpisodicNode payload;
    payload.turn_id = velmiros::base::new_uuid_v4();
    payload.timestamp = timestamp;
    // An empty message leaves the field as the payload's default instead of storing an empty
    // string.
    if (!user_message.empty()) payload.user_message = std::move(user_message);
    return owned(vm::VeskMemoryNode{.id = velmiros::base::new_uuid_v4(),
                                    .memory_category = vm::MemoryCategory::Episodic,
                                    .node_type = std::move(payload)});
  }

 protected:
  std::filesystem::path db_path() const { return vm::graph_database_path(home_.path(), kAgent); }

  vm::GraphMemoryStore open_store() {
    // The folder must exist before the database file can be created in it; a folder already there
    // is no error, so a test may open the store repeatedly.
    std::filesystem::create_directories(db_path().parent_path());
    auto store = vm::open_graph_memory_store(db_path());
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return std::move(*store);
  }

  velmiros::test_support::TestDir home_;
};

}  // namespace vesk::runtime::testing
