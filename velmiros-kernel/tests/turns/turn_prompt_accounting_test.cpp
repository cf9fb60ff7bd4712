// The boot's seed of the prompt accounting's cross-turn counts from the stored node turn
// counts; the fixture is a database without the memory schema, whose counts cannot be read.
#include "velmiros/kernel/turns/turn_prompt_accounting.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

TEST(PromptAccountingSeed, CountsThatCannotBeReadAreDroppedWithoutALine) {
  test_support::TestDir dir;
  auto pool = memory::ConnectionPool::build({.path = dir.path() / "bare.db"});
  ASSERT_TRUE(pool);
  const memory::UsageStore usage(*pool);
  ASSERT_FALSE(usage.load_node_turn_counts());  // no table to read them from
  base::LogCapture capture;
  seed_prompt_accounting_counts(usage);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace velmiros::kernel
