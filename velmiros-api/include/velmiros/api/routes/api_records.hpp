// Request and reply records of the approval, agent configuration, comms, hand and hook routes:
// their keys in declaration order, which may be left out, and how bodies are read. Records
// are read as the JSON extractor reads them (`read_api_body`): one JSON value, nesting below
// 128 levels, unknown keys ignored, a key twice refused, an array read by position.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/types/models/model_config.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {

using types::RecordRules;

// POST /api/approvals.
struct CreateApprovalRequest {
  std::string agent_id;
  std::string tool_name;
  std::string description;
  std::string action_summary;
};
VELMIROS_RECORD(CreateApprovalRequest, agent_id, tool_name, description, action_summary)
inline RecordRules velmiros_record_rules(const CreateApprovalRequest*) {
  return {.required = {"agent_id", "tool_name"}};
}

// POST /api/approvals/{id}/approve; the route knows the scopes "once_only" and "session_turn".
struct ApproveRequestBody {
  std::optional<std::string> scope;
  std::optional<std::string> answer;
};
VELMIROS_RECORD(ApproveRequestBody, scope, answer)

// PATCH /api/agents/{id}/config: every key optional.
struct PatchAgentConfigRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> archetype;
  std::optional<std::string> vibe;
  std::optional<std::string> greeting_style;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::optional<std::vector<types::FallbackModel>> fallback_models;
  std::optional<std::uint32_t> max_iterations;
  std::optional<bool> vesk_runtime_engine;
  std::optional<bool> native_planner_enabled;
};
VELMIROS_RECORD(PatchAgentConfigRequest, name, description, system_prompt, emoji, avatar_url, color,
                archetype, vibe, greeting_style, model, provider, api_key_env, base_url,
                fallback_models, max_iterations, vesk_runtime_engine, native_planner_enabled)

// POST /api/agents/{id}/btw.
struct BtwRequest {
  std::string text;
};
VELMIROS_RECORD(BtwRequest, text)
inline RecordRules velmiros_record_rules(const BtwRequest*) {
  return {.required = {"text"}};
}

// POST /api/agents/{id}/redirect.
struct RedirectRequest {
  std::string text;
};
VELMIROS_RECORD(RedirectRequest, text)
inline RecordRules velmiros_record_rules(const RedirectRequest*) {
  return {.required = {"text"}};
}

// POST /api/comms/send.
struct CommsSendRequest {
  std::string from_agent_id;
  std::string to_agent_id;
  std::string message;
};
VELMIROS_RECORD(CommsSendRequest, from_agent_id, to_agent_id, message)
inline RecordRules velmiros_record_rules(const CommsSendRequest*) {
  return {.required = {"from_agent_id", "to_agent_id", "message"}};
}

// POST /api/comms/task.
struct CommsTaskRequest {
  std::string title;
  std::string description;
  std::optional<std::string> assigned_to;
  std::optional<std::int64_t> priority;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> orchestration_trace_id;
};
VELMIROS_RECORD(CommsTaskRequest, title, description, assigned_to, priority, payload,
                orchestration_trace_id)
inline RecordRules velmiros_record_rules(const CommsTaskRequest*) {
  return {.required = {"title", "description"}};
}

// POST /api/hands/{hand_id}/activate.
struct ActivateHandRequest {
  std::map<std::string, nlohmann::json> config;
};
VELMIROS_RECORD(ActivateHandRequest, config)

enum class WakeMode : std::uint8_t { Now, NextHeartbeat };

// POST /hooks/wake.
struct WakePayload {
  std::string text;
  WakeMode mode = WakeMode::Now;
};
VELMIROS_RECORD(WakePayload, text, mode)
inline RecordRules velmiros_record_rules(const WakePayload*) {
  return {.required = {"text"}};
}

// The code-hosting site's latest-release reply, as the desktop's update check reads it.
struct GithubLatestRelease {
  std::string tag_name;
  std::string html_url;
  std::optional<std::string> body;
};
VELMIROS_RECORD(GithubLatestRelease, tag_name, html_url, body)
inline RecordRules velmiros_record_rules(const GithubLatestRelease*) {
  return {.required = {"tag_name", "html_url"}};
}

// A code-hosting reply read into its record: other members skipped, a member twice, a missing
// required member or a member of the wrong type refused (Peer) with the reader's text.
template <class Record>
ApiOpResult<Record> read_github_reply(std::string_view text) {
  auto doc = types::parse_json(text);
  if (!doc) return std::unexpected(ApiOpError::peer(doc.error().json_text()));
  auto record = types::read_value<Record>(*doc, types::kTextReading);
  if (!record) {
    return std::unexpected(
        ApiOpError::peer(types::as_json_reader_error(record.error()).json_text()));
  }
  return std::move(*record);
}

inline ApiOpResult<GithubLatestRelease> read_github_latest_release(std::string_view text) {
  return read_github_reply<GithubLatestRelease>(text);
}

// The code-hosting site's release reply, as the sidecar's update reads it, and its assets.
struct GithubAsset {
  std::string name;
  std::string browser_download_url;
};
VELMIROS_RECORD(GithubAsset, name, browser_download_url)
inline RecordRules velmiros_record_rules(const GithubAsset*) {
  return {.required = {"name", "browser_download_url"}};
}
struct GithubRelease {
  std::string tag_name;
  std::vector<GithubAsset> assets;
};
VELMIROS_RECORD(GithubRelease, tag_name, assets)
inline RecordRules velmiros_record_rules(const GithubRelease*) {
  return {.required = {"tag_name", "assets"}};
}

inline ApiOpResult<GithubRelease> read_github_release(std::string_view text) {
  return read_github_reply<GithubRelease>(text);
}

// The body read into the record, or the extractor's refusal.
template <typename T>
std::expected<T, types::JsonBodyRejection> read_api_body(
    std::optional<std::string_view> content_type, std::string_view body) {
  return types::read_json_body<T>(content_type, body);
}

// The reply of POST /api/agents (status 201).
struct SpawnResponse {
  std::string agent_id;
  std::string name;
};

// GET /api/comms/topology.
struct CommsNode {
  std::string id;
  std::string name;
  std::string state;
  std::string model;
};
enum class TopologyEdgeKind : std::uint8_t { ParentChild, Peer };
struct TopologyEdge {
  std::string from;
  std::string to;
  TopologyEdgeKind kind = TopologyEdgeKind::Peer;
};
struct CommsTopology {
  std::vector<CommsNode> nodes;
  std::vector<TopologyEdge> edges;
};

// Objects with their keys in ascending byte order.
nlohmann::json to_json(const SpawnResponse& response);
nlohmann::json to_json(const CommsTopology& topology);

// Sorts voice entries by their "id" text; an entry without a string id sorts as "".
void sort_voice_entries(nlohmann::json& voices);

}  // namespace velmiros::api

template <>
struct velmiros::document::EnumTraits<velmiros::api::WakeMode> {
  static constexpr std::string_view name = "WakeMode";
  static constexpr std::array<EnumEntry<velmiros::api::WakeMode>, 2> entries{{
      {velmiros::api::WakeMode::Now, "now"},
      {velmiros::api::WakeMode::NextHeartbeat, "next_heartbeat"},
  }};
};
