// The load wait, the page summary and the pauses between the steps of a command.
#include "velmiros/runtime/browser/page_reading.hpp"

#include <condition_variable>
#include <mutex>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/browser/cdp_connection.hpp"
#include "velmiros/runtime/browser/page_scripts.hpp"

namespace velmiros::runtime::browser {
namespace {

using Json = nlohmann::json;

constexpr int kLoadProbes = 150;
constexpr std::chrono::milliseconds kLoadProbePause{200};

}  // namespace

Json decode_page_answer(Json value) {
  if (!value.is_string()) return value;
  Json parsed = base::parse_json_or_discarded(value.get_ref<const std::string&>());
  if (parsed.is_discarded()) return value;
  return parsed;
}

bool pause_for(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, duration, [] { return false; });
}

void wait_for_page_load(CdpConnection& connection, const std::stop_token& stop) {
  for (int probe = 0; probe < kLoadProbes; ++probe) {
    auto state = evaluate_js(connection, kReadyStateScript);
    // A probe that fails while the page navigates is only followed by the next one.
    if (state && state->is_string() && (*state == "interactive" || *state == "complete")) return;
    if (!pause_for(kLoadProbePause, stop)) return;
  }
}

BrowserResult<Json> page_summary(CdpConnection& connection) {
  auto info = evaluate_js(connection, kPageInfoScript);
  if (!info) return std::unexpected(std::move(info.error()));
  const Json decoded = decode_page_answer(std::move(*info));
  std::string content;
  // Without its text the page is still described by its title and address.
  if (auto read = evaluate_js(connection, read_page_script())) {
    const Json page = decode_page_answer(std::move(*read));
    if (page.is_object() && page.contains("content") && page["content"].is_string()) {
      content = page["content"].get<std::string>();
    }
  }
  auto member = [&decoded](const char* name) {
    return decoded.is_object() && decoded.contains(name) ? decoded[name] : Json(nullptr);
  };
  return Json{{"content", std::move(content)}, {"title", member("title")}, {"url", member("url")}};
}

}  // namespace velmiros::runtime::browser
