// The document reader as the hand records use it.
#pragma once

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/hands/hand_definition.hpp"

namespace velmiros::hands {

using document::ReadError;
using document::Table;
using document::Value;
namespace read_errors = document::read_errors;

// Ties the hand types to the document reader: the enums get a name table or a hand-written codec,
// and the structs get a field list through VELMIROS_RECORD. An overload of velmiros_record_rules
// beside a struct names the keys a document must contain and the keys spelled differently from
// their member. HandInstallInfo has no such overload, so nothing here makes any of its keys
// required.
template <typename E>
struct EnumNames;
template <typename T>
struct Codec;
// Takes part in overload resolution only where EnumNames<E> is specialized: the primary template
// is incomplete, so other types drop out instead of failing to compile. The pointer argument only
// carries the type.
template <typename E>
requires requires {
  EnumNames<E>::entries;
}
const EnumNames<E>* velmiros_enum_traits(const E*);
template <typename T>
requires requires {
  &Codec<T>::read;
}
const Codec<T>* velmiros_value_codec(const T*);

template <>
struct EnumNames<HandSettingType> {
  static constexpr std::string_view name = "HandSettingType";
  // The spelling is exact: `toggle` is read, `Toggle` is refused. The array size has to follow the
  // number of rows.
  static constexpr std::array<document::EnumEntry<HandSettingType>, 3> entries{{
      {HandSettingType::Select, "select"},
      {HandSettingType::Text, "text"},
      {HandSettingType::Toggle, "toggle"},
  }};
};

// An unknown category is not an error: `marketing` reads as Other.
template <>
struct Codec<HandCategory> {
  static std::expected<HandCategory, ReadError> read(const Value& v, const document::ReadOptions&);
  static Value write(const HandCategory& c, const document::WriteOptions&);
};

// Reads a plain string such as `api_key` or a one-key table such as `{ env_var = {} }`; an empty
// table is refused.
template <>
struct Codec<RequirementType> {
  static std::expected<RequirementType, ReadError> read(const Value& v,
                                                        const document::ReadOptions&);
  static Value write(const RequirementType& t, const document::WriteOptions&);
};

inline document::RecordRules velmiros_record_rules(const HandAgentConfig*) {
  return {.required = {"name", "description", "system_prompt"}};
}
VELMIROS_RECORD(HandAgentConfig, name, description, module, provider, model, api_key_env, base_url,
                max_tokens, temperature, system_prompt, max_iterations, heartbeat_interval_secs)

inline document::RecordRules velmiros_record_rules(const HandSettingOption*) {
  return {.required = {"value", "label"}};
}
VELMIROS_RECORD(HandSettingOption, value, label, provider_env, binary)

inline document::RecordRules velmiros_record_rules(const HandSetting*) {
  // `default` is a C++ keyword, so the member cannot carry the name of its key.
  return {.required = {"key", "label", "setting_type"}, .keys = {{"default_value", "default"}}};
}
VELMIROS_RECORD(HandSetting, key, label, description, setting_type, default_value, options, env_var)

VELMIROS_RECORD(HandInstallInfo, macos, windows, linux_apt, linux_dnf, linux_pacman, pip,
                signup_url, docs_url, env_example, manual_url, estimated_time, steps)

inline document::RecordRules velmiros_record_rules(const HandRequirement*) {
  return {.required = {"key", "label", "requirement_type", "check_value"}};
}
VELMIROS_RECORD(HandRequirement, key, label, requirement_type, check_value, description, optional,
                install)

inline document::RecordRules velmiros_record_rules(const HandMetric*) {
  return {.required = {"label", "memory_key"}};
}
VELMIROS_RECORD(HandMetric, label, memory_key, format)

inline document::RecordRules velmiros_record_rules(const HandDashboard*) {
  // Applies once a dashboard table is present; a definition without one reads with empty metrics.
  return {.required = {"metrics"}};
}
VELMIROS_RECORD(HandDashboard, metrics)

inline document::RecordRules velmiros_record_rules(const HandDefinition*) {
  // `requires` is a keyword since C++20, hence the differing member name.
  return {.required = {"id", "name", "description", "category", "agent"},
          .keys = {{"requires_list", "requires"}}};
}
// skill_content is not listed because it is no key of the document: it comes from the separate
// skill text given to parse_hand_definition.
VELMIROS_RECORD(HandDefinition, id, schema_version, name, description, category, icon, tools,
                skills, mcp_servers, requires_list, settings, agent, dashboard)

struct HandTomlWrapper {
  HandDefinition hand;
};
inline document::RecordRules velmiros_record_rules(const HandTomlWrapper*) {
  return {.required = {"hand"}};
}
VELMIROS_RECORD(HandTomlWrapper, hand)

}  // namespace velmiros::hands
