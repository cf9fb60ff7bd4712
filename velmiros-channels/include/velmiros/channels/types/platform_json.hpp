// Reading the JSON events of chat platforms by their loose rules: a member of something that is
// not an object is absent and a value of the wrong type counts as missing, so an odd event is
// dropped or takes a default instead of failing. Also the command form of a slash text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
const nlohmann::json* json_member(const nlohmann::json* value, std::string_view key);
// A JSON string's text.
std::optional<std::string> json_text(const nlohmann::json* value);
// True only for the JSON value true.
bool json_is_true(const nlohmann::json* value);
// A non-negative JSON integer.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json* value);

// A chat text beginning with "/" as a command: cut at its first blank (U+0020), the name the
// first part without its one leading "/", the arguments the rest split at runs of white space.
ChannelContent::Command split_slash_command(std::string_view text);

}  // namespace velmiros::channels
