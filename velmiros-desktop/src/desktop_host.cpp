// The desktop host's preferences file and autostart entry, and what the commands read of the
// host.
#include "velmiros/desktop/desktop_host.hpp"

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;

// Stores the desktop's preferences as a JSON file, switches its login entry on and off, and
// answers what the commands ask about the agents and the kernel. Preferences are parsed strictly,
// and a text that is refused as a whole falls back to the defaults. Changes pass through
// PrefsStore::update, which loads, alters and atomically rewrites the file under one mutex.
// Autostart keeps no state of its own: the presence of the entry file is the setting.
std::optional<json> parse_without_duplicates(std::string_view text) {
  if (base::json_nesting_beyond(text)) return std::nullopt;
  bool duplicate = false;
  // One set for each object still open, so the same key may occur in two different objects but not
  // twice in one.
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

}  // namespace

// Matching is exact: "Light" is unknown and becomes "dark", like any other unknown mode.
std::string normalize_theme_mode(std::string_view mode) {
  return mode == "light" || mode == "system" ? std::string(mode) : "dark";
}

std::string normalize_release_channel(std::string_view channel) {
  return channel == "beta" ? "beta" : "stable";
}

// Absent keys keep their defaults, and unknown keys are skipped and so not written back by the
// next save. One known key of the wrong type refuses the whole text. Mode and channel are taken as
// they stand, without normalizing.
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
    // Points at the field that the key fills; the four fields share the rule that null clears and
    // a string sets.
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

// Takes no lock, which lets update call it while holding write_mutex_.
DesktopUiPrefs PrefsStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_desktop_ui_prefs(text.str()).value_or(DesktopUiPrefs{});
}

// Replaces the whole record, including fields changed since the caller loaded its copy; to change
// single fields, use update.
std::expected<void, DesktopError> PrefsStore::save(const DesktopUiPrefs& prefs) {
  return update([&](DesktopUiPrefs& stored) { stored = prefs; });
}

std::expected<void, DesktopError> PrefsStore::update(
    const std::function<void(DesktopUiPrefs&)>& change) {
  // Held from the load to the write, so that two callers cannot overwrite each other's change.
  // `change` runs under it and must not call update or save on the same store.
  std::lock_guard lock(write_mutex_);
  auto prefs = load();
  change(prefs);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  // The page's call is rejected with the system's own words.
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  auto written = base::write_file_atomic(path_, format_desktop_ui_prefs(prefs));
  if (!written) {
    const auto& error = written.error();
    // Prefers the bare system message; an error without a code falls back to its own text.
    return std::unexpected(DesktopError::io(error.code ? error.code.message() : error.text()));
  }
  return {};
}

std::string prefs_timestamp(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // Rounds down, not towards zero, so the remainder is not negative even before 1970: -0.25 s
  // gives second -1 and 750,000,000 ns.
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
    // The fraction has 3, 6 or 9 digits, the shortest that loses nothing: 250,000,000 ns gives
    // .250 and 1,500,000 ns gives .001500. A whole second has no fraction at all.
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
  // A missing entry is the normal "off" state and no error; other failures are reported, as the
  // state is then unknown.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(DesktopError::io(ec.message()));
  }
  return present;
}

// Writes the entry anew on each call, so enabling again also updates the program path.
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
  // Removing a file that does not exist sets no error, so switching off twice succeeds.
  std::filesystem::remove(entry_path_, ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  return {};
}

// A kernel in this process is asked first, then the sidecar's callback; with neither, the count is
// 0.
std::uint64_t registered_agent_count(const DesktopHost& context) {
  if (context.kernel) return context.kernel->agents().registry().size();
  return context.sidecar_agent_count ? context.sidecar_agent_count() : 0;
}

// The returned pointer shares ownership, so the kernel object stays alive while the caller holds
// it.
std::expected<std::shared_ptr<kernel::Kernel>, DesktopError> embedded_kernel(
    const DesktopHost& context) {
  if (!context.kernel) {
    return std::unexpected(DesktopError::unavailable(std::string(kEmbeddedKernelUnavailable)));
  }
  return context.kernel;
}

}  // namespace velmiros::desktop
