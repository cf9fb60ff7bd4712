// The VESK MCP server's calls: argument names rewritten before the call, and results that prove
// no success turned into error texts.
#include "velmiros/runtime/tool_runner/vesk_mcp_results.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

TEST(VeskMcpResults, ArgumentAliasesBecomeTheNamesTheServerReads) {
  struct Case {
    std::string tool;
    json given;
    json sent;
  } cases[] = {
      {"mcp_vesk_vesk_validate", {{"source", "P"}}, {{"code", "P"}}},
      {"mcp_vesk_vesk_validate", {{"source", "P"}, {"code", "C"}}, {{"code", "C"}}},
      {"mcp_vesk_vesk_run",
       {{"code", "C"}, {"input", {{"a", 1}}}},
       {{"code", "C"}, {"frame", {{"a", 1}}}}},
      {"mcp_vesk_vesk_run",
       {{"frame", {{"b", 2}}}, {"input", {{"a", 1}}}},
       {{"frame", {{"b", 2}}}}},
      {"mcp_vesk_vesk_ir_diff", {{"source", "P"}}, {{"source", "P"}}},
      {"mcp_other_validate", {{"source", "P"}}, {{"source", "P"}}},
  };
  for (auto c : cases) {
    normalize_vesk_mcp_args(c.tool, c.given);
    EXPECT_EQ(c.given, c.sent) << c.tool;
  }
}

TEST(VeskMcpResults, OnlyAnOkTrueResultStands) {
  EXPECT_FALSE(vesk_mcp_failure_text("mcp_vesk_vesk_validate", R"({"ok":true})"));
  EXPECT_FALSE(vesk_mcp_failure_text("mcp_other_x", "plain"));
  EXPECT_FALSE(vesk_mcp_failure_text("mcp_vesk_vesk_capabilities", "plain text"));
  EXPECT_TRUE(vesk_mcp_failure_text("mcp_vesk_vesk_validate", "plain text")
                  ->starts_with("VESK MCP tool `mcp_vesk_vesk_validate` returned a non-JSON body"));
  EXPECT_TRUE(vesk_mcp_failure_text("mcp_vesk_vesk_compile", R"({"ok":"false"})")
                  ->starts_with("VESK MCP tool `mcp_vesk_vesk_compile` returned JSON without a "
                                "boolean `ok` field"));

  json errors = json::array();
  for (int i = 1; i <= 25; ++i) errors.push_back("e" + std::to_string(i));
  const auto validate = *vesk_mcp_failure_text("mcp_vesk_vesk_validate",
                                               json{{"ok", false}, {"errors", errors}}.dump());
  EXPECT_TRUE(validate.starts_with("vesk_validate reports the VESK source is INVALID. You MUST"));
  EXPECT_NE(validate.find("errors:\n  1. e1\n"), std::string::npos);
  EXPECT_NE(validate.find("  20. e20\n  \u2026 (+5 more)\n"), std::string::npos);
  EXPECT_TRUE(validate.ends_with("may you proceed to vesk_compile / vesk_run."));

  const auto run = *vesk_mcp_failure_text(
      "mcp_vesk_vesk_run",
      json{{"ok", false}, {"error_kind", "adapter_registration"}, {"error", "max_adapter_calls"}}
          .dump());
  EXPECT_NE(run.find("\nSupplement: `error_kind` is `adapter_registration`"), std::string::npos);
  EXPECT_NE(run.find("\nSupplement: `max_adapter_calls`"), std::string::npos);
  EXPECT_NE(run.find("\nNext step: retry `mcp_vesk_vesk_run` with the same `code`"),
            std::string::npos);
}

}  // namespace
}  // namespace velmiros::runtime
