// GET /api/agents/{id}/deliveries: the latest receipts of an agent's outbound channel messages,
// newest first, for an agent named by id or by name.
#include <charconv>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

// The agent reference is tried as a UUID first and looked up as a name only when it does not
// parse. A well-formed UUID is not checked against the registry, so an id with no receipts gets a
// 200 with an empty list, not a 404. Without a kernel, names cannot be resolved and end in the
// 404, while a UUID again gets the empty list.
constexpr std::string_view kDeliveriesPath = "/api/agents/:id/deliveries";

// Digits, optionally led by one "+", fitting 64 bits; 50 otherwise; never above 500.
std::size_t delivery_limit(const std::optional<std::string>& text) {
  // Stays at 50 unless the whole text passes the test below, so a malformed limit is never an
  // error.
  std::uint64_t limit = 50;
  if (text) {
    std::string_view digits = *text;
    // std::from_chars accepts no leading plus, so one is removed by hand; "++5" keeps its second
    // plus and falls back to 50.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Reaching the end of the text rules out "12abc", and the error code rules out numbers beyond
    // 64 bits, which therefore give 50 and not 500.
    if (!digits.empty() && ec == std::errc{} && ptr == end &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      limit = value;
    }
  }
  // "+20" gives 20, "900" gives 500 and "0" stays 0. The cap comes before the cast, so the value
  // fits any std::size_t.
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, 500));
}

}  // namespace

Response get_api_agents_id_deliveries(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& ref = routes::id_param(request);
  auto core = routes::kernel_of(state);
  std::optional<kernel::AgentId> id = base::parse_uuid_any_form(ref);
  if (!id && core) {
    if (auto entry = core->agents().registry().find_agent_entry_by_name(ref)) id = entry->id;
  }
  if (!id) {
    return api_error(404, request, std::string(kDeliveriesPath), "Agent not found",
                     "No agent matches id or name `" + ref + "`.",
                     "Use GET /api/agents to list agents.");
  }
  // Made an array explicitly, so that no receipts print as [] and not as null.
  nlohmann::json receipts = nlohmann::json::array();
  if (core) {
    for (const auto& r :
         core->delivery_receipts().latest(*id, delivery_limit(query_param(request, "limit")))) {
      receipts.push_back({{"message_id", r.message_id},
                          {"channel", r.channel},
                          {"recipient", r.recipient},
                          {"status", r.status},
                          {"timestamp", api_timestamp(r.timestamp)},
                          {"error", r.error ? nlohmann::json(*r.error) : nullptr}});
    }
  }
  // The id is printed from its parsed form, so a caller who asked by name learns it here. The
  // count is that of the receipts returned, after the limit.
  nlohmann::json reply = {
      {"agent_id", base::to_string(*id)}, {"count", receipts.size()}, {"receipts", receipts}};
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
