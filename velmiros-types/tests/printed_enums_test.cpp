// The printed names of the enumerations shown to users, written into logs or hashed into the
// audit trail, next to their written forms.
#include <gtest/gtest.h>

#include "velmiros/types/agents/agent_state.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/events/audit_action.hpp"
#include "velmiros/types/learning/knowledge_graph.hpp"
#include "velmiros/types/learning/skill_scan_enums.hpp"

namespace velmiros::types {
namespace {

// Joins the printed names of an enumeration with spaces, in the order of EnumTraits<E>::entries.
// One string comparison then checks the spelling, the order and the number of entries together, so
// a new, renamed or moved entry means changing the expected text in Names.
template <typename E>
std::string printed_list() {
  std::string out;
  for (const auto& entry : EnumTraits<E>::entries) {
    // The space goes in front of a name once out holds text, so no space leads or trails.
    if (!out.empty()) out += " ";
    out += printed_name(entry.value);
  }
  return out;
}

TEST(PrintedEnums, Names) {
  EXPECT_EQ(printed_list<AuditAction>(),
            "ToolInvoke CapabilityCheck AgentSpawn AgentKill AgentMessage MemoryAccess FileAccess "
            "NetworkAccess ShellExec AuthAttempt WireConnect ConfigChange CredentialChange "
            "AgentManifestUpdate CronJobRun CronJobOutput CronJobFailure UpdateCheck "
            "UpdateInstall");
  EXPECT_EQ(printed_list<AgentState>(), "Created Running Suspended Terminated Crashed");
  // The printed and the written form of one value differ: "Running" against "running".
  EXPECT_EQ(written_name(AgentState::Running), "running");
  EXPECT_EQ(printed_list<ExecSecurityMode>(), "Deny Allowlist Full");
  EXPECT_EQ(written_name(ExecSecurityMode::Allowlist), "allowlist");
  EXPECT_EQ(printed_list<ScanSeverity>(), "Info Warning Critical");
  EXPECT_EQ(printed_list<MarketplaceSort>(), "Trending Updated Downloads Stars Rating");
}

TEST(PrintedEnums, KnowledgeGraphKinds) {
  using E = EntityType::Kind;
  using R = RelationType::Kind;
  EXPECT_EQ(printed_entity_type({E::Organization, ""}), "Organization");
  EXPECT_EQ(printed_entity_type({E::Custom, "Team"}), "Custom(\"Team\")");
  // Quotes and line breaks inside a custom name come out escaped, so the quote in the name cannot
  // be taken for the closing one and the result stays on one line.
  EXPECT_EQ(printed_entity_type({E::Custom, "say \"hi\"\n"}), "Custom(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(printed_relation_type({R::WorksAt, ""}), "WorksAt");
  EXPECT_EQ(printed_relation_type({R::Produces, ""}), "Produces");
  EXPECT_EQ(printed_relation_type({R::Custom, "mentors"}), "Custom(\"mentors\")");
}

}  // namespace
}  // namespace velmiros::types
