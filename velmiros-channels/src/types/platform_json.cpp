// Loose JSON access for platform events, and the slash command form.
#include "velmiros/channels/types/platform_json.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {

// Reads loosely typed JSON without throwing on absent members or wrong types: lookups give null
// pointers, which the typed readers turn into an empty result or false. Since both take null,
// lookups can be nested without a test at each level.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* json_member(const nlohmann::json* value, std::string_view key) {
  return value ? json_member(*value, key) : nullptr;
}

std::optional<std::string> json_text(const nlohmann::json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool json_is_true(const nlohmann::json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

// Handles both ways the library stores integers. Negative numbers and fractions give nullopt.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// "/kick bob now" gives the name "kick" and the arguments "bob" and "now". The slash is optional,
// and only a space ends the name.
ChannelContent::Command split_slash_command(std::string_view text) {
  std::size_t blank = text.find(' ');
  std::string_view head = text.substr(0, blank);
  if (head.starts_with('/')) head.remove_prefix(1);
  ChannelContent::Command command{std::string(head), {}};
  if (blank != std::string_view::npos) {
    for (auto word : text::split_white_space(text.substr(blank + 1))) {
      command.args.emplace_back(word);
    }
  }
  return command;
}

}  // namespace velmiros::channels
