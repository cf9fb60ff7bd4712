// The skill routes: the registry the agents use listed, the skills folder reloaded, a skill
// uninstalled from it or created in it.
#include "velmiros/api/routes/skills/skill_routes.hpp"

#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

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
          {"runtime", skills::skill_runtime_variant(m.runtime.type)},
          {"runtime_supported", m.runtime.type != skills::SkillRuntime::Wasm},
          {"source", source_json(m.source)},
          {"tags", m.skill.tags},
          {"tools_count", m.tools.provided.size()},
          {"version", m.skill.version}};
}

// A skill's folder holds its manifest, or the SKILL.md that loading turns into one.
bool holds_skill(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / "skill.toml", ec) || skills::has_skill_md(dir);
}

// What stands at a new skill's path: nothing, a folder without a skill (left by a create that
// was cut short, or made by hand), or something a create must not touch.
enum class SkillPlace { Free, EmptyOfSkill, Taken };

SkillPlace skill_place(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(dir, ec).type();
  if (type == std::filesystem::file_type::not_found) return SkillPlace::Free;
  if (type != std::filesystem::file_type::directory || holds_skill(dir)) return SkillPlace::Taken;
  return SkillPlace::EmptyOfSkill;
}

// Where a skill is put together before it is moved into place: a folder in the skills folder
// that holds no skill itself, so loading passes over it and whatever a crash leaves in it.
std::filesystem::path creation_folder(const std::filesystem::path& skills_dir) {
  return skills_dir / ".creating";
}

// Moves the made folder `made` to `dir` whole; a folder without a skill at `dir` gets the
// manifest instead and keeps what else it holds. False when a skill got there first; an error
// text when the move failed.
std::expected<bool, std::string> place_skill(const std::filesystem::path& made,
                                             const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::rename(made, dir, ec);  // replaces nothing but an empty folder
  if (!ec) return true;
  if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists) {
    return std::unexpected(ec.message());
  }
  if (skill_place(dir) != SkillPlace::EmptyOfSkill) return false;
  // A hard link never replaces a manifest that another create put there meanwhile.
  std::filesystem::create_hard_link(made / "skill.toml", dir / "skill.toml", ec);
  if (ec == std::errc::file_exists) return false;
  if (ec) return std::unexpected(ec.message());
  return true;
}

}  // namespace

Response get_api_skills(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/skills");
  // The registry the agents' turns use: the built-in skills and the user's, as the boot or the
  // last reload loaded them.
  const auto registry = core->skills().snapshot(std::nullopt);
  Json list = Json::array();
  for (const auto& [name, skill] : registry->skills()) list.push_back(skill_summary_json(skill));
  const auto total = list.size();
  return Response::json(200, Json{{"skills", std::move(list)}, {"total", total}}.dump());
}

Response post_api_skills_reload(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/skills/reload");
  // The reload logs what failed; the answer lists the skills now loaded.
  (void)core->skills().reload();
  return Response::json(200, Json{{"status", "reloaded"}}.dump());
}

Response post_api_skills_uninstall(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/skills/uninstall";
  auto body = routes::read_body<SkillUninstallRequest>(request);
  if (!body) return std::move(body.error());
  const std::string* name = &body->name;
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  skills::SkillRegistry registry(core->skills().folder());
  // Skills that fail to load are skipped and logged by the registry.
  (void)registry.load_all();
  if (auto removed = registry.remove(*name); !removed) {
    return api_error(404, request, std::string(kPath), "Skill not found", removed.error().text(),
                     "List installed skills via GET /api/skills.");
  }
  // The reload logs what failed; the answer lists the skills now loaded.
  (void)core->skills().reload();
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
  const auto dir = core->skills().folder() / name;
  const auto exists = [&] {
    return api_error(409, request, std::string(kPath), "Skill already exists",
                     "Skill '" + name + "' already exists.",
                     "Choose a different name or remove the existing directory.");
  };
  if (skill_place(dir) == SkillPlace::Taken) return exists();
  // Written through the manifest writer, so no text of the form can add keys of its own.
  skills::SkillManifest manifest;
  manifest.skill.name = name;
  manifest.skill.description = description;
  manifest.prompt_context = "\n" + prompt_context + "\n";
  auto toml = skills::skill_manifest_to_toml(manifest);
  if (!toml) {
    return api_error(500, request, std::string(kPath), "Failed to write skill.toml",
                     toml.error().text());
  }
  // The skill is made in a folder of its own and moved into place whole: a create cut short
  // leaves no folder without a manifest under the skill's name.
  const auto staging = creation_folder(core->skills().folder());
  const auto made = staging / (name + "-" + base::to_string(base::new_uuid_v4()));
  const auto clean_up = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
    std::filesystem::remove(staging, ignored);  // only when no other create uses it
  };
  std::error_code ec;
  std::filesystem::create_directories(made, ec);
  if (ec) {
    clean_up();
    return api_error(500, request, std::string(kPath), "Failed to create skill directory",
                     ec.message(), "Check disk space and permissions on the skills folder.");
  }
  if (auto written = base::write_file_atomic(made / "skill.toml", *toml); !written) {
    clean_up();
    return api_error(500, request, std::string(kPath), "Failed to write skill.toml",
                     written.error().code.message());
  }
  auto placed = place_skill(made, dir);
  clean_up();
  if (!placed) {
    return api_error(500, request, std::string(kPath), "Failed to write skill.toml",
                     placed.error());
  }
  if (!*placed) return exists();
  return Response::json(
      200, Json{{"name", name},
                {"note",
                 "Restart the daemon to load the new skill, or it will be available on next boot."},
                {"status", "created"}}
               .dump());
}

}  // namespace velmiros::api
