// The API's view of a booted kernel: agents, audit trail and database check come from the
// kernel while it lives and fall silent once it is gone.
#include "velmiros/api/kernel_view.hpp"

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

// Boots a real kernel in a temporary home and compares what the view reports with the kernel's own
// registry and audit log. The view is made once and kept throughout, so later agent changes must
// show through it without a refill. At the end the kernel is shut down and released while the view
// lives on, and its calls must still return, with empty or false results.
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
  // The size is taken first because booting may already have written entries; only the growth by
  // one matters.
  const auto before = kernel->audit_log()->size();
  EXPECT_FALSE(
      view->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt, "login", "ok")
          .empty());
  EXPECT_EQ(kernel->audit_log()->size(), before + 1);

  // The listing follows the registry through every change, in the registry's order.
  auto& registry = kernel->agents().registry();
  const auto listed = [&] {
    std::string text;
    for (const auto& agent : view->agents->list_agents())
      text += agent.id + " " + agent.name + "\n";
    return text;
  };
  const auto registered = [&] {
    std::string text;
    for (const auto& entry : registry.list()) {
      text += base::to_string(entry.id) + " " + entry.name + "\n";
    }
    return text;
  };
  kernel::AgentId scout;
  types::AgentManifest manifest;
  manifest.name = "scout";
  // The order matters: the first step fills scout, which the other two use, and the kill must come
  // last.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"spawned", [&] { scout = kernel->agents().spawn_agent(manifest).value(); }},
      {"renamed", [&] { ASSERT_TRUE(registry.rename_agent(scout, "author", home.path())); }},
      {"killed", [&] { ASSERT_TRUE(kernel->agents().kill_agent(scout)); }},
  };
  for (const auto& [what, change] : steps) {
    change();
    // Comparing whole texts checks the ids, the names and the order together.
    EXPECT_EQ(listed(), registered()) << what;
  }

  kernel->shutdown();
  // kernel was copied from booted, so both handles must be let go before the view can find the
  // kernel gone.
  kernel.reset();
  booted = {};
  EXPECT_TRUE(view->agents->list_agents().empty());
  EXPECT_FALSE(view->database_ping());
  EXPECT_TRUE(view->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt, "x", "ok")
                  .empty());
}

}  // namespace
}  // namespace velmiros::api
