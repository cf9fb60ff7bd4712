// Memory consolidation: old memories decay to the floor, the decay rate's extremes, an empty
// table and an exhausted pool.
#include "velmiros/memory/semantic/consolidation.hpp"

#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "velmiros/memory/db/stored_values.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono_literals;

// Rows go in by plain SQL, so each test picks the exact confidence and age of a memory; `pass`
// then runs one decay over the substrate's pool, and `confidence` reads the outcome back from the
// table.
class ConsolidationTest : public testing::SubstrateFixture {
 protected:
  // The age goes into `accessed_at` alone; `created_at` holds a bare 't', so the cutoff under test
  // is one on last access. The id is pasted into the SQL unescaped and must hold no quote.
  void add(const std::string& id, double confidence, std::chrono::hours age, int deleted = 0) {
    exec(
        "INSERT INTO memories (id, agent_id, content, source, confidence, created_at, "
        "accessed_at, deleted) VALUES ('" +
        id + "', 'a', 'c', '\"system\"', " + fmt_double(confidence) + ", 't', '" +
        db_timestamp(std::chrono::system_clock::now() - age) + "', " + std::to_string(deleted) +
        ")");
  }
  // Seventeen significant digits bring a double back unchanged, so 0.1 can be compared exactly
  // after its trip through SQL text.
  static std::string fmt_double(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
  }
  double confidence(const std::string& id) {
    return std::stod(
        value("SELECT printf('%.17g', confidence) FROM memories WHERE id = '" + id + "'"));
  }
  // A failed pass is recorded as a test failure and yields an empty report, so the caller's later
  // checks still run.
  ConsolidationReport pass(float rate) {
    auto report = decay_memory_confidence(*substrate_->pool(), rate);
    EXPECT_TRUE(report) << report.error().text();
    return report.value_or(ConsolidationReport{});
  }
};

TEST_F(ConsolidationTest, OldMemoriesDecayDownToTheFloor) {
  // The cutoff lies between six and eight days. "near-floor" would fall to 0.105 * 0.9 = 0.0945
  // and is raised to 0.1, so it counts as decayed along with "old"; "floor" is already there and
  // does not count.
  add("old", 1.0, 8 * 24h);
  add("recent", 1.0, 6 * 24h);
  add("floor", 0.1, 30 * 24h);
  add("near-floor", 0.105, 30 * 24h);
  add("deleted", 1.0, 30 * 24h, 1);

  auto report = pass(0.1f);
  EXPECT_EQ(report.decayed, 2u);
  EXPECT_EQ(report.merged, 0u);
  // The rate is a float: 0.1f widens to 0.10000000149..., and one minus that gives this value
  // rather than 0.9.
  EXPECT_DOUBLE_EQ(confidence("old"), 0.8999999985098839);
  EXPECT_EQ(confidence("recent"), 1.0);
  EXPECT_EQ(confidence("floor"), 0.1);
  EXPECT_EQ(confidence("near-floor"), 0.1);
  EXPECT_EQ(confidence("deleted"), 1.0);

  // With the pass above this makes 22: 0.9^21 is about 0.109, still over the floor, and 0.9^22
  // about 0.098, which is raised to it. A pass must leave `accessed_at` alone, or "old" would stop
  // decaying after the first.
  for (int i = 1; i < 22; ++i) pass(0.1f);
  EXPECT_EQ(confidence("old"), 0.1);
  EXPECT_EQ(pass(0.1f).decayed, 0u);
}

TEST_F(ConsolidationTest, DecayRateExtremes) {
  struct Case {
    float rate;
    double after;
  };
  // The factor is one minus the rate, with a lower bound only: 1.5 gives 0.5 * -0.5 = -0.25,
  // raised to 0.1, while -0.5 gives 0.5 * 1.5 = 0.75. A rate of 0 changes no value yet still
  // counts the row.
  for (const auto& c : {Case{0.0f, 0.5}, Case{1.0f, 0.1}, Case{1.5f, 0.1}, Case{-0.5f, 0.75}}) {
    SCOPED_TRACE(c.rate);
    exec("DELETE FROM memories");
    add("m", 0.5, 10 * 24h);
    EXPECT_EQ(pass(c.rate).decayed, 1u);
    EXPECT_DOUBLE_EQ(confidence("m"), c.after);
  }
}

// A small pool with a short check-out time, so that holding every connection fails fast.
class ConsolidationPoolTest : public ConsolidationTest {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
};

TEST_F(ConsolidationPoolTest, EmptyTableAndExhaustedPool) {
  auto report = pass(0.1f);
  EXPECT_EQ(report.decayed, 0u);
  EXPECT_EQ(report.merged, 0u);
  // `held` has to stay alive through the next call, since it keeps the pool's connections checked
  // out.
  auto held = exhaust_pool();
  auto failed = decay_memory_confidence(*substrate_->pool(), 0.1f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MemoryErrorKind::Internal);
}

}  // namespace
}  // namespace velmiros::memory
