// GET /api/agents/{id}/session: pages through the visible transcript of an agent's session.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/messages/role_label.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

constexpr std::string_view kSessionPath = "/api/agents/:id/session";

// An unsigned decimal query value; anything else reads as absent.
std::optional<std::uint64_t> query_number(const Request& request, std::string_view key) {
  auto digits = query_param(request, key);
  if (!digits || digits->empty() || digits->size() > 19 ||
      digits->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*digits);
}

// A UUID-shaped id from the image's content, so each image is stored once.
std::string image_upload_id(const types::ContentBlock::Image& image) {
  std::string hex = runtime::sha256_hex(image.media_type + '\0' + image.data).substr(0, 32);
  hex[12] = '4';
  hex[16] = "89ab"[(hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0') & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The image object of a stored image, or nothing when its data is not Base64.
std::optional<nlohmann::json> store_session_image(kernel::UploadRegistry& uploads,
                                                  const types::ContentBlock::Image& image) {
  auto bytes = base::base64_decode_canonical(image.data);
  if (!bytes) return std::nullopt;
  const std::string id = image_upload_id(image);
  const auto slash = image.media_type.rfind('/');
  const std::string filename =
      "image." +
      (slash == std::string::npos ? image.media_type : image.media_type.substr(slash + 1));
  std::error_code ec;
  if (!std::filesystem::exists(uploads.folder / id, ec)) {
    if (kernel::ensure_private_folder(uploads.folder)) {
      // Failing, the image stays listed and in its session; its download then answers that the
      // file is missing.
      (void)base::write_file_atomic(
          uploads.folder / id, *bytes,
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  uploads.entries.insert_or_assign(
      id, kernel::UploadEntry{filename, image.media_type, std::nullopt,
                              kernel::upload_expiry_for_content_type(image.media_type)});
  return nlohmann::json{{"file_id", id}, {"filename", filename}};
}

}  // namespace

nlohmann::json clone_json_depth_limited(const nlohmann::json& value) {
  if (memory::measure_json_depth(value) <= kJsonNestingLimit) return value;
  return nlohmann::json{{"max_depth_allowed", kJsonNestingLimit},
                        {"truncation", "json_depth_exceeded"}};
}

nlohmann::json build_session_message_view(const std::vector<types::Message>& messages,
                                          kernel::UploadRegistry* uploads) {
  nlohmann::json out = nlohmann::json::array();
  struct ToolPlace {
    std::optional<std::size_t> message;
    std::size_t tool = 0;
  };
  std::map<std::string, ToolPlace, std::less<>> index;
  for (const auto& message : messages) {
    if (message.visibility == types::Visibility::llm_only) continue;
    std::vector<std::string> texts;
    nlohmann::json tools = nlohmann::json::array();
    nlohmann::json images = nlohmann::json::array();
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      texts.push_back(*text);
    } else {
      for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
        if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) {
          texts.push_back(t->text);
        } else if (const auto* image = std::get_if<types::ContentBlock::Image>(&block.value)) {
          texts.emplace_back("[Image]");
          if (uploads) {
            if (auto stored = store_session_image(*uploads, *image)) images.push_back(*stored);
          }
        } else if (const auto* use = std::get_if<types::ContentBlock::ToolUse>(&block.value)) {
          tools.push_back({{"expanded", false},
                           {"input", clone_json_depth_limited(use->input)},
                           {"name", use->name},
                           {"running", false}});
          index[use->id] = ToolPlace{std::nullopt, tools.size() - 1};
        }
      }
    }
    std::string content;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) content += '\n';
      content += texts[i];
    }
    if (content.empty() && tools.empty()) continue;
    for (auto& [id, place] : index) {
      if (!place.message) place.message = out.size();
    }
    nlohmann::json object = {{"content", content}, {"role", types::role_label(message.role)}};
    if (!tools.empty()) object["tools"] = std::move(tools);
    if (!images.empty()) object["images"] = std::move(images);
    if (message.host_meta) object["host_meta"] = clone_json_depth_limited(*message.host_meta);
    out.push_back(std::move(object));
  }
  for (const auto& message : messages) {
    if (message.visibility == types::Visibility::llm_only) continue;
    const auto* blocks = std::get_if<std::vector<types::ContentBlock>>(&message.content);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      const auto* result = std::get_if<types::ContentBlock::ToolResult>(&block.value);
      if (!result) continue;
      auto it = index.find(result->tool_use_id);
      if (it == index.end() || !it->second.message || *it->second.message >= out.size()) continue;
      auto& object = out[*it->second.message];
      if (!object.contains("tools") || it->second.tool >= object["tools"].size()) continue;
      auto& tool = object["tools"][it->second.tool];
      tool["result"] = result->content;
      tool["is_error"] = result->is_error;
    }
  }
  return out;
}

namespace {

// The native-inference session bound to the conversation, as the developer view shows it.
nlohmann::json infer_dev_json(const memory::PersistedInferControlPlane& plane) {
  const std::string id = base::to_string(plane.infer_session_id);
  return {{"bundle_version", plane.bundle_version},
          {"infer_base_url", plane.infer_base_url},
          {"infer_session_id", id},
          {"infer_session_id_short", id.substr(0, 8) + "\u2026"}};
}

}  // namespace

Response get_api_agent_session(const std::shared_ptr<AppState>& state, Request& request) {
  auto limit = query_number(request, "limit");
  if (limit) *limit = std::clamp<std::uint64_t>(*limit, 1, 1000);
  auto before = query_number(request, "before");
  const std::string id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) {
    return api_error(400, request, std::string(kSessionPath), "Invalid agent ID",
                     "Agent id must be a valid UUID.", "Use GET /api/agents to list ids.");
  }
  auto core = state->kernel->core.lock();
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) {
    return api_error(404, request, std::string(kSessionPath), "Agent not found",
                     "No agent registered for id " + id_text + ".",
                     "Spawn an agent or pick a valid id from GET /api/agents.");
  }
  const bool loop_active = core->agents().has_running_turn(*id);
  auto session = core->memory()->sessions().get_session(entry->session_id);
  if (!session) {
    std::string error = session.error().text();
    logger().warn("Session load failed for agent " + id_text + ": " + error);
    return api_error(500, request, std::string(kSessionPath), "Session load failed",
                     std::move(error), "Check database health and GET /api/health/detail.");
  }
  if (!*session) {
    nlohmann::json empty = {{"agent_id", base::to_string(*id)},
                            {"context_window_tokens", 0},
                            {"has_more", false},
                            {"loop_active", loop_active},
                            {"message_count", 0},
                            {"messages", nlohmann::json::array()},
                            {"oldest_index", 0},
                            {"session_id", base::to_string(entry->session_id)},
                            {"total_visible_messages", 0}};
    return Response::json(200, empty.dump());
  }
  const auto& s = **session;
  nlohmann::json view = build_session_message_view(s.messages, state->uploads.get());
  const std::uint64_t total = view.size();
  const std::uint64_t end = before ? std::min(*before, total) : total;
  const std::uint64_t start = limit && end > *limit ? end - *limit : 0;
  nlohmann::json page = nlohmann::json::array();
  for (std::uint64_t i = start; i < end; ++i) page.push_back(std::move(view[i]));
  nlohmann::json reply = {{"agent_id", base::to_string(s.agent_id)},
                          {"context_window_tokens", s.context_window_tokens},
                          {"has_more", start > 0},
                          {"label", s.label ? nlohmann::json(*s.label) : nlohmann::json(nullptr)},
                          {"loop_active", loop_active},
                          {"message_count", s.messages.size()},
                          {"messages", std::move(page)},
                          {"oldest_index", start},
                          {"session_id", base::to_string(s.id)},
                          {"total_visible_messages", total}};
  if (routes::dev_infer_session_requested(request) && s.infer_control_plane) {
    reply["infer_dev"] = infer_dev_json(*s.infer_control_plane);
  }
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
