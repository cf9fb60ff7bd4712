// The API's view of a booted kernel: agents, audit trail and database check come from the
// kernel while it lives and fall silent once it is gone.
#include "velmiros/api/kernel_view.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/env_map.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/audit_action.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

TEST(KernelView, FilledFromABootedKernel) {
  test_support::TestDir home;
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  config.api_key = "view-key";
  config.memory.consolidation_interval_hours = 0;
  auto booted = kernel::boot_with_config(config);
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;

  auto view = api_kernel_from(kernel);
  ASSERT_TRUE(view->config && view->agents && view->audit && view->database_ping);
  EXPECT_EQ(view->config->api_key, "view-key");
  const auto agents = view->agents->list_agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "assistant");
  EXPECT_TRUE(view->database_ping());
  const auto before = kernel->audit_log()->size();
  EXPECT_FALSE(
      view->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt, "login", "ok")
          .empty());
  EXPECT_EQ(kernel->audit_log()->size(), before + 1);

  kernel->shutdown();
  kernel.reset();
  booted = {};
  EXPECT_TRUE(view->agents->list_agents().empty());
  EXPECT_FALSE(view->database_ping());
  EXPECT_TRUE(view->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt, "x", "ok")
                  .empty());
}

}  // namespace
}  // namespace velmiros::api
