// The readiness snapshot and repository-intelligence detection, and the served endpoint's
// messages.
#include "velmiros/runtime/mcp/mcp_readiness.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/mcp/mcp_server.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// Feeds hand-built tool rows to the readiness snapshot and hand-built JSON requests to the served
// endpoint, and compares the results exactly. A row has the shape of a connected tool: the server
// name, the tool name behind mcp_, and the description behind [MCP:server]. The rows become a
// report, and the report becomes the prompt text, the flags and the JSON forms. The endpoint cases
// need no connection, because the reply functions take the request and the tool list as plain
// arguments.
McpToolRow row(std::string server, std::string tool, std::string description) {
  return {server, "mcp_" + tool, "[MCP:" + server + "] " + description};
}

TEST(McpReadiness, CalendarAndRepoChecksFromTheConnectedTools) {
  struct Case {
    std::string what;
    std::vector<McpToolRow> rows;
    bool calendar_ready;
    bool hint;
    std::string repo_state;
  };
  // Words are matched as plain substrings: "technical documentation" contains "ical" and so makes
  // the calendar ready. Repo intelligence is judged over the rows together, so impact on server a
  // and callers on server b add up to ready, while change detection with cypher reaches only
  // degraded.
  const std::vector<Case> cases = {
      {"nothing connected", {}, false, false, "absent"},
      {"a google server without calendar words",
       {row("google-workspace", "google_workspace_send", "Send mail")},
       false,
       true,
       "absent"},
      {"a server name carrying a calendar word",
       {row("my-calendar", "my_calendar_list", "")},
       true,
       false,
       "absent"},
      {"ical inside technical",
       {row("docs", "docs_find", "technical documentation")},
       true,
       false,
       "absent"},
      {"impact and context across servers",
       {row("a", "a_graph_impact", "blast radius"), row("b", "b_who", "callers of a symbol")},
       false,
       false,
       "ready"},
      {"only change detection and cypher",
       {row("a", "a_detect_changes", ""), row("b", "b_graph", "run cypher")},
       false,
       false,
       "degraded"},
  };
  for (const auto& c : cases) {
    const auto report = mcp_readiness_snapshot(c.rows);
    const auto& calendar = report.snapshot.checks.at("calendar");
    EXPECT_EQ(calendar.ready, c.calendar_ready) << c.what;
    EXPECT_EQ(report.provider_hints.google_like_server_connected, c.hint) << c.what;
    EXPECT_EQ(repo_intelligence_json(detect_repo_intelligence_tools(c.rows))["state"], c.repo_state)
        << c.what;
    EXPECT_EQ(calendar.remediation.empty(), c.calendar_ready) << c.what;
    // The remediation is empty when the calendar is ready, so its wording is looked at only
    // otherwise. The hint then picks the text: google-workspace gets the one about a server that
    // appears to be there, an empty row list gets another.
    if (!c.calendar_ready) {
      EXPECT_EQ(calendar.remediation.starts_with("A calendar-related MCP server appears"), c.hint)
          << c.what;
    }
  }
}

TEST(McpReadiness, TextBlockDigestAndJsonForms) {
  const auto report = mcp_readiness_snapshot({row("my-calendar", "my_calendar_list", "")});
  const std::string block = render_mcp_readiness(report.snapshot, 1200);
  EXPECT_EQ(block,
            "## MCP tool readiness (host snapshot)\n"
            "Schema v1 \u2014 use MCP tools only when the relevant check is ready; do not assume "
            "OS-level calendar APIs.\n"
            "- calendar: ready\n"
            "- repo_intelligence: not_ready \u2014 No repo-intelligence MCP tools detected "
            "(query/context/impact). Install a GitNexus-class indexer or similar.");
  // The limit bounds the kept text, not the whole output. The heading is 37 characters long, so it
  // stays whole and the newline and ellipsis come on top; a limit of 0 leaves just those two.
  EXPECT_EQ(render_mcp_readiness(report.snapshot, 37),
            "## MCP tool readiness (host snapshot)\n\u2026");
  EXPECT_EQ(render_mcp_readiness(report.snapshot, 0), "\n\u2026");
  // A snapshot without checks gives no heading and no ellipsis, so nothing is added to a prompt.
  EXPECT_EQ(render_mcp_readiness({}, 1200), "");
  EXPECT_EQ(
      mcp_readiness_flags(report.snapshot).dump(),
      R"({"checks":["calendar","repo_intelligence"],"ready":{"calendar":true,"repo_intelligence":false},"v":1})");
  const json summary = mcp_readiness_report_json(report);
  // The report form keeps the key with a null value when nothing is missing. The snapshot form
  // below drops the key, so it is asked with contains; indexing a const json with an absent key is
  // undefined.
  EXPECT_TRUE(summary["missing_reason"].is_null());
  EXPECT_EQ(summary["calendar_tool_names"], json::array({"mcp_my_calendar_list"}));
  const json snapshot = mcp_readiness_to_json(report.snapshot);
  EXPECT_FALSE(snapshot["checks"]["calendar"].contains("missing_reason"));
  EXPECT_EQ(snapshot["checks"]["repo_intelligence"]["severity"], "warn");
  EXPECT_EQ(mcp_tool_tags("docs", "mcp_docs_search", "[MCP:docs] Hybrid search query"),
            (std::set<std::string>{"repo_intelligence"}));
  // beta is given first and Alpha is expected first, so the groups do not follow the input order.
  const auto by_server = repo_intelligence_by_server(
      {row("beta", "beta_q", "x query"), row("Alpha", "alpha_i", "impact")});
  ASSERT_EQ(by_server.size(), 2u);
  EXPECT_EQ(by_server[0].first, "Alpha");
}

TEST(McpServedMessages, AnswersByMethodInJsonRpcForm) {
  const std::vector<types::ToolDefinition> tools = {
      {"file_read", "Read a file", json{{"type", "object"}}}};
  struct Case {
    json request;
    std::string reply;
  };
  // Method names match exactly, so "Initialize" is unknown. The initialized notification is
  // answered with null even when it carries an id, while the cancelled one gets an error with a
  // null id. A request that is not an object is treated as having an empty method and no id.
  const std::vector<Case> cases = {
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"x", 1}}}},
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"marlquin","version":"0.8.0"}}})"},
      {{{"id", "a"}, {"method", "tools/list"}},
       R"({"id":"a","jsonrpc":"2.0","result":{"tools":[{"description":"Read a file","inputSchema":{"type":"object"},"name":"file_read"}]}})"},
      {{{"id", 7}, {"method", "notifications/initialized"}}, "null"},
      {{{"id", 2}, {"method", "Initialize"}},
       R"({"error":{"code":-32601,"message":"Method not found: Initialize"},"id":2,"jsonrpc":"2.0"})"},
      {json::array({1}),
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})"},
      {{{"method", "notifications/cancelled"}},
       R"({"error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_mcp_request(c.request, tools).dump(), c.reply);

  // Echoes the name and arguments it was given, so the reply text shows what reached the tool. The
  // true in the pair comes out as isError.
  auto run = [](const std::string& name, const json& args) {
    return std::pair<std::string, bool>{name + ":" + args.dump(), true};
  };
  EXPECT_EQ(mcp_tool_call_reply({{"id", 3}, {"method", "tools/call"}}, tools, run).dump(),
            R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":3,"jsonrpc":"2.0"})");
  // Absent arguments reach the tool as an empty object, and the method is not needed here: this
  // request has none.
  EXPECT_EQ(
      mcp_tool_call_reply({{"id", 4}, {"params", {{"name", "file_read"}}}}, tools, run).dump(),
      R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"file_read:{}","type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace velmiros::runtime
