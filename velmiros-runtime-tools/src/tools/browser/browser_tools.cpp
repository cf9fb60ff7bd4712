// The session and screenshot tools over the process's browser manager.
#include "velmiros/runtime/tools/browser/browser_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/runtime/browser/browser_discovery.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using Json = nlohmann::json;
using browser::BrowserManager;

// The dispatcher answers for a process without a manager; this only guards a direct call.
BrowserManager& manager_of(const ToolContext& context) {
  if (!context.browser) throw std::logic_error("no browser manager");
  return *context.browser;
}

}  // namespace

ToolResult browser_session_start(const nlohmann::json& input, const ToolContext& context) {
  auto& manager = manager_of(context);
  auto asked = browser::browser_mode_arg(input);
  // Two layers again: an error is a mode that could not be read, while an empty value means none
  // was asked for and leads to the configured default.
  if (!asked) return std::unexpected(asked.error().text());
  const auto mode = asked->value_or(browser::default_browser_mode(manager.config()));
  auto ready = manager.ensure_session_mode(context.owner(), mode, context.stop);
  if (!ready) return std::unexpected(ready.error().text());
  // Names the mode the manager returned, not the one asked for.
  return "Browser session ready (mode: " + std::string(browser::browser_mode_word(*ready)) +
         "). Use browser_navigate / browser_click / etc. to drive it.";
}

ToolResult browser_session_status(const nlohmann::json&, const ToolContext& context) {
  auto& manager = manager_of(context);
  const std::string agent_id = context.owner();
  const auto default_mode = browser::default_browser_mode(manager.config());
  // No value here means the agent has no session mode to report, which the status shows as "none";
  // default_mode is given separately.
  auto active = manager.agent_session_mode(agent_id, context.stop);
  auto program = browser::find_chromium_executable(manager.config(), manager.launch_settings().env);
  // Headless and headed are offered only when a Chromium executable is found; attach is listed
  // either way.
  Json available =
      program ? Json::array({"headless", "headed", "attach"}) : Json::array({"attach"});
  // The path is made valid UTF-8 first, because a file name may hold other bytes and the JSON
  // library throws when it serializes those by default. Without an executable the path is null.
  Json status = {
      {"active_mode", active ? std::string(browser::browser_mode_word(*active)) : "none"},
      {"agent_id", agent_id},
      {"attach_port", manager.config().attach_port},
      {"available_modes", std::move(available)},
      {"chromium_available", program.has_value()},
      {"chromium_path", program ? Json(text::to_valid_utf8(program->string())) : Json(nullptr)},
      {"default_mode", std::string(browser::browser_mode_word(default_mode))},
  };
  return compact_json(status);
}

ToolResult browser_screenshot(const nlohmann::json&, const ToolContext& context) {
  auto& manager = manager_of(context);
  auto response = manager.browser_session_call(context.owner(), browser::ScreenshotCommand{},
                                               std::nullopt, context.stop);
  // The call itself can fail, or it can go through and carry a browser-side failure; the fallback
  // text serves the second case when it comes without a message.
  if (!response) return std::unexpected(response.error().text());
  if (!response->success) return std::unexpected(response->error.value_or("Screenshot failed"));
  // A success without data becomes null, so the lookups below fall back to empty text.
  const Json data = response->data.value_or(Json(nullptr));
  const std::string image = string_member(data, "image_base64").value_or("");
  Json urls = Json::array();
  // An image that is missing, can't be decoded or isn't kept leaves image_urls empty; the call
  // still succeeds, with the page's url.
  if (!image.empty()) {
    auto bytes = base::base64_decode_canonical(image);
    if (bytes) {
      if (auto url = manager.keep_screenshot(*bytes)) urls.push_back(std::move(*url));
    }
  }
  return compact_json(Json{{"image_urls", std::move(urls)},
                           {"screenshot", true},
                           {"url", string_member(data, "url").value_or("")}});
}

// Maps an exact tool name to its handler. The result is null for an unknown name, so a caller must
// check it before calling.
ToolHandler find_browser_tool(std::string_view name) {
  if (name == "browser_session_start") return &browser_session_start;
  if (name == "browser_session_status") return &browser_session_status;
  if (name == "browser_screenshot") return &browser_screenshot;
  // Built at compile time and searched from the top, which is enough for twelve entries. A new
  // page tool can't be found by name until it has a row here.
  static constexpr std::pair<std::string_view, ToolHandler> kPageTools[] = {
      {"browser_navigate", &browser_navigate},
      {"browser_click", &browser_click},
      {"browser_click_text", &browser_click_text},
      {"browser_type", &browser_type},
      {"browser_fill", &browser_fill},
      {"browser_read_page", &browser_read_page},
      {"browser_snapshot", &browser_snapshot},
      {"browser_close", &browser_close},
      {"browser_scroll", &browser_scroll},
      {"browser_wait", &browser_wait},
      {"browser_run_js", &browser_run_js},
      {"browser_back", &browser_back},
  };
  for (const auto& [tool, handler] : kPageTools) {
    if (tool == name) return handler;
  }
  return nullptr;
}

}  // namespace velmiros::runtime::tools
