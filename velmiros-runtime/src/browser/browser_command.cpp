// The browser command executor: each command's protocol calls and page expressions.
#include "velmiros/runtime/browser/browser_command.hpp"

#include "velmiros/runtime/browser/cdp_connection.hpp"
#include "velmiros/runtime/browser/chromium_launch.hpp"

namespace velmiros::runtime::browser {
namespace {

using Json = nlohmann::json;

std::string string_or_empty(const Json& value, const char* member) {
  if (!value.is_object()) return {};
  auto found = value.find(member);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

BrowserResponse screenshot(BrowserSession& session) {
  auto captured =
      send_cdp_command(session.connection(), "Page.captureScreenshot", Json{{"format", "png"}});
  if (!captured) return BrowserResponse::failed("Screenshot failed: " + captured.error());
  std::string image = string_or_empty(*captured, "data");
  // The address is a courtesy of the answer: a page that cannot say it still gave its picture.
  auto href = evaluate_js(session.connection(), "location.href");
  std::string url = href && href->is_string() ? href->get<std::string>() : std::string();
  return BrowserResponse::succeeded(
      Json{{"format", "png"}, {"image_base64", std::move(image)}, {"url", std::move(url)}});
}

}  // namespace

BrowserResponse execute_browser_command(BrowserSession& session, BrowserCommand command) {
  return std::visit([&session](ScreenshotCommand&) { return screenshot(session); }, command);
}

}  // namespace velmiros::runtime::browser
