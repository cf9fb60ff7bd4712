// Choosing between the stateless infer call and a server-side session for one turn.
#include "velmiros/runtime/drivers/native_infer_sessions.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

// The logger is built on the first call and shared afterwards; the language makes that first
// construction safe across threads.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::agent_loop");
  return instance;
}

void warn(std::string_view message, const InferSessionChoice& choice, const std::string& error) {
  logger().warn(std::string(message), {{"agent", choice.agent_name}, {"error", error}});
}

// The id is a separate argument because the first turn on a new session uses a fresh one, while a
// turn on a stored session uses the request's own. The version and content hash name the bundle
// state the turn expects.
InferSessionTurnRequest turn_body(const InferRequest& request, std::optional<base::Uuid> id,
                                  std::uint64_t version, const std::string& content_hash,
                                  const InferSessionChoice& choice) {
  InferSessionTurnRequest turn;
  turn.tenant_id = request.tenant_id;
  turn.messages = request.messages;
  turn.request_id = id;
  turn.expected_bundle_version = version;
  turn.bundle_content_hash = content_hash;
  turn.tool_patch = choice.tool_patch;
  turn.mid_workflow = request.mid_workflow;
  return turn;
}

// Records everything a later call needs to decide between reuse, patch and replacement: the server
// address, the fingerprint and the baseline request. It serves both newly created and patched
// sessions.
memory::PersistedInferControlPlane plane_of(const NativeInferClient& client,
                                            const InferRequest& request,
                                            const InferSessionCreateResponse& reply) {
  memory::PersistedInferControlPlane plane;
  plane.infer_session_id = reply.session_id;
  plane.bundle_version = reply.bundle_version;
  plane.bundle_content_hash = reply.bundle_content_hash;
  plane.snapshot_content_hash = reply.snapshot_content_hash;
  plane.static_fingerprint = infer_static_fingerprint(request);
  plane.infer_base_url = client.base_url;
  // The baseline is what a later patch compares: the static part. The conversation goes with
  // each turn and is not kept in the stored session record.
  InferRequest baseline = request;
  baseline.messages.clear();
  plane.baseline_infer_request_json = write_infer_request(baseline);
  return plane;
}

// The turn on a session the stored control plane names (reused or just patched).
std::expected<InferResponse, LlmError> turn_on_stored(
    const NativeInferClient& client, const InferRequest& request,
    std::optional<memory::PersistedInferControlPlane>& plane,
    const std::optional<StreamEventSender>& events, const InferSessionChoice& choice,
    bool* session_reused) {
  // The plane must hold a value here; both callers check that first. Its version and hash go with
  // the turn, so after a patch the updated ones are used.
  auto reply = infer_session_turn(client, plane->infer_session_id,
                                  turn_body(request, request.request_id, plane->bundle_version,
                                            plane->bundle_content_hash, choice),
                                  events);
  if (reply) {
    // Set only after the turn succeeded, so the stateless fallback below does not count as reuse.
    if (session_reused) *session_reused = true;
    return reply;
  }
  warn(
      "infer session turn failed \u2014 clearing persisted control-plane session and falling "
      "back to stateless infer",
      choice, reply.error().text());
  // With the plane emptied, the next call in session mode creates a new session instead of trying
  // this one again.
  plane.reset();
  return infer_stream_call(client, request, events);
}

// A patch of the stored session to the current request; false when none could be sent or it
// failed (the session is then replaced).
bool patched(const NativeInferClient& client, const InferRequest& request,
             std::optional<memory::PersistedInferControlPlane>& plane,
             const InferSessionChoice& choice, std::optional<std::string>& expires_at) {
  // Each early return leaves the plane as it was, so the caller still has the old session's id and
  // address to delete it.
  if (!plane->baseline_infer_request_json) return false;
  auto baseline = read_infer_request(*plane->baseline_infer_request_json);
  if (!baseline) return false;
  auto patch = build_infer_session_patch(*baseline, request, plane->bundle_version);
  if (!patch) return false;
  auto reply = patch_infer_session(client, plane->infer_session_id, *patch);
  if (!reply) {
    warn("infer session PATCH failed \u2014 recreating session", choice, reply.error().text());
    return false;
  }
  auto updated = plane_of(client, request, *reply);
  // The session keeps its stored id; the version and hashes come from the patch reply. The
  // fingerprint and baseline now describe the current request, so an unchanged next request is
  // reused without another patch.
  updated.infer_session_id = plane->infer_session_id;
  plane = std::move(updated);
  expires_at = reply->expires_at;
  return true;
}

// Tries the options in order: a turn on the stored session when the fingerprint matches, then a
// patch followed by a turn, then a new session. Failures of a turn or of the creation end in a
// stateless call.
std::expected<InferResponse, LlmError> infer_in_session(
    const NativeInferClient& client, const InferRequest& request,
    std::optional<memory::PersistedInferControlPlane>& control_plane,
    std::optional<StreamEventSender> events, const InferSessionChoice& choice, bool* session_reused,
    std::optional<std::string>& expires_at) {
  if (!choice.session_mode) {
    control_plane.reset();
    return infer_stream_call(client, request, events);
  }
  const std::string fingerprint = infer_static_fingerprint(request);
  // False when there is no plane, which also guards the access to it in the conditions below.
  const bool same_server = control_plane && control_plane->infer_base_url == client.base_url;
  if (same_server && control_plane->static_fingerprint == fingerprint) {
    return turn_on_stored(client, request, control_plane, events, choice, session_reused);
  }
  if (same_server && patched(client, request, control_plane, choice, expires_at)) {
    return turn_on_stored(client, request, control_plane, events, choice, session_reused);
  }
  // Replace: the old session (on this or another server) goes first. The key goes only to
  // the configured server, never to an address a stored record names.
  if (auto old = std::exchange(control_plane, std::nullopt)) {
    // The exchange has already emptied the plane, so the fallbacks further down return without a
    // stored session. The result of the deletion is not examined, and the replacement goes on
    // regardless.
    delete_infer_session(
        native_infer_client(old->infer_base_url, same_server ? client.api_key : std::nullopt,
                            client.http),
        old->infer_session_id, request.tenant_id);
  }
  auto created = create_infer_session(client, request);
  if (!created) {
    warn("infer session create failed \u2014 falling back to stateless infer", choice,
         created.error().text());
    return infer_stream_call(client, request, events);
  }
  // The create body carries the request's own id, and this first turn gets a new one.
  auto first = infer_session_turn(client, created->session_id,
                                  turn_body(request, base::new_uuid_v4(), created->bundle_version,
                                            created->bundle_content_hash, choice),
                                  events);
  if (!first) {
    // The session just created is not recorded anywhere yet, so it is deleted here before its id
    // is lost.
    delete_infer_session(client, created->session_id, request.tenant_id);
    warn("infer session first turn failed \u2014 falling back to stateless infer", choice,
         first.error().text());
    return infer_stream_call(client, request, events);
  }
  // The plane is stored only once the first turn has succeeded. The reuse flag remains false on
  // this path.
  control_plane = plane_of(client, request, *created);
  expires_at = created->expires_at;
  return first;
}

}  // namespace

std::expected<InferResponse, LlmError> infer_with_session(
    const NativeInferClient& client, const InferRequest& request,
    std::optional<memory::PersistedInferControlPlane>& control_plane,
    std::optional<StreamEventSender> events, const InferSessionChoice& choice, bool* session_reused,
    std::optional<std::string>* expires_at) {
  // Cleared up front, because the paths below only ever set it to true.
  if (session_reused) *session_reused = false;
  // Starts from the caller's value, so plain reuse keeps the known expiry; only a patch or a new
  // session replaces it.
  std::optional<std::string> expiry = expires_at ? *expires_at : std::nullopt;
  auto reply = infer_in_session(client, request, control_plane, std::move(events), choice,
                                session_reused, expiry);
  // The expiry belongs to the plane: a dropped plane takes it along.
  if (expires_at) *expires_at = control_plane ? std::move(expiry) : std::nullopt;
  return reply;
}

}  // namespace velmiros::runtime
