// The foreign runtime's JSON5 configuration as records: the root with its blocks (auth,
// models, agents with their defaults and tool policies, root tools, channels with one record
// per chat platform, skills) and the free-form values kept whole.
//
// Every record reads from an object or from an array that gives its keys by position; keys are
// matched exactly, unknown keys are skipped (their numbers still checked), a key given twice is
// refused, null leaves a key absent. The first fault ends the reading of the whole file; its
// error carries the place of the value that raised it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::migrate {

using JsonValue = document::Value;
using JsonMap = std::map<std::string, JsonValue>;

// An agent's model: a reference text, or a primary reference with fallbacks.
struct DunmarroAgentModel {
  std::optional<std::string> simple;  // the text form
  std::optional<std::string> primary;
  std::vector<std::string> fallbacks;

  bool detailed() const { return !simple.has_value(); }
};

struct DunmarroAgentTools {
  std::optional<JsonValue> profile;
  std::optional<JsonValue> allow;
  std::optional<JsonValue> deny;
  std::optional<JsonValue> also_allow;  // wire key alsoAllow
};

struct DunmarroAgentEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<DunmarroAgentModel> model;
  std::optional<DunmarroAgentTools> tools;
  std::optional<std::string> workspace;
  std::optional<JsonValue> skills;
  std::optional<std::string> identity;
};

struct DunmarroAgentDefaults {
  std::optional<DunmarroAgentModel> model;
  std::optional<std::string> workspace;
  std::optional<DunmarroAgentTools> tools;
  std::optional<std::string> identity;
};

struct DunmarroAgents {
  std::optional<DunmarroAgentDefaults> defaults;
  std::vector<DunmarroAgentEntry> list;
};

struct DunmarroAuth {
  std::optional<JsonValue> profiles;
  std::optional<JsonValue> order;
};

struct DunmarroModels {
  std::optional<JsonMap> providers;
};

struct DunmarroRootTools {
  std::optional<JsonValue> profile;
  std::optional<JsonValue> allow;
  std::optional<JsonValue> deny;
};

struct DunmarroSkills {
  std::optional<JsonMap> entries;
  std::optional<JsonValue> load;
};

struct DunmarroTelegramConfig {
  std::optional<std::string> bot_token;
  std::optional<JsonValue> allow_from;
  std::optional<std::string> group_policy, dm_policy;
  std::optional<bool> enabled;
};

struct DunmarroDiscordConfig {
  std::optional<std::string> token;
  std::optional<JsonValue> guilds;
  std::optional<std::string> dm_policy, group_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroSlackConfig {
  std::optional<std::string> bot_token, app_token, dm_policy, group_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroWhatsAppConfig {
  std::optional<std::string> auth_dir, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<std::string> group_policy;
  std::optional<bool> enabled;
};

struct DunmarroSignalConfig {
  std::optional<std::string> http_url, http_host;
  std::optional<std::uint16_t> http_port;
  std::optional<std::string> account, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroMatrixConfig {
  std::optional<std::string> homeserver, user_id, access_token, dm_policy;
  std::optional<JsonValue> rooms, allow_from;
  std::optional<bool> enabled;
};

struct DunmarroGoogleChatConfig {
  std::optional<std::string> service_account_file, webhook_path, bot_user, dm_policy;
  std::optional<bool> enabled;
};

struct DunmarroTeamsConfig {
  std::optional<std::string> app_id, app_password, tenant_id, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroIrcConfig {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<bool> tls;
  std::optional<std::string> nick, password;
  std::optional<JsonValue> channels;
  std::optional<std::string> dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroMattermostConfig {
  std::optional<std::string> bot_token, base_url, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroFeishuConfig {
  std::optional<std::string> app_id, app_secret, domain, dm_policy;
  std::optional<bool> enabled;
};

struct DunmarroIMessageConfig {
  std::optional<std::string> cli_path, db_path, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroBlueBubblesConfig {
  std::optional<std::string> server_url, password, dm_policy;
  std::optional<JsonValue> allow_from;
  std::optional<bool> enabled;
};

struct DunmarroChannels {
  std::optional<DunmarroTelegramConfig> telegram;
  std::optional<DunmarroDiscordConfig> discord;
  std::optional<DunmarroSlackConfig> slack;
  std::optional<DunmarroWhatsAppConfig> whatsapp;
  std::optional<DunmarroSignalConfig> signal;
  std::optional<DunmarroMatrixConfig> matrix;
  std::optional<DunmarroGoogleChatConfig> google_chat;  // wire key googleChat
  std::optional<DunmarroTeamsConfig> teams;
  std::optional<DunmarroIrcConfig> irc;
  std::optional<DunmarroMattermostConfig> mattermost;
  std::optional<DunmarroFeishuConfig> feishu;
  std::optional<DunmarroIMessageConfig> imessage;
  std::optional<DunmarroBlueBubblesConfig> bluebubbles;
  // Every other member of the block, by name in byte order, a repeated name keeping its later
  // value.
  JsonMap other_channels;
};

struct DunmarroRoot {
  std::optional<DunmarroAuth> auth;
  std::optional<DunmarroModels> models;
  std::optional<DunmarroAgents> agents;
  std::optional<DunmarroRootTools> tools;
  std::optional<DunmarroChannels> channels;
  std::optional<JsonValue> cron;
  std::optional<JsonValue> hooks;
  std::optional<DunmarroSkills> skills;
  std::optional<JsonValue> memory;
  std::optional<JsonValue> session;
};

// The whole text of the configuration file read into its root record. The error's
// json_text() is its message with " at line L column C".
std::expected<DunmarroRoot, document::ReadError> read_dunmarro_root(std::string_view text);

}  // namespace velmiros::migrate
