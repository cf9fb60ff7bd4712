// The graph cell: a routine that throws poisons it for every later routine.
#include "vesk/runtime/graph_cell/graph_cell.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"

namespace vesk::runtime {
namespace {

// Checks that a throw inside a locked routine reaches the caller and shuts the cell for good,
// including through a copy made beforehand.
class GraphCellTest : public testing::GraphTest {};

TEST_F(GraphCellTest, ARoutineThatThrowsPoisonsTheCellForEveryLaterRoutine) {
  auto cell = GraphCell::owning(open_store());
  // The copy is taken before the throw, so its refusal shows that copies share the poisoned state.
  auto copy = cell;
  EXPECT_THROW(cell.with_locked_store(
                   [](memory::GraphMemoryStore&) -> int { throw std::logic_error("fault"); }),
               std::logic_error);
  bool ran = false;
  try {
    copy.with_locked_store([&](memory::GraphMemoryStore&) { ran = true; });
    FAIL() << "a poisoned cell ran its routine";
  } catch (const GraphCellFailure& failure) {
    EXPECT_STREQ(failure.what(), "graph mutex poisoned");
  }
  // The failure must come before the routine starts, not after it.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vesk::runtime
