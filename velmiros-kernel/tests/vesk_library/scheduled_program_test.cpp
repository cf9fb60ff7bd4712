// The host-adapter allowlist of a scheduled program run: the child's environment and the
// decision as the agent's detail shows it, over manifests with and without metadata.
#include "velmiros/kernel/vesk_library/scheduled_program.hpp"

#include <gtest/gtest.h>

namespace velmiros::kernel {
namespace {

using nlohmann::json;

types::AgentManifest manifest_with(json metadata, bool online) {
  types::AgentManifest manifest;
  for (const auto& [key, value] : metadata.items()) manifest.metadata[key] = value;
  if (online) manifest.capabilities.network = {"*"};
  return manifest;
}

TEST(ScheduledProgramTest, TheAllowlistDecisionReachesTheChildAndTheAgentDetailAlike) {
  const std::string long_list = std::string(92, 'a') + "\u00e9,b";  // byte 93 splits the é
  struct Case {
    const char* what;
    types::AgentManifest manifest;
    json policy;
  };
  const Case cases[] = {
      {"offline agent",
       manifest_with(json::object(), false),
       {{"source", "none"},
        {"summary",
         "No host-adapter allowlist env for scheduled VESK (offline-style agent or metadata "
         "off). IR/graph limits still apply."},
        {"vesk_allow_ir_declared_adapters", "1"}}},
      {"metadata off beats the network",
       manifest_with(
           {{"vesk_host_adapter_allowlist", " OFF "}, {"vesk_allow_ir_declared_adapters", " No"}},
           true),
       {{"source", "none"},
        {"summary",
         "No host-adapter allowlist env for scheduled VESK (offline-style agent or metadata "
         "off). IR/graph limits still apply."},
        {"vesk_allow_ir_declared_adapters", "0"}}},
      {"a list of the manifest's own",
       manifest_with({{"vesk_host_adapter_allowlist", long_list}}, false),
       {{"source", "metadata"},
        {"summary", "Custom list from manifest metadata: " + std::string(92, 'a') + "\u2026."},
        {"allowlist", long_list},
        {"vesk_allow_ir_declared_adapters", "1"}}},
      {"an online agent, a list of the wrong type",
       manifest_with({{"vesk_host_adapter_allowlist", 5}, {"vesk_allow_ir_declared_adapters", 0}},
                     true),
       {{"source", "default_online"},
        {"summary",
         "Default full host-adapter allowlist (agent has network, tools, shell, spawn, or KVN)."},
        {"adapter_count", 31},
        {"vesk_allow_ir_declared_adapters", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_vesk_adapter_policy(c.manifest), c.policy) << c.what;
    ScheduledProgram program;
    program.manifest = c.manifest;
    program.resolve_credential = [](std::string_view) { return std::nullopt; };
    program.api_listen = "127.0.0.1:1";
    const auto env = inject_scheduled_vesk_env(program);
    const auto set = env.find("VESK_HOST_ADAPTER_ALLOWLIST");
    if (c.policy["source"] == "none") {
      EXPECT_EQ(set, env.end()) << c.what;
    } else {
      ASSERT_NE(set, env.end()) << c.what;
      if (c.policy.contains("allowlist")) {
        EXPECT_EQ(set->second, c.policy["allowlist"]);
      }
    }
    EXPECT_EQ(env.at("VESK_ALLOW_IR_DECLARED_ADAPTERS"),
              c.policy["vesk_allow_ir_declared_adapters"])
        << c.what;
  }
}

}  // namespace
}  // namespace velmiros::kernel
