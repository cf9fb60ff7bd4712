// The stored forms of an agent's state and identity.
#include <gtest/gtest.h>

#include "velmiros/types/agents/agent_identity.hpp"
#include "velmiros/types/agents/agent_state.hpp"

namespace velmiros::types {
namespace {

// The stored text is a JSON string, so the quotes are part of it.
TEST(AgentStateColumn, IsTheQuotedNameAndReadsBack) {
  EXPECT_EQ(encode_agent_state(AgentState::Running), "\"running\"");
  EXPECT_EQ(encode_agent_state(AgentState::Crashed), "\"crashed\"");
  // Walking the enum's own table means a state added there is checked here as well.
  for (const auto& entry : EnumTraits<AgentState>::entries) {
    EXPECT_EQ(decode_agent_state(encode_agent_state(entry.value)).value(), entry.value);
  }
  // Names are matched by exact case.
  EXPECT_FALSE(decode_agent_state("\"Running\""));
}

// Unset fields are written as null and not left out, so the stored text has the same keys for
// every identity.
TEST(AgentIdentityColumn, WritesAllSixKeysInOrder) {
  AgentIdentity identity;
  identity.emoji = "ok";
  EXPECT_EQ(encode_agent_identity(identity),
            R"({"emoji":"ok","avatar_url":null,"color":null,"archetype":null,"vibe":null,)"
            R"("greeting_style":null})");
  EXPECT_EQ(encode_agent_identity({}),
            R"({"emoji":null,"avatar_url":null,"color":null,"archetype":null,"vibe":null,)"
            R"("greeting_style":null})");
  // The expected text is a raw literal, so its backslashes are real characters: the quote and the
  // line break must both arrive escaped.
  identity.vibe = "say \"hi\"\n";
  EXPECT_NE(encode_agent_identity(identity).find(R"("vibe":"say \"hi\"\n")"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::types
