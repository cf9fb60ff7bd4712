// Readers and writers of the agent-to-agent records: the agent card and the task with its parts.
#include "velmiros/runtime/a2a/a2a_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "velmiros/document/json_text.hpp"

namespace velmiros::runtime::a2a {
namespace {

using document::ReadError;
using document::Value;
namespace errors = document::read_errors;

// Converts agent cards, tasks, artifacts and parts between JSON and their records. The readers of
// tasks, artifacts and parts turn the JSON into a document::Value first, then nest: a task reads
// its messages and artifacts, and these read their parts. Each step hands back either the value or
// one ReadError, reading stops at the first error, and the public function at the top wraps it as
// an A2aError. Agent cards go through the document layer's own reader and writer instead. The
// writers build ordered JSON, so keys appear in the order in which they are assigned.
template <typename T>
using Read = std::expected<T, ReadError>;

// Indexed by the numeric value of A2aTaskState in both directions, so the order here must match
// the order of the enumerators: "working" at index 1 belongs to the enumerator of value 1.
constexpr std::array<std::string_view, 6> kStateNames = {"submitted", "working",   "inputRequired",
                                                         "completed", "cancelled", "failed"};

// The members of a record given as an object (by name, each once) or as an array (by position):
// one slot per field, null where the field was not given.
// How an array with more elements than the record has fields is refused: by the array's size
// ("fewer elements in array"), or, for the fields of a tagged variant, by the number of fields
// ("1 element in sequence").
enum class ExtraElements { FewerInArray, InSequence };

// The slots point into `value`, which must outlive them. `leading_required` is checked for arrays
// only; a key missing from an object just leaves a null slot, and the caller decides whether that
// is an error.
Read<std::vector<const Value*>> fields_of(const Value& value,
                                          const std::vector<std::string_view>& names,
                                          std::string_view type, std::size_t leading_required,
                                          ExtraElements extra = ExtraElements::FewerInArray) {
  std::vector<const Value*> slots(names.size(), nullptr);
  if (value.is_table()) {
    for (const auto& [key, member] : value.as_table()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A key that matches no name is passed over without an error, so records may carry extra
        // members.
        if (key != names[i]) continue;
        // A slot is filled even when the member is a JSON null, so a repeated key is caught
        // whatever its first value was.
        if (slots[i] != nullptr) return std::unexpected(errors::duplicate_field(key));
        slots[i] = &member;
      }
    }
    return slots;
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    if (elements.size() > names.size()) {
      // A text part given as ["text","a","b"] arrives here as a body of 2 elements for 1 name and
      // is refused with length 2 and "1 element in sequence".
      if (extra == ExtraElements::InSequence) {
        return std::unexpected(errors::invalid_length(
            elements.size(), std::to_string(names.size()) +
                                 (names.size() == 1 ? " element" : " elements") + " in sequence"));
      }
      return std::unexpected(errors::invalid_length(elements.size(), "fewer elements in array"));
    }
    // A message given as ["user"] has 1 element where 2 are required and is refused with "struct
    // A2aMessage with 2 elements". An array that is long enough but shorter than `names` leaves
    // its last slots null.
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

// A null pointer means the field was not given; a JSON null was given and is refused as a wrong
// type, so a required text can't be null.
Read<std::string> text_of(const Value* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(errors::missing_field(name));
  if (!value->is_string()) return std::unexpected(errors::invalid_type(*value, "a string"));
  return value->as_string();
}

// An absent field and a JSON null both give an empty optional; any other value that is not a
// string is an error.
Read<std::optional<std::string>> optional_text(const Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(errors::invalid_type(*value, "a string"));
  return std::optional<std::string>(value->as_string());
}

// Splits the value into its tag and a body without the tag, then reads the body by the variant's
// field list. An object may hold "type" at any place, an array must hold the tag first. `body` is
// a local copy that the slots point into, so each variant copies what it keeps before returning.
Read<A2aPart> read_part(const Value& value) {
  static const std::vector<std::string_view> kTags = {"text", "file", "data"};
  const Value* tag = nullptr;
  Value body;
  if (value.is_table()) {
    tag = value.find("type");
    if (tag == nullptr) return std::unexpected(errors::missing_field("type"));
    document::Table rest;
    for (const auto& entry : value.as_table()) {
      if (entry.first != "type") rest.push_back(entry);
    }
    body = Value(std::move(rest));
  } else if (value.is_array()) {
    const auto& elements = value.as_array();
    // An array without elements has no tag, which is reported as a missing "type" rather than a
    // wrong length. The check also keeps `elements[0]` and `begin() + 1` below within bounds.
    if (elements.empty()) return std::unexpected(errors::missing_field("type"));
    tag = &elements[0];
    // Dropping the tag shifts the positions: ["file","a.txt","text/plain","QQ=="] leaves the name
    // at slot 0, the MIME type at 1 and the data at 2.
    body = Value(document::Array(elements.begin() + 1, elements.end()));
  } else {
    return std::unexpected(errors::invalid_type(value, "internally tagged enum A2aPart"));
  }
  if (!tag->is_string()) return std::unexpected(errors::invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->as_string();
  if (name == "text") {
    auto fields = fields_of(body, {"text"}, "variant A2aPart::Text", 1, ExtraElements::InSequence);
    if (!fields) return std::unexpected(fields.error());
    auto text = text_of((*fields)[0], "text");
    if (!text) return std::unexpected(text.error());
    return TextPart{std::move(*text)};
  }
  if (name == "file") {
    auto fields = fields_of(body, {"name", "mime_type", "data"}, "variant A2aPart::File", 3,
                            ExtraElements::InSequence);
    if (!fields) return std::unexpected(fields.error());
    FilePart part;
    // The slot numbers follow the name list passed to fields_of above; change both together. With
    // several faulty fields, the first in this order is the one reported.
    for (auto [slot, field, target] : {std::tuple{0, "name", &part.name},
                                       {1, "mime_type", &part.mime_type},
                                       {2, "data", &part.data}}) {
      auto text = text_of((*fields)[static_cast<std::size_t>(slot)], field);
      if (!text) return std::unexpected(text.error());
      *target = std::move(*text);
    }
    return part;
  }
  if (name == "data") {
    auto fields = fields_of(body, {"mime_type", "data"}, "variant A2aPart::Data", 2,
                            ExtraElements::InSequence);
    if (!fields) return std::unexpected(fields.error());
    auto mime = text_of((*fields)[0], "mime_type");
    if (!mime) return std::unexpected(mime.error());
    // The data may be any JSON value, null included, so only its absence is an error and no type
    // is checked.
    if ((*fields)[1] == nullptr) return std::unexpected(errors::missing_field("data"));
    return DataPart{std::move(*mime), *(*fields)[1]};
  }
  return std::unexpected(errors::unknown_variant(name, kTags));
}

// An empty array is accepted even when the parts are required; a JSON null is not, being no
// sequence. The first faulty part ends the reading and its error is returned as it is.
Read<std::vector<A2aPart>> read_parts(const Value* value, bool required) {
  if (value == nullptr) {
    if (required) return std::unexpected(errors::missing_field("parts"));
    return std::vector<A2aPart>();
  }
  if (!value->is_array()) return std::unexpected(errors::invalid_type(*value, "a sequence"));
  std::vector<A2aPart> parts;
  for (const auto& element : value->as_array()) {
    auto part = read_part(element);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

Read<A2aMessage> read_message(const Value& value) {
  auto fields = fields_of(value, {"role", "parts"}, "A2aMessage", 2);
  if (!fields) return std::unexpected(fields.error());
  auto role = text_of((*fields)[0], "role");
  if (!role) return std::unexpected(role.error());
  auto parts = read_parts((*fields)[1], true);
  if (!parts) return std::unexpected(parts.error());
  return A2aMessage{std::move(*role), std::move(*parts)};
}

// Given as an object, only `parts` has to be there. Given as an array, all six elements are
// needed, with null standing in for the optional ones that have no value.
Read<A2aArtifact> read_artifact(const Value& value) {
  auto fields = fields_of(value, {"name", "description", "metadata", "index", "lastChunk", "parts"},
                          "A2aArtifact", 6);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  A2aArtifact artifact;
  auto name = optional_text(f[0]);
  if (!name) return std::unexpected(name.error());
  artifact.name = std::move(*name);
  auto description = optional_text(f[1]);
  if (!description) return std::unexpected(description.error());
  artifact.description = std::move(*description);
  // A JSON null counts as absent, so `metadata` is either empty or holds a value other than null.
  if (f[2] != nullptr && !f[2]->is_null()) artifact.metadata = *f[2];
  if (f[3] != nullptr && !f[3]->is_null()) {
    // A negative or too large integer is an invalid value, any other kind an invalid type.
    auto index = document::read_value<std::uint32_t>(*f[3]);
    if (!index) return std::unexpected(std::move(index.error()));
    artifact.index = *index;
  }
  if (f[4] != nullptr && !f[4]->is_null()) {
    if (f[4]->kind() != Value::Kind::Boolean) {
      return std::unexpected(errors::invalid_type(*f[4], "a boolean"));
    }
    artifact.lastChunk = f[4]->as_bool();
  }
  auto parts = read_parts(f[5], true);
  if (!parts) return std::unexpected(parts.error());
  artifact.parts = std::move(*parts);
  return artifact;
}

// Accepts "working", {"state":"working","message":...} and {"working":null}. Apart from a missing
// status, every failure gives the same general error, since no single form can be blamed. Which
// form was read is kept in `object_form`, so that a2a_task_to_json can write the detailed form
// back as an object.
Read<A2aTaskStatus> read_status(const Value* value) {
  if (value == nullptr) return std::unexpected(errors::missing_field("status"));
  const auto untagged =
      errors::custom("data did not match any variant of untagged enum A2aTaskStatusWrapper");
  if (value->is_string()) {
    auto state = parse_task_state(value->as_string());
    if (!state) return std::unexpected(untagged);
    return A2aTaskStatus{*state, false, std::nullopt};
  }
  // The detailed form is an object only; its state is named as the plain form names one.
  const auto state_name = [](const Value* state) -> std::optional<std::string> {
    if (state == nullptr) return std::nullopt;
    if (state->is_string()) return state->as_string();
    // The state inside the detailed form may itself be a one-key object, as in
    // {"state":{"completed":null}}.
    if (state->is_table() && state->as_table().size() == 1 &&
        state->as_table()[0].second.is_null()) {
      return state->as_table()[0].first;
    }
    return std::nullopt;
  };
  if (value->is_table()) {
    auto fields = fields_of(*value, {"state", "message"}, "A2aTaskStatus", 1);
    // A failure here is not returned, because the value may still be the one-key plain form. For
    // {"working":null}, fields_of skips the unknown key, the state slot stays null, no state is
    // found, and the check after this block gets its turn.
    if (fields) {
      if (auto state = parse_task_state(state_name((*fields)[0]).value_or(""))) {
        A2aTaskStatus status{*state, true, std::nullopt};
        if ((*fields)[1] != nullptr && !(*fields)[1]->is_null()) status.message = *(*fields)[1];
        return status;
      }
    }
  }
  // The plain form may also come as a one-key object naming the state with a null value.
  if (value->is_table() && value->as_table().size() == 1 && value->as_table()[0].second.is_null()) {
    // {"completed":null} is recorded as the plain form, so it is written back as the string
    // "completed".
    if (auto state = parse_task_state(value->as_table()[0].first)) {
      return A2aTaskStatus{*state, false, std::nullopt};
    }
  }
  return std::unexpected(untagged);
}

// An absent list reads as an empty one, while a JSON null is refused. The reader is called on the
// elements in order and the first error ends the list.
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

// Both forms fill `f` with one slot per field and share `read_field`, but differ in the order of
// judging: an object goes by its own keys, an array by field position. That order decides which of
// several faults is reported.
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
    // Elements past the fifth are left out here and only counted at the end of the function.
    for (std::size_t i = 0; i < std::min(elements.size(), f.size()); ++i) f[i] = &elements[i];
  } else {
    // Only an object gets here, so the 0 for required leading elements has no effect. A repeated
    // key is refused here, before any value is read.
    auto fields = fields_of(value, kFields, "A2aTask", 0);
    if (!fields) return std::unexpected(fields.error());
    f = std::move(*fields);
  }
  A2aTask task;
  // Reads field `i` into `task` and returns the error, or nothing on success. The case numbers are
  // positions in `kFields`, so reordering that list means reordering the cases.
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
      // {"status":"bogus"} is reported for its status, although `id` is missing too.
      if (auto error = read_field(static_cast<std::size_t>(at - kFields.begin())))
        return std::unexpected(std::move(*error));
    }
    // Only `id` and `status` are required; the other fields keep their initial values when their
    // keys are absent.
    if (f[0] == nullptr) return std::unexpected(errors::missing_field("id"));
    if (f[2] == nullptr) return std::unexpected(errors::missing_field("status"));
    return task;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i == 2 && given < 3) return std::unexpected(errors::invalid_length(2, kShortArray));
    // ["t1",null,"working"] passes: the slots of messages and artifacts are null, which read_list
    // turns into empty lists.
    if (auto error = read_field(i)) return std::unexpected(std::move(*error));
  }
  // Checked last, so a fault within the first five elements is reported ahead of the excess
  // length.
  if (positional && given > kFields.size()) {
    return std::unexpected(errors::invalid_length(given, "fewer elements in array"));
  }
  return task;
}

nlohmann::ordered_json value_json(const Value& value) {
  return document::to_ordered_json(value);
}

// An empty optional becomes a JSON null, so the key stays in the output; optional_text reads that
// null back as absent.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json parts_json(const std::vector<A2aPart>& parts) {
  // Starting from an array makes an empty list come out as [], where a default-constructed value
  // would be null, which read_parts refuses.
  auto out = nlohmann::ordered_json::array();
  for (const auto& part : parts) out.push_back(a2a_part_to_json(part));
  return out;
}

}  // namespace

// The index is not checked, so `state` must be one of the six enumerators.
std::string_view task_state_name(A2aTaskState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// The match is exact, including letter case: "inputRequired" is found, "inputrequired" is not.
std::optional<A2aTaskState> parse_task_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<A2aTaskState>(i);
  }
  return std::nullopt;
}

// Takes the raw text, unlike the readers below, which take JSON that is already parsed.
A2aResult<AgentCard> read_agent_card(std::string_view body) {
  auto card = document::read_json_text<AgentCard>(body, document::kTextReading);
  if (!card) return std::unexpected(A2aError::invalid(card.error().json_text()));
  return std::move(*card);
}

// The converted Value is a temporary that ends with this statement. That is sound because
// read_task copies everything it keeps, so no pointer into the Value leaves with the task.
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

// Writes the object form that read_part accepts. The last branch takes whatever is neither text
// nor file to be data; a new alternative in the variant needs its own branch, or std::get throws.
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

// Every key is written, with null for absent optional values, and read_task takes those nulls as
// absent again.
nlohmann::ordered_json a2a_task_to_json(const A2aTask& task) {
  nlohmann::ordered_json out;
  out["id"] = task.id;
  out["sessionId"] = optional_json(task.sessionId);
  // Keeps the form in which the status was read, so a plain status does not turn into an object on
  // the way through.
  if (task.status.object_form) {
    nlohmann::ordered_json status;
    status["state"] = std::string(task_state_name(task.status.state));
    status["message"] =
        task.status.message ? value_json(*task.status.message) : nlohmann::ordered_json();
    out["status"] = std::move(status);
  } else {
    out["status"] = std::string(task_state_name(task.status.state));
  }
  // Set to an array before the loop, so that a task without messages shows [] and not null, which
  // read_list would refuse.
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

// Indents by two spaces and leaves non-ASCII characters unescaped. With the `replace` handler,
// invalid UTF-8 in a text becomes the replacement character; the default handler would throw.
std::string write_agent_card(const AgentCard& card) {
  return agent_card_to_json(card).dump(2, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

// Uses the same indentation and the same handling of invalid UTF-8 as write_agent_card, which
// matters here because message texts and file data come from outside.
std::string write_a2a_task(const A2aTask& task) {
  return a2a_task_to_json(task).dump(2, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmiros::runtime::a2a
