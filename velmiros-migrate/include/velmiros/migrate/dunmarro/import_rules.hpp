// The small rules every import step shares: provider names and their key variables, model
// references, the tool list and capability grants of a foreign agent, and the channel section
// with its policy overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/document/value.hpp"
#include "velmiros/migrate/dunmarro/dunmarro_records.hpp"

namespace velmiros::migrate {

// Lower-cased, an alias mapped to the provider id the system uses ("claude" -> "anthropic").
std::string normalize_provider_name(std::string_view name);

// The variable that holds a provider's key: a fixed name for the known ids ("ollama" has
// none: the empty text), else the upper-cased id followed by "_API_KEY".
std::string api_key_env_for_provider(std::string_view provider);

// The provider names a model reference's prefix may use as they are.
bool is_known_provider_name(std::string_view name);

struct ResolvedModelRef {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
};

// "provider/model" split at the first slash and the provider resolved through the providers
// block; no slash gives "anthropic" and the whole text as the model.
ResolvedModelRef resolve_model_ref(std::string_view reference, const JsonMap* providers);

// A text gives itself, an array its texts, an object its member names (byte order), anything
// else nothing.
std::vector<std::string> string_list_from_value(const JsonValue& value);

// The senders of a foreign allow list (`allowFrom`) as texts: a name as written, a numeric user
// id in decimal (chat platforms number their users), an object its member names. Entries of any
// other kind name no sender; each goes to `dropped` as its compact JSON.
std::vector<std::string> sender_list_from_value(const JsonValue& value,
                                                std::vector<std::string>& dropped);

// A text, or the text member "name" of an object.
std::optional<std::string> tool_profile_name(const JsonValue& value);

// The tools of the preset a foreign profile name selects; names outside the five presets
// select the full set ("*").
std::vector<std::string> tools_for_profile_name(std::string_view name);

std::optional<std::string> primary_model_reference(const DunmarroAgentEntry& entry,
                                                   const DunmarroAgentDefaults* defaults);

std::vector<std::string> default_agent_tools(const DunmarroAgentDefaults* defaults);

struct AgentToolList {
  std::vector<std::string> tools;
  std::vector<std::string> unmapped;
};

// One foreign tool name: a built-in name stays, an alias becomes its built-in name, any other
// name is unmapped. Appends to the lists.
void map_foreign_tool(std::string_view name, AgentToolList& out);

AgentToolList agent_tool_list(const std::optional<DunmarroAgentTools>& tools,
                              const DunmarroAgentDefaults* defaults);

struct ToolCapabilityGrants {
  std::vector<std::string> shell;
  std::vector<std::string> network;
  std::vector<std::string> agent_message;
  bool agent_spawn = false;
};

ToolCapabilityGrants capability_grants_for_tools(const std::vector<std::string>& tools);

// A channel section from its key pairs (a later pair replacing an earlier one) and the foreign
// policy words, translated into an `overrides` table when either is given. The table keeps its
// keys in byte order.
document::Value build_channel_section(std::vector<std::pair<std::string, document::Value>> pairs,
                                      const std::optional<std::string>& dm_policy,
                                      const std::optional<std::string>& group_policy);

// A table value with its entries in byte order of the keys.
document::Value sorted_table(std::vector<std::pair<std::string, document::Value>> entries);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text);

}  // namespace velmiros::migrate
