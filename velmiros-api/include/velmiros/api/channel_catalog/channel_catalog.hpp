// The built-in catalog of the chat channels the dashboard can set up: display texts, the setup
// form's fields with their configuration keys and default credential variables, setup steps and
// a config.toml snippet. Each entry's name is its section key under `channels`, the `{name}` of
// the channel routes and its adapter's name.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmiros::api {

enum class SetupFieldKind { secret, text, number, list, boolean };
std::string_view setup_field_kind_name(SetupFieldKind kind);

struct ChannelSetupField {
  std::string_view key;
  std::string_view label;
  SetupFieldKind type;
  std::optional<std::string_view> env_var;
  std::string_view placeholder;
  bool required;
  bool advanced;
};

struct ChannelCatalogEntry {
  std::string_view name;
  std::string_view display_name;
  std::string_view icon;
  std::string_view description;
  std::string_view category;
  std::string_view difficulty;
  std::string_view setup_time;
  std::string_view quick_setup;
  std::string_view setup_type;
  std::vector<ChannelSetupField> fields;
  std::vector<std::string_view> setup_steps;
  std::string_view config_template;
};

// The 42 entries in display order.
std::span<const ChannelCatalogEntry> channel_catalog();
// The entry of exactly this name (no case folding, no trimming).
const ChannelCatalogEntry* find_channel_entry(std::string_view name);

// The fields every channel's form ends with: who may talk to the bot in direct messages, and
// whether senders the operator has not allowed get the agent's host tools. Their keys are those
// of the section's `overrides` table after "overrides.".
inline constexpr std::string_view kOverridesFieldPrefix = "overrides.";
std::span<const ChannelSetupField> channel_access_fields();

}  // namespace velmiros::api
