// The stored form of the manifest's parts: one generic writer and reader over the described
// records, with the few records whose blob form is their own (the schedule, strict containers).
#include "velmiros/types/agents/stored_manifest.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "velmiros/base/checked_number.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<HeapOptional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Compare>
struct IsStringMap<std::map<std::string, T, Compare>> : std::true_type {};

// How a list or map takes a value of another kind: refused, or read as an empty one.
// The capability lists fail a string that is not UTF-8 as a UTF-8 error; the manifest's own
// lists and maps fail it as a value of the wrong type.
enum class Containers { strict, lenient, lenient_utf8_checked };

// Records whose lists and maps must be of their own kind (no lenient reading).
template <class T>
constexpr bool kStrictContainers =
    std::is_same_v<T, ToolConfig> || std::is_same_v<T, ScheduleMode::Proactive>;

template <class T>
constexpr Containers kContainers =
    kStrictContainers<T>                      ? Containers::strict
    : std::is_same_v<T, ManifestCapabilities> ? Containers::lenient_utf8_checked
                                              : Containers::lenient;

template <class T>
std::string expected_record() {
  return std::string(record_rules<T>().kind) + " " + std::string(record_name<T>());
}

template <class T>
std::string expected_with_length() {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t kCount = boost::mp11::mp_size<Members>::value;
  return expected_record<T>() + " with " + std::to_string(kCount) +
         (kCount == 1 ? " element" : " elements");
}

// ---- writing --------------------------------------------------------------------------------

template <class T>
MsgpackResult<void> write_blob(MsgpackWriter& writer, const T& value, std::string_view field);

template <DescribedRecord T>
MsgpackResult<void> write_record_blob(MsgpackWriter& writer, const T& record) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  writer.write_map_header(boost::mp11::mp_size<Members>::value);
  MsgpackResult<void> result;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (!result) return;
    writer.write_str(member.name);
    result = write_blob(writer, record.*member.pointer, member.name);
  });
  return result;
}

MsgpackResult<void> write_schedule(MsgpackWriter& writer, const ScheduleMode& schedule) {
  static constexpr std::array<std::string_view, 4> kNames = {"reactive", "periodic", "proactive",
                                                             "continuous"};
  if (std::holds_alternative<ScheduleMode::Reactive>(schedule.value)) {
    writer.write_str("reactive");
    return {};
  }
  writer.write_map_header(1);
  writer.write_str(kNames[schedule.value.index()]);
  return std::visit(
      [&](const auto& body) -> MsgpackResult<void> {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, ScheduleMode::Reactive>) {
          return {};
        } else {
          return write_record_blob(writer, body);
        }
      },
      schedule.value);
}

template <class T>
MsgpackResult<void> write_blob(MsgpackWriter& writer, const T& value, std::string_view field) {
  if constexpr (std::is_same_v<T, std::string>) {
    return msgpack_write_text(writer, value, field);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // A path that is not valid Unicode has no text form: the encoding fails.
    return msgpack_write_text(writer, value.native(), field);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.write_bool(value);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    writer.write_uint(value);
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    writer.write_float32(value);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    writer.write_float64(value);
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return msgpack_write_json(writer, value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      writer.write_nil();
      return {};
    }
    return write_blob(writer, *value, field);
  } else if constexpr (std::is_same_v<T, SharedStrings>) {
    return write_blob(writer, value.get(), field);
  } else if constexpr (IsVector<T>::value) {
    writer.write_array_header(static_cast<std::uint32_t>(value.size()));
    for (const auto& element : value) {
      if (auto written = write_blob(writer, element, field); !written) return written;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    writer.write_map_header(static_cast<std::uint32_t>(value.size()));
    for (const auto& [key, element] : value) {
      if (auto written = msgpack_write_text(writer, key, field); !written) return written;
      if (auto written = write_blob(writer, element, field); !written) return written;
    }
    return {};
  } else if constexpr (std::is_same_v<T, ScheduleMode>) {
    return write_schedule(writer, value);
  } else if constexpr (DescribedEnum<T>) {
    writer.write_str(written_name(value));
    return {};
  } else {
    static_assert(DescribedRecord<T>, "no stored form for this type");
    return write_record_blob(writer, value);
  }
}

// ---- reading --------------------------------------------------------------------------------

template <class T>
MsgpackResult<T> read_blob(MsgpackReader& reader, std::string_view field, Containers lenient);

MsgpackResult<float> read_float32(MsgpackReader& reader) {
  auto found = msgpack_describe_next(reader);
  if (!found) return std::unexpected(found.error());
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->type) {
    case MsgpackType::float32:
      return static_cast<float>(head->number);
    case MsgpackType::float64: {
      // Narrowed with a check: a finite double beyond the float range is a reading error, not
      // an infinity.
      auto narrowed = base::checked_float(head->number);
      if (!narrowed) return std::unexpected(msgpack_invalid_value(*found, "f32"));
      return *narrowed;
    }
    case MsgpackType::uint:
      return static_cast<float>(head->uint);
    case MsgpackType::sint:
      return static_cast<float>(head->sint);
    default:
      if (head->type == MsgpackType::str || head->type == MsgpackType::bin ||
          head->type == MsgpackType::ext) {
        // Skips an unknown field's body; a short buffer fails the next read instead.
        (void)reader.read_body(head->length);
      }
      return std::unexpected(msgpack_invalid_type(*found, "f32"));
  }
}

MsgpackResult<double> read_float64(MsgpackReader& reader) {
  auto found = msgpack_describe_next(reader);
  if (!found) return std::unexpected(found.error());
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->type) {
    case MsgpackType::float32:
    case MsgpackType::float64:
      return head->number;
    case MsgpackType::uint:
      return static_cast<double>(head->uint);
    case MsgpackType::sint:
      return static_cast<double>(head->sint);
    default:
      return std::unexpected(msgpack_invalid_type(*found, "f64"));
  }
}

// R9/R10: a value of another kind than the container stands for an empty one. Nil and scalars
// are consumed, a map's or array's entries are read whole and dropped; a bin, an ext or the
// reserved byte still fail as a value of the wrong type, and so does a str that is not UTF-8,
// which a capability list fails as a UTF-8 error instead.
MsgpackResult<void> skip_lenient(MsgpackReader& reader, bool for_list, Containers lenient) {
  const std::string_view expectation =
      for_list ? "a sequence (or any value, which will default to empty Vec)"
               : "a map (or any value, which will default to empty HashMap)";
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  switch (head->type) {
    case MsgpackType::bin:
    case MsgpackType::ext:
      return std::unexpected(msgpack_invalid_type(msgpack_describe(*head), expectation));
    case MsgpackType::str: {
      MsgpackReader copy = reader;
      auto text = msgpack_read_text(copy);
      if (!text) {
        if (lenient == Containers::lenient_utf8_checked ||
            text.error().kind != MsgpackErrorKind::invalid_utf8) {
          return std::unexpected(text.error());
        }
        return std::unexpected(msgpack_invalid_type("string", expectation));
      }
      break;
    }
    default:
      break;
  }
  return reader.skip_value();
}

template <class T>
MsgpackResult<std::vector<T>> read_list(MsgpackReader& reader, std::string_view field,
                                        Containers lenient) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::array) {
    if (lenient == Containers::strict) {
      auto found = msgpack_describe_next(reader);
      if (!found) return std::unexpected(found.error());
      return std::unexpected(msgpack_invalid_type(*found, "a sequence"));
    }
    if (auto skipped = skip_lenient(reader, true, lenient); !skipped) {
      return std::unexpected(skipped.error());
    }
    return std::vector<T>();
  }
  // The head was peeked above, so reading it cannot fail.
  (void)reader.read_head();
  if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
  std::vector<T> list;
  list.reserve(msgpack_reserve_count(head->length, sizeof(T)));
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto element = read_blob<T>(reader, field, Containers::strict);
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
  }
  reader.leave();
  return list;
}

template <class Map>
MsgpackResult<Map> read_map(MsgpackReader& reader, std::string_view field, Containers lenient) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::map) {
    if (lenient == Containers::strict) {
      auto found = msgpack_describe_next(reader);
      if (!found) return std::unexpected(found.error());
      return std::unexpected(msgpack_invalid_type(*found, "a map"));
    }
    if (auto skipped = skip_lenient(reader, false, lenient); !skipped) {
      return std::unexpected(skipped.error());
    }
    return Map();
  }
  // The head was peeked above, so reading it cannot fail.
  (void)reader.read_head();
  if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
  Map map;
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto key = msgpack_read_text(reader);
    if (!key) return std::unexpected(key.error());
    auto value = read_blob<typename Map::mapped_type>(reader, field, Containers::strict);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(std::move(*key), std::move(*value));  // a repeated key: the later wins
  }
  reader.leave();
  return map;
}

template <DescribedRecord T>
MsgpackResult<T> read_record_blob(MsgpackReader& reader) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t kCount = boost::mp11::mp_size<Members>::value;
  static const std::array<std::string_view, kCount> kNames = [] {
    std::array<std::string_view, kCount> names{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) { names[i++] = member.name; });
    return names;
  }();
  const RecordRules rules = record_rules<T>();
  std::vector<MsgpackFieldAlias> aliases;
  for (const auto& alias : rules.aliases) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == alias.field) aliases.push_back({alias.alias, i});
    }
  }
  const std::string expected = expected_record<T>();
  const MsgpackRecordShape shape{
      .expected = expected, .fields = kNames, .aliases = aliases, .ignore_extra_bytes = true};

  T record{};
  auto read = msgpack_read_record(
      reader, shape, [&](std::size_t index, MsgpackReader& r) -> MsgpackResult<void> {
        MsgpackResult<void> result;
        std::size_t i = 0;
        boost::mp11::mp_for_each<Members>([&](auto member) {
          if (i++ != index) return;
          using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
          auto value = read_blob<M>(r, member.name, kContainers<T>);
          if (value) {
            record.*member.pointer = std::move(*value);
          } else {
            result = std::unexpected(value.error());
          }
        });
        return result;
      });
  if (!read) return std::unexpected(read.error());
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!read->seen[i] && detail::contains(rules.required, kNames[i])) {
      return std::unexpected(
          msgpack_absent_field_error(*read, shape, i, expected_with_length<T>()));
    }
  }
  return record;
}

MsgpackResult<ScheduleMode> read_schedule(MsgpackReader& reader) {
  static constexpr std::array<std::string_view, 4> kNames = {"reactive", "periodic", "proactive",
                                                             "continuous"};
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::map) {
    auto variant = msgpack_read_variant_identifier(reader, kNames);
    if (!variant) return std::unexpected(variant.error());
    if (*variant != 0)
      return std::unexpected(msgpack_invalid_type("unit variant", "struct variant"));
    return ScheduleMode{};
  }
  // The head was peeked above, so reading it cannot fail.
  (void)reader.read_head();
  if (head->length != 1) return std::unexpected(msgpack_map_length_mismatch(head->length));
  auto variant = msgpack_read_variant_identifier(reader, kNames);
  if (!variant) return std::unexpected(variant.error());
  switch (*variant) {
    case 0: {
      auto found = msgpack_describe_next(reader);
      if (!found) return std::unexpected(found.error());
      auto nil = msgpack_take_nil(reader);
      if (!nil) return std::unexpected(nil.error());
      if (!*nil) return std::unexpected(msgpack_invalid_type(*found, "unit variant"));
      return ScheduleMode{};
    }
    case 1: {
      auto body = read_record_blob<ScheduleMode::Periodic>(reader);
      if (!body) return std::unexpected(body.error());
      return ScheduleMode{std::move(*body)};
    }
    case 2: {
      auto body = read_record_blob<ScheduleMode::Proactive>(reader);
      if (!body) return std::unexpected(body.error());
      return ScheduleMode{std::move(*body)};
    }
    default: {
      auto body = read_record_blob<ScheduleMode::Continuous>(reader);
      if (!body) return std::unexpected(body.error());
      return ScheduleMode{*body};
    }
  }
}

// The short form and the full form of an exec policy are read exactly as the configuration
// section is, so the blob takes the MessagePack value as a document value first.
MsgpackResult<ExecPolicy> read_exec_policy_value(MsgpackReader& reader) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::str && head->type != MsgpackType::map) {
    auto found = msgpack_describe_next(reader);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(msgpack_invalid_type(*found, kExecPolicyShorthandExpectation));
  }
  auto json = msgpack_read_json(reader);
  if (!json) return std::unexpected(json.error());
  auto policy = read_exec_policy_manifest(from_json(*json));
  if (!policy) {
    return std::unexpected(msgpack_error(MsgpackErrorKind::invalid_value, policy.error().message));
  }
  return *policy;
}

template <class T>
MsgpackResult<T> read_blob(MsgpackReader& reader, std::string_view field, Containers lenient) {
  if constexpr (std::is_same_v<T, ExecPolicy>) {
    return read_exec_policy_value(reader);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return msgpack_read_text(reader);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    auto text = msgpack_read_text(reader, "path string");
    if (!text) return std::unexpected(text.error());
    return std::filesystem::path(*text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return msgpack_read_bool(reader);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto value = msgpack_read_uint(reader, std::numeric_limits<T>::max(),
                                   std::is_same_v<T, std::uint32_t> ? "u32" : "u64");
    if (!value) return std::unexpected(value.error());
    return static_cast<T>(*value);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_float32(reader);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_float64(reader);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return msgpack_read_json(reader);
  } else if constexpr (IsOptional<T>::value) {
    auto nil = msgpack_take_nil(reader);
    if (!nil) return std::unexpected(nil.error());
    if (*nil) return T();
    auto value = read_blob<typename T::value_type>(reader, field, lenient);
    if (!value) return std::unexpected(value.error());
    return T(std::move(*value));
  } else if constexpr (IsVector<T>::value) {
    return read_list<typename T::value_type>(reader, field, lenient);
  } else if constexpr (IsStringMap<T>::value) {
    return read_map<T>(reader, field, lenient);
  } else if constexpr (std::is_same_v<T, ScheduleMode>) {
    return read_schedule(reader);
  } else if constexpr (DescribedEnum<T>) {
    static const std::vector<std::string_view> kNames = written_names<T>();
    auto index = msgpack_read_unit_enum(reader, kNames, "enum " + std::string(EnumTraits<T>::name));
    if (!index) return std::unexpected(index.error());
    return EnumTraits<T>::entries[*index].value;
  } else {
    static_assert(DescribedRecord<T>, "no stored form for this type");
    return read_record_blob<T>(reader);
  }
}

}  // namespace

MsgpackResult<AgentManifest> read_agent_manifest_blob(MsgpackReader& reader) {
  return read_blob<AgentManifest>(reader, "manifest", Containers::lenient);
}
MsgpackResult<void> write_agent_manifest_blob(MsgpackWriter& writer,
                                              const AgentManifest& manifest) {
  return write_blob(writer, manifest, "manifest");
}
MsgpackResult<MissionManifestConfig> read_mission_manifest_config_blob(MsgpackReader& reader) {
  return read_blob<MissionManifestConfig>(reader, "mission", Containers::lenient);
}
MsgpackResult<TerminalManifestConfig> read_terminal_manifest_config_blob(MsgpackReader& reader) {
  return read_blob<TerminalManifestConfig>(reader, "terminal", Containers::lenient);
}
MsgpackResult<std::optional<ExecPolicy>> read_exec_policy_blob(MsgpackReader& reader) {
  return read_blob<std::optional<ExecPolicy>>(reader, "exec_policy", Containers::lenient);
}

MsgpackResult<ModelConfig> read_model_config_blob(MsgpackReader& reader) {
  return read_blob<ModelConfig>(reader, "model", Containers::lenient);
}
MsgpackResult<ResourceQuota> read_resource_quota_blob(MsgpackReader& reader) {
  return read_blob<ResourceQuota>(reader, "resources", Containers::lenient);
}
MsgpackResult<ManifestCapabilities> read_manifest_capabilities_blob(MsgpackReader& reader) {
  return read_blob<ManifestCapabilities>(reader, "capabilities", Containers::lenient);
}
MsgpackResult<ModelRoutingConfig> read_model_routing_config_blob(MsgpackReader& reader) {
  return read_blob<ModelRoutingConfig>(reader, "routing", Containers::lenient);
}
MsgpackResult<AutonomousConfig> read_autonomous_config_blob(MsgpackReader& reader) {
  return read_blob<AutonomousConfig>(reader, "autonomous", Containers::lenient);
}
MsgpackResult<ScheduleMode> read_schedule_mode_blob(MsgpackReader& reader) {
  return read_blob<ScheduleMode>(reader, "schedule", Containers::lenient);
}
MsgpackResult<FallbackModel> read_fallback_model_blob(MsgpackReader& reader) {
  return read_blob<FallbackModel>(reader, "fallback_models", Containers::lenient);
}
MsgpackResult<ToolConfig> read_tool_config_blob(MsgpackReader& reader) {
  return read_blob<ToolConfig>(reader, "tools", Containers::lenient);
}

MsgpackResult<void> write_model_config_blob(MsgpackWriter& writer, const ModelConfig& config) {
  return write_blob(writer, config, "model");
}
MsgpackResult<void> write_resource_quota_blob(MsgpackWriter& writer, const ResourceQuota& quota) {
  return write_blob(writer, quota, "resources");
}
MsgpackResult<void> write_manifest_capabilities_blob(MsgpackWriter& writer,
                                                     const ManifestCapabilities& capabilities) {
  return write_blob(writer, capabilities, "capabilities");
}
MsgpackResult<void> write_model_routing_config_blob(MsgpackWriter& writer,
                                                    const ModelRoutingConfig& routing) {
  return write_blob(writer, routing, "routing");
}
MsgpackResult<void> write_autonomous_config_blob(MsgpackWriter& writer,
                                                 const AutonomousConfig& config) {
  return write_blob(writer, config, "autonomous");
}
MsgpackResult<void> write_schedule_mode_blob(MsgpackWriter& writer, const ScheduleMode& schedule) {
  return write_blob(writer, schedule, "schedule");
}
MsgpackResult<void> write_fallback_model_blob(MsgpackWriter& writer, const FallbackModel& model) {
  return write_blob(writer, model, "fallback_models");
}
MsgpackResult<void> write_tool_config_blob(MsgpackWriter& writer, const ToolConfig& config) {
  return write_blob(writer, config, "tools");
}

}  // namespace velmiros::types
