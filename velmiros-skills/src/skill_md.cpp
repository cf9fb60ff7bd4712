// SKILL.md documents: the split into front matter and body, the reading of the front matter,
// and the conversion into a prompt-only manifest.
#include "velmiros/skills/skill_md.hpp"

#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "skill_files.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/yaml_nesting.hpp"
#include "velmiros/document/yaml_scalar.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::skills {
namespace {

// Turns two kinds of skill folder into a SkillManifest: SKILL.md documents and Node packages. For
// SKILL.md, the text is split at its dashes, the front matter is read into records, and
// converted() builds the manifest with the body as prompt context and one tool per named command.
// Shape errors travel as exceptions inside the reading helpers and become SkillErrors in
// parse_skill_md_frontmatter. For a Node package, package.json supplies the texts and tools, and
// the files on disk decide the entry script. Callers pass ToolNameRules to decide how command
// names map to built-in tools.
const base::Logger& logger() {
  static const base::Logger log("velmiros_skills::dunmarro_compat");
  return log;
}

// A front matter that does not have the shape of the records.
struct ShapeError {
  std::string what;
};

// Treats an absent key and a null value alike. The first test has to come first, because an absent
// key gives an invalid node, on which other queries can throw.
bool is_null(const YAML::Node& node) {
  return !node || node.IsNull();
}

// Keys of one mapping: a listed key written twice fails, unlisted ones are ignored.
void check_duplicates(const YAML::Node& map, std::initializer_list<std::string_view> listed) {
  // The parsed mapping keeps both entries of a repeated key and a lookup would quietly pick one of
  // them, so the entries are walked by hand.
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    bool is_listed = false;
    for (auto name : listed) is_listed = is_listed || key == name;
    if (!is_listed) continue;
    if (!seen.insert(key).second) throw ShapeError{"duplicate field `" + key + "`"};
  }
}

// A value that stands where a record should: the reader's invalid-type error names what it is
// (a plain scalar by its kind in the YAML core schema, any other scalar as a string).
ShapeError not_a_record(const YAML::Node& node, std::string_view record) {
  const std::string expected = "struct " + std::string(record);
  if (node.IsSequence()) return {"invalid type: sequence, expected " + expected};
  // The parser tags a plain scalar "?" and a quoted one "!". So a front matter that is just `42`
  // is reported as a number, and `"42"` as a string.
  const document::Value found = node.Tag() == "?" ? document::yaml_plain_scalar_value(node.Scalar())
                                                  : document::Value(node.Scalar());
  return {document::read_errors::invalid_type(found, expected).message};
}

// A record of the front matter, which may be written as no value at all; any other value in
// its place is refused with an error that names the record expected.
bool as_record(const YAML::Node& node, std::string_view record) {
  // False means "nothing written, keep the defaults", not failure; failure is the exception below.
  if (is_null(node)) return false;
  if (node.IsMap()) return true;
  throw not_a_record(node, record);
}

// What a null scalar was written as: the reader keeps no text for `~`, `null`, `Null` or `NULL`,
// so it is read back at the node's place in the source. A key with no value at all has its
// place on the next token, which is then no whole null word: the empty text.
std::string null_written_as(const YAML::Node& node, std::string_view source) {
  const YAML::Mark mark = node.Mark();
  if (mark.line < 0 || mark.column < 0) return {};
  std::size_t at = 0;
  for (int line = 0; line < mark.line; ++line) {
    at = source.find('\n', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  std::string_view rest = source.substr(at);
  const auto column = static_cast<std::size_t>(mark.column);
  if (column > rest.size()) return {};
  rest.remove_prefix(column);
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    const std::string_view after = rest.substr(word.size());
    // The word must end at the text's end or at a delimiter, so a following key such as
    // `nullable:` is not taken for `null`.
    if (after.empty() ||
        std::string_view(" \t\r\n#,]}").find(after.front()) != std::string_view::npos) {
      return std::string(word);
    }
  }
  return {};
}

// Scalars keep their spelling instead of being converted: `name: 1.0` gives "1.0" and `name: true`
// gives "true". A sequence or mapping throws.
std::string text_of(const YAML::Node& node, std::string_view what, std::string_view source) {
  if (!node) return {};
  // Any scalar is taken as written: `~` gives that one character, no value the empty text.
  if (node.IsNull()) return null_written_as(node, source);
  if (!node.IsScalar()) {
    throw ShapeError{fmt::format("invalid type for `{}`: expected a string", what)};
  }
  return node.Scalar();
}

std::vector<std::string> texts_of(const YAML::Node& node, std::string_view what,
                                  std::string_view source) {
  std::vector<std::string> out;
  if (is_null(node)) return out;
  if (!node.IsSequence()) {
    throw ShapeError{fmt::format("invalid type for `{}`: expected a sequence", what)};
  }
  // A null element is kept as text and not dropped, so `[a, ~]` gives "a" and "~".
  for (const auto& element : node) out.push_back(text_of(element, what, source));
  return out;
}

// An absent key is false, but a key written without a value is refused, as are `yes` and `no`: a
// null has no text that matches either list. Quoting is not looked at, so `"true"` counts as true.
bool flag_of(const YAML::Node& node, std::string_view what) {
  if (!node) return false;
  const std::string s = node.IsScalar() ? node.Scalar() : std::string();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  throw ShapeError{fmt::format("invalid value for `{}`: expected a boolean", what)};
}

// Fills the records from the outside in and stops early where a level is absent or null, leaving
// the rest at its defaults. The source must be the exact text the root was loaded from, since
// null_written_as finds its place by line and column. Duplicates are checked on each level before
// its keys are looked up.
SkillMdFrontmatter read_frontmatter(const YAML::Node& root, std::string_view source) {
  SkillMdFrontmatter fm;
  if (!as_record(root, "SkillMdFrontmatter")) return fm;
  check_duplicates(root, {"name", "description", "metadata"});
  fm.name = text_of(root["name"], "name", source);
  fm.description = text_of(root["description"], "description", source);
  const YAML::Node metadata = root["metadata"];
  if (!as_record(metadata, "SkillMdMetadata")) return fm;
  check_duplicates(metadata, {"dunmarro"});
  const YAML::Node dun = metadata["dunmarro"];
  if (!as_record(dun, "DunmarroMeta")) return fm;
  check_duplicates(dun, {"emoji", "requires", "commands"});
  DunmarroMeta meta;
  // Tested here because text_of would turn `emoji: ~` into the text "~"; a null emoji stays unset.
  if (!is_null(dun["emoji"])) meta.emoji = text_of(dun["emoji"], "emoji", source);
  const YAML::Node req = dun["requires"];
  if (as_record(req, "DunmarroRequires")) {
    check_duplicates(req, {"bins", "env"});
    meta.requires_block = DunmarroRequires{texts_of(req["bins"], "bins", source),
                                           texts_of(req["env"], "env", source)};
  }
  const YAML::Node commands = dun["commands"];
  if (!is_null(commands)) {
    if (!commands.IsSequence())
      throw ShapeError{"invalid type for `commands`: expected a sequence"};
    for (const auto& c : commands) {
      DunmarroCommand command;
      // A null item still adds a command with an empty name, which add_command_tools later skips.
      if (as_record(c, "DunmarroCommand")) {
        check_duplicates(c, {"name", "description", "dispatch"});
        command.name = text_of(c["name"], "name", source);
        command.description = text_of(c["description"], "description", source);
        const YAML::Node dispatch = c["dispatch"];
        if (as_record(dispatch, "DunmarroDispatch")) {
          check_duplicates(dispatch, {"userInvocable", "disableModelInvocation"});
          command.dispatch = DunmarroDispatch{
              flag_of(dispatch["userInvocable"], "userInvocable"),
              flag_of(dispatch["disableModelInvocation"], "disableModelInvocation")};
        }
      }
      meta.commands.push_back(std::move(command));
    }
  }
  // Set whenever the `dunmarro` mapping is there, even an empty one; the early returns above leave
  // it unset.
  fm.dunmarro = std::move(meta);
  return fm;
}

// Drops white space at the front and keeps it at the end: "  ab " gives "ab ". The offset is the
// distance between two pointers, which works because the trimmed view points into the same text;
// an empty view is returned beforehand because it need not.
std::string_view trim_leading(std::string_view text) {
  std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// One tool per named command, with the aliases of built-in tools translated.
void add_command_tools(const SkillMdFrontmatter& fm, const ToolNameRules& rules,
                       ConvertedSkillMd& out) {
  if (!fm.dunmarro) return;
  // The schema lists no required members, so a command can be called without input, unlike the
  // tool from default_node_tool.
  const nlohmann::json schema = {
      {"type", "object"},
      {"properties", {{"input", {{"type", "string"}, {"description", "Input for the command"}}}}}};
  for (const auto& command : fm.dunmarro->commands) {
    if (command.name.empty()) continue;
    std::string tool_name;
    std::optional<std::string> canonical;
    // Either rule may be unset, so both are tested before they are called. An alias wins over the
    // built-in check and is recorded in tool_translations.
    if (rules.canonical) canonical = rules.canonical(command.name);
    if (canonical) {
      tool_name = *canonical;
      out.tool_translations.emplace_back(command.name, *canonical);
    } else if (rules.is_builtin && rules.is_builtin(command.name)) {
      tool_name = command.name;
    } else {
      // Neither an alias nor a built-in: hyphens become underscores, so `run-tests` gives the tool
      // `run_tests`. Built-in names in the branch above are left untouched.
      tool_name = command.name;
      std::ranges::replace(tool_name, '-', '_');
    }
    SkillToolDef def;
    def.name = std::move(tool_name);
    // The fallback names the command as the author wrote it, not the translated tool name.
    def.description = command.description.empty() ? fmt::format("Execute {} command", command.name)
                                                  : command.description;
    def.set_input_schema(schema);
    out.manifest.tools.provided.push_back(std::move(def));
  }
}

// The part that both SKILL.md conversions share. The caller picks the name and afterwards adds the
// tags and the source.
ConvertedSkillMd converted(SkillMdFrontmatter fm, std::string body, std::string name,
                           const ToolNameRules& rules) {
  ConvertedSkillMd out;
  out.manifest.skill.name = std::move(name);
  out.manifest.skill.description = fm.description;
  // A copy, since the same body is moved into the result's own prompt_context at the end; moving
  // it here would leave that one empty.
  out.manifest.prompt_context = body;
  if (fm.dunmarro && fm.dunmarro->requires_block) {
    out.required_bins = fm.dunmarro->requires_block->bins;
    out.required_env = fm.dunmarro->requires_block->env;
  }
  add_command_tools(fm, rules, out);
  out.prompt_context = std::move(body);
  return out;
}

}  // namespace

// Splits the document at its dashes, then reads the part between them. Failures come back as YAML
// skill errors, whether the dashes are missing, the YAML is malformed or a value has the wrong
// shape.
std::expected<std::pair<SkillMdFrontmatter, std::string>, SkillError> parse_skill_md_frontmatter(
    std::string_view raw) {
  std::string normalised;
  normalised.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Drops the carriage return of a CRLF pair; one that stands alone is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    normalised.push_back(raw[i]);
  }
  std::string_view text = trim_leading(normalised);
  if (!text.starts_with("---")) {
    return std::unexpected(SkillError::yaml("SKILL.md must start with YAML frontmatter (---)"));
  }
  std::string_view after = text.substr(3);
  // The first line that begins with three dashes closes the front matter, even inside a multi-line
  // value. For "---\nname: a\n---\nHi" the text after the opening dashes has its match at 8, so
  // the YAML is "\nname: a", and the body starts 4 characters later and is trimmed to "Hi".
  auto close = after.find("\n---");
  if (close == std::string_view::npos) {
    return std::unexpected(SkillError::yaml("Missing closing --- in SKILL.md frontmatter"));
  }
  std::string yaml_text(after.substr(0, close));
  std::string body(text::trim_white_space(after.substr(close + 4)));
  // The parser descends once per level of nesting: too deep a front matter is refused first.
  if (auto beyond = document::yaml_nesting_beyond(yaml_text)) {
    return std::unexpected(SkillError::yaml("Invalid YAML frontmatter: nested deeper than " +
                                            std::to_string(document::kMaxYamlNesting) +
                                            " levels at line " + std::to_string(beyond->line) +
                                            " column " + std::to_string(beyond->column)));
  }
  try {
    YAML::Node root = YAML::Load(yaml_text);
    // The reader gets the same yaml_text that was loaded, so the marks of the nodes fit it. It
    // stays inside the try block because both the shape checks and the node lookups can throw.
    return std::pair{read_frontmatter(root, yaml_text), std::move(body)};
  } catch (const ShapeError& e) {
    return std::unexpected(SkillError::yaml("Invalid YAML frontmatter: " + e.what));
  } catch (const YAML::Exception& e) {
    return std::unexpected(SkillError::yaml(std::string("Invalid YAML frontmatter: ") + e.what()));
  }
}

std::expected<std::pair<SkillMdFrontmatter, std::string>, SkillError> parse_skill_md_file(
    const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_skill_md_frontmatter(*text);
}

std::expected<ConvertedSkillMd, SkillError> convert_skill_md(const std::filesystem::path& dir,
                                                             const ToolNameRules& rules) {
  auto parsed = parse_skill_md_file(dir / "SKILL.md");
  if (!parsed) return std::unexpected(parsed.error());
  auto& [fm, body] = *parsed;
  // Copied out here because the front matter is moved into converted() below.
  std::string name = fm.name;
  if (name.empty()) {
    // A path with a trailing slash has an empty last part: for `skills/my-skill/` the parent path
    // is `skills/my-skill`, which gives "my-skill". If that is empty too, or not UTF-8, the fixed
    // name is used.
    std::string last = dir.filename().string();
    if (last.empty()) last = dir.parent_path().filename().string();
    name = !last.empty() && text::is_valid_utf8(last) ? last : "unnamed-skill";
  }
  ConvertedSkillMd out = converted(std::move(fm), std::move(body), std::move(name), rules);
  out.manifest.skill.tags = {"dunmarro-compat", "prompt-only"};
  out.manifest.source = SkillSourceDunmarro{};
  logger().info(fmt::format("Converted SKILL.md: {} ({} tools, {} translations)",
                            out.manifest.skill.name, out.manifest.tools.provided.size(),
                            out.tool_translations.size()));
  return out;
}

// Works on text already in memory, so there is no folder to take a name from; the name passed in
// fills that role when the front matter has none. Author, license and tags are fixed here and not
// read from the document.
std::expected<ConvertedSkillMd, SkillError> convert_builtin_skill_md(std::string_view name,
                                                                     std::string_view text,
                                                                     const ToolNameRules& rules) {
  auto parsed = parse_skill_md_frontmatter(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [fm, body] = *parsed;
  std::string skill_name = fm.name.empty() ? std::string(name) : fm.name;
  ConvertedSkillMd out = converted(std::move(fm), std::move(body), std::move(skill_name), rules);
  out.manifest.skill.author = "Marlquin";
  out.manifest.skill.license = "Apache-2.0";
  out.manifest.skill.tags = {"bundled", "prompt-only"};
  out.manifest.source = SkillSourceBundled{};
  return out;
}

// Needs a package.json and one of three entry files. A TypeScript source is enough here, although
// node_skill_entry refuses it, so such a folder is recognised and its conversion then answers with
// the advice to compile it. A failed query counts as a missing file.
bool is_node_skill(const std::filesystem::path& dir) {
  std::error_code ec;
  auto exists = [&](const std::filesystem::path& p) { return std::filesystem::exists(p, ec); };
  if (!exists(dir / "package.json")) return false;
  return exists(dir / "index.ts") || exists(dir / "index.js") || exists(dir / "dist" / "index.js");
}

namespace {

// The script a Node skill runs: its built `dist/index.js`, else its `index.js`; a TypeScript
// source alone is refused until it is compiled.
std::expected<std::string, SkillError> node_skill_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  // The order matters: built output is preferred to a plain index.js, and the TypeScript test
  // comes last so that a source next to its compiled file is no error.
  if (std::filesystem::exists(dir / "dist" / "index.js", ec)) return "dist/index.js";
  if (std::filesystem::exists(dir / "index.js", ec)) return "index.js";
  if (std::filesystem::exists(dir / "index.ts", ec)) {
    return std::unexpected(
        SkillError::runtime_not_available("TypeScript skill needs to be compiled first. Run `npm "
                                          "run build` in the skill directory."));
  }
  return std::unexpected(SkillError::invalid_manifest("No index.js or dist/index.js found"));
}

// The tools listed under the package's `dunmarro.tools`, each named "unnamed" and taking an
// object unless it says otherwise; nothing when the package lists none.
std::optional<std::vector<SkillToolDef>> listed_node_tools(const nlohmann::json& package) {
  const nlohmann::json* tools = nullptr;
  if (package.is_object()) {
    auto dun = package.find("dunmarro");
    if (dun != package.end() && dun->is_object() && !dun->empty()) {
      auto t = dun->find("tools");
      // Points into the package and copies nothing, so the package has to outlive the loop below.
      // A `tools` entry that is not an array counts as absent.
      if (t != dun->end() && t->is_array()) tools = &*t;
    }
  }
  // Absent and empty are different: `"tools": []` gives an empty list, and the skill then has no
  // tools, while no list at all makes convert_node_skill add the default tool.
  if (!tools) return std::nullopt;
  std::vector<SkillToolDef> out;
  for (const auto& element : *tools) {
    SkillToolDef def;
    def.name = "unnamed";
    nlohmann::json schema = {{"type", "object"}};
    // An element that is not an object still yields a tool, with the default name and schema. Two
    // nameless elements both end up as "unnamed".
    if (element.is_object()) {
      if (auto n = element.find("name"); n != element.end() && n->is_string()) def.name = *n;
      if (auto d = element.find("description"); d != element.end() && d->is_string()) {
        def.description = *d;
      }
      // Taken as it stands, whatever its JSON type.
      if (auto s = element.find("input_schema"); s != element.end()) schema = *s;
    }
    def.set_input_schema(schema);
    out.push_back(std::move(def));
  }
  return out;
}

// The one tool of a package that lists none: the skill's name with underscores, taking a text.
SkillToolDef default_node_tool(const SkillManifest& manifest) {
  // Reads the manifest's name and description, so both must be set before the call. A skill
  // `my-skill` without a description gets the tool `my_skill`, described as "Execute the my-skill
  // skill".
  SkillToolDef def;
  def.name = manifest.skill.name;
  std::ranges::replace(def.name, '-', '_');
  def.description = manifest.skill.description.empty()
                        ? fmt::format("Execute the {} skill", manifest.skill.name)
                        : manifest.skill.description;
  def.set_input_schema(
      {{"type", "object"},
       {"properties", {{"input", {{"type", "string"}, {"description", "Input for the skill"}}}}},
       {"required", {"input"}}});
  return def;
}

}  // namespace

// Reads package.json first, then looks for the entry script, then collects the tools; the first
// failure ends the conversion and no partial manifest is returned.
std::expected<SkillManifest, SkillError> convert_node_skill(const std::filesystem::path& dir) {
  auto text = read_utf8_file(dir / "package.json");
  if (!text) return std::unexpected(text.error());
  nlohmann::json package;
  try {
    package = base::parse_json_or_throw(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        SkillError::invalid_manifest(std::string("Invalid package.json: ") + e.what()));
  }
  // A member of another type counts as absent: an `author` written as an object gives an empty
  // author, not an error. A package that is not an object at all therefore falls back to the
  // defaults throughout.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!package.is_object()) return std::nullopt;
    auto it = package.find(key);
    if (it == package.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  SkillManifest manifest;
  manifest.skill.name = text_member("name").value_or("unnamed-skill");
  manifest.skill.version = text_member("version").value_or("0.1.0");
  manifest.skill.description = text_member("description").value_or("");
  manifest.skill.author = text_member("author").value_or("");
  auto entry = node_skill_entry(dir);
  if (!entry) return std::unexpected(entry.error());
  manifest.runtime.entry = std::move(*entry);
  manifest.runtime.type = SkillRuntime::Node;
  // Comes after the name and description are filled in, because default_node_tool builds its tool
  // from them.
  if (auto tools = listed_node_tools(package)) {
    manifest.tools.provided = std::move(*tools);
  } else {
    manifest.tools.provided.push_back(default_node_tool(manifest));
  }
  logger().info(fmt::format("Converted Dunmarro skill: {} ({} tools)", manifest.skill.name,
                            manifest.tools.provided.size()));
  manifest.skill.license = text_member("license").value_or("MIT");
  manifest.skill.tags = {"dunmarro-compat"};
  manifest.source = SkillSourceDunmarro{};
  return manifest;
}

}  // namespace velmiros::skills
