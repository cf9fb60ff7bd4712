// A temporary home with one agent's graph file, for the graph store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory::testing {

class GraphHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return graph_database_path(home_.path(), "agent-1"); }

  GraphMemoryStore open_store() {
    std::filesystem::create_directories(db_path().parent_path());
    auto store = open_graph_memory_store(db_path());
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return std::move(*store);
  }

  velmiros::test_support::TestDir home_;
};

}  // namespace vesk::memory::testing
