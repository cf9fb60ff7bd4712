// The desktop commands of the dashboard page and their dispatcher.
#include "velmiros/desktop/commands.hpp"

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_files.hpp"
#include "velmiros/desktop/support_commands.hpp"
#include "velmiros/desktop/updater.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;

std::optional<json> parse_without_duplicates(std::string_view text) {
  if (base::json_nesting_beyond(text)) return std::nullopt;
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty() &&
               !keys.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  auto doc = json::parse(text, callback, /*allow_exceptions=*/false);
  if (duplicate || doc.is_discarded()) return std::nullopt;
  return doc;
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// Reads page arguments by key; the first failure is kept and stops the command.
class Args {
 public:
  Args(std::string_view command, std::string_view text) : command_(command) {
    auto doc = base::parse_json_or_discarded(text.empty() ? std::string_view("{}") : text);
    if (doc.is_object()) {
      doc_ = std::move(doc);
    } else {
      not_object_ = true;
    }
  }
  std::optional<std::string> text(std::string_view key) {
    const json* value = find(key, true);
    if (!value) return std::nullopt;
    if (!value->is_string()) return fail(key, "invalid type: expected a string"), std::nullopt;
    return value->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key, bool& ok) {
    const json* value = find(key, false);
    ok = error_.empty();
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      fail(key, "invalid type: expected a string");
      ok = false;
      return std::nullopt;
    }
    return value->get<std::string>();
  }
  std::optional<bool> boolean(std::string_view key) {
    const json* value = find(key, true);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) return fail(key, "invalid type: expected a boolean"), std::nullopt;
    return value->get<bool>();
  }
  const std::string& error() const { return error_; }

 private:
  const json* find(std::string_view key, bool required) {
    if (!error_.empty()) return nullptr;
    if (not_object_) {
      fail(key, "the arguments are not a JSON object");
      return nullptr;
    }
    auto it = doc_.find(key);
    if (it == doc_.end() || (required && it->is_null())) {
      if (required) {
        fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
      }
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string_view key, const std::string& cause) {
    if (error_.empty()) error_ = invalid_args(command_, key, cause);
  }

  std::string_view command_;
  json doc_ = json::object();
  bool not_object_ = false;
  std::string error_;
};

CommandReply ok(const json& value) {
  return value.dump();
}

std::expected<void, DesktopError> open_folder(const DesktopHost& context,
                                              const std::filesystem::path& folder,
                                              std::string_view create_failure) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(DesktopError::io(std::string(create_failure) + ec.message()));
  if (!context.open_path) {
    return std::unexpected(DesktopError::unavailable("Failed to open directory: no file manager"));
  }
  if (auto opened = context.open_path(folder); !opened) {
    return std::unexpected(opened.error().prefixed("Failed to open directory: "));
  }
  return {};
}

CommandReply unit(std::expected<void, DesktopError> result) {
  if (!result) return std::unexpected(result.error());
  return "null";
}

}  // namespace

std::string normalize_theme_mode(std::string_view mode) {
  return mode == "light" || mode == "system" ? std::string(mode) : "dark";
}

std::string normalize_release_channel(std::string_view channel) {
  return channel == "beta" ? "beta" : "stable";
}

std::optional<DesktopUiPrefs> parse_desktop_ui_prefs(std::string_view text) {
  auto doc = parse_without_duplicates(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  DesktopUiPrefs prefs;
  for (auto& [key, value] : doc->items()) {
    if (key == "theme_mode" || key == "release_channel") {
      if (!value.is_string()) return std::nullopt;
      (key == "theme_mode" ? prefs.theme_mode : prefs.release_channel) = value.get<std::string>();
      continue;
    }
    std::optional<std::string>* slot =
        key == "updater_last_check_at"         ? &prefs.updater_last_check_at
        : key == "updater_last_error"          ? &prefs.updater_last_error
        : key == "daemon_update_last_check_at" ? &prefs.daemon_update_last_check_at
        : key == "daemon_update_last_error"    ? &prefs.daemon_update_last_error
                                               : nullptr;
    if (!slot) continue;
    if (value.is_null()) {
      slot->reset();
    } else if (value.is_string()) {
      *slot = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return prefs;
}

std::string format_desktop_ui_prefs(const DesktopUiPrefs& prefs) {
  // The record's own key order, not the alphabetical one of a plain object.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["theme_mode"] = prefs.theme_mode;
  doc["release_channel"] = prefs.release_channel;
  doc["updater_last_check_at"] = optional_text(prefs.updater_last_check_at);
  doc["updater_last_error"] = optional_text(prefs.updater_last_error);
  doc["daemon_update_last_check_at"] = optional_text(prefs.daemon_update_last_check_at);
  doc["daemon_update_last_error"] = optional_text(prefs.daemon_update_last_error);
  return doc.dump(2);
}

DesktopUiPrefs PrefsStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_desktop_ui_prefs(text.str()).value_or(DesktopUiPrefs{});
}

std::expected<void, DesktopError> PrefsStore::save(const DesktopUiPrefs& prefs) {
  return update([&](DesktopUiPrefs& stored) { stored = prefs; });
}

std::expected<void, DesktopError> PrefsStore::update(
    const std::function<void(DesktopUiPrefs&)>& change) {
  std::lock_guard lock(write_mutex_);
  auto prefs = load();
  change(prefs);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        DesktopError::io("Failed to create " + path_.parent_path().string() + ": " + ec.message()));
  }
  auto written = base::write_file_atomic(path_, format_desktop_ui_prefs(prefs));
  if (!written) return std::unexpected(DesktopError::io(written.error().text()));
  return {};
}

std::string prefs_timestamp(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string digits = frac;
    if (nanos % 1'000'000 == 0) {
      digits.resize(3);
    } else if (nanos % 1'000 == 0) {
      digits.resize(6);
    }
    out += "." + digits;
  }
  return out + "+00:00";
}

std::expected<bool, DesktopError> Autostart::is_enabled() const {
  std::error_code ec;
  bool present = std::filesystem::is_regular_file(entry_path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(DesktopError::io(ec.message()));
  }
  return present;
}

std::expected<void, DesktopError> Autostart::enable() const {
  // Exec quoting of desktop entries: the path in double quotes, with ", `, $ and \ escaped.
  std::string quoted = "\"";
  for (char c : program_.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  quoted += "\"";
  std::string entry = "[Desktop Entry]\nType=Application\nName=VelmirOS\nExec=" + quoted +
                      " --minimized\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  std::error_code ec;
  std::filesystem::create_directories(entry_path_.parent_path(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  auto written = base::write_file_atomic(entry_path_, entry);
  if (!written) return std::unexpected(DesktopError::io(written.error().text()));
  return {};
}

std::expected<void, DesktopError> Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_path_, ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  return {};
}

std::uint64_t registered_agent_count(const DesktopHost& context) {
  if (context.kernel) return context.kernel->agents().registry().size();
  return context.sidecar_agent_count ? context.sidecar_agent_count() : 0;
}

std::expected<std::shared_ptr<kernel::Kernel>, DesktopError> embedded_kernel(
    const DesktopHost& context) {
  if (!context.kernel) {
    return std::unexpected(DesktopError::unavailable(std::string(kEmbeddedKernelUnavailable)));
  }
  return context.kernel;
}

namespace {

// The port, the agent count, the status and the daemon's folders opened.
std::optional<CommandReply> dispatch_app_command(DesktopHost& context, std::string_view name) {
  if (name == "get_port") return ok(context.port);
  if (name == "get_agent_count") return ok(registered_agent_count(context));
  if (name == "get_status") {
    auto elapsed = std::chrono::steady_clock::now() - context.started_at;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return ok(json{{"status", "running"},
                   {"port", context.port},
                   {"agents", registered_agent_count(context)},
                   {"uptime_secs", secs < 0 ? 0 : secs}});
  }
  if (name == "open_logs_dir") {
    return unit(open_folder(context, context.home / "logs", "Failed to create logs dir: "));
  }
  if (name == "open_config_dir") {
    return unit(open_folder(context, context.home, "Failed to create config dir: "));
  }
  if (name == "open_notification_settings") {
    if (!context.open_notification_settings) {
      return std::unexpected(
          DesktopError::unavailable("This desktop has no notification settings to open"));
    }
    return unit(context.open_notification_settings());
  }
  return std::nullopt;
}

// The login item: read, and switched on or off.
std::optional<CommandReply> dispatch_autostart_command(DesktopHost& context, std::string_view name,
                                                       Args& args) {
  auto rejected = [&]() -> CommandReply {
    return std::unexpected(DesktopError::invalid_input(args.error()));
  };
  if (name == "get_autostart") {
    auto enabled = context.autostart->is_enabled();
    if (!enabled) return std::unexpected(enabled.error());
    return ok(*enabled);
  }
  if (name == "set_autostart") {
    auto enabled = args.boolean("enabled");
    if (!enabled) return rejected();
    auto changed = *enabled ? context.autostart->enable() : context.autostart->disable();
    if (!changed) return std::unexpected(changed.error());
    auto now = context.autostart->is_enabled();
    if (!now) return std::unexpected(now.error());
    return ok(*now);
  }
  return std::nullopt;
}

// The window's preferences: the updater's state, the release channel, the theme and the last
// daemon update check.
std::optional<CommandReply> dispatch_prefs_command(DesktopHost& context, std::string_view name,
                                                   Args& args) {
  auto rejected = [&]() -> CommandReply {
    return std::unexpected(DesktopError::invalid_input(args.error()));
  };
  if (name == "get_desktop_updater_prefs") {
    auto prefs = context.prefs->load();
    return ok(
        json{{"release_channel", prefs.release_channel},
             {"stable_feed_url", context.stable_feed_url},
             {"beta_feed_url", context.beta_feed_url},
             {"active_feed_url",
              prefs.release_channel == "beta" ? context.beta_feed_url : context.stable_feed_url},
             {"updater_last_check_at", optional_text(prefs.updater_last_check_at)},
             {"updater_last_error", optional_text(prefs.updater_last_error)},
             {"daemon_update_last_check_at", optional_text(prefs.daemon_update_last_check_at)},
             {"daemon_update_last_error", optional_text(prefs.daemon_update_last_error)}});
  }
  if (name == "set_release_channel") {
    auto channel = args.text("channel");
    if (!channel) return rejected();
    auto value = normalize_release_channel(*channel);
    return unit(context.prefs->update([&](DesktopUiPrefs& p) { p.release_channel = value; }));
  }
  if (name == "set_dashboard_theme_mode") {
    auto mode = args.text("mode");
    if (!mode) return rejected();
    auto value = normalize_theme_mode(*mode);
    auto stored = context.prefs->update([&](DesktopUiPrefs& p) { p.theme_mode = value; });
    if (!stored) return std::unexpected(stored.error());
    if (context.on_theme_mode) context.on_theme_mode(value);
    return "null";
  }
  if (name == "get_desktop_product_analytics_prefs") {
    return ok(json{{"opt_out", user_opted_out(context.app_data_dir)}});
  }
  if (name == "set_desktop_product_analytics_prefs") {
    auto opt_out = args.boolean("optOut");
    if (!opt_out) return rejected();
    auto from_wizard = args.boolean("fromWizard");
    if (!from_wizard) return rejected();
    auto stored = set_desktop_product_analytics_prefs(context.app_data_dir, context.home, *opt_out,
                                                      *from_wizard);
    if (!stored) return std::unexpected(stored.error());
    return "null";
  }
  if (name == "report_daemon_update_check") {
    bool read = true;
    auto error = args.optional_text("error", read);
    if (!read) return rejected();
    auto now = prefs_timestamp(std::chrono::system_clock::now());
    // Preferences are a convenience; a failed save keeps them for this run.
    (void)context.prefs->update([&](DesktopUiPrefs& p) {
      p.daemon_update_last_check_at = now;
      p.daemon_update_last_error = error;
    });
    return "null";
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandReply> invoke_handler(DesktopHost& context, std::string_view name,
                                           std::string_view args_json) {
  Args args(name, args_json);
  if (auto reply = dispatch_app_command(context, name)) return reply;
  if (auto reply = dispatch_autostart_command(context, name, args)) return reply;
  if (auto reply = dispatch_prefs_command(context, name, args)) return reply;
  if (auto update = dispatch_update_command(context, name)) return update;
  if (context.vesk) {
    if (auto answer = dispatch_vesk_command(*context.vesk, name)) return *answer;
    if (name == "vesk_try_library_file") return vesk_try_library_file(*context.vesk, args_json);
  }
  return dispatch_support_command(context, name, args_json);
}

bool runs_as_task(std::string_view name) {
  // The installer's commands run child processes (Python, pip) to their end.
  return name == "generate_support_bundle" || name == "check_for_updates" ||
         name == "install_update" || name == "vesk_status" || name == "ensure_vesk_installed" ||
         name == "upgrade_vesk_pip" || name == "ensure_velmiros_vesk_host" ||
         name == "vesk_check_versions" || name == "vesk_try_library_file";
}

}  // namespace velmiros::desktop
