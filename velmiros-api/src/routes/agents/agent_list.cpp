// The agent list of GET /api/agents: each agent with its effective model, that model's tier,
// its provider's credential status and readiness, and its workspace relative to home.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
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

// The workspace below home as a relative text with forward slashes; none outside home.
std::optional<std::string> workspace_rel_home(const std::filesystem::path& workspace,
                                              const std::filesystem::path& home) {
  auto w = workspace.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++w) {
    if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator of home
    if (w == workspace.end() || *w != *h) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; w != workspace.end(); ++w) rest /= *w;
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// What the list shows of one agent, taken from its entry under the registry's read lock.
struct Listed {
  std::string created_at;
  std::string id;
  types::AgentIdentity identity;
  std::string last_active;
  bool mission = false;
  std::string_view mode;
  std::string model;
  std::string provider;
  std::string name;
  bool planner = false;
  std::optional<std::string_view> profile;
  std::string_view state;
  std::string system_prompt;
  std::optional<std::string> workspace;
  std::optional<std::string> workspace_rel_home;
  bool running = false;
  bool engine = false;  // the manifest's runtime engine switch
  // The hand instance that runs the agent; none for an agent no hand runs.
  std::optional<hands::HandInstance> hand;
};

// Writes an object's members in the order given, which is the byte order of their keys, as the
// compact writer of a JSON object built in memory does. False when a text is not UTF-8.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }
  bool text(std::string_view key, std::string_view value) {
    return start(key) && document::append_json_string_if_utf8(out_, value);
  }
  template <typename Text>
  bool optional_text(std::string_view key, const std::optional<Text>& value) {
    if (value) return text(key, *value);
    return start(key) && (out_ += "null", true);
  }
  bool flag(std::string_view key, bool value) {
    return start(key) && (out_ += value ? "true" : "false", true);
  }
  bool null(std::string_view key) { return start(key) && (out_ += "null", true); }
  bool begin_object(std::string_view key) { return start(key); }

 private:
  bool start(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    document::append_dumped_json_string(out_, key);
    out_ += ':';
    return true;
  }
  std::string& out_;
  bool first_ = true;
};

bool write_identity(std::string& out, const types::AgentIdentity& identity) {
  MemberWriter object(out);
  const bool written = object.optional_text("archetype", identity.archetype) &&
                       object.optional_text("avatar_url", identity.avatar_url) &&
                       object.optional_text("color", identity.color) &&
                       object.optional_text("emoji", identity.emoji) &&
                       object.optional_text("greeting_style", identity.greeting_style) &&
                       object.optional_text("vibe", identity.vibe);
  object.close();
  return written;
}

// The summary of the hand instance that runs the agent, or null.
bool write_premium_hand(std::string& out, const std::optional<hands::HandInstance>& hand) {
  if (!hand) {
    out += "null";
    return true;
  }
  MemberWriter object(out);
  const bool written = object.text("agent_name", hand->agent_name) &&
                       object.text("hand_id", hand->hand_id) &&
                       object.text("instance_id", base::to_string(hand->instance_id)) &&
                       object.text("status", hand->status.text());
  object.close();
  return written;
}

bool write_listed(std::string& out, const Listed& agent, std::string_view auth,
                  std::string_view tier, const EngineSwitches& engine) {
  MemberWriter object(out);
  const bool written =
      object.text("auth_status", auth) && object.text("created_at", agent.created_at) &&
      object.text("id", agent.id) && object.begin_object("identity") &&
      write_identity(out, agent.identity) && object.text("last_active", agent.last_active) &&
      object.flag("mission_capability", agent.mission) && object.text("mode", agent.mode) &&
      object.text("model_name", agent.model) && object.text("model_provider", agent.provider) &&
      object.text("model_tier", tier) && object.text("name", agent.name) &&
      object.flag("native_planner_enabled", agent.planner) && object.begin_object("premium_hand") &&
      write_premium_hand(out, agent.hand) && object.optional_text("profile", agent.profile) &&
      object.flag("ready", agent.running && auth != "missing") &&
      object.text("state", agent.state) && object.text("system_prompt", agent.system_prompt) &&
      object.flag("vesk_runtime_engine", agent.engine) &&
      object.flag("vesk_runtime_engine_compiled", engine.compiled) &&
      object.flag("vesk_runtime_engine_effective", engine.effective(agent.engine)) &&
      object.flag("vesk_runtime_engine_env_disabled", engine.env_disabled) &&
      object.flag("vesk_runtime_engine_forced_by_env", engine.forced_by_env) &&
      object.optional_text("workspace", agent.workspace) &&
      object.optional_text("workspace_rel_home", agent.workspace_rel_home);
  object.close();
  return written;
}

}  // namespace

std::optional<std::string> agent_list_text(const kernel::Kernel& kernel, bool show_system_prompt) {
  const auto default_model = kernel.agents().current_default_model();
  const auto home = kernel.config().home_dir;
  const auto& registry = kernel.agents().registry();
  const auto listed = registry.summaries();
  const auto hand_instances = kernel.hands().registry().list_instances();
  const EngineSwitches engine = read_engine_switches();
  // Reserved from the last list's size (it changes little between calls), so that the body is
  // one block and not the chain of its doubling steps.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  out.reserve(expected + expected / 16);
  out += '[';
  bool first = true;
  // Each entry is read in place, in the listing order (a copy of every entry with its manifest
  // cost about as much as the rest of the list); the catalogue is looked at after the entry's
  // read lock is let go, and the body is written straight, not built as a tree first.
  for (const auto& summary : *listed) {
    Listed agent;
    const bool live = registry.read_agent_entry(summary.id, [&](const kernel::AgentEntry& entry) {
      const auto& manifest = entry.manifest;
      auto pick = [](const std::string& own, const std::string& fallback) {
        return own.empty() || own == "default" ? fallback : own;
      };
      agent.created_at = api_timestamp(entry.created_at);
      agent.id = base::to_string(entry.id);
      agent.identity = entry.identity;
      agent.last_active = api_timestamp(entry.last_active);
      agent.mission = manifest.mission.enabled;
      agent.mode = kernel::agent_mode_name(entry.mode);
      agent.model = pick(manifest.model.model, default_model.model);
      agent.provider = pick(manifest.model.provider, default_model.provider);
      agent.name = entry.name;
      agent.planner = agent_planner_mode(manifest);
      if (manifest.profile) agent.profile = document::written_name(*manifest.profile);
      agent.state = agent_state_display(entry.state);
      if (show_system_prompt) agent.system_prompt = manifest.model.system_prompt;
      if (manifest.workspace) {
        agent.workspace = manifest.workspace->string();
        agent.workspace_rel_home = workspace_rel_home(*manifest.workspace, home);
      }
      agent.running = entry.state == types::AgentState::Running;
      agent.engine = manifest.vesk_runtime_engine;
    });
    if (!live) continue;
    for (const auto& instance : hand_instances) {
      if (instance.agent_id == summary.id) {
        agent.hand = instance;
        break;
      }
    }
    std::string_view tier = "unknown";
    std::string_view auth = "unknown";
    kernel.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
      if (!catalog) return;
      if (const auto* found = runtime::find_catalog_model(*catalog, agent.model)) {
        tier = tier_display(found->tier);
      }
      for (const auto& p : catalog->providers) {
        if (p.id == agent.provider) {
          auth = auth_display(p.auth_status);
          break;
        }
      }
    });
    if (!first) out += ',';
    first = false;
    if (!write_listed(out, agent, auth, tier, engine)) return std::nullopt;
  }
  out += ']';
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace velmiros::api
