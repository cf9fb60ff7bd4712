// The code-assistant provider's device login: the device code request and the token polling.
#include "velmiros/runtime/llm/copilot_oauth.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// The code-assistant provider's public OAuth application (an identifier, not a secret).
constexpr std::string_view kClientId = "Iv1.b507a08c87ecfe98";

base::HttpRequest form_post(std::string_view site, std::string_view path, std::string body) {
  base::HttpRequest request;
  request.method = "POST";
  std::string origin(site);
  while (origin.ends_with('/')) origin.pop_back();
  request.url = origin + std::string(path);
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(15);
  request.max_body_bytes = 1024 * 1024;
  return request;
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::string copilot_oauth_client_id() {
  if (auto set = base::process_env().get("VELMIROS_COPILOT_OAUTH_CLIENT_ID");
      set && !text::trim_white_space(*set).empty()) {
    return std::string(text::trim_white_space(*set));
  }
  return std::string(kClientId);
}

std::expected<DeviceCodeResponse, ProviderSetupError> start_device_flow(
    std::string_view site, std::string_view client_id) {
  using Kind = ProviderSetupErrorKind;
  auto answer = base::http_request(form_post(site, "/login/device/code",
                                             "client_id=" + web::form_urlencode(client_id) +
                                                 "&scope=" + web::form_urlencode("read:user")));
  if (!answer) {
    return std::unexpected(ProviderSetupError::of(
        Kind::Request, "Device code request failed: " + answer.error().message));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ProviderSetupError::of(
        Kind::Status, "Device code request returned " + std::to_string(answer->status) + " " +
                          std::string(http_reason_phrase(answer->status)) + ": " +
                          text::to_valid_utf8(answer->body)));
  }
  const auto reply = base::parse_json_or_discarded(answer->body);
  auto failed = [](std::string why) {
    return std::unexpected(
        ProviderSetupError::of(Kind::Parse, "Failed to parse device code response: " + why));
  };
  if (reply.is_discarded()) return failed("the body is not JSON");
  if (!reply.is_object()) return failed("the reply is not an object");
  DeviceCodeResponse out;
  for (auto [key, field] :
       {std::pair{"device_code", &out.device_code}, std::pair{"user_code", &out.user_code},
        std::pair{"verification_uri", &out.verification_uri}}) {
    auto it = reply.find(key);
    if (it == reply.end()) return failed("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return failed("`" + std::string(key) + "` is not a string");
    *field = it->get<std::string>();
  }
  for (auto [key, field] :
       {std::pair{"expires_in", &out.expires_in}, std::pair{"interval", &out.interval}}) {
    auto it = reply.find(key);
    if (it == reply.end()) return failed("missing field `" + std::string(key) + "`");
    auto value = whole_number(*it);
    if (!value) return failed("`" + std::string(key) + "` is not a whole number");
    *field = *value;
  }
  return out;
}

DeviceFlowPoll read_token_poll(std::string_view body) {
  const auto reply = base::parse_json_or_discarded(body);
  if (reply.is_discarded()) {
    return {DeviceFlowPoll::Error{"Failed to parse token response: the body is not JSON"}};
  }
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      const auto& code = error->get_ref<const std::string&>();
      if (code == "authorization_pending") return {DeviceFlowPoll::Pending{}};
      if (code == "slow_down") {
        std::uint64_t interval = 10;
        if (auto it = reply.find("interval"); it != reply.end()) {
          interval = whole_number(*it).value_or(10);
        }
        return {DeviceFlowPoll::SlowDown{interval}};
      }
      if (code == "expired_token") return {DeviceFlowPoll::Expired{}};
      if (code == "access_denied") return {DeviceFlowPoll::AccessDenied{}};
      auto description = reply.find("error_description");
      if (description != reply.end() && description->is_string()) {
        return {DeviceFlowPoll::Error{description->get<std::string>()}};
      }
      return {DeviceFlowPoll::Error{code}};
    }
    if (auto token = reply.find("access_token"); token != reply.end() && token->is_string()) {
      return {DeviceFlowPoll::Complete{token->get<std::string>()}};
    }
  }
  return {DeviceFlowPoll::Error{"No access_token in response"}};
}

DeviceFlowPoll poll_device_flow(std::string_view site, std::string_view client_id,
                                std::string_view device_code) {
  auto answer = base::http_request(form_post(
      site, "/login/oauth/access_token",
      "client_id=" + web::form_urlencode(client_id) +
          "&grant_type=" + web::form_urlencode("urn:ietf:params:oauth:grant-type:device_code") +
          "&device_code=" + web::form_urlencode(device_code)));
  if (!answer) return {DeviceFlowPoll::Error{"Token poll failed: " + answer.error().message}};
  return read_token_poll(answer->body);
}

}  // namespace velmiros::runtime
