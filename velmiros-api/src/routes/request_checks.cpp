// Request checks shared by the handlers; each refusal text is the one the caller passes on.
#include "velmiros/api/routes/request_checks.hpp"

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/webhook.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::api {
namespace {

std::string text_member(const nlohmann::json& frame, const char* key) {
  if (!frame.is_object()) return {};
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<SettingsMap, ApiOpError> expect_json_object(const nlohmann::json* value) {
  SettingsMap out;
  if (!value) return out;
  if (!value->is_object()) {
    return std::unexpected(ApiOpError::invalid_input("Expected JSON object"));
  }
  // Ascending key order, so the member named in a refusal does not depend on the parser.
  std::map<std::string, const nlohmann::json*> sorted;
  for (auto it = value->begin(); it != value->end(); ++it) sorted.emplace(it.key(), &it.value());
  for (const auto& [key, member] : sorted) {
    if (member->is_string()) {
      out.emplace(key, member->get<std::string>());
    } else if (member->is_null()) {
      out.emplace(key, std::string());
    } else {
      return std::unexpected(ApiOpError::invalid_input("Field '" + key + "' must be a string"));
    }
  }
  return out;
}

bool env_flag_enabled(std::string_view name) {
  // The guarded map holds what was loaded after start (secrets.env, a reload) as well.
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return false;
  return base::is_switch_on(*value);
}

std::optional<std::string> validate_hook_agent_payload(const types::AgentHookPayload& payload) {
  if (payload.message.empty()) return "message must not be empty";
  if (payload.message.size() > kMaxHookMessageBytes) {
    return "message exceeds maximum length of " + std::to_string(kMaxHookMessageBytes) +
           " chars (got " + std::to_string(payload.message.size()) + ")";
  }
  if (payload.timeout_secs < kMinHookTimeoutSecs || payload.timeout_secs > kMaxHookTimeoutSecs) {
    return "timeout_secs must be between " + std::to_string(kMinHookTimeoutSecs) + " and " +
           std::to_string(kMaxHookTimeoutSecs) + " (got " + std::to_string(payload.timeout_secs) +
           ")";
  }
  if (payload.channel && payload.channel->size() > kMaxHookChannelBytes) {
    return "channel name exceeds maximum length of " + std::to_string(kMaxHookChannelBytes) +
           " chars (got " + std::to_string(payload.channel->size()) + ")";
  }
  return std::nullopt;
}

std::optional<LearningFrameError> validate_learning_frame(const nlohmann::json& frame,
                                                          std::size_t max_episode_bytes,
                                                          std::size_t max_frame_bytes) {
  using E = LearningFrameError;
  if (std::string version = text_member(frame, "frame_version"); version != "1") {
    return E{E::UnsupportedVersion{std::move(version)}};
  }
  if (text::trim_white_space(text_member(frame, "run_id")).empty()) return E{E::EmptyRunId{}};
  if (text::trim_white_space(text_member(frame, "intent")).empty()) return E{E::EmptyIntent{}};
  if (auto episode = text_member(frame, "episode"); episode.size() > max_episode_bytes) {
    return E{E::EpisodeTooLong{episode.size(), max_episode_bytes}};
  }
  std::size_t length = max_frame_bytes + 1;
  try {
    length = frame.dump().size();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
  }
  if (length > max_frame_bytes) return E{E::SerializedTooLong{length, max_frame_bytes}};
  return std::nullopt;
}

}  // namespace velmiros::api
