// The running configuration's summary, one edit of config.toml, the reload, and the edits of
// the `[provider_urls]` table that the provider routes make.
#include <cmath>
#include <fstream>
#include <sstream>

#include "routes/daemon_route_helpers.hpp"
#include "routes/system/config_tree.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channel_bridge_control.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/toml_edit.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using document::Value;

constexpr std::string_view kReloadPath = "/api/config/reload";

Response set_error(unsigned status, std::string message) {
  return json_reply(status, Json{{"status", "error"}, {"error", std::move(message)}});
}

Json section_json(const auto& section) {
  return document::to_json(document::write_value(section));
}

void audit(const AppState& state, std::string_view detail, std::string_view outcome) {
  if (state.kernel->audit) {
    // The trail logs an entry it cannot store; the entry's hash is not needed here.
    (void)state.kernel->audit->insert_audit_entry("system", types::AuditAction::ConfigChange,
                                                  detail, outcome);
  }
}

// The text of an existing file; none when it cannot be read as UTF-8 text.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = text.str();
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The table under `key`, created when absent; none when the key holds something else.
Value* child_table(Value& table, const std::string& key) {
  for (auto& [name, value] : table.as_table()) {
    if (name == key) return value.is_table() ? &value : nullptr;
  }
  table.as_table().emplace_back(key, Value(document::Table{}));
  return &table.as_table().back().second;
}

std::vector<std::string> split_dotted(std::string_view path) {
  std::vector<std::string> segments;
  while (true) {
    auto dot = path.find('.');
    segments.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return segments;
    path.remove_prefix(dot + 1);
  }
}

Json strings_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

ApiOpResult<void> write_tree(const fs::path& path, Value root) {
  return write_config_tree(path, std::move(root));
}

}  // namespace

ApiOpResult<void> write_config_tree(const fs::path& path, document::Value root) {
  // The file is the user's: where its lines can say the new values, only the changed lines
  // change, and its comments and order stay; otherwise it is written anew.
  std::optional<std::string> text;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (auto original = read_text(path)) text = document::edit_toml_text(*original, root);
  }
  if (!text) {
    kernel::sort_toml_tables(root);
    auto written = document::write_toml_text(root);
    if (!written) return std::unexpected(ApiOpError::io(written.error().text()));
    text = std::move(*written);
  }
  if (auto written = kernel::write_config_atomically(path, *text); !written) {
    return std::unexpected(ApiOpError::io(written.error().message));
  }
  return {};
}

Value json_to_toml_value(const Json& value) {
  if (value.is_string()) return Value(value.get<std::string>());
  if (value.is_boolean()) return Value(value.get<bool>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return Value(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Beyond the signed range TOML has no integer for it; the nearest float keeps its size.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
    return Value(static_cast<std::int64_t>(u));
  }
  if (value.is_number_float()) return Value(value.get<double>());
  return Value(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response get_api_config(const std::shared_ptr<AppState>& state, Request& request) {
  const types::KernelConfig& config = *state->kernel->config;
  const Json adaptive = adaptive_eco_config_json(config.adaptive_eco);
  Json limits = section_json(config.runtime_limits);
  if (!limits.is_object()) limits = Json::object();
  const double decay = static_cast<double>(config.memory.decay_rate);
  Json body = {
      {"home_dir", text::to_valid_utf8(config.home_dir.string())},
      {"data_dir", text::to_valid_utf8(config.data_dir.string())},
      {"config_schema_version", config.config_schema_version},
      {"api_key", config.api_key.empty() ? "not set" : "***"},
      {"default_model",
       {{"provider", config.default_model.provider},
        {"model", config.default_model.model},
        {"api_key_env", config.default_model.api_key_env}}},
      {"memory", {{"decay_rate", finite_or_null(decay)}}},
      {"efficient_mode", config.efficient_mode},
      {"adaptive_eco", adaptive},
      {"runtime_limits", limits},
  };
  // The folders are the machine's own business: a peer elsewhere without credentials is not
  // told them.
  if (!caller_is_trusted(*state, request)) {
    body.erase("home_dir");
    body.erase("data_dir");
  }
  return json_reply(200, body);
}

Response get_api_config_schema(const std::shared_ptr<AppState>& state, Request&) {
  Json providers = Json::array();
  Json models = Json::array();
  if (auto core = state->kernel->core.lock()) {
    core->agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
      if (!catalog) return;
      for (const auto& p : catalog->providers) providers.push_back(p.id);
      for (const auto& m : catalog->models) {
        models.push_back({{"id", m.id}, {"name", m.display_name}, {"provider", m.provider}});
      }
    });
  }
  auto field = [](const char* name, const char* type, const char* label) {
    return Json{{"name", name}, {"type", type}, {"label", label}};
  };
  auto select = [](const char* name, const char* label, Json options) {
    return Json{
        {"name", name}, {"type", "select"}, {"label", label}, {"options", std::move(options)}};
  };
  Json sections = {
      {"general",
       {{"root_level", true},
        {"fields",
         {field("api_listen", "string", "API Listen Address"),
          field("api_key", "string", "API Key"), field("log_level", "string", "Log Level")}}}},
      {"default_model",
       {{"hot_reloadable", true},
        {"fields",
         {select("provider", "Provider", providers), select("model", "Model", models),
          field("api_key_env", "string", "API Key Env Var"),
          field("base_url", "string", "Base URL")}}}},
      {"memory",
       {{"fields",
         {field("decay_rate", "number", "Decay Rate"),
          field("vector_dims", "number", "Vector Dimensions")}}}},
      {"web",
       {{"fields",
         {field("provider", "string", "Search Provider"),
          field("timeout_secs", "number", "Timeout (seconds)"),
          field("max_results", "number", "Max Results")}}}},
      {"browser",
       {{"fields",
         {field("headless", "boolean", "Headless Mode"),
          field("timeout_secs", "number", "Timeout (seconds)"),
          field("executable_path", "string", "Chrome/Chromium Path")}}}},
      {"network",
       {{"fields",
         {field("enabled", "boolean", "Enable KVN Network"),
          field("listen_addr", "string", "Listen Address"),
          field("shared_secret", "string", "Shared Secret")}}}},
      {"extensions",
       {{"fields",
         {field("auto_connect", "boolean", "Auto Connect"),
          field("health_check_interval_secs", "number", "Health Check Interval (s)")}}}},
      {"vault", {{"fields", {field("path", "string", "Vault Path")}}}},
      {"a2a",
       {{"fields",
         {field("enabled", "boolean", "Enable A2A"), field("name", "string", "Agent Name"),
          field("description", "string", "Description"), field("url", "string", "URL")}}}},
      {"channels",
       {{"fields",
         {field("telegram", "object", "Telegram"), field("discord", "object", "Discord"),
          field("slack", "object", "Slack"), field("whatsapp", "object", "WhatsApp")}}}},
  };
  return json_reply(200, Json{{"sections", sections}});
}

Response post_api_config_set(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  if (!body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
    return set_error(400, "missing 'path' field");
  }
  if (!body->contains("value")) return set_error(400, "missing 'value' field");
  const std::string path = (*body)["path"].get<std::string>();
  Value value = json_to_toml_value((*body)["value"]);

  const fs::path file = state->kernel->config->home_dir / "config.toml";
  {
    // Read, change and write under the lock of every writer of the file, so no other change
    // made in between is lost.
    std::lock_guard lock(kernel::config_file_mutex());
    Value root{document::Table{}};
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto text = read_text(file);
      if (!text) {
        return set_error(500, "config.toml cannot be read as UTF-8 text; it was left unchanged");
      }
      auto parsed = document::parse_toml(*text);
      if (!parsed) {
        return set_error(400, "config.toml is not valid TOML (fix syntax before saving): " +
                                  parsed.error().message);
      }
      root = std::move(*parsed);
    }
    const auto segments = split_dotted(path);
    if (segments.size() > 3) return set_error(400, "path too deep (max 3 levels)");
    for (const auto& segment : segments) {
      if (segment.empty()) {
        return set_error(400, "path has an empty key (write keys joined by '.')");
      }
    }
    Value* table = &root;
    for (std::size_t i = 0; i + 1 < segments.size() && table; ++i) {
      table = child_table(*table, segments[i]);
    }
    if (table) kernel::set_table_key(*table, segments.back(), std::move(value));

    // A value the configuration cannot hold (a text where a number belongs) would leave a file
    // the next start falls back to defaults on: it is refused and the file stays as it was.
    if (auto fits = types::read_kernel_config(root); !fits) {
      return set_error(400, "config.toml would not load with this value: " + fits.error().message);
    }
    if (auto written = write_config_tree(file, std::move(root)); !written) {
      return set_error(500, "write failed: " + written.error().message);
    }
  }

  std::string status = "saved_reload_failed";
  if (auto core = state->kernel->core.lock()) {
    if (auto plan = core->reload_config()) {
      status = plan->restart_required ? "applied_partial" : "applied";
    }
  }
  audit(*state, "config set: " + path, "completed");
  return json_reply(200, Json{{"status", status}, {"path", path}});
}

Response post_api_config_reload(const std::shared_ptr<AppState>& state, Request& request) {
  audit(*state, "config reload requested via API", "pending");
  auto core = state->kernel->core.lock();
  if (!core) {
    return api_error(400, request, std::string(kReloadPath), "Config reload failed",
                     "Shutdown in progress", "Fix config errors on disk, then retry.");
  }
  auto plan = core->reload_config();
  if (!plan) {
    return api_error(400, request, std::string(kReloadPath), "Config reload failed",
                     plan.error().text(), "Fix config errors on disk, then retry.");
  }
  std::vector<std::string> hot;
  for (auto action : plan->hot_actions) {
    hot.emplace_back(kernel::hot_action_name(action));
    // Changed chat sections: the channel bridge restarts over the file as it is now.
    if (action == kernel::HotAction::ReloadChannels && state->channels) {
      if (auto reloaded = state->channels->reload(); !reloaded) {
        audit(*state, "channel reload after config reload", "failed: " + reloaded.error().text());
      }
    }
  }
  std::string status = plan->restart_required        ? "partial"
                       : !hot.empty()                ? "applied"
                       : !plan->noop_changes.empty() ? "applied"
                                                     : "no_changes";
  return json_reply(200, Json{{"status", status},
                              {"restart_required", plan->restart_required},
                              {"restart_reasons", strings_json(plan->restart_reasons)},
                              {"hot_actions_applied", strings_json(hot)},
                              {"noop_changes", strings_json(plan->noop_changes)}});
}

std::expected<void, ApiOpError> set_provider_url_config(const fs::path& config_toml,
                                                        std::string_view provider,
                                                        std::string_view url) {
  std::lock_guard lock(kernel::config_file_mutex());
  auto root = kernel::rewrite_config_toml(config_toml);
  if (!root) return std::unexpected(ApiOpError::io(root.error().message));
  if (!root->is_table()) return std::unexpected(ApiOpError::io("Config is not a TOML table"));
  Value* urls = child_table(*root, "provider_urls");
  if (!urls) return std::unexpected(ApiOpError::io("provider_urls is not a table"));
  kernel::set_table_key(*urls, provider, Value(std::string(url)));
  if (auto written = write_tree(config_toml, std::move(*root)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

std::expected<bool, ApiOpError> remove_provider_url_config(const fs::path& config_toml,
                                                           std::string_view provider) {
  std::lock_guard lock(kernel::config_file_mutex());
  std::error_code ec;
  if (!fs::exists(config_toml, ec)) return false;
  auto root = kernel::rewrite_config_toml(config_toml);
  if (!root) return std::unexpected(ApiOpError::io(root.error().message));
  if (!root->is_table()) return std::unexpected(ApiOpError::io("Config is not a TOML table"));
  auto& table = root->as_table();
  auto urls =
      std::ranges::find(table, std::string_view("provider_urls"), &document::TableEntry::first);
  if (urls == table.end() || !urls->second.is_table()) return false;
  auto& entries = urls->second.as_table();
  const auto before = entries.size();
  std::erase_if(entries, [&](const document::TableEntry& e) { return e.first == provider; });
  if (entries.size() == before) return false;
  if (entries.empty()) table.erase(urls);
  if (auto written = write_tree(config_toml, std::move(*root)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace velmiros::api
