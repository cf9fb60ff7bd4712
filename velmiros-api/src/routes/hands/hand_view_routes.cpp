// The dashboard's views of one running hand instance: its metrics read from key-value memory,
// and what its agent has open in the browser.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/hands/hand_routes.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// The namespace of the memory the agents share (memory_store and memory_recall).
const base::Uuid& shared_namespace() {
  static const base::Uuid id = *base::parse_uuid("00000000-0000-0000-0000-000000000001");
  return id;
}

struct InstanceLookup {
  std::shared_ptr<kernel::Kernel> core;
  hands::HandInstance instance;
};

std::expected<InstanceLookup, Response> find_instance(const std::shared_ptr<AppState>& state,
                                                      Request& request, std::string_view pattern) {
  auto id_text = request.path_params.find("id");
  auto id = id_text == request.path_params.end() ? std::nullopt : base::parse_uuid(id_text->second);
  if (!id) return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `id` as a UUID"));
  auto core = routes::kernel_of(state);
  if (!core) return std::unexpected(routes::kernel_gone_response(request, pattern));
  auto instance = core->hands().registry().get_instance(*id);
  if (!instance) {
    return std::unexpected(api_error(404, request, std::string(pattern), "Instance not found",
                                     "No hand instance for id " + base::to_string(*id) + ".",
                                     "List instances via GET /api/hands/instances."));
  }
  return InstanceLookup{std::move(core), std::move(*instance)};
}

constexpr std::size_t kBrowserContentBytes = 2000;
constexpr std::string_view kTruncatedMark = "... (truncated)";

std::string text_member(const Json& data, const char* name) {
  if (!data.is_object() || !data.contains(name) || !data[name].is_string()) return {};
  return data[name].get<std::string>();
}

// The command's data when it ran and succeeded; its failure is not this view's to report.
std::optional<Json> browser_data(runtime::browser::BrowserManager& manager,
                                 const std::string& agent_id,
                                 runtime::browser::BrowserCommand command) {
  auto response = manager.call_if_open(agent_id, std::move(command));
  if (!response || !response->success || !response->data) return std::nullopt;
  return std::move(response->data);
}

// The text cut at the last character boundary not beyond `bytes`, with the mark.
std::string cut_content(std::string content) {
  if (content.size() <= kBrowserContentBytes) return content;
  std::size_t end = kBrowserContentBytes;
  while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
  content.resize(end);
  return content + std::string(kTruncatedMark);
}

std::optional<Json> kv_value(const kernel::Kernel& core, const base::Uuid& ns,
                             const std::string& key) {
  const auto& memory = core.memory();
  if (!memory) return std::nullopt;
  auto got = memory->kv().kv_get(ns, key);
  if (!got || !*got) return std::nullopt;
  return **got;
}

}  // namespace

Response get_api_hands_instances_id_stats(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  constexpr std::string_view kPattern = "/api/hands/instances/:id/stats";
  auto found = find_instance(state, request, kPattern);
  if (!found) return std::move(found.error());
  const auto& instance = found->instance;
  auto definition = found->core->hands().registry().get_definition(instance.hand_id);
  if (!definition) {
    return api_error(404, request, std::string(kPattern), "Hand definition not found",
                     "Missing definition for hand '" + instance.hand_id + "'.",
                     "Reinstall or repair the hand package.");
  }
  const std::string instance_id = base::to_string(instance.instance_id);
  if (!instance.agent_id) {
    return Response::json(200, Json{{"hand_id", instance.hand_id},
                                    {"instance_id", instance_id},
                                    {"metrics", Json::object()}}
                                   .dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  Json metrics = Json::object();
  for (const auto& metric : definition->dashboard.metrics) {
    auto value = kv_value(*found->core, shared_namespace(), metric.memory_key);
    if (!value) value = kv_value(*found->core, *instance.agent_id, metric.memory_key);
    metrics[metric.label] = {{"format", metric.format}, {"value", value.value_or(Json(nullptr))}};
  }
  return Response::json(200, Json{{"agent_id", base::to_string(*instance.agent_id)},
                                  {"hand_id", instance.hand_id},
                                  {"instance_id", instance_id},
                                  {"metrics", std::move(metrics)},
                                  {"status", instance.status.text()}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response get_api_hands_instances_id_browser(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  constexpr std::string_view kPattern = "/api/hands/instances/:id/browser";
  auto found = find_instance(state, request, kPattern);
  if (!found) return std::move(found.error());
  const Json inactive = {{"active", false}};
  const auto& manager = found->core->browser_manager();
  if (!found->instance.agent_id || !manager) return Response::json(200, inactive.dump());
  const std::string agent_id = base::to_string(*found->instance.agent_id);
  // Only a session the agent opened itself is shown: this view never starts a browser.
  if (!manager->has_session(agent_id)) return Response::json(200, inactive.dump());
  // A session closed between the two commands leaves their members empty.
  std::string url;
  std::string title;
  std::string content;
  if (auto page = browser_data(*manager, agent_id, runtime::browser::ReadPageCommand{})) {
    url = text_member(*page, "url");
    title = text_member(*page, "title");
    content = cut_content(text_member(*page, "content"));
  }
  std::string screenshot;
  if (auto shot = browser_data(*manager, agent_id, runtime::browser::ScreenshotCommand{})) {
    screenshot = text_member(*shot, "image_base64");
  }
  return Response::json(200, Json{{"active", true},
                                  {"content", std::move(content)},
                                  {"screenshot_base64", std::move(screenshot)},
                                  {"title", std::move(title)},
                                  {"url", std::move(url)}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmiros::api
