// The channel credential test: the catalog's required variables, then a live check of the
// platform. Every outcome but an unknown channel is answered with 200 and a status text, so the
// dashboard can show the message as it is; no reply ever holds a token.
#include "velmiros/api/channels/channel_test_route.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channel_catalog/channel_catalog.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/channels/telegram/telegram_adapter.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTestMessage = "VelmirOS test message \u2014 your channel is connected!";
// Passed to both the message post and the Telegram getMe call, so the two kinds of live request
// share one limit.
constexpr std::chrono::seconds kPlatformTimeout{10};

// A credential of the environment: set, valid UTF-8 and not empty.
std::optional<std::string> credential(std::string_view variable) {
  // Looked up at each call and not kept, so a variable changed in the process environment is seen
  // by the next test.
  auto value = base::process_env().get(variable);
  // An empty value and one that is not UTF-8 both count as unset, which puts the variable in the
  // route's list of missing ones. The value is not trimmed here.
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// `status` is the HTTP code and `outcome` the word in the body. The two are independent: a failed
// test is HTTP 200 with "error" inside.
Response reply(unsigned status, std::string_view outcome, const std::string& message) {
  return Response::json(status, Json{{"status", outcome}, {"message", message}}.dump());
}

// The target chat of the body: `channel_id`, else `chat_id`, as a JSON text.
std::optional<std::string> target_of(const std::string& body) {
  // Depth is measured on the raw text, before a document is built from it. An empty or too deeply
  // nested body means "no target", not a bad request, so the route goes on with the check that
  // needs none.
  if (body.empty() || json_max_nesting_depth(body) > kJsonNestingLimit) return std::nullopt;
  // Malformed JSON comes back as a discarded value, which is not an object, so it leaves by the
  // same exit as an array or a number.
  Json parsed = base::parse_json_or_discarded(body);
  if (!parsed.is_object()) return std::nullopt;
  // The choice is made by presence, not by type. {"channel_id": 5, "chat_id": "7"} picks 5, which
  // is no string, and gives no target; "7" is not tried.
  auto chosen = parsed.contains("channel_id") ? parsed.find("channel_id") : parsed.find("chat_id");
  if (chosen == parsed.end() || !chosen->is_string()) return std::nullopt;
  return chosen->get<std::string>();
}

// Whether the test message went out; the reason when not.
std::expected<void, std::string> post_test_message(std::string_view platform,
                                                   const std::string& url, const std::string& body,
                                                   std::vector<base::HttpHeader> headers,
                                                   std::string_view secret) {
  auto response = channels::http_json("POST", url, body, kPlatformTimeout, std::move(headers));
  // No response at all (a transport failure) is worded differently from a refusal by the platform,
  // so the user can tell network trouble from a bad token or target.
  if (!response) {
    return std::unexpected("HTTP request failed: " +
                           channels::http_error_text(response.error(), secret));
  }
  if (response->status >= 200 && response->status <= 299) return {};
  // The platform's own body goes into the message and from there to the dashboard, so the secret
  // is masked in it first.
  return std::unexpected(std::string(platform) +
                         " API error: " + channels::mask_secret(response->body, secret));
}

std::expected<void, std::string> send_test_message(const AppState& state, std::string_view name,
                                                   const std::string& target) {
  // Without a channel bridge the endpoints stay default-constructed, and the base-address helpers
  // work from that.
  ChannelEndpoints endpoints;
  if (state.channels) endpoints = state.channels->endpoints();
  const std::string text(kTestMessage);
  // Slack and Discord take their token from a fixed variable name. Telegram, below, takes the
  // variable's name from its configuration section.
  if (name == "slack") {
    auto token = credential("SLACK_BOT_TOKEN");
    if (!token) return std::unexpected(std::string("SLACK_BOT_TOKEN not set"));
    return post_test_message("Slack", slack_api_base(endpoints) + "/chat.postMessage",
                             Json{{"channel", target}, {"text", text}}.dump(),
                             {{"Authorization", "Bearer " + *token}}, *token);
  }
  if (name == "discord") {
    auto token = credential("DISCORD_BOT_TOKEN");
    if (!token) return std::unexpected(std::string("DISCORD_BOT_TOKEN not set"));
    // The target is one path segment: it cannot reach another endpoint with the bot's token.
    return post_test_message("Discord",
                             discord_api_base(endpoints) + "/channels/" +
                                 channels::encode_path_segment(target) + "/messages",
                             Json{{"content", text}}.dump(), {{"Authorization", "Bot " + *token}},
                             *token);
  }
  // Telegram's token is part of the URL path, so no header is passed. It is still handed over as
  // the secret, because an error text can quote the address.
  if (name == "telegram") {
    auto credentials = load_telegram_test_credentials(state.kernel->config->home_dir);
    if (!credentials) return std::unexpected(credentials.error().message);
    // The bindings refer into `credentials`, which has to outlive the call below.
    const auto& [token, api_base] = *credentials;
    return post_test_message("Telegram", api_base + "/bot" + token + "/sendMessage",
                             Json{{"chat_id", target}, {"text", text}}.dump(), {}, token);
  }
  // Reached by catalogued channels other than the three above. The route treats it as a failed
  // send and puts its own prefix before it, although the required variables were found.
  return std::unexpected("Live test messaging not supported for " + std::string(name) +
                         ". Credentials are valid.");
}

// Telegram's check when no chat is given: getMe needs nothing but the token, so it proves the
// token without sending a message.
Response check_telegram_bot(const AppState& state) {
  auto credentials = load_telegram_test_credentials(state.kernel->config->home_dir);
  // Configuration problems are told in the loader's own words, before a request is made.
  if (!credentials) return reply(200, "error", credentials.error().message);
  const auto& [token, api_base] = *credentials;
  auto response =
      channels::http_json("GET", api_base + "/bot" + token + "/getMe", {}, kPlatformTimeout);
  if (!response) {
    return reply(
        200, "error",
        "Could not reach Telegram API: " + channels::http_error_text(response.error(), token) +
            ". Check your network or firewall.");
  }
  // The HTTP status is not consulted; the verdict comes from the body. A body that is not JSON
  // ends as a rejection with "unknown error".
  Json answer = base::parse_json_or_discarded(response->body);
  // `contains` comes before the index because indexing a mutable object with an absent key would
  // insert it. Just the boolean true passes; 1 or "true" does not.
  const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"] == true;
  if (ok) {
    std::string username = "unknown";
    // The name is decoration: an answer with "ok" true but no usable result.username still
    // succeeds, shown as @unknown.
    if (auto result = answer.find("result"); result != answer.end() && result->is_object()) {
      if (auto name = result->find("username"); name != result->end() && name->is_string()) {
        username = name->get<std::string>();
      }
    }
    return reply(200, "ok",
                 "Bot token valid \u2014 connected as @" + username +
                     ". Enter your chat_id above to send a test message.");
  }
  std::string description = "unknown error";
  if (answer.is_object()) {
    if (auto text = answer.find("description"); text != answer.end() && text->is_string()) {
      description = text->get<std::string>();
    }
  }
  // The description is text from outside, so the token is masked in it before it is shown.
  return reply(200, "error",
               "Telegram rejected the bot token: " + channels::mask_secret(description, token) +
                   ". Get a valid token from @BotFather.");
}

}  // namespace

// Gives the token and the API base, in that order, for both the getMe check and the test message.
// Both are read afresh from the home folder at each call, and the failures are texts fit to show
// the user.
std::expected<std::pair<std::string, std::string>, ApiOpError> load_telegram_test_credentials(
    const std::filesystem::path& home) {
  // Into the daemon's credential map, replacing what it held: the file is what the user saved.
  load_secrets_env(home);
  // Read from disk instead of taken from the running kernel, so a section saved a moment ago is
  // seen. The secrets are loaded before the lookup further down, which depends on them.
  auto config = kernel::load_config_checked(home / "config.toml");
  if (!config || !config->channels.telegram) {
    return std::unexpected(ApiOpError::invalid_input(
        std::string("Telegram is not configured. Save your bot token first.")));
  }
  const auto& section = *config->channels.telegram;
  // The section names a variable, not the token itself. A blank name falls back to the usual one,
  // and the error texts below quote whichever name was used.
  std::string variable(text::trim_white_space(section.bot_token_env));
  if (variable.empty()) variable = "TELEGRAM_BOT_TOKEN";
  auto value = base::process_env().get(variable);
  if (!value || !text::is_valid_utf8(*value)) {
    return std::unexpected(
        ApiOpError::invalid_input(variable + " is not set. Save your bot token first."));
  }
  // Trimmed before the emptiness test, so a value of two spaces is reported as empty, while an
  // absent one was reported above as not set.
  std::string token(text::trim_white_space(*value));
  if (token.empty()) {
    return std::unexpected(
        ApiOpError::invalid_input(variable + " is empty. Save your bot token first."));
  }
  std::string api = section.api_url.value_or("");
  // A blank api_url counts as absent. Trailing slashes are then dropped because callers append
  // "/bot": a base ending in "//" would otherwise give "///bot".
  if (text::trim_white_space(api).empty()) api = std::string(channels::kTelegramPublicApi);
  while (api.ends_with('/')) api.pop_back();
  return std::pair{std::move(token), std::move(api)};
}

// Goes from cheap to costly: the catalog lookup, the variables, then the network. Each stage
// answers by itself when it fails, so a later one can rely on the earlier ones.
Response post_api_channels_name_test(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string name = request.path_params["name"];
  const ChannelCatalogEntry* entry = find_channel_entry(name);
  if (!entry) return reply(404, "error", "Unknown channel");
  std::string missing;
  for (const auto& field : entry->fields) {
    // Optional fields, and fields not backed by a variable, cannot fail the test.
    if (!field.required || !field.env_var) continue;
    if (credential(*field.env_var)) continue;
    // The missing names are gathered in catalog order and reported together, as "A, B", so the
    // user can fix them in one go.
    if (!missing.empty()) missing += ", ";
    missing += *field.env_var;
  }
  if (!missing.empty()) return reply(200, "error", "Missing required env vars: " + missing);

  auto target = target_of(request.body);
  if (!target) {
    // Telegram alone gets a live check without a target. For other channels the answer below rests
    // on the variables being set and says nothing about the platform accepting them.
    if (name == "telegram") return check_telegram_bot(*state);
    return reply(200, "ok",
                 "All required credentials for " + std::string(entry->display_name) +
                     " are set. Provide channel_id or chat_id to send a test message.");
  }
  auto sent = send_test_message(*state, name, *target);
  if (!sent) {
    return reply(200, "error",
                 "Credentials valid but failed to send test message: " + sent.error());
  }
  return reply(
      200, "ok",
      "Test message sent to " + std::string(entry->display_name) + " channel " + *target + ".");
}

}  // namespace velmiros::api
