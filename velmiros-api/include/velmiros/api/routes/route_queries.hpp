// The query-string parameters of the graph-memory, trajectory, mission, compression-profile,
// terminal and home-listing routes, read into their records before a route's own code runs. Each
// key is matched whole; other keys are skipped; a key given twice, a missing required key or an
// integer that does not parse refuses the request ("Failed to deserialize query string: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

struct AgentIdQuery {
  std::string agent_id;
};
VELMIROS_RECORD(AgentIdQuery, agent_id)

struct OptionalAgentIdQuery {
  std::optional<std::string> agent_id;
};
VELMIROS_RECORD(OptionalAgentIdQuery, agent_id)

// GET /api/velmiros-home/list: the folder to list, relative to the home (none: the home).
struct VelmirosHomeListQuery {
  std::optional<std::string> path;
};
VELMIROS_RECORD(VelmirosHomeListQuery, path)

// GET /api/agents/{id}: the comma-separated parts of the reply to leave out.
struct AgentDetailQuery {
  std::optional<std::string> omit;
};
VELMIROS_RECORD(AgentDetailQuery, omit)

struct GraphMemoryAccountingQuery {
  std::uint64_t limit = 50;
  std::optional<std::string> agent_id;
};
VELMIROS_RECORD(GraphMemoryAccountingQuery, limit, agent_id)

struct GraphMemoryNodeSearchQuery {
  std::string agent_id;
  std::string q;
  std::uint64_t limit = 40;
  std::optional<std::string> project_id;
};
VELMIROS_RECORD(GraphMemoryNodeSearchQuery, agent_id, q, limit, project_id)

struct GraphMemoryFailureSearchQuery {
  std::string agent_id;
  std::string q;
  std::uint64_t limit = 40;
};
VELMIROS_RECORD(GraphMemoryFailureSearchQuery, agent_id, q, limit)

struct GraphMemoryAuditQuery {
  std::string agent_id;
  std::uint64_t limit = 100;
};
VELMIROS_RECORD(GraphMemoryAuditQuery, agent_id, limit)

struct GraphMemoryInspectQuery {
  std::string agent_id;
  std::string scope = "agent_private";
  std::uint64_t limit = 200;
};
VELMIROS_RECORD(GraphMemoryInspectQuery, agent_id, scope, limit)

struct ImprovementProposalsQuery {
  std::string agent_id;
  std::uint64_t limit = 50;
};
VELMIROS_RECORD(ImprovementProposalsQuery, agent_id, limit)

struct RecentFailuresQuery {
  std::string agent_id;
  std::uint64_t limit = 50;
  std::int64_t since_seconds = 7'776'000;  // 90 days
};
VELMIROS_RECORD(RecentFailuresQuery, agent_id, limit, since_seconds)

struct TrajectoryListQuery {
  std::string agent_id;
  std::uint64_t limit = 100;
  std::optional<std::int64_t> since_recorded_at;
};
VELMIROS_RECORD(TrajectoryListQuery, agent_id, limit, since_recorded_at)

// Every record's `agent_id` is required unless it is optional; nothing else is required but `q`.
template <class T>
requires std::is_same_v<T, AgentIdQuery> || std::is_same_v<T, GraphMemoryNodeSearchQuery> ||
    std::is_same_v<T, GraphMemoryFailureSearchQuery> || std::is_same_v<T, GraphMemoryAuditQuery> ||
    std::is_same_v<T, GraphMemoryInspectQuery> || std::is_same_v<T, ImprovementProposalsQuery> ||
    std::is_same_v<T, RecentFailuresQuery> || std::is_same_v<T, TrajectoryListQuery>
        document::RecordRules velmiros_record_rules(const T*) {
  if constexpr (requires(T t) { t.q; }) return {.required = {"agent_id", "q"}};
  return {.required = {"agent_id"}};
}

// The decoded key and value pairs of a query string, in order ("+" is a space).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The percent-decoded value of the first query parameter with this name.
std::optional<std::string> query_param(const Request& request, std::string_view key);

// A decimal integer with an optional leading "+" (and "-" when signed) that fits 64 bits.
std::expected<document::Value, document::ReadError> query_integer(std::string_view text,
                                                                  bool is_signed);

namespace detail {
template <class M>
struct QueryField {
  using type = M;
};
template <class M>
struct QueryField<std::optional<M>> {
  using type = M;
};
}  // namespace detail

// Reads the record from the query (none: an empty query); a refusal is InvalidInput.
template <class T>
ApiOpResult<T> read_query(std::optional<std::string_view> query) {
  constexpr std::string_view kRefusal = "Failed to deserialize query string: ";
  document::Table table;
  for (auto& [key, text] : query_pairs(query.value_or(std::string_view()))) {
    std::optional<document::ReadError> error;
    document::Value value{text};
    boost::mp11::mp_for_each<document::RecordMembers<T>>([&](auto member) {
      if (member.name != key) return;
      using M = typename detail::QueryField<
          std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>>::type;
      if constexpr (std::is_integral_v<M>) {
        auto number = query_integer(text, std::is_signed_v<M>);
        if (number) {
          value = std::move(*number);
        } else {
          error = std::move(number.error().in_key(key));
        }
      }
    });
    if (error) {
      return std::unexpected(ApiOpError::invalid_input(
          std::string(kRefusal) + error->dotted_path() + ": " + error->message));
    }
    table.emplace_back(std::move(key), std::move(value));
  }
  auto record = document::read_record<T>(document::Value(std::move(table)), document::kTextReading);
  if (!record) {
    const auto& e = record.error();
    return std::unexpected(ApiOpError::invalid_input(
        std::string(kRefusal) + (e.key_path.empty() ? "" : e.dotted_path() + ": ") + e.message));
  }
  return std::move(*record);
}

}  // namespace velmiros::api
