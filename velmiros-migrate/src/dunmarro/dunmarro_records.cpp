// The readers of the foreign JSON5 configuration's records.
#include "velmiros/migrate/dunmarro/dunmarro_records.hpp"

#include <cmath>
#include <functional>
#include <span>

#include "velmiros/migrate/dunmarro/json5_text.hpp"

namespace velmiros::migrate {
namespace {

using document::ReadError;
using Kind = Json5Node::Kind;
using Done = std::expected<void, ReadError>;

struct Field {
  std::string_view name;
  std::function<Done(const Json5Node&)> read;
  std::vector<std::string_view> aliases = {};
};

enum class Positional { Allowed, Refused };

ReadError duplicate_at(std::string_view name, const Json5Node& object) {
  ReadError error = document::read_errors::duplicate_field(name);
  error.position = object.pos;
  error.end_position = object.pos;
  return error;
}

std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
    for (auto alias : fields[i].aliases) {
      if (alias == key) return i;
    }
  }
  return std::nullopt;
}

// One record read from an object or (unless refused) from an array by position. Members that
// name no field go to `others` when given, else are converted and dropped, so that a number
// the record cannot hold still fails the reading.
Done read_record(const Json5Node& node, std::string_view record, std::span<const Field> fields,
                 Positional positional = Positional::Allowed, JsonMap* others = nullptr) {
  if (node.kind == Kind::Array && positional == Positional::Allowed) {
    const std::size_t count = std::min(node.items.size(), fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto read = fields[i].read(node.items[i]); !read) return read;
    }
    return {};
  }
  if (node.kind != Kind::Object) return std::unexpected(json5_invalid_type(node, record));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : node.members) {
    auto index = field_index(fields, key);
    if (!index) {
      auto converted = json5_to_value(value);
      if (!converted) return std::unexpected(converted.error());
      if (others) others->insert_or_assign(key, std::move(*converted));
      continue;
    }
    if (seen[*index]) return std::unexpected(duplicate_at(fields[*index].name, node));
    seen[*index] = true;
    if (auto read = fields[*index].read(value); !read) return read;
  }
  return {};
}

template <typename R>
using Reader = std::function<std::expected<R, ReadError>(const Json5Node&)>;

auto text_into(std::optional<std::string>& out) {
  return [&out](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    if (node.kind != Kind::String) return std::unexpected(json5_invalid_type(node, "a string"));
    out = node.text;
    return {};
  };
}

auto bool_into(std::optional<bool>& out) {
  return [&out](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    if (node.kind != Kind::Boolean) return std::unexpected(json5_invalid_type(node, "a boolean"));
    out = node.boolean;
    return {};
  };
}

auto json_into(std::optional<JsonValue>& out) {
  return [&out](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    auto value = json5_to_value(node);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
}

// A port: any JSON5 number, its fraction cut and held to 0..65535, NaN giving 0.
auto port_into(std::optional<std::uint16_t>& out) {
  return [&out](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    if (node.kind != Kind::Number) {
      ReadError error = document::read_errors::custom("error parsing number");
      error.position = node.pos;
      error.end_position = node.pos;
      return std::unexpected(error);
    }
    auto value = json5_number_as_double(node);
    if (!value) return std::unexpected(value.error());
    double v = *value;
    if (std::isnan(v) || v <= 0) {
      out = 0;
    } else if (v >= 65535) {
      out = 65535;
    } else {
      out = static_cast<std::uint16_t>(std::trunc(v));
    }
    return {};
  };
}

auto map_into(std::optional<JsonMap>& out) {
  return [&out](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    if (node.kind != Kind::Object) return std::unexpected(json5_invalid_type(node, "a map"));
    JsonMap map;
    for (const auto& [name, member] : node.members) {
      auto value = json5_to_value(member);
      if (!value) return std::unexpected(value.error());
      map.insert_or_assign(name, std::move(*value));
    }
    out = std::move(map);
    return {};
  };
}

template <typename R>
auto record_into(std::optional<R>& out, Reader<R> reader) {
  return [&out, reader = std::move(reader)](const Json5Node& node) -> Done {
    if (node.is_null()) return {};
    auto value = reader(node);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
}

// The detailed form of a model: `primary` and `fallbacks`, from an object or a list of two.
std::optional<DunmarroAgentModel> read_dunmarro_agent_model_detailed(const Json5Node& node) {
  DunmarroAgentModel model;
  auto primary = [&](const Json5Node& v) {
    if (v.is_null()) return true;
    if (v.kind != Kind::String) return false;
    model.primary = v.text;
    return true;
  };
  auto fallbacks = [&](const Json5Node& v) {
    if (v.kind != Kind::Array) return false;
    for (const auto& item : v.items) {
      if (item.kind != Kind::String) return false;
      model.fallbacks.push_back(item.text);
    }
    return true;
  };
  if (node.kind == Kind::Array) {
    if (node.items.size() > 2) return std::nullopt;
    if (!node.items.empty() && !primary(node.items[0])) return std::nullopt;
    if (node.items.size() == 2 && !fallbacks(node.items[1])) return std::nullopt;
    return model;
  }
  if (node.kind != Kind::Object) return std::nullopt;
  bool seen_primary = false;
  bool seen_fallbacks = false;
  for (const auto& [key, value] : node.members) {
    if (key == "primary") {
      if (std::exchange(seen_primary, true) || !primary(value)) return std::nullopt;
    } else if (key == "fallbacks") {
      if (std::exchange(seen_fallbacks, true) || !fallbacks(value)) return std::nullopt;
    }
  }
  return model;
}

std::expected<DunmarroAgentModel, ReadError> read_dunmarro_agent_model(const Json5Node& node) {
  // The value is converted whole first: its number errors are reported as they are.
  if (auto whole = json5_to_value(node); !whole) return std::unexpected(whole.error());
  if (node.kind == Kind::String) return DunmarroAgentModel{.simple = node.text};
  if (auto detailed = read_dunmarro_agent_model_detailed(node)) return std::move(*detailed);
  ReadError error = document::read_errors::custom(
      "data did not match any variant of untagged enum DunmarroAgentModel");
  error.position = node.pos;
  error.end_position = node.pos;
  return std::unexpected(error);
}

auto model_into(std::optional<DunmarroAgentModel>& out) {
  return record_into<DunmarroAgentModel>(out, read_dunmarro_agent_model);
}

std::expected<DunmarroAgentTools, ReadError> read_dunmarro_agent_tools(const Json5Node& node) {
  DunmarroAgentTools r;
  const Field fields[] = {{"profile", json_into(r.profile)},
                          {"allow", json_into(r.allow)},
                          {"deny", json_into(r.deny)},
                          {"alsoAllow", json_into(r.also_allow)}};
  if (auto read = read_record(node, "struct DunmarroAgentTools", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroAgentEntry, ReadError> read_dunmarro_agent_entry(const Json5Node& node) {
  DunmarroAgentEntry r;
  auto id = [&r](const Json5Node& v) -> Done {
    if (v.kind != Kind::String) return std::unexpected(json5_invalid_type(v, "a string"));
    r.id = v.text;
    return {};
  };
  const Field fields[] = {
      {"id", id},
      {"name", text_into(r.name)},
      {"model", model_into(r.model)},
      {"tools", record_into<DunmarroAgentTools>(r.tools, read_dunmarro_agent_tools)},
      {"workspace", text_into(r.workspace)},
      {"skills", json_into(r.skills)},
      {"identity", text_into(r.identity)}};
  if (auto read = read_record(node, "struct DunmarroAgentEntry", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroAgentDefaults, ReadError> read_dunmarro_agent_defaults(
    const Json5Node& node) {
  DunmarroAgentDefaults r;
  const Field fields[] = {
      {"model", model_into(r.model)},
      {"workspace", text_into(r.workspace)},
      {"tools", record_into<DunmarroAgentTools>(r.tools, read_dunmarro_agent_tools)},
      {"identity", text_into(r.identity)}};
  if (auto read = read_record(node, "struct DunmarroAgentDefaults", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroAgents, ReadError> read_dunmarro_agents(const Json5Node& node) {
  DunmarroAgents r;
  auto list = [&r](const Json5Node& v) -> Done {
    if (v.kind != Kind::Array) return std::unexpected(json5_invalid_type(v, "a sequence"));
    for (const auto& item : v.items) {
      auto entry = read_dunmarro_agent_entry(item);
      if (!entry) return std::unexpected(entry.error());
      r.list.push_back(std::move(*entry));
    }
    return {};
  };
  const Field fields[] = {
      {"defaults", record_into<DunmarroAgentDefaults>(r.defaults, read_dunmarro_agent_defaults)},
      {"list", list}};
  if (auto read = read_record(node, "struct DunmarroAgents", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroAuth, ReadError> read_dunmarro_auth(const Json5Node& node) {
  DunmarroAuth r;
  const Field fields[] = {{"profiles", json_into(r.profiles)}, {"order", json_into(r.order)}};
  if (auto read = read_record(node, "struct DunmarroAuth", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroModels, ReadError> read_dunmarro_models(const Json5Node& node) {
  DunmarroModels r;
  const Field fields[] = {{"providers", map_into(r.providers)}};
  if (auto read = read_record(node, "struct DunmarroModels", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroRootTools, ReadError> read_dunmarro_root_tools(const Json5Node& node) {
  DunmarroRootTools r;
  const Field fields[] = {{"profile", json_into(r.profile)},
                          {"allow", json_into(r.allow)},
                          {"deny", json_into(r.deny)}};
  if (auto read = read_record(node, "struct DunmarroRootTools", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

std::expected<DunmarroSkills, ReadError> read_dunmarro_skills(const Json5Node& node) {
  DunmarroSkills r;
  const Field fields[] = {{"entries", map_into(r.entries)}, {"load", json_into(r.load)}};
  if (auto read = read_record(node, "struct DunmarroSkills", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

// A channel record: its fields in declared order, read from an object or by position.
template <typename R, typename Fields>
std::expected<R, ReadError> read_channel_record(const Json5Node& node, std::string_view record,
                                                Fields fields) {
  R r;
  const std::vector<Field> list = fields(r);
  if (auto read = read_record(node, record, list); !read) return std::unexpected(read.error());
  return r;
}

std::expected<DunmarroTelegramConfig, ReadError> read_dunmarro_telegram_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroTelegramConfig>(
      node, "struct DunmarroTelegramConfig", [](DunmarroTelegramConfig& c) {
        return std::vector<Field>{{"botToken", text_into(c.bot_token)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"groupPolicy", text_into(c.group_policy)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroDiscordConfig, ReadError> read_dunmarro_discord_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroDiscordConfig>(
      node, "struct DunmarroDiscordConfig", [](DunmarroDiscordConfig& c) {
        return std::vector<Field>{
            {"token", text_into(c.token)},          {"guilds", json_into(c.guilds)},
            {"dmPolicy", text_into(c.dm_policy)},   {"groupPolicy", text_into(c.group_policy)},
            {"allowFrom", json_into(c.allow_from)}, {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroSlackConfig, ReadError> read_dunmarro_slack_config(const Json5Node& node) {
  return read_channel_record<DunmarroSlackConfig>(
      node, "struct DunmarroSlackConfig", [](DunmarroSlackConfig& c) {
        return std::vector<Field>{
            {"botToken", text_into(c.bot_token)},   {"appToken", text_into(c.app_token)},
            {"dmPolicy", text_into(c.dm_policy)},   {"groupPolicy", text_into(c.group_policy)},
            {"allowFrom", json_into(c.allow_from)}, {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroWhatsAppConfig, ReadError> read_dunmarro_whatsapp_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroWhatsAppConfig>(
      node, "struct DunmarroWhatsAppConfig", [](DunmarroWhatsAppConfig& c) {
        return std::vector<Field>{{"authDir", text_into(c.auth_dir)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"groupPolicy", text_into(c.group_policy)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroSignalConfig, ReadError> read_dunmarro_signal_config(const Json5Node& node) {
  return read_channel_record<DunmarroSignalConfig>(
      node, "struct DunmarroSignalConfig", [](DunmarroSignalConfig& c) {
        return std::vector<Field>{
            {"httpUrl", text_into(c.http_url)},   {"httpHost", text_into(c.http_host)},
            {"httpPort", port_into(c.http_port)}, {"account", text_into(c.account)},
            {"dmPolicy", text_into(c.dm_policy)}, {"allowFrom", json_into(c.allow_from)},
            {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroMatrixConfig, ReadError> read_dunmarro_matrix_config(const Json5Node& node) {
  return read_channel_record<DunmarroMatrixConfig>(
      node, "struct DunmarroMatrixConfig", [](DunmarroMatrixConfig& c) {
        return std::vector<Field>{
            {"homeserver", text_into(c.homeserver)},    {"userId", text_into(c.user_id)},
            {"accessToken", text_into(c.access_token)}, {"rooms", json_into(c.rooms)},
            {"dmPolicy", text_into(c.dm_policy)},       {"allowFrom", json_into(c.allow_from)},
            {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroGoogleChatConfig, ReadError> read_dunmarro_google_chat_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroGoogleChatConfig>(
      node, "struct DunmarroGoogleChatConfig", [](DunmarroGoogleChatConfig& c) {
        return std::vector<Field>{{"serviceAccountFile", text_into(c.service_account_file)},
                                  {"webhookPath", text_into(c.webhook_path)},
                                  {"botUser", text_into(c.bot_user)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroTeamsConfig, ReadError> read_dunmarro_teams_config(const Json5Node& node) {
  return read_channel_record<DunmarroTeamsConfig>(
      node, "struct DunmarroTeamsConfig", [](DunmarroTeamsConfig& c) {
        return std::vector<Field>{
            {"appId", text_into(c.app_id)},         {"appPassword", text_into(c.app_password)},
            {"tenantId", text_into(c.tenant_id)},   {"dmPolicy", text_into(c.dm_policy)},
            {"allowFrom", json_into(c.allow_from)}, {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroIrcConfig, ReadError> read_dunmarro_irc_config(const Json5Node& node) {
  return read_channel_record<DunmarroIrcConfig>(
      node, "struct DunmarroIrcConfig", [](DunmarroIrcConfig& c) {
        return std::vector<Field>{{"host", text_into(c.host)},
                                  {"port", port_into(c.port)},
                                  {"tls", bool_into(c.tls)},
                                  {"nick", text_into(c.nick)},
                                  {"password", text_into(c.password)},
                                  {"channels", json_into(c.channels)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroMattermostConfig, ReadError> read_dunmarro_mattermost_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroMattermostConfig>(
      node, "struct DunmarroMattermostConfig", [](DunmarroMattermostConfig& c) {
        return std::vector<Field>{{"botToken", text_into(c.bot_token)},
                                  {"baseUrl", text_into(c.base_url)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroFeishuConfig, ReadError> read_dunmarro_feishu_config(const Json5Node& node) {
  return read_channel_record<DunmarroFeishuConfig>(
      node, "struct DunmarroFeishuConfig", [](DunmarroFeishuConfig& c) {
        return std::vector<Field>{{"appId", text_into(c.app_id)},
                                  {"appSecret", text_into(c.app_secret)},
                                  {"domain", text_into(c.domain)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroIMessageConfig, ReadError> read_dunmarro_imessage_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroIMessageConfig>(
      node, "struct DunmarroIMessageConfig", [](DunmarroIMessageConfig& c) {
        return std::vector<Field>{{"cliPath", text_into(c.cli_path)},
                                  {"dbPath", text_into(c.db_path)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroBlueBubblesConfig, ReadError> read_dunmarro_bluebubbles_config(
    const Json5Node& node) {
  return read_channel_record<DunmarroBlueBubblesConfig>(
      node, "struct DunmarroBlueBubblesConfig", [](DunmarroBlueBubblesConfig& c) {
        return std::vector<Field>{{"serverUrl", text_into(c.server_url)},
                                  {"password", text_into(c.password)},
                                  {"dmPolicy", text_into(c.dm_policy)},
                                  {"allowFrom", json_into(c.allow_from)},
                                  {"enabled", bool_into(c.enabled)}};
      });
}

std::expected<DunmarroChannels, ReadError> read_dunmarro_channels(const Json5Node& node) {
  DunmarroChannels r;
  const Field fields[] = {
      {"telegram", record_into<DunmarroTelegramConfig>(r.telegram, read_dunmarro_telegram_config)},
      {"discord", record_into<DunmarroDiscordConfig>(r.discord, read_dunmarro_discord_config)},
      {"slack", record_into<DunmarroSlackConfig>(r.slack, read_dunmarro_slack_config)},
      {"whatsapp", record_into<DunmarroWhatsAppConfig>(r.whatsapp, read_dunmarro_whatsapp_config)},
      {"signal", record_into<DunmarroSignalConfig>(r.signal, read_dunmarro_signal_config)},
      {"matrix", record_into<DunmarroMatrixConfig>(r.matrix, read_dunmarro_matrix_config)},
      {"googleChat",
       record_into<DunmarroGoogleChatConfig>(r.google_chat, read_dunmarro_google_chat_config),
       {"googlechat"}},
      {"teams",
       record_into<DunmarroTeamsConfig>(r.teams, read_dunmarro_teams_config),
       {"msTeams", "msteams"}},
      {"irc", record_into<DunmarroIrcConfig>(r.irc, read_dunmarro_irc_config)},
      {"mattermost",
       record_into<DunmarroMattermostConfig>(r.mattermost, read_dunmarro_mattermost_config)},
      {"feishu", record_into<DunmarroFeishuConfig>(r.feishu, read_dunmarro_feishu_config)},
      {"imessage", record_into<DunmarroIMessageConfig>(r.imessage, read_dunmarro_imessage_config)},
      {"bluebubbles",
       record_into<DunmarroBlueBubblesConfig>(r.bluebubbles, read_dunmarro_bluebubbles_config)}};
  if (auto read = read_record(node, "struct DunmarroChannels", fields, Positional::Refused,
                              &r.other_channels);
      !read) {
    return std::unexpected(read.error());
  }
  return r;
}

}  // namespace

std::expected<DunmarroRoot, ReadError> read_dunmarro_root(std::string_view text) {
  auto parsed = parse_json5(text);
  if (!parsed) return std::unexpected(parsed.error());
  DunmarroRoot r;
  const Field fields[] = {
      {"auth", record_into<DunmarroAuth>(r.auth, read_dunmarro_auth)},
      {"models", record_into<DunmarroModels>(r.models, read_dunmarro_models)},
      {"agents", record_into<DunmarroAgents>(r.agents, read_dunmarro_agents)},
      {"tools", record_into<DunmarroRootTools>(r.tools, read_dunmarro_root_tools)},
      {"channels", record_into<DunmarroChannels>(r.channels, read_dunmarro_channels)},
      {"cron", json_into(r.cron)},
      {"hooks", json_into(r.hooks)},
      {"skills", record_into<DunmarroSkills>(r.skills, read_dunmarro_skills)},
      {"memory", json_into(r.memory)},
      {"session", json_into(r.session)}};
  if (auto read = read_record(*parsed, "struct DunmarroRoot", fields); !read) {
    return std::unexpected(read.error());
  }
  return r;
}

}  // namespace velmiros::migrate
