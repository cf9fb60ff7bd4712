// How tool calls see their turn's orchestration context: copies that never alias the shared
// context, merges that later reads see, the reduce call's context, and the call depth of
// nested agent calls.
#include "velmiros/runtime/orchestration/orchestration_access.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "unavailable_kernel_handle.hpp"

namespace velmiros::runtime {
namespace {

const base::Uuid kA = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kB = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

TEST(OrchestrationAccessTest, ReadsAreCopiesAndSeeEarlierMerges) {
  EXPECT_EQ(current_orchestration_context(nullptr), std::nullopt);

  auto root = new_root_orchestration_context(kA, {types::OrchestrationPattern::AdHoc{}});
  root.remaining_budget_ms = 100;
  auto shared = std::make_shared<SharedOrchestrationContext>(root);

  auto copy = current_orchestration_context(shared);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, root);
  copy->shared_vars["mine"] = 1;
  copy->remaining_budget_ms = 5;
  EXPECT_EQ(*current_orchestration_context(shared), root);

  shared->merge_shared_vars({{"found", "yes"}});
  const auto after = *current_orchestration_context(shared);
  EXPECT_EQ(after.shared_vars.at("found"), "yes");
  EXPECT_EQ(after.shared_vars.count("mine"), 0u);

  // Readers and a writer from several threads at once.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([shared, i] {
      for (int n = 0; n < 200; ++n) {
        if (i == 0) shared->merge_shared_vars({{"n", n}});
        EXPECT_EQ(current_orchestration_context(shared)->orchestrator_id, kA);
      }
    });
  }
}

TEST(OrchestrationAccessTest, ReduceCallContextIsAChildInTheReducePhase) {
  EXPECT_EQ(reduce_step_orchestration_context(std::nullopt, kB, "job"), std::nullopt);

  auto parent = new_root_orchestration_context(
      kA, {types::OrchestrationPattern::Workflow{{kB}, 2, "step"}}, std::string("balanced"));
  parent.remaining_budget_ms = 900;
  parent.shared_vars["k"] = "v";
  const auto reduce = reduce_step_orchestration_context(parent, kB, "job-1");
  ASSERT_TRUE(reduce);
  EXPECT_EQ(reduce->pattern.value,
            decltype(reduce->pattern.value)(types::OrchestrationPattern::MapReduce{
                "job-1", types::MapReducePhase::Reduce, std::nullopt}));
  EXPECT_EQ(reduce->call_chain, (std::vector<base::Uuid>{kA, kB}));
  EXPECT_EQ(reduce->depth, 1u);
  auto same = *reduce;
  same.pattern = parent.pattern;
  same.call_chain = parent.call_chain;
  same.depth = parent.depth;
  EXPECT_EQ(same, parent);  // everything else is the parent's
}

// A kernel whose traced send reports the call depth it ran at and sends on once more.
class DepthKernel final : public testing::UnavailableKernelHandle {
 public:
  std::vector<std::optional<std::uint32_t>> seen;
  HandleResult<std::string> send_to_agent_traced(
      const std::string& ref, const std::string& message,
      const std::optional<types::OrchestrationContext>& context, std::stop_token) override {
    seen.push_back(current_call_depth());
    if (ref == "B") {
      const auto depth = current_call_depth().value_or(0) + 1;
      return send_in_call_depth_scope(depth, *this, "C", message, context);
    }
    return "done";
  }
};

TEST(OrchestrationAccessTest, NestedSendsRunOneLevelDeeperEach) {
  DepthKernel kernel;
  EXPECT_EQ(current_call_depth(), std::nullopt);
  auto reply = send_in_call_depth_scope(current_call_depth().value_or(0) + 1, kernel, "B", "hi",
                                        std::nullopt);
  EXPECT_EQ(reply, "done");
  EXPECT_EQ(kernel.seen, (std::vector<std::optional<std::uint32_t>>{1u, 2u}));
  EXPECT_EQ(current_call_depth(), std::nullopt);
  // Another thread never sees this thread's depth.
  CallDepthScope scope(3);
  std::optional<std::uint32_t> elsewhere = 7;
  std::thread([&elsewhere] { elsewhere = current_call_depth(); }).join();
  EXPECT_EQ(elsewhere, std::nullopt);
  EXPECT_EQ(current_call_depth(), 3u);
}

}  // namespace
}  // namespace velmiros::runtime
