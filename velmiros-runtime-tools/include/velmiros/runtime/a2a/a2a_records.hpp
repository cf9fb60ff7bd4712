// The records of the agent-to-agent protocol: the agent card with its skills, capabilities and
// interfaces, and the task with its status, messages, artifacts and message parts. They are read
// from JSON text or values by the record reader (exact member names, positional forms, the
// required members) and written with every member present, an absent one as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/runtime/a2a/a2a_error.hpp"

namespace velmiros::runtime::a2a {

struct AgentCapabilities {
  bool streaming = false;
  bool pushNotifications = false;
  bool stateTransitionHistory = false;
  bool operator==(const AgentCapabilities&) const = default;
};
VELMIROS_RECORD(AgentCapabilities, streaming, pushNotifications, stateTransitionHistory)
inline document::RecordRules velmiros_record_rules(const AgentCapabilities*) {
  return {.required = {"streaming", "pushNotifications", "stateTransitionHistory"}};
}

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;
  bool operator==(const AgentSkill&) const = default;
};
VELMIROS_RECORD(AgentSkill, id, name, description, tags, examples)
inline document::RecordRules velmiros_record_rules(const AgentSkill*) {
  return {.required = {"id", "name", "description"}};
}

struct SupportedInterface {
  std::string url;
  std::optional<std::string> protocolBinding;
  std::optional<std::string> protocolVersion;
  bool operator==(const SupportedInterface&) const = default;
};
VELMIROS_RECORD(SupportedInterface, url, protocolBinding, protocolVersion)
inline document::RecordRules velmiros_record_rules(const SupportedInterface*) {
  return {.required = {"url"}};
}

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  AgentCapabilities capabilities;
  std::vector<AgentSkill> skills;
  std::vector<std::string> defaultInputModes;
  std::vector<std::string> defaultOutputModes;
  std::vector<SupportedInterface> supportedInterfaces;
  bool operator==(const AgentCard&) const = default;
};
VELMIROS_RECORD(AgentCard, name, description, url, version, capabilities, skills, defaultInputModes,
                defaultOutputModes, supportedInterfaces)
inline document::RecordRules velmiros_record_rules(const AgentCard*) {
  return {.required = {"name", "description", "url", "version", "capabilities", "skills"}};
}

// One part of a message or artifact: text, a file (inline data) or a JSON value.
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct FilePart {
  std::string name;
  std::string mime_type;
  std::string data;
  bool operator==(const FilePart&) const = default;
};
struct DataPart {
  std::string mime_type;
  document::Value data;
  bool operator==(const DataPart&) const = default;
};
using A2aPart = std::variant<TextPart, FilePart, DataPart>;

struct A2aMessage {
  std::string role;
  std::vector<A2aPart> parts;
  bool operator==(const A2aMessage&) const = default;
};

struct A2aArtifact {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<document::Value> metadata;
  std::optional<std::uint32_t> index;
  std::optional<bool> lastChunk;
  std::vector<A2aPart> parts;
  bool operator==(const A2aArtifact&) const = default;
};

enum class A2aTaskStatus { Submitted, Working, InputRequired, Completed, Cancelled, Failed };
// "submitted", "working", "inputRequired", "completed", "cancelled", "failed".
std::string_view task_state_name(A2aTaskStatus state);
std::optional<A2aTaskStatus> parse_task_state(std::string_view text);

// The status as the peer sent it: a bare state, or a state with a message (any JSON value).
struct A2aTaskStatusWrapper {
  A2aTaskStatus state = A2aTaskStatus::Submitted;
  bool object_form = false;
  std::optional<document::Value> message;
  bool operator==(const A2aTaskStatusWrapper&) const = default;
};

struct A2aTask {
  std::string id;
  std::optional<std::string> sessionId;
  A2aTaskStatusWrapper status;
  std::vector<A2aMessage> messages;
  std::vector<A2aArtifact> artifacts;
  bool operator==(const A2aTask&) const = default;
};

// Readers: the error is the reader's one-line text (JSON text errors end with their place).
A2aResult<AgentCard> read_agent_card(std::string_view body);
A2aResult<A2aTask> read_a2a_task(const nlohmann::json& value);
A2aResult<A2aArtifact> read_a2a_artifact_value(const nlohmann::json& value);
A2aResult<A2aPart> read_a2a_part(const nlohmann::json& value);

// Writers: JSON values with members in declaration order; the indented texts (two spaces a
// level, no final line feed) that the tools show.
nlohmann::ordered_json agent_card_to_json(const AgentCard& card);
nlohmann::ordered_json a2a_task_to_json(const A2aTask& task);
nlohmann::ordered_json a2a_part_to_json(const A2aPart& part);
nlohmann::ordered_json a2a_message_to_json(const A2aMessage& message);
std::string write_agent_card(const AgentCard& card);
std::string write_a2a_task(const A2aTask& task);

}  // namespace velmiros::runtime::a2a
