// The agent list of GET /api/agents: each agent with its effective model, that model's tier,
// its provider's credential status and readiness, and its workspace relative to home.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "velmiros/api/agent_routes.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"

namespace velmiros::api {
namespace {

std::string_view tier_display(types::ModelTier tier) {
  switch (tier) {
    case types::ModelTier::Frontier:
      return "frontier";
    case types::ModelTier::Smart:
      return "smart";
    case types::ModelTier::Balanced:
      return "balanced";
    case types::ModelTier::Fast:
      return "fast";
    case types::ModelTier::Local:
      return "local";
    case types::ModelTier::Custom:
      return "custom";
  }
  return "unknown";
}

std::string_view auth_display(runtime::AuthStatus status) {
  switch (status) {
    case runtime::AuthStatus::Configured:
      return "configured";
    case runtime::AuthStatus::Missing:
      return "missing";
    case runtime::AuthStatus::NotRequired:
      return "notrequired";
  }
  return "unknown";
}

// The workspace below home as a relative text with forward slashes; null outside home.
nlohmann::json workspace_rel_home(const std::filesystem::path& workspace,
                                  const std::filesystem::path& home) {
  auto w = workspace.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++w) {
    if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator of home
    if (w == workspace.end() || *w != *h) return nullptr;
  }
  std::filesystem::path rest;
  for (; w != workspace.end(); ++w) rest /= *w;
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

nlohmann::json agent_list_json(const kernel::Kernel& kernel, bool show_system_prompt) {
  const auto default_model = kernel.agents().current_default_model();
  const auto home = kernel.config().home_dir;
  const auto& registry = kernel.agents().registry();
  nlohmann::json list = nlohmann::json::array();
  // Each entry is read in place, in the listing order (a copy of every entry with its manifest
  // cost about as much as the rest of the list); the catalogue is looked at after the entry's
  // read lock is let go.
  for (const auto& summary : *registry.summaries()) {
    nlohmann::json item;
    std::string provider;
    std::string model;
    bool running = false;
    const bool live = registry.read_agent_entry(summary.id, [&](const kernel::AgentEntry& entry) {
      const auto& manifest = entry.manifest;
      auto pick = [](const std::string& own, const std::string& fallback) {
        return own.empty() || own == "default" ? fallback : own;
      };
      provider = pick(manifest.model.provider, default_model.provider);
      model = pick(manifest.model.model, default_model.model);
      running = entry.state == types::AgentState::Running;
      item = {
          {"created_at", api_timestamp(entry.created_at)},
          {"id", base::to_string(entry.id)},
          {"identity", identity_json(entry)},
          {"last_active", api_timestamp(entry.last_active)},
          {"mission_capability", manifest.mission.enabled},
          {"mode", kernel::agent_mode_name(entry.mode)},
          {"model_name", model},
          {"model_provider", provider},
          {"name", entry.name},
          {"native_planner_enabled", agent_planner_mode(manifest)},
          {"premium_hand", nullptr},
          {"profile", manifest.profile ? nlohmann::json(document::written_name(*manifest.profile))
                                       : nlohmann::json(nullptr)},
          {"state", agent_state_display(entry.state)},
          {"system_prompt", show_system_prompt ? manifest.model.system_prompt : std::string()},
          {"workspace", manifest.workspace ? nlohmann::json(manifest.workspace->string())
                                           : nlohmann::json(nullptr)},
          {"workspace_rel_home", manifest.workspace ? workspace_rel_home(*manifest.workspace, home)
                                                    : nlohmann::json(nullptr)}};
    });
    if (!live) continue;
    std::string tier = "unknown";
    std::string auth = "unknown";
    kernel.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
      if (!catalog) return;
      if (const auto* found = runtime::find_catalog_model(*catalog, model)) {
        tier = tier_display(found->tier);
      }
      for (const auto& p : catalog->providers) {
        if (p.id == provider) {
          auth = auth_display(p.auth_status);
          break;
        }
      }
    });
    item["auth_status"] = auth;
    item["model_tier"] = tier;
    item["ready"] = running && auth != "missing";
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace velmiros::api
