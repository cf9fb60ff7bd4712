// The comms routes.
#include "velmiros/api/routes/comms/comms_routes.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/comms/comms_events.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/env/env_u64.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kHistory = 500;
constexpr std::size_t kStreamBatch = 50;
constexpr std::size_t kMaxCommsMessageBytes = 65536;
constexpr auto kStreamPoll = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(15);

// The feeds name agents by id; the kept summaries are enough, where a copy of every entry with
// its manifest cost more than the feed (the stream makes one at every poll).
std::shared_ptr<const std::vector<kernel::AgentSummary>> agent_summaries(kernel::Kernel& core) {
  return core.agents().registry().summaries();
}

Response comms_json(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The feed's limit: a non-negative decimal (an optional "+"), 100 when unreadable, at most 500.
std::size_t feed_limit(const Request& request) {
  auto text = query_param(request, "limit");
  if (!text) return 100;
  auto parsed = base::parse_decimal_u64(*text);
  if (!parsed) return 100;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*parsed, 500));
}

}  // namespace

Response get_api_comms_topology(const std::shared_ptr<AppState>& state, Request&) {
  CommsTopology topology;
  auto core = state->kernel->core.lock();
  if (!core) return comms_json(200, to_json(topology));
  // Each entry is read in place, in the listing order.
  std::vector<std::pair<kernel::AgentId, std::vector<kernel::AgentId>>> children;
  core->agents().registry().read_each_entry([&](const kernel::AgentEntry& entry) {
    topology.nodes.push_back({base::to_string(entry.id), entry.name,
                              std::string(agent_state_display(entry.state)),
                              entry.manifest.model.model});
    if (!entry.children.empty()) children.emplace_back(entry.id, entry.children);
  });
  for (const auto& [parent, ids] : children) {
    for (const auto& child : ids) {
      topology.edges.push_back(
          {base::to_string(parent), base::to_string(child), TopologyEdgeKind::ParentChild});
    }
  }
  std::set<std::pair<std::string, std::string>> seen;
  if (core->event_bus()) {
    for (const auto& event : core->event_bus()->recent_events(kHistory)) {
      if (!std::holds_alternative<types::MessagePayload>(event.payload)) continue;
      const auto* target = std::get_if<kernel::EventTarget::Agent>(&event.target.value);
      if (!target) continue;
      std::string a = base::to_string(event.source);
      std::string b = base::to_string(target->agent_id);
      if (a == b) continue;
      auto key = a < b ? std::pair(a, b) : std::pair(b, a);
      if (!seen.insert(key).second) continue;
      topology.edges.push_back({std::move(a), std::move(b), TopologyEdgeKind::Peer});
    }
  }
  return comms_json(200, to_json(topology));
}

Response get_api_comms_events(const std::shared_ptr<AppState>& state, Request& request) {
  const std::size_t limit = feed_limit(request);
  std::vector<CommsEvent> feed;
  auto core = state->kernel->core.lock();
  if (core) {
    auto entries = agent_summaries(*core);
    if (core->event_bus()) {
      for (const auto& event : core->event_bus()->recent_events(kHistory)) {
        if (auto converted = comms_event_from_bus_event(event, *entries)) {
          feed.push_back(std::move(*converted));
        }
      }
    }
    std::set<std::string> noted;
    for (const auto& event : feed) noted.insert(event.id);
    if (core->audit_log()) {
      auto trail = core->audit_log()->audit_log_recent(kHistory);
      for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
        auto converted = comms_event_from_audit_entry(*it, *entries);
        if (converted && !noted.contains(converted->id)) feed.push_back(std::move(*converted));
      }
    }
  }
  std::ranges::stable_sort(
      feed, [](const CommsEvent& a, const CommsEvent& b) { return a.timestamp > b.timestamp; });
  if (feed.size() > limit) feed.resize(limit);
  // Each entry keeps its members in their declared order, as the stream writes them.
  std::string out = "[";
  for (const auto& event : feed) {
    if (out.size() > 1) out += ',';
    out += to_json_text(event);
  }
  out += ']';
  return Response::json(200, std::move(out));
}

Response get_api_comms_events_stream(const std::shared_ptr<AppState>& state, Request&) {
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  std::weak_ptr<kernel::Kernel> weak_core = state->kernel->core;
  reply.stream = [weak_core](BodyStream& out, std::stop_token stop) {
    std::uint64_t cursor = 0;
    if (auto core = weak_core.lock(); core && core->audit_log()) {
      auto newest = core->audit_log()->audit_log_recent(1);
      if (!newest.empty()) cursor = newest.back().seq;
    }
    auto last_write = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      const auto until = std::chrono::steady_clock::now() + kStreamPoll;
      while (std::chrono::steady_clock::now() < until) {
        if (stop.stop_requested() || out.client_gone()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto core = weak_core.lock();
      if (!core) return;
      auto entries = agent_summaries(*core);
      std::vector<memory::AuditEntry> batch;
      if (core->audit_log()) batch = core->audit_log()->audit_log_recent(kStreamBatch);
      core.reset();
      for (const auto& entry : batch) {
        if (entry.seq <= cursor) continue;
        auto converted = comms_event_from_audit_entry(entry, *entries);
        if (!converted) continue;
        if (!out.write("data: " + to_json_text(*converted) + "\n\n")) return;
        last_write = std::chrono::steady_clock::now();
      }
      if (!batch.empty()) cursor = std::max(cursor, batch.back().seq);
      if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
        if (!out.write(": ping\n\n")) return;
        last_write = std::chrono::steady_clock::now();
      }
    }
  };
  return reply;
}

constexpr std::string_view kSendPath = "/api/comms/send";

Response post_api_comms_send(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = kSendPath;
  auto body = read_api_body<CommsSendRequest>(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  const std::string request_id = request.request_id.value_or("unknown");
  auto core = state->kernel->core.lock();
  auto registered = [&](const base::Uuid& id) {
    return core && core->agents().registry().agent_entry_snapshot(id).has_value();
  };
  auto from = base::parse_uuid_any_form(body->from_agent_id);
  if (!from) {
    return api_error(400, request_id, std::string(kPath), "Invalid from_agent_id",
                     "from_agent_id must be a valid agent UUID.");
  }
  if (!registered(*from)) {
    return api_error(404, request_id, std::string(kPath), "Source agent not found",
                     "No agent registered for from_agent_id " + body->from_agent_id + ".",
                     "Use GET /api/agents to list agents.");
  }
  auto to = base::parse_uuid_any_form(body->to_agent_id);
  if (!to) {
    return api_error(400, request_id, std::string(kPath), "Invalid to_agent_id",
                     "to_agent_id must be a valid agent UUID.");
  }
  if (!registered(*to)) {
    return api_error(404, request_id, std::string(kPath), "Target agent not found",
                     "No agent registered for to_agent_id " + body->to_agent_id + ".",
                     "Use GET /api/agents to list agents.");
  }
  if (body->message.size() > kMaxCommsMessageBytes) {
    return api_error(413, request_id, std::string(kPath), "Message too large",
                     "Message body exceeds max size (64KB).");
  }
  // Who talks to whom: the message goes on the bus from its sender to its receiver, where the
  // feed and the graph find it.
  types::MessagePayload note;
  note.content = body->message.substr(0, text::floor_char_boundary(body->message, 200));
  note.role = types::MessageSenderRole::Agent;
  core->agents().publish_event(kernel::KernelEvent{*from, *to, std::move(note)});
  std::weak_ptr<kernel::Kernel> weak_core = core;
  return Response::later([weak_core, request_id, id = *to,
                          message = std::move(body->message)](ReplySink sink) mutable {
    auto failed = [sink, request_id](std::string text) {
      sink(api_error(500, request_id, std::string(kSendPath), "Message delivery failed",
                     std::move(text)));
    };
    auto core = weak_core.lock();
    if (!core) return failed("The kernel is shutting down");
    kernel::MessageRequest turn;
    turn.message = std::move(message);
    auto filed = core->submit_agent_message(
        id, std::move(turn), [sink, failed](kernel::KernelOpResult<kernel::TurnReport> outcome) {
          if (!outcome) return failed(outcome.error().text());
          const auto& result = outcome->result;
          sink(comms_json(200, Json{{"input_tokens", result.total_usage.input_tokens},
                                    {"ok", true},
                                    {"output_tokens", result.total_usage.output_tokens},
                                    {"response", result.response}}));
        });
    if (!filed) {
      failed(filed.error() == kernel::TurnRefusal::queue_full
                 ? "The agent already holds the most messages it can queue"
                 : "The kernel is shutting down");
    }
  });
}

std::optional<Json> stamp_task_payload(std::optional<Json> payload,
                                       const std::optional<std::string>& trace_id) {
  Json out = payload && !payload->is_null() ? std::move(*payload) : Json::object();
  if (trace_id) {
    if (out.is_object()) {
      Json orchestration = out.contains("orchestration") ? out["orchestration"] : Json::object();
      if (orchestration.is_object()) orchestration["trace_id"] = *trace_id;
      out["orchestration"] = std::move(orchestration);
    } else {
      out = Json{{"orchestration", {{"trace_id", *trace_id}}}};
    }
  }
  if (out.is_object() && out.empty()) return std::nullopt;
  return out;
}

Response post_api_comms_task(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/comms/task";
  auto body = read_api_body<CommsTaskRequest>(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  const std::string request_id = request.request_id.value_or("unknown");
  if (body->title.empty()) {
    return api_error(400, request_id, std::string(kPath), "Title required",
                     "Field `title` must be non-empty.");
  }
  auto payload = stamp_task_payload(std::move(body->payload), body->orchestration_trace_id);
  auto core = state->kernel->core.lock();
  if (!core || !core->memory()) {
    return api_error(500, request_id, std::string(kPath), "Failed to post task",
                     "The kernel is not running");
  }
  auto posted = core->memory()
                    ->enqueue_task_async(body->title, body->description, body->assigned_to,
                                         std::string("ui-user"), std::move(payload),
                                         body->priority.value_or(0))
                    .wait();
  if (!posted) {
    return api_error(500, request_id, std::string(kPath), "Failed to post task",
                     posted.error().text());
  }
  return comms_json(201, Json{{"ok", true}, {"task_id", *posted}});
}

}  // namespace velmiros::api
