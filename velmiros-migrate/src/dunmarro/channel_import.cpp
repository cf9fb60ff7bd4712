// The channel sections of both import paths: the channels block of the JSON5 configuration
// (secrets moved into secrets.env, credential files copied) and the channel files of the older
// YAML layout. A section names the variable of a secret, never the secret.
#include <array>

#include "dunmarro/import_steps.hpp"
#include "velmiros/migrate/dunmarro/import_rules.hpp"
#include "velmiros/types/config/legacy_yaml_channel.hpp"

namespace velmiros::migrate {
namespace {

using document::Value;
using Pairs = std::vector<std::pair<std::string, Value>>;
using Kind = MigrateReportItemKind;

constexpr std::string_view kIMessageReason =
    "macOS-only channel \u2014 requires manual setup on the target Mac";
constexpr std::string_view kBlueBubblesReason =
    "No Marlquin adapter available \u2014 consider using the iMessage channel instead";
constexpr std::string_view kSignalDefaultApi = "http://localhost:8080";

Value text_list(const std::vector<std::string>& items) {
  document::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return Value(std::move(array));
}

// The senders of a foreign allow list; each entry that names none is reported as left behind.
std::vector<std::string> senders(const ImportRun& run, std::string_view section,
                                 const std::optional<JsonValue>& allow_from) {
  if (!allow_from) return {};
  std::vector<std::string> dropped;
  auto out = sender_list_from_value(*allow_from, dropped);
  for (const auto& entry : dropped) {
    run.warn("Channel '" + std::string(section) + "': the allowFrom entry " + entry +
             " is neither a name nor a numeric user id and was not carried over");
  }
  return out;
}

// `allowed_users` from a foreign allow list, for the sections that know such a list; numeric
// user ids are kept as their digits.
void add_allowed_users(const ImportRun& run, std::string_view section, Pairs& pairs,
                       const std::optional<JsonValue>& allow_from) {
  auto users = senders(run, section, allow_from);
  if (!users.empty()) pairs.emplace_back("allowed_users", text_list(users));
}

// A section without a list of allowed senders would take every sender: the user is told.
void warn_dropped_allow_list(const ImportRun& run, std::string_view section,
                             const std::optional<JsonValue>& allow_from) {
  // Read without the per-entry warnings: the whole list is left behind, whatever its entries.
  if (!allow_from) return;
  std::vector<std::string> unnamed;
  if (sender_list_from_value(*allow_from, unnamed).empty() && unnamed.empty()) return;
  run.warn("Channel '" + std::string(section) +
           "': its allowed senders (allowFrom) have no counterpart here and were not carried "
           "over \u2014 restrict who may write to it after the import");
}

// NAME of a value that is exactly `${NAME}` (a variable name of letters, digits and "_", not
// starting with a digit).
std::optional<std::string> environment_reference(std::string_view value) {
  if (value.size() < 4 || !value.starts_with("${") || !value.ends_with('}')) return std::nullopt;
  const std::string_view name = value.substr(2, value.size() - 3);
  auto word = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!word(name.front())) return std::nullopt;
  for (char c : name) {
    if (!word(c) && !(c >= '0' && c <= '9')) return std::nullopt;
  }
  return std::string(name);
}

class ChannelConversion {
 public:
  explicit ChannelConversion(const ImportRun& run)
      : run_(run), secrets_(run.target / "secrets.env") {}

  bool converted(const std::optional<bool>& enabled) const { return enabled.value_or(true); }

  // The variable that a section names for a secret. A value that is only a `${NAME}` reference
  // keeps the secret in the environment: the section names NAME and nothing is written for it
  // (written, the reference's text would stand in for the secret). Any other value goes into
  // secrets.env under `variable`.
  std::string secret(std::string_view variable, const std::optional<std::string>& value) {
    if (!value) return std::string(variable);
    if (auto named = environment_reference(*value)) {
      run_.warn("Channel secret " + std::string(variable) + " is the environment reference " +
                *value + ": the section reads the variable " + *named +
                " where the daemon runs, and nothing was written to secrets.env");
      return *named;
    }
    write_migrated_secret(run_, secrets_, variable, *value);
    return std::string(variable);
  }

  void section(std::string_view name, Pairs pairs, const std::optional<std::string>& dm,
               const std::optional<std::string>& group) {
    sections_.emplace_back(std::string(name), build_channel_section(std::move(pairs), dm, group));
    run_.imported(Kind::Channel, std::string(name),
                  "config.toml [channels." + std::string(name) + "]");
  }

  void whatsapp_credentials(const std::optional<std::string>& auth_dir) {
    auto from = foreign_credential(auth_dir, "WhatsApp credentials folder");
    if (!from) return;
    const fs::path to = run_.target / "credentials" / "whatsapp";
    if (!run_.dry_run) {
      if (auto failed = copy_dir_recursive(*from, to)) {
        run_.warn("Failed to copy WhatsApp credentials: " + failed.message());
      }
    }
    run_.imported(Kind::Secret, "whatsapp/credentials", path_text(to));
    run_.warn("WhatsApp Baileys credentials copied \u2014 you may need to re-authenticate");
  }

  void google_chat_credentials(const std::optional<std::string>& file) {
    auto from = foreign_credential(file, "Google Chat service-account file");
    if (!from) return;
    const fs::path to = run_.target / "credentials" / "google_chat_sa.json";
    if (!run_.dry_run) {
      std::error_code ec;
      fs::create_directories(to.parent_path(), ec);
      if (is_link(*from) || is_folder(*from)) {
        run_.warn("Failed to copy Google Chat SA file: not a regular file");
      } else if (fs::copy_file(*from, to, fs::copy_options::overwrite_existing, ec); ec) {
        run_.warn("Failed to copy Google Chat SA file: " + ec.message());
      }
    }
    run_.imported(Kind::Secret, "google_chat/service_account", path_text(to));
  }

  std::optional<Value> result() {
    if (sections_.empty()) return std::nullopt;
    return sorted_table(std::move(sections_));
  }

 private:
  // A credential path of the foreign file, when it exists inside the foreign home; one that
  // leads elsewhere is not copied.
  std::optional<fs::path> foreign_credential(const std::optional<std::string>& named,
                                             std::string_view what) {
    if (!named) return std::nullopt;
    auto path = confined_foreign_path(run_.source, *named);
    if (!path) {
      run_.warn(std::string(what) + " " + *named +
                " lies outside the source folder and was not copied");
      return std::nullopt;
    }
    if (!path_exists(*path)) return std::nullopt;
    return path;
  }

  const ImportRun& run_;
  fs::path secrets_;
  Pairs sections_;
};

std::string signal_address(const DunmarroSignalConfig& signal) {
  if (signal.http_url) return *signal.http_url;
  return "http://" + signal.http_host.value_or("localhost") + ":" +
         std::to_string(signal.http_port.value_or(8080));
}

void convert_messaging(ChannelConversion& c, const DunmarroChannels& ch, const ImportRun& run) {
  if (ch.telegram && c.converted(ch.telegram->enabled)) {
    const auto& t = *ch.telegram;
    Pairs pairs{{"bot_token_env", Value(c.secret("TELEGRAM_BOT_TOKEN", t.bot_token))}};
    add_allowed_users(run, "telegram", pairs, t.allow_from);
    c.section("telegram", std::move(pairs), t.dm_policy, t.group_policy);
  }
  if (ch.discord && c.converted(ch.discord->enabled)) {
    const auto& d = *ch.discord;
    Pairs pairs{{"bot_token_env", Value(c.secret("DISCORD_BOT_TOKEN", d.token))}};
    add_allowed_users(run, "discord", pairs, d.allow_from);
    c.section("discord", std::move(pairs), d.dm_policy, d.group_policy);
  }
  if (ch.slack && c.converted(ch.slack->enabled)) {
    const auto& s = *ch.slack;
    Pairs pairs{{"bot_token_env", Value(c.secret("SLACK_BOT_TOKEN", s.bot_token))},
                {"app_token_env", Value(c.secret("SLACK_APP_TOKEN", s.app_token))}};
    warn_dropped_allow_list(run, "slack", s.allow_from);
    c.section("slack", std::move(pairs), s.dm_policy, s.group_policy);
  }
  if (ch.whatsapp && c.converted(ch.whatsapp->enabled)) {
    const auto& w = *ch.whatsapp;
    c.whatsapp_credentials(w.auth_dir);
    Pairs pairs{{"access_token_env", Value("WHATSAPP_ACCESS_TOKEN")}};
    add_allowed_users(run, "whatsapp", pairs, w.allow_from);
    c.section("whatsapp", std::move(pairs), w.dm_policy, w.group_policy);
  }
  if (ch.signal && c.converted(ch.signal->enabled)) {
    const auto& s = *ch.signal;
    Pairs pairs{{"api_url", Value(signal_address(s))}};
    if (s.account) pairs.emplace_back("phone_number", Value(*s.account));
    add_allowed_users(run, "signal", pairs, s.allow_from);
    c.section("signal", std::move(pairs), s.dm_policy, std::nullopt);
  }
}

void convert_workplace(ChannelConversion& c, const DunmarroChannels& ch, const ImportRun& run) {
  if (ch.matrix && c.converted(ch.matrix->enabled)) {
    const auto& m = *ch.matrix;
    Pairs pairs{{"access_token_env", Value(c.secret("MATRIX_ACCESS_TOKEN", m.access_token))}};
    if (m.homeserver) pairs.emplace_back("homeserver_url", Value(*m.homeserver));
    if (m.user_id) pairs.emplace_back("user_id", Value(*m.user_id));
    if (m.rooms) {
      if (auto rooms = string_list_from_value(*m.rooms); !rooms.empty()) {
        pairs.emplace_back("allowed_rooms", text_list(rooms));
      }
    }
    warn_dropped_allow_list(run, "matrix", m.allow_from);
    c.section("matrix", std::move(pairs), m.dm_policy, std::nullopt);
  }
  if (ch.google_chat && c.converted(ch.google_chat->enabled)) {
    const auto& g = *ch.google_chat;
    c.google_chat_credentials(g.service_account_file);
    c.section("google_chat", {{"service_account_env", Value("GOOGLE_CHAT_SA_FILE")}}, g.dm_policy,
              std::nullopt);
  }
  if (ch.teams && c.converted(ch.teams->enabled)) {
    const auto& t = *ch.teams;
    Pairs pairs{{"app_password_env", Value(c.secret("TEAMS_APP_PASSWORD", t.app_password))}};
    if (t.app_id) pairs.emplace_back("app_id", Value(*t.app_id));
    // The section knows its tenant only as the list of tenants it serves.
    if (t.tenant_id) pairs.emplace_back("allowed_tenants", text_list({*t.tenant_id}));
    warn_dropped_allow_list(run, "teams", t.allow_from);
    c.section("teams", std::move(pairs), t.dm_policy, std::nullopt);
  }
  if (ch.irc && c.converted(ch.irc->enabled)) {
    const auto& i = *ch.irc;
    const std::string password_env = c.secret("IRC_PASSWORD", i.password);
    Pairs pairs;
    if (i.host) pairs.emplace_back("server", Value(*i.host));
    if (i.port) pairs.emplace_back("port", Value(static_cast<std::int64_t>(*i.port)));
    if (i.nick) pairs.emplace_back("nick", Value(*i.nick));
    if (i.tls) pairs.emplace_back("use_tls", Value(*i.tls));
    if (i.password) pairs.emplace_back("password_env", Value(password_env));
    if (i.channels) {
      if (auto channels = string_list_from_value(*i.channels); !channels.empty()) {
        pairs.emplace_back("channels", text_list(channels));
      }
    }
    warn_dropped_allow_list(run, "irc", i.allow_from);
    c.section("irc", std::move(pairs), i.dm_policy, std::nullopt);
  }
  if (ch.mattermost && c.converted(ch.mattermost->enabled)) {
    const auto& m = *ch.mattermost;
    Pairs pairs{{"token_env", Value(c.secret("MATTERMOST_TOKEN", m.bot_token))}};
    if (m.base_url) pairs.emplace_back("server_url", Value(*m.base_url));
    warn_dropped_allow_list(run, "mattermost", m.allow_from);
    c.section("mattermost", std::move(pairs), m.dm_policy, std::nullopt);
  }
  if (ch.feishu && c.converted(ch.feishu->enabled)) {
    const auto& f = *ch.feishu;
    Pairs pairs{{"app_secret_env", Value(c.secret("FEISHU_APP_SECRET", f.app_secret))}};
    if (f.app_id) pairs.emplace_back("app_id", Value(*f.app_id));
    // The section names the edition of the service as its region.
    if (f.domain) pairs.emplace_back("region", Value(*f.domain));
    c.section("feishu", std::move(pairs), f.dm_policy, std::nullopt);
  }
}

struct LegacyPlatform {
  std::string_view file;     // the platform's name, its file being this with ".yaml"
  std::string_view section;  // empty: no counterpart
};

constexpr std::array<LegacyPlatform, 13> kLegacyPlatforms{{
    {"telegram", "telegram"},
    {"discord", "discord"},
    {"slack", "slack"},
    {"whatsapp", "whatsapp"},
    {"signal", "signal"},
    {"matrix", "matrix"},
    {"irc", "irc"},
    {"mattermost", "mattermost"},
    {"feishu", "feishu"},
    {"googlechat", "google_chat"},
    {"msteams", "teams"},
    {"imessage", ""},
    {"bluebubbles", ""},
}};

Pairs legacy_pairs(std::string_view platform, const types::LegacyYamlChannelConfig& c) {
  auto env_or = [](const std::optional<std::string>& given, std::string_view fallback) {
    return Value(given.value_or(std::string(fallback)));
  };
  Pairs pairs;
  if (platform == "telegram") {
    pairs.emplace_back("bot_token_env", env_or(c.bot_token_env, "TELEGRAM_BOT_TOKEN"));
    if (!c.allowed_users.empty()) pairs.emplace_back("allowed_users", text_list(c.allowed_users));
  } else if (platform == "discord") {
    pairs.emplace_back("bot_token_env", env_or(c.bot_token_env, "DISCORD_BOT_TOKEN"));
  } else if (platform == "slack") {
    pairs.emplace_back("bot_token_env", env_or(c.bot_token_env, "SLACK_BOT_TOKEN"));
    if (c.app_token_env) pairs.emplace_back("app_token_env", Value(*c.app_token_env));
  } else if (platform == "whatsapp") {
    pairs.emplace_back("access_token_env", env_or(c.access_token_env, "WHATSAPP_ACCESS_TOKEN"));
    return pairs;
  } else if (platform == "signal") {
    pairs.emplace_back("api_url", Value(kSignalDefaultApi));
    return pairs;
  } else if (platform == "matrix") {
    pairs.emplace_back("access_token_env", env_or(c.access_token_env, "MATRIX_ACCESS_TOKEN"));
    return pairs;
  } else if (platform == "irc") {
    if (c.bot_token_env) pairs.emplace_back("password_env", Value(*c.bot_token_env));
    return pairs;
  } else if (platform == "mattermost") {
    pairs.emplace_back("token_env", env_or(c.bot_token_env, "MATTERMOST_TOKEN"));
    return pairs;
  } else if (platform == "feishu") {
    pairs.emplace_back("app_secret_env", Value("FEISHU_APP_SECRET"));
    return pairs;
  } else if (platform == "googlechat") {
    pairs.emplace_back("service_account_env", Value("GOOGLE_CHAT_SA_FILE"));
    return pairs;
  } else if (platform == "msteams") {
    pairs.emplace_back("app_password_env", Value("TEAMS_APP_PASSWORD"));
    return pairs;
  }
  if (c.default_agent) pairs.emplace_back("default_agent", Value(*c.default_agent));
  return pairs;
}

}  // namespace

std::optional<Value> convert_dunmarro_channels(const ImportRun& run, const DunmarroRoot& root) {
  if (!root.channels) return std::nullopt;
  const DunmarroChannels& ch = *root.channels;
  ChannelConversion conversion(run);
  convert_messaging(conversion, ch, run);
  convert_workplace(conversion, ch, run);
  if (ch.imessage) run.skipped(Kind::Channel, "imessage", std::string(kIMessageReason));
  if (ch.bluebubbles) run.skipped(Kind::Channel, "bluebubbles", std::string(kBlueBubblesReason));
  for (const auto& [name, value] : ch.other_channels) {
    run.skipped(Kind::Channel, name,
                "Unknown channel '" + name + "' \u2014 not mapped to any Marlquin adapter");
  }
  return conversion.result();
}

std::expected<std::optional<Value>, MigrateError> convert_legacy_channels(const ImportRun& run) {
  const fs::path messaging = run.source / "messaging";
  if (!path_exists(messaging)) return std::optional<Value>();
  Pairs sections;
  for (const auto& platform : kLegacyPlatforms) {
    const fs::path file = messaging / (std::string(platform.file) + ".yaml");
    if (!path_exists(file)) continue;
    auto text = read_text(file);
    if (!text) return std::unexpected(text.error());
    if (platform.section.empty()) {
      run.skipped(Kind::Channel, std::string(platform.file),
                  std::string(platform.file == "imessage" ? kIMessageReason : kBlueBubblesReason));
      continue;
    }
    // A file that does not hold a valid record converts as an empty one: its defaults.
    auto record = types::read_legacy_yaml_channel_config(*text);
    const types::LegacyYamlChannelConfig config =
        record ? *record : types::LegacyYamlChannelConfig{};
    sections.emplace_back(
        std::string(platform.section),
        build_channel_section(legacy_pairs(platform.file, config), std::nullopt, std::nullopt));
    run.imported(Kind::Channel, std::string(platform.section),
                 "config.toml [channels." + std::string(platform.section) + "]");
  }
  if (sections.empty()) return std::optional<Value>();
  return std::optional<Value>(sorted_table(std::move(sections)));
}

}  // namespace velmiros::migrate
