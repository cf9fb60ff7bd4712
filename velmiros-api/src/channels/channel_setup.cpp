// Configuring and removing one chat channel: its secrets, its section of config.toml and the
// reload of the running bridge that follows.
#include "velmiros/api/channels/channel_setup.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/system/config_tree.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/api/channel_views.hpp"
#include "velmiros/types/config/channels.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;
using document::Value;

// Stores or removes one channel's settings and then reloads the bridge. Form values arrive as
// text, are typed by field kind, read back as a channel record, and only then written: secrets to
// secrets.env and the daemon's variable map, the rest to config.toml. Changes to each file are
// made under that file's own mutex. The reload comes last, and its error is kept apart from
// storage errors, so a caller can tell "not saved" from "saved but not running".
Value typed_value(const std::string& text, SetupFieldKind kind) {
  if (kind == SetupFieldKind::boolean) {
    const std::string word = text::to_ascii_lower(text::trim_white_space(text));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return Value(true);
    if (word == "false" || word == "0" || word == "no" || word == "off" || word.empty()) {
      return Value(false);
    }
    // An unknown word such as "maybe" stays text instead of becoming false, so that reading the
    // section back can object to it. An empty value is false.
    return Value(text);
  }
  if (kind == SetupFieldKind::number) {
    // Text that parse_i64 does not accept is kept as text for the same reason; turning it into 0
    // would hide the mistake.
    if (auto number = channels::parse_i64(text)) return Value(*number);
    return Value(text);
  }
  if (kind == SetupFieldKind::boolean) {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    return Value(text);
  }
  if (kind == SetupFieldKind::list) {
    document::Array items;
    std::string_view rest = text;
    std::string piece;
    // Closes the current item; an empty one is dropped, so doubled or trailing commas add nothing.
    auto flush = [&] {
      std::string_view trimmed = text::trim_white_space(piece);
      if (!trimmed.empty()) items.emplace_back(std::string(trimmed));
      piece.clear();
    };
    // Whitespace and commas both separate: "a,b c" is cut into the words "a,b" and "c", and gives
    // the items a, b and c. The ", " that channel_field_descriptor puts between items is thus
    // taken apart again, but an item that itself holds a space or comma is split.
    for (auto word : text::split_white_space(rest)) {
      for (char c : word) {
        if (c == ',') {
          flush();
        } else {
          piece.push_back(c);
        }
      }
      flush();
    }
    return Value(std::move(items));
  }
  return Value(text);
}

// The channel's section as the file will hold it; the fields named "overrides.<key>" form its
// `overrides` table.
Value section_value(const ChannelFieldMap& fields) {
  document::Table section;
  document::Table overrides;
  for (const auto& [key, value] : fields) {
    // With the prefix cut off, "overrides.<key>" is stored as <key> in the nested table, which is
    // where the listing looks for it.
    if (std::string_view(key).starts_with(kOverridesFieldPrefix)) {
      overrides.emplace_back(key.substr(kOverridesFieldPrefix.size()),
                             typed_value(value.first, value.second));
    } else {
      section.emplace_back(key, typed_value(value.first, value.second));
    }
  }
  // The table is written only when it has entries, so a form without access fields leaves no empty
  // overrides behind.
  if (!overrides.empty()) section.emplace_back("overrides", Value(std::move(overrides)));
  return Value(std::move(section));
}

// The section read back as the channel's record: a value that does not fit its field (a port
// that is no whole number, or out of its range) would make the whole file unreadable at the
// next start, so it is refused before anything is stored.
std::optional<std::string> section_misfit(std::string_view channel, const ChannelFieldMap& fields) {
  // The section is wrapped in a channels table of its own, so the check covers this channel alone
  // and the other sections of the file play no part. An empty result means that it fits.
  document::Table channels;
  channels.emplace_back(std::string(channel), section_value(fields));
  auto read = types::read_channels_config(Value(std::move(channels)));
  if (read) return std::nullopt;
  std::string text = read.error().message;
  if (!read.error().key_path.empty()) text += " (in `channels." + read.error().dotted_path() + "`)";
  return text;
}

// The root must already be a table. The returned pointer leads into the root's entries, so adding
// entries to the root may invalidate it. With create false a missing table gives null.
Value* channels_table(Value& root, bool create) {
  auto& table = root.as_table();
  for (auto& [key, value] : table) {
    if (key == "channels") return &value;
  }
  if (!create) return nullptr;
  table.emplace_back("channels", Value(document::Table{}));
  return &table.back().second;
}

std::filesystem::path home_dir(const AppState& state) {
  return state.kernel->config->home_dir;
}

}  // namespace

// A missing bridge is an error value here, which configure and remove pass on only after their
// changes are stored.
ChannelReload reload_channels(const AppState& state) {
  if (!state.channels) {
    return std::unexpected(ApiOpError::not_running("The channel bridge is not running"));
  }
  return state.channels->reload();
}

ApiOpResult<void> upsert_channel_config(const std::filesystem::path& config_toml,
                                        std::string_view channel, const ChannelFieldMap& fields) {
  // Held from the read to the write, since the whole file is rewritten and a change made in
  // between would be lost.
  std::lock_guard lock(kernel::config_file_mutex());
  auto root = kernel::rewrite_config_toml(config_toml);
  if (!root) return std::unexpected(ApiOpError::io(root.error().message));
  // Has to come before channels_table, which takes the root as a table without asking.
  if (!root->is_table()) {
    return std::unexpected(ApiOpError::io("Config is not a TOML table"));
  }
  Value* channels = channels_table(*root, true);
  // No null test is needed because create is true, but an existing "channels" key may hold a plain
  // value; that is refused and not overwritten.
  if (!channels->is_table()) {
    return std::unexpected(ApiOpError::io("channels is not a table"));
  }
  kernel::set_table_key(*channels, channel, section_value(fields));
  std::error_code ec;
  if (config_toml.has_parent_path())
    std::filesystem::create_directories(config_toml.parent_path(), ec);
  // The code stays clear when the path has no parent and the step above was skipped, so this tests
  // a real failure only.
  if (ec) return std::unexpected(ApiOpError::io(ec.message()));
  return write_config_tree(config_toml, std::move(*root));
}

ApiOpResult<void> remove_channel_config(const std::filesystem::path& config_toml,
                                        std::string_view channel) {
  std::lock_guard lock(kernel::config_file_mutex());
  std::error_code ec;
  // Without a file there is no section to remove; that counts as success, and no file is created.
  if (!std::filesystem::exists(config_toml, ec)) return {};
  auto root = kernel::rewrite_config_toml(config_toml);
  if (!root) return std::unexpected(ApiOpError::io(root.error().message));
  if (root->is_table()) {
    if (Value* channels = channels_table(*root, false); channels && channels->is_table()) {
      // Erasing by key leaves the other channels as they are, and a channel without a section is
      // no error.
      std::erase_if(channels->as_table(),
                    [&](const document::TableEntry& e) { return e.first == channel; });
    }
  }
  return write_config_tree(config_toml, std::move(*root));
}

std::expected<ChannelReload, ChannelSetupError> configure_channel(const AppState& state,
                                                                  const ChannelCatalogEntry& entry,
                                                                  const Json& given) {
  const std::string name(entry.name);
  const std::filesystem::path home = home_dir(state);
  // The listing shows stored URLs with their credentials redacted and the secrets config.toml
  // holds in the clear hidden; a form sent back with that shown text unchanged keeps the stored
  // value, where the shown text would replace it.
  auto live_now = state.channels ? state.channels->live_channels() : nullptr;
  const types::ChannelsConfig& live = live_now ? *live_now : state.kernel->config->channels;
  const auto shown_view = types::channel_view(live, entry.name);
  const auto stored = types::channel_stored_view(live, entry.name);
  ChannelFieldMap field_map;
  std::vector<std::pair<std::string, std::string>> secret_values;  // in catalog order
  std::vector<ChannelSetupField> form = entry.fields;
  for (const auto& field : channel_access_fields()) form.push_back(field);
  for (const auto& field : form) {
    auto it = given.find(std::string(field.key));
    // A value that is missing, empty or no string is skipped: "8080" is taken, the JSON number
    // 8080 is not.
    if (it == given.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    std::string value = it->get<std::string>();
    if (field.env_var) {
      std::string variable(*field.env_var);
      // config.toml gets the name of the variable, never the secret. The kind is text whatever the
      // field's own kind, so the name is stored as it stands.
      field_map[std::string(field.key)] = {variable, SetupFieldKind::text};
      secret_values.emplace_back(std::move(variable), std::move(value));
    } else {
      if (stored && stored->is_object() && shown_view && shown_view->is_object()) {
        auto kept = stored->find(std::string(field.key));
        auto shown = shown_view->find(std::string(field.key));
        // Compares with the text that channel_field_descriptor shows, made by the same function;
        // the two must stay in step or an unchanged form would store the redacted text. A value
        // edited by even one character counts as new.
        if (kept != stored->end() && kept->is_string() && shown != shown_view->end() &&
            shown->is_string() &&
            value == shown_channel_setting(field.key, shown->get<std::string>())) {
          value = kept->get<std::string>();
        }
      }
      field_map[std::string(field.key)] = {value, field.type};
    }
  }
  // Comes before the first write, so a refused form leaves both files and the variable map as they
  // were.
  if (auto misfit = section_misfit(name, field_map)) {
    return std::unexpected(
        ChannelSetupError{ChannelSetupError::Kind::InvalidField, std::move(*misfit)});
  }
  // Covers the file and the variable map together, so that two requests cannot leave them holding
  // different values. Each variable is set only once its write has succeeded.
  std::unique_lock serial(secrets::secret_change_mutex());
  for (const auto& [variable, value] : secret_values) {
    if (auto written = secrets::write_secret_env(home / "secrets.env", variable, value); !written) {
      return std::unexpected(ChannelSetupError{ChannelSetupError::Kind::SecretWrite,
                                               std::move(written.error().message)});
    }
    // The daemon's own credential map, never the process environment.
    base::process_env().set(variable, value);
  }
  // Released before upsert_channel_config takes the config file's mutex, so this function does not
  // hold both at once.
  serial.unlock();
  if (auto written = upsert_channel_config(home / "config.toml", name, field_map); !written) {
    return std::unexpected(ChannelSetupError{ChannelSetupError::Kind::ConfigWrite,
                                             std::move(written.error().message)});
  }
  return reload_channels(state);
}

std::expected<ChannelReload, ChannelSetupError> remove_channel(const AppState& state,
                                                               const ChannelCatalogEntry& entry) {
  const std::filesystem::path home = home_dir(state);
  {
    std::lock_guard serial(secrets::secret_change_mutex());
    // Only the catalog's own fields are walked; the access overrides live inside the section and
    // go with it.
    for (const auto& field : entry.fields) {
      if (!field.env_var) continue;
      // Best effort: a variable that is not in the file needs no removal.
      (void)secrets::remove_secret_env(home / "secrets.env", *field.env_var);
      base::process_env().remove(*field.env_var);
    }
  }
  if (auto removed = remove_channel_config(home / "config.toml", entry.name); !removed) {
    return std::unexpected(ChannelSetupError{ChannelSetupError::Kind::ConfigWrite,
                                             std::move(removed.error().message)});
  }
  return reload_channels(state);
}

}  // namespace velmiros::api
