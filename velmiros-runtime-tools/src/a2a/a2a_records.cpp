// Readers and writers of the agent-to-agent records: the agent card and the task with its parts.
#include "velmiros/runtime/a2a/a2a_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include "a2a/card_unknown_members.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::runtime::a2a {
namespace {

using document::ReadError;
using document::Value;
namespace errors = document::read_errors;

template <typename T>
using Read = std::expected<T, ReadError>;

constexpr std::array<std::string_view, 6> kStateNames = {"submitted", "working",   "inputRequired",
                                                         "completed", "cancelled", "failed"};

// The members of a record given as an object (by name, each once) or as an array (by position):
// one slot per field, null where the field was not given.
Read<std::vector<const Value*>> fields_of(const Value& value,
                                          const std::vector<std::string_view>& names,
                                          std::string_view type, std::size_t leading_required) {
  std::vector<const Value*> slots(names.size(), nullptr);
  if (value.is_table()) {
    for (const auto& [key, member] : value.as_table()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        if (slots[i] != nullptr) return std::unexpected(errors::duplicate_field(key));
        slots[i] = &member;
      }
    }
    return slots;
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    if (elements.size() > names.size()) {
      return std::unexpected(errors::invalid_length(elements.size(), "fewer elements in array"));
    }
    if (elements.size() < leading_required) {
      return std::unexpected(errors::invalid_length(
          elements.size(), "struct " + std::string(type) + " with " + std::to_string(names.size()) +
                               (names.size() == 1 ? " element" : " elements")));
    }
    for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = &elements[i];
    return slots;
  }
  return std::unexpected(errors::invalid_type(value, "struct " + std::string(type)));
}

// Reads the value of field `index` into the record being built; the error ends the reading.
using FieldReader = std::function<std::optional<ReadError>(std::size_t index, const Value&)>;

// An object's members read as they are met, in the order the object holds them (a value tree
// holds them by key), members of other names passed over. Gives which fields were met.
Read<std::vector<bool>> read_members(const Value& table, const std::vector<std::string_view>& names,
                                     const FieldReader& read) {
  std::vector<bool> met(names.size(), false);
  for (const auto& [key, member] : table.as_table()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (met[i]) return std::unexpected(errors::duplicate_field(key));
      met[i] = true;
      if (auto error = read(i, member)) return std::unexpected(std::move(*error));
    }
  }
  return met;
}

// The elements of an array read as the fields in field order, as many as there are of both: an
// element's own fault comes before any fault of the array's length.
std::optional<ReadError> read_elements(const document::Array& elements, std::size_t fields,
                                       const FieldReader& read) {
  for (std::size_t i = 0; i < std::min(elements.size(), fields); ++i) {
    if (auto error = read(i, elements[i])) return error;
  }
  return std::nullopt;
}

std::string elements_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

Read<std::string> text_value(const Value& value) {
  if (!value.is_string()) return std::unexpected(errors::invalid_type(value, "a string"));
  return value.as_string();
}

Read<std::string> text_of(const Value* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(errors::missing_field(name));
  return text_value(*value);
}

Read<std::optional<std::string>> optional_text(const Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(errors::invalid_type(*value, "a string"));
  return std::optional<std::string>(value->as_string());
}

// Stores a text read from `value` into `target`, or gives the reading's error.
std::optional<ReadError> take_text(const Value& value, std::string& target) {
  auto text = text_value(value);
  if (!text) return std::move(text.error());
  target = std::move(*text);
  return std::nullopt;
}

// The fields of one part variant, from the members beside its tag (an object's, in the order it
// holds them) or from the elements after its tag.
Read<A2aPart> read_part_fields(const std::string& tag, const Value& body) {
  std::vector<std::string_view> names;
  A2aPart part;
  FieldReader read;
  if (tag == "text") {
    names = {"text"};
    part = TextPart{};
    read = [&](std::size_t, const Value& v) { return take_text(v, std::get<TextPart>(part).text); };
  } else if (tag == "file") {
    names = {"name", "mime_type", "data"};
    part = FilePart{};
    read = [&](std::size_t i, const Value& v) {
      auto& file = std::get<FilePart>(part);
      return take_text(v, i == 0 ? file.name : i == 1 ? file.mime_type : file.data);
    };
  } else {
    names = {"mime_type", "data"};
    part = DataPart{};
    read = [&](std::size_t i, const Value& v) -> std::optional<ReadError> {
      auto& data = std::get<DataPart>(part);
      if (i == 0) return take_text(v, data.mime_type);
      data.data = v;  // any value, null included
      return std::nullopt;
    };
  }
  const std::string variant = tag == "text" ? "Text" : tag == "file" ? "File" : "Data";
  if (body.is_table()) {
    auto met = read_members(body, names, read);
    if (!met) return std::unexpected(std::move(met.error()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!(*met)[i]) return std::unexpected(errors::missing_field(names[i]));
    }
    return part;
  }
  const auto& elements = body.as_array();
  if (auto error = read_elements(elements, names.size(), read)) {
    return std::unexpected(std::move(*error));
  }
  if (elements.size() < names.size()) {
    return std::unexpected(errors::invalid_length(
        elements.size(),
        "struct variant A2aPart::" + variant + " with " + elements_text(names.size())));
  }
  if (elements.size() > names.size()) {
    return std::unexpected(
        errors::invalid_length(elements.size(), elements_text(names.size()) + " in sequence"));
  }
  return part;
}

Read<A2aPart> read_part(const Value& value) {
  static const std::vector<std::string_view> kTags = {"text", "file", "data"};
  const Value* tag = nullptr;
  Value body;
  if (value.is_table()) {
    // The tag is judged before any field: the other members are held aside until it is known.
    document::Table rest;
    for (const auto& entry : value.as_table()) {
      if (entry.first == "type") {
        tag = &entry.second;
      } else {
        rest.push_back(entry);
      }
    }
    if (tag == nullptr) return std::unexpected(errors::missing_field("type"));
    body = Value(std::move(rest));
  } else if (value.is_array()) {
    const auto& elements = value.as_array();
    if (elements.empty()) return std::unexpected(errors::missing_field("type"));
    tag = &elements[0];
    body = Value(document::Array(elements.begin() + 1, elements.end()));
  } else {
    return std::unexpected(errors::invalid_type(value, "internally tagged enum A2aPart"));
  }
  if (!tag->is_string()) return std::unexpected(errors::invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->as_string();
  if (std::find(kTags.begin(), kTags.end(), name) == kTags.end()) {
    return std::unexpected(errors::unknown_variant(name, kTags));
  }
  return read_part_fields(name, body);
}

Read<std::vector<A2aPart>> read_part_list(const Value& value) {
  if (!value.is_array()) return std::unexpected(errors::invalid_type(value, "a sequence"));
  std::vector<A2aPart> parts;
  for (const auto& element : value.as_array()) {
    auto part = read_part(element);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

// A record of the task's lists, from an object (its members as met, then the required ones
// looked for in field order) or an array (the elements there first, then its length: too short
// by `short_length`, too long by its own size).
Read<void> read_list_record(const Value& value, const std::vector<std::string_view>& names,
                            const std::vector<std::string_view>& required, std::string_view type,
                            std::size_t short_length, const FieldReader& read) {
  if (value.is_table()) {
    auto met = read_members(value, names, read);
    if (!met) return std::unexpected(std::move(met.error()));
    for (const auto name : required) {
      const auto at = std::find(names.begin(), names.end(), name);
      if (!(*met)[static_cast<std::size_t>(at - names.begin())]) {
        return std::unexpected(errors::missing_field(name));
      }
    }
    return {};
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    if (auto error = read_elements(elements, names.size(), read)) {
      return std::unexpected(std::move(*error));
    }
    if (elements.size() < names.size()) {
      return std::unexpected(errors::invalid_length(
          short_length, "struct " + std::string(type) + " with " + elements_text(names.size())));
    }
    if (elements.size() > names.size()) {
      return std::unexpected(errors::invalid_length(elements.size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(errors::invalid_type(value, "struct " + std::string(type)));
}

Read<A2aMessage> read_message(const Value& value) {
  A2aMessage message;
  auto read = read_list_record(value, {"role", "parts"}, {"role", "parts"}, "A2aMessage",
                               value.is_array() ? value.as_array().size() : 0,
                               [&](std::size_t i, const Value& v) -> std::optional<ReadError> {
                                 if (i == 0) return take_text(v, message.role);
                                 auto parts = read_part_list(v);
                                 if (!parts) return std::move(parts.error());
                                 message.parts = std::move(*parts);
                                 return std::nullopt;
                               });
  if (!read) return std::unexpected(std::move(read.error()));
  return message;
}

Read<A2aArtifact> read_artifact(const Value& value) {
  A2aArtifact artifact;
  // A short array lacks `parts` whatever it holds: the places before it read as none.
  constexpr std::size_t kShortBy = 5;
  auto read = read_list_record(
      value, {"name", "description", "metadata", "index", "lastChunk", "parts"}, {"parts"},
      "A2aArtifact", kShortBy, [&](std::size_t i, const Value& v) -> std::optional<ReadError> {
        switch (i) {
          case 0:
          case 1: {
            auto text = optional_text(&v);
            if (!text) return std::move(text.error());
            (i == 0 ? artifact.name : artifact.description) = std::move(*text);
            return std::nullopt;
          }
          case 2:
            if (!v.is_null()) artifact.metadata = v;
            return std::nullopt;
          case 3: {
            if (v.is_null()) return std::nullopt;
            // A negative or too large integer is an invalid value, any other kind an invalid
            // type.
            auto index = document::read_value<std::uint32_t>(v);
            if (!index) return std::move(index.error());
            artifact.index = *index;
            return std::nullopt;
          }
          case 4:
            if (v.is_null()) return std::nullopt;
            if (v.kind() != Value::Kind::Boolean) return errors::invalid_type(v, "a boolean");
            artifact.lastChunk = v.as_bool();
            return std::nullopt;
          default: {
            auto parts = read_part_list(v);
            if (!parts) return std::move(parts.error());
            artifact.parts = std::move(*parts);
            return std::nullopt;
          }
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return artifact;
}

// A state: its name as a string, or a one-member object whose key names it and whose value is
// null.
std::optional<A2aTaskStatus> state_of(const Value& value) {
  if (value.is_string()) return parse_task_state(value.as_string());
  if (value.is_table() && value.as_table().size() == 1 && value.as_table()[0].second.is_null()) {
    return parse_task_state(value.as_table()[0].first);
  }
  return std::nullopt;
}

Read<A2aTaskStatusWrapper> read_status(const Value* value) {
  if (value == nullptr) return std::unexpected(errors::missing_field("status"));
  const auto untagged =
      errors::custom("data did not match any variant of untagged enum A2aTaskStatusWrapper");
  // The object shape first (an object only): a state under `state`, and a message beside it.
  if (value->is_table()) {
    auto fields = fields_of(*value, {"state", "message"}, "A2aTaskStatusWrapper", 1);
    if (fields && (*fields)[0] != nullptr) {
      if (auto state = state_of(*(*fields)[0])) {
        A2aTaskStatusWrapper status{*state, true, std::nullopt};
        if ((*fields)[1] != nullptr && !(*fields)[1]->is_null()) status.message = *(*fields)[1];
        return status;
      }
    }
  }
  // Then the plain shape: the state alone.
  if (auto state = state_of(*value)) return A2aTaskStatusWrapper{*state, false, std::nullopt};
  return std::unexpected(untagged);
}

template <typename T, typename Reader>
Read<std::vector<T>> read_list(const Value* value, Reader reader) {
  if (value == nullptr) return std::vector<T>();
  if (!value->is_array()) return std::unexpected(errors::invalid_type(*value, "a sequence"));
  std::vector<T> out;
  for (const auto& element : value->as_array()) {
    auto item = reader(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Read<A2aTask> read_task(const Value& value) {
  static const std::vector<std::string_view> kFields = {"id", "sessionId", "status", "messages",
                                                        "artifacts"};
  constexpr std::string_view kShortArray = "struct A2aTask with 5 elements";
  // The positional form reads the elements it has before its length is judged: an array that
  // stops before `status` is short by that field (n = 2), however many of the first two it has.
  const bool positional = value.is_array();
  const std::size_t given = positional ? value.as_array().size() : 0;
  if (positional && given == 0) return std::unexpected(errors::invalid_length(0, kShortArray));
  std::vector<const Value*> f(kFields.size(), nullptr);
  if (positional) {
    const auto& elements = value.as_array();
    for (std::size_t i = 0; i < std::min(elements.size(), f.size()); ++i) f[i] = &elements[i];
  } else {
    auto fields = fields_of(value, kFields, "A2aTask", 0);
    if (!fields) return std::unexpected(fields.error());
    f = std::move(*fields);
  }
  A2aTask task;
  const auto read_field = [&](std::size_t i) -> std::optional<ReadError> {
    switch (i) {
      case 0: {
        auto id = text_of(f[0], "id");
        if (!id) return id.error();
        task.id = std::move(*id);
        return std::nullopt;
      }
      case 1: {
        auto session = optional_text(f[1]);
        if (!session) return session.error();
        task.sessionId = std::move(*session);
        return std::nullopt;
      }
      case 2: {
        auto status = read_status(f[2]);
        if (!status) return status.error();
        task.status = std::move(*status);
        return std::nullopt;
      }
      case 3: {
        auto messages = read_list<A2aMessage>(f[3], read_message);
        if (!messages) return messages.error();
        task.messages = std::move(*messages);
        return std::nullopt;
      }
      default: {
        auto artifacts = read_list<A2aArtifact>(f[4], read_artifact);
        if (!artifacts) return artifacts.error();
        task.artifacts = std::move(*artifacts);
        return std::nullopt;
      }
    }
  };
  if (!positional) {
    // An object's values are judged in the order it holds its keys, a fault in any of them
    // before a missing field, which is then named in field order.
    for (const auto& entry : value.as_table()) {
      const auto at = std::find(kFields.begin(), kFields.end(), entry.first);
      if (at == kFields.end()) continue;
      if (auto error = read_field(static_cast<std::size_t>(at - kFields.begin())))
        return std::unexpected(std::move(*error));
    }
    if (f[0] == nullptr) return std::unexpected(errors::missing_field("id"));
    if (f[2] == nullptr) return std::unexpected(errors::missing_field("status"));
    return task;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i == 2 && given < 3) return std::unexpected(errors::invalid_length(2, kShortArray));
    if (auto error = read_field(i)) return std::unexpected(std::move(*error));
  }
  if (positional && given > kFields.size()) {
    return std::unexpected(errors::invalid_length(given, "fewer elements in array"));
  }
  return task;
}

nlohmann::ordered_json value_json(const Value& value) {
  return document::to_ordered_json(value);
}

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json parts_json(const std::vector<A2aPart>& parts) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& part : parts) out.push_back(a2a_part_to_json(part));
  return out;
}

}  // namespace

std::string_view task_state_name(A2aTaskStatus state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<A2aTaskStatus> parse_task_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<A2aTaskStatus>(i);
  }
  return std::nullopt;
}

A2aResult<AgentCard> read_agent_card(std::string_view body) {
  // A member the card does not know is passed over as a reader of the bytes passes over it:
  // however deep it nests, whatever its numbers and the bytes of its texts.
  const auto known = without_unknown_member_values(body);
  // Read as a streaming reader reads the text: an element too many is "trailing characters".
  auto card = types::read_json_record_text<AgentCard>(known ? *known : body);
  if (!card) return std::unexpected(A2aError::invalid(card.error().text()));
  return std::move(*card);
}

A2aResult<A2aTask> read_a2a_task(const nlohmann::json& value) {
  auto task = read_task(document::from_json(value));
  if (!task) return std::unexpected(A2aError::invalid(task.error().message));
  return std::move(*task);
}

A2aResult<A2aArtifact> read_a2a_artifact_value(const nlohmann::json& value) {
  auto artifact = read_artifact(document::from_json(value));
  if (!artifact) return std::unexpected(A2aError::invalid(artifact.error().message));
  return std::move(*artifact);
}

A2aResult<A2aPart> read_a2a_part(const nlohmann::json& value) {
  auto part = read_part(document::from_json(value));
  if (!part) return std::unexpected(A2aError::invalid(part.error().message));
  return std::move(*part);
}

nlohmann::ordered_json agent_card_to_json(const AgentCard& card) {
  return document::write_ordered_json(card);
}

nlohmann::ordered_json a2a_part_to_json(const A2aPart& part) {
  nlohmann::ordered_json out;
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else if (const auto* file = std::get_if<FilePart>(&part)) {
    out["type"] = "file";
    out["name"] = file->name;
    out["mime_type"] = file->mime_type;
    out["data"] = file->data;
  } else {
    const auto& data = std::get<DataPart>(part);
    out["type"] = "data";
    out["mime_type"] = data.mime_type;
    out["data"] = value_json(data.data);
  }
  return out;
}

nlohmann::ordered_json a2a_message_to_json(const A2aMessage& message) {
  nlohmann::ordered_json out;
  out["role"] = message.role;
  out["parts"] = parts_json(message.parts);
  return out;
}

nlohmann::ordered_json a2a_task_to_json(const A2aTask& task) {
  nlohmann::ordered_json out;
  out["id"] = task.id;
  out["sessionId"] = optional_json(task.sessionId);
  if (task.status.object_form) {
    nlohmann::ordered_json status;
    status["state"] = std::string(task_state_name(task.status.state));
    status["message"] =
        task.status.message ? value_json(*task.status.message) : nlohmann::ordered_json();
    out["status"] = std::move(status);
  } else {
    out["status"] = std::string(task_state_name(task.status.state));
  }
  out["messages"] = nlohmann::ordered_json::array();
  for (const auto& message : task.messages) out["messages"].push_back(a2a_message_to_json(message));
  out["artifacts"] = nlohmann::ordered_json::array();
  for (const auto& artifact : task.artifacts) {
    nlohmann::ordered_json item;
    item["name"] = optional_json(artifact.name);
    item["description"] = optional_json(artifact.description);
    item["metadata"] =
        artifact.metadata ? value_json(*artifact.metadata) : nlohmann::ordered_json();
    item["index"] = optional_json(artifact.index);
    item["lastChunk"] = optional_json(artifact.lastChunk);
    item["parts"] = parts_json(artifact.parts);
    out["artifacts"].push_back(std::move(item));
  }
  return out;
}

std::string write_agent_card(const AgentCard& card) {
  return agent_card_to_json(card).dump(2, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_a2a_task(const A2aTask& task) {
  return a2a_task_to_json(task).dump(2, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmiros::runtime::a2a
