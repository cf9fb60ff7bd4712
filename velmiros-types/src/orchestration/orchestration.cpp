// Orchestration context and pattern: JSON text of a pattern, MessagePack writing and reading.
#include "velmiros/types/orchestration/orchestration.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmiros::types {

namespace {

// Writes orchestration contexts and patterns as MessagePack, reads them back, and gives patterns a
// JSON text as well. A context goes out as a nine-entry map; its pattern is either the bare name
// AdHoc or a one-entry map from variant name to body. Reading peeks at the next head to choose a
// form, fills fields by index through a callback, then checks that the required ones were seen.
// The name lists hold both directions together, because a name's place is the number the readers
// switch on. Errors are returned as values and passed up.
constexpr std::array<std::string_view, 9> kContextFields = {
    "orchestrator_id",     "call_chain", "depth",      "shared_vars",   "pattern",
    "remaining_budget_ms", "trace_id",   "created_at", "efficient_mode"};
// The order must match the alternatives of OrchestrationPattern::value: writing indexes this list
// with value.index(), and reading turns a name back into its place. MapReduce, for example, is 2
// in both directions.
constexpr std::array<std::string_view, 6> kPatternVariants = {
    "AdHoc", "Workflow", "MapReduce", "Supervisor", "Delegation", "Coordination"};
// Indexed by the numeric value of MapReducePhase when writing and cast back to it in read_phase,
// so the order must follow the enumerators.
constexpr std::array<std::string_view, 2> kPhaseNames = {"Map", "Reduce"};

// The order also fixes the array form of a body and the index tests in read_workflow_body: 0 is
// the id, 1 the step index and 2 the step name.
constexpr std::array<std::string_view, 3> kWorkflowFields = {"workflow_id", "step_index",
                                                             "step_name"};
// item_index has to stay at place 2, because read_map_reduce_body marks it optional with bit 2.
constexpr std::array<std::string_view, 3> kMapReduceFields = {"job_id", "phase", "item_index"};
// In this and the next two lists the id comes first and the text second, which
// read_id_and_text_body relies on for all three variants.
constexpr std::array<std::string_view, 2> kSupervisorFields = {"supervisor_id", "task_type"};
constexpr std::array<std::string_view, 2> kDelegationFields = {"delegator_id",
                                                               "capability_required"};
constexpr std::array<std::string_view, 2> kCoordinationFields = {"coordinator_id", "task_id"};

std::string_view phase_name(MapReducePhase phase) {
  // The enum value is used as an index unchecked, so it must be one of the two declared phases.
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// ---- JSON text ------------------------------------------------------------------------------

std::string json_string(std::string_view text) {
  // dump() adds the quotes and escapes the content, so the result can be joined straight into the
  // JSON text. With its default settings it throws on text that is not valid UTF-8.
  return nlohmann::json(std::string(text)).dump();
}

// The overloads join the text by hand, which fixes the member order. Keys are literals without
// special characters, so only values go through json_string; numbers are written bare, as in
// "step_index":2.
std::string pattern_body_json(const OrchestrationPattern::Workflow& body) {
  return "{\"workflow_id\":" + json_string(base::to_string(body.workflow_id.value)) +
         ",\"step_index\":" + std::to_string(body.step_index) +
         ",\"step_name\":" + json_string(body.step_name) + "}";
}
std::string pattern_body_json(const OrchestrationPattern::MapReduce& body) {
  // The parentheses around the item_index choice are needed, since + binds more tightly than ?:.
  // An absent index is written as null and its key stays.
  return "{\"job_id\":" + json_string(body.job_id) +
         ",\"phase\":" + json_string(phase_name(body.phase)) +
         ",\"item_index\":" + (body.item_index ? std::to_string(*body.item_index) : "null") + "}";
}
std::string pattern_body_json(const OrchestrationPattern::Supervisor& body) {
  return "{\"supervisor_id\":" + json_string(base::to_string(body.supervisor_id)) +
         ",\"task_type\":" + json_string(body.task_type) + "}";
}
std::string pattern_body_json(const OrchestrationPattern::Delegation& body) {
  return "{\"delegator_id\":" + json_string(base::to_string(body.delegator_id)) +
         ",\"capability_required\":" + json_string(body.capability_required) + "}";
}
std::string pattern_body_json(const OrchestrationPattern::Coordination& body) {
  return "{\"coordinator_id\":" + json_string(base::to_string(body.coordinator_id)) +
         ",\"task_id\":" + json_string(body.task_id) + "}";
}

// ---- MessagePack writing --------------------------------------------------------------------

void write_id(MsgpackWriter& writer, const base::Uuid& id) {
  // An id goes out as its raw bytes in a bin, the first of the three forms that read_id accepts.
  writer.write_bin(id.bytes);
}

// Writes nil for a missing text instead of skipping it, because the key is already out and the map
// header has counted this pair.
MsgpackResult<void> write_optional_text(MsgpackWriter& writer,
                                        const std::optional<std::string>& text,
                                        std::string_view field) {
  if (!text) {
    writer.write_nil();
    return {};
  }
  return msgpack_write_text(writer, *text, field);
}

MsgpackResult<void> write_body(MsgpackWriter& writer, const OrchestrationPattern::Workflow& body) {
  // The count must equal the key and value pairs that follow. With a wrong count a reader would
  // take later data for part of this map, or stop too early.
  writer.write_map_header(3);
  writer.write_str("workflow_id");
  write_id(writer, body.workflow_id.value);
  writer.write_str("step_index");
  writer.write_uint(body.step_index);
  writer.write_str("step_name");
  return msgpack_write_text(writer, body.step_name, "step_name");
}
MsgpackResult<void> write_body(MsgpackWriter& writer, const OrchestrationPattern::MapReduce& body) {
  writer.write_map_header(3);
  writer.write_str("job_id");
  // A failure here returns with the header and a key already written, so the output is unfinished
  // and the caller has to drop it.
  if (auto written = msgpack_write_text(writer, body.job_id, "job_id"); !written) return written;
  writer.write_str("phase");
  // The phase is written by name, although read_phase takes its index as well.
  writer.write_str(phase_name(body.phase));
  writer.write_str("item_index");
  if (body.item_index) {
    writer.write_uint(*body.item_index);
  } else {
    // Nil keeps the pair count at the three promised by the header, and read_optional_u64 turns it
    // back into an empty optional.
    writer.write_nil();
  }
  return {};
}
MsgpackResult<void> write_body(MsgpackWriter& writer,
                               const OrchestrationPattern::Supervisor& body) {
  writer.write_map_header(2);
  writer.write_str("supervisor_id");
  write_id(writer, body.supervisor_id);
  writer.write_str("task_type");
  return msgpack_write_text(writer, body.task_type, "task_type");
}
MsgpackResult<void> write_body(MsgpackWriter& writer,
                               const OrchestrationPattern::Delegation& body) {
  writer.write_map_header(2);
  writer.write_str("delegator_id");
  write_id(writer, body.delegator_id);
  writer.write_str("capability_required");
  return msgpack_write_text(writer, body.capability_required, "capability_required");
}
MsgpackResult<void> write_body(MsgpackWriter& writer,
                               const OrchestrationPattern::Coordination& body) {
  writer.write_map_header(2);
  writer.write_str("coordinator_id");
  write_id(writer, body.coordinator_id);
  writer.write_str("task_id");
  return msgpack_write_text(writer, body.task_id, "task_id");
}

// ---- MessagePack reading --------------------------------------------------------------------

constexpr std::string_view kIdExpected = "a UUID (16 bytes, text, or 16 integers)";

// Reads an id in whichever of three forms comes next: a bin of 16 bytes, a UUID text or an array
// of 16 integers. Any other type gives an error that names what was found and what the caller
// expected.
MsgpackResult<base::Uuid> read_id(MsgpackReader& reader, std::string_view expected) {
  // Peeking leaves the head in place, so the text branch and the error branch can still read the
  // value from its start. The bin and array branches consume the head themselves.
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  base::Uuid id{};
  if (head->type == MsgpackType::bin) {
    // The head was peeked above, so reading it cannot fail.
    (void)reader.read_head();
    auto body = reader.read_body(head->length);
    if (!body) return std::unexpected(body.error());
    // The length has to be exactly 16 before the copy below, which always takes 16 bytes from the
    // body.
    if (body->size() != 16)
      return std::unexpected(msgpack_invalid_length(body->size(), "16 bytes"));
    std::memcpy(id.bytes.data(), body->data(), 16);
    return id;
  }
  if (head->type == MsgpackType::str) {
    auto text = msgpack_read_text(reader, expected);
    if (!text) return std::unexpected(text.error());
    auto parsed = base::parse_uuid(*text);
    if (!parsed) {
      // The text is quoted and escaped through JSON, so the message shows exactly what was
      // rejected, control characters included.
      return std::unexpected(
          msgpack_invalid_value("string " + nlohmann::json(*text).dump(), "a UUID text"));
    }
    return *parsed;
  }
  if (head->type == MsgpackType::array) {
    // The head was peeked above, so reading it cannot fail.
    (void)reader.read_head();
    // The loop below reads a fixed 16 elements, so any other count is refused first; a longer
    // array would leave elements behind for the next read.
    if (head->length != 16) {
      return std::unexpected(msgpack_invalid_length(head->length, "an array of 16 bytes"));
    }
    // enter() and leave() bracket the nested elements. leave() is reached only once all 16 are
    // read; a failing element returns at once and leaves the reader in the middle of the array.
    if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
    for (std::size_t i = 0; i < 16; ++i) {
      // The limit of 255 is what lets the cast below keep the value: 255 fits into a byte, 256
      // would not.
      auto byte = msgpack_read_uint(reader, 255, "a byte (0 to 255)");
      if (!byte) return std::unexpected(byte.error());
      id.bytes[i] = static_cast<std::uint8_t>(*byte);
    }
    reader.leave();
    return id;
  }
  // None of the three forms matched, and the head is still unread, so the next value can be
  // described for the message.
  auto found = msgpack_describe_next(reader);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(msgpack_invalid_type(*found, expected));
}

MsgpackResult<std::vector<base::Uuid>> read_id_list(MsgpackReader& reader) {
  return msgpack_read_list<base::Uuid>(reader,
                                       [](MsgpackReader& r) { return read_id(r, kIdExpected); });
}

// Reads a map from text keys to arbitrary JSON values. An empty map gives an empty result, and the
// first bad key or value ends the read without returning the entries gathered so far.
MsgpackResult<std::map<std::string, nlohmann::json>> read_shared_vars(MsgpackReader& reader) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::map) {
    auto found = msgpack_describe_next(reader);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(msgpack_invalid_type(*found, "a map"));
  }
  // The head was peeked above, so reading it cannot fail.
  (void)reader.read_head();
  if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
  std::map<std::string, nlohmann::json> vars;
  // The map's length counts pairs, not single items, so each turn reads one key and one value.
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto key = msgpack_read_text(reader, "a string key");
    if (!key) return std::unexpected(key.error());
    auto value = msgpack_read_json(reader);
    if (!value) return std::unexpected(value.error());
    // Assignment lets a repeated key overwrite the earlier value, so the last one wins and the
    // result can be smaller than the map's length.
    vars[*key] = std::move(*value);
  }
  reader.leave();
  return vars;
}

// Tells three results apart: an error, a success holding an empty optional for nil, and a success
// holding a number. Callers test the outer result first and then store the inner optional as it
// is.
MsgpackResult<std::optional<std::uint64_t>> read_optional_u64(MsgpackReader& reader) {
  auto nil = msgpack_take_nil(reader);
  if (!nil) return std::unexpected(nil.error());
  // The explicit type makes this a successful read of nothing; an absent value is not an error.
  if (*nil) return std::optional<std::uint64_t>();
  auto value = msgpack_read_uint(reader, UINT64_MAX, "u64");
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

MsgpackResult<std::optional<std::string>> read_optional_text(MsgpackReader& reader) {
  auto nil = msgpack_take_nil(reader);
  // Nil has to be tried before the text, because a nil would fail the text read below.
  if (!nil) return std::unexpected(nil.error());
  if (*nil) return std::optional<std::string>();
  auto text = msgpack_read_text(reader);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

MsgpackResult<base::TimePoint> read_timestamp(MsgpackReader& reader) {
  auto text = msgpack_read_text(reader, "an RFC 3339 date and time");
  if (!text) return std::unexpected(text.error());
  // The value was a proper string but not a date, so this fails as an invalid value that quotes
  // the text, not as a wrong type.
  auto time = base::parse_rfc3339(*text);
  if (!time) {
    return std::unexpected(msgpack_invalid_value("string " + nlohmann::json(*text).dump(),
                                                 "an RFC 3339 date and time"));
  }
  return *time;
}

// A phase: the name, the index, or a one-entry map from either to nil.
MsgpackResult<MapReducePhase> read_phase(MsgpackReader& reader) {
  auto index = msgpack_read_unit_enum(reader, kPhaseNames, "enum MapReducePhase");
  if (!index) return std::unexpected(index.error());
  // Relies on kPhaseNames following the enumerators: index 0 becomes the first phase and 1 the
  // second.
  return static_cast<MapReducePhase>(*index);
}

// A pattern body: a map or array of the variant's fields; a bin fails.
template <class ReadField>
MsgpackResult<MsgpackRecordRead> read_body_record(MsgpackReader& reader, std::string_view expected,
                                                  std::span<const std::string_view> fields,
                                                  ReadField&& read_field) {
  MsgpackRecordShape shape{.expected = expected, .fields = fields, .bin_as_positional = false};
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::bin)
    return std::unexpected(msgpack_invalid_type("byte array", expected));
  return msgpack_read_record(reader, shape, read_field);
}

// Settles the required fields of a body in declared order: all but those marked optional.
MsgpackResult<void> require_fields(const MsgpackRecordRead& read, std::string_view expected,
                                   std::span<const std::string_view> fields,
                                   std::size_t optional_mask = 0) {
  // Prepared for the error on a missing field, for example "struct variant
  // OrchestrationPattern::Workflow with 3 elements".
  const std::string with_length =
      std::string(expected) + " with " + std::to_string(fields.size()) + " elements";
  MsgpackRecordShape shape{.expected = expected, .fields = fields};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Bit i of the mask excuses field i. With 0b100 only field 2 may be missing, while fields 0
    // and 1 are still required. The first gap in declared order is the one reported.
    if (!read.seen[i] && (optional_mask & (std::size_t{1} << i)) == 0) {
      return std::unexpected(msgpack_absent_field_error(read, shape, i, with_length));
    }
  }
  return {};
}

// Reads the body of AdHoc when it comes as a one-entry map. The variant has no fields, so nil is
// the one value allowed there.
MsgpackResult<OrchestrationPattern> read_ad_hoc_body(MsgpackReader& reader) {
  OrchestrationPattern pattern;
  auto nil = msgpack_take_nil(reader);
  if (!nil) return std::unexpected(nil.error());
  // take_nil found something else, so the value is described for the error.
  if (!*nil) {
    auto found = msgpack_describe_next(reader);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(msgpack_invalid_type(*found, "unit variant"));
  }
  pattern.value = OrchestrationPattern::AdHoc{};
  return pattern;
}

MsgpackResult<OrchestrationPattern> read_workflow_body(MsgpackReader& reader) {
  OrchestrationPattern pattern;
  constexpr std::string_view kExpected = "struct variant OrchestrationPattern::Workflow";
  OrchestrationPattern::Workflow body;
  // The callback fills body one field at a time, in whatever order the record brings them. body
  // goes into pattern only after the whole record has been read and its required fields checked.
  auto read = read_body_record(reader, kExpected, kWorkflowFields,
                               [&](std::size_t index, MsgpackReader& r) -> MsgpackResult<void> {
                                 if (index == 0) {
                                   // The id is wrapped in a type of its own, so the expected text
                                   // names that type instead of the general UUID wording used for
                                   // other ids.
                                   auto id = read_id(r, "tuple struct OrchestrationWorkflowId");
                                   if (!id) return std::unexpected(id.error());
                                   body.workflow_id.value = *id;
                                 } else if (index == 1) {
                                   auto value = msgpack_read_uint(r, UINT64_MAX, "u64");
                                   if (!value) return std::unexpected(value.error());
                                   body.step_index = *value;
                                 } else {
                                   auto text = msgpack_read_text(r);
                                   if (!text) return std::unexpected(text.error());
                                   body.step_name = std::move(*text);
                                 }
                                 return {};
                               });
  if (!read) return std::unexpected(read.error());
  // No mask is passed, so all three fields are required in the map form as well as in the array
  // form.
  if (auto done = require_fields(*read, kExpected, kWorkflowFields); !done) {
    return std::unexpected(done.error());
  }
  pattern.value = std::move(body);
  return pattern;
}

MsgpackResult<OrchestrationPattern> read_map_reduce_body(MsgpackReader& reader) {
  OrchestrationPattern pattern;
  constexpr std::string_view kExpected = "struct variant OrchestrationPattern::MapReduce";
  OrchestrationPattern::MapReduce body;
  auto read = read_body_record(reader, kExpected, kMapReduceFields,
                               [&](std::size_t index, MsgpackReader& r) -> MsgpackResult<void> {
                                 if (index == 0) {
                                   auto text = msgpack_read_text(r);
                                   if (!text) return std::unexpected(text.error());
                                   body.job_id = std::move(*text);
                                 } else if (index == 1) {
                                   // The phase has its own reader because it may come as a name,
                                   // an index or a one-entry map.
                                   auto phase = read_phase(r);
                                   if (!phase) return std::unexpected(phase.error());
                                   body.phase = *phase;
                                 } else {
                                   // An item_index given as nil and one left out of a map end the
                                   // same way, as an empty optional.
                                   auto value = read_optional_u64(r);
                                   if (!value) return std::unexpected(value.error());
                                   body.item_index = *value;
                                 }
                                 return {};
                               });
  if (!read) return std::unexpected(read.error());
  // item_index is optional in the named form only; an array must hold all three.
  const std::size_t optional_mask = read->positional ? 0 : 0b100;
  // For a map, the mask 0b100 excuses item_index at place 2. For an array it is 0, so a
  // two-element array is reported as missing its third.
  if (auto done = require_fields(*read, kExpected, kMapReduceFields, optional_mask); !done) {
    return std::unexpected(done.error());
  }
  pattern.value = std::move(body);
  return pattern;
}

// Supervisor, Delegation and Coordination: an id and a text each.
MsgpackResult<OrchestrationPattern> read_id_and_text_body(MsgpackReader& reader,
                                                          std::size_t variant) {
  OrchestrationPattern pattern;
  static constexpr std::array<std::string_view, 3> kExpectedNames = {
      "struct variant OrchestrationPattern::Supervisor",
      "struct variant OrchestrationPattern::Delegation",
      "struct variant OrchestrationPattern::Coordination"};
  static constexpr std::array<std::span<const std::string_view>, 3> kFields = {
      kSupervisorFields, kDelegationFields, kCoordinationFields};
  // Variants 3, 4 and 5 become 0, 1 and 2; Delegation, for example, is 4 and so uses entry 1. The
  // variant must be at least 3, since this unsigned subtraction would wrap for anything smaller.
  const std::size_t which = variant - 3;
  base::Uuid id{};
  std::string text;
  // The three variants share one callback, as each has its id at index 0 and its text at index 1.
  // Only the expected name and the field list differ.
  auto read = read_body_record(reader, kExpectedNames[which], kFields[which],
                               [&](std::size_t index, MsgpackReader& r) -> MsgpackResult<void> {
                                 if (index == 0) {
                                   auto value = read_id(r, kIdExpected);
                                   if (!value) return std::unexpected(value.error());
                                   id = *value;
                                 } else {
                                   auto value = msgpack_read_text(r);
                                   if (!value) return std::unexpected(value.error());
                                   text = std::move(*value);
                                 }
                                 return {};
                               });
  if (!read) return std::unexpected(read.error());
  if (auto done = require_fields(*read, kExpectedNames[which], kFields[which]); !done) {
    return std::unexpected(done.error());
  }
  // The order of this chain must match the two lists above, or a body checked against one
  // variant's fields would be stored as another.
  if (which == 0) {
    pattern.value = OrchestrationPattern::Supervisor{id, std::move(text)};
  } else if (which == 1) {
    pattern.value = OrchestrationPattern::Delegation{id, std::move(text)};
  } else {
    pattern.value = OrchestrationPattern::Coordination{id, std::move(text)};
  }
  return pattern;
}

// Reads the value that follows a variant name in the map form and expects that name's place in
// kPatternVariants.
MsgpackResult<OrchestrationPattern> read_pattern_body(MsgpackReader& reader, std::size_t variant) {
  switch (variant) {
    case 0:
      return read_ad_hoc_body(reader);
    case 1:
      return read_workflow_body(reader);
    case 2:
      return read_map_reduce_body(reader);
    default:
      // Variants 3 to 5 share a reader. A new variant with another shape needs its own case, or it
      // would be read here as an id and a text.
      return read_id_and_text_body(reader, variant);
  }
}

}  // namespace

// Used for the context's created_at and for taken_at in feature snapshots, so both written forms
// depend on it.
std::string orchestration_timestamp_text(base::TimePoint time) {
  return base::format_rfc3339_exact(time);
}

std::string orchestration_pattern_json_text(const OrchestrationPattern& pattern) {
  return std::visit(
      [](const auto& body) -> std::string {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, OrchestrationPattern::AdHoc>) {
          // A variant without fields is just its quoted name, while the others become an object
          // with the name as its single key, as in {"Supervisor":{...}}.
          return "\"AdHoc\"";
        } else {
          std::string_view name;
          // Each type with a body needs a line here; a type without one would be written under an
          // empty name.
          if constexpr (std::is_same_v<Body, OrchestrationPattern::Workflow>) name = "Workflow";
          if constexpr (std::is_same_v<Body, OrchestrationPattern::MapReduce>) name = "MapReduce";
          if constexpr (std::is_same_v<Body, OrchestrationPattern::Supervisor>) name = "Supervisor";
          if constexpr (std::is_same_v<Body, OrchestrationPattern::Delegation>) name = "Delegation";
          if constexpr (std::is_same_v<Body, OrchestrationPattern::Coordination>) {
            name = "Coordination";
          }
          return "{\"" + std::string(name) + "\":" + pattern_body_json(body) + "}";
        }
      },
      pattern.value);
}

MsgpackResult<void> write_orchestration_pattern(MsgpackWriter& writer,
                                                const OrchestrationPattern& pattern) {
  // AdHoc has to return before the map header, because its written form is a bare string and not a
  // map.
  if (std::holds_alternative<OrchestrationPattern::AdHoc>(pattern.value)) {
    writer.write_str("AdHoc");
    return {};
  }
  writer.write_map_header(1);
  // The alternative's place picks the name, which works as long as kPatternVariants has the same
  // order as the variant.
  writer.write_str(kPatternVariants[pattern.value.index()]);
  return std::visit(
      [&](const auto& body) -> MsgpackResult<void> {
        using Body = std::decay_t<decltype(body)>;
        // Never taken at run time, since AdHoc returned above. It is here because visit compiles
        // the lambda for each alternative and write_body has no overload for AdHoc.
        if constexpr (std::is_same_v<Body, OrchestrationPattern::AdHoc>) {
          return {};
        } else {
          return write_body(writer, body);
        }
      },
      pattern.value);
}

// Writes the context as a map with its keys in the order of kContextFields. If a text, a shared
// value or the pattern fails, the error is returned at once and the writer is left with an
// unfinished map.
MsgpackResult<void> write_orchestration_context(MsgpackWriter& writer,
                                                const OrchestrationContext& context) {
  // All nine pairs are always written, absent optionals as nil, so the count can be fixed.
  writer.write_map_header(9);
  writer.write_str("orchestrator_id");
  write_id(writer, context.orchestrator_id);
  writer.write_str("call_chain");
  // MessagePack array and map lengths have at most 32 bits, hence the cast here and for
  // shared_vars below.
  writer.write_array_header(static_cast<std::uint32_t>(context.call_chain.size()));
  for (const auto& id : context.call_chain) write_id(writer, id);
  writer.write_str("depth");
  writer.write_uint(context.depth);
  writer.write_str("shared_vars");
  // The header counts pairs: two variables give a length of 2, followed by four items.
  writer.write_map_header(static_cast<std::uint32_t>(context.shared_vars.size()));
  for (const auto& [key, value] : context.shared_vars) {
    // The key name handed over is the same for each entry, so it names the field and not the
    // single key.
    if (auto written = msgpack_write_text(writer, key, "shared_vars key"); !written) return written;
    if (auto written = msgpack_write_json(writer, value); !written) return written;
  }
  writer.write_str("pattern");
  if (auto written = write_orchestration_pattern(writer, context.pattern); !written) return written;
  writer.write_str("remaining_budget_ms");
  if (context.remaining_budget_ms) {
    writer.write_uint(*context.remaining_budget_ms);
  } else {
    // read_optional_u64 turns this nil back into an empty budget, which keeps "no budget" apart
    // from a budget of 0.
    writer.write_nil();
  }
  writer.write_str("trace_id");
  if (auto written = msgpack_write_text(writer, context.trace_id, "trace_id"); !written) {
    return written;
  }
  writer.write_str("created_at");
  // The time is stored as text, and read_timestamp expects RFC 3339 when it is read back.
  writer.write_str(orchestration_timestamp_text(context.created_at));
  writer.write_str("efficient_mode");
  return write_optional_text(writer, context.efficient_mode, "efficient_mode");
}

// Accepts both shapes that write_orchestration_pattern produces: a one-entry map for a variant
// with its body, or a bare identifier for AdHoc. AdHoc is also accepted as a map entry whose value
// is nil.
MsgpackResult<OrchestrationPattern> read_orchestration_pattern(MsgpackReader& reader) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::map) {
    // The head was peeked above, so reading it cannot fail.
    (void)reader.read_head();
    // A pattern is exactly one variant, so an empty map and a map with two entries are both
    // refused before any key is read.
    if (head->length != 1) return std::unexpected(msgpack_map_length_mismatch(head->length));
    auto variant = msgpack_read_variant_identifier(reader, kPatternVariants);
    if (!variant) return std::unexpected(variant.error());
    return read_pattern_body(reader, *variant);
  }
  // A bare identifier may be a name, as a string or as bytes, or the variant's number. The head is
  // only peeked, so the identifier is read whole below.
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin ||
      head->type == MsgpackType::uint) {
    auto variant = msgpack_read_variant_identifier(reader, kPatternVariants);
    if (!variant) return std::unexpected(variant.error());
    // Only variant 0, AdHoc, can stand without a body. A bare "Workflow" is a known name but fails
    // here, because its fields are missing.
    if (*variant != 0)
      return std::unexpected(msgpack_invalid_type("unit variant", "struct variant"));
    return OrchestrationPattern{};
  }
  auto found = msgpack_describe_next(reader);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(msgpack_invalid_type(*found, "enum OrchestrationPattern"));
}

namespace {

// One field of an orchestration context, by its place in the record.
MsgpackResult<void> read_context_field(std::size_t index, MsgpackReader& r,
                                       OrchestrationContext& context) {
  // The case numbers are the places in kContextFields, so the two must be changed together. Each
  // case assigns to the context only after its value was read in full.
  switch (index) {
    case 0: {
      auto id = read_id(r, kIdExpected);
      if (!id) return std::unexpected(id.error());
      context.orchestrator_id = *id;
      return {};
    }
    case 1: {
      auto ids = read_id_list(r);
      if (!ids) return std::unexpected(ids.error());
      context.call_chain = std::move(*ids);
      return {};
    }
    case 2: {
      // The limit keeps the value within 32 bits, so the cast below loses nothing.
      auto depth = msgpack_read_uint(r, UINT32_MAX, "u32");
      if (!depth) return std::unexpected(depth.error());
      context.depth = static_cast<std::uint32_t>(*depth);
      return {};
    }
    case 3: {
      auto vars = read_shared_vars(r);
      if (!vars) return std::unexpected(vars.error());
      context.shared_vars = std::move(*vars);
      return {};
    }
    case 4: {
      auto pattern = read_orchestration_pattern(r);
      if (!pattern) return std::unexpected(pattern.error());
      context.pattern = std::move(*pattern);
      return {};
    }
    case 5: {
      // A nil budget is a successful read that stores an empty optional, so the field still counts
      // as given.
      auto budget = read_optional_u64(r);
      if (!budget) return std::unexpected(budget.error());
      context.remaining_budget_ms = *budget;
      return {};
    }
    case 6: {
      auto text = msgpack_read_text(r);
      if (!text) return std::unexpected(text.error());
      context.trace_id = std::move(*text);
      return {};
    }
    case 7: {
      auto time = read_timestamp(r);
      if (!time) return std::unexpected(time.error());
      context.created_at = *time;
      return {};
    }
    // Takes the one index left, 8, which is efficient_mode. A tenth field would need its own case
    // before this one.
    default: {
      auto mode = read_optional_text(r);
      if (!mode) return std::unexpected(mode.error());
      context.efficient_mode = std::move(*mode);
      return {};
    }
  }
}

}  // namespace

// Reads a context from a map or an array of its fields. The callback fills a local context field
// by field, and it is returned only after the required fields have been checked, so callers get a
// complete one or an error.
MsgpackResult<OrchestrationContext> read_orchestration_context(MsgpackReader& reader) {
  constexpr std::string_view kExpected = "struct OrchestrationContext";
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  // Bytes are refused up front, with an error that names the context as what was expected.
  if (head->type == MsgpackType::bin)
    return std::unexpected(msgpack_invalid_type("byte array", kExpected));

  OrchestrationContext context;
  const MsgpackRecordShape shape{
      .expected = kExpected, .fields = kContextFields, .bin_as_positional = false};
  auto read = msgpack_read_record(reader, shape, [&](std::size_t index, MsgpackReader& r) {
    return read_context_field(index, r, context);
  });
  if (!read) return std::unexpected(read.error());
  // Both optionals may be left out of the map, but an array must hold all nine elements.
  const std::size_t optional_mask = read->positional ? 0 : (1u << 5 | 1u << 8);
  // Bit 5 is remaining_budget_ms and bit 8 efficient_mode, which makes the mask 32 + 256 = 288 for
  // a map. Moving either name in kContextFields means moving its bit too.
  if (auto done = require_fields(*read, kExpected, kContextFields, optional_mask); !done) {
    return std::unexpected(done.error());
  }
  return context;
}

}  // namespace velmiros::types
