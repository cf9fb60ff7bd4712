// Agent bindings: the ordered list under the root key `bindings` that routes chat messages to
// agents, each entry an agent's name and a match rule. Also carried by the bindings API as
// JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// The conditions a message must meet for its binding to apply; a condition that is not set
// places no limit. Texts are kept as written (an empty text is set, not absent).
struct BindingMatchRule {
  std::optional<std::string> channel;
  std::optional<std::string> account_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> guild_id;
  std::vector<std::string> roles;

  bool operator==(const BindingMatchRule&) const = default;
};
VELMIROS_RECORD(BindingMatchRule, channel, account_id, peer_id, guild_id, roles)

// Written as an array, a rule must give the four texts; only `roles` may be left out.
template <>
struct ValueCodec<BindingMatchRule> {
  static std::expected<BindingMatchRule, ReadError> read(const Value& value,
                                                         const ReadOptions& options);
  static Value write(const BindingMatchRule& rule, const WriteOptions& options);
};

struct AgentBinding {
  std::string agent;
  BindingMatchRule match_rule;

  bool operator==(const AgentBinding&) const = default;
};
VELMIROS_RECORD(AgentBinding, agent, match_rule)
inline RecordRules velmiros_record_rules(const AgentBinding*) {
  return {.required = {"agent", "match_rule"}};
}
VELMIROS_RECORD_CODEC(AgentBinding)

// One element of `bindings` in config.toml.
std::expected<AgentBinding, ReadError> read_agent_binding(const Value& value);
// The value of a binding's `match_rule`.
std::expected<BindingMatchRule, ReadError> read_binding_match_rule(const Value& value);

// One binding from the JSON text of a request body; a rule's text may be null (absent).
std::expected<AgentBinding, ReadError> read_agent_binding_json(std::string_view text);
// A binding as a JSON object; the rule always holds its five keys, absent texts as null.
nlohmann::json write_agent_binding_json(const AgentBinding& binding);
nlohmann::json write_binding_match_rule_json(const BindingMatchRule& rule);

}  // namespace velmiros::types
