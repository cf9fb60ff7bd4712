// The desktop commands of the dashboard page and their dispatcher.
#include "velmiros/desktop/commands.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/desktop/product_analytics/desktop_analytics_files.hpp"
#include "velmiros/desktop/support_commands.hpp"
#include "velmiros/desktop/updater.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;

// Takes a command name and its JSON argument text from the page and answers with JSON text or a
// DesktopError. invoke_handler wraps the text in Args, then offers the name to one dispatcher
// after another; one that does not know the name returns an empty optional and the next is asked,
// with the support dispatcher last. Args keeps its first failure, so a command reads its keys in
// order and turns a missing value into an invalid-input error. What outlives a call sits in the
// DesktopHost passed along. runs_as_task is a separate test on the same names.
json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// A string sent as `enabled` to set_autostart gives: invalid args `enabled` for command
// `set_autostart`: invalid type: expected a boolean.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// Reads page arguments by key; the first failure is kept and stops the command.
class Args {
 public:
  // Empty text counts as an object without keys. Text that yields no object is only noted here;
  // the error is raised when a key is looked up, so a command that reads no key through Args still
  // runs.
  Args(std::string_view command, std::string_view text) : command_(command) {
    auto doc = base::parse_json_or_discarded(text.empty() ? std::string_view("{}") : text);
    if (doc.is_object()) {
      doc_ = std::move(doc);
    } else {
      not_object_ = true;
    }
  }
  // For a required string: a missing key and an explicit null both end in an error, as find treats
  // them alike.
  std::optional<std::string> text(std::string_view key) {
    const json* value = find(key, true);
    if (!value) return std::nullopt;
    // The comma expression records the failure first and then returns the empty optional.
    if (!value->is_string()) return fail(key, "invalid type: expected a string"), std::nullopt;
    return value->get<std::string>();
  }
  // An empty result has two meanings here, and `ok` tells them apart: true for a key that is
  // absent or null, false for a failure kept in error_.
  std::optional<std::string> optional_text(std::string_view key, bool& ok) {
    const json* value = find(key, false);
    // Read after find, so that arguments that are no object, or the failure of an earlier key,
    // also give false.
    ok = error_.empty();
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      fail(key, "invalid type: expected a string");
      ok = false;
      return std::nullopt;
    }
    return value->get<std::string>();
  }
  // Accepts JSON true and false alone; 1 or "true" is refused, not converted.
  std::optional<bool> boolean(std::string_view key) {
    const json* value = find(key, true);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) return fail(key, "invalid type: expected a boolean"), std::nullopt;
    return value->get<bool>();
  }
  const std::string& error() const { return error_; }

 private:
  // The pointer leads into doc_ and lives no longer than this object. Null with an empty error_
  // means that an optional key is absent; otherwise the reason is in error_.
  const json* find(std::string_view key, bool required) {
    if (!error_.empty()) return nullptr;
    if (not_object_) {
      fail(key, "the arguments are not a JSON object");
      return nullptr;
    }
    auto it = doc_.find(key);
    // A null under an optional key is returned as a value, and the caller decides what it means.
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

  // A view, not a copy: the command name passed in must outlive this object.
  std::string_view command_;
  json doc_ = json::object();
  bool not_object_ = false;
  std::string error_;
};

CommandReply ok(const json& value) {
  return value.dump();
}

// Creates the folder before opening it, so a home that has no such folder yet still opens.
// `create_failure` is put directly before the system's message and has to bring its own separator.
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

// Turns a result without a value into a reply: success becomes the JSON text null, an error is
// passed on.
CommandReply unit(std::expected<void, DesktopError> result) {
  if (!result) return std::unexpected(result.error());
  return "null";
}

}  // namespace

namespace {

// The port, the agent count, the status and the daemon's folders opened.
std::optional<CommandReply> dispatch_app_command(DesktopHost& context, std::string_view name) {
  if (name == "get_port") return ok(context.port);
  if (name == "get_agent_count") return ok(registered_agent_count(context));
  if (name == "get_status") {
    // The steady clock keeps the uptime unaffected by changes of the wall clock.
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
  // The config folder is the home itself; the logs lie one level below it.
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
  // Empty means "not a command of this group", not a failure; invoke_handler then asks the next
  // dispatcher.
  return std::nullopt;
}

// The login item: read, and switched on or off.
std::optional<CommandReply> dispatch_autostart_command(DesktopHost& context, std::string_view name,
                                                       Args& args) {
  // Reads the error at the moment it is called, so it belongs after a failed read of an argument.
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
    // The state is read back after the change, so the page gets what is in force and not an echo
    // of its request.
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
    // The active feed is the beta one for exactly "beta"; whatever else is stored selects the
    // stable feed.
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
    // An unknown channel is not rejected but stored as "stable".
    auto value = normalize_release_channel(*channel);
    return unit(context.prefs->update([&](DesktopUiPrefs& p) { p.release_channel = value; }));
  }
  if (name == "set_dashboard_theme_mode") {
    auto mode = args.text("mode");
    if (!mode) return rejected();
    auto value = normalize_theme_mode(*mode);
    // Stored first, applied second: when the save fails, the page gets the error and the theme
    // callback is not run.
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
    // Both flags are required and read in this order; when both are missing, the error names
    // optOut.
    auto from_wizard = args.boolean("fromWizardContinue");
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
      // Assigned even when empty, so a check reported without an error clears the message of the
      // one before.
      p.daemon_update_last_error = error;
    });
    return "null";
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandReply> invoke_handler(DesktopHost& context, std::string_view name,
                                           std::string_view args_json) {
  // Parsed once for the dispatchers that take Args; the vesk file command and the support commands
  // get the raw text instead.
  Args args(name, args_json);
  if (auto reply = dispatch_app_command(context, name)) return reply;
  if (auto reply = dispatch_autostart_command(context, name, args)) return reply;
  if (auto reply = dispatch_prefs_command(context, name, args)) return reply;
  if (auto update = dispatch_update_command(context, name)) return update;
  // Without a vesk runner these names fall through to the support dispatcher.
  if (context.vesk) {
    if (auto answer = dispatch_vesk_command(*context.vesk, name)) return *answer;
    if (name == "vesk_try_library_file") return vesk_try_library_file(*context.vesk, args_json);
  }
  return dispatch_support_command(context, name, args_json);
}

// Names are compared exactly and one not listed gives false, so a new long-running command has to
// be added here as well as to its dispatcher.
bool runs_as_task(std::string_view name) {
  // The installer's commands run child processes (Python, pip) to their end.
  return name == "generate_support_bundle" || name == "check_for_updates" ||
         name == "install_update" || name == "vesk_status" || name == "ensure_vesk_installed" ||
         name == "upgrade_vesk_pip" || name == "ensure_velmiros_vesk_host" ||
         name == "vesk_check_versions" || name == "vesk_try_library_file";
}

}  // namespace velmiros::desktop
