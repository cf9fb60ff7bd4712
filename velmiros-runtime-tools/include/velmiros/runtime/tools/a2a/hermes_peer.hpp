// The endpoint file of a local peer agent runtime: `a2a.json` in its home directory
// (HERMES_HOME, else ~/.hermes), read afresh at every tool call, never written. It names the
// peer's base URL and which of its send bindings to use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/a2a/a2a_records.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

enum class HermesSendBinding { Auto, VelmirosJsonrpc, A2aHttp };

struct HermesA2aConfig {
  std::string base_url;  // trimmed, without trailing "/"
  std::filesystem::path config_path;
  HermesSendBinding send_binding = HermesSendBinding::Auto;
};

std::filesystem::path hermes_home_dir();
std::filesystem::path hermes_a2a_config_path();
std::expected<HermesA2aConfig, ToolError> load_hermes_a2a_config_from(
    const std::filesystem::path& directory);
std::expected<HermesA2aConfig, ToolError> load_hermes_a2a_config();

HermesSendBinding parse_hermes_send_binding(const std::optional<std::string>& text);
// "auto", "velmiros_jsonrpc", "a2a_http".
std::string_view hermes_send_binding_name(HermesSendBinding binding);

// Whether the card's endpoint shares the base URL's scheme, host and port; the texts say which
// differs.
std::expected<void, ToolError> check_card_same_origin(std::string_view base_url,
                                                      std::string_view card_url);

// POST .../message:send endpoints: the base URL's first, then each of the card's interfaces once.
std::vector<std::string> hermes_message_send_urls(std::string_view base_url,
                                                  const a2a::AgentCard& card);

// a2a_send_hermes: the card fetched from the file's base URL, then tasks/send to the card's
// endpoint (same origin only) and/or POST .../message:send, as the file's send binding says.
ToolResult a2a_send_hermes(const nlohmann::json& input, const ToolContext& context);

ToolResult hermes_a2a_status(const nlohmann::json& input, const ToolContext& context);
ToolResult a2a_discover_hermes(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
