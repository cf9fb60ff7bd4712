// The manifest of a skill folder (`skill.toml`): the skill's identity, the program that carries
// out its tools, the tools with the JSON Schema of their input, what it declares it needs, its
// instruction text and where it came from. Reading rejects the whole file on the first fault;
// writing gives a document that reads back to the same record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/toml_writer.hpp"
#include "velmiros/skills/skill_error.hpp"

namespace velmiros::skills {

enum class SkillRuntime { Python, Wasm, Node, Shell, Builtin, PromptOnly };

// "python", "wasm", "node", "shell", "builtin", "promptonly".
std::string_view skill_runtime_name(SkillRuntime runtime);
// The runtime as listings show it: "Python", "Wasm", "Node", "Shell", "Builtin", "PromptOnly".
std::string_view skill_runtime_variant(SkillRuntime runtime);

struct SkillMeta {
  std::string name;
  std::string version = "0.1.0";
  std::string description;
  std::string author;
  std::string license;
  std::vector<std::string> tags;
};

struct SkillRuntimeConfig {
  SkillRuntime type = SkillRuntime::PromptOnly;
  std::string entry;
};

// One tool of a skill. The input schema is kept as compact JSON text so that this header needs
// no JSON library; `input_schema_json()` parses it.
struct SkillToolDef {
  std::string name;
  std::string description;
  std::string input_schema = "null";

  nlohmann::json input_schema_json() const;
  void set_input_schema(const nlohmann::json& schema);
};

struct SkillTools {
  std::vector<SkillToolDef> provided;
};

struct SkillRequirements {
  std::vector<std::string> tools;
  std::vector<std::string> capabilities;
};

struct SkillSourceNative {};
struct SkillSourceBundled {};
struct SkillSourceDunmarro {};
struct SkillSourceVondrel {
  std::string slug;
  std::string version;
};
using SkillSource =
    std::variant<SkillSourceNative, SkillSourceBundled, SkillSourceDunmarro, SkillSourceVondrel>;

// "native", "bundled", "dun_marro", "von_drel".
std::string_view skill_source_name(const SkillSource& source);

struct SkillManifest {
  SkillMeta skill;
  SkillRuntimeConfig runtime;
  SkillTools tools;
  SkillRequirements requirements;
  std::optional<std::string> prompt_context;
  std::optional<SkillSource> source;
};

// Reads the whole text of a `skill.toml`. The error is a TOML parse error whose detail is the
// reader's; it begins with "TOML parse error at line " when the place of the fault is known.
std::expected<SkillManifest, SkillError> read_skill_manifest(std::string_view text);

// The `skill.toml` document of a manifest; fails (with the writer's message) when a tool's
// schema holds a JSON null, which TOML cannot hold.
std::expected<std::string, document::TomlWriteError> skill_manifest_to_toml(
    const SkillManifest& manifest);

}  // namespace velmiros::skills
