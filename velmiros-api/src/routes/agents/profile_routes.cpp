// The tool presets and their tools (the open preset `custom` is not listed), and the agent
// folders of the home offered as templates.
#include "velmiros/api/routes/agents/profile_routes.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Serves the tool presets, the list of agent templates and one template by name. Templates are not
// cached: each request walks or opens the agents folder under the running kernel's home, so an
// edit on disk shows in the next reply. The list is lenient, passing over folders without
// agent.toml and leaving fields empty when a manifest cannot be used. The lookup by name is strict
// and stops at the first failed step: 400 for the name, 404 for no file, 500 for a manifest that
// cannot be read or parsed.
constexpr std::string_view kTemplatePath = "/api/templates/:name";
// Built on first use; the language makes that initialisation thread safe, so concurrent requests
// share one instance.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// The size must match the rows: a larger one would leave trailing pairs with empty names, which an
// empty lookup would then match with an empty category.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTemplateCategories{{
    {"assistant", "General"},
    {"hello-world", "General"},
    {"coder", "Development"},
    {"debugger", "Development"},
    {"architect", "Development"},
    {"devops-lead", "Development"},
    {"code-reviewer", "Development"},
    {"test-engineer", "Development"},
    {"data-scientist", "Development"},
    {"security-auditor", "Development"},
    {"ops", "Operations"},
    {"planner", "Operations"},
    {"writer", "Writing"},
    {"doc-writer", "Writing"},
    {"analyst", "Research"},
    {"researcher", "Research"},
    {"recruiter", "Business"},
    {"social-media", "Business"},
    {"legal-assistant", "Business"},
    {"email-assistant", "Business"},
    {"sales-assistant", "Business"},
    {"customer-support", "Business"},
    {"meeting-assistant", "Business"},
}};

// The agents folder of the running daemon's home, where every agent keeps its manifest.
fs::path agents_folder(const std::shared_ptr<AppState>& state) {
  // The kernel can be gone while the server still answers. Callers then get an empty path and must
  // not treat it as a folder, since joining a name to it gives a path relative to the working
  // directory.
  if (auto core = routes::kernel_of(state)) return core->config().home_dir / "agents";
  return {};
}

// The manifest's text, or why it cannot be read as text.
std::expected<std::string, std::string> read_template_text(const fs::path& file) {
  std::error_code error;
  // Tested ahead of the read so that a directory named agent.toml gets this fixed wording, however
  // a read of one would fail.
  if (fs::is_directory(file, error))
    return std::unexpected(std::string("Is a directory (os error 21)"));
  // Cleared first so that a code left by an earlier call is not reported for this read. If the
  // read fails without setting errno, EIO stands in, so the text never pairs a failure with code
  // 0.
  errno = 0;
  auto text = base::read_whole_file(file);
  if (!text) {
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected(std::string(std::strerror(code)) + " (os error " + std::to_string(code) +
                           ")");
  }
  // The text ends up in a JSON reply, and dump() throws on strings that are not valid UTF-8.
  if (!text::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

// The match is exact and case sensitive: "coder" gives "Development", while "Coder" and any folder
// a user adds fall through to "General".
std::string_view template_category(std::string_view name) {
  for (const auto& [known, category] : kTemplateCategories) {
    if (known == name) return category;
  }
  return "General";
}

Response get_api_templates(const std::shared_ptr<AppState>& state, Request&) {
  Json templates = Json::array();
  const fs::path folder = agents_folder(state);
  std::error_code error;
  // A missing folder or an empty path sets the error instead of throwing; the loop is then skipped
  // and the reply is an empty list with total 0.
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // Kept apart from the walk's own error, so an entry that cannot be examined is skipped alone
    // and does not end the loop.
    std::error_code entry_error;
    if (!it->is_directory(entry_error) || entry_error) continue;
    const fs::path manifest = it->path() / "agent.toml";
    if (!fs::exists(manifest, entry_error) || entry_error) continue;
    // Folder names can hold arbitrary bytes, which dump() would refuse.
    const std::string name = text::to_valid_utf8(it->path().filename().string());
    std::string description, toml;
    // An unreadable or non-UTF-8 manifest is still listed, with empty description and text. One
    // that is text but does not parse keeps its text and loses only the description.
    if (auto file = base::read_whole_file(manifest); file && text::is_valid_utf8(*file)) {
      toml = std::move(*file);
      if (auto parsed = types::parse_agent_manifest_toml(toml)) description = parsed->description;
    }
    templates.push_back({{"category", template_category(name)},
                         {"description", std::move(description)},
                         {"manifest_toml", std::move(toml)},
                         {"name", name}});
  }
  // Taken before the move below, after which the array could no longer be counted.
  const std::size_t total = templates.size();
  return Response::json(200, Json{{"templates", std::move(templates)}, {"total", total}}.dump());
}

Response get_api_templates_name(const std::shared_ptr<AppState>& state, Request& request) {
  const auto found = request.path_params.find("name");
  const std::string name = found == request.path_params.end() ? std::string() : found->second;
  // Must stay ahead of the path join, where a name with separators or ".." would lead out of the
  // agents folder.
  if (!routes::valid_template_name(name)) {
    return api_error(400, request, std::string(kTemplatePath), "Invalid template name",
                     "Template names may only contain letters, numbers, hyphens, and underscores.",
                     "Pick a template folder name under ~/.velmiros/agents/<name>/ without special "
                     "characters.");
  }
  const fs::path file = agents_folder(state) / name / "agent.toml";
  std::error_code missing;
  // With the kernel gone the path is just "name/agent.toml", whose grandparent is empty. Without
  // that test the file would be looked up under the working directory.
  if (file.parent_path().parent_path().empty() || !fs::exists(file, missing) || missing) {
    return api_error(404, request, std::string(kTemplatePath), "Template not found",
                     "No template directory for '" + name + "' (missing agent.toml).",
                     "Use GET /api/templates to list available templates.");
  }
  auto text = read_template_text(file);
  if (!text) {
    logger().warn("Failed to read template '" + name + "': " + text.error());
    return api_error(500, request, std::string(kTemplatePath), "Failed to read template",
                     text.error(), "Check file permissions on the template path.");
  }
  auto manifest = types::parse_agent_manifest_toml(*text);
  if (!manifest) {
    const std::string error = manifest.error().toml_text();
    logger().warn("Invalid template manifest for '" + name + "': " + error);
    return api_error(500, request, std::string(kTemplatePath), "Invalid template manifest", error,
                     "Fix agent.toml syntax or choose another template.");
  }
  Json summary = {
      {"name", manifest->name},
      {"description", manifest->description},
      {"module", manifest->module},
      {"tags", manifest->tags},
      {"model", {{"provider", manifest->model.provider}, {"model", manifest->model.model}}},
      {"capabilities",
       {{"tools", manifest->capabilities.tools}, {"network", manifest->capabilities.network}}}};
  // The outer name is the folder asked for; the one inside the summary comes from the manifest,
  // and the two may differ.
  Json body = {{"name", name}, {"manifest", std::move(summary)}, {"manifest_toml", *text}};
  return Response::json(200, body.dump());
}

nlohmann::json tool_profile_entry(types::ToolProfile profile) {
  return {{"name", types::written_name(profile)},
          {"tools", types::tool_names_for_profile(profile)}};
}

Response get_api_profiles(const std::shared_ptr<AppState>&, Request&) {
  using P = types::ToolProfile;
  nlohmann::json list = nlohmann::json::array();
  // The reply keeps this order, and a new preset appears only once it is added here.
  for (P profile : {P::Minimal, P::Coding, P::Research, P::Messaging, P::Automation, P::Full}) {
    list.push_back(tool_profile_entry(profile));
  }
  return Response::json(200, list.dump());
}

}  // namespace velmiros::api
