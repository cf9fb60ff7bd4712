// The skill routes: the registry the agents use listed, the skills folder reloaded, a skill
// uninstalled from it or created in it.
#include "velmiros/api/skill_routes.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/route_bodies.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

std::string_view runtime_variant(skills::SkillRuntime runtime) {
  switch (runtime) {
    case skills::SkillRuntime::Python:
      return "Python";
    case skills::SkillRuntime::Wasm:
      return "Wasm";
    case skills::SkillRuntime::Node:
      return "Node";
    case skills::SkillRuntime::Shell:
      return "Shell";
    case skills::SkillRuntime::Builtin:
      return "Builtin";
    case skills::SkillRuntime::PromptOnly:
      return "PromptOnly";
  }
  return "PromptOnly";
}

Json source_json(const std::optional<skills::SkillSource>& source) {
  if (!source || std::holds_alternative<skills::SkillSourceNative>(*source)) {
    return {{"type", "local"}};
  }
  if (std::holds_alternative<skills::SkillSourceBundled>(*source)) return {{"type", "bundled"}};
  if (std::holds_alternative<skills::SkillSourceDunmarro>(*source)) return {{"type", "dunmarro"}};
  const auto& v = std::get<skills::SkillSourceVondrel>(*source);
  return {{"slug", v.slug}, {"type", "vondrel"}, {"version", v.version}};
}

Json skill_summary_json(const skills::InstalledSkill& skill) {
  const auto& m = *skill.manifest;
  return {{"author", m.skill.author},
          {"description", m.skill.description},
          {"enabled", skill.enabled},
          {"has_prompt_context", m.prompt_context.has_value()},
          {"name", m.skill.name},
          {"runtime", runtime_variant(m.runtime.type)},
          {"runtime_supported", m.runtime.type != skills::SkillRuntime::Wasm},
          {"source", source_json(m.source)},
          {"tags", m.skill.tags},
          {"tools_count", m.tools.provided.size()},
          {"version", m.skill.version}};
}

}  // namespace

Response get_api_skills(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/skills");
  // The registry the agents' turns use: the built-in skills and the user's, as the boot or the
  // last reload loaded them.
  const auto registry = core->skill_snapshot(std::nullopt);
  Json list = Json::array();
  for (const auto& [name, skill] : registry->skills()) list.push_back(skill_summary_json(skill));
  const auto total = list.size();
  return Response::json(200, Json{{"skills", std::move(list)}, {"total", total}}.dump());
}

Response post_api_skills_reload(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/skills/reload");
  // The reload logs what failed; the answer lists the skills now loaded.
  (void)core->reload_skills();
  return Response::json(200, Json{{"status", "reloaded"}}.dump());
}

Response post_api_skills_uninstall(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/skills/uninstall";
  auto body = routes::read_body<SkillUninstallRequest>(request);
  if (!body) return std::move(body.error());
  const std::string* name = &body->name;
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  skills::SkillRegistry registry(core->skills_dir());
  // Skills that fail to load are skipped and logged by the registry.
  (void)registry.load_all();
  if (auto removed = registry.remove(*name); !removed) {
    return api_error(404, request, std::string(kPath), "Skill not found", removed.error().text(),
                     "List installed skills via GET /api/skills.");
  }
  // The reload logs what failed; the answer lists the skills now loaded.
  (void)core->reload_skills();
  return Response::json(200, Json{{"name", *name}, {"status", "uninstalled"}}.dump());
}

Response post_api_skills_create(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/skills/create";
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!body->is_object()) return std::nullopt;
    auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string name(text::trim_white_space(text_member("name").value_or("")));
  if (name.empty()) {
    return api_error(400, request, std::string(kPath), "Missing skill name",
                     "JSON body must include non-empty 'name'.");
  }
  if (!text::is_word_text(name)) {
    return api_error(400, request, std::string(kPath), "Invalid skill name",
                     "Skill name must contain only letters, numbers, hyphens, and underscores.");
  }
  const std::string description = text_member("description").value_or("");
  const std::string runtime = text_member("runtime").value_or("prompt_only");
  const std::string prompt_context = text_member("prompt_context").value_or("");
  if (runtime != "prompt_only") {
    return api_error(400, request, std::string(kPath), "Unsupported runtime",
                     "Only prompt_only skills can be created from the web UI.");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  const auto dir = core->skills_dir() / name;
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) {
    return api_error(409, request, std::string(kPath), "Skill already exists",
                     "Skill '" + name + "' already exists.",
                     "Choose a different name or remove the existing directory.");
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return api_error(500, request, std::string(kPath), "Failed to create skill directory",
                     ec.message(), "Check disk space and permissions on the skills folder.");
  }
  // Written through the manifest writer, so no text of the form can add keys of its own.
  skills::SkillManifest manifest;
  manifest.skill.name = name;
  manifest.skill.description = description;
  manifest.prompt_context = "\n" + prompt_context + "\n";
  auto toml = skills::skill_manifest_to_toml(manifest);
  if (!toml) {
    return api_error(500, request, std::string(kPath), "Failed to write skill.toml", toml.error());
  }
  const auto tmp = dir / "skill.toml.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *toml;
    out.close();
    if (!out) {
      return api_error(500, request, std::string(kPath), "Failed to write skill.toml",
                       "write " + tmp.string() + " failed");
    }
  }
  std::filesystem::rename(tmp, dir / "skill.toml", ec);
  if (ec) {
    return api_error(500, request, std::string(kPath), "Failed to write skill.toml", ec.message());
  }
  return Response::json(
      200, Json{{"name", name},
                {"note",
                 "Restart the daemon to load the new skill, or it will be available on next boot."},
                {"status", "created"}}
               .dump());
}

}  // namespace velmiros::api
