// A plan step's tool requests resolved against the available tools.
#include "velmiros/runtime/hardening/step_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

std::vector<types::ToolDefinition> tools(std::vector<std::string> names) {
  std::vector<types::ToolDefinition> out;
  for (auto& name : names) out.push_back({std::move(name), "", nlohmann::json::object()});
  return out;
}

TEST(StepTools, RequestsResolveAgainstTheAvailableTools) {
  using R = StepToolResolution;
  // The order matters here. A core set follows this list and leaves out custom_tool, while an
  // alias follows its own order, so "search" gives web_search before web_fetch.
  const auto available = tools({"web_fetch", "custom_tool", "file_read", "web_search"});
  const std::map<std::string, std::vector<std::string>> aliases{
      {"search", {"web_search", "web_fetch"}}, {"scan", {"web_search", "port_scan"}}};
  struct Case {
    StepToolRequest request;
    StepToolResolution expected;
  };
  // Missing names the tool that is absent: "scan" fails on port_scan alone. A single name that is
  // neither an alias nor available passes through as Single. An empty list asks for no tools,
  // whereas a request with nothing set gets all the available ones.
  const Case cases[] = {
      {{.core_set = true}, {R::List{{"web_fetch", "file_read", "web_search"}}}},
      {{.single = "search"}, {R::List{{"web_search", "web_fetch"}}}},
      {{.single = "scan"}, {R::Missing{"port_scan"}}},
      {{.single = "nowhere"}, {R::Single{"nowhere"}}},
      {{.list = std::vector<std::string>{}}, {R::List{}}},
      {{.list = std::vector<std::string>{"file_read", "gone"}}, {R::Missing{"gone"}}},
      {{}, {R::List{{"web_fetch", "custom_tool", "file_read", "web_search"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_step_tools(available, aliases, c.request), c.expected);
  }
}

}  // namespace
}  // namespace velmiros::runtime
