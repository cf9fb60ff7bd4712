// The request bodies of the routes that create and change agents (those shared with other
// routes are in api_records.hpp), read the way the framework's
// JSON extractor reads them: unknown members skipped, a member given twice refused, an array
// read by position, a wrong type refused with 422 naming the member.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/agents/manifest_settings.hpp"
#include "velmiros/types/models/model_config.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api::routes {

struct SpawnRequest {
  std::string manifest_toml;
  std::optional<std::string> template_name;  // the member `template`
  std::optional<std::string> signed_manifest;
};
VELMIROS_RECORD(SpawnRequest, manifest_toml, template_name, signed_manifest)
inline document::RecordRules velmiros_record_rules(const SpawnRequest*) {
  return {.keys = {{"template_name", "template"}}};
}

struct AgentUpdateRequest {
  std::string manifest_toml;
};
VELMIROS_RECORD(AgentUpdateRequest, manifest_toml)
inline document::RecordRules velmiros_record_rules(const AgentUpdateRequest*) {
  return {.required = {"manifest_toml"}};
}

struct CloneAgentRequest {
  std::string new_name;
};
VELMIROS_RECORD(CloneAgentRequest, new_name)
inline document::RecordRules velmiros_record_rules(const CloneAgentRequest*) {
  return {.required = {"new_name"}};
}

struct UpdateIdentityRequest {
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> archetype;
  std::optional<std::string> vibe;
  std::optional<std::string> greeting_style;
};
VELMIROS_RECORD(UpdateIdentityRequest, emoji, avatar_url, color, archetype, vibe, greeting_style)

struct SetModeRequest {
  std::string mode;
};
VELMIROS_RECORD(SetModeRequest, mode)
inline document::RecordRules velmiros_record_rules(const SetModeRequest*) {
  return {.required = {"mode"}};
}

struct SetAgentFileRequest {
  std::string content;
};
VELMIROS_RECORD(SetAgentFileRequest, content)
inline document::RecordRules velmiros_record_rules(const SetAgentFileRequest*) {
  return {.required = {"content"}};
}

// The body as the record, or the framework's plain-text refusal.
template <class T>
std::expected<T, Response> read_body(const Request& request) {
  auto record = types::read_json_body<T>(request.headers.first("content-type"), request.body);
  if (!record) return std::unexpected(Response::text(record.error().status, record.error().text));
  return std::move(*record);
}

}  // namespace velmiros::api::routes
