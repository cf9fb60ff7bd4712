// Checks that handlers run on what a request brings before acting on it: a JSON object of
// settings read as a map of texts, an on/off switch from the environment, the agent webhook's
// payload, and the refusal of a learning frame. Each returns its refusal; none logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/api_op_error.hpp"

namespace velmiros::types {
struct AgentHookPayload;
struct LearningFrameError;
}  // namespace velmiros::types

namespace velmiros::api {

using SettingsMap = std::unordered_map<std::string, std::string>;

// No value: an empty map. An object of strings and nulls (null reads as ""): the map. Anything
// else: "Expected JSON object", or "Field '<key>' must be a string" for the first such member
// in ascending key order.
std::expected<SettingsMap, ApiOpError> expect_json_object(const nlohmann::json* value);

// True when the variable, trimmed and with ASCII letters lower-cased, is "1", "true", "yes" or
// "on".
bool env_flag_enabled(std::string_view name);

inline constexpr std::size_t kMaxHookMessageBytes = 16384;
inline constexpr std::uint64_t kMinHookTimeoutSecs = 10;
inline constexpr std::uint64_t kMaxHookTimeoutSecs = 600;
inline constexpr std::size_t kMaxHookChannelBytes = 64;

// The first failing check's text: empty message, message over 16384 bytes, timeout outside
// 10..600 seconds, channel over 64 bytes.
std::optional<std::string> validate_hook_agent_payload(const types::AgentHookPayload& payload);

// Why a learning frame is refused: the record and texts of the learning frames.
// (velmiros/types/learning/learning_frame.hpp holds it and the two limits.)
using LearningFrameError = types::LearningFrameError;

inline constexpr std::size_t kMaxLearningEpisodeBytes = 32768;
inline constexpr std::size_t kMaxLearningFrameBytes = 262144;

// Checks a learning frame in its JSON form: `frame_version` exactly "1", `run_id` and then
// `intent` not blank, `episode` and then the whole frame as compact JSON within their maximum
// byte lengths (a frame that cannot be written counts as one byte over).
std::optional<LearningFrameError> validate_learning_frame(
    const nlohmann::json& frame, std::size_t max_episode_bytes = kMaxLearningEpisodeBytes,
    std::size_t max_frame_bytes = kMaxLearningFrameBytes);

}  // namespace velmiros::api
