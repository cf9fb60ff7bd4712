// Query strings of the graph-memory, trajectory, mission and terminal routes.
#include "velmiros/api/routes/route_queries.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmiros::api {
namespace {

// Gives "ok" or the error text for one query type. A nullopt query stands for a URL without a
// query string, which is not the same as an empty value.
template <class T>
std::string outcome(std::optional<std::string_view> query) {
  auto read = read_query<T>(query);
  return read ? "ok" : read.error().text();
}

// The table covers acceptance and refusal texts, and the reads after it cover the decoded values
// and each type's defaults.
TEST(RouteQueries, DefaultsRequiredKeysDuplicatesAndIntegers) {
  const std::string refused = "Failed to deserialize query string: ";
  struct Case {
    std::function<std::string(std::optional<std::string_view>)> read;
    std::optional<std::string_view> query;
    std::string expected;
  };
  // Keys are case-sensitive, so "Agent_id" is an unknown key that is ignored, not a duplicate. An
  // empty value still counts as present. "%2B5" decodes to "+5", which is a valid integer.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit limit can hold. The sign is
  // refused for the limit but allowed for since_seconds.
  const Case cases[] = {
      {outcome<GraphMemoryNodeSearchQuery>, "agent_id=a&q=x", "ok"},
      {outcome<GraphMemoryNodeSearchQuery>, "agent_id=a", refused + "missing field `q`"},
      {outcome<AgentIdQuery>, std::nullopt, refused + "missing field `agent_id`"},
      {outcome<OptionalAgentIdQuery>, std::nullopt, "ok"},
      {outcome<AgentIdQuery>, "agent_id=", "ok"},
      {outcome<AgentIdQuery>, "agent_id=a&agent_id=a", refused + "duplicate field `agent_id`"},
      {outcome<AgentIdQuery>, "agent_id=a&Agent_id=b&other=1", "ok"},
      {outcome<GraphMemoryAuditQuery>, "agent_id=a&limit=%2B5", "ok"},
      {outcome<GraphMemoryAuditQuery>, "agent_id=a&limit=-1",
       refused + "limit: invalid digit found in string"},
      {outcome<GraphMemoryAuditQuery>, "agent_id=a&limit=2.5",
       refused + "limit: invalid digit found in string"},
      {outcome<GraphMemoryAuditQuery>, "agent_id=a&limit=ten",
       refused + "limit: invalid digit found in string"},
      {outcome<GraphMemoryAuditQuery>, "agent_id=a&limit=18446744073709551616",
       refused + "limit: number too large to fit in target type"},
      {outcome<RecentFailuresQuery>, "agent_id=a&since_seconds=-60", "ok"},
      {outcome<TrajectoryListQuery>, "agent_id=a&since_recorded_at=x",
       refused + "since_recorded_at: invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.query), c.expected) << c.query.value_or("-");

  // Both "%20" and "+" decode to a space.
  auto search = read_query<GraphMemoryNodeSearchQuery>("agent_id=a%20b&q=x+y");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->agent_id, "a b");
  EXPECT_EQ(search->q, "x y");
  // The default limit belongs to the query type: 40 here, 200 for inspect, 50 for failures and
  // accounting, 100 for trajectories.
  EXPECT_EQ(search->limit, 40u);
  EXPECT_FALSE(search->project_id);
  auto inspect = read_query<GraphMemoryInspectQuery>("agent_id=a");
  EXPECT_EQ(inspect->scope, "agent_private");
  EXPECT_EQ(inspect->limit, 200u);
  auto failures = read_query<RecentFailuresQuery>("agent_id=a&since_seconds=-60");
  EXPECT_EQ(failures->limit, 50u);
  EXPECT_EQ(failures->since_seconds, -60);
  // 7,776,000 seconds are 90 days of 86,400 seconds.
  EXPECT_EQ(read_query<RecentFailuresQuery>("agent_id=a")->since_seconds, 7'776'000);
  auto trajectories = read_query<TrajectoryListQuery>("agent_id=a");
  EXPECT_EQ(trajectories->limit, 100u);
  EXPECT_FALSE(trajectories->since_recorded_at);
  EXPECT_EQ(read_query<GraphMemoryAuditQuery>("agent_id=a&limit=%2B5")->limit, 5u);
  // This type has no required key, so even a missing query string yields its defaults.
  EXPECT_EQ(read_query<GraphMemoryAccountingQuery>(std::nullopt)->limit, 50u);
}

}  // namespace
}  // namespace velmiros::api
