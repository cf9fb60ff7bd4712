// POST /api/agents/{id}/message: reads the body, checks the agent id and the size of the text,
// hands the message to the kernel (`submit_chat_message`) and shapes its reply.
#include "velmiros/api/routes/agents/agent_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/agents/message_reply_json.hpp"
#include "routes/agents/message_request_body.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/turns/chat_message.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

constexpr std::string_view kTooLargeHint = "Shorten the prompt or split attachments across turns.";

// The framework's JSON extraction of the body: a body that is no readable `MessageRequest`
// never reaches the handler's checks.
std::expected<MessageRequest, types::JsonBodyRejection> read_message_request(
    const Request& request) {
  auto content_type = request.headers.first("content-type");
  if (!content_type || !types::is_json_content_type(*content_type)) {
    return std::unexpected(types::json_content_type_rejection());
  }
  // The usual plain body is read without a tree; anything else by the full reader, whose
  // refusals the route answers with.
  if (auto plain = read_plain_message_json(request.body)) return std::move(*plain);
  return read_message_json(request.body);
}

}  // namespace

std::expected<MessageRequest, Response> read_message_body(const Request& request) {
  auto body = read_message_request(request);
  if (!body) return std::unexpected(Response::text(body.error().status, body.error().text));
  return std::move(*body);
}

namespace {

Response too_large(const std::string& request_id, std::string detail) {
  return api_error(413, request_id, std::string(routes::kMessagePath), "Message too large",
                   std::move(detail), std::string(kTooLargeHint));
}

Response agent_not_found(const std::string& request_id, const std::string& id_text) {
  return api_error(404, request_id, std::string(routes::kMessagePath), "Agent not found",
                   "No agent registered for id " + id_text + ".",
                   "Spawn an agent or pick a valid id from GET /api/agents.");
}

// What the reply of a message needs once its turn has ended.
struct MessageReplyContext {
  std::string request_id;
  std::string id_text;
};

Response shutting_down_reply(const MessageReplyContext& reply) {
  return routes::turn_refusal(kernel::TurnRefusal::shutting_down, reply.request_id,
                              routes::kMessagePath, reply.id_text);
}

Response refusal_reply(const MessageReplyContext& context, kernel::ChatRefusal refusal) {
  switch (refusal) {
    case kernel::ChatRefusal::agent_not_found:
      return agent_not_found(context.request_id, context.id_text);
    case kernel::ChatRefusal::too_large:
      return too_large(context.request_id, "Message exceeds 65536 bytes after attachments.");
    case kernel::ChatRefusal::empty:
      return routes::empty_message(context.request_id, routes::kMessagePath);
    case kernel::ChatRefusal::queue_full:
      return routes::turn_refusal(kernel::TurnRefusal::queue_full, context.request_id,
                                  routes::kMessagePath, context.id_text);
    case kernel::ChatRefusal::shutting_down:
      break;
  }
  return shutting_down_reply(context);
}

Response message_reply(const MessageReplyContext& context,
                       kernel::KernelOpResult<kernel::ChatReply>& chat) {
  if (!chat) {
    if (!chat.error().boot_failed &&
        chat.error().error.kind == kernel::KernelErrorKind::ShuttingDown) {
      return shutting_down_reply(context);
    }
    logger().warn("send_message failed for agent " + context.id_text + ": " + chat.error().text());
    return routes::kernel_error_response(context.request_id, routes::kMessagePath, chat.error());
  }
  // The value is made and dumped only for a reply the direct text refuses (text that is not
  // UTF-8), so that such a reply fails as it always has.
  if (auto text = message_reply_text(*chat)) return Response::json(200, std::move(*text));
  return Response::json(200, message_reply_value(*chat).dump());
}

}  // namespace

Response post_api_agent_message(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = read_message_request(request);
  if (!body) return Response::text(body.error().status, body.error().text);
  const std::string& id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) {
    return api_error(400, request, std::string(routes::kMessagePath), "Invalid agent ID",
                     "Agent id must be a valid UUID.",
                     "Use the id from GET /api/agents or the dashboard agent list.");
  }
  MessageReplyContext context{.request_id = request.request_id.value_or("unknown"),
                              .id_text = id_text};
  if (body->message.size() > kMaxMessageBytes) {
    return too_large(context.request_id, "Message exceeds 65536 bytes.");
  }
  std::weak_ptr<kernel::Kernel> weak_core = state->kernel->core;
  if (weak_core.expired()) return agent_not_found(context.request_id, context.id_text);

  // The kernel prepares the turn and runs it on its turn executor; this thread returns once
  // the turn is filed and the reply is written when the turn ends. A message with attachments
  // reads them from the uploads while its turn is prepared: on a network thread, a worker
  // prepares and files it.
  std::function<void(std::function<void()>)> on_worker;
  if (!body->attachments.empty()) on_worker = request.run_on_worker;
  // The context is moved in, not copied: the turn's completion takes the one copy made of it,
  // as a refusal still answers with it here.
  auto file = [context = std::move(context), weak_core, uploads = state->uploads, id = *id,
               message = std::move(*body)](ReplySink sink) mutable {
    auto core = weak_core.lock();
    if (!core) return sink(shutting_down_reply(context));
    // Shared with the turn's completion rather than copied into it (a copy of a sink copies
    // every finish of the layers the reply passed): a refusal still answers through it here.
    auto shared_sink = std::make_shared<ReplySink>(std::move(sink));
    auto filed = kernel::submit_chat_message(
        core, id, std::move(message), std::move(uploads),
        [context, sink = shared_sink](kernel::KernelOpResult<kernel::ChatReply>&& chat) {
          try {
            (*sink)(message_reply(context, chat));
          } catch (const std::exception& e) {
            logger().error("message reply failed", {{"error", e.what()}});
            (*sink)(Response::text(500, "Internal Server Error"));
          }
        });
    if (!filed) (*shared_sink)(refusal_reply(context, filed.error()));
  };
  if (!on_worker) return Response::later(std::move(file));
  return Response::later(
      [on_worker = std::move(on_worker), file = std::make_shared<decltype(file)>(std::move(file))](
          ReplySink sink) { on_worker([file, sink] { (*file)(sink); }); });
}

}  // namespace velmiros::api
