// What the mission API shows of one mission: its detail, the hand-off of a feature, the feature
// and assertion exports, the Markdown summary and the hand-off timeline; and the live stream of
// mission events.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "routes/missions/mission_access.hpp"
#include "routes/missions/mission_stats.hpp"
#include "velmiros/api/routes/missions/mission_routes.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "vesk/mission/milestones.hpp"

namespace velmiros::api {
namespace {

namespace vmi = vesk::mission;
using missions::mission_reply;

// Asked of the bus before events are filtered by type, so the number of mission events replayed
// can be well below 100.
constexpr std::size_t kEventReplay = 100;
// The longest one wait for an event lasts, and so roughly how late an idle stream notices that its
// client has left.
constexpr auto kEventWait = std::chrono::milliseconds(250);
// The silence after which an idle stream writes a ping. It is checked when a wait ends without an
// event, so a ping can come up to about one wait later.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Holds no graph store: that is local to load_mission and is closed when it returns. The routes
// work on the loaded copy, while `agent` keeps the kernel alive for those that also need its
// memory.
struct LoadedMission {
  missions::MissionAgent agent;
  vmi::MissionSubgraph subgraph;
};

// The common steps of the document routes; a mission that does not load is 404 {"message"}.
std::expected<LoadedMission, Response> load_mission(const std::shared_ptr<AppState>& state,
                                                    const Request& request, bool with_error_code) {
  auto agent = missions::agent_from_query(state, request);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto store = missions::open_agent_graph_store(*agent);
  if (!store) return std::unexpected(std::move(store.error()));
  auto subgraph =
      vmi::load_mission_subgraph(*store, agent->id_text, missions::mission_id_param(request));
  if (!subgraph) {
    nlohmann::json body = {{"ok", false}, {"message", subgraph.error().text()}};
    // Only the detail route asks for the code; the other document routes send just `ok` and
    // `message`.
    if (with_error_code) body["error"] = "mission_not_found";
    return std::unexpected(mission_reply(404, body));
  }
  return LoadedMission{std::move(*agent), std::move(*subgraph)};
}

// Goes through the hand-off's own JSON writer and parses the text back, so the shape is defined in
// one place. With exceptions switched off, text that does not parse gives a discarded value and no
// throw.
nlohmann::json handoff_json(const types::Handoff& handoff) {
  std::string text;
  types::write_handoff_json(handoff, text);
  return nlohmann::json::parse(text, nullptr, false);
}

// A feature that cannot be converted becomes null and is not dropped, so positions hold: if the
// second of three fails, the result is [first, null, third].
nlohmann::json features_json(const std::vector<vmi::Feature>& features) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& feature : features) {
    auto value = vmi::feature_to_json_value(feature);
    out.push_back(value ? std::move(*value) : nlohmann::json(nullptr));
  }
  return out;
}

nlohmann::json assertions_json(const std::vector<vmi::Assertion>& assertions) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& assertion : assertions) out.push_back(vmi::assertion_to_json_value(assertion));
  return out;
}

}  // namespace

// Combines the loaded subgraph with statistics from the agent's memory. Parts that cannot be
// produced, the mission's own JSON or the statistics, are sent as null while the rest of the
// detail still goes out with 200.
Response get_api_missions_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto loaded = load_mission(state, request, true);
  if (!loaded) return std::move(loaded.error());
  const auto& sub = loaded->subgraph;
  nlohmann::json handoffs = nlohmann::json::array();
  for (const auto& handoff : sub.handoffs) handoffs.push_back(handoff_json(handoff));
  auto mission = vmi::mission_to_json_value(sub.mission);
  // Takes the saved record if there is one, else computes the figures without saving them, so
  // viewing a mission leaves its statistics record untouched.
  auto stats = missions::stored_or_computed_stats(loaded->agent.core->memory()->missions(),
                                                  loaded->agent.id_text,
                                                  missions::mission_id_param(request), sub);
  return mission_reply(
      200, {{"ok", true},
            {"mission", mission ? std::move(*mission) : nlohmann::json(nullptr)},
            {"features", features_json(sub.features)},
            {"assertions", assertions_json(sub.assertions)},
            {"handoffs", std::move(handoffs)},
            {"progress",
             vmi::mission_progress_json(vmi::mission_progress(sub.features, sub.assertions))},
            {"stats", stats ? missions::mission_stats_json(*stats) : nlohmann::json(nullptr)}});
}

Response get_api_missions_id_handoffs_feature(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  auto loaded = load_mission(state, request, false);
  if (!loaded) return std::move(loaded.error());
  const std::string& mission_id = missions::mission_id_param(request);
  const std::string feature_id = request.path_params["feature_id"];
  const auto& handoffs = loaded->subgraph.handoffs;
  // The first match in the subgraph's order wins if a feature has several hand-offs.
  auto found = std::ranges::find_if(
      handoffs, [&](const types::Handoff& h) { return h.feature_id == feature_id; });
  if (found == handoffs.end()) {
    return mission_reply(404, {{"ok", false},
                               {"error", "handoff_not_found"},
                               {"mission_id", mission_id},
                               {"feature_id", feature_id}});
  }
  return mission_reply(200, {{"ok", true},
                             {"mission_id", mission_id},
                             {"feature_id", feature_id},
                             {"handoff", handoff_json(*found)}});
}

// The export is the bare `features` object without `ok`; a mission with no features gives an empty
// array.
Response get_api_missions_id_features_json(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  auto loaded = load_mission(state, request, false);
  if (!loaded) return std::move(loaded.error());
  return mission_reply(200, {{"features", features_json(loaded->subgraph.features)}});
}

// Shaped like the feature export: a bare `assertions` object without `ok`, in the order in which
// the subgraph holds them.
Response get_api_missions_id_validation_state_json(const std::shared_ptr<AppState>& state,
                                                   Request& request) {
  auto loaded = load_mission(state, request, false);
  if (!loaded) return std::move(loaded.error());
  return mission_reply(200, {{"assertions", assertions_json(loaded->subgraph.assertions)}});
}

Response get_api_missions_id_mission_md(const std::shared_ptr<AppState>& state, Request& request) {
  auto loaded = load_mission(state, request, false);
  if (!loaded) return std::move(loaded.error());
  const auto& sub = loaded->subgraph;
  std::string text = "# Mission " + sub.mission.mission_id + "\n\n" + sub.mission.objective_md +
                     "\n\n## Features\n\n";
  // One bullet per feature, in the form "- **id** (status): description". A mission without
  // features ends after the heading.
  for (const auto& feature : sub.features) {
    text += "- **" + feature.feature_id + "** (" +
            std::string(vmi::feature_status_display(feature.status)) + "): " + feature.description +
            "\n";
  }
  // Markdown source, never markup: a browser shows it as text.
  return Response::text(200, std::move(text), "text/markdown; charset=utf-8");
}

// Entries keep the order of the subgraph's hand-offs. No sorting is done here and no time is sent,
// so a client has only the array order to go by.
Response get_api_missions_id_timeline(const std::shared_ptr<AppState>& state, Request& request) {
  auto loaded = load_mission(state, request, false);
  if (!loaded) return std::move(loaded.error());
  nlohmann::json timeline = nlohmann::json::array();
  for (const auto& handoff : loaded->subgraph.handoffs) {
    timeline.push_back({{"kind", "handoff"},
                        {"feature_id", handoff.feature_id},
                        {"agent_id", handoff.agent_id},
                        {"summary", handoff.salient_summary}});
  }
  return mission_reply(200, {{"ok", true},
                             {"mission_id", missions::mission_id_param(request)},
                             {"timeline", std::move(timeline)}});
}

Response get_api_missions_events_stream(const std::shared_ptr<AppState>& state, Request&) {
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  auto core = state->kernel->core.lock();
  if (!core) {
    // With the kernel gone the client still gets a 200 event stream, but one that ends at once
    // without an event.
    reply.stream = [](BodyStream&, std::stop_token) {};
    return reply;
  }
  auto history = core->event_bus()->recent_events(kEventReplay);
  // The stream writes this list front to back before it turns to live events, so the order set
  // here is the order the client sees.
  std::ranges::reverse(history);
  // Subscribed now and not inside the stream function, so events published before that function
  // starts can already be received. The lambda shares ownership, which keeps the subscription open
  // as long as the stream function exists.
  auto receiver = std::make_shared<kernel::EventReceiver>(core->event_bus()->subscribe_all());
  reply.stream = [history = std::move(history), receiver](BodyStream& out, std::stop_token stop) {
    // The mission events of every agent, a removed one's included: the trail stays readable.
    auto send = [&](const kernel::Event& event) {
      // Skipping an event counts as success. False means that a write failed, on which the callers
      // end the stream.
      if (!std::holds_alternative<types::MissionEvent>(event.payload)) return true;
      // The blank line ends a server-sent event; without it the client would keep waiting for more
      // of the same one.
      return out.write("data: " + kernel::event_json(event) + "\n\n");
    };
    for (const auto& event : history) {
      if (!send(event)) return;
    }
    auto last_write = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && !out.client_gone()) {
      // Returns with an event, or with an error after at most 250 ms, so the loop condition is
      // tested again even when the bus is silent.
      auto next = receiver->recv(kEventWait, stop);
      if (next) {
        if (!send(*next)) return;
        // Events of other types wrote nothing to the client, so they must not postpone the next
        // ping.
        if (std::holds_alternative<types::MissionEvent>(next->payload)) {
          last_write = std::chrono::steady_clock::now();
        }
        continue;
      }
      // Events a slow reader missed are skipped; a closed bus ends the stream.
      if (next.error().kind == base::WaitError::closed) return;
      // With the last write at 0 s and no events, waits of 250 ms pass until 15 s is reached, then
      // one ping goes out and the count starts again. A line beginning with a colon is a comment
      // in the event stream format, which clients ignore.
      if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
        if (!out.write(":ping\n\n")) return;
        last_write = std::chrono::steady_clock::now();
      }
    }
  };
  return reply;
}

}  // namespace velmiros::api
