// Reading and writing `skill.toml`. The plain tables are records of the document reader (keys in
// sorted order, unknown keys skipped, required keys tested in declaration order after the read);
// the source is a table tagged by its `type` key, read by hand.
#include "velmiros/skills/skill_manifest.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/reading_hooks.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"

namespace velmiros::skills {

// Converts between the text of a skill manifest and SkillManifest. Reading parses the TOML into a
// document, reads that into ManifestRecord and copies the record into the manifest; writing takes
// the same path backwards. The intermediate records exist because a tool's input schema is a JSON
// value in the document but a JSON text in SkillToolDef. The hooks on this line, the rule
// functions and the record macros tell the document reader which fields exist and which are
// required, while the skill's source has a hand-written codec. Names in the record macros have to
// match the struct members.
VELMIROS_READING_HOOKS();

// The spellings used in the file. "promptonly" is one word here, without the underscore that the
// names of skill sources have.
template <>
struct EnumNames<SkillRuntime> {
  static constexpr std::string_view name = "SkillRuntime";
  static constexpr std::array<document::EnumEntry<SkillRuntime>, 6> entries{{
      {SkillRuntime::Python, "python"},
      {SkillRuntime::Wasm, "wasm"},
      {SkillRuntime::Node, "node"},
      {SkillRuntime::Shell, "shell"},
      {SkillRuntime::Builtin, "builtin"},
      {SkillRuntime::PromptOnly, "promptonly"},
  }};
};

std::string_view skill_runtime_name(SkillRuntime runtime) {
  return document::written_name(runtime);
}

// The capitalised name of the runtime, as opposed to the file's lower-case spelling from
// skill_runtime_name: PromptOnly is "PromptOnly" here and "promptonly" there.
std::string_view skill_runtime_variant(SkillRuntime runtime) {
  switch (runtime) {
    case SkillRuntime::Python:
      return "Python";
    case SkillRuntime::Wasm:
      return "Wasm";
    case SkillRuntime::Node:
      return "Node";
    case SkillRuntime::Shell:
      return "Shell";
    case SkillRuntime::Builtin:
      return "Builtin";
    case SkillRuntime::PromptOnly:
      break;
  }
  return "PromptOnly";
}

std::string_view skill_source_name(const SkillSource& source) {
  // The numbers are positions in the SkillSource variant. Codec::write uses this name as the
  // `type` tag, so reordering the alternatives without changing the cases would write wrong tags
  // with no compile error.
  switch (source.index()) {
    case 0:
      return "native";
    case 1:
      return "bundled";
    case 2:
      return "dun_marro";
    default:
      return "von_drel";
  }
}

// A schema text that does not parse gives a JSON null instead of an error, so a caller cannot tell
// it from a schema that is the text `null`.
nlohmann::json SkillToolDef::input_schema_json() const {
  auto parsed = base::parse_json_or_discarded(input_schema);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

void SkillToolDef::set_input_schema(const nlohmann::json& schema) {
  input_schema = schema.dump();
}

// The records as the reader sees them; the schema is a JSON value while reading.
struct ToolRecord {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};
// A tool must give all three fields, the description and schema included; one missing fails the
// reading of the whole manifest.
inline document::RecordRules velmiros_record_rules(const ToolRecord*) {
  return {.required = {"name", "description", "input_schema"}};
}
VELMIROS_RECORD(ToolRecord, name, description, input_schema)

struct ToolsRecord {
  std::vector<ToolRecord> provided;
};
VELMIROS_RECORD(ToolsRecord, provided)

inline document::RecordRules velmiros_record_rules(const SkillMeta*) {
  return {.required = {"name"}};
}
VELMIROS_RECORD(SkillMeta, name, version, description, author, license, tags)
VELMIROS_RECORD(SkillRuntimeConfig, type, entry)
VELMIROS_RECORD(SkillRequirements, tools, capabilities)

template <>
struct Codec<SkillSource> {
  // Accepts a table such as `{type = "von_drel", slug = "a", version = "1"}` or the positional
  // form `["von_drel", "a", "1"]`. The tag is found and checked first, since it decides whether
  // slug and version are needed at all.
  static std::expected<SkillSource, ReadError> read(const Value& value,
                                                    const document::ReadOptions& options) {
    if (!value.is_table() && !value.is_array()) {
      return std::unexpected(
          read_errors::invalid_type(value, "internally tagged enum SkillSource"));
    }
    auto missing = [&](std::string_view key) {
      ReadError e = read_errors::missing_field(key);
      // A missing key has no place of its own, so the error points at the end of the value that
      // should have held it.
      e.position = e.end_position = value.end;
      return std::unexpected(std::move(e));
    };
    // The tag: the table's `type`, or the first element of the positional form.
    const Value* type = nullptr;
    if (value.is_table()) {
      for (const auto& [key, entry] : value.as_table()) {
        if (key == "type") type = &entry;
      }
    } else if (!value.as_array().empty()) {
      type = &value.as_array().front();
    }
    // Also covers an empty array, so past this point an array has at least one element.
    if (!type) return missing("type");
    // These names serve the error message; the spellings accepted are those in the comparisons
    // below, and a new source has to be added in both places.
    static const std::vector<std::string_view> kNames{"native", "bundled", "dun_marro", "von_drel"};
    if (!type->is_string()) {
      return std::unexpected(
          std::move(read_errors::invalid_type(*type, "variant identifier").in_key("type")));
    }
    // The two sources from other programs are written with an underscore; the spelling
    // without one is read as well.
    const std::string& kind = type->as_string();
    if (kind == "native") return SkillSourceNative{};
    if (kind == "bundled") return SkillSourceBundled{};
    if (kind == "dunmarro" || kind == "dun_marro") return SkillSourceDunmarro{};
    // The remaining kind is Vondrel, the one source with data of its own; the code after this
    // block relies on that.
    if (kind != "vondrel" && kind != "von_drel") {
      ReadError e = read_errors::unknown_variant(kind, kNames);
      e.position = type->begin;
      e.end_position = type->end;
      return std::unexpected(std::move(e.in_key("type")));
    }
    SkillSourceVondrel vondrel;
    if (value.is_array()) {
      const auto& items = value.as_array();
      if (items.size() < 3) {
        // The tag is not counted: `["von_drel", "a"]` has size 2 and is reported as length 1. The
        // subtraction cannot wrap, because the tag came from the first element. Elements past the
        // third are ignored.
        return std::unexpected(read_errors::invalid_length(
            items.size() - 1, "struct variant SkillSource::Vondrel with 2 elements"));
      }
      auto slug = document::read_value<std::string>(items[1], options);
      if (!slug) return std::unexpected(std::move(slug.error()));
      auto version = document::read_value<std::string>(items[2], options);
      if (!version) return std::unexpected(std::move(version.error()));
      vondrel.slug = std::move(*slug);
      vondrel.version = std::move(*version);
      return vondrel;
    }
    bool has_slug = false;
    bool has_version = false;
    // Going through the keys in sorted order makes the reported error independent of their order
    // in the file: if both values are bad, the one for slug is returned. Other keys, `type` among
    // them, are skipped.
    for (const auto* entry : value.sorted_entries()) {
      if (entry->first != "slug" && entry->first != "version") continue;
      auto text = document::read_value<std::string>(entry->second, options);
      if (!text) return std::unexpected(std::move(text.error().in_key(entry->first)));
      if (entry->first == "slug") {
        vondrel.slug = std::move(*text);
        has_slug = true;
      } else {
        vondrel.version = std::move(*text);
        has_version = true;
      }
    }
    // Presence is tracked by flags rather than by empty strings, so `slug = ""` is accepted while
    // an absent slug is an error.
    if (!has_slug) return missing("slug");
    if (!has_version) return missing("version");
    return vondrel;
  }

  // Writes the underscore names, so a manifest read with `type = "vondrel"` is written back as
  // `type = "von_drel"`. Slug and version are added for that source alone.
  static Value write(const SkillSource& source, const document::WriteOptions&) {
    Table table;
    table.emplace_back("type", Value(std::string(skill_source_name(source))));
    if (const auto* vondrel = std::get_if<SkillSourceVondrel>(&source)) {
      table.emplace_back("slug", Value(vondrel->slug));
      table.emplace_back("version", Value(vondrel->version));
    }
    return Value(std::move(table));
  }
};

struct ManifestRecord {
  SkillMeta skill;
  SkillRuntimeConfig runtime;
  ToolsRecord tools;
  SkillRequirements requirements;
  std::optional<std::string> prompt_context;
  std::optional<SkillSource> source;
};
// Only the `skill` table must be there, and inside it the name; the other tables may be left out
// and keep their defaults.
inline document::RecordRules velmiros_record_rules(const ManifestRecord*) {
  return {.required = {"skill"}};
}
VELMIROS_RECORD(ManifestRecord, skill, runtime, tools, requirements, prompt_context, source)

std::expected<SkillManifest, SkillError> read_skill_manifest(std::string_view text) {
  // The text is held by a shared pointer because errors keep a reference to it for their message;
  // the string must also stay in place while the document parsed from it is read.
  auto source = std::make_shared<const std::string>(text);
  auto document = document::parse_toml(*source);
  if (!document) {
    ReadError e = document.error();
    if (!e.source) e.source = source;
    return std::unexpected(SkillError::toml(e.toml_text()));
  }
  auto record =
      document::read_value<ManifestRecord>(*document, document::kStringsOnlyConfigReading);
  if (!record) {
    ReadError e = record.error();
    // The reader works on values and not on the text, so the source has to be attached before
    // toml_text() is called.
    e.source = source;
    return std::unexpected(SkillError::toml(e.toml_text()));
  }
  SkillManifest manifest;
  manifest.skill = std::move(record->skill);
  manifest.runtime = std::move(record->runtime);
  // Each schema turns from a JSON value into its compact text here; skill_manifest_to_toml undoes
  // this on the way out.
  for (auto& tool : record->tools.provided) {
    SkillToolDef def{std::move(tool.name), std::move(tool.description), {}};
    def.set_input_schema(tool.input_schema);
    manifest.tools.provided.push_back(std::move(def));
  }
  manifest.requirements = std::move(record->requirements);
  manifest.prompt_context = std::move(record->prompt_context);
  manifest.source = std::move(record->source);
  return manifest;
}

std::expected<std::string, document::TomlWriteError> skill_manifest_to_toml(
    const SkillManifest& manifest) {
  ManifestRecord record;
  record.skill = manifest.skill;
  record.runtime = manifest.runtime;
  for (const auto& tool : manifest.tools.provided) {
    // A stored schema that is not valid JSON becomes null at this point, so the broken text itself
    // does not reach the written document.
    record.tools.provided.push_back({tool.name, tool.description, tool.input_schema_json()});
  }
  record.requirements = manifest.requirements;
  record.prompt_context = manifest.prompt_context;
  record.source = manifest.source;
  const Value root = document::write_value(record, document::kTomlWriting);
  return document::write_toml_text(root, document::TomlLayout{.multiline_arrays = true});
}

}  // namespace velmiros::skills
